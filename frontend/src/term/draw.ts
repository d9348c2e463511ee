// Drawing the terminal's screen as markup: one `trow` element per line, runs
// of cells of one style as one span.
import { html, type Html } from '../html';
import { rowText, type Cell, type Emulator } from './emulator';

// Scrollback rows put into the page; all of them stay in the emulator.
export const drawnScrollback = 400;

// Colours of the indexes 0 to 15.
export const termColors: readonly string[] = [
  '#1c1f26', '#e05561', '#5fb371', '#d6a75c', '#5b8dd6', '#b07bd6', '#4fa8a8', '#c7cfdd',
  '#4a505c', '#ff7a85', '#7fd894', '#f2c97d', '#7fb0f2', '#cfa0f2', '#6fd0d0', '#eef2f8',
];

// The colour of an index: none for -1 (the screen's own), the table for 0 to
// 15, the page's foreground colour above.
export function termColor(index: number): string | null {
  if (index < 0) return null;
  return termColors[index] ?? 'var(--fg)';
}

// The inline style of a cell ("" for the default look).
export function cellStyle(cell: Cell): string {
  let color = termColor(cell.fg);
  let background = termColor(cell.bg);
  if (cell.inv) {
    color = termColor(cell.bg) ?? '#0c0e12';
    background = termColor(cell.fg) ?? '#cfd6e4';
  }
  let style = '';
  if (color) style += `color:${color};`;
  if (background) style += `background:${background};`;
  if (cell.bold) style += 'font-weight:600;';
  return style;
}

const cursorStyle = 'outline:1px solid var(--accent,#2f6feb);';

function span(style: string, text: string): Html {
  return style ? html`<span style="${style}">${text}</span>` : html`${text}`;
}

// The inside of one line's row element.
function rowInner(row: Cell[], cursorX: number): Html {
  const out: Html[] = [];
  let style = '';
  let text = '';
  for (let x = 0; x < row.length; x++) {
    const cell = row[x]!;
    let s = cell.fg < 0 && cell.bg < 0 && !cell.bold && !cell.inv ? '' : cellStyle(cell);
    if (x === cursorX) s += cursorStyle;
    if (s !== style && text) {
      out.push(span(style, text));
      text = '';
    }
    style = s;
    text += cell.ch;
  }
  if (text) out.push(span(style, text));
  return html`${out}`;
}

function rowClass(hit: boolean): string {
  return hit ? 'trow hit' : 'trow';
}

function isHit(row: Cell[], needle: string): boolean {
  return needle !== '' && rowText(row).toLowerCase().includes(needle);
}

function rowMarkup(row: Cell[], cursorX: number, needle: string): Html {
  return html`<div class="${rowClass(isHit(row, needle))}">${rowInner(row, cursorX)}</div>`;
}

function findNeedle(find: string): string {
  return find.trim().toLowerCase();
}

// The markup of the last drawnScrollback scrollback rows and the screen.
// Rows whose text holds find (trimmed, any case) are marked `hit`; the cell
// under a visible cursor is outlined.
export function screenMarkup(emu: Emulator, find = ''): Html {
  const needle = findNeedle(find);
  const back = emu.scrollback.slice(emu.scrollback.length - drawnScrollback);
  const cursorX = Math.min(emu.cx, emu.cols - 1);
  const parts: Html[] = [];
  for (const row of back) parts.push(rowMarkup(row, -1, needle));
  emu.grid.forEach((row, y) => parts.push(rowMarkup(row, emu.cursorVisible && y === emu.cy ? cursorX : -1, needle)));
  return html`${parts}`;
}

// What one drawing changes on the page: the drawn scrollback rows (all of
// them anew, or the oldest dropped and the newest added, as `trow` markup)
// and the screen rows redrawn (by their row on the screen: the class and
// the inside of their row element).
export interface Frame {
  back: { reset: boolean; drop: number; add: Html[] };
  rowCount: number;
  rows: Array<{ y: number; cls: string; html: Html }>;
}

// Draws an emulator's screen frame by frame, redrawing only what changed
// since the frame before: new scrollback rows, screen rows the emulator
// marked, and the rows the cursor left and entered.
export class ScreenDrawer {
  private full = true;
  private pushed = 0;
  private backShown = 0;
  private rowCount = 0;
  private needle = '';
  private cursor = { x: -1, y: -1 };

  // The next frame draws everything (the page's element was made anew).
  invalidate(): void {
    this.full = true;
  }

  // Whether scrollback rows wait to be drawn.
  backBehind(emu: Emulator): boolean {
    return emu.scrollback.pushed !== this.pushed;
  }

  // The changes since the last frame, or null when there are none. Without
  // withBack the scrollback rows are left as they were drawn (but for a
  // frame that draws everything), to be caught up by a later frame.
  frame(emu: Emulator, find = '', withBack = true): Frame | null {
    const needle = findNeedle(find);
    const full = this.full || needle !== this.needle || emu.rows !== this.rowCount;
    const ring = emu.scrollback;
    const shown = Math.min(drawnScrollback, ring.length);
    const fresh = ring.pushed - this.pushed;
    const back = { reset: false, drop: 0, add: [] as Html[] };
    if (!full && !withBack) {
      // The scrollback as drawn stays.
    } else if (full || fresh > shown) {
      back.reset = true;
      for (const row of ring.slice(ring.length - shown)) back.add.push(rowMarkup(row, -1, needle));
    } else if (fresh > 0) {
      back.drop = this.backShown + fresh - shown;
      for (const row of ring.slice(ring.length - fresh)) back.add.push(rowMarkup(row, -1, needle));
    }

    const cursor = emu.cursorVisible ? { x: Math.min(emu.cx, emu.cols - 1), y: emu.cy } : { x: -1, y: -1 };
    const redraw = new Set(emu.takeDirty());
    if (full) {
      for (let y = 0; y < emu.rows; y++) redraw.add(y);
    } else if (cursor.x !== this.cursor.x || cursor.y !== this.cursor.y) {
      if (this.cursor.y >= 0) redraw.add(this.cursor.y);
      if (cursor.y >= 0) redraw.add(cursor.y);
    }
    const rows: Frame['rows'] = [];
    for (const y of [...redraw].sort((a, b) => a - b)) {
      const row = emu.grid[y]!;
      rows.push({ y, cls: rowClass(isHit(row, needle)), html: rowInner(row, y === cursor.y ? cursor.x : -1) });
    }

    this.full = false;
    if (full || withBack) {
      this.pushed = ring.pushed;
      this.backShown = shown;
    }
    this.rowCount = emu.rows;
    this.needle = needle;
    this.cursor = cursor;
    if (!back.reset && back.add.length === 0 && rows.length === 0) return null;
    return { back, rowCount: emu.rows, rows };
  }
}
