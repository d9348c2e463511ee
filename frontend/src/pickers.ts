// The model picker (vendor account, model and speed of a task or of a
// project's main engine) and the route picker of a task in work mode M1.
import { ProjectService, TaskService, WorkModeService } from './api';
import { emit, on } from './bus';
import { bindingChoice, placePicker, tagWord } from './pickers-model';
import {
  accountById,
  authBadge,
  blockedReason,
  channelBadge,
  currentTask,
  modelById,
  modelName,
  pageState,
  projectById,
  quotaText,
  routeDescription,
  routeText,
  speedDescription,
  speedIcon,
  speedOrder,
  speedText,
  taskById,
  usableModels,
  vendorById,
  vendorColor,
  type Binding,
  type Model,
  type Project,
  type TaskView,
} from './state';
import { escapeHtml as esc, translate } from './texts';
import { byId, closePopups, failureToast, iconHtml, iconToast, openDialog, toast } from './ui';

interface Target {
  project?: Project;
  task?: TaskView;
}

function currentBinding(t: Target): Binding | undefined {
  return t.project ? t.project.mainEngine : t.task?.effective;
}

function tagHtml(tag: string): string {
  const cls = tag === 'cheap' || tag === 'fast' || tag === 'long' ? ` ${tag}` : '';
  return `<span class="tag${cls}">${esc(tagWord(tag, pageState.boot?.locale ?? 'zh'))}</span>`;
}

function rowHtml(m: Model, acctId: string, cur: Binding | undefined): string {
  const a = accountById(acctId)!;
  const blocked = blockedReason(a);
  const isCur = cur?.model === m.id && cur?.accountId === a.id;
  const cls = `popt${isCur ? ' cur' : ''}${blocked ? ' blocked' : ''}`;
  const tags = (m.tags ?? []).map(tagHtml).join('');
  const def = a.defaultModel === m.id ? `<span class="tag def" title="${esc(translate('am.default'))}">${esc(translate('sw.default'))}</span>` : '';
  const mid = m.custom ? `<span class="pmid">${esc(m.modelId ?? '')}</span>` : '';
  const ctx = m.contextK ? `${m.contextK}k` : '—';
  const price = m.priceNote ? `<b>${esc(m.priceNote)}</b>/1M` : '<b>—</b>';
  return (
    `<div class="${cls}" data-model="${esc(m.id)}" data-acct="${esc(a.id)}" data-vendor="${esc(m.vendor)}"${blocked ? ` title="${esc(blocked)}"` : ''}>` +
    `<span class="vdot" style="background:${esc(vendorColor(m.vendor))}"></span>` +
    `<div class="pmain"><div class="pname">${esc(modelName(m))} ${tags}${def}${mid}</div>` +
    `<div class="psub muted">${esc(a.name)} ${channelBadge(a.channel)}${authBadge(a)} · ${esc(quotaText(a))} · ${esc(ctx)}</div></div>` +
    `<span class="pprice">${price}</span></div>`
  );
}

function pickerHtml(t: Target, cur: Binding | undefined, speed: string): string {
  const forProject = !!t.project;
  let head = `<div class="picker-head"><b>${esc(translate(forProject ? 'sw.titleProj' : 'sw.title'))}</b>`;
  head += `<div class="muted small">✓ ${esc(translate(forProject ? 'sw.projNote' : 'sw.keep'))}</div>`;
  if (!forProject && t.task?.defaulted) head += `<div class="warn-text small">${esc(translate('sw.usingDefault'))}</div>`;
  if (pageState.catalog.sample) head += `<div class="warn-text small">${esc(translate('catalog.sample'))}</div>`;
  head += '</div>';
  let body = '<div class="picker-body">';
  for (const v of pageState.catalog.vendors) {
    body += `<div class="pgroup">${esc(v.name)}</div>`;
    const accounts = pageState.accounts.filter((a) => a.vendor === v.id);
    if (accounts.length === 0) {
      body += `<div class="empty">${esc(translate('acct.none'))}</div>`;
      continue;
    }
    for (const a of accounts) {
      if (a.pending) continue;
      const models = usableModels(a);
      if (models.length === 0) {
        body += `<div class="empty">${esc(a.name)} · ${esc(translate('acct.noModelsTip'))}</div>`;
        continue;
      }
      body += models.map((m) => rowHtml(m, a.id, cur)).join('');
    }
  }
  body += '</div>';
  const curModel = modelById(cur?.model ?? '');
  const offered = curModel?.speeds ?? null;
  const speeds = speedOrder
    .map((s) => {
      const ok = !curModel || !offered || offered.length === 0 || offered.includes(s);
      if (!ok) {
        return `<button class="speed-opt off" disabled title="${esc(translate('sw.speedNA'))}" data-speed="${s}">${iconHtml(speedIcon(s))}${esc(speedText(s))}<small>${esc(translate('sw.speedNA'))}</small></button>`;
      }
      return `<button class="speed-opt" data-speed="${s}" aria-pressed="${s === speed}">${iconHtml(speedIcon(s))}${esc(speedText(s))}<small>${esc(speedDescription(s))}</small></button>`;
    })
    .join('');
  const row = `<div class="speed-row"><span>${esc(translate('sw.speed'))}</span>${speeds}</div>`;
  const foot = `<div class="picker-foot"><span class="kbd">Esc</span><span class="spacer"></span><span class="muted small">${esc(translate(forProject ? 'sw.projLevel' : 'sw.memo'))}</span></div>`;
  return `<div class="picker">${head}${body}${row}${foot}</div>`;
}

