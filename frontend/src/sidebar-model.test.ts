import assert from 'node:assert/strict';
import { test } from 'node:test';
import { entryIcon, entryKind, nextTaskId, sizeText, taskButtons, typedCap, typedConcurrency, withMore, workModeStart } from './sidebar-model';
import type { Entry, Project, WorkModeView } from './state';

test('file sizes', () => {
  const cases: Array<[number, string]> = [
    [0, '0B'],
    [1023, '1023B'],
    [1024, '1.0K'],
    [1536, '1.5K'],
    [1048575, '1024.0K'],
    [1048576, '1.0M'],
    [5 * 1048576 + 524288, '5.5M'],
  ];
  for (const [bytes, want] of cases) assert.equal(sizeText(bytes), want, String(bytes));
});

test('tree entries: icon and kind', () => {
  const e = (kind: string, ext: string): Entry => ({ name: 'n', path: 'n', kind, ext, size: 0, depth: 0 });
  const cases: Array<[Entry, string, string]> = [
    [e('text', 'json'), 'brief', 'text'],
    [e('text', 'yml'), 'brief', 'text'],
    [e('binary', 'xlsx'), 'table', 'binary'],
    [e('text', 'csv'), 'table', 'text'],
    [e('text', 'md'), 'file', 'md'],
    [e('text', 'markdown'), 'file', 'text'],
    [e('dir', ''), 'folder', 'text'],
  ];
  for (const [entry, icon, kind] of cases) {
    assert.equal(entryIcon(entry), icon, `${entry.kind}/${entry.ext}`);
    if (entry.kind !== 'dir') assert.equal(entryKind(entry), kind, `${entry.kind}/${entry.ext}`);
  }
});

test('a "more" entry opens in place', () => {
  const e = (path: string, kind = 'text', size = 0, depth = 0): Entry => ({ name: path, path, kind, ext: '', size, depth });
  const tree = [e('a', 'dir'), e('a/x', 'text', 0, 1), e('a', 'more', 1, 1), e('', 'more', 1)];
  const inner = [e('a/y', 'text', 0, 1), e('a', 'more', 2, 1)];
  const once = withMore(tree, 'a', 1, inner);
  assert.deepEqual(once.map((x) => `${x.kind}:${x.path}:${x.size}`), ['dir:a:0', 'text:a/x:0', 'text:a/y:0', 'more:a:2', 'more::1']);
  assert.deepEqual(withMore(once, '', 1, [e('b')]).map((x) => x.path), ['a', 'a/x', 'a/y', 'a', 'b']);
  assert.equal(withMore(once, 'a', 1, inner), once, 'an entry opened already stays');
});

test('task row buttons by state', () => {
  assert.deepEqual(taskButtons('archived'), ['unarchive', 'delete']);
  assert.deepEqual(taskButtons('running'), ['stop', 'delete']);
  assert.deepEqual(taskButtons('stopped'), ['start', 'archive', 'delete']);
  assert.deepEqual(taskButtons('done'), ['start', 'archive', 'delete']);
});

test('work-mode dialog values', async (t) => {
  await t.test('concurrency typed', () => {
    const cases: Array<[string, number]> = [
      ['0', 2],
      ['-3', 1],
      ['99', 8],
      ['abc', 2],
      ['', 2],
      ['5', 5],
      ['3.7', 3],
    ];
    for (const [typed, want] of cases) assert.equal(typedConcurrency(typed, 8), want, typed);
  });
  await t.test('caps typed', () => {
    assert.deepEqual(['1.5', '-2', 'x', ''].map(typedCap), [1.5, 0, 0, 0]);
  });
  await t.test('start values: view, else project, else defaults', () => {
    const p = { id: 'p', workMode: 'M1', routeDefault: 'acc', concurrency: 3, budgetCap: 1, subtaskCap: 0.5 } as Project;
    assert.deepEqual(workModeStart(p, undefined, 4, 2), {
      mode: 'M1',
      route: 'acc',
      concurrency: 3,
      budgetCap: 1,
      subtaskCap: 0.5,
      runningTasks: 0,
      affectedTasks: 4,
    });
    const v = { mode: 'M0', routeDefault: 'fast', concurrency: 6, budgetCap: 0, subtaskCap: 0, runningTasks: 1, affectedTasks: 9 } as WorkModeView;
    assert.deepEqual(workModeStart(p, v, 4, 2), { mode: 'M0', route: 'fast', concurrency: 6, budgetCap: 0, subtaskCap: 0, runningTasks: 1, affectedTasks: 9 });
    assert.equal(workModeStart({ id: 'q' } as Project, undefined, 0, 5).concurrency, 5);
  });
});

test('next task wraps', () => {
  assert.equal(nextTaskId(['a', 'b', 'c'], 'b'), 'c');
  assert.equal(nextTaskId(['a', 'b', 'c'], 'c'), 'a');
  assert.equal(nextTaskId(['a', 'b'], ''), 'a');
  assert.equal(nextTaskId([], 'x'), '');
});
