// The menu bar, its drop-down menus with submenus and keys, and the small
// dialogs they lead to: export of the deliverable, About and Shortcuts.
import { TrailService } from './api';
import { emit } from './bus';
import { panelMenuItems } from './panel';
import { firstEnabled, keepInside, moveFocus, separator, type MenuItem } from './menu-model';
import { currentTask, engineKindText, pageState, shellLabel } from './state';
import { html, setHtml, type Html, type HtmlValue } from './html';
import { translate, translateWith } from './texts';
import { byId, closePopups, composing, failureToast, iconHtml, openDialog, toast } from './ui';

interface OpenMenu {
  el: HTMLElement;
  level: number;
  items: MenuItem[];
}

let open: OpenMenu[] = [];
let barButton: HTMLElement | null = null;
let outsideArmed = false;

export function closeMenus(): void {
  for (const m of open) m.el.remove();
  open = [];
}

function closeDeeper(level: number): void {
  for (const m of open.filter((x) => x.level > level)) m.el.remove();
  open = open.filter((x) => x.level <= level);
}

function buttons(m: OpenMenu): HTMLButtonElement[] {
  return [...m.el.querySelectorAll<HTMLButtonElement>(':scope > .mi')];
}

function drawMenu(items: MenuItem[], level: number, left: number, top: number): OpenMenu {
  const el = document.createElement('div');
  el.className = 'ddmenu';
  el.setAttribute('role', 'menu');
  setHtml(el, html`${items
    .map((it, i) => {
      if (it.sep) return html`<div class="sep"></div>`;
      const check = html`<span class="ck">${it.checked ? '✓' : ''}</span>`;
      const note = it.note ? html`<span class="note">${it.note}</span>` : '';
      const sub = it.submenu ? html`<span class="sub">▸</span>` : '';
      const tip = it.tip ? html` title="${it.tip}"` : '';
      return (
        html`<button class="mi" role="menuitem" data-i="${i}" aria-pressed="${String(!!it.checked)}"${it.disabled ? html` disabled aria-disabled="true"` : ''}${tip}>${check}<span class="ml">${it.label ?? ''}</span>${note}${sub}</button>`
      );
    })}`);
  document.body.appendChild(el);
  const r = el.getBoundingClientRect();
  const at = keepInside({ left, top }, { width: r.width, height: r.height }, { width: window.innerWidth, height: window.innerHeight });
  el.style.left = `${at.left}px`;
  el.style.top = `${at.top}px`;
  const m: OpenMenu = { el, level, items };
  open.push(m);
  for (const b of el.querySelectorAll<HTMLButtonElement>('.mi')) {
    const item = items[Number(b.dataset['i'])]!;
    b.addEventListener('pointerenter', () => {
      closeDeeper(level);
      if (item.submenu && !item.disabled) openSub(item, b, level);
    });
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      if (item.disabled) return;
      if (item.submenu) {
        closeDeeper(level);
        const sub = openSub(item, b, level);
        focusAt(sub, firstEnabled(sub.items));
        return;
      }
      closeMenus();
      barButton?.focus();
      item.action?.();
    });
    b.addEventListener('keydown', (e) => onItemKey(e, m, item, b));
  }
  return m;
}

function openSub(item: MenuItem, from: HTMLElement, level: number): OpenMenu {
  const r = from.getBoundingClientRect();
  return drawMenu(item.submenu!, level + 1, r.right + 2, r.top - 5);
}

function focusAt(m: OpenMenu, index: number): void {
  if (index < 0) return;
  m.el.querySelector<HTMLButtonElement>(`.mi[data-i="${index}"]`)?.focus();
}

