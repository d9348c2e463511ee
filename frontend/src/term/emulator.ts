// The terminal's screen model: a grid of cells fed with the shell's output,
// the common cursor, erase, scroll, mode and colour sequences, a scrollback of
// rows that left the top of the screen, and an alternate screen. It knows
// nothing of the page; drawing lives in draw.ts, which asks it which screen
// rows changed since the last drawing (`dirty`) and how many rows the
// scrollback has taken in all (`scrollback.pushed`).
//
// A flood of output costs no more than its characters: the scrollback is a
// ring, and a row that leaves it (or scrolls away without being kept) comes
// back blanked as the new bottom row instead of a new one.

// One character cell. Colours are indexes (-1 for the default colour).
export interface Cell {
  ch: string;
  fg: number;
  bg: number;
  bold: boolean;
  inv: boolean;
}

export type Row = Cell[];

// Rows kept above the screen by default.
export const scrollbackLimit = 2000;

// An escape sequence still open after this many characters is given up: its
// ESC is dropped and the rest reads as text, so output that never closes a
// sequence cannot pile up.
export const pendingLimit = 65536;

const ESC = '\x1b';

function blankCell(): Cell {
  return { ch: ' ', fg: -1, bg: -1, bold: false, inv: false };
}

function blankRow(cols: number): Row {
  const row: Row = new Array(cols);
  for (let i = 0; i < cols; i++) row[i] = blankCell();
  return row;
}

// Cuts a row or fills it up with blanks to cols cells, in place.
function fitRow(row: Row, cols: number): void {
  if (row.length > cols) row.length = cols;
  while (row.length < cols) row.push(blankCell());
}

// A row no longer in use, made a blank row of cols cells.
function reuseRow(row: Row, cols: number): Row {
  fitRow(row, cols);
  for (let i = 0; i < cols; i++) {
    const cell = row[i]!;
    cell.ch = ' ';
    cell.fg = -1;
    cell.bg = -1;
    cell.bold = false;
    cell.inv = false;
  }
  return row;
}

// The rows that scrolled off the screen, oldest first, at most `limit`: a
// ring, so that keeping one more row moves none of the others.
export class RowRing {
  readonly limit: number;
  // Rows taken in since the ring was made, those dropped since included.
  pushed = 0;
  private rows: Row[] = [];
  private start = 0;

  constructor(limit: number) {
    this.limit = Math.max(0, Math.floor(limit));
  }

  get length(): number {
    return this.rows.length;
  }

  // Row i, 0 being the oldest.
  at(i: number): Row | undefined {
    if (i < 0 || i >= this.rows.length) return undefined;
    return this.rows[(this.start + i) % this.rows.length];
  }

  // Keeps row as the newest; gives back the row that made room for it (the
  // row itself when nothing is kept), which is no longer the ring's.
  push(row: Row): Row | undefined {
    this.pushed++;
    if (this.limit === 0) return row;
    if (this.rows.length < this.limit) {
      this.rows.push(row);
      return undefined;
    }
    const old = this.rows[this.start]!;
    this.rows[this.start] = row;
    this.start = (this.start + 1) % this.limit;
    return old;
  }

  // The rows from index from on, oldest first.
  slice(from = 0): Row[] {
    const out: Row[] = [];
    for (let i = Math.max(0, from); i < this.rows.length; i++) out.push(this.at(i)!);
    return out;
  }

  [Symbol.iterator](): Iterator<Row> {
    return this.slice()[Symbol.iterator]();
  }
}

function clamp(n: number, lo: number, hi: number): number {
  return Math.min(Math.max(n, lo), hi);
}

// Whether c ends a control sequence.
function isFinal(c: number): boolean {
  return (c >= 0x41 && c <= 0x5a) || (c >= 0x61 && c <= 0x7a) || c === 0x40;
}

export class Emulator {
  cols: number;
  rows: number;
  grid: Row[];
  readonly scrollback: RowRing;
  // The screen rows changed since the drawing last took them (takeDirty);
  // the cursor's moves are not marked.
  dirty: Uint8Array;
  cx = 0;
  cy = 0;
  cursorVisible = true;
  wrap = true;
  fg = -1;
  bg = -1;
  bold = false;
  inv = false;
  top = 0;
  bot: number;
  // The main screen while the alternate screen is shown.
  savedScreen: Row[] | null = null;
  savedCursor: { x: number; y: number } | null = null;
  // An escape sequence cut off at the end of the last chunk.
  pending = '';

  constructor(cols: number, rows: number, limit = scrollbackLimit) {
    this.cols = Math.max(1, Math.floor(cols));
    this.rows = Math.max(1, Math.floor(rows));
    this.scrollback = new RowRing(limit);
    this.grid = Array.from({ length: this.rows }, () => blankRow(this.cols));
    this.bot = this.rows - 1;
    this.dirty = new Uint8Array(this.rows).fill(1);
  }

