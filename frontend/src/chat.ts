// The chat view: the current task's messages, the trail of its rounds and
// the engine note, kept current by the chat and orchestration events.
import { ChatService, LedgerService, OrchestrationService, TrailService } from './api';
import {
  clockTime,
  continuedFlags,
  costParts,
  engineFailureText,
  engineLinesShown,
  evidenceText,
  groupByRun,
  lastEight,
  paragraphsHtml,
  pushEngineLine,
  verifyFailed,
  type Block,
  type Message,
  type Origin,
  type TrailEntry,
} from './chat-model';
import { emit, on } from './bus';
import { loadTasks, projectOfTask } from './data';
import { parseError } from './errors';
import { renderSidebar } from './sidebar';
import { accountById, currentTask, modelById, modelName, pageState, speedText, taskById, vendorColor, type TaskView } from './state';
import { escapeHtml as esc, translate } from './texts';
import { applyIcons, byId, errorToast, failureToast, iconHtml, iconToast, openDialog } from './ui';

// ---- loads ----

export async function loadMessages(taskId: string): Promise<void> {
  const list = taskId ? (((await ChatService.List(taskId)) ?? []) as unknown as Message[]) : [];
  if (pageState.curTask === taskId) pageState.messages = list;
}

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

function messageHtml(m: Message, cont: boolean, copies: string[]): string {
  const user = m.role === 'user';
  const blocks = (m.blocks ?? [])
    .map((b) => {
      if (b.kind === 'code') copies.push(b.text);
      return blockHtml(b, copies.length - 1);
    })
    .join('');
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

export function renderChat(): void {
  const flow = byId('chatFlow');
  if (!flow) return;
  const t = currentTask();
  setComposerEnabled(t);
  if (!t) {
    flow.innerHTML = `<div class="empty">${esc(translate('sb.noTask'))}</div>`;
    return;
  }
  const visible = isVisibleTask(t);
  const messages = pageState.messages as Message[];
  const copies: string[] = [];
  let html = '';
  if (messages.length === 0) {
    html = '<div class="empty">—</div>';
  } else {
    if (visible) html += visibleHeader(t);
    const roles = messages.map((m) => m.role);
    const cont = continuedFlags(roles);
    messages.forEach((m, i) => {
      if (visible && m.role === 'system') {
        html += `<div class="sys-note">${(m.blocks ?? []).map((b, j) => blockHtml(b, j)).join('')}</div>`;
        return;
      }
      html += messageHtml(m, cont[i]!, copies);
    });
  }
  html += trailHtml(t.id);
  html += engineNoteHtml();
  flow.innerHTML = html;
  bindFlow(flow, t, copies);
  applyIcons(flow);
  flow.parentElement?.scrollTo({ top: flow.parentElement.scrollHeight });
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

function bindFlow(flow: HTMLElement, t: TaskView, copies: string[]): void {
  flow.querySelector('#m1Owner')?.addEventListener('click', () => emit('task:select', orchestrationOwner(t, t.id)));
  for (const b of flow.querySelectorAll<HTMLElement>('[data-copy]')) {
    b.addEventListener('click', () => {
      copyToClipboard(copies[Number(b.dataset['copy'])] ?? '').catch(failureToast);
    });
  }
  for (const b of flow.querySelectorAll<HTMLElement>('[data-raw]')) b.addEventListener('click', () => void showRaw(b.dataset['raw']!));
  for (const b of flow.querySelectorAll<HTMLElement>('[data-ms]')) {
    b.addEventListener('click', () => void toggleMilestone(b.dataset['ms']!, b.dataset['on'] === '1'));
  }
  for (const b of flow.querySelectorAll<HTMLElement>('[data-arb]')) b.addEventListener('click', () => void openArbitration(b.dataset['arb']!));
  flow.querySelector('[data-trail-export]')?.addEventListener('click', () => exportTrail(t.id));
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

async function onMessage(ev: TaskEvent): Promise<void> {
  const id = ev.taskId;
  if (!isCurrent(id)) return;
  pageState.engine = { state: '', lines: [], message: '' };
  try {
    await Promise.all([loadMessages(id!), loadOrchestration(id!)]);
  } catch (err) {
    if (isCurrent(id)) failureToast(err);
  }
  if (!isCurrent(id)) return;
  renderChat();
  emit('task:changed', id);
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
  if (note && e.state === 'running') note.innerHTML = engineNoteInner();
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
  // The running note is redrawn with every line, so its stop control is
  // handled where it lives.
  byId('chatFlow')?.addEventListener('click', (e) => {
    if (e.target instanceof Element && e.target.closest('[data-engine-stop]')) void stopTurn();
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
