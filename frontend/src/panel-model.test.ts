import assert from 'node:assert/strict';
import { test } from 'node:test';
import { arrange, htmlCopyName, layoutEntry, panelView, parseLayout } from './panel-model';

test('stored layout', async (t) => {
  const cases: Array<[name: string, text: string | null, want: object]> = [
    ['absent', null, {}],
    ['not JSON', '{oops', {}],
    ['not an object', '[1,2]', {}],
    ['entries read as booleans', '{"orch":{"open":true,"min":1},"x":3}', { orch: { open: true, min: false } }],
    ['remote moves to reach', '{"remote":{"open":true,"min":false}}', { reach: { open: true, min: false } }],
    ['reach kept over remote', '{"remote":{"open":true,"min":false},"reach":{"open":false,"min":true}}', { reach: { open: false, min: true } }],
  ];
  for (const [name, text, want] of cases) {
    await t.test(name, () => assert.deepEqual(parseLayout(text), want));
  }
});

test('arrangement', async (t) => {
  await t.test('a first start shows accounts in the stack and quota in the dock', () => {
    const record = {};
    assert.deepEqual(arrange(record, 'chat'), { open: ['accounts', 'quota'], stack: ['accounts'], dock: ['quota'] });
    assert.equal(layoutEntry(record, 'terminal', 'chat').open, false);
    assert.equal(layoutEntry(record, 'settings', 'chat').open, false);
  });
  await t.test('defaults come from the view current at look-up', () => {
    const record = parseLayout('{"quota":{"open":false,"min":false}}');
    assert.deepEqual(arrange(record, 'md').open, ['outline']);
    assert.deepEqual(arrange(record, 'text'), { open: [], stack: [], dock: [] });
    assert.equal(layoutEntry(record, 'filter', 'md').open, false);
  });
  await t.test('minimised modules go to the dock after quota, in view order', () => {
    const record = parseLayout('{"accounts":{"open":true,"min":true},"terminal":{"open":true,"min":false},"quota":{"open":true,"min":false},"orch":{"open":true,"min":true}}');
    assert.deepEqual(arrange(record, 'chat'), {
      open: ['accounts', 'orch', 'terminal', 'quota'],
      stack: ['terminal'],
      dock: ['quota', 'accounts', 'orch'],
    });
  });
  await t.test('an unknown view counts as the chat', () => assert.equal(panelView('pdf'), 'chat'));
});

test('HTML copy name', async (t) => {
  const cases: Array<[string, string]> = [
    ['docs/readme.md', 'docs/readme.html'],
    ['notes.tar.md', 'notes.tar.html'],
    ['v1.2/README', 'v1.2/README.html'],
    ['.profile', '.profile.html'],
    ['说明', '说明.html'],
  ];
  for (const [name, want] of cases) await t.test(name, () => assert.equal(htmlCopyName(name), want));
});
