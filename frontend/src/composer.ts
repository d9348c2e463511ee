// The composer under the chat: the switcher row, the input and its buttons,
// sending, file references with their picker and filter dialog, snippets,
// redaction and the two hint lines.
import { ChatService, EgressService, FileService, SnippetService } from './api';
import { emit, on } from './bus';
import { renderChat } from './chat';
import { isMessage, joinsLoaded, mergeMessages } from './chat-model';
import { atTrigger, largeFileBytes, refKey, sizeText, tokenText, typedMax, withCommandOutput, withSnippet, type FileRef } from './composer-model';
import { loadMessages, loadOrchestration } from './data';
import { parseError } from './errors';
import { accountById, compactCount, currentTask, modelById, modelName, modeText, pageState, projectById, quotaLeft, quotaLevel, routeText, setState, speedIcon, speedText, taskById, vendorColor } from './state';
import { html, setHtml } from './html';
import { translate, translateWith } from './texts';
import { boldText, byId, closePopups, errorToast, failureToast, iconHtml, iconToast, openDialog, toast } from './ui';

// ---- the input ----

function input(): HTMLElement {
  return byId('inputTa')!;
}

// The input's plain text, line breaks included.
export function inputText(): string {
  return input().innerText.replace(/\r\n?/g, '\n');
}

function setInputText(text: string): void {
  input().textContent = text;
}

function caretToEnd(): void {
  const el = input();
  el.focus();
  const range = document.createRange();
  range.selectNodeContents(el);
  range.collapse(false);
  const sel = window.getSelection();
  sel?.removeAllRanges();
  sel?.addRange(range);
}

// Replaces the input's text, puts the caret at its end and raises an input
// event so that the hints follow.
function replaceInput(text: string): void {
  setInputText(text);
  caretToEnd();
  input().dispatchEvent(new Event('input', { bubbles: true }));
}

// Puts command output into the input (the terminal's "to chat").
export function insertCommandOutput(output: string): void {
  replaceInput(withCommandOutput(inputText(), output));
}

// ---- the switcher ----

function setText(id: string, text: string): void {
  const el = byId(id);
  if (el) el.textContent = text;
}

export function renderSwitcher(): void {
  const t = currentTask();
  const dot = byId('swDot');
  const route = byId<HTMLButtonElement>('btnRoute');
  const qFill = byId('qFill');
  const ctxFill = byId('ctxFill');
  if (ctxFill) ctxFill.style.width = '0%';
  if (!t) {
    setText('swModel', '—');
    setText('swSpeed', '');
    setText('swAcct', '');
    if (dot) dot.style.background = 'var(--fg-muted)';
    setText('sbTask', translate('sb.noTask'));
    setText('ctxText', '—');
    setText('qText', '—');
    if (qFill) qFill.style.width = '0%';
    if (route) route.hidden = true;
    return;
  }
  const b = t.effective ?? { vendor: '', model: '', speed: '', accountId: '' };
  const acct = accountById(b.accountId);
  const project = projectById(t.projectId);
  const wm = pageState.wm[t.projectId];
  const mode = wm?.mode ?? project?.workMode ?? 'M0';
  if (route) {
    route.hidden = mode !== 'M1' || !!t.collaboration;
    const r = t.routeOverride || wm?.routeDefault || project?.routeDefault || 'eco';
    const inherit = t.routeOverride ? '' : html` <span class="muted">· ${translate('wm.inherit')}</span>`;
    setHtml(route, html`<span class="rdot route-${r}"></span>${translate('sw.route')} ${routeText(r)}${inherit}`);
  }
  setText('sbMode', `${mode === 'M1' ? 'M1' : 'M0'} ${modeText(mode)}`);
  const model = modelById(b.model);
  setText('swModel', modelName(model, b.model));
  const speed = byId('swSpeed');
  if (speed) setHtml(speed, html`<span class="muted">·</span>${iconHtml(speedIcon(b.speed))}${speedText(b.speed)}`);
  const mark = t.defaulted ? `（${translate('st.defaulted')}）` : t.inherited ? `（${translate('inherit')}）` : '';
  setText('swAcct', `· ${acct?.name || b.accountId || '—'}${mark}`);
  if (dot) dot.style.background = vendorColor(b.vendor);
  setText('sbTask', t.title);
  const led = byId('sbLed');
  if (led) led.className = t.state === 'running' ? 'led ok' : 'led';
  const ctx = model?.contextK ? ` / ${compactCount(model.contextK * 1000)}` : '';
  setText('ctxText', `${t.messages ?? 0} msg${ctx}`);
  const left = acct ? quotaLeft(acct) : undefined;
  if (qFill) {
    qFill.style.width = `${left ?? 0}%`;
    qFill.className = `fill ${quotaLevel(left)}`.trimEnd();
  }
  setText('qText', left === undefined ? '—' : `${left}%`);
}