  get scrollbackLimit(): number {
    return this.scrollback.limit;
  }

  // The screen rows changed since the last call, in order; marks them clean.
  takeDirty(): number[] {
    const out: number[] = [];
    for (let y = 0; y < this.rows; y++) {
      if (this.dirty[y]) out.push(y);
    }
    this.dirty.fill(0);
    return out;
  }

  private mark(from: number, to: number): void {
    this.dirty.fill(1, Math.max(0, from), Math.min(this.rows, to + 1));
  }

  get altScreen(): boolean {
    return this.savedScreen !== null;
  }

  // Feeds output of the shell into the screen.
  write(data: string): void {
    const text = this.pending + data;
    this.pending = '';
    const n = text.length;
    let i = 0;
    while (i < n) {
      const c = text.charCodeAt(i);
      if (c === 0x1b) {
        const used = this.escape(text, i);
        if (used > 0) {
          i += used;
        } else if (n - i < pendingLimit) {
          this.pending = text.slice(i);
          return;
        } else {
          i++;
        }
        continue;
      }
      if (c < 0x20) {
        if (c === 0x0d) this.cx = 0;
        else if (c === 0x0a) this.lineFeed();
        else if (c === 0x08) this.cx = Math.max(0, this.column() - 1);
        else if (c === 0x09) this.cx = Math.min(this.cols - 1, (Math.floor(this.column() / 8) + 1) * 8);
        i++;
        continue;
      }
      // One cell per character: a surrogate pair is one character.
      const cp = text.codePointAt(i)!;
      const len = cp > 0xffff ? 2 : 1;
      this.put(len === 1 ? text[i]! : text.slice(i, i + 2));
      i += len;
    }
  }

  // The cursor column for anything but writing a character: a cursor past
  // the last column (after writing into it) stands on the last column.
  private column(): number {
    return Math.min(this.cx, this.cols - 1);
  }

  private put(ch: string): void {
    if (this.cx >= this.cols) {
      if (this.wrap) {
        this.cx = 0;
        this.lineFeed();
      } else {
        this.cx = this.cols - 1;
      }
    }
    const cell = this.grid[this.cy]![this.cx]!;
    this.dirty[this.cy] = 1;
    cell.ch = ch;
    cell.fg = this.fg;
    cell.bg = this.bg;
    cell.bold = this.bold;
    cell.inv = this.inv;
    this.cx++;
  }

  private lineFeed(): void {
    if (this.cy === this.bot) this.scrollUp(1);
    else this.cy = Math.min(this.rows - 1, this.cy + 1);
  }

  scrollUp(n: number): void {
    const keep = this.top === 0 && this.savedScreen === null;
    for (let k = 0; k < n; k++) {
      const row = this.grid.splice(this.top, 1)[0]!;
      const spare = keep ? this.scrollback.push(row) : row;
      this.grid.splice(this.bot, 0, spare ? reuseRow(spare, this.cols) : blankRow(this.cols));
    }
    this.mark(this.top, this.bot);
  }

  scrollDown(n: number): void {
    for (let k = 0; k < n; k++) {
      const row = this.grid.splice(this.bot, 1)[0]!;
      this.grid.splice(this.top, 0, reuseRow(row, this.cols));
    }
    this.mark(this.top, this.bot);
  }

  // Handles the escape sequence at text[i] (an ESC); returns the characters
  // it used, or 0 when it is not complete yet.
  private escape(text: string, i: number): number {
    if (i + 1 >= text.length) return 0;
    const kind = text[i + 1]!;
    switch (kind) {
      case ']': {
        const bel = text.indexOf('\x07', i + 2);
        const st = text.indexOf(ESC + '\\', i + 2);
        if (bel < 0 && st < 0) return 0;
        if (st < 0 || (bel >= 0 && bel < st)) return bel + 1 - i;
        return st + 2 - i;
      }
      case '[': {
        let j = i + 2;
        while (j < text.length && !isFinal(text.charCodeAt(j))) j++;
        if (j >= text.length) return 0;
        this.control(text.slice(i + 2, j), text[j]!);
        return j + 1 - i;
      }
      case 'M':
        if (this.cy === this.top) this.scrollDown(1);
        else this.cy = Math.max(0, this.cy - 1);
        return 2;
      case '7':
        this.saveCursor();
        return 2;
      case '8':
        this.restoreCursor();
        return 2;
      case '(':
      case ')':
        return i + 2 < text.length ? 3 : 0;
      default:
        return 2;
    }
  }

  private saveCursor(): void {
    this.savedCursor = { x: this.cx, y: this.cy };
  }

