// The workbench page: the views "free" (the classic page), "expert" (one
// favourite scene at a time) and "assistant" (every task), the switch in the
// menu bar, and the workbench section with its task column, the
// collaboration column (the workflow's conversation, its commands and the
// input box) and the results column (workbench-results.ts). It drives the
// workbench service and makes tasks current through the sidebar's
// selectTask.
import { EgressService, TaskService, WorkbenchService, type WorkbenchStart, type WorkflowCommand } from './api';
import { emit, on } from './bus';
import { onCoreEvent } from './core';
import { loadTasks } from './data';
import { parseError } from './errors';
import { reportTiming } from './frame';
import { openMenuUnder } from './menus';
import { selectTask } from './sidebar';
import { currentProject, pageState, taskById, type TaskView } from './state';
import { html, setHtml, type Html, type HtmlValue } from './html';
import { currentLocale, hasText, translate } from './texts';
import { byId, closePopups, composing, errorToast, openDialog } from './ui';
import {
  clampCalls,
  defaultOptions,
  DraftSaves,
  draftDocument,
  isNewest,
  kib,
  maxMaxCalls,
  minMaxCalls,
  nextVersion,
  offeredCommands,
  p2Code,
  pathLines,
  readDraft,
  readPreferences,
  scenes,
  splitRecipients,
  toggleFavorite,
  type CheckProgram,
  type CommandKind,
  type Preferences,
  type Scene,
  type Snapshot,
  type StartOptions,
  type View,
} from './workbench-model';
import { bindResults, resultsMarkup, type ResultsView } from './workbench-results';

interface Capabilities {
  checks: Record<string, CheckProgram> | null;
  video: boolean;
  mail?: { host?: string; port?: number; tls?: string; from?: string; user?: string; caFile?: string };
}

// What the module holds for a task between refreshes.
interface Held {
  text: string;
  sources: string;
  options: StartOptions;
}

let section: HTMLElement | null = null;
let switcher: HTMLElement | null = null;
let prefs: Preferences = readPreferences(undefined);
let snapshot: Snapshot | null = null;
let selectedVersion = 0;
let busy = false;
let generation = 0;
let renderKey = '';
const held = new Map<string, Held>();
const capabilities = new Map<string, Capabilities>();
const taskErrors = new Map<string, string>();
let objectURLs: string[] = [];

const drafts = new DraftSaves(
  (taskId, text) => WorkbenchService.SaveDraft(taskId, text),
  (err) => showFailure(err),
);

// ---- texts

// The text of a failure: the dictionary text of the first workflow code in
// its message, else the message.
export function workbenchErrorText(err: unknown): string {
  return codeText(parseError(err).message);
}

function codeText(message: string): string {
  const code = p2Code(message);
  if (code && hasText(`p2.${code}`)) return translate(`p2.${code}`);
  return message;
}

function showFailure(err: unknown): void {
  errorToast(translate('p2.error'), workbenchErrorText(err));
}

function sceneName(scene: string): string {
  return translate(`p2.scene.${scene}`);
}

function viewName(view: View): string {
  return translate(`p2.view.${view}`);
}

// ---- tasks

function allTasks(): TaskView[] {
  return pageState.projects.flatMap((p) => pageState.tasks[p.id] ?? []);
}

function listedTasks(): TaskView[] {
  return allTasks().filter(
    (t) => t.state !== 'archived' && (prefs.view !== 'expert' || !t.workflowScene || t.workflowScene === prefs.scene),
  );
}

function taskStateText(t: TaskView): string {
  if (snapshot && snapshot.taskId === t.id) return translate(`p2.state.${snapshot.state}`);
  if (t.workflowState) return translate(`p2.state.${t.workflowState}`);
  return translate(`st.${t.state}`);
}

function heldOf(taskId: string): Held {
  let h = held.get(taskId);
  if (!h) {
    h = { text: '', sources: '', options: defaultOptions() };
    held.set(taskId, h);
  }
  return h;
}

function saveDraft(taskId: string): void {
  const h = heldOf(taskId);
  drafts.push(taskId, draftDocument(h.text, h.sources, h.options));
}

// ---- preferences and views

async function savePreferences(): Promise<void> {
  try {
    await WorkbenchService.SavePreferences({ view: prefs.view, scene: prefs.scene, favorites: prefs.favorites });
  } catch (err) {
    showFailure(err);
  }
}

export async function chooseView(view: View): Promise<void> {
  if (view === 'expert') {
    openFavorites();
    return;
  }
  const t0 = performance.now();
  prefs = { ...prefs, view };
  await savePreferences();
  render();
  await refresh();
  reportTiming('view-switch', t0);
}

// Makes scene current in view "expert": picks one of its tasks, forgets the
// workflow shown, selects the task and refreshes.
async function switchScene(scene: Scene, save: boolean): Promise<void> {
  const t0 = performance.now();
  prefs = { ...prefs, scene };
  const candidates = allTasks().filter((t) => t.state !== 'archived' && t.workflowScene === scene);
  const pick =
    candidates.find((t) => t.id === pageState.curTask) ??
    candidates.filter((t) => t.projectId === pageState.curProject).pop();
  if (save) await savePreferences();
  snapshot = null;
  selectedVersion = 0;
  await selectTask(pick?.id ?? '');
  render();
  await refresh();
  reportTiming('expert-switch', t0);
}

