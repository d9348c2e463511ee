// The sidebar: projects with their tasks and folder trees, task selection,
// the project settings popover and the new-project dialog. The work-mode
// dialog is in workmode.ts, the folder picker in folder-picker.ts.
import { EgressService, FileService, ProjectService, TaskService } from './api';
import { emit, on } from './bus';
import { withLatestPage, type Message } from './chat-model';
import { latestMessages, loadOrchestration, loadProjects, loadTasks, loadTrees } from './data';
import { closeDocsOfFolder, renderTabs } from './docs';
import { pickFolder } from './folder-picker';
import { entryIcon, entryKind, nextTaskId, projectMode, projectSummary, sizeText, stateClass, stateText, taskActions, taskButtons, taskSummary, withMore } from './sidebar-model';
import { modelById, modelName, modeText, pageState, projectById, routeText, setProjectOpen, setState, speedText, taskById, vendorColor, type DirTree, type Entry, type Project, type ProjectDir, type TaskView } from './state';
import { html, insertHtml, setHtml, type Html, type HtmlValue } from './html';
import { translate } from './texts';
import { applyIcons, byId, closePopups, composing, failureToast, iconHtml, iconToast, openDialog, promptDialog, toast } from './ui';
import { openWorkModeDialog } from './workmode';

// ---- drawing ----

function taskRow(t: TaskView, p: Project): Html {
  const cls = stateClass(t.state);
  const stTitle = `${stateText(t.state)} · ctx ${t.messages ?? 0}`;
  let actions: Html;
  if (t.collaboration) {
    actions = html`<span class="m1tag">M1</span>`;
  } else {
    actions = html`${taskButtons(t.state)
      .map((b) =>
        b === 'delete'
          ? html`<button class="ta del" data-act="delete" data-ic="trash" data-ic-size="sm" data-tip="tip.delete"></button>`
          : html`<button class="ta" data-act="${b}" data-ic="${taskActions[b].icon}" data-ic-size="sm" data-tip="${taskActions[b].tip}"></button>`,
      )}`;
  }
  return (
    html`<div class="task${t.id === pageState.curTask ? ' active' : ''}" data-task="${t.id}"><span class="st ${cls}" title="${stTitle}"></span><span class="t-name">${t.title}</span><span class="t-act">${actions}</span><button class="t-cfg" data-ic="gear" data-ic-size="sm" title="${taskSummary(t, p)}"></button></div>`
  );
}

// A folder's root line and its entry lines, as two parts (one when the
// folder cannot be read).
function treeParts(tree: DirTree): Array<[string, Html]> {
  const d = tree.dir;
  const name = d.label || d.path.split(/[\\/]/).filter(Boolean).pop() || d.path;
  if (tree.error) {
    return [
      [
        `root:${d.id}`,
        html`<div class="droot err" data-dir="${d.id}" title="${d.path}">${iconHtml('folder', 'sm')}<span class="dn">${name}</span><span class="derr" title="${tree.error}">${translate('dir.missing')}</span></div>`,
      ],
    ];
  }
  const lines = (tree.entries ?? []).map((e) => {
    const depth = Math.min(4, e.depth + 1);
    if (e.kind === 'dir') {
      return html`<div class="dnode d${depth} dirent" data-dir="${d.id}">${iconHtml('folder', 'sm')}<span class="dn">${e.name}</span></div>`;
    }
    if (e.kind === 'more') {
      return html`<div class="dnode d${depth} more" data-dir="${d.id}" data-folder="${e.path}" data-from="${e.size}"><span class="dn">${translate('dir.more')}</span></div>`;
    }
    if (e.kind === 'link') {
      return html`<div class="dnode d${depth} link" title="${translate('dir.link')}">${iconHtml('file', 'sm')}<span class="dn">${e.name}</span></div>`;
    }
    const kind = entryKind(e);
    const ext = kind === 'binary' ? html`<span class="ext" data-ic="external" data-ic-size="sm" data-tip="tip.external"></span>` : '';
    return (
      html`<div class="dnode d${depth} file" data-kind="${kind}" data-dir="${d.id}" data-rel="${e.path}" data-name="${e.name}">${iconHtml(entryIcon(e), 'sm')}<span class="dn">${e.name}</span><span class="sz">${ext}${sizeText(e.size)}</span></div>`
    );
  });
  return [
    [`root:${d.id}`, html`<div class="droot" data-dir="${d.id}" title="${d.path}">${iconHtml('folder', 'sm')}<span class="dn">${name}</span></div>`],
    [`entries:${d.id}`, html`<div class="dentries" data-dir="${d.id}">${lines}</div>`],
  ];
}