export function openModelPicker(t: Target, anchor?: HTMLElement | null): void {
  if (pageState.catalog.vendors.length === 0 || (!t.project && !t.task)) return;
  closePopups();
  const cur = currentBinding(t);
  let speed = cur?.speed || 'std';
  const overlay = document.createElement('div');
  overlay.className = 'overlay clear';
  const pop = document.createElement('div');
  pop.className = 'popover';
  overlay.addEventListener('click', () => {
    overlay.remove();
    pop.remove();
  });
  document.body.append(overlay, pop);
  const fromSwitch = !anchor && !t.project;
  const at = anchor ?? (t.project ? document.querySelector<HTMLElement>(`#projs .proj[data-proj="${CSS.escape(t.project.id)}"] .p-cfg`) : null) ?? byId('btnSwitch');
  const draw = (): void => {
    pop.innerHTML = pickerHtml(t, cur, speed);
    const r = at?.getBoundingClientRect() ?? new DOMRect(12, 12, 0, 0);
    const place = placePicker({ left: r.left, top: r.top, bottom: r.bottom }, { width: window.innerWidth, height: window.innerHeight }, fromSwitch);
    pop.style.left = `${place.left}px`;
    if (place.bottom !== undefined) {
      pop.style.top = '';
      pop.style.bottom = `${place.bottom}px`;
    } else {
      pop.style.bottom = '';
      pop.style.top = `${place.top}px`;
    }
    for (const b of pop.querySelectorAll<HTMLButtonElement>('.speed-opt:not(.off)')) {
      b.addEventListener('click', () => {
        speed = b.dataset['speed']!;
        draw();
      });
    }
    for (const row of pop.querySelectorAll<HTMLElement>('.popt')) {
      row.addEventListener('click', () => void choose(t, row, speed));
    }
  };
  draw();
}

async function choose(t: Target, row: HTMLElement, speed: string): Promise<void> {
  const a = accountById(row.dataset['acct']!);
  if (!a) return;
  const reason = blockedReason(a);
  if (reason) {
    toast(`<span class="ti err">!</span><span>${esc(reason)}</span>`);
    return;
  }
  const m = modelById(row.dataset['model']!) ?? usableModels(a).find((x) => x.id === row.dataset['model']);
  const binding = bindingChoice(row.dataset['vendor']!, row.dataset['model']!, a.id, m?.speeds ?? null, speed);
  closePopups();
  if (t.project) {
    try {
      await ProjectService.SetMainEngine(t.project.id, binding);
      emit('projects:reload');
      toast(`<span class="ti">◆</span><span>${esc(translate('p.mainModel'))} → <b>${esc(modelName(m, binding.model))}</b></span>`);
    } catch (err) {
      failureToast(err);
    }
    return;
  }
  const task = t.task!;
  const eff = task.effective;
  if (eff && eff.model === binding.model && eff.accountId === binding.accountId && eff.speed === binding.speed && !task.inherited && !task.defaulted) return;
  if (eff && eff.vendor && eff.vendor !== binding.vendor) {
    const cli = (v: string): string => vendorById(v)?.cli || v;
    openDialog({
      title: `⚠ ${esc(translate('x.dTitle'))}（${esc(cli(eff.vendor))} → ${esc(cli(binding.vendor))}）`,
      msg:
        `<div class="xkeep">✓ <b>${esc(translate('c.ctxKept'))}</b> · ${esc(translate('x.dKeep'))}</div>` +
        `<div class="xnote">${esc(translate('x.note'))}</div>`,
      actions: [{ label: translate('dlg.cancel') }, { label: translate('x.dGo'), cls: 'primary', onClick: () => void switchEngine(task, binding) }],
    });
    return;
  }
  await switchEngine(task, binding);
}

