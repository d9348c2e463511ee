// The right panel: the tray of module icons, the stack of open modules, the
// dock of quota and minimised modules, and the layout record in local
// storage. Modules draw their bodies through the table filled by
// registerModule; panel-model.ts holds the rules.
import { emit, on } from './bus';
import { markdownOutline } from './markdown';
import type { MenuItem } from './menu-model';
import { arrange, htmlCopyName, layoutEntry, layoutKey, moduleIcons, panelView, parseLayout, viewKeys, type LayoutRecord, type ModuleKey, type PanelView } from './panel-model';
import { MaintenanceService } from './api';
import { loadAccounts } from './data';
import { parseError } from './errors';
import { accountById, activeDocument, authBadge, channelBadge, speedIcon, currentProject, currentTask, modelById, modelName, pageState, quotaLeft, quotaLevel, quotaText, speedText, timeOfDay, usableModels, vendorById, vendorColor, type Account } from './state';
import { html, setHtml, type Html, type HtmlValue } from './html';
import { translate } from './texts';
import { applyIcons, applyTexts, byId, failureToast, icon, iconHtml, iconToast, toast } from './ui';

export interface PanelModule {
  // The body's markup, drawn from the page state.
  draw: () => Html;
  // Binds the drawn body.
  bind?: (body: HTMLElement) => void;
}

const modules = new Map<ModuleKey, PanelModule>();

export function registerModule(key: ModuleKey, m: PanelModule): void {
  modules.set(key, m);
}

let record: LayoutRecord = {};
let view: PanelView = 'chat';

function readLayout(): LayoutRecord {
  try {
    return parseLayout(localStorage.getItem(layoutKey));
  } catch {
    return {};
  }
}

function saveLayout(): void {
  try {
    localStorage.setItem(layoutKey, JSON.stringify(record));
  } catch {
    // The page keeps working with the record in memory.
  }
}

function title(key: ModuleKey): string {
  return translate(`panel.${key}`);
}

function entry(key: ModuleKey) {
  return layoutEntry(record, key, view);
}

export function setView(type: string): void {
  view = panelView(type);
  const tray = byId('tray');
  if (tray) {
    tray.replaceChildren();
    const button = (key: ModuleKey): HTMLButtonElement => {
      const b = document.createElement('button');
      b.className = 'tray-btn';
      b.dataset['key'] = key;
      b.title = title(key);
      b.setAttribute('aria-label', title(key));
      b.setAttribute('aria-pressed', 'false');
      b.append(icon(moduleIcons[key]));
      b.addEventListener('click', () => togglePanel(key));
      return b;
    };
    for (const key of panelModules()) tray.append(button(key));
    const gap = document.createElement('div');
    gap.className = 'tray-gap';
    const sep = document.createElement('div');
    sep.className = 'tray-sep';
    tray.append(gap, sep, button('settings'));
  }
  const follow = byId('rpFollow');
  if (follow) follow.textContent = translate(view === 'md' ? 't.md' : view === 'text' ? 't.text' : 't.chat');
  drawPanel();
}

function panelModules(): ModuleKey[] {
  return viewKeys(view).filter((k) => k !== 'settings');
}

export function togglePanel(key: ModuleKey): void {
  const e = entry(key);
  e.open = !e.open;
  if (e.open) e.min = false;
  saveLayout();
  drawPanel();
}

export function closePanel(key: ModuleKey): void {
  entry(key).open = false;
  saveLayout();
  drawPanel();
  toast(html`✕ <b>${title(key)}</b> ${translate('rp.closedToast')}`);
}

export function toggleMin(key: ModuleKey): void {
  const e = entry(key);
  e.min = !e.min;
  saveLayout();
  drawPanel();
}

export function showPanel(key: string): void {
  const k = key as ModuleKey;
  const e = entry(k);
  e.open = true;
  e.min = false;
  saveLayout();
  drawPanel();
  document.querySelector(`#rpanel .rp-mod[data-key="${CSS.escape(key)}"]`)?.scrollIntoView({ block: 'nearest' });
}

export function showAll(): void {
  for (const k of viewKeys(view)) Object.assign(entry(k), { open: true, min: false });
  saveLayout();
  drawPanel();
}

export function resetLayout(): void {
  record = {};
  try {
    localStorage.removeItem(layoutKey);
  } catch {
    // Nothing stored to remove.
  }
  drawPanel();
}