function openSwitchMenu(): void {
  const anchor = switcher?.querySelector<HTMLElement>('button');
  if (!anchor) return;
  if (prefs.view === 'expert') {
    openMenuUnder(
      anchor,
      prefs.favorites.map((s) => ({ label: sceneName(s), checked: s === prefs.scene, action: () => void switchScene(s, true) })),
    );
    return;
  }
  openMenuUnder(
    anchor,
    (['free', 'expert', 'assistant'] as const).map((v) => ({ label: viewName(v), checked: v === prefs.view, action: () => void chooseView(v) })),
  );
}

function fillSwitch(): void {
  if (!switcher) return;
  const name = prefs.view === 'expert' ? sceneName(prefs.scene) : viewName(prefs.view);
  setHtml(switcher, html`<button class="mbtn p2-current" aria-label="${translate('p2.currentView')}">${name}</button><button class="mbtn p2-more" aria-label="${translate('p2.switchView')}">⋯</button>`);
  for (const b of switcher.querySelectorAll('button')) {
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      openSwitchMenu();
    });
  }
}

function openFavorites(): void {
  let chosen: Scene[] = [...prefs.favorites];
  const boxes = html`${scenes
    .map((s) => html`<label class="p2-fav"><input type="checkbox" data-scene="${s}"${chosen.includes(s) ? ' checked' : ''}> ${sceneName(s)}</label>`)}`;
  openDialog({
    title: html`${translate('p2.favorites')}`,
    width: 480,
    msg:
      html`<p>${translate('p2.favoritesHint')}</p><div class="p2-favorites">${boxes}</div><div id="p2FavoriteError" class="p2-error" role="alert" hidden>${translate('p2.favoritesHint')}</div>`,
    actions: [
      { label: translate('dlg.cancel') },
      {
        label: translate('p2.save'),
        cls: 'primary',
        onClick: () => {
          if (chosen.length === 0) return;
          prefs = { ...prefs, view: 'expert', favorites: chosen };
          void switchScene(chosen[0]!, true);
        },
      },
    ],
    onMount: (pop) => {
      const save = pop.querySelector<HTMLButtonElement>('.da button.primary')!;
      const line = pop.querySelector<HTMLElement>('#p2FavoriteError')!;
      const update = (): void => {
        save.disabled = chosen.length === 0;
        line.hidden = chosen.length > 0;
      };
      for (const box of pop.querySelectorAll<HTMLInputElement>('input[data-scene]')) {
        box.addEventListener('change', () => {
          const next = toggleFavorite(chosen, box.dataset['scene'] as Scene, box.checked);
          if (next === null) box.checked = false;
          else chosen = next;
          update();
        });
      }
      update();
    },
  });
}

// ---- refresh and render

function currentKey(): string {
  const tid = pageState.curTask;
  return JSON.stringify([
    prefs,
    pageState.curProject,
    tid,
    allTasks().map((t) => [t.id, t.title, t.state, t.workflowState ?? '', t.workflowScene ?? '']),
    capabilities.get(tid) ?? null,
    snapshot ? [snapshot.taskId, snapshot.revision] : null,
    selectedVersion,
    busy,
    taskErrors.get(tid) ?? '',
    currentLocale(),
  ]);
}

// Reads the current task's workflow (and, when needed, its draft and
// capabilities) and draws the view when something visible changed.
export async function refresh(): Promise<void> {
  const gen = ++generation;
  const taskId = pageState.curTask;
  if (!taskById(taskId)) {
    snapshot = null;
    selectedVersion = 0;
    render();
    return;
  }
  const wantDraft = !held.has(taskId);
  try {
    const [snap, draft] = await Promise.all([
      WorkbenchService.Get(taskId) as Promise<unknown> as Promise<Snapshot | null>,
      wantDraft ? WorkbenchService.Draft(taskId) : Promise.resolve(null),
    ]);
    let caps: Capabilities | undefined;
    if (!snap) caps = (await WorkbenchService.Capabilities(taskId)) as unknown as Capabilities;
    if (gen !== generation || pageState.curTask !== taskId) return;
    if (draft !== null && !held.has(taskId)) held.set(taskId, readDraft(draft ?? ''));
    if (caps) capabilities.set(taskId, caps);
    selectedVersion = nextVersion(snapshot, selectedVersion, snap, taskId);
    snapshot = snap;
    if (prefs.view === 'expert' && snap && snap.scene !== prefs.scene && prefs.favorites.includes(snap.scene as Scene)) {
      prefs = { ...prefs, scene: snap.scene as Scene };
      void savePreferences();
    }
    if (!snapshot || currentKey() !== renderKey) render();
  } catch (err) {
    if (gen !== generation) return;
    snapshot = null;
    taskErrors.set(taskId, workbenchErrorText(err));
    held.delete(taskId);
    render();
    showFailure(err);
  }
}

// Re-draws only when something the view shows changed.
function renderIfChanged(): void {
  if (currentKey() !== renderKey) render();
}

function revokeObjectURLs(): void {
  for (const url of objectURLs) URL.revokeObjectURL(url);
  objectURLs = [];
}