function bindingParts(b: Binding | undefined, withIds: boolean): string {
  if (!b) return '—';
  const m = modelById(b.model);
  const model = m?.name || (withIds ? b.model : '') || '—';
  const acct = accountById(b.accountId)?.name || (withIds ? b.accountId : '') || '—';
  return [model, b.speed ? speedText(b.speed) : '—', acct].join(' · ');
}

async function switchEngine(task: TaskView, binding: Binding): Promise<void> {
  const before = task.effective;
  try {
    await TaskService.SwitchEngine(task.id, binding);
  } catch (err) {
    failureToast(err);
    return;
  }
  emit('task:changed', task.id);
  const now = bindingParts(binding, true);
  if (pageState.curTask === task.id) {
    const flow = byId('chatFlow');
    if (flow) {
      const mark = document.createElement('div');
      mark.className = 'switch-mark';
      mark.innerHTML =
        `<span class="line"></span><span class="badge"><span class="from">${esc(bindingParts(before, false))}</span>` +
        `<span class="arrow">⇄</span><span class="to">${esc(now)}</span>` +
        `<span class="keep">✓ ${esc(translate('c.ctxKept'))} ${task.messages ?? 0}</span></span><span class="line"></span>`;
      flow.appendChild(mark);
      mark.scrollIntoView({ behavior: 'smooth', block: 'center' });
    }
  }
  toast(`<span class="ti">✓</span><span><b>${esc(now)}</b><br><small class="muted">${esc(translate('c.ctxKept'))} · ${esc(translate('sw.memo'))}</small></span>`);
}

// ---- the route picker ----

export function openRoutePicker(task: TaskView): void {
  const wm = pageState.wm[task.projectId];
  const def = wm?.routeDefault || 'eco';
  const cur = task.routeOverride || def;
  const opts = (['fast', 'acc', 'eco'] as const)
    .map((r) => {
      const isDef = r === def ? `（${esc(translate('wm.default'))}）` : '';
      return (
        `<div class="opt route-${r}${r === cur ? ' sel' : ''}" data-route="${r}"><span class="rdot"></span>` +
        `<b>${esc(routeText(r))}</b>${isDef}<div class="muted small">${esc(routeDescription(r))}</div></div>`
      );
    })
    .join('');
  const inherit =
    `<div class="opt inh${task.routeOverride ? '' : ' sel'}" data-route=""><b>${esc(translate('route.inheritOpt'))}</b>` +
    `<div class="muted small">${esc(translate('wm.inheritTip'))} · ${esc(routeText(def))}</div></div>`;
  const d = openDialog({
    title: `${esc(translate('route.pick'))} · ${esc(task.title)}`,
    msg: `<div class="route-opts">${opts}${inherit}</div>`,
    cls: 'wide',
    at: () => ({ left: (window.innerWidth - Math.min(520, 0.92 * window.innerWidth)) / 2, top: 0.2 * window.innerHeight }),
    actions: [{ label: translate('wm.cancel') }],
  });
  for (const o of d.popover.querySelectorAll<HTMLElement>('.opt')) {
    o.addEventListener('click', () => void setRoute(task, o.dataset['route']!));
  }
}

async function setRoute(task: TaskView, route: string): Promise<void> {
  try {
    const view = (await WorkModeService.SetTaskRoute(task.id, route, task.budgetCap || 0)) as { route?: string; inherited?: boolean };
    closePopups();
    emit('route:changed', task.id);
    const r = view.route || 'eco';
    const inh = view.inherited ? `（${esc(translate('wm.inherit'))}）` : '';
    iconToast(
      'split',
      `<b>${esc(task.title)}</b> → <span class="rdot route-${esc(r)}"></span>${esc(routeText(r))}${inh} · ${esc(translate('route.switched'))}`,
      3000,
    );
  } catch (err) {
    failureToast(err);
  }
}

export function startModelPicker(): void {
  byId('btnSwitch')?.addEventListener('click', () => {
    const task = currentTask();
    if (task) openModelPicker({ task, project: undefined });
  });
  byId('btnRoute')?.addEventListener('click', () => {
    const task = currentTask();
    if (task) openRoutePicker(task);
  });
  on('picker:open', (o: { forProject?: string; taskId?: string; anchor?: HTMLElement | null }) => {
    if (o.forProject) {
      const project = projectById(o.forProject);
      if (project) openModelPicker({ project }, o.anchor);
      return;
    }
    const task = taskById(o.taskId || pageState.curTask);
    if (task) openModelPicker({ task }, o.anchor);
  });
}