// The sidebar is drawn in parts (a project's head, each task row, the
// archived count, each folder's lines), each kept with the markup it was
// drawn from: a drawing replaces only the parts whose markup changed. A
// project's body is drawn once the project is open.
const drawnParts = new WeakMap<Element, { key: string; markup: string }>();

function newPart(key: string, drawing: Html): Element {
  const tpl = document.createElement('template');
  setHtml(tpl, drawing);
  const el = tpl.content.firstElementChild!;
  applyIcons(el);
  drawnParts.set(el, { key, markup: drawing.markup });
  return el;
}

// Elements drawn from (key, markup) parts, by key.
function newParts(parts: ReadonlyArray<readonly [string, Html]>): Map<string, Element> {
  const out = new Map<string, Element>();
  if (parts.length === 0) return out;
  const tpl = document.createElement('template');
  setHtml(tpl, html`${parts.map(([, drawing]) => drawing)}`);
  applyIcons(tpl.content);
  [...tpl.content.children].forEach((el, i) => {
    const [key, drawing] = parts[i]!;
    drawnParts.set(el, { key, markup: drawing.markup });
    out.set(key, el);
  });
  return out;
}

// Makes the children of parent before `end` (all of them when null) the
// elements in `els`, in order; other children there are removed.
function placeChildren(parent: Element, end: Element | null, els: readonly Element[]): void {
  const keep = new Set(els);
  const old: Element[] = [];
  for (let c = parent.firstElementChild; c && c !== end; c = c.nextElementSibling) old.push(c);
  for (const c of old) if (!keep.has(c)) c.remove();
  let cursor: Element | null = parent.firstElementChild === null ? end : parent.firstElementChild;
  if (cursor !== end && cursor !== null && !old.includes(cursor)) cursor = end;
  for (const el of els) {
    if (cursor === el) {
      cursor = el.nextElementSibling;
      continue;
    }
    parent.insertBefore(el, cursor);
  }
}

// The children of parent before `end` drawn from (key, markup) parts,
// keeping every child whose key and markup are the same.
function patchParts(parent: Element, end: Element | null, parts: ReadonlyArray<readonly [string, Html]>): void {
  const byKey = new Map<string, Element>();
  for (let c = parent.firstElementChild; c && c !== end; c = c.nextElementSibling) {
    const d = drawnParts.get(c);
    if (d) byKey.set(d.key, c);
  }
  // The new parts are read from one piece of markup.
  const made = newParts(
    parts.filter(([key, drawing]) => {
      const el = byKey.get(key);
      return !el || drawnParts.get(el)!.markup !== drawing.markup;
    }),
  );
  const els = parts.map(([key, drawing]) => {
    const el = byKey.get(key);
    return el && drawnParts.get(el)!.markup === drawing.markup ? el : made.get(key)!;
  });
  placeChildren(parent, end, els);
}

function projectHead(p: Project): Html {
  return (
    html`<div class="proj-head"><span class="tw">${iconHtml('chevron', 'sm')}</span><span class="pic" data-ic="project" data-tip="tip.expand"></span><span class="nm" title="${p.name}">${p.name}</span><button class="p-cfg" data-ic="gear" data-ic-size="sm" title="${projectSummary(p)}"></button></div>`
  );
}

// The fixed frame of a project's body; its rows and files are parts.
function projectBodyFrame(): Html {
  return (
    html`<div class="proj-body"><section class="sec" data-sec="tasks" aria-expanded="true"><div class="sec-head"><span class="tw">${iconHtml('chevron', 'sm')}</span><span class="sn">${translate('s.tasks')}</span><button class="sa new-task" data-ic="plus" data-ic-size="sm" data-tip="tip.newTask"></button></div><div class="sec-body"><div class="arch-head" aria-expanded="false"><span class="tw">${iconHtml('chevron', 'sm')}</span><span>${translate('s.archived')}</span></div><div class="arch-list" hidden></div></div></section><div class="splitter"></div><section class="sec" data-sec="files" aria-expanded="true"><div class="sec-head"><span class="tw">${iconHtml('chevron', 'sm')}</span><span class="sn">${translate('s.files')}</span><button class="sa add-dir" data-ic="plus" data-ic-size="sm" data-tip="dir.add"></button><button class="sa refresh" data-ic="history" data-ic-size="sm" data-tip="dir.refresh"></button></div><div class="sec-body"></div></section></div>`
  );
}