function onItemKey(e: KeyboardEvent, m: OpenMenu, item: MenuItem, b: HTMLButtonElement): void {
  if (composing(e)) return;
  const at = Number(b.dataset['i']);
  switch (e.key) {
    case 'ArrowDown':
    case 'ArrowUp':
    case 'Home':
    case 'End':
      focusAt(m, moveFocus(m.items, at, e.key));
      break;
    case 'ArrowRight':
      if (!item.submenu || item.disabled) return;
      closeDeeper(m.level);
      focusAt(openSub(item, b, m.level), firstEnabled(item.submenu));
      break;
    case 'ArrowLeft': {
      if (m.level === 0) return;
      closeDeeper(m.level - 1);
      const parent = open.find((x) => x.level === m.level - 1);
      const opener = parent ? buttons(parent).find((x) => parent.items[Number(x.dataset['i'])]?.submenu === m.items) : undefined;
      opener?.focus();
      break;
    }
    case 'Escape':
      closeMenus();
      barButton?.focus();
      break;
    case 'Tab':
      closeMenus();
      barButton?.focus();
      return;
    default:
      return;
  }
  e.preventDefault();
  e.stopPropagation();
}

// ---- the menus' items ----

function modelMenu(): MenuItem[] {
  return [
    { label: translate('mm.sub'), action: () => emit('window:open', 'subscriptions') },
    { label: translate('mm.api'), action: () => emit('window:open', 'api') },
    separator,
    { label: translate('mm.topup'), disabled: true, note: translate('mm.topupNA'), tip: translate('mm.topupNA') },
  ];
}

function viewMenu(): MenuItem[] {
  const perspective = document.body.dataset['perspective'] || 'free';
  const views3 = [
    ['free', translate('p2.view.free'), '1'],
    ['expert', translate('p2.view.expert'), '2'],
    ['assistant', translate('p2.view.assistant'), '3'],
  ] as const;
  const collapsed = !!byId('sidebar')?.classList.contains('collapsed');
  return [
    ...views3.map(([id, label, n]): MenuItem => ({ label, note: `Ctrl+${n}`, checked: perspective === id, action: () => emit('perspective:set', id) })),
    separator,
    ...panelMenuItems(),
    separator,
    { label: translate('mv.showAll'), action: () => emit('panel:show-all') },
    { label: translate('mv.reset'), action: () => emit('panel:reset') },
    separator,
    { label: translate('mv.sidebar'), note: 'Ctrl+B', checked: collapsed, action: () => byId('sidebar')?.classList.toggle('collapsed') },
  ];
}

function toolsMenu(): MenuItem[] {
  const b = pageState.boot;
  const langs: MenuItem[] = (b?.locales ?? []).map((l) => ({ label: l.name, checked: l.id === b?.locale, action: () => emit('locale:set', l.id) }));
  const themes: MenuItem[] = (b?.themes ?? []).map((t) => ({ label: translate(`th.${t}`), checked: t === b?.theme, action: () => emit('theme:set', t) }));
  return [
    { label: translate('gm.title'), action: () => emit('window:open', 'mail') },
    { label: translate('gm.network'), action: () => emit('window:open', 'network') },
    separator,
    {
      label: translate('mt.settings'),
      submenu: [
        { label: translate('mg.title'), action: () => emit('window:open', 'management') },
        { label: translate('mt.lang'), submenu: langs },
        { label: translate('mt.theme'), submenu: themes },
      ],
    },
    separator,
    { label: translate('mt.export'), action: () => void exportDeliverable() },
    { label: translate('mt.snippets'), action: () => emit('panel:show', 'snippets') },
    { label: translate('mt.notes'), action: () => emit('panel:show', 'notes') },
    separator,
    { label: translate('mt.maint'), action: () => emit('panel:show', 'settings') },
  ];
}

function helpMenu(): MenuItem[] {
  return [
    { label: translate('mh.about'), action: () => openAbout() },
    { label: translate('mh.keys'), action: () => openShortcuts() },
  ];
}

const bar: Record<string, () => MenuItem[]> = { mModel: modelMenu, mView: viewMenu, mTools: toolsMenu, mHelp: helpMenu };

function openBarMenu(button: HTMLElement): void {
  openMenuUnder(button, bar[button.id]!());
}

