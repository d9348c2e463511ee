import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Emulator, pendingLimit, RowRing, rowText, type Row } from './emulator';

const ESC = '\x1b';

// The screen's rows as text, trailing blanks removed.
function lines(emu: Emulator): string[] {
  return emu.grid.map(rowText);
}

interface ScreenCase {
  name: string;
  size?: [cols: number, rows: number];
  chunks: string[];
  screen: string[];
  cursor?: [x: number, y: number];
  scrollback?: string[];
}

// Each case writes its chunks into a fresh emulator (10 × 4 unless told).
const screenCases: ScreenCase[] = [
  { name: 'text, CR, LF, BS and tab', chunks: ['ab\rX\nc\bd\te'], screen: ['Xb', ' d      e', '', ''], cursor: [9, 1] },
  { name: 'tab stops at the last column', chunks: ['abcdefghi\tZ'], screen: ['abcdefghiZ', '', '', ''], cursor: [10, 0] },
  { name: 'bell and other controls are ignored', chunks: ['a\x07\x00\x01b'], screen: ['ab', '', '', ''] },
  { name: 'a surrogate pair is one cell', chunks: ['😀x'], screen: ['😀x', '', '', ''], cursor: [2, 0] },
  { name: 'CSI split across chunks', chunks: ['a', `${ESC}[`, '2', ';3Hb'], screen: ['a', '  b', '', ''], cursor: [3, 1] },
  { name: 'lone ESC at the end of a chunk', chunks: [`a${ESC}`, '[Cb'], screen: ['a b', '', '', ''] },
  { name: 'OSC split, ended by BEL', chunks: [`${ESC}]0;ti`, 'tle\x07ok'], screen: ['ok', '', '', ''] },
  { name: 'OSC ended by ESC backslash', chunks: [`${ESC}]0;t${ESC}`, '\\ok'], screen: ['ok', '', '', ''] },
  { name: 'charset designation split', chunks: [`${ESC}(`, 'Bok'], screen: ['ok', '', '', ''] },
  { name: 'other two-character escapes', chunks: [`${ESC}=${ESC}>ok`], screen: ['ok', '', '', ''] },
  { name: 'line wraps with automatic wrap on', chunks: ['0123456789AB'], screen: ['0123456789', 'AB', '', ''], cursor: [2, 1] },
  { name: 'wrap off overwrites the last column', chunks: [`${ESC}[?7l0123456789ABC`], screen: ['012345678C', '', '', ''], cursor: [10, 0] },
  { name: 'wrap back on', chunks: [`${ESC}[?7l${ESC}[?7h0123456789A`], screen: ['0123456789', 'A', '', ''] },
  { name: 'mode save and restore leave wrap on', chunks: [`${ESC}[?7s${ESC}[?7r${ESC}[?7$p0123456789A`], screen: ['0123456789', 'A', '', ''] },
  { name: 'ESC [0G and ESC [0;0H', chunks: ['abc\r\nde', `${ESC}[0GX`, `${ESC}[0;0HY`], screen: ['Ybc', 'Xe', '', ''], cursor: [1, 0] },
  { name: 'absolute positions stay on the screen', chunks: [`${ESC}[99;99HZ${ESC}[99GQ${ESC}[0dW`], screen: ['         W', '', '', '         Q'] },
  { name: 'H without parameters homes', chunks: ['ab', `${ESC}[HX`], screen: ['Xb', '', '', ''] },
  { name: 'relative moves', chunks: [`${ESC}[3;5H${ESC}[2AU${ESC}[9BD${ESC}[20CR${ESC}[3DL`], screen: ['    U', '', '', '     DL  R'] },
  { name: 'E and F go to column 0', chunks: [`${ESC}[2;5H${ESC}[1EE${ESC}[2FF`], screen: ['F', '', 'E', ''] },
  { name: 'moves after the last column start from it', chunks: ['0123456789', `${ESC}[1DX`], screen: ['01234567X9', '', '', ''] },
  { name: 'erase line modes', chunks: ['abcdefghij\r\nabcdefghij\r\nabcdefghij', `${ESC}[1;4H${ESC}[K${ESC}[2;4H${ESC}[1K${ESC}[3;4H${ESC}[2K`], screen: ['abc', '    efghij', '', ''] },
  { name: 'erase below', chunks: ['aaaa\r\nbbbb\r\ncccc', `${ESC}[2;3H${ESC}[J`], screen: ['aaaa', 'bb', '', ''], cursor: [2, 1] },
  { name: 'erase above', chunks: ['aaaa\r\nbbbb\r\ncccc', `${ESC}[2;3H${ESC}[1J`], screen: ['', '   b', 'cccc', ''] },
  { name: 'ESC [2J homes the cursor and keeps the scrollback', chunks: ['1\r\n2\r\n3\r\n4\r\n5', `${ESC}[2J`, 'x'], screen: ['x', '', '', ''], cursor: [1, 0], scrollback: ['1'] },
  { name: 'ESC [3J blanks like 2J', chunks: ['ab', `${ESC}[3J`], screen: ['', '', '', ''], cursor: [0, 0] },
  { name: 'delete, insert and blank characters', chunks: ['abcdefghij', `${ESC}[1;3H${ESC}[2P`, `${ESC}[2;1Habcdefghij${ESC}[2;3H${ESC}[3@`, `${ESC}[3;1Habcdef${ESC}[3;2H${ESC}[2X`], screen: ['abefghij', 'ab   cdefg', 'a  def', ''] },
  { name: 'insert and delete lines', chunks: ['a\r\nb\r\nc\r\nd', `${ESC}[2;1H${ESC}[L`, `${ESC}[4;1H${ESC}[M`], screen: ['a', '', 'b', ''] },
  { name: 'insert lines inside a region', chunks: ['a\r\nb\r\nc\r\nd', `${ESC}[1;3r${ESC}[1;1H${ESC}[2L`], screen: ['', '', 'a', 'd'] },
  { name: 'scroll up and down', chunks: ['a\r\nb\r\nc\r\nd', `${ESC}[S`, `${ESC}[2T`], screen: ['', '', 'b', 'c'], scrollback: ['a'] },
  { name: 'reverse index at the top scrolls down', chunks: ['a\r\nb', `${ESC}[H${ESC}M`, 'x'], screen: ['x', 'a', 'b', ''] },
  { name: 'reverse index elsewhere moves up', chunks: ['a\r\nb', `${ESC}Mx`], screen: ['ax', 'b', '', ''] },
  { name: 'region scrolling at row 0 fills the scrollback', chunks: [`${ESC}[1;2r`, 'a\r\nb\r\nc\r\nd'], screen: ['c', 'd', '', ''], scrollback: ['a', 'b'] },
  { name: 'region below row 0 keeps nothing', chunks: ['top', `${ESC}[2;3r`, '\r\na\r\nb\r\nc'], screen: ['top', 'b', 'c', ''], scrollback: [] },
  { name: 'region set moves to its top', chunks: ['x', `${ESC}[2;3r`, 'y'], screen: ['x', 'y', '', ''] },
  { name: 'an empty region is refused', chunks: [`${ESC}[3;2rz`], screen: ['z', '', '', ''] },
  { name: 'save and restore the cursor', chunks: [`ab${ESC}7\r\ncd${ESC}8e`, `${ESC}[3;3H${ESC}[s${ESC}[Hf${ESC}[ug`], screen: ['fbe', 'cd', '  g', ''] },
  { name: 'restore without a saved position', chunks: [`ab${ESC}8c`], screen: ['abc', '', '', ''] },
  { name: 'unknown finals are ignored', chunks: [`${ESC}[5n${ESC}[>0c${ESC}[2 qok`], screen: ['ok', '', '', ''] },
  { name: 'alternate screen then back', chunks: ['main', `${ESC}[?1049h`, 'alt\r\n\n\n\n\n', `${ESC}[?1049l`], screen: ['main', '', '', ''], cursor: [0, 3], scrollback: [] },
  { name: 'alternate screen starts blank at the top left', chunks: ['main', `${ESC}[?1049hx`], screen: ['x', '', '', ''], cursor: [1, 0] },
  { name: 'modes 47 and 1047 switch the screen too', chunks: ['m', `${ESC}[?47h`, 'a', `${ESC}[?47l`, `${ESC}[?1047h`, 'b', `${ESC}[?1047l`], screen: ['m', '', '', ''] },
  { name: 'cursor visibility', chunks: [`${ESC}[?25l`], screen: ['', '', '', ''] },
];

