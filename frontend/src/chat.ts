// The chat view: the current task's messages, the trail of its rounds and
// the engine note, kept current by the chat and orchestration events.
import { ChatService, LedgerService, OrchestrationService, TrailService } from './api';
import {
  clockTime,
  costParts,
  engineFailureText,
  earlierExist,
  engineLinesShown,
  evidenceText,
  groupByRun,
  isMessage,
  joinsLoaded,
  lastEight,
  mergeMessages,
  messagePage,
  paragraphsHtml,
  pushEngineLine,
  verifyFailed,
  type Block,
  type Message,
  type Origin,
  type TrailEntry,
} from './chat-model';
import { emit, on } from './bus';
import { loadMessages, loadTasks, projectOfTask } from './data';
import { parseError } from './errors';
import { renderSidebar } from './sidebar';
import { accountById, currentTask, modelById, modelName, pageState, speedText, taskById, vendorColor, type TaskView } from './state';
import { escapeHtml as esc, translate } from './texts';
import { applyIcons, byId, errorToast, failureToast, iconHtml, iconToast, openDialog } from './ui';

// ---- loads ----

// The task whose rounds a task shows: the owner of a visible task's
// collaboration, else the task itself.
function orchestrationOwner(t: TaskView | undefined, taskId: string): string {
  const owner = t?.collaboration?.taskId;
  return typeof owner === 'string' && owner ? owner : taskId;
}

export async function loadOrchestration(taskId: string): Promise<void> {
  if (!taskId) {
    pageState.orch = null;
    pageState.trail = [];
    pageState.ledger = null;
    return;
  }
  const owner = orchestrationOwner(taskById(taskId), taskId);
  try {
    const [orch, trail, ledger] = await Promise.all([OrchestrationService.Status(owner), TrailService.List(owner), LedgerService.Breakdown(owner)]);
    if (pageState.curTask !== taskId) return;
    pageState.orch = orch;
    pageState.trail = (trail ?? []) as unknown[];
    pageState.ledger = ledger;
  } catch (err) {
    if (pageState.curTask !== taskId) return;
    pageState.orch = null;
    pageState.trail = [];
    pageState.ledger = null;
    const e = parseError(err);
    if (e.code !== 'ZEK_NOT_FOUND') errorToast(e.code, e.message);
  }
}

// ---- drawing ----

function isVisibleTask(t: TaskView | undefined): boolean {
  return !!t?.collaboration;
}

function originModelName(o: Origin | undefined): string {
  return modelName(modelById(o?.model ?? ''), o?.model);
}

function accountName(id: string | undefined): string {
  if (!id) return '';
  return accountById(id)?.name || id;
}

function blockHtml(b: Block, index: number): string {
  if (b.kind === 'code') {
    return (
      `<div class="codeblock"><div class="cb-head"><span>${esc(b.lang ?? '')}</span>` +
      `<button class="cb-copy" data-copy="${index}">${esc(translate('c.copy'))}</button></div><pre>${esc(b.text)}</pre></div>`
    );
  }
  if (b.kind === 'reasoning') return `<p class="muted small">[${esc(b.kind)}]</p>`;
  return paragraphsHtml(b.text ?? '');
}

function sourceBadge(m: Message): string {
  const o = m.origin ?? {};
  const est = m.usage?.known === false ? ` <span class="tag est">${esc(translate('tok.est'))}</span>` : '';
  return (
    `<span class="src-badge"><span class="vdot" style="background:${esc(vendorColor(o.vendor ?? ''))}"></span>` +
    `${esc(originModelName(o))} · ${esc(speedText(o.speed ?? ''))} · ${esc(accountName(o.accountId))}${est}</span>`
  );
}

function messageHtml(m: Message, cont: boolean, visible: boolean): string {
  const blocks = (m.blocks ?? []).map(blockHtml).join('');
  if (visible && m.role === 'system') return `<div class="sys-note" data-msg="${esc(m.id)}">${blocks}</div>`;
  const user = m.role === 'user';
  let avatar = '我';
  if (!user) avatar = Array.from(originModelName(m.origin))[0] ?? 'A';
  let who = '';
  if (!cont) {
    const name = user ? translate('c.me') : translate('c.assistant');
    const badge = m.role === 'assistant' ? sourceBadge(m) : '';
    who = `<div class="who"><b>${esc(name)}</b>${badge}<span class="time">${esc(clockTime(m.createdAt))}</span></div>`;
  }
  const cls = `msg${user ? ' user' : ''}${cont ? ' cont' : ''}`;
  return `<div class="${cls}" data-msg="${esc(m.id)}"><div class="avatar">${esc(avatar)}</div><div class="content">${who}<div class="text">${blocks}</div></div></div>`;
}

