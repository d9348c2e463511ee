// The chat view: the current task's messages, the trail of its rounds and
// the engine note, kept current by the chat and orchestration events.
import { ChatService, OrchestrationService, TrailService } from './api';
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
import { loadMessages, loadOrchestration, loadTasks, orchestrationOwner, projectOfTask } from './data';
import { accountById, currentTask, modelById, modelName, pageState, setState, speedText, taskById, vendorColor, type TaskView } from './state';
import { html, setHtml, type Html, type HtmlValue } from './html';
import { translate } from './texts';
import { applyIcons, byId, errorToast, failureToast, iconHtml, iconToast, openDialog } from './ui';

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

function blockHtml(b: Block, index: number): Html {
  if (b.kind === 'code') {
    return (
      html`<div class="codeblock"><div class="cb-head"><span>${b.lang ?? ''}</span><button class="cb-copy" data-copy="${index}">${translate('c.copy')}</button></div><pre>${b.text}</pre></div>`
    );
  }
  if (b.kind === 'reasoning') return html`<p class="muted small">[${b.kind}]</p>`;
  return paragraphsHtml(b.text ?? '');
}

function sourceBadge(m: Message): Html {
  const o = m.origin ?? {};
  const est = m.usage?.known === false ? html` <span class="tag est">${translate('tok.est')}</span>` : '';
  return (
    html`<span class="src-badge"><span class="vdot" style="background:${vendorColor(o.vendor ?? '')}"></span>${originModelName(o)} · ${speedText(o.speed ?? '')} · ${accountName(o.accountId)}${est}</span>`
  );
}

function messageHtml(m: Message, cont: boolean, visible: boolean): Html {
  const blocks = html`${(m.blocks ?? []).map(blockHtml)}`;
  if (visible && m.role === 'system') return html`<div class="sys-note" data-msg="${m.id}">${blocks}</div>`;
  const user = m.role === 'user';
  let avatar = '我';
  if (!user) avatar = Array.from(originModelName(m.origin))[0] ?? 'A';
  let who: HtmlValue = '';
  if (!cont) {
    const name = user ? translate('c.me') : translate('c.assistant');
    const badge = m.role === 'assistant' ? sourceBadge(m) : '';
    who = html`<div class="who"><b>${name}</b>${badge}<span class="time">${clockTime(m.createdAt)}</span></div>`;
  }
  const cls = `msg${user ? ' user' : ''}${cont ? ' cont' : ''}`;
  return html`<div class="${cls}" data-msg="${m.id}"><div class="avatar">${avatar}</div><div class="content">${who}<div class="text">${blocks}</div></div></div>`;
}

function subtaskStateText(state: string): string {
  if (state === 'running') return translate('orch.q.run');
  if (state === 'failed') return translate('orch.q.fail');
  if (state === 'cancelled') return translate('orch.q.cancel');
  return translate(`orch.q.${state === 'done' ? 'done' : 'queued'}`);
}

function originHtml(o: Origin | undefined): Html {
  if (!o?.model && !o?.vendor) return html`${o?.role ?? ''}`;
  const acct = o.accountId ? html` · ${accountName(o.accountId)}` : '';
  return html`<span class="vdot" style="background:${vendorColor(o.vendor ?? '')}"></span>${originModelName(o)}${acct}`;
}

function evidenceHtml(list: TrailEntry['evidence']): Html {
  if (!list || list.length === 0) return html`<span class="muted">（—）</span>`;
  return html`${list.map((ev, i) => html`${i > 0 ? ' ' : ''}<code>${evidenceText(ev)}</code>`)}`;
}

function costHtml(e: TrailEntry): HtmlValue {
  const parts: HtmlValue[] = costParts(e.cost);
  if (e.cost?.tier) parts.push(html`<span class="tokest" title="${translate('cost.estTip')}">${e.cost.tier}</span>`);
  return parts.length > 0 ? parts.map((p, i) => (i > 0 ? html` · ${p}` : p)) : '—';
}