// ---- sending ----

let sending = false;

// The core may end a call (its reply, failure or egress refusal) before the
// send that started it has returned; a send then leaves the engine note as
// those events set it. Each end is numbered per task.
let ends = 0;
const endedAt = new Map<string, number>();

function noteEnd(d: { taskId?: string }): void {
  if (d?.taskId) endedAt.set(d.taskId, ++ends);
}

// The last send of each task: a project whose egress asks first refuses a
// task the user has not confirmed, and the user's consent sends it again.
const lastSends = new Map<string, { text: string; refs: FileRef[] }>();

async function send(): Promise<void> {
  const t = currentTask();
  if (!t || t.collaboration || sending) return;
  const text = inputText();
  if (text.trim() === '' && refs.length === 0) return;
  setInputText('');
  await submit(t.id, text, refs.slice());
}

// Sends text with references to a task; on failure the text goes back into
// the input.
async function submit(taskId: string, text: string, sent: FileRef[]): Promise<void> {
  sending = true;
  lastSends.set(taskId, { text, refs: sent });
  const mark = ends;
  let result: { engineState?: string };
  try {
    result = (await ChatService.SendWithRefs(taskId, text, sent)) as { engineState?: string };
  } catch (err) {
    // A refusal that needs the user's consent asks through its egress event.
    if (parseError(err).code !== 'ZEK_NEED_CONFIRM') failureToast(err);
    setInputText(text);
    caretToEnd();
    return;
  } finally {
    sending = false;
  }
  refs = [];
  labels.clear();
  drawChips();
  // The stored message comes back with the answer; only when it does not
  // join what is loaded is the latest page read.
  const stored = (result as { message?: unknown }).message;
  if (pageState.curTask === taskId && isMessage(stored) && stored.taskId === taskId && joinsLoaded(pageState.messages, stored)) {
    setState('messages', mergeMessages(pageState.messages, [stored]));
  } else {
    try {
      await loadMessages(taskId);
    } catch (err) {
      failureToast(err);
    }
  }
  if (pageState.curTask === taskId) {
    const state = result.engineState;
    const ended = (endedAt.get(taskId) ?? 0) > mark;
    if (!ended) setState('engine', { state: state === 'running' || state === 'orchestrating' ? state : '', lines: [], message: '' });
    renderChat();
    if (state === 'not_connected') {
      const kind = pageState.boot?.engineKind;
      const note = document.createElement('div');
      note.className = 'sys-note';
      note.textContent = translate(!kind || kind === 'none' ? 'engine.none' : 'engine.notConnected');
      const flow = byId('chatFlow');
      flow?.appendChild(note);
      flow?.parentElement?.scrollTo({ top: flow.parentElement.scrollHeight });
    } else if (state === 'orchestrating') {
      await loadOrchestration(taskId);
      if (pageState.curTask === taskId) {
        renderChat();
        emit('panel:refresh');
      }
    }
  }
  emit('task:changed', taskId);
}