function subtaskStateText(state: string): string {
  if (state === 'running') return translate('orch.q.run');
  if (state === 'failed') return translate('orch.q.fail');
  if (state === 'cancelled') return translate('orch.q.cancel');
  return translate(`orch.q.${state === 'done' ? 'done' : 'queued'}`);
}

function originHtml(o: Origin | undefined): string {
  if (!o?.model && !o?.vendor) return esc(o?.role ?? '');
  const acct = o.accountId ? ` · ${esc(accountName(o.accountId))}` : '';
  return `<span class="vdot" style="background:${esc(vendorColor(o.vendor ?? ''))}"></span>${esc(originModelName(o))}${acct}`;
}

function evidenceHtml(list: TrailEntry['evidence']): string {
  if (!list || list.length === 0) return '<span class="muted">（—）</span>';
  return list.map((ev) => `<code>${esc(evidenceText(ev))}</code>`).join(' ');
}

function costHtml(e: TrailEntry): string {
  const parts = costParts(e.cost).map(esc);
  if (e.cost?.tier) parts.push(`<span class="tokest" title="${esc(translate('cost.estTip'))}">${esc(e.cost.tier)}</span>`);
  return parts.length > 0 ? parts.join(' · ') : '—';
}

function trailEntryHtml(e: TrailEntry): string {
  const ms = e.milestone ? ' ms' : '';
  const seq = `#${e.seq}`;
  const sub = `<code>${esc(lastEight(e.subtaskId))}</code>`;
  const time = `<span class="od">${esc(clockTime(e.createdAt))}</span>`;
  if (e.origin?.role === 'arbiter') {
    return (
      `<div class="tcard arb${ms}"><div class="tk">${esc(translate('arb.title'))}</div><div class="tc">${esc(e.conclusion)}</div>` +
      `<div class="ta-row"><button data-arb="${esc(e.runId ?? '')}">${esc(translate('arb.open'))}</button></div></div>`
    );
  }
  if (e.kind === 'triplet') {
    const flag = e.milestone ? '🏁 ' : '';
    const toggle = e.milestone ? translate('trail.unmilestone') : translate('trail.milestone');
    return (
      `<div class="tcard${ms}" data-entry="${esc(e.id)}"><div class="tk">${flag}${seq} ${esc(translate('trail.sub'))} ${sub}<span class="spacer"></span>` +
      `<span class="who">${originHtml(e.origin)}</span>${time}</div>` +
      `<div class="tc">${esc(e.conclusion)}</div>` +
      `<div class="trow"><span class="tl">${esc(translate('trail.ev'))}</span>${evidenceHtml(e.evidence)}</div>` +
      `<div class="trow"><span class="tl">${esc(translate('trail.cost'))}</span>${costHtml(e)}</div>` +
      `<div class="ta-row"><button data-raw="${esc(e.subtaskId ?? '')}">${esc(translate('trail.raw'))}</button>` +
      `<button data-ms="${esc(e.id)}" data-on="${e.milestone ? '0' : '1'}">${esc(toggle)}</button>` +
      `<span class="muted small">${esc(translate('trail.toMain'))}</span></div></div>`
    );
  }
  if (e.kind === 'failure') {
    const ev = e.evidence && e.evidence.length > 0 ? `<div class="trow"><span class="tl">${esc(translate('trail.ev'))}</span>${evidenceHtml(e.evidence)}</div>` : '';
    return (
      `<div class="tcard fail${ms}"><div class="tk">${seq} ${esc(translate('orch.q.fail'))} ${sub}<span class="spacer"></span>` +
      `<span class="who">${originHtml(e.origin)}</span>${time}</div><div class="tc">${esc(e.conclusion)}</div>${ev}</div>`
    );
  }
  if (e.kind === 'verify') {
    const verdict = verifyFailed(e.conclusion) ? translate('trail.failV') : translate('trail.pass');
    return (
      `<div class="tcard verify${ms}"><div class="tk">${seq} ${esc(verdict)} ${sub}<span class="spacer"></span>${time}</div>` +
      `<div class="tc">${esc(e.conclusion)}</div><div class="trow">${evidenceHtml(e.evidence)}</div>` +
      `<div class="muted small">${esc(translate('trail.verdictNote'))}</div></div>`
    );
  }
  const label = e.kind === 'switch' ? translate('trail.switch') : translate('trail.note');
  return `<div class="tnote${ms}">${seq} ${esc(label)} ${esc(e.conclusion)}</div>`;
}

