// The chat view's rules without a document: message grouping, block and
// trail texts, the engine note's lines. The view (chat.ts) draws with them.
import { html, type Html, type HtmlValue } from './html';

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

// Messages a page of the conversation holds: the latest when a task opens,
// and each earlier page when the view reaches the top of what is loaded.
export const messagePage = 100;

// The loaded part of a conversation once `fetched` (a page, or one stored
// message) arrived. The loaded part is always the messages of one task with
// consecutive numbers; what no longer joins the fetched messages without a
// gap is dropped (it is fetched again when needed), and the fetched messages
// replace known ones of the same numbers.
export function mergeMessages(known: readonly Message[], fetched: readonly Message[]): Message[] {
  if (fetched.length === 0) return [...known];
  if (known.length === 0 || known[0]!.taskId !== fetched[0]!.taskId) return [...fetched];
  const first = fetched[0]!.seq;
  const last = fetched[fetched.length - 1]!.seq;
  const before = known.filter((m) => m.seq < first);
  const after = known.filter((m) => m.seq > last);
  return [
    ...(before.length > 0 && before[before.length - 1]!.seq === first - 1 ? before : []),
    ...fetched,
    ...(after.length > 0 && after[0]!.seq === last + 1 ? after : []),
  ];
}

// The loaded part once the latest page of a conversation arrived (an empty
// page: the conversation is empty).
export function withLatestPage(known: readonly Message[], page: readonly Message[]): Message[] {
  return page.length === 0 ? [] : mergeMessages(known, page);
}

// Whether a stored message joins the loaded part of its conversation
// without a gap (else the latest page is fetched instead).
export function joinsLoaded(known: readonly Message[], m: Message): boolean {
  if (known.length === 0) return m.seq <= 1;
  return known[0]!.taskId === m.taskId && m.seq >= known[0]!.seq && m.seq <= known[known.length - 1]!.seq + 1;
}

// Whether the core holds messages before the loaded part (numbers start at 1).
export function earlierExist(known: readonly Message[]): boolean {
  return known.length > 0 && known[0]!.seq > 1;
}

// Whether a value is a stored message (the payload of "chat:message").
export function isMessage(v: unknown): v is Message {
  const m = v as Partial<Message> | null;
  return !!m && typeof m.id === 'string' && typeof m.taskId === 'string' && typeof m.seq === 'number';
}

// A text block as paragraphs: split at every run of two or more line breaks,
// single line breaks kept as <br>.
export function paragraphsHtml(text: string): Html {
  const lines = (p: string): HtmlValue[] => p.split(/\r?\n/).map((line, i) => (i > 0 ? html`<br>${line}` : line));
  return html`${text.split(/(?:\r?\n){2,}/).map((p) => html`<p>${lines(p)}</p>`)}`;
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