function drawBody(proj: Element, p: Project): void {
  // The frame follows the language: drawn anew (rows and all) when it changed.
  const frame = projectBodyFrame();
  let body = proj.querySelector(':scope > .proj-body');
  if (!body || drawnParts.get(body)?.markup !== frame.markup) {
    const fresh = newPart('body', frame);
    if (body) body.replaceWith(fresh);
    else proj.append(fresh);
    body = fresh;
  }
  const list = pageState.tasks[p.id];
  const tasksBody = body.querySelector('.sec[data-sec="tasks"] > .sec-body')!;
  const archHead = tasksBody.querySelector(':scope > .arch-head')!;
  const archList = tasksBody.querySelector(':scope > .arch-list')!;
  // Rows wait for the task list; a project without tasks says so.
  const live = (list ?? []).filter((t) => t.state !== 'archived');
  const archived = (list ?? []).filter((t) => t.state === 'archived');
  const rows: Array<[string, Html]> = live.map((t) => [t.id, taskRow(t, p)]);
  if (list && live.length === 0) rows.push(['empty', html`<div class="empty">${translate('empty.tasks')}</div>`]);
  patchParts(tasksBody, archHead, rows);
  // The archived count after the sub-head's chevron and text.
  const cnt = archHead.querySelector(':scope > .cnt');
  if (archived.length === 0) cnt?.remove();
  else if (cnt) cnt.textContent = String(archived.length);
  else insertHtml(archHead, 'beforeend', html`<span class="cnt">${archived.length}</span>`);
  patchParts(
    archList,
    null,
    archived.map((t) => [t.id, taskRow(t, p)]),
  );
  const trees = pageState.trees[p.id] ?? [];
  const files: Array<[string, Html]> =
    trees.length > 0
      ? trees.flatMap(treeParts)
      : [
          [
            'none',
            html`<div class="empty"><b>${translate('dir.none')}</b><div>${translate('dir.noneHint')}</div><button class="add-dir" data-ic="plus" data-ic-size="sm">${translate('dir.add')}…</button></div>`,
          ],
        ];
  const filesBody = body.querySelector('.sec[data-sec="files"] > .sec-body')!;
  patchParts(filesBody, null, files);
  for (const root of filesBody.querySelectorAll<HTMLElement>('.droot.collapsed')) {
    const entries = root.nextElementSibling as HTMLElement | null;
    if (entries?.classList.contains('dentries')) entries.hidden = true;
  }
}

// A project's element, its classes and its head brought up to date; its
// body drawn while it is open and let go while it is closed (drawn again
// when it opens).
function updateProject(proj: Element, p: Project, head: Element | undefined): void {
  const open = pageState.openProjects.has(p.id);
  proj.classList.toggle('open', open);
  proj.classList.toggle('cur', p.id === pageState.curProject);
  if (head) {
    const old = proj.querySelector(':scope > .proj-head');
    if (old) old.replaceWith(head);
    else proj.prepend(head);
  }
  if (open) drawBody(proj, p);
  else proj.querySelector(':scope > .proj-body')?.remove();
}

export function renderSidebar(): void {
  const projs = byId('projs');
  const mini = byId('sbMini');
  if (!projs || !mini) return;
  if (pageState.projects.length === 0) {
    patchParts(projs, null, [['empty', html`<div class="empty">${translate('empty.projects')}</div>`]]);
  } else {
    const byProject = new Map<string, Element>();
    for (const el of projs.querySelectorAll(':scope > .proj')) byProject.set((el as HTMLElement).dataset['proj']!, el);
    // New projects and changed heads are each read from one piece of markup.
    const made = newParts(
      pageState.projects.filter((p) => !byProject.has(p.id)).map((p) => [p.id, html`<div class="proj" data-proj="${p.id}"></div>`]),
    );
    for (const [id, el] of made) byProject.set(id, el);
    const heads = newParts(
      pageState.projects.flatMap((p): Array<[string, Html]> => {
        const drawing = projectHead(p);
        const old = byProject.get(p.id)!.querySelector(':scope > .proj-head');
        return old && drawnParts.get(old)?.markup === drawing.markup ? [] : [[p.id, drawing]];
      }),
    );
    for (const p of pageState.projects) updateProject(byProject.get(p.id)!, p, heads.get(p.id));
    placeChildren(
      projs,
      null,
      pageState.projects.map((p) => byProject.get(p.id)!),
    );
  }
  const dots = html`${pageState.projects
    .map(
      (p) =>
        html`<span class="dot${p.id === pageState.curProject ? ' on' : ''}" title="${p.name}">${Array.from(p.name)[0] ?? '?'}</span>`,
    )}`;
  if (drawnMini !== dots.markup) {
    setHtml(mini, dots);
    drawnMini = dots.markup;
  }
}