test('screen', async (t) => {
  for (const c of screenCases) {
    await t.test(c.name, () => {
      const emu = new Emulator(...(c.size ?? [10, 4]));
      for (const chunk of c.chunks) emu.write(chunk);
      assert.deepEqual(lines(emu), c.screen);
      if (c.cursor) assert.deepEqual([emu.cx, emu.cy], c.cursor);
      if (c.scrollback) assert.deepEqual(emu.scrollback.slice().map(rowText), c.scrollback);
      assert.equal(emu.pending, '');
    });
  }
});

test('modes and state', async (t) => {
  await t.test('an incomplete sequence waits for its end', () => {
    const emu = new Emulator(10, 4);
    emu.write(`a${ESC}[3`);
    assert.equal(emu.pending, `${ESC}[3`);
    assert.equal(emu.grid[0]![1]!.fg, -1);
    emu.write('1mb');
    assert.equal(emu.pending, '');
    assert.deepEqual([emu.grid[0]![1]!.ch, emu.grid[0]![1]!.fg], ['b', 1]);
  });
  await t.test('a sequence that never ends is given up', () => {
    const emu = new Emulator(240, 4);
    emu.write(`${ESC}]0;`);
    emu.write('x'.repeat(pendingLimit));
    assert.equal(emu.pending, '');
    assert.equal(rowText(emu.scrollback.at(0)!), ']0;' + 'x'.repeat(237));
  });
  await t.test('cursor visibility and wrap flags', () => {
    const emu = new Emulator(10, 4);
    emu.write(`${ESC}[?25;7l`);
    assert.deepEqual([emu.cursorVisible, emu.wrap], [false, false]);
    emu.write(`${ESC}[?25h`);
    assert.deepEqual([emu.cursorVisible, emu.wrap], [true, false]);
  });
  await t.test('the alternate screen keeps the scrollback out', () => {
    const emu = new Emulator(10, 2);
    emu.write(`${ESC}[?1049h` + 'a\r\nb\r\nc\r\nd');
    assert.equal(emu.scrollback.length, 0);
    emu.write(`${ESC}[?1049l`);
    assert.equal(emu.altScreen, false);
  });
  await t.test('the 2001st row drops the oldest', () => {
    const emu = new Emulator(10, 1);
    for (let i = 1; i <= 2001; i++) emu.write(`${i}\r\n`);
    assert.equal(emu.scrollback.length, 2000);
    assert.equal(rowText(emu.scrollback.at(0)!), '2');
    assert.equal(rowText(emu.scrollback.at(1999)!), '2001');
  });
});

