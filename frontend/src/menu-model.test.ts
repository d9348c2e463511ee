import assert from 'node:assert/strict';
import { test } from 'node:test';
import { firstEnabled, keepInside, moveFocus, separator, type MenuItem } from './menu-model';
import { dialogPlace } from './ui';

test('moving the focus in a menu', async (t) => {
  const items: MenuItem[] = [{ label: 'a' }, { label: 'b' }, separator, { label: 'off', disabled: true }, { label: 'c' }];
  const cases: Array<[at: number, key: string, want: number]> = [
    [0, 'ArrowDown', 1],
    [1, 'ArrowDown', 4],
    [4, 'ArrowDown', 0],
    [0, 'ArrowUp', 4],
    [4, 'ArrowUp', 1],
    [1, 'Home', 0],
    [0, 'End', 4],
    [0, 'x', -1],
  ];
  for (const [at, key, want] of cases) {
    await t.test(`${key} from ${at}`, () => assert.equal(moveFocus(items, at, key), want));
  }
  await t.test('the first enabled item', () => {
    assert.equal(firstEnabled([separator, { label: 'x', disabled: true }, { label: 'y' }]), 2);
    assert.equal(moveFocus([{ label: 'x', disabled: true }], 0, 'ArrowDown'), -1);
  });
});

test('placement', async (t) => {
  await t.test('a drop-down stays 8 pixels inside the window', () => {
    assert.deepEqual(keepInside({ left: 10, top: 30 }, { width: 200, height: 100 }, { width: 1000, height: 800 }), { left: 10, top: 30 });
    assert.deepEqual(keepInside({ left: 950, top: 750 }, { width: 200, height: 100 }, { width: 1000, height: 800 }), { left: 792, top: 692 });
  });
  await t.test('dialogs', () => {
    const win = { width: 1000, height: 800 };
    const at = (...args: Parameters<typeof dialogPlace>): [number, number] => {
      const p = dialogPlace(...args);
      return [Math.round(p.left), Math.round(p.top)];
    };
    assert.deepEqual(at(win, { width: 420, height: 200 }), [290, 224]);
    assert.deepEqual(at(win, { width: 520, height: 300 }, 520), [240, 250]);
    assert.deepEqual(at(win, { width: 420, height: 900 }), [290, 8], 'taller than the window');
    assert.deepEqual(at(win, { width: 420, height: 700 }), [290, 92], 'kept above the bottom edge');
    assert.deepEqual(at({ width: 300, height: 800 }, { width: 400, height: 100 }, 520), [8, 350]);
  });
});