let drawnMini = '';

// ---- selection ----

// The current project and task marked (and the current project's body
// drawn when it has just been opened).
function markCurrent(): void {
  renderSidebar();
}

export function selectProject(id: string): void {
  if (id !== pageState.curProject) emit('project:changed', id);
  setState('curProject', id);
  markCurrent();
}

export async function selectTask(taskId: string): Promise<void> {
  setState('curTask', taskId);
  const t = taskById(taskId);
  if (t) {
    setState('curProject', t.projectId);
    setProjectOpen(t.projectId, true);
  }
  markCurrent();
  let messages: Message[] = [];
  try {
    await Promise.all([
      (async () => {
        messages = await latestMessages(taskId);
      })(),
      loadOrchestration(taskId),
    ]);
  } catch (err) {
    if (pageState.curTask !== taskId) return;
    failureToast(err);
  }
  if (pageState.curTask !== taskId) return;
  setState('messages', withLatestPage(pageState.messages, messages));
  setState('engine', { state: '', lines: [], message: '' });
  const chat = pageState.docs[0]!;
  chat.title = t?.title ?? '';
  renderTabs();
  if (pageState.activeDoc !== 'chat') emit('doc:activate', 'chat');
  emit('chat:render');
  emit('switcher:render');
  emit('panel:refresh');
  if (t) {
    const m = modelById(t.effective?.model ?? '');
    const inherit = t.inherited ? html`（${translate('inherit')}）` : '';
    iconToast(
      'flow',
      html`<b>${t.title}</b><br><small class="muted">${translate('q.context')} ${t.messages ?? 0} · ${modelName(m, t.effective?.model)} · ${speedText(t.effective?.speed ?? '')}${inherit}</small>`,
      2200,
    );
  }
}

// Ctrl+Tab: the task after the active row of the current project.
export function nextTask(): void {
  const proj = document.querySelector<HTMLElement>(`#projs .proj[data-proj="${CSS.escape(pageState.curProject)}"]`);
  if (!proj) return;
  const rows = [...proj.querySelectorAll<HTMLElement>('.sec[data-sec="tasks"] .task')].filter((r) => !r.closest('.arch-list'));
  const id = nextTaskId(
    rows.map((r) => r.dataset['task']!),
    rows.find((r) => r.classList.contains('active'))?.dataset['task'] ?? '',
  );
  rows.find((r) => r.dataset['task'] === id)?.click();
}

// ---- handlers ----

