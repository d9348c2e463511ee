// What the terminal sends: keys turned into the bytes a console expects, the
// page's copy of the line being typed (for the command audit), the screen
// size that fits the panel, and snippets with parameters.

// The parts of a key event the terminal reads.
export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

const namedKeys: Readonly<Record<string, string>> = {
  Enter: '\r',
  Backspace: '\x7f',
  Tab: '\t',
  Escape: '\x1b',
  ArrowUp: '\x1b[A',
  ArrowDown: '\x1b[B',
  ArrowRight: '\x1b[C',
  ArrowLeft: '\x1b[D',
  Home: '\x1b[H',
  End: '\x1b[F',
  PageUp: '\x1b[5~',
  PageDown: '\x1b[6~',
  Delete: '\x1b[3~',
  Insert: '\x1b[2~',
};

function isOneCharacter(key: string): boolean {
  const cp = key.codePointAt(0);
  return cp !== undefined && key.length === (cp > 0xffff ? 2 : 1);
}

// The bytes a key sends, or null for a key the terminal leaves to the page.
export function keyBytes(ev: KeyPress): string | null {
  if (ev.ctrlKey && !ev.altKey && isOneCharacter(ev.key)) {
    const c = ev.key.toLowerCase();
    if (c >= 'a' && c <= 'z') return String.fromCharCode(c.charCodeAt(0) - 0x60);
    if (c === '[') return '\x1b';
  }
  const named = namedKeys[ev.key];
  if (named !== undefined) return named;
  if (isOneCharacter(ev.key) && !ev.ctrlKey && !ev.metaKey) return ev.key;
  return null;
}

// The line being typed, as far as the page can tell from the keys it sent.
export class LineBuffer {
  line = '';

  // Follows the bytes of one key; returns the finished line on Enter.
  key(bytes: string): string | null {
    if (bytes === '\r') {
      const done = this.line;
      this.line = '';
      return done;
    }
    if (bytes === '\x7f') {
      const chars = Array.from(this.line);
      chars.pop();
      this.line = chars.join('');
    } else if (bytes === '\x03') {
      this.line = '';
    } else if (isOneCharacter(bytes) && bytes >= ' ' && bytes !== '\x7f') {
      this.line += bytes;
    }
    return null;
  }

  // Follows a paste: the part before its first line break is typed.
  paste(text: string): void {
    this.line += text.split(/\r\n|\r|\n/, 1)[0] ?? '';
  }

  // Follows text sent as it is (a snippet).
  append(text: string): void {
    this.line += text;
  }

  clear(): void {
    this.line = '';
  }
}

// Screen sizes the terminal keeps to.
export const colsRange = [20, 240] as const;
export const rowsRange = [8, 80] as const;

// The cell size from a measured run of ten "M": width / 10, else 7 pixels; the
// run's height, else 16 pixels.
export function cellSize(runWidth: number, runHeight: number): { charWidth: number; lineHeight: number } {
  return {
    charWidth: runWidth > 0 ? runWidth / 10 : 7,
    lineHeight: runHeight > 0 ? runHeight : 16,
  };
}

// The screen size that fits an inner size in pixels.
export function fitScreen(innerWidth: number, innerHeight: number, charWidth: number, lineHeight: number): { cols: number; rows: number } {
  const within = (n: number, [lo, hi]: readonly [number, number]) => Math.min(Math.max(Number.isFinite(n) ? n : lo, lo), hi);
  return {
    cols: within(Math.floor((innerWidth - 8) / charWidth), colsRange),
    rows: within(Math.floor((innerHeight - 4) / lineHeight), rowsRange),
  };
}

const paramRe = /\{\{[ \t]*([A-Za-z0-9_\-\u4e00-\u9fa5]+)[ \t]*\}\}/g;

// The distinct parameter names of a snippet body, in order of first appearance.
export function snippetParams(body: string): string[] {
  const names: string[] = [];
  for (const m of body.matchAll(paramRe)) {
    if (!names.includes(m[1]!)) names.push(m[1]!);
  }
  return names;
}

// The body with every parameter replaced by its value (empty when not given).
export function fillSnippet(body: string, values: Readonly<Record<string, string | undefined>>): string {
  return body.replace(paramRe, (_, name: string) => (Object.hasOwn(values, name) ? (values[name] ?? '') : ''));
}

// Values on their way to the core, one call at a time, in order: what is
// queued while a call is in flight is merged and goes out with the next.
class CoalescingQueue<T> {
  private pending: T;
  private chain: Promise<void> = Promise.resolve();

  // write sends a value (null when there is nowhere to send it); a failed
  // call is handed to onError.
  constructor(
    private readonly empty: T,
    private readonly merge: (queued: T, more: T) => T,
    private readonly write: (value: T) => Promise<unknown> | null,
    private readonly onError: (err: unknown) => void,
  ) {
    this.pending = empty;
  }

  // Queues a value; the promise settles once its call step has run.
  send(value: T): Promise<void> {
    this.pending = this.merge(this.pending, value);
    this.chain = this.chain.then(async () => {
      const out = this.pending;
      this.pending = this.empty;
      if (out === this.empty) return;
      try {
        await this.write(out);
      } catch (err) {
        this.onError(err);
      }
    });
    return this.chain;
  }

  // Forgets what is queued (a new terminal starts with an empty queue).
  reset(): void {
    this.pending = this.empty;
    this.chain = Promise.resolve();
  }
}

// Keystrokes, pastes and snippets on their way to the shell: text typed
// while a write is in flight goes out with the next one.
export class WriteQueue extends CoalescingQueue<string> {
  constructor(write: (text: string) => Promise<unknown> | null, onError: (err: unknown) => void) {
    super('', (a, b) => a + b, write, onError);
  }
}

// The page's acknowledgements of the output it has taken in, in characters:
// what is taken in while one is in flight is counted into the next.
export class AckQueue extends CoalescingQueue<number> {
  constructor(ack: (chars: number) => Promise<unknown> | null) {
    super(0, (a, b) => a + b, ack, () => {});
  }
}