// Asks whether the refused send of a task may leave this machine; consent
// confirms the task and sends it again, declining sends nothing.
function askEgress(taskId: string, message: string): void {
  const last = lastSends.get(taskId);
  const t = taskById(taskId);
  if (!last || !t) return;
  const go = async (): Promise<void> => {
    try {
      await EgressService.Confirm(t.projectId, taskId);
    } catch (err) {
      failureToast(err);
      return;
    }
    // The round path gave the text back to the input; it is sent now.
    if (pageState.curTask === taskId && inputText() === last.text) setInputText('');
    await submit(taskId, last.text, last.refs);
  };
  openDialog({
    title: html`⚠ ${translate('eg.projTitle')} · ${translate('eg.ask')}`,
    msg: html`<b>${t.title}</b><br>${translate('eg.blocked')}：${message}`,
    actions: [{ label: translate('dlg.cancel') }, { label: translate('i.send'), cls: 'primary', onClick: () => void go() }],
  });
}

// ---- the egress hint and redaction ----

interface EgressState {
  redact?: boolean;
}

function redactOn(): boolean {
  return (pageState.egress as EgressState | null)?.redact !== false;
}

function maskButton(): HTMLElement | null {
  return document.querySelector<HTMLElement>('#composer .ibtn[data-ic="mask"]');
}

function renderRedact(): void {
  const b = maskButton();
  if (!b) return;
  b.classList.toggle('on', redactOn());
  delete b.dataset['tip'];
  b.title = translate(redactOn() ? 'eg.redactOn' : 'eg.redactOff');
}

async function loadEgress(): Promise<void> {
  try {
    setState('egress', (await EgressService.State('', '')) as Record<string, unknown>);
  } catch {
    return;
  }
  renderRedact();
}

async function setRedact(on: boolean): Promise<void> {
  try {
    setState('egress', (await EgressService.SetRedact(on, !on)) as Record<string, unknown>);
    renderRedact();
  } catch (err) {
    failureToast(err);
  }
}

function toggleRedact(): void {
  if (!redactOn()) {
    void setRedact(true);
    return;
  }
  openDialog({
    title: html`${translate('eg.offTitle')}`,
    msg: boldText(translate('eg.offMsg')),
    warn: html`${translate('eg.offWarn')}`,
    actions: [{ label: translate('dlg.cancel') }, { label: translate('eg.off'), cls: 'danger', onClick: () => void setRedact(false) }],
  });
}

async function previewRedaction(): Promise<void> {
  const text = inputText();
  const nothing = (): void => void iconToast('mask', html`${translate('eg.nothing')}`);
  if (text.trim() === '') {
    nothing();
    return;
  }
  try {
    const r = (await EgressService.Preview(text)) as { text?: string; total?: number; summary?: string };
    if (!r.total) {
      nothing();
      return;
    }
    openDialog({
      title: html`${translate('eg.preview')}`,
      msg: html`<div class="eg-sum">${r.summary ?? ''}</div><pre class="eg-prev">${r.text ?? ''}</pre>`,
      width: 620,
      actions: [{ label: translate('dlg.ok'), cls: 'primary' }],
    });
  } catch (err) {
    failureToast(err);
  }
}

let hintTimer: ReturnType<typeof setTimeout> | undefined;

function scheduleEgressHint(): void {
  clearTimeout(hintTimer);
  hintTimer = setTimeout(() => void egressHint(), 250);
}

async function egressHint(): Promise<void> {
  const hint = byId('egHint');
  if (!hint) return;
  const text = inputText();
  if (!redactOn() || text.trim() === '') {
    hint.hidden = true;
    return;
  }
  try {
    const r = (await EgressService.Preview(text)) as { total?: number; summary?: string };
    hint.hidden = !r.total;
    hint.textContent = r.total ? (r.summary ?? '') : '';
  } catch {
    hint.hidden = true;
  }
}

// ---- file references ----

let refs: FileRef[] = [];
const labels = new Map<string, string>();

interface Candidate {
  dirId: string;
  dir: string;
  rel: string;
  name: string;
  size: number;
  kind: string;
  label: string;
}

// The project references are looked for in: the current task's, else the
// current project.
function refProject(): string {
  return currentTask()?.projectId || pageState.curProject;
}

export function attachRef(ref: FileRef, label: string): void {
  const key = refKey(ref);
  if (!refs.some((r) => refKey(r) === key)) {
    refs.push(ref);
    labels.set(key, label);
    drawChips();
  }
  caretToEnd();
}