// One set of handlers for the whole sidebar, bound once: each finds the
// project, task or folder it acts on from the element clicked.
function onSidebarClick(e: MouseEvent): void {
  const target = e.target as HTMLElement;
  const proj = target.closest<HTMLElement>('.proj');
  if (!proj) return;
  const pid = proj.dataset['proj']!;
  const p = projectById(pid);
  if (!p) return;
  const head = target.closest('.proj-head');
  if (head) {
    const gear = target.closest<HTMLElement>('.p-cfg');
    if (gear) {
      e.stopPropagation();
      openProjectSettings(p, gear);
      return;
    }
    if (target.closest('.tw')) {
      if (pageState.openProjects.has(pid)) {
        setProjectOpen(pid, false);
        const next = pid === pageState.curProject ? pageState.projects.find((x) => pageState.openProjects.has(x.id)) : undefined;
        if (next) selectProject(next.id);
        else renderSidebar();
      } else {
        openProject(p);
      }
      return;
    }
    openProject(p);
    if (pid !== pageState.curProject) {
      selectProject(pid);
      iconToast('project', html`${translate('tip.projSwitched')}：<b>${p.name}</b>`, 2200);
    }
    return;
  }
  if (target.closest('.new-task')) return newTask(pid);
  if (target.closest('.refresh')) return void loadTrees(pid).then(renderSidebar);
  if (target.closest('.add-dir')) return void addFolder(pid);
  const secHead = target.closest('.sec-head');
  if (secHead) {
    if (target.closest('.sa')) return;
    const sec = secHead.parentElement!;
    const collapsed = sec.classList.toggle('collapsed');
    sec.setAttribute('aria-expanded', String(!collapsed));
    return;
  }
  const archHead = target.closest<HTMLElement>('.arch-head');
  if (archHead) {
    const list = archHead.nextElementSibling as HTMLElement;
    list.hidden = !list.hidden;
    archHead.setAttribute('aria-expanded', String(!list.hidden));
    return;
  }
  const row = target.closest<HTMLElement>('.task');
  if (row) {
    const tid = row.dataset['task']!;
    const act = target.closest<HTMLElement>('.ta');
    if (act) {
      void taskAction(tid, act.dataset['act'] as keyof typeof taskActions | 'delete');
      return;
    }
    const cfg = target.closest('.t-cfg');
    if (cfg) {
      const t = taskById(tid);
      if (t?.collaboration) emit('task:select', tid);
      else emit('picker:open', { forProject: '', taskId: tid, anchor: cfg });
      return;
    }
    emit('task:select', tid);
    return;
  }
  const root = target.closest<HTMLElement>('.droot');
  if (root) {
    const collapsed = root.classList.toggle('collapsed');
    const entries = proj.querySelector<HTMLElement>(`.dentries[data-dir="${CSS.escape(root.dataset['dir']!)}"]`);
    if (entries) entries.hidden = collapsed;
    return;
  }
  const more = target.closest<HTMLElement>('.dnode.more');
  if (more) return void openMore(pid, more.dataset['dir']!, more.dataset['folder']!, Number(more.dataset['from']));
  const f = target.closest<HTMLElement>('.dnode.file');
  if (f) {
    emit('file:open', {
      projectId: pid,
      dirId: f.dataset['dir'],
      rel: f.dataset['rel'],
      name: f.dataset['name'],
      kind: f.dataset['kind'] || 'text',
    });
  }
}

// Lists what a "more" entry of a folder tree left out, in its place.
async function openMore(projectId: string, dirId: string, folder: string, from: number): Promise<void> {
  try {
    const more = ((await FileService.TreeMore(projectId, dirId, folder, from)) ?? []) as unknown as Entry[];
    const tree = (pageState.trees[projectId] ?? []).find((t) => t.dir.id === dirId);
    if (!tree) return;
    tree.entries = withMore(tree.entries ?? [], folder, from, more);
    renderSidebar();
  } catch (err) {
    failureToast(err);
  }
}

function onSidebarMenu(e: MouseEvent): void {
  const root = (e.target as HTMLElement).closest<HTMLElement>('.droot');
  const p = projectById(root?.closest<HTMLElement>('.proj')?.dataset['proj'] ?? '');
  if (!root || !p) return;
  e.preventDefault();
  const dir = (p.dirs ?? []).find((d) => d.id === root.dataset['dir']);
  if (dir) folderMenu(p, dir, e.clientX, e.clientY);
}

// Expands a project: its body is drawn now, and its tasks loaded first when
// they have not arrived yet.
function openProject(p: Project): void {
  setProjectOpen(p.id, true);
  renderSidebar();
  if (!pageState.tasks[p.id]) {
    void loadTasks(p.id)
      .then(renderSidebar)
      .catch(failureToast);
  }
}

// Dragging a project's splitter gives the tasks section a fixed height.
function onSplitterDown(down: PointerEvent): void {
  const splitter = (down.target as HTMLElement).closest<HTMLElement>('.splitter');
  const proj = splitter?.closest<HTMLElement>('.proj');
  if (!splitter || !proj) return;
  const body = proj.querySelector<HTMLElement>('.proj-body')!;
  const tasks = proj.querySelector<HTMLElement>('.sec[data-sec="tasks"]')!;
  const files = proj.querySelector<HTMLElement>('.sec[data-sec="files"]')!;
  down.preventDefault();
  const start = tasks.getBoundingClientRect().height;
  const y0 = down.clientY;
  splitter.classList.add('drag');
  splitter.setPointerCapture(down.pointerId);
  const move = (e: PointerEvent): void => {
    const h = Math.max(70, Math.min(start + e.clientY - y0, body.clientHeight - 110));
    tasks.style.flex = `0 0 ${h}px`;
    files.style.flex = '1 1 0';
  };
  const up = (): void => {
    splitter.classList.remove('drag');
    splitter.removeEventListener('pointermove', move);
    splitter.removeEventListener('pointerup', up);
  };
  splitter.addEventListener('pointermove', move);
  splitter.addEventListener('pointerup', up);
}