  private restoreCursor(): void {
    if (!this.savedCursor) return;
    this.cx = Math.min(this.savedCursor.x, this.cols);
    this.cy = Math.min(this.savedCursor.y, this.rows - 1);
  }

  // A control sequence: ESC "[", params, final.
  private control(params: string, final: string): void {
    const priv = params.startsWith('?');
    const raw = (priv ? params.slice(1) : params).split(';');
    // Parameter k: a number, or def when empty or not a number.
    const p = (k: number, def = 1): number => {
      const s = raw[k];
      return s !== undefined && /^\d+$/.test(s) ? Number(s) : def;
    };
    if (priv) {
      // Only "h" and "l" set and reset; queries and the save and restore of
      // modes leave them as they are.
      if (final === 'h' || final === 'l') {
        for (let k = 0; k < raw.length; k++) this.setMode(p(k, -1), final === 'h');
      }
      return;
    }
    switch (final) {
      case 'A': {
        const limit = this.cy >= this.top ? this.top : 0;
        this.cx = this.column();
        this.cy = Math.max(limit, this.cy - p(0));
        break;
      }
      case 'B': {
        const limit = this.cy <= this.bot ? this.bot : this.rows - 1;
        this.cx = this.column();
        this.cy = Math.min(limit, this.cy + p(0));
        break;
      }
      case 'C':
        this.cx = Math.min(this.cols - 1, this.column() + p(0));
        break;
      case 'D':
        this.cx = Math.max(0, this.column() - p(0));
        break;
      case 'E': {
        const limit = this.cy <= this.bot ? this.bot : this.rows - 1;
        this.cy = Math.min(limit, this.cy + p(0));
        this.cx = 0;
        break;
      }
      case 'F': {
        const limit = this.cy >= this.top ? this.top : 0;
        this.cy = Math.max(limit, this.cy - p(0));
        this.cx = 0;
        break;
      }
      case 'G':
        this.cx = clamp(p(0) - 1, 0, this.cols - 1);
        break;
      case 'd':
        this.cx = this.column();
        this.cy = clamp(p(0) - 1, 0, this.rows - 1);
        break;
      case 'H':
      case 'f':
        this.cy = clamp(p(0) - 1, 0, this.rows - 1);
        this.cx = clamp(p(1) - 1, 0, this.cols - 1);
        break;
      case 'J':
        this.eraseDisplay(p(0, 0));
        break;
      case 'K':
        this.eraseLine(p(0, 0));
        break;
      case 'L':
        if (this.cy >= this.top && this.cy <= this.bot) {
          for (let k = Math.min(p(0), this.bot - this.cy + 1); k > 0; k--) {
            const row = this.grid.splice(this.bot, 1)[0]!;
            this.grid.splice(this.cy, 0, reuseRow(row, this.cols));
          }
          this.mark(this.cy, this.bot);
        }
        break;
      case 'M':
        if (this.cy >= this.top && this.cy <= this.bot) {
          for (let k = Math.min(p(0), this.bot - this.cy + 1); k > 0; k--) {
            const row = this.grid.splice(this.cy, 1)[0]!;
            this.grid.splice(this.bot, 0, reuseRow(row, this.cols));
          }
          this.mark(this.cy, this.bot);
        }
        break;
      case 'P': {
        const row = this.grid[this.cy]!;
        const x = this.column();
        row.splice(x, Math.min(p(0), this.cols - x));
        fitRow(row, this.cols);
        this.dirty[this.cy] = 1;
        break;
      }
      case '@': {
        const row = this.grid[this.cy]!;
        const x = this.column();
        const n = Math.min(p(0), this.cols - x);
        row.splice(x, 0, ...blankRow(n));
        row.length = this.cols;
        this.dirty[this.cy] = 1;
        break;
      }
      case 'X': {
        const row = this.grid[this.cy]!;
        const x = this.column();
        const end = Math.min(this.cols, x + p(0));
        for (let k = x; k < end; k++) row[k] = blankCell();
        this.dirty[this.cy] = 1;
        break;
      }
      case 'S':
        this.scrollUp(Math.min(p(0), this.rows));
        break;
      case 'T':
        this.scrollDown(Math.min(p(0), this.rows));
        break;
      case 'r': {
        const top = clamp(p(0) - 1, 0, this.rows - 1);
        const bot = clamp(p(1, this.rows) - 1, 0, this.rows - 1);
        if (top < bot) {
          this.top = top;
          this.bot = bot;
          this.cx = 0;
          this.cy = top;
        }
        break;
      }
      case 's':
        this.saveCursor();
        break;
      case 'u':
        this.restoreCursor();
        break;
      case 'm':
        this.attributes(params === '' ? [0] : raw.map((s) => (/^\d+$/.test(s) ? Number(s) : 0)));
        break;
      default:
        break;
    }
  }

