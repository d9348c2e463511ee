// The modal windows of the Tools menu (mail, secure network, management):
// a backdrop and a window that keeps every key press to itself, and gives
// the focus back to the element that had it once it closes.
import { html, setHtml } from '../html';
import { translate } from '../texts';
import { iconHtml } from '../ui';

export interface Modal {
  root: HTMLElement;
  head: HTMLElement;
  body: HTMLElement;
  closeButton: HTMLButtonElement;
  close: () => void;
  focus: () => void;
}

export interface ModalOptions {
  icon?: string;
  // Sees every key press inside the window first.
  onKey?: (e: KeyboardEvent) => void;
  onClose?: () => void;
}

export function openModal(cls: string, title: string, o: ModalOptions = {}): Modal {
  const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const backdrop = document.createElement('div');
  backdrop.className = 'mw-backdrop';
  const root = document.createElement('div');
  root.className = `mwin ${cls}`;
  root.setAttribute('role', 'dialog');
  root.setAttribute('aria-modal', 'true');
  root.setAttribute('aria-label', title);
  root.tabIndex = -1;
  setHtml(root, html`<header class="mw-head">${o.icon ? iconHtml(o.icon) : ''}<span class="mw-title">${title}</span></header><div class="mw-body"></div>`);
  const head = root.querySelector<HTMLElement>('.mw-head')!;
  const closeButton = document.createElement('button');
  closeButton.className = 'mw-close';
  closeButton.textContent = translate('gm.close');
  let closed = false;
  const close = (): void => {
    if (closed) return;
    closed = true;
    backdrop.remove();
    root.remove();
    o.onClose?.();
    if (before?.isConnected) before.focus();
  };
  closeButton.addEventListener('click', close);
  root.addEventListener('keydown', (e) => {
    o.onKey?.(e);
    e.stopPropagation();
  });
  document.body.append(backdrop, root);
  root.focus();
  return { root, head, body: root.querySelector<HTMLElement>('.mw-body')!, closeButton, close, focus: () => root.focus() };
}