function trailHtml(taskId: string): string {
  const entries = (pageState.trail as TrailEntry[]).filter((e) => e.taskId === taskId);
  if (entries.length === 0) return '';
  let html =
    `<div class="trail" id="trailBox"><div class="th">${iconHtml('split')}<b>${esc(translate('trail.title'))}</b>` +
    `<span class="spacer"></span><button data-trail-export>${esc(translate('trail.export'))}</button></div>`;
  groupByRun(entries).forEach((g, i) => {
    const fails = g.entries.filter((e) => e.kind === 'failure').length;
    const tag = fails > 0 ? `<span class="tfail">${esc(translate('trail.fail'))} ${fails} · ${esc(translate('trail.noSilent'))}</span>` : '';
    const od = g.runId === '-' ? '' : lastEight(g.runId);
    html += `<div class="tround"><span class="rn">${esc(translate('trail.round.of'))} ${i + 1}</span><span class="od">${esc(od)}</span>${tag}</div>`;
    html += g.entries.map(trailEntryHtml).join('');
  });
  return `${html}</div>`;
}

function engineNoteInner(): string {
  const lines = pageState.engine.lines.slice(-engineLinesShown).map((l) => `<div class="eline">${esc(l)}</div>`);
  const stop = `<button class="engine-stop linkish" data-engine-stop>${esc(translate('engine.stop'))}</button>`;
  return `<span class="dotpulse"></span>${esc(translate('engine.running'))}${stop}${lines.join('')}`;
}

function engineNoteHtml(): string {
  const e = pageState.engine;
  if (e.state === 'running') return `<div class="sys-note run" id="engineNote">${engineNoteInner()}</div>`;
  if (e.state === 'orchestrating') return `<div class="sys-note run"><span class="dotpulse"></span>${esc(translate('engine.orchestrating'))}</div>`;
  if (e.state === 'failed') return `<div class="sys-note fail">${esc(translate('engine.failed'))}：${esc(e.message)}</div>`;
  if (e.state === 'stopped') return `<div class="sys-note">${esc(translate('engine.stopped'))}</div>`;
  return '';
}

function visibleHeader(t: TaskView): string {
  const state = typeof t.collaboration?.state === 'string' ? t.collaboration.state : '';
  return `<div class="sys-note"><button id="m1Owner" class="linkish">${esc(translate('m1.plan'))}</button> · ${esc(subtaskStateText(state))}</div>`;
}

// Enables the composer for an ordinary task; a visible task is read only.
function setComposerEnabled(t: TaskView | undefined): void {
  const input = byId('inputTa');
  const send = byId<HTMLButtonElement>('btnSend');
  const visible = isVisibleTask(t);
  if (input) input.contentEditable = visible ? 'false' : 'plaintext-only';
  if (send) send.disabled = visible;
}

// ---- the flow ----
//
// The flow draws the loaded part of the conversation from some message on
// (the latest ones at first, earlier ones as the view is scrolled up), then
// the trail and the engine note. It keeps the markup each element was drawn
// from, so that a draw replaces only the elements whose markup changed,
// appends what arrived and leaves the rest alone.

// Messages drawn at a time: at first, and each time the view nears its top.
const drawChunk = 30;
// Messages left drawn once the view is back at its end (older ones are let
// go, and read again when the view is scrolled up to them).
const keepDrawn = 200;

interface Part {
  el: Element;
  html: string;
}

interface Flow {
  taskId: string; // the task drawn ('' for none)
  head: Part | null; // the collaboration header, or the "—" of an empty conversation
  messages: Array<Part & { id: string }>; // the drawn messages, in order
  trail: Part | null;
  note: Part | null;
  loading: boolean; // an earlier page is being fetched
}

let drawn: Flow = { taskId: '', head: null, messages: [], trail: null, note: null, loading: false };

