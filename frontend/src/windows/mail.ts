// The G Mail window (a read-only client of one Gmail account with its
// sign-in, the import of the Google OAuth configuration and a draft that
// is never sent) and the secure-network dialog, both over MailService.
// Mail failures are shown as their mail error texts in the window, never
// as error toasts.
import { MailService } from '../api';
import { timeOfDay } from '../state';
import { html, insertHtml, setHtml } from '../html';
import { translate } from '../texts';
import { applyIcons, iconHtml } from '../ui';
import { mailErrorText } from './codes';
import { openModal, type Modal } from './modal';

export interface MailState {
  oauthConfigured?: boolean;
  vpnConnected?: boolean;
  networkMode?: string;
  email?: string;
  connected?: boolean;
  loginPurpose?: string;
  loginUntil?: string;
  notice?: string;
}

interface MailMessage {
  id: string;
  from?: string;
  subject?: string;
  date?: string;
  snippet?: string;
  body?: string;
  unread?: boolean;
}

// The largest OAuth configuration file read.
export const maxOAuthFile = 65536;

// The draft lives for the page: it survives closing the window, not a reload.
const draft = { to: '', subject: '', body: '' };

// ---- the network form ----

// The network form, bound: its state line is filled at once.
function networkForm(): HTMLElement {
  const el = document.createElement('div');
  el.className = 'netform';
  setHtml(el, html`<div class="nf-head">${translate('gm.network')}</div><div class="nf-state"></div><div class="muted small">${translate('mg.identityHint')}</div><div class="nf-btns"><button data-nf="connect" class="primary">${translate('gm.vpnConnect')}</button><button data-nf="disconnect">${translate('gm.vpnDisconnect')}</button><button data-nf="direct">${translate('gm.useDirect')}</button></div><div class="nf-feedback" role="status"></div><div class="muted small">${translate('gm.vpnScope')}</div>`);
  const state = el.querySelector<HTMLElement>('.nf-state')!;
  const feedback = el.querySelector<HTMLElement>('.nf-feedback')!;
  const buttons = [...el.querySelectorAll<HTMLButtonElement>('.nf-btns button')];
  const refresh = async (): Promise<void> => {
    const s = (await MailService.Status()) as MailState;
    state.textContent =
      s.networkMode === 'vpn' ? translate(s.vpnConnected ? 'gm.vpnOn' : 'gm.vpnRequired') : translate('gm.directOn');
  };
  refresh().catch((err: unknown) => (feedback.textContent = mailErrorText(err)));
  const calls: Record<string, () => Promise<void>> = {
    connect: () => MailService.ConnectVPN('', ''),
    disconnect: () => MailService.DisconnectVPN(),
    direct: () => MailService.SetMode('direct'),
  };
  for (const b of buttons) {
    b.addEventListener('click', () => {
      void (async () => {
        for (const x of buttons) x.disabled = true;
        feedback.textContent = translate('gm.loading');
        try {
          await calls[b.dataset['nf']!]!();
          feedback.textContent = '';
          await refresh();
        } catch (err) {
          feedback.textContent = mailErrorText(err);
        }
        for (const x of buttons) x.disabled = false;
      })();
    });
  }
  return el;
}

// ---- the secure-network dialog ----

export function openNetworkDialog(): void {
  const m = openModal('netdlg', translate('gm.network'));
  m.head.appendChild(m.closeButton);
  m.body.appendChild(networkForm());
}

// ---- the G Mail window ----

type Folder = 'inbox' | 'sent' | 'draft';

interface MailWindow {
  modal: Modal;
  state: MailState | null;
  folder: Folder;
  gen: number;
  loading: boolean;
  next: string;
  busy: boolean;
  timer: number;
  closed: boolean;
}

let win: MailWindow | null = null;

function q<T extends HTMLElement = HTMLElement>(w: MailWindow, sel: string): T {
  return w.modal.root.querySelector<T>(sel)!;
}

function setHint(w: MailWindow, text: string): void {
  const hint = q(w, '.gm-hint');
  hint.textContent = text;
  hint.hidden = text === '';
}

