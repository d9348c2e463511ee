// The composer's rules without a document: reference keys, size and token
// texts, the filter's line count, the two triggers and the insertions.

// Files above this size are attached only with a line filter.
export const largeFileBytes = 262144;
// The longest command output put into the input.
export const outputCap = 20000;

export type FileRef = {
  dirId: string;
  rel: string;
  filter: string;
  max: number;
};

// One file is attached at most once: its folder, a NUL and its path.
export function refKey(r: { dirId: string; rel: string }): string {
  return `${r.dirId}\u0000${r.rel}`;
}

// A byte size as the reference picker shows it.
export function sizeText(n: number): string {
  if (n >= 1048576) return `${(n / 1048576).toFixed(1)} MB`;
  if (n >= 1024) return `${Math.round(n / 1024)} KB`;
  return `${n} B`;
}

// A token count: thousands rounded to one decimal (none when whole) and "k".
export function tokenText(n: number): string {
  if (n < 1000) return String(n);
  const k = Math.round(n / 100) / 10;
  return `${Number.isInteger(k) ? k.toFixed(0) : k.toFixed(1)}k`;
}

// The line count of a filter: 400 when empty, zero or not a number.
export function typedMax(typed: string): number {
  const n = Number(typed.trim());
  if (typed.trim() === '' || !Number.isFinite(n) || Math.trunc(n) === 0) return 400;
  return Math.trunc(n);
}

// Whether the text just typed ends in an "@" that opens the reference picker:
// one at the start or after white space.
export function atTrigger(text: string): boolean {
  if (!text.endsWith('@')) return false;
  return text.length === 1 || /\s/.test(text.charAt(text.length - 2));
}

// The input after a snippet is inserted.
export function withSnippet(current: string, body: string): string {
  return current === '' ? body : `${current.replace(/\s+$/, '')}\n${body}`;
}

// The input after command output is inserted, the output cut to its cap.
export function withCommandOutput(current: string, output: string): string {
  const text = output.length > outputCap ? `${output.slice(0, outputCap)}\n…（已截断）` : output;
  const head = current === '' ? '' : `${current.replace(/\s+$/, '')}\n\n`;
  return `${head}命令输出：\n${text}`;
}