function trailEntryHtml(e: TrailEntry): Html {
  const ms = e.milestone ? ' ms' : '';
  const seq = `#${e.seq}`;
  const sub = html`<code>${lastEight(e.subtaskId)}</code>`;
  const time = html`<span class="od">${clockTime(e.createdAt)}</span>`;
  if (e.origin?.role === 'arbiter') {
    return (
      html`<div class="tcard arb${ms}"><div class="tk">${translate('arb.title')}</div><div class="tc">${e.conclusion}</div><div class="ta-row"><button data-arb="${e.runId ?? ''}">${translate('arb.open')}</button></div></div>`
    );
  }
  if (e.kind === 'triplet') {
    const flag = e.milestone ? '🏁 ' : '';
    const toggle = e.milestone ? translate('trail.unmilestone') : translate('trail.milestone');
    return (
      html`<div class="tcard${ms}" data-entry="${e.id}"><div class="tk">${flag}${seq} ${translate('trail.sub')} ${sub}<span class="spacer"></span><span class="who">${originHtml(e.origin)}</span>${time}</div><div class="tc">${e.conclusion}</div><div class="trow"><span class="tl">${translate('trail.ev')}</span>${evidenceHtml(e.evidence)}</div><div class="trow"><span class="tl">${translate('trail.cost')}</span>${costHtml(e)}</div><div class="ta-row"><button data-raw="${e.subtaskId ?? ''}">${translate('trail.raw')}</button><button data-ms="${e.id}" data-on="${e.milestone ? '0' : '1'}">${toggle}</button><span class="muted small">${translate('trail.toMain')}</span></div></div>`
    );
  }
  if (e.kind === 'failure') {
    const ev = e.evidence && e.evidence.length > 0 ? html`<div class="trow"><span class="tl">${translate('trail.ev')}</span>${evidenceHtml(e.evidence)}</div>` : '';
    return (
      html`<div class="tcard fail${ms}"><div class="tk">${seq} ${translate('orch.q.fail')} ${sub}<span class="spacer"></span><span class="who">${originHtml(e.origin)}</span>${time}</div><div class="tc">${e.conclusion}</div>${ev}</div>`
    );
  }
  if (e.kind === 'verify') {
    const verdict = verifyFailed(e.conclusion) ? translate('trail.failV') : translate('trail.pass');
    return (
      html`<div class="tcard verify${ms}"><div class="tk">${seq} ${verdict} ${sub}<span class="spacer"></span>${time}</div><div class="tc">${e.conclusion}</div><div class="trow">${evidenceHtml(e.evidence)}</div><div class="muted small">${translate('trail.verdictNote')}</div></div>`
    );
  }
  const label = e.kind === 'switch' ? translate('trail.switch') : translate('trail.note');
  return html`<div class="tnote${ms}">${seq} ${label} ${e.conclusion}</div>`;
}

function trailHtml(taskId: string): Html {
  const entries = (pageState.trail as TrailEntry[]).filter((e) => e.taskId === taskId);
  if (entries.length === 0) return html``;
  const markup: HtmlValue[] = [html`<div class="trail" id="trailBox"><div class="th">${iconHtml('split')}<b>${translate('trail.title')}</b><span class="spacer"></span><button data-trail-export>${translate('trail.export')}</button></div>`];
  groupByRun(entries).forEach((g, i) => {
    const fails = g.entries.filter((e) => e.kind === 'failure').length;
    const tag = fails > 0 ? html`<span class="tfail">${translate('trail.fail')} ${fails} · ${translate('trail.noSilent')}</span>` : '';
    const od = g.runId === '-' ? '' : lastEight(g.runId);
    markup.push(html`<div class="tround"><span class="rn">${translate('trail.round.of')} ${i + 1}</span><span class="od">${od}</span>${tag}</div>`);
    markup.push(html`${g.entries.map(trailEntryHtml)}`);
  });
  return html`${markup}</div>`;
}

function engineNoteInner(): Html {
  const lines = pageState.engine.lines.slice(-engineLinesShown).map((l) => html`<div class="eline">${l}</div>`);
  const stop = html`<button class="engine-stop linkish" data-engine-stop>${translate('engine.stop')}</button>`;
  return html`<span class="dotpulse"></span>${translate('engine.running')}${stop}${lines}`;
}

function engineNoteHtml(): Html {
  const e = pageState.engine;
  if (e.state === 'running') return html`<div class="sys-note run" id="engineNote">${engineNoteInner()}</div>`;
  if (e.state === 'orchestrating') return html`<div class="sys-note run"><span class="dotpulse"></span>${translate('engine.orchestrating')}</div>`;
  if (e.state === 'failed') return html`<div class="sys-note fail">${translate('engine.failed')}：${e.message}</div>`;
  if (e.state === 'stopped') return html`<div class="sys-note">${translate('engine.stopped')}</div>`;
  return html``;
}

