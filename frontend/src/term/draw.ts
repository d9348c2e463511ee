// Drawing the terminal's screen as markup: one `trow` element per line, runs
// of cells of one style as one span.
import { escapeHtml } from '../texts';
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

function span(style: string, text: string): string {
  return style ? `<span style="${style}">${escapeHtml(text)}</span>` : escapeHtml(text);
}

function rowMarkup(row: Cell[], cursorX: number, hit: boolean): string {
  let out = '';
  let style = '';
  let text = '';
  for (let x = 0; x < row.length; x++) {
    const cell = row[x]!;
    let s = cellStyle(cell);
    if (x === cursorX) s += cursorStyle;
    if (s !== style && text) {
      out += span(style, text);
      text = '';
    }
    style = s;
    text += cell.ch;
  }
  if (text) out += span(style, text);
  return `<div class="${hit ? 'trow hit' : 'trow'}">${out}</div>`;
}

// The markup of the last drawnScrollback scrollback rows and the screen.
// Rows whose text holds find (trimmed, any case) are marked `hit`; the cell
// under a visible cursor is outlined.
export function screenMarkup(emu: Emulator, find = ''): string {
  const needle = find.trim().toLowerCase();
  const back = emu.scrollback.slice(-drawnScrollback);
  const cursorX = Math.min(emu.cx, emu.cols - 1);
  const parts: string[] = [];
  const add = (row: Cell[], cx: number) => parts.push(rowMarkup(row, cx, needle !== '' && rowText(row).toLowerCase().includes(needle)));
  for (const row of back) add(row, -1);
  emu.grid.forEach((row, y) => add(row, emu.cursorVisible && y === emu.cy ? cursorX : -1));
  return parts.join('');
}