function newTask(projectId: string): void {
  promptDialog(translate('task.new'), [{ key: 'title', label: translate('task.title') }], translate('dlg.create'), async (v) => {
    try {
      const t = (await TaskService.Create(projectId, v['title'] ?? '')) as unknown as TaskView;
      await loadTasks(projectId);
      setState('curProject', projectId);
      setProjectOpen(projectId, true);
      renderSidebar();
      emit('task:select', t.id);
    } catch (err) {
      failureToast(err);
    }
  });
}

async function taskAction(taskId: string, act: keyof typeof taskActions | 'delete'): Promise<void> {
  const t = taskById(taskId);
  if (!t) return;
  if (act === 'delete') {
    deleteTask(t);
    return;
  }
  const a = taskActions[act];
  try {
    await TaskService.Transition(taskId, a.state);
    await loadTasks(t.projectId);
    renderSidebar();
    emit('task:changed', taskId);
    iconToast(a.icon, html`<b>${t.title}</b> ${translate(a.done)}`, 2000);
  } catch (err) {
    failureToast(err);
  }
}

function deleteTask(t: TaskView): void {
  openDialog({
    title: html`${translate('dlg.deleteTitle')}`,
    msg: html`${translate('dlg.deleteMsg')}：<b>${t.title}</b>？`,
    warn: html`${translate('dlg.deleteWarn')}`,
    actions: [
      { label: translate('dlg.cancel') },
      {
        label: translate('dlg.delete'),
        cls: 'danger',
        onClick: async () => {
          try {
            await TaskService.Delete(t.id, true);
            await loadTasks(t.projectId);
            renderSidebar();
            if (pageState.curTask === t.id) {
              setState('curTask', '');
              const next = (pageState.tasks[t.projectId] ?? []).find((x) => x.state !== 'archived');
              emit('task:select', next?.id ?? '');
            }
            toast(html`<span class="ti danger">${iconHtml('trash')}</span><span><b>${t.title}</b> ${translate('tip.deleted')}</span>`, 2200);
          } catch (err) {
            failureToast(err);
          }
        },
      },
    ],
  });
}

// ---- folders ----

async function addFolder(projectId: string): Promise<void> {
  const path = await pickFolder(translate('dir.addTitle'));
  if (!path) return;
  try {
    const dir = (await ProjectService.AddDir(projectId, path)) as unknown as ProjectDir;
    await loadProjects();
    await loadTrees(projectId);
    renderSidebar();
    iconToast('folder', html`${translate('dir.added')}：<b>${dir.label || dir.path}</b>`);
  } catch (err) {
    failureToast(err);
  }
}

function folderMenu(p: Project, dir: ProjectDir, x: number, y: number): void {
  for (const el of document.querySelectorAll('.ctxmenu')) el.remove();
  const menu = document.createElement('div');
  menu.className = 'ctxmenu';
  setHtml(menu, html`<button data-a="refresh">${translate('dir.refresh')}</button><button data-a="open">${translate('dir.openExplorer')}</button><div class="sep"></div><button data-a="remove" class="danger">${translate('dir.remove')}</button>`);
  document.body.appendChild(menu);
  const r = menu.getBoundingClientRect();
  menu.style.left = `${Math.min(x, window.innerWidth - 215)}px`;
  menu.style.top = `${Math.max(4, Math.min(y, window.innerHeight - r.height - 8))}px`;
  menu.addEventListener('click', (e) => {
    const a = (e.target as HTMLElement).closest<HTMLElement>('button')?.dataset['a'];
    menu.remove();
    if (a === 'refresh') void loadTrees(p.id).then(renderSidebar);
    else if (a === 'open') FileService.OpenDir(p.id, dir.id).catch(failureToast);
    else if (a === 'remove') removeFolder(p, dir);
  });
  setTimeout(() => document.addEventListener('click', () => menu.remove(), { once: true }));
}