function flowScroller(): HTMLElement | null {
  return byId('chatFlow')?.parentElement ?? null;
}

function atEnd(sc: HTMLElement): boolean {
  return sc.scrollHeight - sc.scrollTop - sc.clientHeight < 40;
}

function toEnd(): void {
  const sc = flowScroller();
  sc?.scrollTo({ top: sc.scrollHeight });
}

// Elements from markup that holds one top-level element per part.
function elementsOf(html: string): Element[] {
  const tpl = document.createElement('template');
  tpl.innerHTML = html;
  return [...tpl.content.children];
}

// The markup of the message at i of the loaded list: it continues the one
// before it when their roles are the same.
function messageAt(list: readonly Message[], i: number, visible: boolean): string {
  const m = list[i]!;
  return messageHtml(m, i > 0 && list[i - 1]!.role === m.role, visible);
}

function headHtml(t: TaskView, list: readonly Message[]): string {
  if (list.length === 0) return '<div class="empty">—</div>';
  return isVisibleTask(t) ? visibleHeader(t) : '';
}

// Replaces, adds or removes a single part; returns what is drawn now.
function patchPart(part: Part | null, html: string, place: (el: Element) => void): Part | null {
  if (part && part.html === html && part.el.isConnected) return part;
  if (!html) {
    part?.el.remove();
    return null;
  }
  const el = elementsOf(html)[0]!;
  applyIcons(el);
  if (part?.el.isConnected) part.el.replaceWith(el);
  else place(el);
  return { el, html };
}

// Draws the flow of another task (or of none) afresh: the last messages
// loaded, the trail and the engine note, scrolled to the end.
function rebuild(flow: HTMLElement, t: TaskView | undefined): void {
  drawn = { taskId: t?.id ?? '', head: null, messages: [], trail: null, note: null, loading: false };
  if (!t) {
    flow.innerHTML = `<div class="empty">${esc(translate('sb.noTask'))}</div>`;
    return;
  }
  flow.textContent = '';
  const list = pageState.messages;
  drawn.head = patchPart(null, headHtml(t, list), (el) => flow.append(el));
  insertMessages(flow, list, Math.max(0, list.length - drawChunk), list.length, null);
  drawTail(flow, t);
  toEnd();
  void fillView();
}

// Draws the loaded messages [from, to) before `before` (a drawn message) or
// after the drawn ones.
function insertMessages(flow: HTMLElement, list: readonly Message[], from: number, to: number, before: Part | null): void {
  if (from >= to) return;
  const visible = isVisibleTask(currentTask());
  const htmls: string[] = [];
  for (let i = from; i < to; i++) htmls.push(messageAt(list, i, visible));
  const tpl = document.createElement('template');
  tpl.innerHTML = htmls.join('');
  const els = [...tpl.content.children];
  applyIcons(tpl.content);
  const parts = els.map((el, k) => ({ el, html: htmls[k]!, id: list[from + k]!.id }));
  if (before) {
    flow.insertBefore(tpl.content, before.el);
    drawn.messages.splice(drawn.messages.indexOf(before as Part & { id: string }), 0, ...parts);
    return;
  }
  // After the last message and whatever others put after it (a switch mark,
  // a note), but before the trail and the engine note, which stay last.
  for (const p of [drawn.trail, drawn.note]) if (p) flow.append(p.el);
  const tail = drawn.trail?.el ?? drawn.note?.el ?? null;
  flow.insertBefore(tpl.content, tail);
  drawn.messages.push(...parts);
}

function drawTail(flow: HTMLElement, t: TaskView): void {
  drawn.trail = patchPart(drawn.trail, trailHtml(t.id), (el) => flow.insertBefore(el, drawn.note?.el ?? null));
  drawn.note = patchPart(drawn.note, engineNoteHtml(), (el) => flow.append(el));
}