test('attributes', async (t) => {
  const cases: Array<[name: string, seq: string, want: { fg: number; bg: number; bold: boolean; inv: boolean }]> = [
    ['basic colours', '31;42', { fg: 1, bg: 2, bold: false, inv: false }],
    ['bright colours', '97;100', { fg: 15, bg: 8, bold: false, inv: false }],
    ['bold and inverse', '1;7', { fg: -1, bg: -1, bold: true, inv: true }],
    ['bold and inverse off', '1;7;22;27', { fg: -1, bg: -1, bold: false, inv: false }],
    ['256 colours', '38;5;208;48;5;17', { fg: 208, bg: 17, bold: false, inv: false }],
    ['true colour is skipped with its values', '38;2;1;2;3;1', { fg: -1, bg: -1, bold: true, inv: false }],
    ['defaults', '31;41;39;49', { fg: -1, bg: -1, bold: false, inv: false }],
    ['reset by 0', '31;1;0', { fg: -1, bg: -1, bold: false, inv: false }],
    ['reset by an empty list', '', { fg: -1, bg: -1, bold: false, inv: false }],
    ['unknown values are ignored', '4;5;31;53', { fg: 1, bg: -1, bold: false, inv: false }],
  ];
  for (const [name, seq, want] of cases) {
    await t.test(name, () => {
      const emu = new Emulator(10, 2);
      emu.write(`${ESC}[1;7;33;44m${ESC}[0m${ESC}[${seq}mx`);
      const { fg, bg, bold, inv } = emu.grid[0]![0]!;
      assert.deepEqual({ fg, bg, bold, inv }, want);
    });
  }
});