function drawHeader(w: MailWindow): void {
  const s = w.state ?? {};
  const who = s.email || translate('gm.signedOut');
  const acct = q(w, '.gm-acct-v');
  acct.textContent = who;
  acct.title = who;
  const signing = !!s.loginPurpose;
  q<HTMLButtonElement>(w, '[data-gm="logout"]').disabled = w.busy || !s.connected;
  q<HTMLButtonElement>(w, '[data-gm="login"]').disabled = w.busy || signing;
  q<HTMLButtonElement>(w, '[data-gm="register"]').disabled = w.busy || signing;
  q<HTMLButtonElement>(w, '[data-gm="endlogin"]').disabled = w.busy;
  const line = q(w, '.gm-signin');
  line.hidden = !signing;
  if (signing) {
    const until = s.loginUntil ? new Date(s.loginUntil) : null;
    q(w, '.gm-signin-t').textContent =
      `${translate('gm.loginSession')} · ${until && !Number.isNaN(until.getTime()) ? timeOfDay(until) : ''}`;
  }
  q(w, '[data-gm="vpn"]').textContent = s.vpnConnected && s.networkMode === 'vpn' ? translate('gm.vpnOn') : 'VPN';
}

async function poll(w: MailWindow, first: boolean): Promise<void> {
  let s: MailState;
  try {
    s = (await MailService.Status()) as MailState;
  } catch (err) {
    if (first && !w.closed) setHint(w, mailErrorText(err));
    return;
  }
  if (w.closed) return;
  const prev = w.state ?? { email: '', connected: false };
  w.state = s;
  drawHeader(w);
  if (s.notice) setHint(w, mailErrorText(s.notice));
  if (((prev.email ?? '') !== (s.email ?? '') || !!prev.connected !== !!s.connected) && w.folder !== 'draft') {
    showFolder(w, w.folder);
  }
}

function folderName(f: Folder): string {
  return translate(f === 'inbox' ? 'gm.inbox' : f === 'sent' ? 'gm.sent' : 'gm.draft');
}

function showFolder(w: MailWindow, folder: Folder): void {
  w.folder = folder;
  w.gen++;
  for (const b of w.modal.root.querySelectorAll<HTMLElement>('[data-folder]')) {
    b.classList.toggle('on', b.dataset['folder'] === folder);
    b.setAttribute('aria-current', String(b.dataset['folder'] === folder));
  }
  const content = q(w, '.gm-content');
  if (folder === 'draft') {
    setHtml(content, html`<form class="gm-draft" novalidate><div class="gm-dt">${translate('gm.compose')}</div><label>${translate('gm.to')}<input type="email" name="to" autocomplete="off"></label><label>${translate('gm.subject')}<input name="subject" autocomplete="off"></label><label>${translate('gm.body')}<textarea name="body" rows="10"></textarea></label><div class="gm-draft-foot"><button type="submit" disabled>${translate('gm.send')}</button><span class="muted">${translate('gm.readOnly')}</span></div><div class="muted small">${translate('gm.temporary')}</div></form>`);
    const form = content.querySelector('form')!;
    form.addEventListener('submit', (e) => e.preventDefault());
    for (const key of ['to', 'subject', 'body'] as const) {
      const field = form.querySelector<HTMLInputElement | HTMLTextAreaElement>(`[name="${key}"]`)!;
      field.value = draft[key];
      field.addEventListener('input', () => (draft[key] = field.value));
    }
    form.querySelector<HTMLInputElement>('[name="to"]')!.focus();
    return;
  }
  setHtml(content, html`<div class="gm-list"><div class="gm-lh">${folderName(folder)}</div><div class="gm-rows muted">${translate('gm.notLoaded')} · ${translate('gm.connectFirst')}</div></div><div class="gm-reader"><div class="gm-empty">${iconHtml('comment', 'lg')}<b>${translate('gm.readHere')}</b><span class="muted">${translate('gm.readHint')}</span></div></div>`);
  if (w.state?.connected) void loadList(w, '');
}

