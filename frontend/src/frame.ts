// The frame of the page: the start-up sequence, reloading everything, the
// status line, language and theme switches, the page-wide keys and the
// interface timing records.
import { AppService } from './api';
import { emit, on } from './bus';
import { onCoreEvent } from './core';
import { loadAccounts, loadProjects, loadTasks, loadTrees, loadWorkMode, projectOfTask } from './data';
import { activateDoc, closeDoc, renderTabs, startDocuments } from './docs';
import { parseError } from './errors';
import { views } from './hooks';
import { nextTask, openNewProjectDialog, renderSidebar, selectTask, startSidebar } from './sidebar';
import { activeDocument, engineKindText, pageState, setProjectOpen, setState, shellLabel, taskById, type Bootstrap } from './state';
import { installDictionary, translate } from './texts';
import { applyIcons, applyTexts, byId, closePopups, composing, failureToast } from './ui';

// The core events re-emitted on the bus as "ev:" and their name.
export const forwardedEvents = [
  'chat:message',
  'chat:failed',
  'chat:engine',
  'orch:round',
  'orch:subtask',
  'orch:gate',
  'trail:entry',
  'orch:lead-quota',
  'orch:alert',
  'orch:isolation',
  'chat:egress',
  'egress:changed',
  'egress:redacted',
  'term:out',
  'term:end',
] as const;

export function htmlLangOf(locale: string): string {
  return locale === 'ja' ? 'ja' : locale === 'en' ? 'en' : 'zh-CN';
}

export function versionLine(b: Bootstrap): string {
  return `ZEK ${b.appVersion} · ${shellLabel} · ${b.platform} · schema ${b.schemaVersion}`;
}

// The texts, language and theme of the document, from the start-up document
// (what the document shows already is not set again).
function applyLocale(): void {
  const b = pageState.boot!;
  const root = document.documentElement;
  if (root.lang !== b.htmlLang) root.lang = b.htmlLang;
  applyTexts(document);
  const input = byId('inputTa');
  if (input) input.dataset['ph'] = translate('ph');
  if (root.dataset['theme'] !== b.theme) root.dataset['theme'] = b.theme;
  applyIcons(document);
}

// Runs the jobs, at most `width` at a time, in order; resolves when all
// have ended.
async function fewAtATime(jobs: ReadonlyArray<() => Promise<void>>, width: number): Promise<void> {
  let next = 0;
  const lane = async (): Promise<void> => {
    while (next < jobs.length) await jobs[next++]!();
  };
  await Promise.all(Array.from({ length: Math.min(width, jobs.length) }, lane));
}

// Calls of the loads behind the first drawing that may run at once, so that
// what the user asks for meanwhile finds the connections free.
const backgroundWidth = 3;

let sidebarFrame = 0;

// Redraws the sidebar at the next frame (one drawing for all the answers
// that arrived before it).
function drawSidebarSoon(): void {
  if (sidebarFrame) return;
  sidebarFrame = requestAnimationFrame(() => {
    sidebarFrame = 0;
    renderSidebar();
  });
}

// Marks (performance.mark) when something was first drawn, after the paint
// of the frame that shows it.
export function markDrawn(name: string): void {
  requestAnimationFrame(() => setTimeout(() => performance.mark(name), 0));
}

// The projects, then the tasks of the open ones (the first project becomes
// current and open when none is).
async function loadOpenProjects(): Promise<void> {
  await loadProjects();
  if (!pageState.curProject && pageState.projects.length > 0) {
    setState('curProject', pageState.projects[0]!.id);
    setProjectOpen(pageState.curProject, true);
  }
  await Promise.all(pageState.projects.filter((p) => pageState.openProjects.has(p.id)).map((p) => loadTasks(p.id)));
}

export interface Loading {
  shown: Promise<void>; // the sidebar shows the open projects' tasks
  done: Promise<void>; // everything is loaded and drawn
}

