import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  beforeContent,
  DraftSaves,
  draftDocument,
  fetchChunks,
  nextVersion,
  offeredCommands,
  p2Code,
  readDraft,
  readPreferences,
  splitRecipients,
  toggleFavorite,
  type Artifact,
  type Snapshot,
} from './workbench-model';

function artifact(version: number, over: Partial<Artifact> = {}, changes: Array<[string, string]> = []): Artifact {
  return {
    version,
    instruction: '',
    outcome: { summary: '', content: `v${version}`, reviewPoints: [], changes: changes.map(([path, content]) => ({ path, content })), scene: { citations: [] } },
    hash: '',
    accepted: false,
    applied: false,
    fulfillment: { receiptEvidence: '', files: [], checks: [], rendered: false, sent: false, messageId: '', error: '' },
    ...over,
  };
}

function snap(over: Partial<Snapshot> = {}): Snapshot {
  return {
    protocol: 2,
    scope: { models: [], checks: [], media: [], mailAccount: '', recipients: [], maxCalls: 16 },
    workMode: 'M0',
    taskId: 't1',
    scene: 'coding',
    state: 'review',
    resumeState: '',
    revision: 3,
    clarifyRounds: 0,
    goal: 'g',
    brief: { goal: '', deliverables: [], acceptance: [] },
    questions: [],
    sources: [{ path: 'a.js', content: 'source' }],
    binding: { model: 'm', accountId: 'acc' },
    artifacts: [],
    error: '',
    permissionHash: 'h',
    ...over,
  };
}

const file = { name: 'result.md', sha256: '', size: 3, mime: 'text/markdown' };

test('drafts: the JSON document, plain text, members of the wrong type', () => {
  const doc = draftDocument('goal', 'a.js\nb.js', { checks: ['node-test'], media: 'v.mp4', recipients: 'x@y.z', maxCalls: 8 });
  assert.deepEqual(readDraft(doc), { text: 'goal', sources: 'a.js\nb.js', options: { checks: ['node-test'], media: 'v.mp4', recipients: 'x@y.z', maxCalls: 8 } });
  const defaults = { checks: [], media: '', recipients: '', maxCalls: 16 };
  const cases: Array<[string, string, string, unknown]> = [
    ['plain text', 'just text\n{"schemaVersion":1}', 'just text\n{"schemaVersion":1}', defaults],
    ['another version', '{"schemaVersion":2,"text":"t","sources":""}', '{"schemaVersion":2,"text":"t","sources":""}', defaults],
    ['sources missing', '{"schemaVersion":1,"text":"t"}', '{"schemaVersion":1,"text":"t"}', defaults],
    ['a JSON text', '"quoted"', '"quoted"', defaults],
    ['bad options', '{"schemaVersion":1,"text":"t","sources":"","options":{"checks":"x","media":3,"recipients":null,"maxCalls":"9"}}', 't', defaults],
    ['options a list', '{"schemaVersion":1,"text":"t","sources":"","options":[]}', 't', defaults],
    ['calls clamped', '{"schemaVersion":1,"text":"t","sources":"","options":{"maxCalls":99}}', 't', { ...defaults, maxCalls: 32 }],
  ];
  for (const [name, stored, text, options] of cases) {
    const d = readDraft(stored);
    assert.equal(d.text, text, name);
    assert.deepEqual(d.options, options, name);
  }
});

test('preferences, favourites and recipients', () => {
  assert.deepEqual(readPreferences({ view: 'novice', scene: 'poetry', favorites: ['video', 'x'] }), { view: 'free', scene: 'coding', favorites: ['video'] });
  assert.deepEqual(toggleFavorite(['sales'], 'coding', true), ['sales', 'coding']);
  assert.deepEqual(toggleFavorite(['sales', 'coding'], 'sales', false), ['coding']);
  const ten = Array.from({ length: 10 }, () => 'sales' as const);
  assert.equal(toggleFavorite(ten, 'coding', true), null);
  assert.deepEqual(splitRecipients(' a@x.org, b@x.org;\n\nc@x.org ;'), ['a@x.org', 'b@x.org', 'c@x.org']);
});

test('workflow codes in messages', () => {
  const cases: Array<[string, string]> = [
    ['P2_EXECUTION_FAILED:rate', 'P2_EXECUTION_FAILED'],
    ['ZEK_INVALID_ARGUMENT: P2_STATE', 'P2_STATE'],
    ['open x: P2_SOURCE_FORMAT and P2_STATE', 'P2_SOURCE_FORMAT'],
    ['P2_', ''],
    ['no code', ''],
  ];
  for (const [message, want] of cases) assert.equal(p2Code(message), want, message);
});