function tasksColumn(): Html {
  const rows = html`${listedTasks()
    .map(
      (t) =>
        html`<button class="p2-task${t.id === pageState.curTask ? ' active' : ''}" data-task="${t.id}"><span class="p2-task-title">${t.title}</span><span class="p2-task-state">${taskStateText(t)}</span></button>`,
    )}`;
  const disabled = currentProject() ? '' : ' disabled';
  return html`<aside class="p2-tasks"><button id="p2New" class="p2-new"${disabled}>＋ ${translate('p2.newTask')}</button>${rows}</aside>`;
}

function listOf(items: readonly string[] | null | undefined): Html {
  return html`<ul>${(items ?? []).map((i) => html`<li>${i}</li>`)}</ul>`;
}

function scopeSummary(s: Snapshot): Html {
  const sc = s.scope;
  const out: HtmlValue[] = [html`<div class="p2-scope"><div>${s.workMode || 'M0'} · ${translate('p2.maxCalls')}: ${sc.maxCalls}</div>`];
  const models = sc.models ?? [];
  if (models.length > 0) {
    out.push(html`<details><summary>${translate('p2.modelPool')}</summary>${listOf(models.map((m) => `${m.accountId} · ${m.model}`))}</details>`);
  }
  const checks = sc.checks ?? [];
  if (checks.length > 0) {
    out.push(html`<p class="p2-warn">${translate('p2.processWarning')}</p><pre class="p2-cmds">${checks.map((c) => [c.program, ...(c.args ?? [])].join(' ')).join('\n')}</pre>`);
  }
  const media = sc.media ?? [];
  if (media.length > 0) {
    out.push(html`<p>${translate('p2.videoLimits')}</p>${listOf(media.map((m) => `${m.path} · ${kib(m.size)} KiB`))}`);
  }
  const recipients = sc.recipients ?? [];
  if (recipients.length > 0) {
    out.push(html`<div>${translate('p2.mailAccount')}: ${sc.mailAccount}</div><div>${translate('p2.recipients')}: ${recipients.join(', ')}</div><p class="muted">${translate('p2.mailHint')}</p>`);
  }
  return html`${out}</div>`;
}

function permissionBlock(s: Snapshot): Html {
  const sources = (s.sources ?? []).map((x) => x.path);
  const write =
    s.scene === 'coding' && sources.length > 0
      ? html`<label class="p2-check-line"><input type="checkbox" id="p2Write"> ${translate('p2.allowWrite')}</label>`
      : '';
  return (
    html`<div class="p2-permission"><h4>${translate('p2.authorize')}</h4><p>${translate('p2.permissionHint')}</p><div class="p2-binding">${s.binding.model} · ${s.binding.accountId}</div>${listOf(sources)}${write}${scopeSummary(s)}<button id="p2Authorize" class="p2-btn primary"${busy ? ' disabled' : ''}>${translate('p2.authorize')}</button></div>`
  );
}

function conversationWithSnapshot(s: Snapshot): Html {
  const out: HtmlValue[] = [html`<div class="p2-status">${translate(`p2.state.${s.state}`)}</div><h3 class="p2-goal">${s.goal}</h3><div class="muted">${sceneName(s.scene)} · ${s.workMode || 'M0'}</div>`];
  if (s.error) out.push(html`<div class="p2-error" role="alert">${codeText(s.error)}</div>`);
  if (s.brief?.goal) {
    out.push(html`<div class="p2-brief"><h4>${translate('p2.understanding')}</h4><p>${s.brief.goal}</p>${listOf(s.brief.deliverables)}<h4>${translate('p2.acceptance')}</h4>${listOf(s.brief.acceptance)}</div>`);
  }
  for (const q of s.questions ?? []) {
    out.push(html`<div class="p2-question"><div>${q.text}</div><div class="muted">${q.reason}</div></div>`);
  }
  if (s.clarifyRounds > 0) out.push(html`<div class="muted">${translate('p2.rounds')} ${s.clarifyRounds}/3</div>`);
  if (s.state === 'awaiting_authorization') out.push(permissionBlock(s));
  if (s.state === 'applying') out.push(html`<button id="p2Reconcile" class="p2-btn">${translate('p2.reconcile')}</button>`);
  out.push(html`<details id="p2Details" class="p2-details"><summary>${translate('p2.details')}</summary><div class="muted">${translate('p2.detailsHint')}</div><ul id="p2Events"></ul></details>`);
  return html`${out}`;
}