function drawChips(): void {
  const box = byId('refChips');
  if (!box) return;
  box.hidden = refs.length === 0;
  setHtml(box, html`${refs
    .map((r) => {
      const key = refKey(r);
      const label = labels.get(key) || r.rel;
      const title = r.filter ? translateWith('ref.filtered', { q: r.filter }) : label;
      const filter = r.filter ? html` · /${r.filter}/` : '';
      return (
        html`<span class="refchip${r.filter ? ' filtered' : ''}" data-k="${key}" title="${title}">${iconHtml('file')}<span class="rl">${label}${filter}</span><button class="rx" aria-label="remove">×</button></span>`
      );
    })}`);
  for (const chip of box.querySelectorAll<HTMLElement>('.refchip')) {
    chip.querySelector('.rx')!.addEventListener('click', () => {
      refs = refs.filter((r) => refKey(r) !== chip.dataset['k']);
      labels.delete(chip.dataset['k']!);
      drawChips();
    });
  }
  void sizeHint();
}

let sizeSeq = 0;

async function sizeHint(): Promise<void> {
  const el = byId('refSize');
  if (!el) return;
  const project = refProject();
  const seq = ++sizeSeq;
  if (refs.length === 0 || !project) {
    el.hidden = true;
    return;
  }
  try {
    const r = (await FileService.RefPreview(project, refs.slice())) as { files?: number; tokens?: number };
    if (seq !== sizeSeq) return;
    el.textContent = translateWith('ref.size', { n: r.files ?? 0, tok: tokenText(r.tokens ?? 0) });
    el.hidden = false;
  } catch {
    if (seq === sizeSeq) el.hidden = true;
  }
}

// A picker placed above the input (left at the input's left edge, at least
// 8; width between 280 and 520; its bottom 6 pixels above the input).
function placeAboveInput(pick: HTMLElement): void {
  const r = input().getBoundingClientRect();
  pick.style.left = `${Math.max(8, r.left)}px`;
  pick.style.width = `${Math.min(520, Math.max(280, r.width))}px`;
  pick.style.top = `${Math.max(8, r.top - 6 - pick.offsetHeight)}px`;
}

// A picker closes on the next click anywhere outside it.
function closeOnClickOutside(pick: HTMLElement): void {
  const away = (e: MouseEvent): void => {
    if (!pick.isConnected) {
      document.removeEventListener('mousedown', away, true);
      return;
    }
    if (pick.contains(e.target as Node)) return;
    pick.remove();
    document.removeEventListener('mousedown', away, true);
  };
  setTimeout(() => document.addEventListener('mousedown', away, true), 0);
}

let refSeq = 0;

export function openRefPicker(): void {
  const project = refProject();
  if (!project) return;
  closePopups();
  const pick = document.createElement('div');
  pick.className = 'refpick';
  setHtml(pick, html`<input class="rfq" placeholder="${translate('ref.search')}" autocomplete="off" spellcheck="false"><div class="rfl list"></div>`);
  document.body.appendChild(pick);
  const q = pick.querySelector<HTMLInputElement>('.rfq')!;
  const list = pick.querySelector<HTMLElement>('.rfl')!;
  let found: Candidate[] = [];
  let on = 0;
  const draw = (): void => {
    if (found.length === 0) {
      setHtml(list, html`<div class="rfe">${translate('ref.none')}</div>`);
    } else {
      setHtml(list, html`${found
        .map((c, i) => {
          const big = c.size > largeFileBytes ? html` <span class="tag big">${translate('ref.filterBtn')}</span>` : '';
          return html`<div class="rfi${i === on ? ' on' : ''}" data-i="${i}"><b>${c.name}</b> <span class="muted">${c.label} · ${sizeText(c.size)}</span>${big}</div>`;
        })}`);
    }
    for (const row of list.querySelectorAll<HTMLElement>('.rfi')) row.addEventListener('click', () => take(found[Number(row.dataset['i'])]!));
    placeAboveInput(pick);
  };
  const take = (c: Candidate): void => {
    pick.remove();
    if (c.size > largeFileBytes) openFilterDialog(project, c);
    else attachRef({ dirId: c.dirId, rel: c.rel, filter: '', max: 0 }, c.label);
  };
  const search = async (): Promise<void> => {
    const seq = ++refSeq;
    try {
      const answer = ((await FileService.RefCandidates(project, q.value)) ?? []) as unknown as Candidate[];
      if (seq !== refSeq) return;
      found = answer;
    } catch (err) {
      if (seq !== refSeq) return;
      failureToast(err);
      found = [];
    }
    on = 0;
    if (pick.isConnected) draw();
  };
  q.addEventListener('input', () => void search());
  q.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      on = Math.max(0, Math.min(found.length - 1, on + (e.key === 'ArrowDown' ? 1 : -1)));
      draw();
    } else if (e.key === 'Enter' && !e.isComposing) {
      e.preventDefault();
      const c = found[on];
      if (c) take(c);
    } else if (e.key === 'Escape') {
      e.stopPropagation();
      pick.remove();
    }
  });
  closeOnClickOutside(pick);
  draw();
  q.focus();
  void search();
}

