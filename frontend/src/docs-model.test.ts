import assert from 'node:assert/strict';
import { test } from 'node:test';
import { conflictTarget, exportHtml, fileDocType, findAll, headingAtLine, nextActiveAfterClose, nextHit, SaveQueue, tabMenuSet, type TabMenuChoice } from './docs-model';
import { chatTab, type DocTab } from './state';

const tab = (id: string): DocTab => ({ id, type: 'text', title: id, pinned: false, dirty: false });

test('document type by extension', () => {
  assert.deepEqual(['a.md', 'b.MD', 'c.Md', 'd.markdown', 'e.txt', 'md'].map(fileDocType), ['md', 'md', 'md', 'text', 'text', 'text']);
});

test('the tab activated after closing the active one', () => {
  const docs = [chatTab(), tab('a'), tab('b'), tab('c')];
  assert.equal(nextActiveAfterClose(docs, 2), 'c', 'a middle tab: the one moving into its place');
  assert.equal(nextActiveAfterClose(docs, 3), 'b', 'the last tab: the new last one');
  assert.equal(nextActiveAfterClose([chatTab(), tab('a')], 1), 'chat', 'the only file tab: chat');
});

test('tab menu sets never hold the chat tab', () => {
  const docs = [chatTab(), tab('a'), tab('b'), tab('c')];
  const ids = (id: string, c: TabMenuChoice): string[] => tabMenuSet(docs, id, c).map((d) => d.id);
  assert.deepEqual(ids('b', 'close'), ['b']);
  assert.deepEqual(ids('b', 'closeOthers'), ['a', 'c']);
  assert.deepEqual(ids('b', 'closeLeft'), ['a']);
  assert.deepEqual(ids('b', 'closeRight'), ['c']);
  assert.deepEqual(ids('a', 'closeLeft'), []);
  assert.deepEqual(ids('chat', 'close'), []);
  assert.deepEqual(ids('chat', 'closeAll'), ['a', 'b', 'c']);
  assert.deepEqual(ids('chat', 'closeOthers'), ['a', 'b', 'c']);
});

test('finding text', async (t) => {
  await t.test('case-insensitive, without overlaps', () => {
    assert.deepEqual(findAll('Ab ab AB', 'ab'), [0, 3, 6]);
    assert.deepEqual(findAll('aaaa', 'aa'), [0, 2]);
    assert.deepEqual(findAll('abc', ''), []);
  });
  await t.test('the next hit after the selection wraps to the first', () => {
    const hits = [0, 3, 6];
    assert.equal(nextHit(hits, 0), 0);
    assert.equal(nextHit(hits, 2), 3);
    assert.equal(nextHit(hits, 8), 0);
    assert.equal(nextHit([], 0), undefined);
  });
});

test('heading at a line', () => {
  const text = ['intro', '# A', 'x', '```', '# fenced', '```', '## B', 'y'].join('\n');
  const cases: Array<[number, string]> = [
    [0, ''],
    [1, 'h0'],
    [4, 'h0'],
    [6, 'h1'],
    [7, 'h1'],
  ];
  for (const [line, id] of cases) assert.equal(headingAtLine(text, line), id, `line ${line}`);
});

test('the exported HTML', () => {
  const html = exportHtml('a<b>.md', '# T\n<i>x</i>');
  assert.ok(html.startsWith('<!doctype html>\n<html lang="zh"><head><meta charset="utf-8"><title>a&lt;b&gt;.md</title>\n<style>'));
  assert.ok(html.includes('<body><article>\n<h1 id="h0">T</h1>\n<p>&lt;i&gt;x&lt;/i&gt;</p>\n</article></body></html>\n'));
  assert.ok(html.includes('body{max-width:860px;margin:40px auto'));
  assert.equal(conflictTarget('notes/a.html already exists'), 'notes/a.html');
});

test('saves of one document go out one at a time; those asked meanwhile go once, after it', async () => {
  const q = new SaveQueue();
  const log: string[] = [];
  let release: (ok: boolean) => void = () => {};
  const save = (name: string, gate = false) => () => {
    log.push(`start ${name}`);
    return gate ? new Promise<boolean>((r) => (release = r)).then((ok) => (log.push(`end ${name}`), ok)) : Promise.resolve(true).then((ok) => (log.push(`end ${name}`), ok));
  };
  const first = q.run('a', save('1', true));
  const second = q.run('a', save('2'));
  const third = q.run('a', save('3'));
  const other = q.run('b', save('b'));
  assert.equal(second, third, 'asked twice meanwhile: one save waits');
  await other;
  assert.deepEqual(log, ['start 1', 'start b', 'end b']);
  release(true);
  assert.deepEqual(await Promise.all([first, second]), [true, true]);
  assert.deepEqual(log.slice(3), ['end 1', 'start 2', 'end 2']);

  // A failed save: the waiting one answers false without going out.
  log.length = 0;
  const failed = q.run('a', save('4', true));
  const after = q.run('a', save('5'));
  release(false);
  assert.deepEqual(await Promise.all([failed, after]), [false, false]);
  assert.deepEqual(log, ['start 4', 'end 4']);
  assert.equal(await q.run('a', save('6')), true, 'the next save goes out again');
});