function startOptions(taskId: string): Html {
  const h = heldOf(taskId);
  const out: HtmlValue[] = [html`<label class="p2-field">${translate('p2.maxCalls')} <input id="p2MaxCalls" type="number" min="${minMaxCalls}" max="${maxMaxCalls}" value="${h.options.maxCalls}"></label>`];
  const caps = capabilities.get(taskId);
  if (!caps) return html`${out}<div role="status" class="muted">${translate('p2.capabilitiesPending')}</div>`;
  const scene = prefs.scene;
  if (scene === 'coding') {
    const offered = Object.entries(caps.checks ?? {});
    const boxes =
      offered.length > 0
        ? html`${offered
            .map(
              ([id, c]) =>
                html`<label class="p2-check-line"><input type="checkbox" data-check="${id}"${h.options.checks.includes(id) ? ' checked' : ''}> <code>${[c.program, ...(c.args ?? [])].join(' ')}</code></label>`,
            )}`
        : html`<div class="muted">${translate('p2.noChecks')}</div>`;
    out.push(html`<fieldset class="p2-fieldset"><legend>${translate('p2.checks')}</legend>${boxes}</fieldset><p class="p2-warn">${translate('p2.processWarning')}</p>`);
  } else if (scene === 'video') {
    out.push(html`<p class="muted">${translate('p2.videoLimits')}</p>`);
    if (!caps.video) out.push(html`<div class="p2-error" role="alert">${translate('p2.P2_RENDERER_REQUIRED')}</div>`);
    out.push(html`<label class="p2-field">${translate('p2.mediaPaths')}<textarea id="p2Media" rows="3">${h.options.media}</textarea></label>`);
  } else if (scene === 'support' || scene === 'sales') {
    const from = caps.mail?.from ? caps.mail.from : translate('p2.draftOnly');
    out.push(html`<div class="p2-mail-account">${translate('p2.mailAccount')}: ${from} <button id="p2ConfigureMail" class="p2-btn">${translate('p2.configureMail')}</button></div><label class="p2-field">${translate('p2.recipients')}<textarea id="p2Recipients" rows="2">${h.options.recipients}</textarea></label><p class="muted">${translate('p2.mailHint')}</p>`);
  }
  return html`${out}`;
}

function conversationWithout(): Html {
  const out: HtmlValue[] = [html`<h3 class="p2-goal">${sceneName(prefs.scene)}</h3><p>${translate('p2.startHint')}</p>`];
  const taskId = pageState.curTask;
  if (taskById(taskId)) {
    const h = heldOf(taskId);
    const ph = prefs.scene === 'coding' ? 'src/report.ts' : 'README.md';
    out.push(html`<p class="muted">${translate('p2.incrementHint')}</p><label class="p2-field">${translate('p2.sources')}<textarea id="p2Sources" rows="3" maxlength="4000" placeholder="${ph}">${h.sources}</textarea></label><div class="p2-options">${startOptions(taskId)}</div>`);
  } else if (currentProject()) {
    out.push(html`<p>${translate('p2.selectTaskHint')}</p><button class="p2-btn" data-go="new">${translate('p2.newTask')}</button>`);
  } else {
    out.push(html`<p>${translate('p2.selectProjectHint')}</p><button class="p2-btn" data-go="free">${translate('p2.selectProject')}</button>`);
  }
  return html`${out}`;
}

function commandsRow(): Html {
  if (!snapshot) return html``;
  const offers = offeredCommands(snapshot, selectedVersion, busy);
  const keys: Record<CommandKind, string> = {
    pause: translate('p2.pause'),
    resume: translate('p2.resume'),
    apply: translate('p2.apply'),
    deliver: translate('p2.deliver'),
    check: translate('p2.runChecks'),
    send: translate('p2.confirmSend'),
    accept: translate('p2.accept'),
    cancel: translate('p2.cancel'),
  };
  const out: HtmlValue[] = [html`${offers.commands
    .map((c) => html`<button class="p2-btn${c.kind === 'accept' ? ' primary' : ''}" data-command="${c.kind}"${c.disabled ? ' disabled' : ''}>${keys[c.kind]}</button>`)}`];
  if (offers.receipt) out.push(html`<button id="p2MailReceipt" class="p2-btn"${busy ? ' disabled' : ''}>${translate('p2.mailReceipt')}</button>`);
  return html`${out}`;
}

function inputForm(): Html {
  const taskId = pageState.curTask;
  const current = !!taskById(taskId);
  const open = !snapshot || ['clarifying', 'blocked', 'review', 'completed'].includes(snapshot.state);
  const enabled = current && isNewest(snapshot, selectedVersion) && open;
  const text = current ? heldOf(taskId).text : '';
  const dis = enabled ? '' : ' disabled';
  return (
    html`<form id="p2Form" class="p2-form"><label for="p2Input">${translate('p2.input')}</label><textarea id="p2Input" rows="4" maxlength="16000"${dis}>${text}</textarea><button type="submit" class="p2-btn primary"${enabled && !busy ? '' : ' disabled'}>${snapshot ? translate('p2.continue') : translate('p2.start')}</button></form>`
  );
}

function collaborationColumn(): Html {
  const error = taskErrors.get(pageState.curTask);
  const conversation = html`${snapshot ? conversationWithSnapshot(snapshot) : conversationWithout()}${error ? html`<div class="p2-error" role="alert">${error}</div>` : ''}`;
  return (
    html`<section class="p2-collaboration"><header class="p2-head"><span class="p2-title">${translate('p2.collaboration')}</span><button id="p2Refresh" class="p2-btn">${translate('p2.refresh')}</button></header><div class="p2-conversation" aria-live="polite">${conversation}</div><div class="p2-actions">${commandsRow()}</div>${inputForm()}</section>`
  );
}

const resultsView: ResultsView = {
  get snapshot() {
    return snapshot;
  },
  get version() {
    return selectedVersion;
  },
  select: (v) => {
    selectedVersion = v;
    render();
  },
  fail: (err) => showFailure(err),
  keepURL: (url) => objectURLs.push(url),
};

