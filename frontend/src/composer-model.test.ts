import assert from 'node:assert/strict';
import { test } from 'node:test';
import { atTrigger, refKey, sizeText, tokenText, typedMax, withCommandOutput, withSnippet } from './composer-model';

test('size and token texts', () => {
  const sizes: Array<[number, string]> = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [262144, '256 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [5 * 1048576 + 104858, '5.1 MB'],
  ];
  for (const [n, want] of sizes) {
    assert.equal(sizeText(n), want, String(n));
  }
  const tokens: Array<[number, string]> = [
    [999, '999'],
    [1000, '1k'],
    [1549, '1.5k'],
    [1950, '2k'],
    [12345, '12.3k'],
  ];
  for (const [n, want] of tokens) {
    assert.equal(tokenText(n), want, String(n));
  }
});

test('the filter line count: 400 when empty, zero or not a number', () => {
  const typed: Array<[string, number]> = [
    ['', 400],
    ['  ', 400],
    ['0', 400],
    ['abc', 400],
    ['12abc', 400],
    ['50', 50],
    [' 7 ', 7],
    ['2.9', 2],
  ];
  for (const [text, want] of typed) {
    assert.equal(typedMax(text), want, JSON.stringify(text));
  }
});

test('"@" opens the reference picker only at the start or after white space', () => {
  const cases: Array<[string, boolean]> = [
    ['@', true],
    ['see @', true],
    ['line\n@', true],
    ['a@', false],
    ['mail@', false],
    ['@x', false],
    ['', false],
  ];
  for (const [text, want] of cases) {
    assert.equal(atTrigger(text), want, JSON.stringify(text));
  }
});

test('a reference key tells folders and paths apart', () => {
  assert.notEqual(refKey({ dirId: 'a', rel: 'b/c' }), refKey({ dirId: 'a/b', rel: 'c' }));
  assert.equal(refKey({ dirId: 'd', rel: 'x.md' }), 'd\u0000x.md');
});

test('insertions into the input', () => {
  assert.equal(withSnippet('', 'body'), 'body');
  assert.equal(withSnippet('ask  \n\n', 'body'), 'ask\nbody');
  assert.equal(withCommandOutput('', 'ok'), '命令输出：\nok');
  assert.equal(withCommandOutput('look:\n', 'ok'), 'look:\n\n命令输出：\nok');
  const long = withCommandOutput('', 'x'.repeat(20001));
  assert.equal(long, `命令输出：\n${'x'.repeat(20000)}\n…（已截断）`);
  assert.equal(withCommandOutput('', 'x'.repeat(20000)), `命令输出：\n${'x'.repeat(20000)}`);
});