test('resize', async (t) => {
  const filled = () => {
    const emu = new Emulator(6, 4);
    emu.write('r0\r\nr1\r\nr2\r\nr3 end');
    return emu;
  };
  await t.test('shrinking keeps the cursor line and the last rows', () => {
    const emu = filled();
    emu.resize(4, 2);
    assert.deepEqual(lines(emu), ['r2', 'r3 e']);
    assert.deepEqual(emu.scrollback.slice().map(rowText), ['r0', 'r1']);
    assert.deepEqual([emu.cx, emu.cy], [3, 1]);
  });
  await t.test('rows below the cursor go first', () => {
    const emu = new Emulator(6, 4);
    emu.write('top');
    emu.resize(6, 2);
    assert.deepEqual(lines(emu), ['top', '']);
    assert.deepEqual([emu.cx, emu.cy], [3, 0]);
  });
  await t.test('growing fills up with blanks and resets the region', () => {
    const emu = filled();
    emu.write(`${ESC}[2;3r`);
    emu.resize(8, 6);
    assert.deepEqual(lines(emu), ['r0', 'r1', 'r2', 'r3 end', '', '']);
    assert.equal(emu.grid.every((row) => row.length === 8), true);
    assert.deepEqual([emu.top, emu.bot], [0, 5]);
  });
  await t.test('the saved main screen is resized too', () => {
    const emu = filled();
    emu.write(`${ESC}[?1049h`);
    emu.resize(3, 4);
    emu.write(`${ESC}[?1049l`);
    assert.deepEqual(lines(emu), ['r0', 'r1', 'r2', 'r3']);
  });
  await t.test('scrollback rows keep their width', () => {
    const emu = new Emulator(6, 1);
    emu.write('abcdef\r\n');
    emu.resize(3, 1);
    assert.equal(emu.scrollback.at(0)!.length, 6);
  });
});

test('text', () => {
  const emu = new Emulator(5, 2);
  emu.write('a  \r\nb\r\nc');
  assert.equal(emu.text(), 'a\nb\nc');
  assert.equal(emu.text(false), 'b\nc');
});

test('scrollback ring', async (t) => {
  const row = (text: string): Row => Array.from(text, (ch) => ({ ch, fg: -1, bg: -1, bold: false, inv: false }));
  await t.test('keeps the newest rows, oldest first, and gives back the one it dropped', () => {
    const ring = new RowRing(3);
    const rows = ['a', 'b', 'c', 'd', 'e'].map(row);
    const spare = rows.map((r) => ring.push(r));
    assert.deepEqual(spare, [undefined, undefined, undefined, rows[0], rows[1]]);
    assert.deepEqual(ring.slice().map(rowText), ['c', 'd', 'e']);
    assert.deepEqual([...ring].map(rowText), ['c', 'd', 'e']);
    assert.deepEqual(ring.slice(1).map(rowText), ['d', 'e']);
    assert.deepEqual([ring.length, ring.pushed, rowText(ring.at(0)!), ring.at(3)], [3, 5, 'c', undefined]);
  });
  await t.test('a ring of no rows keeps nothing', () => {
    const ring = new RowRing(0);
    const r = row('x');
    assert.equal(ring.push(r), r);
    assert.deepEqual([ring.length, ring.pushed], [0, 1]);
  });
  await t.test('rows kept at the old width come back at the new one', () => {
    const emu = new Emulator(6, 2, 2);
    emu.write('aaaaaa\r\nbbbbbb\r\ncccccc\r\n');
    emu.resize(3, 2);
    emu.write('d\r\ne\r\nf');
    assert.deepEqual(emu.scrollback.slice().map(rowText), ['ccc', 'd']);
    assert.deepEqual(lines(emu), ['e', 'f']);
    assert.deepEqual(emu.grid.map((r) => r.length), [3, 3]);
  });
  await t.test('rows that leave the ring come back as blank screen rows, never shared', () => {
    const emu = new Emulator(6, 2, 3);
    emu.write(`${ESC}[31m`);
    for (let i = 1; i <= 9; i++) emu.write(`line${i}\r\n`);
    emu.write('x');
    assert.deepEqual(emu.scrollback.slice().map(rowText), ['line6', 'line7', 'line8']);
    assert.deepEqual(lines(emu), ['line9', 'x']);
    const seen = new Set<unknown>();
    for (const r of [...emu.scrollback, ...emu.grid]) {
      for (const cell of [r, ...r]) {
        assert.equal(seen.has(cell), false);
        seen.add(cell);
      }
    }
    // The reused row is blank but for what was written into it.
    assert.deepEqual(emu.grid[1]!.map((c) => [c.ch, c.fg]), [['x', 1], ...Array.from({ length: 5 }, () => [' ', -1])]);
  });
  await t.test('300,000 lines keep the last 2000', () => {
    const emu = new Emulator(20, 5);
    let text = '';
    for (let i = 1; i <= 300000; i++) text += `${i}\r\n`;
    emu.write(text);
    assert.equal(emu.scrollback.length, 2000);
    assert.equal(emu.scrollback.pushed, 299996);
    assert.equal(rowText(emu.scrollback.at(0)!), '297997');
    assert.deepEqual(lines(emu), ['299997', '299998', '299999', '300000', '']);
  });
});