// Focus, caret and scroll positions that a re-draw keeps.
interface Kept {
  focus: string;
  start: number | null;
  end: number | null;
  scroll: Array<[string, number]>;
}

function keep(root: HTMLElement): Kept {
  const active = document.activeElement as HTMLInputElement | HTMLTextAreaElement | null;
  const inside = active && root.contains(active) && active.id ? active : null;
  return {
    focus: inside?.id ?? '',
    start: inside && 'selectionStart' in inside ? inside.selectionStart : null,
    end: inside && 'selectionEnd' in inside ? inside.selectionEnd : null,
    scroll: ['.p2-conversation', '.p2-result-body', '.p2-tasks'].map((sel) => [sel, root.querySelector(sel)?.scrollTop ?? 0]),
  };
}

function restore(root: HTMLElement, k: Kept): void {
  for (const [sel, top] of k.scroll) {
    const el = root.querySelector(sel);
    if (el) el.scrollTop = top;
  }
  if (!k.focus) return;
  const el = root.querySelector<HTMLInputElement | HTMLTextAreaElement>(`#${CSS.escape(k.focus)}`);
  if (!el || el.disabled) return;
  el.focus();
  if (k.start !== null && typeof el.setSelectionRange === 'function') {
    try {
      el.setSelectionRange(k.start, k.end ?? k.start);
    } catch {
      // number fields have no caret
    }
  }
}

// Draws the view (nothing before set-up).
export function render(): void {
  if (!section) return;
  revokeObjectURLs();
  renderKey = currentKey();
  document.body.dataset['perspective'] = prefs.view;
  section.hidden = prefs.view === 'free';
  fillSwitch();
  if (section.hidden) return;
  const kept = keep(section);
  setHtml(section, html`${tasksColumn()}${collaborationColumn()}${resultsMarkup(resultsView)}`);
  restore(section, kept);
  bind(section);
  bindResults(section, resultsView);
}

// ---- actions

class Declined extends Error {}

// Runs a start or command; when the project's egress policy wants a
// confirmation first, asks for it, confirms the task and runs the same
// request again. Declining rejects with Declined.
async function withEgressConfirmation<T>(taskId: string, text: string, call: () => Promise<T>): Promise<T> {
  try {
    return await call();
  } catch (err) {
    if (parseError(err).code !== 'ZEK_NEED_CONFIRM') throw err;
  }
  const t = taskById(taskId);
  const projectId = t?.projectId ?? '';
  if (!(await askEgress(projectId, taskId, text))) throw new Declined();
  await EgressService.Confirm(projectId, taskId);
  return call();
}

interface EgressPreview {
  text?: string;
  total?: number;
  summary?: string;
  enabled?: boolean;
}

async function askEgress(projectId: string, taskId: string, text: string): Promise<boolean> {
  const [state, preview] = await Promise.all([
    EgressService.State(projectId, taskId) as Promise<{ egress?: string }>,
    EgressService.Preview(text) as Promise<EgressPreview>,
  ]);
  const policy = state.egress === 'forbidden' ? translate('eg.forbidden') : state.egress === 'allowed' ? translate('eg.allowed') : translate('eg.ask');
  let masking: Html;
  if (preview.enabled === false) masking = html`<p class="muted">${translate('eg.redactOff')}</p>`;
  else if ((preview.total ?? 0) > 0) masking = html`<p>${translate('eg.willRedact')}: ${preview.summary ?? ''}</p>`;
  else masking = html`<p class="muted">${translate('eg.nothing')}</p>`;
  const shown = preview.enabled === false ? text : (preview.text ?? text);
  return new Promise((resolve) => {
    let answered = false;
    const answer = (ok: boolean): void => {
      if (answered) return;
      answered = true;
      resolve(ok);
    };
    openDialog({
      title: html`⚠ ${translate('eg.projTitle')} · ${policy}`,
      width: 520,
      cls: 'p2-egress',
      msg:
        html`<p>${translate('eg.askTip')}</p><div class="p2-egress-preview"><div class="p2-side-title">${translate('eg.preview')}</div>${masking}${shown ? html`<pre>${shown}</pre>` : ''}</div>`,
      actions: [
        { label: translate('dlg.cancel'), onClick: () => answer(false) },
        { label: translate('i.send'), cls: 'primary', onClick: () => answer(true) },
      ],
      onMount: (pop) => {
        // Closing it any other way (the overlay, Escape) declines.
        const gone = new MutationObserver(() => {
          if (!pop.isConnected) {
            gone.disconnect();
            answer(false);
          }
        });
        gone.observe(document.body, { childList: true });
      },
    });
  });
}

function failed(taskId: string, err: unknown): void {
  if (err instanceof Declined) return;
  taskErrors.set(taskId, workbenchErrorText(err));
  showFailure(err);
}

function keepReturned(taskId: string, snap: Snapshot | null): boolean {
  if (!snap || pageState.curTask !== taskId || snap.taskId !== taskId) return false;
  selectedVersion = nextVersion(snapshot, selectedVersion, snap, taskId);
  snapshot = snap;
  return true;
}

