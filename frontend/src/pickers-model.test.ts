import assert from 'node:assert/strict';
import { test } from 'node:test';
import { bindingChoice, placePicker, tagWord } from './pickers-model';

test('tag words by locale', () => {
  assert.equal(tagWord('cheap', 'zh'), '便宜');
  assert.equal(tagWord('long', 'ja'), '長文');
  assert.equal(tagWord('top', 'en'), 'top');
  assert.equal(tagWord('vision', 'en'), 'balanced');
  assert.equal(tagWord('vision', 'fr'), '均衡');
});

test('the speed sent for a chosen row', () => {
  const cases: Array<[string[] | null, string, string]> = [
    [['fast', 'std'], 'deep', 'fast'],
    [['fast', 'std', 'deep'], 'deep', 'deep'],
    [['std'], 'fast', 'std'],
    [null, 'deep', 'deep'],
    [[], 'fast', 'fast'],
  ];
  for (const [speeds, want, sent] of cases) {
    assert.equal(bindingChoice('openai', 'm', 'a', speeds, want).speed, sent, `${JSON.stringify(speeds)} ${want}`);
  }
});

test('placement of the model picker', () => {
  const win = { width: 1400, height: 900 };
  // From the switcher: upwards, 8 pixels above the button.
  assert.deepEqual(placePicker({ left: 300, top: 700, bottom: 720 }, win, true), { left: 300, bottom: 208 });
  // Below a gear with room; moved up near the bottom; kept inside on the right and left.
  assert.deepEqual(placePicker({ left: 200, top: 100, bottom: 120 }, win, false), { left: 200, top: 128 });
  assert.deepEqual(placePicker({ left: 200, top: 780, bottom: 800 }, win, false), { left: 200, top: 472 });
  assert.deepEqual(placePicker({ left: 1300, top: 100, bottom: 120 }, win, false), { left: 860, top: 128 });
  assert.deepEqual(placePicker({ left: 2, top: 100, bottom: 120 }, { width: 1400, height: 300 }, false), { left: 12, top: 8 });
});