// Loads projects (with their tasks, trees and work modes) and accounts and
// draws them as they arrive: the sidebar as soon as the open projects'
// tasks are in; their folders and work modes next; then the other projects'
// tasks, folders and work modes, a few calls at a time. Once all is in, the
// sidebar, the quick list, the switcher and the chat are drawn.
export function reloadInParts(first: Promise<void> = loadOpenProjects()): Loading {
  const accounts = loadAccounts();
  const shown = (async () => {
    await first;
    renderSidebar();
    emit('switcher:render');
  })();
  const done = (async () => {
    await shown;
    const open = pageState.projects.filter((p) => pageState.openProjects.has(p.id)).map((p) => p.id);
    const closed = pageState.projects.filter((p) => !pageState.openProjects.has(p.id)).map((p) => p.id);
    const jobs: Array<() => Promise<void>> = [];
    for (const id of open) jobs.push(() => loadTrees(id).then(drawSidebarSoon), () => loadWorkMode(id).then(drawSidebarSoon));
    for (const id of closed) jobs.push(() => loadTasks(id).then(drawSidebarSoon));
    for (const id of closed) jobs.push(() => loadTrees(id), () => loadWorkMode(id));
    let failure: unknown = null;
    await fewAtATime(
      jobs.map((job) => () =>
        job().catch((err) => {
          failure ??= err;
        }),
      ),
      backgroundWidth,
    );
    await accounts;
    if (failure !== null) throw failure;
    renderSidebar();
    emit('quicklist:render');
    emit('switcher:render');
    if (taskById(pageState.curTask)) emit('chat:render');
    emit('panel:refresh');
  })();
  // The accounts name what the sidebar and the switcher show.
  void accounts.then(() => {
    drawSidebarSoon();
    emit('switcher:render');
  }, () => {});
  return { shown, done };
}

// Loads projects (with their tasks, trees and work modes) and accounts, then
// draws the sidebar, the quick list, the switcher and the chat.
export async function reloadAll(): Promise<void> {
  await reloadInParts().done;
}

// Records how long something took, when diagnostics are on and the page is
// seen; measured after two frames so that it includes the paint.
export function reportTiming(kind: string, start: number): void {
  if (!pageState.boot?.uiDiagnostics || document.visibilityState !== 'visible') return;
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      if (document.visibilityState !== 'visible') return;
      AppService.UIPerformance(kind, performance.now() - start).catch(() => {});
    }),
  );
}

export async function setLanguage(id: string): Promise<void> {
  const b = pageState.boot;
  if (!b) return;
  let dict: Record<string, unknown>;
  try {
    dict = (await AppService.SetLocale(id)) as Record<string, unknown>;
  } catch (err) {
    failureToast(err);
    return;
  }
  b.locale = id;
  b.htmlLang = htmlLangOf(id);
  installDictionary(id, dict ?? {});
  emit('locale:changed', id);
}

export async function setTheme(id: string): Promise<void> {
  const b = pageState.boot;
  if (!b) return;
  try {
    await AppService.SetTheme(id);
  } catch (err) {
    failureToast(err);
    return;
  }
  b.theme = id;
  document.documentElement.dataset['theme'] = id;
}

function showBootError(err: unknown): void {
  const e = parseError(err);
  const line = byId('bootError');
  if (!line) return;
  line.textContent = `ZEK Desktop cannot reach the program's core.\n${e.code}: ${e.message}`;
  line.hidden = false;
}

function insertFakeEngineNote(): void {
  const flow = byId('chatFlow');
  if (!flow) return;
  const note = document.createElement('div');
  note.className = 'sys-note fail';
  note.textContent = translate('engine.fake');
  flow.insertBefore(note, flow.firstChild);
}

function onKey(e: KeyboardEvent): void {
  if (composing(e)) return;
  if (e.key === 'Escape') {
    closePopups();
    return;
  }
  if (!(e.ctrlKey || e.metaKey)) return;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (key === 'm') byId('btnSwitch')?.click();
  else if (key === 'b') byId('btnCollapse')?.click();
  else if (key === 'w') closeDoc(pageState.activeDoc);
  else if (key === 'Tab') nextTask();
  else return;
  e.preventDefault();
}

async function onTaskChanged(taskId: string): Promise<void> {
  const pid = projectOfTask(taskId) || pageState.curProject;
  if (!pid) return;
  try {
    await loadTasks(pid);
  } catch {
    return;
  }
  renderSidebar();
  emit('switcher:render');
  emit('panel:refresh');
}

