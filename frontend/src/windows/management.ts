// The management dialog (a customer's identity sign-in and sign-out, the
// legacy enrolment with a one-time code, refreshing the connection) and the
// identity watcher that reloads the page when the signed-in person changes.
import { ManagementService } from '../api';
import { html, setHtml } from '../html';
import { translate } from '../texts';
import { managementText } from './codes';
import { openModal, type Modal } from './modal';

export interface ManagementStatus {
  personId?: string;
  email?: string;
  signedIn?: boolean;
  url?: string;
  node?: string;
  state?: string;
  revision?: number;
  pending?: number;
  error?: string;
}

// ---- hiding the page before a reload ----

let reloading = false;

// Hides and disables the page and marks it as reloading, so that nothing
// starts a second reload.
export function hidePage(): void {
  reloading = true;
  for (const el of document.querySelectorAll<HTMLElement>('.body, .workbench, .tray')) {
    el.hidden = true;
    el.inert = true;
    el.style.visibility = 'hidden';
  }
}

function reloadPage(): void {
  hidePage();
  location.reload();
}

// ---- the identity watcher ----

export async function startIdentityWatcher(): Promise<void> {
  let known = (await ManagementService.Status()) as ManagementStatus;
  let polling = false;
  const timer = window.setInterval(() => {
    if (reloading || polling) return;
    polling = true;
    ManagementService.Status().then(
      (s) => {
        polling = false;
        const now = s as ManagementStatus;
        if ((now.personId ?? '') !== (known.personId ?? '') || !!now.signedIn !== !!known.signedIn) {
          window.clearInterval(timer);
          if (!reloading) reloadPage();
        } else {
          known = now;
        }
      },
      () => {
        polling = false;
        if (!known.personId || reloading) return;
        window.clearInterval(timer);
        reloadPage();
      },
    );
  }, 1000);
}

// ---- the management dialog ----

interface Dialog {
  modal: Modal;
  status: ManagementStatus | null;
  busy: boolean;
  connected: boolean;
  error: string;
  closed: boolean;
}

let dlg: Dialog | null = null;

function el<T extends HTMLElement = HTMLElement>(d: Dialog, sel: string): T {
  return d.modal.root.querySelector<T>(sel)!;
}

function draw(d: Dialog): void {
  const s = d.status;
  const enrolled = !!s?.node;
  const person = !!s?.personId;
  const code = el<HTMLInputElement>(d, '.mg-code');
  const legacy = el<HTMLDetailsElement>(d, '.mg-legacy');

  const signIn = el<HTMLButtonElement>(d, '[data-mg="signin"]');
  signIn.textContent = translate(s?.signedIn ? 'mg.relogin' : 'mg.login');
  signIn.disabled = d.busy || !s;
  const signOut = el<HTMLButtonElement>(d, '[data-mg="signout"]');
  signOut.disabled = d.busy || !person;
  signOut.hidden = !person;

  legacy.hidden = person;
  code.disabled = d.busy || !s || enrolled;
  el(d, '.mg-code-label').hidden = enrolled;
  const submit = el<HTMLButtonElement>(d, '[data-mg="enroll"]');
  submit.hidden = enrolled || !legacy.open;
  submit.disabled = d.busy || !s || enrolled || code.value.trim() === '';
  submit.textContent = translate(d.busy ? 'mg.working' : 'mg.enroll');
  el<HTMLButtonElement>(d, '[data-mg="refresh"]').disabled = d.busy;

  let line: string;
  if (d.busy) line = translate('mg.working');
  else if (person) line = translate(s?.signedIn ? 'mg.signedIn' : 'mg.loginRequired');
  else if (!s) line = translate('mg.statusUnavailable');
  else if (s.state === 'approved') line = translate(d.connected ? 'mg.connected' : 'mg.registered');
  else line = translate(`mg.state.${s.state ?? 'not_configured'}`);
  const status = el(d, '.mg-status');
  status.textContent = line;
  status.classList.toggle('ok', s?.state === 'approved' && d.error === '');

  let hint: string;
  if (!enrolled || person) hint = translate('mg.identityHint');
  else if (s?.state === 'revoked') hint = translate('mg.revokedHint');
  else if (s?.state === 'pending') hint = translate('mg.pendingHint');
  else hint = translate('mg.registeredHint');
  el(d, '.mg-hint').textContent = hint;

  el(d, '.mg-details').textContent = s
    ? `${translate('mg.revision')} ${s.revision ?? 0} · ${translate('mg.pending')} ${s.pending ?? 0}`
    : '';
  el<HTMLInputElement>(d, '.mg-endpoint').value = s?.url ?? '';
  el(d, '.mg-customer').textContent = s?.email ?? '';
  el(d, '.mg-error').textContent = d.error;
}