async function loadList(w: MailWindow, token: string): Promise<void> {
  const g = ++w.gen;
  const folder = w.folder;
  w.loading = true;
  const rows = q(w, '.gm-rows');
  q(w, '.gm-lh').textContent = folderName(folder);
  rows.textContent = translate('gm.loading');
  try {
    const r = (await MailService.List(folder, token)) as { items?: MailMessage[] | null; next?: string };
    if (g !== w.gen || w.closed) return;
    w.next = r.next ?? '';
    const items = r.items ?? [];
    rows.classList.remove('muted');
    rows.replaceChildren();
    if (items.length === 0) {
      rows.textContent = translate('gm.emptyInbox');
      rows.classList.add('muted');
    }
    for (const m of items) {
      const row = document.createElement('button');
      row.className = m.unread ? 'gm-row unread' : 'gm-row';
      row.dataset['id'] = m.id;
      const subj = document.createElement('b');
      subj.textContent = m.subject || translate('gm.noSubject');
      const from = document.createElement('span');
      from.className = 'gm-from';
      from.textContent = m.from ?? '';
      const snip = document.createElement('span');
      snip.className = 'gm-snip muted';
      snip.textContent = m.snippet ?? '';
      row.append(subj, from, snip);
      row.addEventListener('click', () => void readMessage(w, m.id));
      rows.appendChild(row);
    }
    if (w.next) {
      const next = document.createElement('button');
      next.className = 'gm-next';
      next.textContent = translate('gm.next');
      const token = w.next;
      next.addEventListener('click', () => void loadList(w, token));
      rows.appendChild(next);
    }
  } catch (err) {
    if (g === w.gen && !w.closed) rows.textContent = mailErrorText(err);
  } finally {
    w.loading = false;
  }
}

async function readMessage(w: MailWindow, id: string): Promise<void> {
  const g = ++w.gen;
  const reader = q(w, '.gm-reader');
  reader.textContent = translate('gm.loading');
  try {
    const m = (await MailService.Read(id)) as unknown as MailMessage;
    if (g !== w.gen || w.closed) return;
    const subject = document.createElement('h3');
    subject.textContent = m.subject || translate('gm.noSubject');
    const meta = document.createElement('div');
    meta.className = 'gm-meta muted';
    meta.textContent = `${m.from ?? ''} · ${m.date ?? ''}`;
    const body = document.createElement('pre');
    body.className = 'gm-body';
    body.textContent = m.body || m.snippet || '';
    reader.replaceChildren(subject, meta, body);
  } catch (err) {
    if (g === w.gen && !w.closed) reader.textContent = mailErrorText(err);
  }
}

// Runs a header action unless one runs already; its failure goes to the hint line.
async function headerAction(w: MailWindow, action: () => Promise<void>): Promise<void> {
  if (w.busy) return;
  w.busy = true;
  drawHeader(w);
  try {
    await action();
  } catch (err) {
    if (!w.closed) setHint(w, mailErrorText(err));
  } finally {
    w.busy = false;
    if (!w.closed) drawHeader(w);
  }
}

function openSettings(w: MailWindow): void {
  q(w, '.gm-settings').hidden = false;
}

async function signIn(w: MailWindow, register: boolean): Promise<void> {
  if (w.state?.loginPurpose) return;
  setHint(w, '');
  if (!register && !w.state?.oauthConfigured) {
    openSettings(w);
    setHint(w, translate('gm.setupNeeded'));
    return;
  }
  const reach = (await MailService.Check('google')) as { state?: string };
  if (reach.state === 'network_error') {
    openSettings(w);
    setHint(w, translate('gm.vpnRequired'));
    return;
  }
  if (reach.state !== 'reachable') {
    setHint(w, translate('gm.serviceDenied'));
    return;
  }
  await (register ? MailService.Register() : MailService.Login());
  await poll(w, false);
}