function removeFolder(p: Project, dir: ProjectDir): void {
  const label = dir.label || dir.path;
  openDialog({
    title: html`${translate('dir.remove')} · ${label}`,
    msg: html`${translate('dir.removeConfirm')}`,
    actions: [
      { label: translate('dlg.cancel') },
      {
        label: translate('dir.remove'),
        cls: 'danger',
        onClick: async () => {
          closeDocsOfFolder(p.id, dir.id);
          try {
            await ProjectService.RemoveDir(p.id, dir.id);
            await loadProjects();
            await loadTrees(p.id);
            renderSidebar();
            iconToast('folder', html`${translate('dir.removed')}：<b>${dir.label}</b>`);
          } catch (err) {
            failureToast(err);
          }
        },
      },
    ],
  });
}

// ---- project settings ----

function modeBadge(p: Project): Html {
  const pm = projectMode(p);
  const v = pageState.wm[p.id];
  const badge: HtmlValue[] = [html`<span class="wmb${pm.mode === 'M1' ? ' m1' : ''}">${pm.mode} ${modeText(pm.mode)}`];
  if (pm.mode === 'M1') {
    badge.push(html` · <span class="rdot route-${pm.route}"></span>${routeText(pm.route)} · ${pm.concurrency}`);
  }
  badge.push(html`</span>`);
  if (pm.mode === 'M1' && (v?.isolation ?? []).length > 0) {
    badge.push(html`<span class="wmrisk" title="${translate('wm.riskV15')}">⚠</span>`);
  }
  return html`${badge}`;
}

const egressValues = ['forbidden', 'ask', 'allowed'] as const;
const egressTexts = {
  forbidden: ['eg.forbidden', 'eg.forbiddenTip'],
  ask: ['eg.ask', 'eg.askTip'],
  allowed: ['eg.allowed', 'eg.allowedTip'],
} as const;

function egressButtons(current: string): Html {
  return html`${egressValues
    .map((v) => html`<button data-eg="${v}" class="${v === current ? 'on' : ''}" title="${translate(egressTexts[v][1])}">${translate(egressTexts[v][0])}</button>`)}`;
}

export function openProjectSettings(p: Project, gear: HTMLElement): void {
  closePopups();
  const overlay = document.createElement('div');
  overlay.className = 'overlay clear';
  const pop = document.createElement('div');
  pop.className = 'popover pcfg';
  const m = modelById(p.mainEngine?.model ?? '');
  const model = p.mainEngine?.model
    ? html`<span class="vdot" style="background:${vendorColor(p.mainEngine.vendor)}"></span>${modelName(m, p.mainEngine.model)} · ${speedText(p.mainEngine.speed)}`
    : html`${translate('p.noMainTip')}`;
  setHtml(pop, html`<div class="pc-title">${translate('p.cfgTitle')} · ${p.name}</div><button class="proj-model" data-tip="tip.mainModel"><span>${translate('p.mainModel')}</span>${model}<span class="caret">▼</span></button><button class="proj-wm" data-tip="tip.wm"><span>${translate('wm.title')}</span>${modeBadge(p)}<span class="caret">▼</span></button><div class="eg-seg"><span>${translate('eg.projTitle')}</span><span class="seg">${egressButtons(p.egress || 'ask')}</span></div>`);
  const close = (): void => {
    overlay.remove();
    pop.remove();
  };
  overlay.addEventListener('click', close);
  document.body.append(overlay, pop);
  applyIcons(pop);
  pop.style.maxHeight = `${window.innerHeight - 16}px`;
  const g = gear.getBoundingClientRect();
  const r = pop.getBoundingClientRect();
  pop.style.left = `${Math.max(8, Math.min(g.right - r.width, window.innerWidth - r.width - 8))}px`;
  pop.style.top = `${Math.max(8, Math.min(g.bottom + 6, window.innerHeight - r.height - 8))}px`;
  pop.querySelector('.proj-model')!.addEventListener('click', () => {
    close();
    emit('picker:open', { forProject: p.id, taskId: '', anchor: gear });
  });
  pop.querySelector('.proj-wm')!.addEventListener('click', () => void openWorkModeDialog(p));
  for (const b of pop.querySelectorAll<HTMLButtonElement>('.eg-seg button')) {
    b.addEventListener('click', async () => {
      const mark = (value: string): void => {
        for (const x of pop.querySelectorAll<HTMLElement>('.eg-seg button')) x.classList.toggle('on', x.dataset['eg'] === value);
      };
      mark(b.dataset['eg']!);
      try {
        setState('egress', (await EgressService.SetProject(p.id, b.dataset['eg']!)) as Record<string, unknown>);
        emit('projects:reload', p.id);
      } catch (err) {
        // The policy in force stays marked.
        mark(p.egress || 'ask');
        failureToast(err);
      }
    });
  }
}