// Sends a start or a command for the task: busy meanwhile, the egress
// question on the way, the returned snapshot kept; `sent` learns whether it
// was kept (the user may have moved to another task) before the task's state
// is read again.
async function request(taskId: string, text: string, call: () => Promise<unknown>, sent: (kept: boolean) => void): Promise<void> {
  taskErrors.delete(taskId);
  busy = true;
  render();
  try {
    const snap = await withEgressConfirmation(taskId, text, call);
    sent(keepReturned(taskId, snap as unknown as Snapshot));
  } catch (err) {
    failed(taskId, err);
  }
  busy = false;
  await refresh();
  emit('task:changed', taskId);
}

async function start(): Promise<void> {
  const taskId = pageState.curTask;
  if (busy || !taskById(taskId)) return;
  const h = heldOf(taskId);
  if (!h.text.trim()) return;
  const scene = prefs.scene;
  const caps = capabilities.get(taskId);
  const offered = Object.keys(caps?.checks ?? {});
  const req = {
    taskId,
    scene,
    goal: h.text,
    paths: pathLines(h.sources),
    requestId: crypto.randomUUID(),
    checkIds: scene === 'coding' ? h.options.checks.filter((c) => offered.includes(c)) : [],
    mediaPaths: scene === 'video' ? pathLines(h.options.media) : [],
    recipients: scene === 'support' || scene === 'sales' ? splitRecipients(h.options.recipients) : [],
    mailAccount: caps?.mail?.from ?? '',
    maxCalls: h.options.maxCalls,
  };
  await request(taskId, h.text, () => WorkbenchService.Start(req as unknown as WorkbenchStart), () => {
    h.text = '';
    saveDraft(taskId);
  });
}

async function sendCommand(kind: string, text = '', write = false): Promise<void> {
  const s = snapshot;
  if (busy || !s) return;
  const taskId = s.taskId;
  const cmd = { taskId, revision: s.revision, requestId: crypto.randomUUID(), kind, text, scopeHash: s.permissionHash, write };
  await request(taskId, text, () => WorkbenchService.Command(cmd as unknown as WorkflowCommand), (kept) => {
    if (kept && text) {
      heldOf(taskId).text = '';
      saveDraft(taskId);
    }
  });
}

function submit(): void {
  const taskId = pageState.curTask;
  if (busy || !taskById(taskId)) return;
  const text = heldOf(taskId).text;
  if (!text.trim()) return;
  taskErrors.delete(taskId);
  if (!snapshot) {
    void start();
    return;
  }
  const state = snapshot.state;
  if (state === 'clarifying' || state === 'blocked') void sendCommand('answer', text);
  else if (state === 'review' || state === 'completed') void sendCommand('revise', text);
}

function openNewTask(): void {
  const p = currentProject();
  if (!p) return;
  const d = openDialog({
    title: html`${translate('p2.newTask')}`,
    msg: html`<label class="pf-row"><span>${translate('p2.taskTitle')}</span><input id="p2NewTitle" maxlength="120" autocomplete="off"></label>`,
    actions: [
      { label: translate('dlg.cancel') },
      {
        label: translate('p2.create'),
        cls: 'primary',
        stay: true,
        onClick: () => void create(),
      },
    ],
    onMount: (pop) => {
      const input = pop.querySelector<HTMLInputElement>('#p2NewTitle')!;
      input.focus();
      input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' && !composing(e)) {
          e.preventDefault();
          void create();
        }
      });
    },
  });
  async function create(): Promise<void> {
    const input = d.popover.querySelector<HTMLInputElement>('#p2NewTitle');
    const button = d.popover.querySelector<HTMLButtonElement>('.da button.primary');
    const title = input?.value.trim() ?? '';
    if (!title || !button || button.disabled) return;
    button.disabled = true;
    try {
      const t = (await TaskService.Create(p!.id, title)) as unknown as TaskView;
      (pageState.tasks[p!.id] ??= []).push(t);
      d.close();
      await selectTask(t.id);
      snapshot = null;
      selectedVersion = 0;
      await refresh();
    } catch (err) {
      showFailure(err);
      button.disabled = false;
    }
  }
}

