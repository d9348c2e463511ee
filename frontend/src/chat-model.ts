// The chat view's rules without a document: message grouping, block and
// trail texts, the engine note's lines. The view (chat.ts) draws with them.
import { escapeHtml } from './texts';

export interface Block {
  kind: string;
  text: string;
  lang?: string;
}

export interface Origin {
  vendor?: string;
  model?: string;
  speed?: string;
  accountId?: string;
  channel?: string;
  role?: string;
}

export interface Message {
  id: string;
  taskId: string;
  seq: number;
  role: string;
  blocks: Block[] | null;
  origin?: Origin;
  usage?: { known?: boolean };
  createdAt: string;
}

export interface Evidence {
  path?: string;
  line?: number;
  cmd?: string;
  exit?: number | null;
  ref?: string;
  note?: string;
}

export interface Cost {
  tokensIn?: number;
  tokensOut?: number;
  amount?: number;
  currency?: string;
  tier?: string;
}

export interface TrailEntry {
  id: string;
  taskId: string;
  runId?: string;
  subtaskId?: string;
  seq: number;
  kind: string;
  conclusion: string;
  evidence?: Evidence[] | null;
  cost?: Cost;
  origin?: Origin;
  milestone?: boolean;
  createdAt: string;
}

// The most engine lines the note keeps.
export const engineLineCap = 200;
// The engine lines the note shows.
export const engineLinesShown = 4;

// Appends an engine line, dropping the oldest beyond the cap.
export function pushEngineLine(lines: string[], text: string): void {
  lines.push(text);
  while (lines.length > engineLineCap) lines.shift();
}

// A text block as paragraphs: split at every run of two or more line breaks,
// single line breaks kept as <br>.
export function paragraphsHtml(text: string): string {
  return text
    .split(/(?:\r?\n){2,}/)
    .map((p) => `<p>${escapeHtml(p).replace(/\r?\n/g, '<br>')}</p>`)
    .join('');
}

// Which messages continue the role of the one drawn before them. A system
// note (a "system" message of a visible task) counts as the role "system".
export function continuedFlags(roles: readonly string[]): boolean[] {
  return roles.map((r, i) => i > 0 && roles[i - 1] === r);
}

// The local time of an ISO time as HH:MM (24-hour), '' when unreadable.
export function clockTime(iso: string | undefined): string {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

// Whether a verify entry's conclusion says the check failed.
export function verifyFailed(conclusion: string): boolean {
  return conclusion.includes('未通过') || conclusion.toUpperCase().includes('FAIL');
}

export function lastEight(id: string | undefined): string {
  return (id ?? '').slice(-8);
}

// The trail entries grouped by run ("-" for none), groups in the order of
// their first entry.
export function groupByRun(entries: readonly TrailEntry[]): Array<{ runId: string; entries: TrailEntry[] }> {
  const groups = new Map<string, TrailEntry[]>();
  for (const e of entries) {
    const key = e.runId || '-';
    const list = groups.get(key);
    if (list) list.push(e);
    else groups.set(key, [e]);
  }
  return [...groups].map(([runId, list]) => ({ runId, entries: list }));
}

// The text of one evidence item.
export function evidenceText(ev: Evidence): string {
  if (ev.cmd) return ev.exit !== undefined && ev.exit !== null ? `${ev.cmd} → exit ${ev.exit}` : ev.cmd;
  if (ev.path) return ev.line !== undefined && ev.line !== null ? `${ev.path}:${ev.line}` : ev.path;
  return ev.ref || ev.note || '';
}

// The parts of a cost line before the tier tag; empty without any.
export function costParts(c: Cost | undefined): string[] {
  if (!c) return [];
  const parts: string[] = [];
  if ((c.tokensIn ?? 0) !== 0 || (c.tokensOut ?? 0) !== 0) parts.push(`${c.tokensIn ?? 0}→${c.tokensOut ?? 0} tok`);
  if ((c.amount ?? 0) > 0) parts.push(`${(c.amount ?? 0).toFixed(4)} ${c.currency ?? ''}`.trimEnd());
  return parts;
}

// The text of a failed engine call: its kind, then its message. The engine's
// error text already starts with "engine: <kind>: ", which is left out so
// that the kind shows once.
export function engineFailureText(kind: string, message: string): string {
  let m = message;
  if (kind) {
    for (const lead of [`engine: ${kind}: `, `${kind}: `]) {
      if (m.startsWith(lead)) {
        m = m.slice(lead.length);
        break;
      }
    }
    if (m === `engine: ${kind}`) m = '';
  }
  return [kind, m].filter(Boolean).join(': ');
}