function openFilterDialog(project: string, c: Candidate): void {
  const d = openDialog({
    title: html`${translateWith('ref.filterTitle', { name: c.name })}`,
    width: 560,
    msg:
      html`<label class="pf-row"><span>${translate('ref.filterPattern')}</span><input id="rfF" placeholder="ERROR|timeout" autocomplete="off" spellcheck="false"></label><label class="pf-row"><span>${translate('ref.filterMax')}</span><input id="rfM" value="400" autocomplete="off"></label><div class="muted small">${translate('ref.filterNote')}</div><div id="rfStat" class="rf-stat"></div><pre id="rfSample" class="rawbox" hidden></pre>`,
    actions: [
      { label: translate('dlg.cancel') },
      { label: translate('ref.filterTry'), stay: true, onClick: () => void preview() },
      {
        label: translate('sn.insert'),
        cls: 'primary',
        onClick: () => attachRef({ dirId: c.dirId, rel: c.rel, filter: pattern.value, max: typedMax(max.value) }, c.label),
      },
    ],
  });
  const pattern = d.popover.querySelector<HTMLInputElement>('#rfF')!;
  const max = d.popover.querySelector<HTMLInputElement>('#rfM')!;
  const stat = d.popover.querySelector<HTMLElement>('#rfStat')!;
  const sample = d.popover.querySelector<HTMLElement>('#rfSample')!;
  let seq = 0;
  const preview = async (): Promise<void> => {
    const mine = ++seq;
    stat.textContent = translate('ref.filtering');
    try {
      const r = (await FileService.FilterPreview(project, { dirId: c.dirId, rel: c.rel, filter: pattern.value, max: typedMax(max.value) })) as {
        lines?: number;
        matched?: number;
        taken?: number;
        tokens?: number;
        capped?: boolean;
        partial?: boolean;
        sample?: string[] | null;
      };
      if (mine !== seq) return;
      let text = translateWith('ref.filterStat', { lines: r.lines ?? 0, matched: r.matched ?? 0, taken: r.taken ?? 0, tok: r.tokens ?? 0 });
      if (r.capped) text += ` · ${translate('ref.filterCapped')}`;
      if (r.partial) text += ` · ${translate('ref.filterPartial')}`;
      stat.textContent = text;
      sample.textContent = (r.sample ?? []).join('\n');
      sample.hidden = false;
    } catch (err) {
      if (mine !== seq) return;
      const e = parseError(err);
      stat.textContent = `${e.code} · ${e.message}`;
    }
  };
  pattern.focus();
  void preview();
}

// ---- snippets ----

export interface Snippet {
  id: string;
  title: string;
  body: string;
  projectId: string;
  order: number;
  uses: number;
  createdAt: string;
  updatedAt: string;
}

export let snippets: Snippet[] = [];

// Loads the snippets of the current project; a failure leaves the list empty.
export async function loadSnippets(): Promise<void> {
  try {
    snippets = ((await SnippetService.List(pageState.curProject)) ?? []) as unknown as Snippet[];
  } catch {
    snippets = [];
    return;
  }
  emit('panel:refresh');
}

