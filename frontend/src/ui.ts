// What every view draws with: icons, dictionary texts on markup, toasts,
// popups and dialogs.
import icons from 'zek:icons';
import { parseError } from './errors';
import { html, setHtml, trustedHtml, type Html, type HtmlValue } from './html';
import { translate, translateMarked } from './texts';

const svgNS = 'http://www.w3.org/2000/svg';

export function byId<T extends HTMLElement = HTMLElement>(id: string): T | null {
  return document.getElementById(id) as T | null;
}

// An outline icon as an inline SVG element; an unknown name draws "info".
export function icon(name: string, size?: string): SVGSVGElement {
  const svg = document.createElementNS(svgNS, 'svg');
  svg.setAttribute('class', size === 'lg' || size === 'sm' ? `ic ${size}` : 'ic');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  for (const [tag, attrs] of icons[name] ?? icons['info']!) {
    const el = document.createElementNS(svgNS, tag);
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
    svg.appendChild(el);
  }
  return svg;
}

const iconMarkup = new Map<string, Html>();

// The markup of an icon, for views that build markup with html`…`.
export function iconHtml(name: string, size?: string): Html {
  const key = `${name} ${size ?? ''}`;
  let markup = iconMarkup.get(key);
  if (markup === undefined) {
    markup = trustedHtml(icon(name, size).outerHTML);
    iconMarkup.set(key, markup);
  }
  return markup;
}

// A dictionary text whose only markup is <b>…</b>; the rest is text.
export function boldText(text: string): Html {
  const parts = text.split(/<b>(.*?)<\/b>/s);
  return html`${parts.map((p, i) => (i % 2 === 1 ? html`<b>${p}</b>` : p))}`;
}

// Every element under root with data-i18n gets its text (an element that
// shows it already is left alone, so that nothing is laid out again for it).
export function applyTexts(root: ParentNode): void {
  for (const el of root.querySelectorAll<HTMLElement>('[data-i18n]')) {
    const text = translateMarked(el.dataset['i18n']!);
    if (el.textContent !== text) el.textContent = text;
  }
}

// Every element with data-ic that has no icon yet gets it as its first
// child; every element with data-tip gets its tooltip.
export function applyIcons(root: ParentNode): void {
  for (const el of root.querySelectorAll<HTMLElement>('[data-ic]')) {
    if (el.firstElementChild?.classList.contains('ic')) continue;
    el.insertBefore(icon(el.dataset['ic']!, el.dataset['icSize']), el.firstChild);
  }
  for (const el of root.querySelectorAll<HTMLElement>('[data-tip]')) {
    const tip = translateMarked(el.dataset['tip']!);
    if (el.title !== tip) el.title = tip;
  }
}

// ---- toasts ----

export function toast(content: HtmlValue, duration = 3200): HTMLElement {
  const el = document.createElement('div');
  el.className = 'toast';
  setHtml(el, html`${content}`);
  byId('toasts')?.appendChild(el);
  setTimeout(() => {
    el.style.opacity = '0';
    setTimeout(() => el.remove(), 260);
  }, duration);
  return el;
}

export function iconToast(name: string, content: HtmlValue, duration?: number): HTMLElement {
  return toast(html`<span class="ti">${iconHtml(name)}</span><span>${content}</span>`, duration);
}

export function errorToast(code: string, message: string): HTMLElement {
  const detail = message ? `${code} · ${message}` : code;
  return toast(html`<span class="ti err">!</span><span><b>${translate('err.generic')}</b><br><small class="muted">${detail}</small></span>`, 4200);
}

// The error toast of a failed call, with the code and message of its error text.
export function failureToast(err: unknown): HTMLElement {
  const e = parseError(err);
  return errorToast(e.code, e.message);
}

// ---- popups and dialogs ----

const popupSelector = '.overlay, .popover, .ctxmenu, .ddmenu, .refpick';

export function closePopups(): void {
  for (const el of document.querySelectorAll(popupSelector)) el.remove();
}

export interface DialogAction {
  label: string;
  cls?: string;
  // Runs without closing the dialog.
  stay?: boolean;
  onClick?: () => void;
}

export interface DialogOptions {
  title: HtmlValue;
  msg?: HtmlValue;
  warn?: HtmlValue;
  actions?: DialogAction[];
  keep?: boolean;
  width?: number;
  cls?: string; // extra class of the dialog element
  // A placement of its own in place of the centring rule.
  at?: () => { left: number; top: number };
  onMount?: (popover: HTMLElement) => void;
}

export interface OpenDialog {
  popover: HTMLElement;
  close: () => void;
}

// Where a dialog stands: left and top of its popover.
export function dialogPlace(
  win: { width: number; height: number },
  pop: { width: number; height: number },
  width?: number,
): { left: number; top: number } {
  const left = width !== undefined ? Math.max(8, (win.width - pop.width) / 2) : (win.width - Math.min(420, 0.92 * win.width)) / 2;
  let top = width !== undefined ? (win.height - pop.height) / 2 : 0.28 * win.height;
  top = Math.max(8, Math.min(top, win.height - pop.height - 8));
  return { left, top };
}

