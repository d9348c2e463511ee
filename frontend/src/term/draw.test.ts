import assert from 'node:assert/strict';
import { test } from 'node:test';
import { cellStyle, drawnScrollback, screenMarkup, ScreenDrawer, termColor, type Frame } from './draw';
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
      screenMarkup(emu).markup,
      '<div class="trow">&lt;a <span style="color:#e05561;">&amp;b</span>' +
        '<span style="outline:1px solid var(--accent,#2f6feb);"> </span></div>',
    );
  });
  await t.test('no outline for a hidden cursor', () => {
    const emu = new Emulator(3, 1);
    emu.write(`${ESC}[?25lab`);
    assert.equal(screenMarkup(emu).markup, '<div class="trow">ab </div>');
  });
  await t.test('the last 400 scrollback rows, then the screen; hits marked', () => {
    const emu = new Emulator(10, 2);
    emu.cursorVisible = false;
    for (let i = 1; i <= 1000; i++) emu.write(`\r\nrow ${i}`);
    const rows = screenMarkup(emu, ' ROW 99 ').markup.match(/<div class="[^"]*">[^<]*<\/div>/g)!;
    assert.equal(rows.length, 402);
    assert.equal(rows[0], '<div class="trow">row 599   </div>');
    assert.equal(rows[401], '<div class="trow">row 1000  </div>');
    assert.deepEqual(
      rows.filter((r) => r.includes('hit')).map((r) => r.replace(/<[^>]*>/g, '').trim()),
      ['row 990', 'row 991', 'row 992', 'row 993', 'row 994', 'row 995', 'row 996', 'row 997', 'row 998', 'row 999'],
    );
  });
});

// The page's screen element as the frames leave it: the drawn scrollback
// rows and the screen rows, as markup.
class DrawnScreen {
  back: string[] = [];
  rows: string[] = [];
  redrawn: number[] = [];

  apply(f: Frame | null): void {
    this.redrawn = [];
    if (!f) return;
    if (f.back.reset) {
      this.back = f.back.add.map((h) => h.markup);
    } else {
      this.back.splice(0, f.back.drop);
      this.back.push(...f.back.add.map((h) => h.markup));
    }
    this.rows.length = Math.min(this.rows.length, f.rowCount);
    while (this.rows.length < f.rowCount) this.rows.push('<div></div>');
    for (const r of f.rows) this.rows[r.y] = `<div class="${r.cls}">${r.html.markup}</div>`;
    this.redrawn = f.rows.map((r) => r.y);
  }

  get markup(): string {
    return this.back.join('') + this.rows.join('');
  }
}

