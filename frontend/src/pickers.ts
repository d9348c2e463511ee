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
import { html, setHtml, type Html, type HtmlValue } from './html';
import { translate } from './texts';
import { byId, closePopups, failureToast, iconHtml, iconToast, openDialog, toast } from './ui';

interface Target {
  project?: Project;
  task?: TaskView;
}

function currentBinding(t: Target): Binding | undefined {
  return t.project ? t.project.mainEngine : t.task?.effective;
}

function tagHtml(tag: string): Html {
  const cls = tag === 'cheap' || tag === 'fast' || tag === 'long' ? ` ${tag}` : '';
  return html`<span class="tag${cls}">${tagWord(tag, pageState.boot?.locale ?? 'zh')}</span>`;
}

function rowHtml(m: Model, acctId: string, cur: Binding | undefined): Html {
  const a = accountById(acctId)!;
  const blocked = blockedReason(a);
  const isCur = cur?.model === m.id && cur?.accountId === a.id;
  const cls = `popt${isCur ? ' cur' : ''}${blocked ? ' blocked' : ''}`;
  const tags = html`${(m.tags ?? []).map(tagHtml)}`;
  const def = a.defaultModel === m.id ? html`<span class="tag def" title="${translate('am.default')}">${translate('sw.default')}</span>` : '';
  const mid = m.custom ? html`<span class="pmid">${m.modelId ?? ''}</span>` : '';
  const ctx = m.contextK ? `${m.contextK}k` : '—';
  const price = m.priceNote ? html`<b>${m.priceNote}</b>/1M` : html`<b>—</b>`;
  return (
    html`<div class="${cls}" data-model="${m.id}" data-acct="${a.id}" data-vendor="${m.vendor}"${blocked ? html` title="${blocked}"` : ''}><span class="vdot" style="background:${vendorColor(m.vendor)}"></span><div class="pmain"><div class="pname">${modelName(m)} ${tags}${def}${mid}</div><div class="psub muted">${a.name} ${channelBadge(a.channel)}${authBadge(a)} · ${quotaText(a)} · ${ctx}</div></div><span class="pprice">${price}</span></div>`
  );
}