export function openDialog(o: DialogOptions): OpenDialog {
  if (!o.keep) closePopups();
  const overlay = document.createElement('div');
  overlay.className = 'overlay';
  const pop = document.createElement('div');
  pop.className = 'popover';
  const dialog = document.createElement('div');
  dialog.className = o.cls ? `dialog ${o.cls}` : 'dialog';
  const warn = o.warn ? html`<br><span class="warn-text">${o.warn}</span>` : '';
  setHtml(dialog, html`<div class="dt">${o.title}</div><div class="dm">${o.msg ?? ''}${warn}</div><div class="da"></div>`);
  const close = (): void => {
    overlay.remove();
    pop.remove();
  };
  const bar = dialog.querySelector('.da')!;
  for (const a of o.actions ?? []) {
    const b = document.createElement('button');
    b.textContent = a.label;
    if (a.cls) b.className = a.cls;
    b.addEventListener('click', () => {
      if (!a.stay) close();
      a.onClick?.();
    });
    bar.appendChild(b);
  }
  overlay.addEventListener('click', close);
  pop.appendChild(dialog);
  document.body.append(overlay, pop);
  if (o.width !== undefined) dialog.style.width = `${Math.min(o.width, 0.92 * window.innerWidth)}px`;
  pop.style.left = `${(window.innerWidth - Math.min(420, 0.92 * window.innerWidth)) / 2}px`;
  const place = (): void => {
    if (o.width !== undefined) dialog.style.width = `${Math.min(o.width, 0.92 * window.innerWidth)}px`;
    if (o.at) {
      const own = o.at();
      pop.style.left = `${own.left}px`;
      pop.style.top = `${own.top}px`;
      return;
    }
    const r = pop.getBoundingClientRect();
    const at = dialogPlace({ width: window.innerWidth, height: window.innerHeight }, { width: r.width, height: r.height }, o.width);
    pop.style.left = `${at.left}px`;
    pop.style.top = `${at.top}px`;
  };
  place();
  const resize = new ResizeObserver(() => (pop.isConnected ? place() : stop()));
  const mutate = new MutationObserver(() => (pop.isConnected ? place() : stop()));
  const onWindow = (): void => (pop.isConnected ? place() : stop());
  const gone = new MutationObserver(() => {
    if (!pop.isConnected) stop();
  });
  function stop(): void {
    resize.disconnect();
    mutate.disconnect();
    gone.disconnect();
    window.removeEventListener('resize', onWindow);
  }
  resize.observe(pop);
  mutate.observe(dialog, { childList: true, subtree: true, characterData: true });
  gone.observe(document.body, { childList: true });
  window.addEventListener('resize', onWindow);
  applyIcons(pop);
  o.onMount?.(pop);
  return { popover: pop, close };
}

// Whether a key event belongs to an input-method composition.
export function composing(e: KeyboardEvent): boolean {
  return e.isComposing || e.keyCode === 229;
}

export interface PromptField {
  key: string;
  label: string;
  value?: string;
  placeholder?: string;
}

// A dialog of labelled inputs; the confirming button, or Enter outside an
// input-method composition, closes it and hands over the values by key.
export function promptDialog(
  title: string,
  fields: PromptField[],
  confirmLabel: string,
  done: (values: Record<string, string>) => void,
  opts: { keep?: boolean; note?: HtmlValue } = {},
): OpenDialog {
  const rows = fields.map(
    (f, i) =>
      html`<label class="pf-row"><span>${f.label}</span><input data-key="${f.key}" data-i="${i}" value="${f.value ?? ''}" placeholder="${f.placeholder ?? ''}" autocomplete="off" spellcheck="false"></label>`,
  );
  const note = opts.note ? html`<div class="pf-note">${opts.note}</div>` : '';
  let submitted = false;
  const values = (pop: HTMLElement): Record<string, string> => {
    const out: Record<string, string> = {};
    for (const input of pop.querySelectorAll<HTMLInputElement>('input[data-key]')) out[input.dataset['key']!] = input.value;
    return out;
  };
  let popRef: HTMLElement | null = null;
  const submit = (): void => {
    if (submitted || !popRef) return;
    submitted = true;
    const v = values(popRef);
    d.close();
    done(v);
  };
  const d = openDialog({
    title,
    msg: html`<form class="prompt-form">${note}${rows}</form>`,
    keep: opts.keep,
    actions: [
      { label: translate('dlg.cancel') },
      { label: confirmLabel, cls: 'primary', onClick: () => popRef && !submitted && ((submitted = true), done(values(popRef))) },
    ],
    onMount: (pop) => {
      popRef = pop;
      pop.querySelector('form')?.addEventListener('submit', (e) => e.preventDefault());
      pop.addEventListener('keydown', (e) => {
        if (e.key !== 'Enter' || composing(e)) return;
        e.preventDefault();
        submit();
      });
      pop.querySelector<HTMLInputElement>('input')?.focus();
    },
  });
  return d;
}