// Brings the drawn flow in line with the page state: messages whose markup
// changed are replaced, new ones appended, the trail and engine note
// redrawn when they changed. Returns whether messages were appended.
function update(flow: HTMLElement, t: TaskView): boolean {
  const list = pageState.messages;
  const visible = isVisibleTask(t);
  drawn.head = patchPart(drawn.head, headHtml(t, list), (el) => flow.prepend(el));
  const start = drawn.messages.length > 0 ? list.findIndex((m) => m.id === drawn.messages[0]!.id) : Math.max(0, list.length - drawChunk);
  let k = 0;
  for (let i = start; i < list.length && k < drawn.messages.length; i++, k++) {
    const part = drawn.messages[k]!;
    if (part.id !== list[i]!.id) break;
    const html = messageAt(list, i, visible);
    if (html === part.html) continue;
    const el = elementsOf(html)[0]!;
    applyIcons(el);
    part.el.replaceWith(el);
    part.el = el;
    part.html = html;
  }
  for (const gone of drawn.messages.splice(k)) gone.el.remove();
  const added = start + k < list.length;
  insertMessages(flow, list, start + k, list.length, null);
  drawTail(flow, t);
  return added;
}

// Lets go of the oldest drawn messages beyond keepDrawn, and of the loaded
// messages before the first one still drawn.
function trimDrawn(): void {
  const extra = drawn.messages.length - keepDrawn;
  if (extra <= 0) return;
  for (const gone of drawn.messages.splice(0, extra)) gone.el.remove();
  const first = pageState.messages.findIndex((m) => m.id === drawn.messages[0]!.id);
  if (first > 0) pageState.messages = pageState.messages.slice(first);
}

export function renderChat(): void {
  const flow = byId('chatFlow');
  if (!flow) return;
  const t = currentTask();
  setComposerEnabled(t);
  const first = drawn.messages[0];
  if (!t || drawn.taskId !== t.id || (first && (!first.el.isConnected || !pageState.messages.some((m) => m.id === first.id)))) {
    rebuild(flow, t);
    return;
  }
  const sc = flowScroller();
  const wasAtEnd = !sc || atEnd(sc);
  if (update(flow, t)) {
    trimDrawn();
    toEnd();
  } else if (wasAtEnd) {
    toEnd();
  }
}

// Draws earlier messages while the view is near the top of what is drawn:
// those loaded already, else the page before them from the core.
async function drawEarlier(): Promise<void> {
  const flow = byId('chatFlow');
  const sc = flowScroller();
  const t = currentTask();
  if (!flow || !sc || !t || drawn.taskId !== t.id || drawn.loading || sc.clientHeight === 0) return;
  const first = drawn.messages[0];
  if (!first) return;
  let list = pageState.messages;
  let at = list.findIndex((m) => m.id === first.id);
  if (at === 0 && earlierExist(list) && !isVisibleTask(t)) {
    drawn.loading = true;
    const owner = drawn;
    let page: Message[] = [];
    try {
      page = ((await ChatService.ListBefore(t.id, list[0]!.seq, messagePage)) ?? []) as unknown as Message[];
    } catch (err) {
      failureToast(err);
    } finally {
      owner.loading = false;
    }
    if (drawn !== owner || pageState.curTask !== t.id || page.length === 0) return;
    pageState.messages = mergeMessages(page, pageState.messages);
    list = pageState.messages;
    at = list.findIndex((m) => m.id === first.id);
  }
  if (at <= 0) return;
  // Keeps what is on screen where it is while markup goes in above it.
  const top = first.el.getBoundingClientRect().top;
  insertMessages(flow, list, Math.max(0, at - drawChunk), at, first);
  const html = messageAt(list, at, isVisibleTask(t));
  if (html !== first.html) {
    const el = elementsOf(html)[0]!;
    applyIcons(el);
    first.el.replaceWith(el);
    first.el = el;
    first.html = html;
  }
  sc.scrollTop += first.el.getBoundingClientRect().top - top;
}

// Draws earlier messages until the view is filled a screen beyond what is
// seen, or until there are none.
async function fillView(): Promise<void> {
  const sc = flowScroller();
  for (let i = 0; i < 50 && sc && sc.clientHeight > 0 && sc.scrollTop < sc.clientHeight; i++) {
    const before = drawn.messages.length;
    await drawEarlier();
    if (drawn.messages.length === before) return;
  }
}

// ---- the flow's buttons (one handler for all) ----