test('drawing frame by frame', async (t) => {
  // Each step changes the emulator (10 × 4); after each frame the page's
  // screen must read as the whole screen drawn anew.
  type Step = string | { resize: [number, number] } | { find: string };
  const cases: Array<{ name: string; steps: Step[] }> = [
    { name: 'typing and a cursor that moves', steps: ['$ ', 'l', 's', '\r\n', `${ESC}[3;5H`, `${ESC}[?25l`, `${ESC}[?25h`] },
    { name: 'lines that wrap', steps: ['0123456789AB', 'CDEFGHIJKLMNOPQRSTUVWXYZ', `${ESC}[?7l`, '0123456789ABCDEF'] },
    { name: 'scrolling into the scrollback', steps: ['1\r\n2\r\n3\r\n4\r\n5', '\r\n6\r\n7', 'x'.repeat(95)] },
    { name: 'a scroll region below the top', steps: ['top\r\n', `${ESC}[2;3r${ESC}[3;1H`, 'a\nb\nc\n', `${ESC}[2;1H${ESC}M`, `${ESC}[r`] },
    { name: 'the alternate screen and back', steps: ['main 1\r\nmain 2', `${ESC}[?1049h`, 'vim\r\n~\r\n~', `${ESC}[2;1H${ESC}[K`, `${ESC}[?1049l`] },
    { name: 'erasing and inserting', steps: ['aaaa\r\nbbbb\r\ncccc', `${ESC}[2;2H${ESC}[J`, `${ESC}[1;1H${ESC}[L`, `${ESC}[2P${ESC}[3@`] },
    { name: 'resizes', steps: ['1\r\n2\r\n3\r\n4', { resize: [6, 2] }, 'ab', { resize: [12, 6] }, 'cd\r\n', { resize: [4, 6] }] },
    { name: 'find marks rows as they change', steps: ['alpha\r\nbeta\r\n', { find: ' ALP ' }, 'alpine', { find: '' }, '\r\n\r\n\r\n'] },
    { name: 'more output than the drawn scrollback', steps: [Array.from({ length: drawnScrollback + 50 }, (_, i) => `r${i}`).join('\r\n'), '\r\nmore\r\n'] },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const emu = new Emulator(10, 4);
      const drawer = new ScreenDrawer();
      const page = new DrawnScreen();
      let find = '';
      for (const step of c.steps) {
        if (typeof step === 'string') emu.write(step);
        else if ('resize' in step) emu.resize(...step.resize);
        else find = step.find;
        page.apply(drawer.frame(emu, find));
        assert.equal(page.markup, screenMarkup(emu, find).markup, JSON.stringify(step));
      }
      assert.equal(drawer.frame(emu, find), null);
    });
  }
});

test('what a frame redraws', async (t) => {
  const setUp = () => {
    const emu = new Emulator(10, 4);
    const drawer = new ScreenDrawer();
    const page = new DrawnScreen();
    emu.write('$ ');
    page.apply(drawer.frame(emu));
    return { emu, drawer, page };
  };
  await t.test('a typed character: its row alone', () => {
    const { emu, drawer, page } = setUp();
    emu.write('l');
    page.apply(drawer.frame(emu));
    assert.deepEqual(page.redrawn, [0]);
  });
  await t.test('a cursor move: the row it left and the row it entered', () => {
    const { emu, drawer, page } = setUp();
    emu.write(`${ESC}[3;1H`);
    page.apply(drawer.frame(emu));
    assert.deepEqual(page.redrawn, [0, 2]);
  });
  await t.test('nothing changed: no frame', () => {
    const { emu, drawer } = setUp();
    emu.write(`${ESC}[1m`);
    assert.equal(drawer.frame(emu), null);
  });
  await t.test('a new page element: everything', () => {
    const { emu, drawer, page } = setUp();
    drawer.invalidate();
    page.apply(drawer.frame(emu));
    assert.deepEqual(page.redrawn, [0, 1, 2, 3]);
  });
  await t.test('scrollback rows left for later are caught up', () => {
    const { emu, drawer, page } = setUp();
    emu.write('\r\n1\r\n2\r\n3\r\n4\r\n5');
    const f = drawer.frame(emu, '', false)!;
    page.apply(f);
    assert.deepEqual([f.back.add, page.redrawn], [[], [0, 1, 2, 3]]);
    assert.equal(drawer.backBehind(emu), true);
    emu.write('\r\n6');
    page.apply(drawer.frame(emu));
    assert.equal(drawer.backBehind(emu), false);
    assert.equal(page.markup, screenMarkup(emu).markup);
  });
  await t.test('the drawn scrollback is appended to, its oldest rows dropped', () => {
    const emu = new Emulator(10, 2);
    const drawer = new ScreenDrawer();
    emu.write(Array.from({ length: drawnScrollback + 10 }, (_, i) => `r${i}`).join('\r\n'));
    assert.equal(drawer.frame(emu)!.back.reset, true);
    emu.write('\r\na\r\nb\r\nc');
    const f = drawer.frame(emu)!;
    assert.deepEqual([f.back.reset, f.back.drop, f.back.add.length], [false, 3, 3]);
    emu.write('\r\n'.repeat(drawnScrollback + 1));
    assert.equal(drawer.frame(emu)!.back.reset, true);
  });
});