test('rows marked for drawing', async (t) => {
  // Each case writes its set-up, forgets the marks, then writes the step
  // (10 × 4) and checks the rows marked.
  const cases: Array<{ name: string; setup?: string; step: string; want: number[] }> = [
    { name: 'a character marks its row', setup: 'ab\r\n', step: 'c', want: [1] },
    { name: 'moving the cursor marks nothing', step: `${ESC}[3;3H${ESC}[A\r\n\b\t`, want: [] },
    { name: 'colours and modes mark nothing', step: `${ESC}[1;31m${ESC}[?25l${ESC}[?7l${ESC}[2;3r${ESC}[H`, want: [] },
    { name: 'a wrap marks both rows', step: '0123456789AB', want: [0, 1] },
    { name: 'a line feed at the bottom scrolls the screen', setup: `${ESC}[4;1H`, step: '\n', want: [0, 1, 2, 3] },
    { name: 'scrolling inside a region marks only the region', setup: `${ESC}[2;3r${ESC}[3;1H`, step: '\n', want: [1, 2] },
    { name: 'reverse index at the region top', setup: `${ESC}[2;3r${ESC}[2;1H`, step: `${ESC}M`, want: [1, 2] },
    { name: 'scroll up and down', setup: `${ESC}[2;4r`, step: `${ESC}[S${ESC}[T`, want: [1, 2, 3] },
    { name: 'erase below', setup: `${ESC}[2;3H`, step: `${ESC}[J`, want: [1, 2, 3] },
    { name: 'erase above', setup: `${ESC}[3;3H`, step: `${ESC}[1J`, want: [0, 1, 2] },
    { name: 'erase the screen', step: `${ESC}[2J`, want: [0, 1, 2, 3] },
    { name: 'erase in line', setup: `${ESC}[2;3H`, step: `${ESC}[K`, want: [1] },
    { name: 'characters deleted, inserted, blanked', setup: `${ESC}[3;3H`, step: `${ESC}[P${ESC}[@${ESC}[X`, want: [2] },
    { name: 'lines inserted', setup: `${ESC}[2;1H`, step: `${ESC}[L`, want: [1, 2, 3] },
    { name: 'lines deleted inside a region', setup: `${ESC}[1;3r${ESC}[2;1H`, step: `${ESC}[M`, want: [1, 2] },
    { name: 'the alternate screen, on and off', step: `${ESC}[?1049h`, want: [0, 1, 2, 3] },
    { name: 'back from the alternate screen', setup: `${ESC}[?1049hx`, step: `${ESC}[?1049l`, want: [0, 1, 2, 3] },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const emu = new Emulator(10, 4);
      emu.write(c.setup ?? '');
      emu.takeDirty();
      emu.write(c.step);
      assert.deepEqual(emu.takeDirty(), c.want);
      assert.deepEqual(emu.takeDirty(), []);
    });
  }
  await t.test('a new screen, and a resize, mark every row', () => {
    const emu = new Emulator(10, 4);
    assert.deepEqual(emu.takeDirty(), [0, 1, 2, 3]);
    emu.resize(12, 6);
    assert.deepEqual(emu.takeDirty(), [0, 1, 2, 3, 4, 5]);
  });
});