function openMailSettings(): void {
  const taskId = pageState.curTask;
  const m = capabilities.get(taskId)?.mail ?? {};
  const field = (key: string, label: string, value: string, type = 'text'): Html =>
    html`<label class="pf-row"><span>${label}</span><input data-smtp="${key}" type="${type}" value="${value}" autocomplete="off"></label>`;
  const d = openDialog({
    title: html`${translate('p2.configureMail')}`,
    width: 500,
    msg:
      html`<div class="np"><p class="muted">${translate('p2.mailConfigHint')}</p>${field('host', translate('p2.smtp.host'), m.host ?? '')}${field('port', translate('p2.smtp.port'), String(m.port || 587), 'number')}${field('from', translate('p2.smtp.from'), m.from ?? '')}${field('user', translate('p2.smtp.user'), m.user ?? '')}${field('password', translate('p2.smtp.password'), '', 'password')}${field('caFile', translate('p2.smtp.caFile'), m.caFile ?? '')}<label class="pf-row"><span>TLS</span><select id="p2TLS"><option value="starttls">STARTTLS</option><option value="tls"${m.tls === 'tls' ? ' selected' : ''}>TLS</option></select></label><div id="p2MailError" class="p2-error" role="alert" hidden></div></div>`,
    actions: [
      { label: translate('dlg.cancel') },
      { label: translate('p2.save'), cls: 'primary', stay: true, onClick: () => void save() },
    ],
  });
  async function save(): Promise<void> {
    const pop = d.popover;
    const button = pop.querySelector<HTMLButtonElement>('.da button.primary')!;
    const value = (k: string): string => pop.querySelector<HTMLInputElement>(`[data-smtp="${k}"]`)?.value ?? '';
    const line = pop.querySelector<HTMLElement>('#p2MailError')!;
    button.disabled = true;
    line.hidden = true;
    try {
      await WorkbenchService.ConfigureMail({
        host: value('host').trim(),
        port: Number(value('port')),
        from: value('from').trim(),
        user: value('user'),
        password: value('password'),
        caFile: value('caFile').trim(),
        tls: pop.querySelector<HTMLSelectElement>('#p2TLS')?.value ?? 'starttls',
      });
      const pw = pop.querySelector<HTMLInputElement>('[data-smtp="password"]');
      if (pw) pw.value = '';
      d.close();
      if (taskById(taskId)) capabilities.set(taskId, (await WorkbenchService.Capabilities(taskId)) as unknown as Capabilities);
      await refresh();
    } catch (err) {
      line.textContent = workbenchErrorText(err);
      line.hidden = false;
      showFailure(err);
      button.disabled = false;
    }
  }
}

export const minReceiptChars = 10;

function openReceipt(): void {
  const s = snapshot;
  const a = s ? (s.artifacts ?? [])[(s.artifacts ?? []).length - 1] : undefined;
  if (!s || !a) return;
  const messageId = a.fulfillment.messageId;
  const d = openDialog({
    title: html`${translate('p2.mailReceipt')}`,
    width: 500,
    msg:
      html`<p>${translate('p2.mailReceiptHint')}</p><div class="p2-msgid">Message-ID: <code>${messageId}</code></div><textarea id="p2Receipt" rows="4" maxlength="1000"></textarea>`,
    actions: [
      { label: translate('dlg.cancel') },
      { label: translate('p2.confirm'), cls: 'primary', stay: true, onClick: () => void confirm() },
    ],
    onMount: (pop) => {
      const box = pop.querySelector<HTMLTextAreaElement>('#p2Receipt')!;
      const button = pop.querySelector<HTMLButtonElement>('.da button.primary')!;
      const update = (): void => {
        button.disabled = Array.from(box.value.trim()).length < minReceiptChars;
      };
      box.addEventListener('input', update);
      update();
      box.focus();
    },
  });
  async function confirm(): Promise<void> {
    const box = d.popover.querySelector<HTMLTextAreaElement>('#p2Receipt');
    const button = d.popover.querySelector<HTMLButtonElement>('.da button.primary');
    const text = box?.value.trim() ?? '';
    if (!button || button.disabled || Array.from(text).length < minReceiptChars) return;
    button.disabled = true;
    try {
      await WorkbenchService.ConfirmMailReceipt(s!.taskId, s!.revision, crypto.randomUUID(), messageId, text);
      d.close();
    } catch (err) {
      showFailure(err);
      button.disabled = false;
      return;
    }
    await refresh();
  }
}

interface EventRow {
  seq: number;
  kind: string;
  state: string;
  at: string;
}
interface ActionRow {
  id: string;
  kind: string;
  state: string;
  receipt: string;
  started: string;
}

async function loadDetails(list: HTMLElement, taskId: string): Promise<void> {
  const [events, actions] = await Promise.all([
    WorkbenchService.Events(taskId, 0) as Promise<unknown> as Promise<EventRow[]>,
    WorkbenchService.Actions(taskId) as Promise<unknown> as Promise<ActionRow[]>,
  ]);
  if (!list.isConnected) return;
  setHtml(list, html`${(events ?? []).map((e) => html`<li>${[String(e.seq), translate(`p2.state.${e.state}`), e.at].join(' · ')}</li>`)}${(actions ?? [])
      .map(
        (a) =>
          html`<li><details><summary>${[a.kind, a.state, a.started].join(' · ')}</summary><pre>${a.receipt ?? ''}</pre></details></li>`,
      )}`);
}

