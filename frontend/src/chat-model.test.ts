import assert from 'node:assert/strict';
import { test } from 'node:test';
import { continuedFlags, costParts, engineFailureText, evidenceText, groupByRun, paragraphsHtml, pushEngineLine, verifyFailed, type TrailEntry } from './chat-model';

test('paragraphs at two or more line breaks, single breaks kept', () => {
  assert.equal(paragraphsHtml('a\nb'), '<p>a<br>b</p>');
  assert.equal(paragraphsHtml('a\n\nb\n\n\nc'), '<p>a</p><p>b</p><p>c</p>');
  assert.equal(paragraphsHtml('<b>x</b>\r\n\r\ny'), '<p>&lt;b&gt;x&lt;/b&gt;</p><p>y</p>');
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