function onFlowClick(e: MouseEvent): void {
  const target = e.target as HTMLElement;
  // The running note is redrawn with every line; its stop control is found
  // here like the other buttons.
  if (target.closest('[data-engine-stop]')) {
    void stopTurn();
    return;
  }
  const t = currentTask();
  if (!t) return;
  const copy = target.closest<HTMLElement>('[data-copy]');
  if (copy) {
    const id = copy.closest<HTMLElement>('[data-msg]')?.dataset['msg'];
    const m = pageState.messages.find((x) => x.id === id);
    copyToClipboard(m?.blocks?.[Number(copy.dataset['copy'])]?.text ?? '').catch(failureToast);
    return;
  }
  if (target.closest('#m1Owner')) {
    emit('task:select', orchestrationOwner(t, t.id));
    return;
  }
  const raw = target.closest<HTMLElement>('[data-raw]');
  if (raw) return void showRaw(raw.dataset['raw']!);
  const ms = target.closest<HTMLElement>('[data-ms]');
  if (ms) return void toggleMilestone(ms.dataset['ms']!, ms.dataset['on'] === '1');
  const arb = target.closest<HTMLElement>('[data-arb]');
  if (arb) return void openArbitration(arb.dataset['arb']!);
  if (target.closest('[data-trail-export]')) exportTrail(t.id);
}

// ---- actions ----

// Puts text on the clipboard. The write starts within the click that asked
// for it, with the text still to come: the desktop window's web view refuses
// a write begun after an awaited call.
export function copyToClipboard(text: Promise<string> | string): Promise<void> {
  const blob = Promise.resolve(text).then((s) => new Blob([s], { type: 'text/plain' }));
  if (typeof ClipboardItem !== 'undefined' && navigator.clipboard?.write) {
    return navigator.clipboard.write([new ClipboardItem({ 'text/plain': blob })]);
  }
  return Promise.resolve(text).then((s) => navigator.clipboard.writeText(s));
}

async function showRaw(subtaskId: string): Promise<void> {
  try {
    const raw = (await TrailService.Raw(subtaskId)) as { attempt?: number; raw?: string };
    openDialog({
      title: `${esc(translate('trail.raw'))} · attempt ${esc(String(raw.attempt ?? ''))}`,
      msg: `<pre class="rawbox">${esc(raw.raw ?? '')}</pre><div class="muted small">${esc(translate('trail.noRaw'))}</div>`,
      width: 720,
      actions: [{ label: translate('wm.ok') }],
    });
  } catch (err) {
    failureToast(err);
  }
}

async function toggleMilestone(entryId: string, mark: boolean): Promise<void> {
  try {
    await TrailService.MarkMilestone(entryId, mark);
    emit('orch:refresh');
    iconToast('check', esc(translate('trail.ms')));
  } catch (err) {
    failureToast(err);
  }
}

function exportTrail(taskId: string): void {
  copyToClipboard(TrailService.ExportMD(taskId).then((md) => String(md ?? '')))
    .then(() => iconToast('download', esc(translate('trail.exportOk'))))
    .catch(failureToast);
}

// ---- the arbitration report ----

interface FileContent {
  path: string;
  content: string;
}

interface Candidate {
  id: string;
  attempt: number;
  binding?: { vendor?: string; model?: string };
  conclusion: string;
  changes?: FileContent[] | null;
  evidence?: unknown[] | null;
}

interface ArbGroup {
  group: { paths?: string[] | null; verify?: string; bases?: FileContent[] | null; candidates?: Candidate[] | null };
  state: string;
  choice?: { selectedId: string; differences?: string; reason?: string; evidenceIds?: string[] | null } | null;
  receipts?: Array<{ path: string; before: string; after: string; bytes: number }> | null;
}

interface ArbReport {
  runId: string;
  state: string;
  failure?: string;
  groups?: ArbGroup[] | null;
}

const arbStates = ['applied', 'prepared', 'staged', 'abstained', 'rolled_back', 'applying', 'recovery_conflict', 'unknown'] as const;

function arbStateText(state: string): string {
  const s = (arbStates as readonly string[]).includes(state) ? (state as (typeof arbStates)[number]) : 'unknown';
  return translate(`arb.state.${s}`);
}

function fileBlock(f: FileContent): string {
  return `<details><summary>${esc(f.path)}</summary><pre class="rawbox">${esc(f.content)}</pre></details>`;
}