export function panelMenuItems(): MenuItem[] {
  return viewKeys(view).map((k) => {
    const e = entry(k);
    return {
      label: title(k),
      checked: e.open,
      note: e.open && e.min ? translate('mv.min') : undefined,
      action: () => togglePanel(k),
    };
  });
}

function section(key: ModuleKey, min: boolean): HTMLElement {
  const tip = translate(min ? 'rp.restore' : 'rp.min');
  const s = document.createElement('section');
  s.className = min ? 'rp-mod min' : 'rp-mod';
  s.dataset['key'] = key;
  setHtml(s, html`<div class="rp-mh" title="${tip}"><span class="rp-title">${title(key)}</span>${min ? html`<span class="rp-minlabel">${translate('mv.min')}</span>` : ''}<button class="ibtn" data-act="min" title="${tip}" aria-label="${tip}"></button><button class="ibtn" data-act="close" title="${translate('rp.close')}" aria-label="${translate('rp.close')}"></button></div><div class="rp-mb"></div>`);
  s.querySelector('[data-act="min"]')!.append(icon(min ? 'maximize' : 'minimize'));
  s.querySelector('[data-act="close"]')!.append(icon('close'));
  const body = s.querySelector<HTMLElement>('.rp-mb')!;
  if (!min) setHtml(body, modules.get(key)?.draw() ?? html``);
  return s;
}

function bindSection(s: HTMLElement, key: ModuleKey, min: boolean): void {
  s.querySelector('[data-act="min"]')!.addEventListener('click', (ev) => {
    ev.stopPropagation();
    toggleMin(key);
  });
  s.querySelector('[data-act="close"]')!.addEventListener('click', (ev) => {
    ev.stopPropagation();
    closePanel(key);
  });
  s.querySelector('.rp-mh')!.addEventListener('click', () => toggleMin(key));
  if (!min) modules.get(key)?.bind?.(s.querySelector<HTMLElement>('.rp-mb')!);
}

export function drawPanel(): void {
  const panel = byId('rpanel');
  const stack = byId('rpStack');
  const dock = byId('rpDock');
  if (!panel || !stack || !dock) return;
  const a = arrange(record, view);
  panel.hidden = a.open.length === 0;
  for (const b of document.querySelectorAll<HTMLElement>('#tray .tray-btn')) {
    b.setAttribute('aria-pressed', String(a.open.includes(b.dataset['key'] as ModuleKey)));
  }
  const fill = (host: HTMLElement, keys: ModuleKey[]): void => {
    host.replaceChildren();
    for (const k of keys) {
      const min = record[k]!.min;
      const s = section(k, min);
      host.append(s);
    }
    applyTexts(host);
    applyIcons(host);
    for (const s of host.querySelectorAll<HTMLElement>('.rp-mod')) {
      const k = s.dataset['key'] as ModuleKey;
      bindSection(s, k, record[k]!.min);
    }
  };
  fill(stack, a.stack);
  fill(dock, a.dock);
  dock.hidden = a.dock.length === 0;
}

// Redraws one module's body when it is open and not minimised.
export function drawModule(key: ModuleKey): void {
  const body = document.querySelector<HTMLElement>(`#rpanel .rp-mod[data-key="${key}"]:not(.min) .rp-mb`);
  const m = modules.get(key);
  if (!body || !m) return;
  setHtml(body, m.draw());
  applyTexts(body);
  applyIcons(body);
  m.bind?.(body);
}

function field(label: string, value: string): Html {
  return html`<div class="kv"><span>${label}</span><b>${value}</b></div>`;
}

// One quota row of an account: vendor colour, name and channel, plan, a bar
// of the remaining share and the quota text.
function quotaRow(a: Account): Html {
  const dead = a.health === 'down';
  const vendor = vendorById(a.vendor);
  const left = dead ? undefined : quotaLeft(a);
  const tip = [a.name, vendor?.name ?? a.vendor, a.plan ?? ''].filter((x) => x).join(' · ') + ` · ${translate('quota.allModels')}（${usableModels(a).length}）`;
  const bar = left === undefined ? html`<div class="qbar off"><i></i></div>` : html`<div class="qbar ${quotaLevel(left)}"><i style="width:${Math.round(left)}%"></i></div>`;
  return (
    html`<div class="qrow${dead ? ' dead' : ''}" title="${tip}"><span class="vdot" style="background:${vendorColor(a.vendor)}"></span><b>${a.name}</b> ${channelBadge(a.channel)} <span class="muted">${[vendor?.name ?? a.vendor, a.plan ?? ''].filter((x) => x).join(' · ')}</span>${bar}<span class="qtext">${quotaText(a)}</span></div>`
  );
}