// A drop-down of the menu bar's kind under an element, with the given items.
export function openMenuUnder(button: HTMLElement, items: MenuItem[]): void {
  closePopups();
  closeMenus();
  barButton = button;
  const r = button.getBoundingClientRect();
  const m = drawMenu(items, 0, r.left, r.bottom + 4);
  focusAt(m, firstEnabled(m.items));
  if (!outsideArmed) {
    outsideArmed = true;
    setTimeout(() => {
      document.addEventListener('click', outsideClick, true);
    });
  }
}

function outsideClick(e: MouseEvent): void {
  if ((e.target as HTMLElement).closest?.('.ddmenu')) return;
  document.removeEventListener('click', outsideClick, true);
  outsideArmed = false;
  closeMenus();
}

// ---- actions ----

interface Deliverable {
  path?: string;
  rel?: string;
  markdown?: string;
}

async function exportDeliverable(): Promise<void> {
  const t = currentTask();
  if (!t) {
    toast(html`${translate('sb.noTask')}`);
    return;
  }
  try {
    const d = (await TrailService.ExportTask(t.id, '')) as unknown as Deliverable;
    if (d.path) {
      toast(html`<span class="ti">${iconHtml('download')}</span><span>${translateWith('dl.done', { name: d.rel ?? d.path })}</span>`, 4000);
      emit('tree:refresh', t.projectId);
      return;
    }
    openDialog({
      title: html`${translate('dl.title')}`,
      msg: html`${translate('dl.noDir')}<pre class="dl-md">${d.markdown ?? ''}</pre>`,
      width: 640,
      actions: [{ label: translate('dlg.ok'), cls: 'primary' }],
    });
  } catch (err) {
    failureToast(err);
  }
}

function rows(list: ReadonlyArray<readonly [HtmlValue, HtmlValue]>): Html {
  return html`<table class="kv">${list.map(([k, v]) => html`<tr><th>${k}</th><td>${v}</td></tr>`)}</table>`;
}

export function aboutRows(): Array<[string, HtmlValue]> {
  const b = pageState.boot!;
  const engine = b.engineKind === 'cli' ? `CLI: ${engineKindText(b)}` : b.engineKind;
  const secret = b.secretBackend === 'dpapi' ? 'Windows DPAPI' : b.secretBackend;
  return [
    ['ZEK Desktop', b.appVersion],
    ['WebView', `${shellLabel} · ${b.platform}`],
    ['schema', String(b.schemaVersion)],
    ['compat', `${b.compatSet?.version ?? ''} · ${b.compatSet?.channel ?? ''}`],
    [translate('about.engine'), engine],
    [translate('about.secret'), secret],
    ['data', html`<small class="brk">${b.dataDir}</small>`],
  ];
}

function openAbout(): void {
  if (!pageState.boot) return;
  openDialog({ title: html`${translate('about.title')}`, msg: rows(aboutRows()), actions: [{ label: translate('dlg.close') }] });
}

function openShortcuts(): void {
  const keys = [
    [translate('keys.switch'), 'Ctrl+M'],
    [translate('keys.sidebar'), 'Ctrl+B'],
    [translate('keys.closeTab'), 'Ctrl+W'],
    [translate('keys.nextTask'), 'Ctrl+Tab'],
    [translate('keys.save'), 'Ctrl+S'],
    [translate('keys.send'), 'Enter'],
    [translate('keys.esc'), 'Esc'],
  ] as const;
  openDialog({
    title: html`${translate('keys.title')}`,
    msg: rows(keys.map(([t, k]) => [t, html`<kbd>${k}</kbd>`])),
    actions: [{ label: translate('dlg.close') }],
  });
}

export function startMenus(): void {
  for (const id of Object.keys(bar)) {
    const b = byId(id);
    if (!b) continue;
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      openBarMenu(b);
    });
    b.addEventListener('pointerenter', () => {
      if (open.length > 0 && barButton !== b) openBarMenu(b);
    });
  }
}