// ---- new project ----

export function openNewProjectDialog(): void {
  const b = pageState.boot;
  let root = '';
  let busy = false;
  const routes = html`${(['fast', 'acc', 'eco'] as const)
    .map((r) => html`<option value="${r}"${r === 'eco' ? ' selected' : ''}>${routeText(r)}</option>`)}`;
  const d = openDialog({
    title: html`${translate('proj.new')}`,
    width: 520,
    cls: 'project-dialog',
    msg:
      html`<div class="np"><label class="pf-row"><span>${translate('proj.name')}</span><input id="npName" autocomplete="off" spellcheck="false"></label><div class="pf-row"><span>${translate('proj.dir')}</span><span class="np-dir"><span id="npRoot" class="muted">${translate('proj.rootPh')}</span><button id="npPick">${translate('proj.pickDir')}</button><button id="npClear" disabled>${translate('proj.clearDir')}</button></span></div><label class="pf-row"><span>${translate('wm.title')}</span><select id="npMode"><option value="M0">M0 · ${translate('wm.m0')}</option><option value="M1">M1 · ${translate('wm.m1')}</option></select></label><label class="pf-row" id="npRouteRow" hidden><span>${translate('wm.routeDefault')}</span><select id="npRoute">${routes}</select></label></div>`,
    actions: [{ label: translate('dlg.cancel') }],
  });
  const pop = d.popover;
  // The create button stays open on failure, so it is not a closing action.
  const create = document.createElement('button');
  create.className = 'primary';
  create.textContent = translate('dlg.create');
  pop.querySelector('.da')!.appendChild(create);
  const name = pop.querySelector<HTMLInputElement>('#npName')!;
  const rootEl = pop.querySelector<HTMLElement>('#npRoot')!;
  const clear = pop.querySelector<HTMLButtonElement>('#npClear')!;
  const mode = pop.querySelector<HTMLSelectElement>('#npMode')!;
  const route = pop.querySelector<HTMLSelectElement>('#npRoute')!;
  const showRoot = (): void => {
    rootEl.textContent = root || translate('proj.rootPh');
    rootEl.classList.toggle('muted', !root);
    clear.disabled = !root;
  };
  pop.querySelector('#npPick')!.addEventListener('click', async () => {
    const path = await pickFolder(translate('proj.new'), true);
    if (path) {
      root = path;
      showRoot();
    }
  });
  clear.addEventListener('click', () => {
    root = '';
    showRoot();
  });
  mode.addEventListener('change', () => {
    pop.querySelector<HTMLElement>('#npRouteRow')!.hidden = mode.value !== 'M1';
  });
  const submit = async (): Promise<void> => {
    const n = name.value.trim();
    if (!n) {
      name.focus();
      return;
    }
    if (busy) return;
    busy = true;
    try {
      const created = (await ProjectService.CreateWithMode(
        n,
        root,
        { vendor: '', model: '', speed: 'std', accountId: '' },
        mode.value,
        route.value,
        b?.defaultConcurrency || 2,
      )) as unknown as Project;
      closePopups();
      setState('curProject', created.id);
      setProjectOpen(created.id, true);
      emit('projects:reload', created.id);
    } catch (err) {
      failureToast(err);
    } finally {
      busy = false;
    }
  };
  create.addEventListener('click', () => void submit());
  pop.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || composing(e) || !(e.target instanceof HTMLInputElement)) return;
    e.preventDefault();
    void submit();
  });
  name.focus();
}

export function startSidebar(): void {
  on('sidebar:render', () => renderSidebar());
  const projs = byId('projs');
  projs?.addEventListener('click', onSidebarClick);
  projs?.addEventListener('contextmenu', onSidebarMenu);
  projs?.addEventListener('pointerdown', onSplitterDown);
  on('task:select', (id: string) => void selectTask(id ?? ''));
}