async function onWorkModeChanged(projectId: string): Promise<void> {
  await loadWorkMode(projectId);
  try {
    await loadTasks(projectId);
  } catch {
    return;
  }
  renderSidebar();
  emit('switcher:render');
  emit('chat:render');
  emit('panel:refresh');
}

// The page's start.
export async function boot(): Promise<void> {
  // The projects and the open ones' tasks are asked for beside the start-up
  // document; the frame's icons, which need nothing from the core, are
  // drawn while the answers are on their way.
  const firstLoaded = loadOpenProjects();
  firstLoaded.catch(() => {});
  const bootstrap = AppService.Bootstrap();
  applyIcons(document);
  let b: Bootstrap;
  try {
    b = (await bootstrap) as unknown as Bootstrap;
  } catch (err) {
    showBootError(err);
    return;
  }
  setState('boot', b);
  installDictionary(b.locale, b.dict ?? {});
  applyLocale();
  const version = byId('sbVersion');
  if (version) version.textContent = versionLine(b);

  startDocuments();
  startSidebar();
  views.startComposer();
  views.startModelPicker();
  views.startPanel();
  views.startMenus();
  views.startEgress();
  views.startSnippets();
  views.startTerminal();
  renderTabs();
  emit('panel:layout', 'chat');

  const loading = reloadInParts(firstLoaded);
  try {
    await loading.shown;
  } catch (err) {
    showBootError(err);
    return;
  }
  markDrawn('zek:tasks');
  loading.done.then(
    () => emit('tasks:loaded'),
    (err: unknown) => failureToast(err),
  );

  for (const name of forwardedEvents) onCoreEvent(name, (ev) => emit(`ev:${name}`, ev.data));
  for (const name of ['auth:output', 'auth:url', 'auth:done'] as const) onCoreEvent(name, (ev) => emit('auth:event', { name, data: ev.data }));
  onCoreEvent('accounts:changed', () => emit('accounts:reload'));
  onCoreEvent('models:changed', () => emit('accounts:reload'));

  on('accounts:loaded', () => {
    emit('switcher:render');
    renderSidebar();
  });
  on('locale:changed', () => {
    applyLocale();
    renderSidebar();
    renderTabs();
    emit('panel:layout', activeDocument().type);
    emit('quicklist:render');
    emit('switcher:render');
    emit('chat:render');
  });
  on('wm:changed', (pid: string) => void onWorkModeChanged(pid));

  if (b.engineKind === 'fake') insertFakeEngineNote();
  const kind = byId('sbEngineKind');
  if (kind) kind.textContent = engineKindText(b);

  // The first task is chosen in the current project; only when that has
  // none is the choice made from the other projects', once they are in.
  if (!(pageState.tasks[pageState.curProject] ?? []).some((t) => t.state !== 'archived')) await loading.done.catch(() => {});
  if (!(await views.startWorkbench())) {
    const first =
      (pageState.tasks[pageState.curProject] ?? []).find((t) => t.state !== 'archived') ??
      pageState.projects.map((p) => (pageState.tasks[p.id] ?? [])[0]).find((t) => t !== undefined);
    void selectTask(first?.id ?? '');
  }
  activateDoc('chat');
  views.startIdentityWatcher().catch(failureToast);

  byId('btnCollapse')?.addEventListener('click', () => byId('sidebar')?.classList.toggle('collapsed'));
  byId('btnNewProj')?.addEventListener('click', () => openNewProjectDialog());
  on('projects:reload', () => void reloadAll().catch(() => {}));
  on('locale:set', (id: string) => void setLanguage(id));
  on('theme:set', (id: string) => void setTheme(id));
  on('tree:refresh', (pid?: string) => {
    const id = pid || pageState.curProject;
    if (!id) return;
    void loadTrees(id).then(() => renderSidebar());
  });
  on('task:changed', (tid: string) => void onTaskChanged(tid));
  on('doc:activate', (id: string) => activateDoc(id));

  document.addEventListener('keydown', onKey);
  reportTiming('boot', 0);
}
