import assert from 'node:assert/strict';
import { test } from 'node:test';
import { cellStyle, screenMarkup, termColor } from './draw';
import { Emulator } from './emulator';

const ESC = '\x1b';

test('colours', async (t) => {
  const cell = (fg: number, bg: number, bold = false, inv = false) => ({ ch: 'x', fg, bg, bold, inv });
  const cases: Array<[name: string, style: string, want: string]> = [
    ['default', cellStyle(cell(-1, -1)), ''],
    ['table colours', cellStyle(cell(1, 12)), 'color:#e05561;background:#7fb0f2;'],
    ['above 15 in the page colour', cellStyle(cell(208, -1)), 'color:var(--fg);'],
    ['bold', cellStyle(cell(-1, -1, true)), 'font-weight:600;'],
    ['inverse with defaults', cellStyle(cell(-1, -1, false, true)), 'color:#0c0e12;background:#cfd6e4;'],
    ['inverse swaps indexes', cellStyle(cell(2, 0, false, true)), 'color:#1c1f26;background:#5fb371;'],
  ];
  for (const [name, style, want] of cases) {
    await t.test(name, () => assert.equal(style, want));
  }
  assert.equal(termColor(-1), null);
  assert.equal(termColor(15), '#eef2f8');
});

test('screen markup', async (t) => {
  await t.test('runs of one style, escaped text, the cursor outlined', () => {
    const emu = new Emulator(6, 1);
    emu.write(`<a ${ESC}[31m&b${ESC}[0m`);
    assert.equal(
      screenMarkup(emu),
      '<div class="trow">&lt;a <span style="color:#e05561;">&amp;b</span>' +
        '<span style="outline:1px solid var(--accent,#2f6feb);"> </span></div>',
    );
  });
  await t.test('no outline for a hidden cursor', () => {
    const emu = new Emulator(3, 1);
    emu.write(`${ESC}[?25lab`);
    assert.equal(screenMarkup(emu), '<div class="trow">ab </div>');
  });
  await t.test('the last 400 scrollback rows, then the screen; hits marked', () => {
    const emu = new Emulator(10, 2);
    emu.cursorVisible = false;
    for (let i = 1; i <= 1000; i++) emu.write(`\r\nrow ${i}`);
    const rows = screenMarkup(emu, ' ROW 99 ').match(/<div class="[^"]*">[^<]*<\/div>/g)!;
    assert.equal(rows.length, 402);
    assert.equal(rows[0], '<div class="trow">row 599   </div>');
    assert.equal(rows[401], '<div class="trow">row 1000  </div>');
    assert.deepEqual(
      rows.filter((r) => r.includes('hit')).map((r) => r.replace(/<[^>]*>/g, '').trim()),
      ['row 990', 'row 991', 'row 992', 'row 993', 'row 994', 'row 995', 'row 996', 'row 997', 'row 998', 'row 999'],
    );
  });
});