function visibleHeader(t: TaskView): Html {
  const state = typeof t.collaboration?.state === 'string' ? t.collaboration.state : '';
  return html`<div class="sys-note"><button id="m1Owner" class="linkish">${translate('m1.plan')}</button> · ${subtaskStateText(state)}</div>`;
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
  markup: string;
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
function elementsOf(markup: Html): Element[] {
  const tpl = document.createElement('template');
  setHtml(tpl, markup);
  return [...tpl.content.children];
}

// The markup of the message at i of the loaded list: it continues the one
// before it when their roles are the same.
function messageAt(list: readonly Message[], i: number, visible: boolean): Html {
  const m = list[i]!;
  return messageHtml(m, i > 0 && list[i - 1]!.role === m.role, visible);
}

function headHtml(t: TaskView, list: readonly Message[]): Html {
  if (list.length === 0) return html`<div class="empty">—</div>`;
  return isVisibleTask(t) ? visibleHeader(t) : html``;
}

// Replaces, adds or removes a single part; returns what is drawn now.
function patchPart(part: Part | null, drawing: Html, place: (el: Element) => void): Part | null {
  const markup = drawing.markup;
  if (part && part.markup === markup && part.el.isConnected) return part;
  if (!markup) {
    part?.el.remove();
    return null;
  }
  const el = elementsOf(drawing)[0]!;
  applyIcons(el);
  if (part?.el.isConnected) part.el.replaceWith(el);
  else place(el);
  return { el, markup };
}

// Draws the flow of another task (or of none) afresh: the last messages
// loaded, the trail and the engine note, scrolled to the end.
function rebuild(flow: HTMLElement, t: TaskView | undefined): void {
  drawn = { taskId: t?.id ?? '', head: null, messages: [], trail: null, note: null, loading: false };
  if (!t) {
    setHtml(flow, html`<div class="empty">${translate('sb.noTask')}</div>`);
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
  const htmls: Html[] = [];
  for (let i = from; i < to; i++) htmls.push(messageAt(list, i, visible));
  const tpl = document.createElement('template');
  setHtml(tpl, html`${htmls}`);
  const els = [...tpl.content.children];
  applyIcons(tpl.content);
  const parts = els.map((el, k) => ({ el, markup: htmls[k]!.markup, id: list[from + k]!.id }));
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
    const drawing = messageAt(list, i, visible);
    if (drawing.markup === part.markup) continue;
    const el = elementsOf(drawing)[0]!;
    applyIcons(el);
    part.el.replaceWith(el);
    part.el = el;
    part.markup = drawing.markup;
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
  if (first > 0) setState('messages', pageState.messages.slice(first));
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
    setState('messages', mergeMessages(page, pageState.messages));
    list = pageState.messages;
    at = list.findIndex((m) => m.id === first.id);
  }
  if (at <= 0) return;
  // Keeps what is on screen where it is while markup goes in above it.
  const top = first.el.getBoundingClientRect().top;
  insertMessages(flow, list, Math.max(0, at - drawChunk), at, first);
  const drawing = messageAt(list, at, isVisibleTask(t));
  if (drawing.markup !== first.markup) {
    const el = elementsOf(drawing)[0]!;
    applyIcons(el);
    first.el.replaceWith(el);
    first.el = el;
    first.markup = drawing.markup;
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
      title: html`${translate('trail.raw')} · attempt ${String(raw.attempt ?? '')}`,
      msg: html`<pre class="rawbox">${raw.raw ?? ''}</pre><div class="muted small">${translate('trail.noRaw')}</div>`,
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
    iconToast('check', html`${translate('trail.ms')}`);
  } catch (err) {
    failureToast(err);
  }
}

function exportTrail(taskId: string): void {
  copyToClipboard(TrailService.ExportMD(taskId).then((md) => String(md ?? '')))
    .then(() => iconToast('download', html`${translate('trail.exportOk')}`))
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

function fileBlock(f: FileContent): Html {
  return html`<details><summary>${f.path}</summary><pre class="rawbox">${f.content}</pre></details>`;
}

export function arbitrationHtml(r: ArbReport): Html {
  const markup: HtmlValue[] = [html`<div class="arbitration-report"><div class="muted small">${translate('arb.scope')}</div>`];
  if (r.failure) markup.push(html`<div class="risk">${r.failure}</div>`);
  const groups = r.groups ?? [];
  if (groups.length === 0) markup.push(html`<div>${translate('arb.noDecision')}</div>`);
  for (const g of groups) {
    markup.push(html`<section class="arb-group"><h4>${(g.group.paths ?? []).join(' · ')}</h4>`);
    markup.push(html`<div>${arbStateText(g.state)} · ${translate('arb.check')} <code>${g.group.verify ?? ''}</code></div>`);
    if (g.choice) {
      markup.push(html`<div>${translate('arb.differences')} ${g.choice.differences ?? ''}</div><div>${translate('arb.reason')} ${g.choice.reason ?? ''}</div><div>${translate('arb.evidence')} ${(g.choice.evidenceIds ?? []).join(' · ')}</div>`);
    } else {
      markup.push(html`<div>${translate('arb.noDecision')}</div>`);
    }
    markup.push(html`<details><summary>${translate('arb.original')}</summary>${(g.group.bases ?? []).map(fileBlock)}</details>`);
    markup.push(html`<div class="arb-candidates">`);
    for (const c of g.group.candidates ?? []) {
      const chosen = g.choice?.selectedId === c.id;
      const tag = chosen ? html` <span class="tag">${translate('arb.selected')}</span>` : '';
      markup.push(html`<article class="arb-candidate${chosen ? ' chosen' : ''}" data-cand="${c.id}"><h5>${c.binding?.vendor ?? ''} · ${c.binding?.model ?? ''}${tag}</h5><div class="muted small">${c.id} · #${String(c.attempt)}</div><div>${c.conclusion}</div>${(c.changes ?? []).map(fileBlock)}<details><summary>${translate('arb.sourceEvidence')}</summary><pre class="rawbox">${JSON.stringify(c.evidence ?? [], null, 2)}</pre></details></article>`);
    }
    markup.push(html`</div>`);
    const receipts = g.receipts ?? [];
    if (receipts.length > 0) {
      markup.push(html`<details><summary>${translate('arb.receipts')}</summary>${receipts.map((rc) => html`<b>${rc.path}</b><pre class="rawbox">${rc.before} → ${rc.after}\n${String(rc.bytes)} bytes</pre>`)}</details>`);
    }
    markup.push(html`</section>`);
  }
  return html`${markup}</div>`;
}

export async function openArbitration(runId: string): Promise<void> {
  try {
    const r = (await OrchestrationService.Arbitration(runId)) as unknown as ArbReport;
    openDialog({
      title: html`${translate('arb.title')}`,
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
  setState('engine', { state: '', lines: [], message: '' });
  if (isMessage(ev) && drawn.taskId === id && joinsLoaded(pageState.messages, ev)) {
    setState('messages', mergeMessages(pageState.messages, [ev]));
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
  setState('engine', { state: 'failed', lines: pageState.engine.lines, message: text });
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
    setState('engine', { state: 'stopped', lines: [], message: '' });
    renderChat();
    return;
  }
  if (ev.kind !== 'line' && ev.kind !== 'delta') return;
  pushEngineLine(e.lines, ev.text ?? '');
  const note = byId('engineNote');
  if (note && e.state === 'running') {
    setHtml(note, engineNoteInner());
    if (drawn.note?.el === note) drawn.note.markup = engineNoteHtml().markup;
  }
}

function onRound(ev: TaskEvent): void {
  if (!isCurrent(ev.taskId)) return;
  if (ev.state === 'done' || ev.state === 'failed' || ev.state === 'cancelled') setState('engine', { state: '', lines: [], message: '' });
  if (ev.state === 'failed' && ev.failure) errorToast('ZEK_ROUND_FAILED', ev.failure);
  emit('orch:refresh');
}

async function onSubtask(ev: TaskEvent): Promise<void> {
  const owner = ev.taskId ?? '';
  try {
    const pid = projectOfTask(owner);
    if (pid) {
      await loadTasks(pid);
      emit('sidebar:render');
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
  on('chat:render', () => renderChat());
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
    iconToast('lock', html`<b>${translate('orch.isolation')}</b> · ${d.vendor ?? ''}<br><small class="muted">${d.reason ?? ''}</small>`, 6000),
  );
  on('route:changed', (taskId: string) => {
    if (taskById(taskId)) emit('task:changed', taskId);
  });
}