function pickerHtml(t: Target, cur: Binding | undefined, speed: string): Html {
  const forProject = !!t.project;
  const head: HtmlValue[] = [html`<div class="picker-head"><b>${translate(forProject ? 'sw.titleProj' : 'sw.title')}</b>`];
  head.push(html`<div class="muted small">✓ ${translate(forProject ? 'sw.projNote' : 'sw.keep')}</div>`);
  if (!forProject && t.task?.defaulted) head.push(html`<div class="warn-text small">${translate('sw.usingDefault')}</div>`);
  if (pageState.catalog.sample) head.push(html`<div class="warn-text small">${translate('catalog.sample')}</div>`);
  head.push(html`</div>`);
  const body: HtmlValue[] = [html`<div class="picker-body">`];
  for (const v of pageState.catalog.vendors) {
    body.push(html`<div class="pgroup">${v.name}</div>`);
    const accounts = pageState.accounts.filter((a) => a.vendor === v.id);
    if (accounts.length === 0) {
      body.push(html`<div class="empty">${translate('acct.none')}</div>`);
      continue;
    }
    for (const a of accounts) {
      if (a.pending) continue;
      const models = usableModels(a);
      if (models.length === 0) {
        body.push(html`<div class="empty">${a.name} · ${translate('acct.noModelsTip')}</div>`);
        continue;
      }
      body.push(html`${models.map((m) => rowHtml(m, a.id, cur))}`);
    }
  }
  body.push(html`</div>`);
  const curModel = modelById(cur?.model ?? '');
  const offered = curModel?.speeds ?? null;
  const speeds = html`${speedOrder
    .map((s) => {
      const ok = !curModel || !offered || offered.length === 0 || offered.includes(s);
      if (!ok) {
        return html`<button class="speed-opt off" disabled title="${translate('sw.speedNA')}" data-speed="${s}">${iconHtml(speedIcon(s))}${speedText(s)}<small>${translate('sw.speedNA')}</small></button>`;
      }
      return html`<button class="speed-opt" data-speed="${s}" aria-pressed="${String(s === speed)}">${iconHtml(speedIcon(s))}${speedText(s)}<small>${speedDescription(s)}</small></button>`;
    })}`;
  const row = html`<div class="speed-row"><span>${translate('sw.speed')}</span>${speeds}</div>`;
  const foot = html`<div class="picker-foot"><span class="kbd">Esc</span><span class="spacer"></span><span class="muted small">${translate(forProject ? 'sw.projLevel' : 'sw.memo')}</span></div>`;
  return html`<div class="picker">${head}${body}${row}${foot}</div>`;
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
    setHtml(pop, pickerHtml(t, cur, speed));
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
    toast(html`<span class="ti err">!</span><span>${reason}</span>`);
    return;
  }
  const m = modelById(row.dataset['model']!) ?? usableModels(a).find((x) => x.id === row.dataset['model']);
  const binding = bindingChoice(row.dataset['vendor']!, row.dataset['model']!, a.id, m?.speeds ?? null, speed);
  closePopups();
  if (t.project) {
    try {
      await ProjectService.SetMainEngine(t.project.id, binding);
      emit('projects:reload');
      toast(html`<span class="ti">◆</span><span>${translate('p.mainModel')} → <b>${modelName(m, binding.model)}</b></span>`);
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
      title: html`⚠ ${translate('x.dTitle')}（${cli(eff.vendor)} → ${cli(binding.vendor)}）`,
      msg:
        html`<div class="xkeep">✓ <b>${translate('c.ctxKept')}</b> · ${translate('x.dKeep')}</div><div class="xnote">${translate('x.note')}</div>`,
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
      setHtml(mark, html`<span class="line"></span><span class="badge"><span class="from">${bindingParts(before, false)}</span><span class="arrow">⇄</span><span class="to">${now}</span><span class="keep">✓ ${translate('c.ctxKept')} ${task.messages ?? 0}</span></span><span class="line"></span>`);
      flow.appendChild(mark);
      mark.scrollIntoView({ behavior: 'smooth', block: 'center' });
    }
  }
  toast(html`<span class="ti">✓</span><span><b>${now}</b><br><small class="muted">${translate('c.ctxKept')} · ${translate('sw.memo')}</small></span>`);
}

// ---- the route picker ----

export function openRoutePicker(task: TaskView): void {
  const wm = pageState.wm[task.projectId];
  const def = wm?.routeDefault || 'eco';
  const cur = task.routeOverride || def;
  const opts = html`${(['fast', 'acc', 'eco'] as const)
    .map((r) => {
      const isDef = r === def ? html`（${translate('wm.default')}）` : '';
      return (
        html`<div class="opt route-${r}${r === cur ? ' sel' : ''}" data-route="${r}"><span class="rdot"></span><b>${routeText(r)}</b>${isDef}<div class="muted small">${routeDescription(r)}</div></div>`
      );
    })}`;
  const inherit =
    html`<div class="opt inh${task.routeOverride ? '' : ' sel'}" data-route=""><b>${translate('route.inheritOpt')}</b><div class="muted small">${translate('wm.inheritTip')} · ${routeText(def)}</div></div>`;
  const d = openDialog({
    title: html`${translate('route.pick')} · ${task.title}`,
    msg: html`<div class="route-opts">${opts}${inherit}</div>`,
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
    const inh = view.inherited ? html`（${translate('wm.inherit')}）` : '';
    iconToast(
      'split',
      html`<b>${task.title}</b> → <span class="rdot route-${r}"></span>${routeText(r)}${inh} · ${translate('route.switched')}`,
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
