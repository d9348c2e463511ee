// The work-mode dialog of a project: M0 or M1, and for M1 the default
// route, the concurrency and the budget caps; switching asks first when
// tasks would be affected.
import { WorkModeService } from './api';
import { emit } from './bus';
import { loadWorkMode } from './data';
import { parseError } from './errors';
import { html, type Html, type HtmlValue } from './html';
import { blockRunText, decisionText, typedCap, typedConcurrency, workModeStart, writeScopeText, type WorkModeValues } from './sidebar-model';
import { modeText, pageState, routeDescription, routeText, setProjectState, type Project, type WorkModeView } from './state';
import { translate, translateWith } from './texts';
import { closePopups, errorToast, iconToast, openDialog } from './ui';

function workModeBody(p: Project, v: WorkModeView | undefined, s: WorkModeValues, max: number): Html {
  const isolation = v?.isolation ?? [];
  const opt = (mode: 'M0' | 'M1'): Html => {
    const risk =
      mode === 'M1' && isolation.length > 0
        ? html`<div class="risk">${translate('wm.riskV15')} ${isolation.map((w) => w.vendor).join(' · ')}</div>`
        : '';
    const [t, d] = mode === 'M1' ? [translate('wm.m1'), translate('wm.m1D')] : [translate('wm.m0'), translate('wm.m0D')];
    return html`<button class="wm-opt${s.mode === mode ? ' sel' : ''}" data-mode="${mode}"><b>${mode} ${t}</b><div class="muted">${d}</div>${risk}</button>`;
  };
  const body: HtmlValue[] = [html`<div class="wm-opts">${opt('M0')}${opt('M1')}</div>`];
  if (s.mode === 'M1') {
    const routes = html`${(['fast', 'acc', 'eco'] as const)
      .map(
        (r) =>
          html`<button class="rbtn route-${r}${s.route === r ? ' sel' : ''}" data-route="${r}" title="${routeDescription(r)}"><span class="rdot route-${r}"></span>${routeText(r)}</button>`,
      )}`;
    body.push(html`<div class="wm-row"><span>${translate('wm.routeDefault')}</span><span class="routes">${routes}</span></div><div class="wm-row"><span>${translate('wm.decision')}</span><span>${decisionText(v?.decisionRuntime ?? '')}</span></div><div class="wm-row"><span>${translate('wm.writeScope')}</span><span>${writeScopeText(v)}</span></div><div class="wm-row"><span>${translate('wm.conc')}</span><span><input id="wmConc" type="number" min="1" max="${max}" value="${s.concurrency}"> <small class="muted">${translate('wm.concNote')}</small></span></div><div class="wm-row"><span>${translate('wm.budget')}</span><span><input id="wmBudget" type="number" min="0" step="1" value="${s.budgetCap}"> <small class="muted">${translate('wm.noCap')}</small></span></div><div class="wm-row"><span>${translate('wm.subCap')}</span><span><input id="wmSubCap" type="number" min="0" step="0.5" value="${s.subtaskCap}"> <small class="muted">${translate('wm.noCap')}</small></span></div>`);
  }
  body.push(html`<div class="wm-row affect">${translate('wm.affect')}：<b>${s.affectedTasks}</b></div>`);
  return html`${body}`;
}

// Tasks start and stop without a word to the work-mode view, so the dialog
// reads it afresh (a failure keeps the view as loaded).
export async function openWorkModeDialog(p: Project): Promise<void> {
  await loadWorkMode(p.id);
  const b = pageState.boot;
  const v = pageState.wm[p.id];
  const max = b?.maxConcurrency || 8;
  const s = workModeStart(p, v, (pageState.tasks[p.id] ?? []).length, b?.defaultConcurrency || undefined);
  const title = html`${translate('wm.dialogTitle')} · ${p.name}`;
  const at = (): { left: number; top: number } => ({
    left: (window.innerWidth - Math.min(560, 0.92 * window.innerWidth)) / 2,
    top: 0.18 * window.innerHeight,
  });
  if (s.runningTasks > 0) {
    openDialog({
      title,
      msg: html`${blockRunText(s.runningTasks)}`,
      cls: 'wide',
      at,
      actions: [{ label: translate('wm.ok') }],
    });
    return;
  }
  const draw = (): void => {
    const d = openDialog({
      title,
      msg: html`<div class="wm-body">${workModeBody(p, v, s, max)}</div>`,
      cls: 'wide',
      at,
      actions: [
        { label: translate('wm.cancel') },
        {
          label: translate('wm.confirm'),
          cls: 'primary',
          onClick: () => {
            if (s.mode === 'M1') {
              s.concurrency = typedConcurrency(conc, max);
              s.budgetCap = typedCap(budget);
              s.subtaskCap = typedCap(subCap);
            }
            void setWorkMode(p, s, false);
          },
        },
      ],
    });
    let conc = String(s.concurrency);
    let budget = String(s.budgetCap);
    let subCap = String(s.subtaskCap);
    const input = (id: string, set: (x: string) => void): void => {
      const el = d.popover.querySelector<HTMLInputElement>(`#${id}`);
      el?.addEventListener('input', () => set(el.value));
    };
    input('wmConc', (x) => (conc = x));
    input('wmBudget', (x) => (budget = x));
    input('wmSubCap', (x) => (subCap = x));
    for (const o of d.popover.querySelectorAll<HTMLElement>('.wm-opt')) {
      o.addEventListener('click', () => {
        s.mode = o.dataset['mode']!;
        draw();
      });
    }
    for (const r of d.popover.querySelectorAll<HTMLElement>('.rbtn')) {
      r.addEventListener('click', () => {
        s.route = r.dataset['route']!;
        draw();
      });
    }
  };
  draw();
}

async function setWorkMode(p: Project, s: WorkModeValues, confirm: boolean): Promise<void> {
  try {
    const view = (await WorkModeService.Set(p.id, s.mode, s.route, s.concurrency, s.budgetCap, s.subtaskCap, confirm)) as unknown as WorkModeView;
    setProjectState('wm', p.id, view);
    closePopups();
    emit('wm:changed', p.id);
    const risk = view.mode === 'M1' && (view.isolation ?? []).length > 0 ? html`<br>⚠ ${translate('wm.riskV15')}` : '';
    iconToast('split', html`${translate('wm.switched')}：<b>${p.name} → ${view.mode} ${modeText(view.mode)}</b>${risk}`, 5000);
  } catch (err) {
    const e = parseError(err);
    if (e.code === 'ZEK_NEED_CONFIRM') {
      openDialog({
        title: html`${translate('wm.confirm')}`,
        msg: html`${translateWith('wm.confirmMsg', { n: s.affectedTasks })}`,
        actions: [
          { label: translate('wm.cancel') },
          { label: translate('wm.confirm'), cls: 'primary', onClick: () => void setWorkMode(p, s, true) },
        ],
      });
    } else if (e.code === 'ZEK_BUSY') {
      openDialog({ title: html`${translate('err.busy')}`, msg: html`${e.message}`, actions: [{ label: translate('wm.ok') }] });
    } else {
      errorToast(e.code, e.message);
    }
  }
}