export function arbitrationHtml(r: ArbReport): string {
  let html = `<div class="arbitration-report"><div class="muted small">${esc(translate('arb.scope'))}</div>`;
  if (r.failure) html += `<div class="risk">${esc(r.failure)}</div>`;
  const groups = r.groups ?? [];
  if (groups.length === 0) html += `<div>${esc(translate('arb.noDecision'))}</div>`;
  for (const g of groups) {
    html += `<section class="arb-group"><h4>${esc((g.group.paths ?? []).join(' · '))}</h4>`;
    html += `<div>${esc(arbStateText(g.state))} · ${esc(translate('arb.check'))} <code>${esc(g.group.verify ?? '')}</code></div>`;
    if (g.choice) {
      html +=
        `<div>${esc(translate('arb.differences'))} ${esc(g.choice.differences ?? '')}</div>` +
        `<div>${esc(translate('arb.reason'))} ${esc(g.choice.reason ?? '')}</div>` +
        `<div>${esc(translate('arb.evidence'))} ${esc((g.choice.evidenceIds ?? []).join(' · '))}</div>`;
    } else {
      html += `<div>${esc(translate('arb.noDecision'))}</div>`;
    }
    html += `<details><summary>${esc(translate('arb.original'))}</summary>${(g.group.bases ?? []).map(fileBlock).join('')}</details>`;
    html += '<div class="arb-candidates">';
    for (const c of g.group.candidates ?? []) {
      const chosen = g.choice?.selectedId === c.id;
      const tag = chosen ? ` <span class="tag">${esc(translate('arb.selected'))}</span>` : '';
      html +=
        `<article class="arb-candidate${chosen ? ' chosen' : ''}" data-cand="${esc(c.id)}"><h5>${esc(c.binding?.vendor ?? '')} · ${esc(c.binding?.model ?? '')}${tag}</h5>` +
        `<div class="muted small">${esc(c.id)} · #${esc(String(c.attempt))}</div><div>${esc(c.conclusion)}</div>` +
        (c.changes ?? []).map(fileBlock).join('') +
        `<details><summary>${esc(translate('arb.sourceEvidence'))}</summary><pre class="rawbox">${esc(JSON.stringify(c.evidence ?? [], null, 2))}</pre></details></article>`;
    }
    html += '</div>';
    const receipts = g.receipts ?? [];
    if (receipts.length > 0) {
      html +=
        `<details><summary>${esc(translate('arb.receipts'))}</summary>` +
        receipts.map((rc) => `<b>${esc(rc.path)}</b><pre class="rawbox">${esc(rc.before)} → ${esc(rc.after)}\n${esc(String(rc.bytes))} bytes</pre>`).join('') +
        '</details>';
    }
    html += '</section>';
  }
  return `${html}</div>`;
}

export async function openArbitration(runId: string): Promise<void> {
  try {
    const r = (await OrchestrationService.Arbitration(runId)) as unknown as ArbReport;
    openDialog({
      title: esc(translate('arb.title')),
      msg: arbitrationHtml(r),
      width: 760,
      at: () => ({ left: 0.04 * window.innerWidth, top: 0.08 * window.innerHeight }),
      actions: [{ label: translate('wm.ok') }],
      onMount: (pop) => pop.classList.add('arb-popover'),
    });
  } catch (err) {
    failureToast(err);
  }
}

// ---- events ----

interface TaskEvent {
  taskId?: string;
  kind?: string;
  text?: string;
  message?: string;
  state?: string;
  failure?: string;
  visibleTaskId?: string;
  reason?: string;
  vendor?: string;
}

function isCurrent(taskId: string | undefined): boolean {
  return !!taskId && taskId === pageState.curTask;
}

async function refreshOrchestration(): Promise<void> {
  const id = pageState.curTask;
  if (!id) return;
  await loadOrchestration(id);
  if (pageState.curTask !== id) return;
  renderChat();
  emit('panel:refresh');
}

// A stored message of the current task: drawn at once when it joins what
// is loaded (the event carries it), else after the latest page arrived;
// then the orchestration, whose changes redraw only the trail.
async function onMessage(ev: TaskEvent): Promise<void> {
  const id = ev.taskId;
  if (!isCurrent(id)) return;
  pageState.engine = { state: '', lines: [], message: '' };
  if (isMessage(ev) && drawn.taskId === id && joinsLoaded(pageState.messages, ev)) {
    pageState.messages = mergeMessages(pageState.messages, [ev]);
  } else {
    try {
      await loadMessages(id!);
    } catch (err) {
      if (isCurrent(id)) failureToast(err);
    }
    if (!isCurrent(id)) return;
  }
  renderChat();
  emit('task:changed', id);
  await loadOrchestration(id!);
  if (!isCurrent(id)) return;
  renderChat();
  emit('panel:refresh');
}