function quotaTime(): string {
  let latest = '';
  for (const a of pageState.accounts) if (a.meter?.asOf && a.meter.asOf > latest) latest = a.meter.asOf;
  const d = latest ? new Date(latest) : null;
  return d && !Number.isNaN(d.getTime()) ? `${translate('quota.updated')} ${timeOfDay(d)}` : '--:--:--';
}

function fillQuota(): void {
  const list = byId('quotaList');
  if (list) setHtml(list, pageState.accounts.length ? html`${pageState.accounts.map(quotaRow)}` : html`<div class="empty">${translate('acct.none')}</div>`);
  const time = byId('quotaTime');
  if (time) time.textContent = quotaTime();
}

function snapshotBox(): void {
  const box = byId('snapBox');
  if (!box) return;
  MaintenanceService.SnapshotStatus()
    .then((st) => {
      const meta = st['meta'] as Record<string, unknown> | null | undefined;
      const rows: Array<[string, string]> =
        st['exists'] && meta
          ? [
              ['path', String(st['path'])],
              ['bytes', String(meta['bytes'])],
              ['schema', String(meta['schemaVersion'])],
              ['createdAt', String(meta['createdAt'])],
              ['integrity', String(meta['integrity'])],
            ]
          : [
              ['path', String(st['path'] ?? '')],
              ['exists', 'no'],
            ];
      setHtml(box, html`${rows.map(([k, v]) => field(k, v))}`);
    })
    .catch((err: unknown) => {
      setHtml(box, field('error', parseError(err).code));
    });
}

let activeHeading = '';

function markHeading(id: string): void {
  activeHeading = id;
  for (const a of document.querySelectorAll<HTMLElement>('#rpanel .otl a')) {
    const on = a.dataset['h'] === id;
    a.classList.toggle('on', on);
    if (on) a.scrollIntoView({ block: 'nearest' });
  }
}

function goToHeading(id: string, line: number): void {
  document.getElementById(id)?.scrollIntoView({ block: 'start' });
  const ta = byId<HTMLTextAreaElement>('mdEditor');
  if (ta) {
    const lines = ta.value.split('\n');
    const start = lines.slice(0, line).reduce((n, l) => n + l.length + 1, 0);
    ta.focus();
    ta.setSelectionRange(start, start + (lines[line]?.length ?? 0));
    const lh = Number.parseFloat(getComputedStyle(ta).lineHeight) || 20;
    ta.scrollTop = Math.max(0, line * lh - 40);
  }
  markHeading(id);
}

function accountRow(a: Account, current: boolean): Html {
  const left = quotaLeft(a);
  const est = (a.meter as { estimated?: boolean } | undefined)?.estimated
    ? html` <span class="tag est" title="${translate('tok.estTip')}">${translate('tok.est')}</span>`
    : '';
  const bar = left === undefined ? html`<div class="qbar off"><i></i></div>` : html`<div class="qbar ${quotaLevel(left)}"><i style="width:${Math.round(left)}%"></i></div>`;
  return (
    html`<div class="qrow acct-row${current ? ' cur' : ''}${a.health === 'down' ? ' dead' : ''}" data-acct="${a.id}"><span class="vdot" style="background:${vendorColor(a.vendor)}"></span><b>${a.name}</b> ${channelBadge(a.channel)} ${authBadge(a)}<span class="health h-${a.health ?? 'ok'}"></span><div class="note">${a.plan ?? ''} · ${quotaText(a)}${est}</div>${bar}</div>`
  );
}