async function importOAuth(w: MailWindow, input: HTMLInputElement): Promise<void> {
  const file = input.files?.[0];
  input.value = '';
  if (!file) return;
  if (file.size > maxOAuthFile) {
    setHint(w, translate('gm.operationFailed'));
    return;
  }
  try {
    await MailService.ConfigureOAuth(await file.text());
  } catch (err) {
    if (!w.closed) setHint(w, mailErrorText(err));
    return;
  }
  if (w.closed) return;
  setHint(w, translate('gm.configSaved'));
  await poll(w, false);
}

export function openMailWindow(): void {
  if (win && !win.closed) {
    win.modal.focus();
    return;
  }
  const modal = openModal('mailwin', translate('gm.title'), {
    icon: 'comment',
    onKey: (e) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'w') {
        e.preventDefault();
        modal.close();
      }
    },
    onClose: () => {
      w.closed = true;
      window.clearInterval(w.timer);
      w.gen++;
      if (win === w) win = null;
    },
  });
  const w: MailWindow = { modal, state: null, folder: 'inbox', gen: 0, loading: false, next: '', busy: false, timer: 0, closed: false };
  win = w;
  insertHtml(
    modal.head,
    'beforeend',
    html`<span class="gm-acct"><span class="muted">${translate('gm.email')}</span> <span class="gm-acct-v"></span></span><span class="gm-hbtns"><button data-gm="vpn">VPN</button><button data-gm="register">${translate('gm.register')}</button><button data-gm="login" class="primary">${translate('gm.login')}</button><button data-gm="logout" disabled>${translate('gm.logout')}</button></span>`,
  );
  modal.head.appendChild(modal.closeButton);
  setHtml(modal.body, html`<div class="gm-hint" role="status" hidden></div><div class="gm-settings" hidden><div class="gm-net"></div><label class="gm-import">${translate('gm.importOAuth')} <input type="file" accept=".json"></label></div><div class="gm-signin" hidden><span class="gm-signin-t"></span><button data-gm="endlogin">${translate('gm.endLogin')}</button></div><div class="gm-main"><nav class="gm-nav" aria-label="${translate('gm.folders')}"><button data-gm="compose" class="primary">${translate('gm.compose')}</button><button data-folder="inbox">${translate('gm.inbox')}</button><button data-folder="sent">${translate('gm.sent')}</button><button data-folder="draft">${translate('gm.draft')}</button><button data-gm="refresh">${translate('gm.refresh')}</button><div class="muted small">${translate('gm.purpose')}</div><div class="muted small">${translate('gm.privacy')}</div></nav><section class="gm-content" aria-label="${translate('gm.mail')}"></section></div>`);
  q(w, '.gm-net').appendChild(networkForm());
  const root = modal.root;
  const on = (sel: string, fn: () => void): void => root.querySelector(sel)!.addEventListener('click', fn);
  on('[data-gm="vpn"]', () => {
    const s = q(w, '.gm-settings');
    s.hidden = !s.hidden;
  });
  on('[data-gm="login"]', () => void headerAction(w, () => signIn(w, false)));
  on('[data-gm="register"]', () => void headerAction(w, () => signIn(w, true)));
  on('[data-gm="logout"]', () =>
    void headerAction(w, async () => {
      w.gen++;
      await MailService.Logout();
      setHint(w, '');
      await poll(w, false);
    }),
  );
  on('[data-gm="endlogin"]', () =>
    void headerAction(w, async () => {
      await MailService.CancelLogin();
      await poll(w, false);
    }),
  );
  on('[data-gm="compose"]', () => showFolder(w, 'draft'));
  on('[data-gm="refresh"]', () => {
    if (!w.loading) showFolder(w, w.folder);
  });
  for (const b of root.querySelectorAll<HTMLElement>('[data-folder]')) {
    b.addEventListener('click', () => showFolder(w, b.dataset['folder'] as Folder));
  }
  const file = root.querySelector<HTMLInputElement>('.gm-import input')!;
  file.addEventListener('change', () => void importOAuth(w, file));
  applyIcons(root);
  drawHeader(w);
  showFolder(w, 'inbox');
  void poll(w, true);
  w.timer = window.setInterval(() => void poll(w, false), 2000);
}