function onFailed(ev: TaskEvent): void {
  if (!isCurrent(ev.taskId)) return;
  const text = engineFailureText(ev.kind ?? '', ev.message ?? '');
  pageState.engine = { state: 'failed', lines: pageState.engine.lines, message: text };
  renderChat();
  errorToast('ZEK_ENGINE_FAILED', text);
}

// Stops the current task's running turn; the core answers with the turn's
// "cancelled" event.
async function stopTurn(): Promise<void> {
  const id = pageState.curTask;
  if (!id) return;
  try {
    await ChatService.Stop(id);
  } catch (err) {
    failureToast(err);
  }
}

function onEngine(ev: TaskEvent): void {
  if (!isCurrent(ev.taskId)) return;
  const e = pageState.engine;
  if (ev.kind === 'started') {
    e.state = 'running';
    return;
  }
  if (ev.kind === 'cancelled') {
    pageState.engine = { state: 'stopped', lines: [], message: '' };
    renderChat();
    return;
  }
  if (ev.kind !== 'line' && ev.kind !== 'delta') return;
  pushEngineLine(e.lines, ev.text ?? '');
  const note = byId('engineNote');
  if (note && e.state === 'running') {
    note.innerHTML = engineNoteInner();
    if (drawn.note?.el === note) drawn.note.html = engineNoteHtml();
  }
}

function onRound(ev: TaskEvent): void {
  if (!isCurrent(ev.taskId)) return;
  if (ev.state === 'done' || ev.state === 'failed' || ev.state === 'cancelled') pageState.engine = { state: '', lines: [], message: '' };
  if (ev.state === 'failed' && ev.failure) errorToast('ZEK_ROUND_FAILED', ev.failure);
  emit('orch:refresh');
}

async function onSubtask(ev: TaskEvent): Promise<void> {
  const owner = ev.taskId ?? '';
  try {
    const pid = projectOfTask(owner);
    if (pid) {
      await loadTasks(pid);
      renderSidebar();
    }
    const cur = pageState.curTask;
    if (cur && cur === ev.visibleTaskId) {
      await loadMessages(cur);
      if (pageState.curTask === cur) renderChat();
    }
    const t = currentTask();
    if (t && (t.id === owner || t.collaboration?.taskId === owner)) emit('orch:refresh');
  } catch (err) {
    failureToast(err);
  }
}

export function startChat(): void {
  byId('chatFlow')?.addEventListener('click', onFlowClick);
  flowScroller()?.addEventListener(
    'scroll',
    () => {
      const sc = flowScroller();
      if (sc && sc.scrollTop < sc.clientHeight) void fillView();
    },
    { passive: true },
  );
  on('doc:activated', (d: { type?: string }) => {
    if (d?.type === 'chat') void fillView();
  });
  on('ev:chat:message', (d: TaskEvent) => void onMessage(d));
  on('ev:chat:failed', (d: TaskEvent) => onFailed(d));
  on('ev:chat:engine', (d: TaskEvent) => onEngine(d));
  on('orch:refresh', () => void refreshOrchestration());
  on('ev:orch:round', (d: TaskEvent) => onRound(d));
  on('ev:trail:entry', (d: TaskEvent) => {
    if (isCurrent(d.taskId)) emit('orch:refresh');
  });
  on('ev:orch:subtask', (d: TaskEvent) => void onSubtask(d));
  on('ev:orch:gate', () => emit('panel:refresh'));
  on('ev:orch:lead-quota', (d: TaskEvent) => errorToast('ZEK_LEAD_QUOTA', `${translate('orch.leadQuota')} · ${d.reason ?? ''}`));
  on('ev:orch:alert', (d: TaskEvent) => errorToast('ZEK_ORCH_ALERT', d.message ?? ''));
  on('ev:orch:isolation', (d: TaskEvent) =>
    iconToast('lock', `<b>${esc(translate('orch.isolation'))}</b> · ${esc(d.vendor ?? '')}<br><small class="muted">${esc(d.reason ?? '')}</small>`, 6000),
  );
  on('route:changed', (taskId: string) => {
    if (taskById(taskId)) emit('task:changed', taskId);
  });
}