  private setMode(mode: number, on: boolean): void {
    switch (mode) {
      case 25:
        this.cursorVisible = on;
        break;
      case 7:
        this.wrap = on;
        break;
      case 1049:
      case 47:
      case 1047:
        if (on && !this.savedScreen) {
          this.savedScreen = this.grid;
          this.grid = Array.from({ length: this.rows }, () => blankRow(this.cols));
          this.cx = 0;
          this.cy = 0;
          this.mark(0, this.rows - 1);
        } else if (!on && this.savedScreen) {
          this.grid = this.savedScreen;
          this.savedScreen = null;
          this.mark(0, this.rows - 1);
        }
        break;
      default:
        break;
    }
  }

  private eraseDisplay(mode: number): void {
    if (mode === 0) {
      this.eraseLine(0);
      for (let y = this.cy + 1; y < this.rows; y++) reuseRow(this.grid[y]!, this.cols);
      this.mark(this.cy, this.rows - 1);
    } else if (mode === 2 || mode === 3) {
      for (let y = 0; y < this.rows; y++) reuseRow(this.grid[y]!, this.cols);
      this.mark(0, this.rows - 1);
      this.cx = 0;
      this.cy = 0;
    } else {
      for (let y = 0; y < this.cy; y++) reuseRow(this.grid[y]!, this.cols);
      this.eraseLine(1);
      this.mark(0, this.cy);
    }
  }

  private eraseLine(mode: number): void {
    const row = this.grid[this.cy]!;
    const x = this.column();
    const [from, to] = mode === 0 ? [x, this.cols] : mode === 1 ? [0, x + 1] : [0, this.cols];
    for (let k = from; k < to; k++) row[k] = blankCell();
    this.dirty[this.cy] = 1;
  }

  private attributes(ps: number[]): void {
    for (let k = 0; k < ps.length; k++) {
      const a = ps[k]!;
      if (a === 0) {
        this.fg = -1;
        this.bg = -1;
        this.bold = false;
        this.inv = false;
      } else if (a === 1) this.bold = true;
      else if (a === 22) this.bold = false;
      else if (a === 7) this.inv = true;
      else if (a === 27) this.inv = false;
      else if (a >= 30 && a <= 37) this.fg = a - 30;
      else if (a >= 90 && a <= 97) this.fg = a - 90 + 8;
      else if (a >= 40 && a <= 47) this.bg = a - 40;
      else if (a >= 100 && a <= 107) this.bg = a - 100 + 8;
      else if (a === 39) this.fg = -1;
      else if (a === 49) this.bg = -1;
      else if (a === 38 || a === 48) {
        const how = ps[k + 1];
        if (how === 5) {
          const n = ps[k + 2];
          if (n !== undefined) {
            if (a === 38) this.fg = n;
            else this.bg = n;
          }
          k += 2;
        } else if (how === 2) {
          k += 4;
        }
      }
    }
  }

  // Changes the screen size: the scrolling region becomes the whole screen,
  // rows are cut or filled up to the new width, and the cursor keeps its line
  // in view. Rows that no longer fit go first from below the cursor, then
  // from the top (into the scrollback, on the main screen).
  resize(cols: number, rows: number): void {
    cols = Math.max(1, Math.floor(cols));
    rows = Math.max(1, Math.floor(rows));
    if (cols === this.cols && rows === this.rows) return;
    const cy = Math.min(this.cy, this.rows - 1);
    const fromTop = Math.max(0, cy - (rows - 1));
    const reshape = (screen: Row[], keep: boolean): Row[] => {
      const dropped = screen.splice(0, Math.min(fromTop, screen.length));
      if (keep) for (const row of dropped) this.scrollback.push(row);
      screen.length = Math.min(screen.length, rows);
      for (const row of screen) fitRow(row, cols);
      while (screen.length < rows) screen.push(blankRow(cols));
      return screen;
    };
    if (this.savedScreen) {
      this.savedScreen = reshape(this.savedScreen, true);
      this.grid = reshape(this.grid, false);
    } else {
      this.grid = reshape(this.grid, true);
    }
    this.cols = cols;
    this.rows = rows;
    this.top = 0;
    this.bot = rows - 1;
    this.cy = cy - fromTop;
    this.cx = Math.min(this.cx, cols - 1);
    this.dirty = new Uint8Array(rows).fill(1);
  }

  // The text of the screen, after the scrollback when withScrollback: each
  // row's characters with trailing white space removed, rows joined by line
  // feeds.
  text(withScrollback = true): string {
    const rows = withScrollback ? [...this.scrollback.slice(), ...this.grid] : this.grid;
    return rows.map(rowText).join('\n');
  }
}

// The characters of a row, trailing white space removed.
export function rowText(row: Row): string {
  let s = '';
  for (const cell of row) s += cell.ch;
  return s.trimEnd();
}