async function loadStatus(d: Dialog): Promise<void> {
  d.status = (await ManagementService.Status()) as ManagementStatus;
  d.error = d.status.error ? managementText(d.status.error) : '';
}

// Refreshes the connection, or enrols the device with the typed code.
async function run(d: Dialog, enroll: boolean): Promise<void> {
  if (d.busy || d.closed) return;
  const code = el<HTMLInputElement>(d, '.mg-code');
  if (enroll) {
    if (!d.status || d.status.node) return;
    if (code.value.trim() === '') {
      d.error = translate('mg.codeRequired');
      draw(d);
      return;
    }
  }
  d.busy = true;
  d.connected = false;
  d.error = '';
  draw(d);
  try {
    if (enroll) {
      const typed = code.value.trim();
      code.value = '';
      await ManagementService.Enroll(d.status?.url ?? '', typed);
    } else {
      await loadStatus(d);
    }
    if (enroll || d.status?.node) {
      await ManagementService.Refresh();
      d.connected = true;
    }
    await loadStatus(d);
  } catch (err) {
    try {
      await loadStatus(d);
    } catch {
      d.status = null;
    }
    d.error = managementText(err);
  }
  d.busy = false;
  if (!d.closed) draw(d);
}

async function identity(d: Dialog, signIn: boolean): Promise<void> {
  if (d.busy) return;
  d.busy = true;
  d.error = '';
  draw(d);
  hidePage();
  try {
    await (signIn ? ManagementService.SignIn() : ManagementService.SignOut());
  } catch {
    // The page reloads either way and shows the outcome from the status.
  }
  location.reload();
}

export function openManagementDialog(): void {
  if (dlg && !dlg.closed) {
    dlg.modal.focus();
    return;
  }
  const modal = openModal('mgdlg', translate('mg.title'), {
    onClose: () => {
      d.closed = true;
      el<HTMLInputElement>(d, '.mg-code').value = '';
      if (dlg === d) dlg = null;
    },
  });
  const d: Dialog = { modal, status: null, busy: false, connected: false, error: '', closed: false };
  dlg = d;
  setHtml(modal.body, html`<form class="mg-form" novalidate><div class="mg-hint muted"></div><div class="mg-status" role="status" aria-live="polite"></div><div class="mg-details muted small"></div><label class="mg-row">${translate('mg.endpoint')}<input class="mg-endpoint" readonly disabled></label><div class="mg-customer"></div><div class="mg-btns"><button type="button" data-mg="signin" class="primary">${translate('mg.login')}</button><button type="button" data-mg="signout">${translate('mg.logout')}</button></div><details class="mg-legacy"><summary>${translate('mg.legacy')}</summary><label class="mg-row"><span class="mg-code-label">${translate('mg.code')}</span><input class="mg-code" type="password" autocomplete="off" required disabled></label></details><div class="mg-error" role="alert"></div><div class="mg-foot"><button type="button" data-mg="close">${translate('mg.close')}</button><button type="button" data-mg="refresh" disabled>${translate('mg.refresh')}</button><button type="submit" data-mg="enroll" class="primary" disabled>${translate('mg.enroll')}</button></div></form>`);
  const form = el<HTMLFormElement>(d, '.mg-form');
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    void run(d, true);
  });
  const code = el<HTMLInputElement>(d, '.mg-code');
  code.addEventListener('input', () => draw(d));
  code.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    void run(d, true);
  });
  el(d, '.mg-legacy').addEventListener('toggle', () => draw(d));
  el(d, '[data-mg="close"]').addEventListener('click', () => modal.close());
  el(d, '[data-mg="refresh"]').addEventListener('click', () => void run(d, false));
  el(d, '[data-mg="signin"]').addEventListener('click', () => void identity(d, true));
  el(d, '[data-mg="signout"]').addEventListener('click', () => void identity(d, false));
  draw(d);
  void run(d, false);
}