function bind(root: HTMLElement): void {
  for (const b of root.querySelectorAll<HTMLButtonElement>('.p2-task[data-task]')) {
    b.addEventListener('click', () => {
      const t0 = performance.now();
      void (async () => {
        await selectTask(b.dataset['task']!);
        await refresh();
        reportTiming('task-switch', t0);
      })();
    });
  }
  root.querySelector('#p2New')?.addEventListener('click', () => openNewTask());
  root.querySelector('[data-go="new"]')?.addEventListener('click', () => openNewTask());
  root.querySelector('[data-go="free"]')?.addEventListener('click', () => void chooseView('free'));
  root.querySelector('#p2Refresh')?.addEventListener('click', () => void refresh());
  root.querySelector('#p2Form')?.addEventListener('submit', (e) => {
    e.preventDefault();
    submit();
  });
  const taskId = pageState.curTask;
  const edit = (sel: string, apply: (h: Held, value: string) => void, event = 'input'): void => {
    root.querySelector<HTMLInputElement | HTMLTextAreaElement>(sel)?.addEventListener(event, (e) => {
      if (!taskById(taskId)) return;
      apply(heldOf(taskId), (e.target as HTMLInputElement).value);
      saveDraft(taskId);
    });
  };
  edit('#p2Input', (h, v) => (h.text = v));
  edit('#p2Sources', (h, v) => (h.sources = v));
  edit('#p2Media', (h, v) => (h.options.media = v));
  edit('#p2Recipients', (h, v) => (h.options.recipients = v));
  edit('#p2MaxCalls', (h, v) => (h.options.maxCalls = clampCalls(Number(v))), 'change');
  for (const box of root.querySelectorAll<HTMLInputElement>('input[data-check]')) {
    box.addEventListener('change', () => {
      const h = heldOf(taskId);
      const id = box.dataset['check']!;
      h.options.checks = box.checked ? [...h.options.checks.filter((c) => c !== id), id] : h.options.checks.filter((c) => c !== id);
      saveDraft(taskId);
    });
  }
  root.querySelector('#p2Input')?.addEventListener('keydown', (e) => {
    const k = e as KeyboardEvent;
    if (k.key === 'Enter' && (k.ctrlKey || k.metaKey) && !composing(k)) {
      k.preventDefault();
      submit();
    }
  });
  root.querySelector('#p2Authorize')?.addEventListener('click', () => {
    const write = root.querySelector<HTMLInputElement>('#p2Write')?.checked ?? false;
    void sendCommand('authorize', '', write);
  });
  root.querySelector('#p2Reconcile')?.addEventListener('click', () => {
    const id = snapshot?.taskId;
    if (!id) return;
    WorkbenchService.Reconcile(id)
      .catch((err) => failed(id, err))
      .finally(() => void refresh());
  });
  for (const b of root.querySelectorAll<HTMLButtonElement>('.p2-actions [data-command]')) {
    b.addEventListener('click', () => void sendCommand(b.dataset['command']!));
  }
  root.querySelector('#p2MailReceipt')?.addEventListener('click', () => openReceipt());
  root.querySelector('#p2ConfigureMail')?.addEventListener('click', () => openMailSettings());
  const details = root.querySelector<HTMLDetailsElement>('#p2Details');
  details?.addEventListener('toggle', () => {
    const list = root.querySelector<HTMLElement>('#p2Events');
    if (!details.open || !list || !snapshot) return;
    loadDetails(list, snapshot.taskId).catch(showFailure);
  });
}

// ---- events and keys

async function onWorkbenchChanged(data: unknown): Promise<void> {
  const t0 = performance.now();
  const taskId = (data as { taskId?: unknown } | null)?.taskId;
  if (typeof taskId !== 'string') return;
  try {
    const t = taskById(taskId);
    if (t) await loadTasks(t.projectId);
    if (taskId === pageState.curTask) await refresh();
    else renderIfChanged();
    reportTiming('workflow-update', t0);
  } catch (err) {
    showFailure(err);
  }
}

function onKey(e: KeyboardEvent): void {
  if (composing(e) || !(e.ctrlKey || e.metaKey) || e.altKey) return;
  const key = e.key.toLowerCase();
  if (key === 'b' && prefs.view !== 'free' && section) {
    section.classList.toggle('p2-tasks-collapsed');
  } else if (key === '1' || key === '2' || key === '3') {
    closePopups();
    void chooseView(key === '1' ? 'free' : key === '2' ? 'expert' : 'assistant');
  } else {
    return;
  }
  e.preventDefault();
  e.stopImmediatePropagation();
}

// Sets the module up after the first loading of projects and tasks and
// chooses the task that is current when the page opens.
export async function startWorkbench(): Promise<boolean> {
  const body = document.querySelector('.app > .body');
  section = document.createElement('section');
  section.id = 'workbench';
  section.className = 'p2-workbench';
  section.hidden = true;
  body?.after(section);
  switcher = document.createElement('div');
  switcher.className = 'p2-switch';
  byId('mHelp')?.after(switcher);

  try {
    prefs = readPreferences(await WorkbenchService.Preferences());
  } catch (err) {
    showFailure(err);
  }

  on('perspective:set', (id: string) => {
    if (id === 'free' || id === 'expert' || id === 'assistant') void chooseView(id);
  });
  on('locale:changed', () => render());
  on('task:changed', () => {
    if (prefs.view !== 'free') void refresh();
  });
  // The other projects' tasks arrive after the page has started.
  on('tasks:loaded', () => {
    if (prefs.view !== 'free') render();
  });
  onCoreEvent('workbench:changed', (ev) => void onWorkbenchChanged(ev.data));
  window.addEventListener('keydown', onKey, true);

  // The task is chosen now; the rest of the page's start does not wait for
  // its loading.
  if (prefs.view === 'expert') {
    void switchScene(prefs.scene, false);
    return true;
  }
  const first =
    (pageState.tasks[pageState.curProject] ?? []).find((t) => t.state !== 'archived') ??
    pageState.projects.map((p) => (pageState.tasks[p.id] ?? [])[0]).find((t) => t !== undefined);
  void selectTask(first?.id ?? '').then(() => {
    render();
    return refresh();
  });
  return true;
}