test('commands by state and version', () => {
  const kinds = (s: Snapshot, version: number, busy = false) => {
    const o = offeredCommands(s, version, busy);
    return o.commands.map((c) => `${c.kind}${c.disabled ? '-' : ''}`).concat(o.receipt ? ['receipt'] : []);
  };
  const delivered = { ...artifact(1).fulfillment, files: [file] };
  const cases: Array<[string, Snapshot, number, string[]]> = [
    ['working', snap({ state: 'working' }), 0, ['pause', 'cancel']],
    ['paused', snap({ state: 'paused', resumeState: 'working' }), 0, ['resume', 'cancel']],
    ['paused while delivering', snap({ state: 'failed', resumeState: 'delivering' }), 0, ['resume-', 'cancel']],
    ['applying', snap({ state: 'applying' }), 0, []],
    ['completed', snap({ state: 'completed' }), 0, []],
    ['review with unapplied changes', snap({ artifacts: [artifact(1, {}, [['a.js', 'x']])] }), 1, ['apply', 'deliver', 'accept-', 'cancel']],
    [
      'review, applied, checks to run',
      snap({ scope: { ...snap().scope, checks: [{ program: '/usr/bin/node', args: ['--test'] }] }, artifacts: [artifact(1, { applied: true, fulfillment: delivered }, [['a.js', 'x']])] }),
      1,
      ['check', 'accept-', 'cancel'],
    ],
    ['review, delivered', snap({ artifacts: [artifact(1, { fulfillment: delivered })] }), 1, ['accept', 'cancel']],
    ['older version selected', snap({ artifacts: [artifact(1), artifact(2)] }), 1, ['cancel']],
    ['protocol 1', snap({ protocol: 0, artifacts: [artifact(1)] }), 1, ['accept', 'cancel']],
    [
      'mail to send',
      snap({ scene: 'support', scope: { ...snap().scope, recipients: ['a@x.org'], mailAccount: 'me@x.org' }, artifacts: [artifact(1, { fulfillment: delivered, outcome: { ...artifact(1).outcome, scene: { citations: [], mail: { to: ['a@x.org'], subject: 's', body: 'b' } } } })] }),
      1,
      ['send', 'accept-', 'cancel'],
    ],
    [
      'mail unknown',
      snap({ scene: 'support', scope: { ...snap().scope, recipients: ['a@x.org'] }, artifacts: [artifact(1, { fulfillment: { ...delivered, messageId: 'm@x', error: 'P2_MAIL_UNKNOWN' }, outcome: { ...artifact(1).outcome, scene: { citations: [], mail: { to: ['a@x.org'], subject: 's', body: 'b' } } } })] }),
      1,
      ['deliver', 'accept-', 'cancel', 'receipt'],
    ],
    ['video not rendered', snap({ scene: 'video', artifacts: [artifact(1, { fulfillment: delivered })] }), 1, ['accept-', 'cancel']],
  ];
  for (const [name, s, version, want] of cases) assert.deepEqual(kinds(s, version), want, name);
  assert.deepEqual(kinds(snap({ state: 'working' }), 0, true), ['pause-', 'cancel-']);
});

test('before: the source overlaid by applied lower versions', () => {
  const s = snap({
    artifacts: [artifact(1, { applied: false }, [['a.js', 'one']]), artifact(2, { applied: true }, [['a.js', 'two']]), artifact(3, {}, [['a.js', 'three'], ['new.js', 'n']])],
  });
  assert.equal(beforeContent(s, 3, 'a.js'), 'two');
  assert.equal(beforeContent(s, 2, 'a.js'), 'source');
  assert.equal(beforeContent(s, 3, 'new.js'), '');
});

test('the version a refresh selects', () => {
  const two = snap({ artifacts: [artifact(1), artifact(2)] });
  const three = snap({ artifacts: [artifact(1), artifact(2), artifact(3)] });
  assert.equal(nextVersion(null, 0, two, 't1'), 2);
  assert.equal(nextVersion(two, 2, three, 't1'), 3);
  assert.equal(nextVersion(two, 1, three, 't1'), 1);
  assert.equal(nextVersion(two, 1, three, 't2'), 3);
  assert.equal(nextVersion(two, 1, null, 't2'), 0);
});

test('chunked downloads', async () => {
  const b64 = (n: number) => Buffer.alloc(n, 7).toString('base64');
  const mib = 1 << 20;
  const cases: Array<[string, number, number[], number | string]> = [
    ['exactly 1 MiB', mib, [mib], 1],
    ['1 MiB + 1', mib + 1, [mib, 1], 2],
    ['empty file', 0, [], 0],
    ['empty chunk', 10, [4, 0], 'P2_ARTIFACT_HASH'],
    ['overlong chunk', 10, [4, 7], 'P2_ARTIFACT_HASH'],
  ];
  for (const [name, size, answers, want] of cases) {
    let calls = 0;
    const offsets: number[] = [];
    const run = fetchChunks(size, async (offset) => {
      offsets.push(offset);
      return b64(answers[calls++] ?? 0);
    });
    if (typeof want === 'string') {
      await assert.rejects(run, new RegExp(want), name);
      continue;
    }
    const parts = await run;
    assert.equal(calls, want, name);
    assert.equal(
      parts.reduce((n, p) => n + p.length, 0),
      size,
      name,
    );
    assert.deepEqual(offsets, answers.map((_, i) => answers.slice(0, i).reduce((a, b) => a + b, 0)), name);
  }
});

test('draft saves: one in flight per task, the latest text last', async () => {
  const stored = new Map<string, string>();
  const pending: Array<() => void> = [];
  const calls: string[] = [];
  let called: () => void = () => {};
  const saves = new DraftSaves(
    (task, text) =>
      new Promise<void>((resolve) => {
        calls.push(`${task}:${text}`);
        pending.push(() => {
          stored.set(task, text);
          resolve();
        });
        called();
      }),
    () => assert.fail('no failure'),
  );
  saves.push('a', '1');
  saves.push('a', '12');
  saves.push('a', '123');
  saves.push('b', 'x');
  assert.deepEqual(calls, ['a:1', 'b:x']);
  const third = new Promise<void>((resolve) => (called = resolve));
  pending.shift()!();
  await third;
  assert.deepEqual(calls, ['a:1', 'b:x', 'a:123']);
  pending.shift()!();
  pending.shift()!();
  await saves.settled('a');
  assert.equal(stored.get('a'), '123');
  assert.equal(stored.get('b'), 'x');
});