function registerSmallModules(): void {
  registerModule('accounts', {
    draw: () => {
      const t = currentTask();
      const out: HtmlValue[] = [];
      if (t) {
        const m = modelById(t.effective.model);
        out.push(html`<div class="rp-sec">${translate('sb.engine')}</div><div class="card">${field(translate('m.task'), t.title)}${field(translate('m.model'), modelName(m, t.effective.model) + (t.inherited ? ' ⓘ' : ''))}<div class="kv"><span>${translate('sw.speed')}</span><b>${iconHtml(speedIcon(t.effective.speed))} ${speedText(t.effective.speed)}</b></div></div>`);
      }
      out.push(html`<div class="rp-sec">${translate('panel.accounts')}</div>`);
      if (pageState.accounts.length === 0) return html`${out}<div class="empty">${translate('acct.none')}</div>`;
      return html`${out}${pageState.accounts.map((a) => accountRow(a, a.id === t?.effective.accountId))}`;
    },
    bind: (body) => {
      for (const row of body.querySelectorAll<HTMLElement>('[data-acct]')) {
        row.addEventListener('click', () => {
          const a = accountById(row.dataset['acct']!);
          if (a?.health === 'down') iconToast('coin', html`${translate('quota.exhausted')}`);
          else emit('picker:open', { forProject: '' });
        });
      }
    },
  });
  registerModule('models', {
    draw: () => {
      if (pageState.accounts.length === 0) return html`<div class="empty">${translate('acct.none')}</div>`;
      const out: HtmlValue[] = [pageState.catalog.sample ? html`<div class="note">${translate('catalog.sample')}</div>` : ''];
      for (const a of pageState.accounts) {
        out.push(html`<div class="rp-sec"><span class="vdot" style="background:${vendorColor(a.vendor)}"></span>${a.name} ${channelBadge(a.channel)}</div>`);
        const ms = usableModels(a);
        if (ms.length === 0) out.push(html`<div class="note">${translate('am.noModels')}</div>`);
        for (const m of ms) {
          const ctx = m.contextK ? `${m.contextK}k` : '—';
          const detail = m.custom ? `${m.modelId ?? ''} · ${(m.speeds ?? []).map(speedText).join(' / ')}` : `${m.priceNote || '—'} /1M tok`;
          out.push(html`<div class="card model-card"><div class="kv"><b>${m.name}${m.custom ? html` <span class="tag">${translate('am.custom')}</span>` : ''}</b><small>${ctx}</small></div><div class="note">${detail}</div></div>`);
        }
      }
      return html`${out}`;
    },
  });
  registerModule('outline', {
    draw: () => {
      const heads = markdownOutline(activeDocument().content ?? '');
      if (heads.length === 0) return html`<div class="empty">${translate('otl.none')}</div>`;
      return (
        html`<div class="otl">${heads
          .map(
            (h) =>
              html`<a href="#" class="lv${Math.min(h.level, 3)}${h.id === activeHeading ? ' on' : ''}" data-h="${h.id}" data-line="${h.line}" title="${h.text}">${h.text}</a>`,
          )}</div>`
      );
    },
    bind: (body) => {
      for (const a of body.querySelectorAll<HTMLElement>('.otl a')) {
        a.addEventListener('click', (ev) => {
          ev.preventDefault();
          goToHeading(a.dataset['h']!, Number(a.dataset['line']));
        });
      }
    },
  });
  registerModule('export', {
    draw: () => {
      const d = activeDocument();
      const name = htmlCopyName(d.rel || d.title);
      return (
        html`<div class="card"><div class="card-title">HTML (.html)</div><button class="btn" id="expHtml" title="${translate('exp.htmlTip')}">${iconHtml('download')} ${translate('exp.write')}</button><div class="note">${translate('exp.beside')} <code>${name}</code></div></div>`
      );
    },
    bind: (body) => body.querySelector('#expHtml')!.addEventListener('click', () => emit('doc:export-html')),
  });
  registerModule('filter', {
    draw: () => {
      const text = activeDocument().content ?? '';
      const lines = text.split('\n').length;
      return (
        html`<div class="card">${field(translate('flt.lines'), String(lines))}${field(translate('flt.chars'), String(Array.from(text).length))}</div><div class="rp-sec">${translate('flt.find')}</div><input id="fltFind" placeholder="${translate('flt.findPh')}" autocomplete="off" spellcheck="false"><div id="fltHits" class="note"></div>`
      );
    },
    bind: (body) => {
      // Finding selects the hit in the editor, which takes the focus; the
      // box takes it back so that the next keys typed go on into the search
      // instead of into the document. Enter finds the next hit.
      const box = body.querySelector<HTMLInputElement>('#fltFind')!;
      const find = (): void => {
        emit('doc:find', box.value);
        box.focus();
      };
      box.addEventListener('input', find);
      box.addEventListener('keydown', (ev) => {
        if (ev.key !== 'Enter' || ev.isComposing) return;
        ev.preventDefault();
        find();
      });
    },
  });
  registerModule('quota', {
    draw: () =>
      html`<div class="qhead"><span id="quotaTime">--:--:--</span><button class="ibtn" id="quotaRefresh" title="${translate('quota.refresh')}" aria-label="${translate('quota.refresh')}">${iconHtml('history')}</button></div><div id="quotaList" class="quota-list"></div><div class="qfoot"><span class="dotpulse"></span> <span id="quotaNext">—</span></div>`,
    bind: (body) => {
      fillQuota();
      body.querySelector('#quotaRefresh')!.addEventListener('click', () => {
        loadAccounts()
          .then(() => {
            fillQuota();
            iconToast('coin', html`${translate('quota.refresh')}`);
          })
          .catch((err: unknown) => failureToast(err));
      });
    },
  });
  registerModule('settings', {
    draw: () => {
      const b = pageState.boot;
      const main = currentProject();
      const mainModel = main?.mainEngine?.model ? modelName(modelById(main.mainEngine.model), main.mainEngine.model) : '';
      return (
        html`<div class="rp-sec">${translate('m.project')}</div><div class="card">${field(translate('p.mainModel'), mainModel || '—')}</div><div class="rp-sec">${translate('about.title')}</div><div class="card">${field('compat', b?.compatSet?.version ?? '—')}${field('schema', String(b?.schemaVersion ?? '—'))}<div class="kv"><span>data</span><small>${b?.dataDir ?? ''}</small></div></div><div class="rp-sec">zek.db</div><div class="card" id="snapBox">${field('—', '…')}</div><button class="btn" id="btnSnapshot">${translate('snap.create')}</button><div class="note">${translate('snap.hint')}</div>`
      );
    },
    bind: (body) => {
      snapshotBox();
      body.querySelector('#btnSnapshot')!.addEventListener('click', () => {
        MaintenanceService.CreateSnapshot()
          .then((m) => {
            iconToast('save', html`${`zek.db.preupgrade · ${String(m['bytes'])} B · ${String(m['integrity'])}`}`);
            snapshotBox();
          })
          .catch((err: unknown) => failureToast(err));
      });
    },
  });
  registerModule('tools', {
    draw: () => {
      const t = currentTask();
      const vendor = t ? vendorById(t.effective.vendor) : undefined;
      const cli = (vendor as { cli?: string } | undefined)?.cli || '—';
      const model = t ? modelName(modelById(t.effective.model), t.effective.model) : '';
      const part = (title: string, note: 'x.cross' | 'x.only' | 'x.nocross', empty: 'x.noskill' | 'x.noplug') =>
        html`<div class="rp-sec">${title} <small>${translate(note)}</small></div><div class="empty">${translate(empty)}</div>`;
      return (
        html`<div class="card">${field(translate('x.cur'), `${cli} ${model}`.trim())}</div><div class="note">${translate('x.note')}</div>${part('MCP', 'x.cross', 'x.noskill')}${part(translate('x.plug'), 'x.only', 'x.noplug')}${part(translate('x.skill'), 'x.nocross', 'x.noskill')}`
      );
    },
  });
  registerModule('context', {
    draw: () => {
      const t = currentTask();
      if (!t) return html`<div class="empty">${translate('sb.noTask')}</div>`;
      const m = modelById(t.effective.model);
      return (
        html`<div class="card"><div class="card-title">${t.title}</div>${field(translate('q.context'), String(t.messages))}${field(translate('sb.engine'), `${modelName(m, t.effective.model)} · ${speedText(t.effective.speed)}`)}</div>`
      );
    },
  });
  registerModule('extract', { draw: () => html`<div class="empty">${translate('x.extractNA')}</div>` });
  registerModule('docinfo', {
    draw: () => {
      const d = activeDocument();
      const eol = d.doc ? [field('eol', d.doc.eol === '\r\n' ? 'CRLF' : 'LF'), field('BOM', d.doc.bom ? 'yes' : 'no')] : [];
      return html`<div class="card"><div class="card-title">${d.title}</div>${field(translate('m.view'), translate(d.type === 'md' ? 't.md' : 't.text'))}${field(translate('d.save'), d.dirty ? `● ${translate('d.unsaved')}` : translate('d.saved'))}${eol}</div>`;
    },
  });
}

export function startPanel(): void {
  record = readLayout();
  registerSmallModules();
  on('doc:activated', (d: { type: string }) => setView(d.type));
  on('panel:refresh', () => drawPanel());
  on('accounts:reload', () => {
    loadAccounts()
      .then(() => {
        drawPanel();
        emit('accounts:loaded');
      })
      .catch(() => {});
  });
  on('doc:content', () => {
    drawModule('outline');
    drawModule('docinfo');
    drawModule('filter');
  });
  on('doc:heading', (id: string) => markHeading(id));
  on('panel:layout', (type: string) => setView(type));
  on('quicklist:render', () => fillQuota());
  on('panel:show', (key: ModuleKey) => showPanel(key));
  on('panel:show-all', () => showAll());
  on('panel:reset', () => resetLayout());
}