// Puts a snippet into the input and counts its use.
export function insertSnippet(s: Snippet): void {
  replaceInput(withSnippet(inputText(), s.body));
  SnippetService.Use(s.id).catch(() => {});
}

function openSnippetPicker(place: (pick: HTMLElement) => void, choose: (s: Snippet) => void): void {
  closePopups();
  const pick = document.createElement('div');
  pick.className = 'refpick';
  setHtml(pick, snippets.length === 0
      ? html`<div class="rfe">${translate('sn.none')}</div>`
      : html`<div class="list">${snippets
          .map((s, i) => html`<div class="rfi${i === 0 ? ' on' : ''}" data-i="${i}"><b>${s.title}</b> <span class="muted">${s.body.split('\n')[0] ?? ''}</span></div>`)}</div>`);
  document.body.appendChild(pick);
  for (const row of pick.querySelectorAll<HTMLElement>('.rfi')) {
    row.addEventListener('click', () => {
      pick.remove();
      choose(snippets[Number(row.dataset['i'])]!);
    });
  }
  place(pick);
  closeOnClickOutside(pick);
}

function openInputSnippetPicker(): void {
  openSnippetPicker(placeAboveInput, insertSnippet);
}

// The picker of the terminal's snippet button: below the top of the
// terminal screen; the chosen body goes to the terminal.
function openTerminalSnippetPicker(use: (body: string) => void): void {
  openSnippetPicker(
    (pick) => {
      const anchor = byId('termScreen') ?? input();
      const r = anchor.getBoundingClientRect();
      pick.style.left = `${Math.max(8, r.left)}px`;
      pick.style.width = `${Math.min(520, Math.max(280, r.width))}px`;
      pick.style.top = `${r.top + 24}px`;
    },
    (s) => {
      use(s.body);
      SnippetService.Use(s.id).catch(() => {});
    },
  );
}

// ---- start ----

function onInput(): void {
  const text = inputText();
  if (atTrigger(text)) {
    setInputText(text.slice(0, -1));
    caretToEnd();
    openRefPicker();
  } else if (text === '/') {
    setInputText('');
    openInputSnippetPicker();
  }
  scheduleEgressHint();
}

export function startComposer(): void {
  on('switcher:render', () => renderSwitcher());
  for (const name of ['ev:chat:message', 'ev:chat:failed', 'ev:chat:egress']) on(name, noteEnd);
  const el = input();
  el.addEventListener('input', onInput);
  el.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.shiftKey || e.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    void send();
  });
  byId('btnSend')?.addEventListener('click', () => void send());
  document.querySelector('#composer .ibtn[data-ic="file"]')?.addEventListener('click', () => openRefPicker());
  document.querySelector('#composer .ibtn[data-ic="plug"]')?.addEventListener('click', () => openInputSnippetPicker());
  const mask = maskButton();
  mask?.addEventListener('click', (e) => {
    if (e.shiftKey) void previewRedaction();
    else toggleRedact();
  });
  mask?.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    void previewRedaction();
  });
  on('locale:changed', renderRedact);
}

export function startEgress(): void {
  void loadEgress();
  on('ev:egress:changed', () => void loadEgress());
  on('ev:chat:egress', (d: { taskId?: string; kind?: string; message?: string }) => {
    closePopups();
    const forbidden = d.kind === 'egress_forbidden';
    errorToast(forbidden ? 'ZEK_EGRESS_FORBIDDEN' : 'ZEK_EGRESS_ASK', d.message ?? '');
    // The refused call has ended: no reply follows, so the running note goes.
    if (d.taskId && d.taskId === pageState.curTask && pageState.engine.state === 'running') {
      setState('engine', { state: '', lines: [], message: '' });
      renderChat();
    }
    if (!forbidden && d.taskId) askEgress(d.taskId, d.message ?? '');
  });
  on('ev:egress:redacted', (d: { summary?: string }) => {
    if (d.summary) toast(html`<span><b>${translate('eg.title')}</b> · ${d.summary}</span>`);
  });
}

export function startSnippets(): void {
  void loadSnippets();
  on('accounts:loaded', () => void loadSnippets());
  on('snippets:pick', (use: (body: string) => void) => openTerminalSnippetPicker(use));
}
