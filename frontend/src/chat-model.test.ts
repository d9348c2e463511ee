import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  continuedFlags,
  costParts,
  engineFailureText,
  earlierExist,
  evidenceText,
  groupByRun,
  isMessage,
  joinsLoaded,
  mergeMessages,
  withLatestPage,
  paragraphsHtml,
  pushEngineLine,
  verifyFailed,
  type Message,
  type TrailEntry,
} from './chat-model';

test('paragraphs at two or more line breaks, single breaks kept', () => {
  assert.equal(paragraphsHtml('a\nb').markup, '<p>a<br>b</p>');
  assert.equal(paragraphsHtml('a\n\nb\n\n\nc').markup, '<p>a</p><p>b</p><p>c</p>');
  assert.equal(paragraphsHtml('<b>x</b>\r\n\r\ny').markup, '<p>&lt;b&gt;x&lt;/b&gt;</p><p>y</p>');
});

test('a message continues the role drawn before it', () => {
  assert.deepEqual(continuedFlags(['user', 'assistant', 'assistant', 'system', 'system', 'user']), [false, false, true, false, true, false]);
});

test('engine lines keep the last 200', () => {
  const lines: string[] = [];
  for (let i = 0; i < 205; i++) pushEngineLine(lines, `l${i}`);
  assert.equal(lines.length, 200);
  assert.equal(lines[0], 'l5');
  assert.equal(lines.at(-1), 'l204');
});

test('a verify conclusion fails on 未通过 or FAIL in any case', () => {
  for (const [text, want] of [
    ['检查未通过', true],
    ['tests fail', true],
    ['FAILED: 2', true],
    ['all passed', false],
    ['通过', false],
  ] as const) {
    assert.equal(verifyFailed(text), want, text);
  }
});

test('trail groups by run in order of first appearance', () => {
  const e = (id: string, runId?: string): TrailEntry => ({ id, runId, taskId: 't', seq: 1, kind: 'note', conclusion: '', createdAt: '' });
  const groups = groupByRun([e('1', 'r2'), e('2', 'r1'), e('3', 'r2'), e('4')]);
  assert.deepEqual(
    groups.map((g) => [g.runId, g.entries.map((x) => x.id)]),
    [
      ['r2', ['1', '3']],
      ['r1', ['2']],
      ['-', ['4']],
    ],
  );
});

test('evidence and cost texts', () => {
  for (const [ev, want] of [
    [{ cmd: 'go test', exit: 1, path: 'x' }, 'go test → exit 1'],
    [{ cmd: 'ls', exit: 0 }, 'ls → exit 0'],
    [{ cmd: 'ls' }, 'ls'],
    [{ path: 'a.go', line: 3 }, 'a.go:3'],
    [{ path: 'a.go' }, 'a.go'],
    [{ ref: 'r1', note: 'n' }, 'r1'],
    [{ note: 'n' }, 'n'],
  ] as const) {
    assert.equal(evidenceText(ev), want);
  }
  assert.deepEqual(costParts({ tokensIn: 10, tokensOut: 0, amount: 0.5, currency: 'USD' }), ['10→0 tok', '0.5000 USD']);
  assert.deepEqual(costParts({ tokensIn: 0, tokensOut: 0, amount: 0 }), []);
  assert.deepEqual(costParts(undefined), []);
});

test('a failed engine call names its kind once, then the message', () => {
  const cases: Array<[string, string, string]> = [
    ['other', 'engine: other: API 请求失败（HTTP 500）', 'other: API 请求失败（HTTP 500）'],
    ['rate', 'rate: too many requests', 'rate: too many requests'],
    ['timeout', 'engine: timeout', 'timeout'],
    ['store', 'store: disk full', 'store: disk full'],
    ['auth', 'the key was refused', 'auth: the key was refused'],
    ['', 'engine: other: x', 'engine: other: x'],
    ['other', 'engine: otherwise: x', 'other: engine: otherwise: x'],
  ];
  for (const [kind, message, want] of cases) assert.equal(engineFailureText(kind, message), want, `${kind} / ${message}`);
});

// Messages of a task by number; a text tells versions apart.
function msgs(task: string, seqs: readonly number[], text = ''): Message[] {
  return seqs.map((seq) => ({ id: `${task}-${seq}`, taskId: task, seq, role: 'user', blocks: [{ kind: 'text', text }], createdAt: '' }));
}
const seqsOf = (list: readonly Message[]): string => list.map((m) => `${m.taskId}${m.seq}${m.blocks?.[0]?.text ?? ''}`).join(' ');

test('the loaded part of a conversation stays one run of numbers', () => {
  const cases: Array<[string, Message[], Message[], string]> = [
    ['an earlier page goes before', msgs('a', [4, 5]), msgs('a', [2, 3]), 'a2 a3 a4 a5'],
    ['a reply goes after', msgs('a', [1, 2]), msgs('a', [3]), 'a1 a2 a3'],
    ['the latest page keeps the earlier ones it joins', msgs('a', [1, 2, 3]), msgs('a', [3, 4], 'x'), 'a1 a2 a3x a4x'],
    ['a page past a gap replaces the rest', msgs('a', [1, 2]), msgs('a', [5, 6]), 'a5 a6'],
    ['an older answer keeps the newer messages it joins', msgs('a', [3, 4, 5]), msgs('a', [2, 3, 4], 'o'), 'a2o a3o a4o a5'],
    ['another task replaces', msgs('a', [1, 2]), msgs('b', [7]), 'b7'],
    ['nothing fetched changes nothing', msgs('a', [1, 2]), [], 'a1 a2'],
    ['nothing known takes the page', [], msgs('a', [9, 10]), 'a9 a10'],
    ['a transcript with a missing number is taken whole', msgs('v', [1, 2, 3]), msgs('v', [1, 3], 'n'), 'v1n v3n'],
  ];
  for (const [name, known, fetched, want] of cases) assert.equal(seqsOf(mergeMessages(known, fetched)), want, name);
  assert.equal(seqsOf(withLatestPage(msgs('a', [1, 2]), msgs('a', [2, 3]))), 'a1 a2 a3');
  assert.equal(seqsOf(withLatestPage(msgs('a', [1, 2]), [])), '', 'an empty latest page: an empty conversation');
});

test('a stored message joins the loaded part only without a gap', () => {
  const [m3] = msgs('a', [3]);
  assert.equal(joinsLoaded(msgs('a', [1, 2]), m3!), true);
  assert.equal(joinsLoaded(msgs('a', [2, 3]), m3!), true, 'a message known already');
  assert.equal(joinsLoaded(msgs('a', [1]), m3!), false, 'its predecessor is missing');
  assert.equal(joinsLoaded(msgs('b', [1, 2]), m3!), false, 'another task');
  assert.equal(joinsLoaded([], m3!), false);
  assert.equal(joinsLoaded([], msgs('a', [1])[0]!), true);
  assert.equal(earlierExist(msgs('a', [2, 3])), true);
  assert.equal(earlierExist(msgs('a', [1, 2])), false);
  assert.equal(earlierExist([]), false);
  assert.equal(isMessage(m3), true);
  assert.equal(isMessage({ taskId: 'a' }), false);
  assert.equal(isMessage(null), false);
});
