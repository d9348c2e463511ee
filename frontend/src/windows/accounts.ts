// The account dialogs of the Model menu: "Subscription models" (vendor
// sections, account cards with their catalogue table, the add-account
// wizard and the login console that follows a vendor CLI's sign-in) and
// "API models" (keys and user models of the pay-as-you-go accounts), with
// the three sign-in events of the core.
import { AccountService, AuthService, ModelService } from '../api';
import { emit } from '../bus';
import { loadAccounts } from '../data';
import {
  accountById,
  authBadge,
  authState,
  channelBadge,
  pageState,
  setState,
  speedIcon,
  speedText,
  usableModels,
  vendorById,
  vendorColor,
  type Account,
  type Model,
} from '../state';
import { html, setHtml, type Html, type HtmlValue } from '../html';
import { translate, translateWith } from '../texts';
import { applyIcons, closePopups, composing, failureToast, iconHtml, iconToast, openDialog, promptDialog, type PromptField } from '../ui';
import {
  appendOutput,
  catalogModels,
  cliChip,
  linkRoute,
  modelsInput,
  nextModelOrder,
  protectingBackend,
  reorderIds,
  shortTime,
  shownAccounts,
  shownDefault,
  swapped,
  wizardVendors,
  type VendorStatus,
} from './accounts-model';
import { mailErrorText } from './codes';

// ---- the dialog frame ----

interface BigDialog {
  pop: HTMLElement;
  body: HTMLElement;
  close: () => void;
}

function openBigDialog(title: string, note: string, head: HTMLElement[], onClose: () => void): BigDialog {
  closePopups();
  const overlay = document.createElement('div');
  overlay.className = 'overlay';
  const pop = document.createElement('div');
  pop.className = 'popover big';
  setHtml(pop, html`<div class="dialog big" role="dialog" aria-modal="true"><div class="big-head"><div><div class="dt">${title}</div><div class="big-note muted">${note}</div></div><div class="big-btns"></div><button class="big-x" data-tip="dlg.close" aria-label="${translate('dlg.close')}" data-ic="close"></button></div><div class="dm big-body"></div></div>`);
  const btns = pop.querySelector<HTMLElement>('.big-btns')!;
  for (const b of head) btns.appendChild(b);
  const close = (): void => {
    overlay.remove();
    pop.remove();
    onClose();
  };
  overlay.addEventListener('click', close);
  pop.querySelector('.big-x')!.addEventListener('click', close);
  document.body.append(overlay, pop);
  applyIcons(pop);
  return { pop, body: pop.querySelector<HTMLElement>('.big-body')!, close };
}

function button(label: string, cls = ''): HTMLButtonElement {
  const b = document.createElement('button');
  b.textContent = label;
  if (cls) b.className = cls;
  return b;
}

// ---- loading ----

let vendorStatuses: VendorStatus[] = [];

// Accounts, catalogue and user models (and the vendor statuses of the
// subscription channel); a failure shows the error toast.
async function reload(withVendors: boolean): Promise<void> {
  try {
    await loadAccounts();
  } catch (err) {
    failureToast(err);
  }
  if (withVendors) {
    try {
      vendorStatuses = ((await AccountService.Vendors('sub')) ?? []) as unknown as VendorStatus[];
    } catch (err) {
      vendorStatuses = [];
      failureToast(err);
    }
    // A wizard opened before the statuses came lists its vendors now.
    if (wizard?.picking && wizard.pop.isConnected) wizardPick(wizard);
  }
  emit('panel:refresh');
}

function vendorName(id: string): string {
  return vendorById(id)?.name || id;
}

function swatch(color: string): Html {
  return html`<span class="vswatch" style="background:${color}"></span>`;
}

function chipHtml(s: VendorStatus): Html {
  const c = cliChip(s);
  const text = c.key === 'am.cliMissing' ? translateWith('am.cliMissing', { bin: c.bin }) : translate(c.key);
  return html`<span class="clichip ${c.ok ? 'ok' : 'warn'}" title="${c.tip}">${text}</span>`;
}

// ---- shared card actions ----

function redrawOpen(): void {
  drawSub();
  drawApi();
}

async function afterChange(withVendors: boolean): Promise<void> {
  await reload(withVendors);
  redrawOpen();
}

function renameDialog(a: Account, withPlan: boolean): void {
  const fields: PromptField[] = [{ key: 'name', label: translate('am.name'), value: a.name }];
  if (withPlan) fields.push({ key: 'plan', label: translate('am.plan'), value: a.plan ?? '', placeholder: 'max / pro / plus' });
  promptDialog(
    translate('dlg.rename'),
    fields,
    translate('dlg.save'),
    (v) => {
      void (async () => {
        try {
          await AccountService.Save({
            id: a.id,
            name: v['name'] ?? '',
            vendor: a.vendor,
            channel: a.channel,
            plan: withPlan ? (v['plan'] ?? '') : (a.plan ?? ''),
            order: a.order ?? 0,
          });
        } catch (err) {
          failureToast(err);
          redrawOpen();
          return;
        }
        await afterChange(a.channel === 'sub');
      })();
    },
    { keep: true },
  );
}

function confirmDialog(title: string, msg: string, onYes: () => void): void {
  openDialog({
    title: html`${title}`,
    msg: html`${msg}`,
    keep: true,
    actions: [{ label: translate('dlg.cancel') }, { label: translate('dlg.delete'), cls: 'danger', onClick: onYes }],
  });
}

function deleteAccount(a: Account): void {
  confirmDialog(`${translate('dlg.delete')} · ${a.name}`, translate('dlg.confirmDeleteAcct'), () => {
    void (async () => {
      try {
        await AccountService.Delete(a.id);
      } catch (err) {
        failureToast(err);
        redrawOpen();
        return;
      }
      iconToast('trash', html`${translate('am.deleted')}`);
      await afterChange(a.channel === 'sub');
    })();
  });
}

async function moveAccount(a: Account, step: -1 | 1): Promise<void> {
  const ids = reorderIds(pageState.accounts, a.id, step);
  if (!ids) return;
  try {
    await AccountService.Reorder(ids);
  } catch (err) {
    failureToast(err);
    return;
  }
  await afterChange(a.channel === 'sub');
}

function cardButtons(a: Account, extra: HtmlValue): Html {
  return (
    html`<div class="acard-btns">${extra}<button data-act="rename">${translate('dlg.rename')}</button><button data-act="up" title="${translate('dlg.up')}">↑</button><button data-act="down" title="${translate('dlg.down')}">↓</button><button data-act="delete" class="danger">${translate('dlg.delete')}</button></div>`
  );
}

function cardHead(a: Account): Html {
  const sample = a.sample ? html`<span class="tag">${translate('am.sampleAcct')}</span>` : '';
  return html`${swatch(vendorColor(a.vendor))}<b class="acard-name">${a.name}</b> ${channelBadge(a.channel)} ${authBadge(a)} ${sample}`;
}

// ---- login consoles ----

interface LoginState {
  accountId?: string;
  state?: string;
  detail?: string;
  hint?: string;
}

interface LoginConsole {
  el: HTMLElement;
  accountId: string;
  inWizard: boolean;
  setMessage: (text: string) => void;
}

const consoles = new Map<string, LoginConsole>();

// Output and link of a sign-in that arrive before its console is on screen
// (a fast CLI talks before the call that started it has answered); the
// console shows them once it opens.
const early = new Map<string, { out: string; url: string }>();

function makeConsole(accountId: string, state: LoginState, inWizard: boolean): HTMLElement {
  const el = document.createElement('div');
  el.className = 'lconsole';
  el.dataset['account'] = accountId;
  const hint = state.hint
    ? html`<div class="lc-hint muted">${translate('am.manualHint')} <code>${state.hint}</code></div>`
    : '';
  setHtml(el, html`<div class="lc-msg"><span class="lc-text">${translate('am.loginRunning')}</span> <code class="lc-detail">${state.detail ?? ''}</code></div><pre class="lc-out"></pre><div class="lc-row"><button class="lc-here" hidden>${translate('am.openHere')}</button><button class="lc-url" hidden>${translate('am.openUrl')}</button></div><div class="lc-row"><input class="lc-code" placeholder="${translate('am.pasteCode')}" autocomplete="off" spellcheck="false"><button class="lc-send primary">${translate('am.send')}</button><button class="lc-cancel danger">${translate('am.cancelLogin')}</button></div>${hint}`);
  const code = el.querySelector<HTMLInputElement>('.lc-code')!;
  const send = (): void => {
    const text = code.value;
    code.value = '';
    AuthService.Send(accountId, text).catch(failureToast);
  };
  el.querySelector('.lc-send')!.addEventListener('click', send);
  code.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || composing(e)) return;
    e.preventDefault();
    send();
  });
  el.querySelector('.lc-cancel')!.addEventListener('click', () => {
    AuthService.Cancel(accountId).catch(() => {});
  });
  const msg = el.querySelector<HTMLElement>('.lc-text')!;
  consoles.set(accountId, { el, accountId, inWizard, setMessage: (t) => (msg.textContent = t) });
  const before = early.get(accountId);
  early.delete(accountId);
  if (before?.out) onOutput({ accountId, text: before.out });
  if (before?.url) onURL({ accountId, url: before.url });
  return el;
}

function keepEarly(id: string): { out: string; url: string } {
  let e = early.get(id);
  if (!e) early.set(id, (e = { out: '', url: '' }));
  return e;
}

function onOutput(data: { accountId?: string; text?: string }): void {
  const c = consoles.get(data.accountId ?? '');
  if (!c) {
    if (data.accountId) keepEarly(data.accountId).out = appendOutput(keepEarly(data.accountId).out, data.text ?? '');
    return;
  }
  const out = c.el.querySelector<HTMLElement>('.lc-out')!;
  out.textContent = appendOutput(out.textContent ?? '', data.text ?? '');
  out.scrollTop = out.scrollHeight;
}

function onURL(data: { accountId?: string; url?: string }): void {
  const id = data.accountId ?? '';
  const url = data.url ?? '';
  const c = consoles.get(id);
  if (!c) {
    if (id) keepEarly(id).url = url;
    return;
  }
  const here = c.el.querySelector<HTMLButtonElement>('.lc-here')!;
  const open = c.el.querySelector<HTMLButtonElement>('.lc-url')!;
  const account = accountById(id);
  open.hidden = false;
  if (linkRoute(account) === 'isolated') {
    const step = async (): Promise<void> => {
      try {
        await AuthService.OpenAccountBrowser(id);
        c.setMessage(translate('gm.browserOpened'));
      } catch (err) {
        c.setMessage(mailErrorText(err));
        emit('window:open', 'network');
      }
    };
    open.onclick = () => void step();
    here.hidden = true;
    void step();
    return;
  }
  const vendor = account?.vendor ?? '';
  const title = `${translate('am.login')} · ${vendorById(vendor)?.name || vendor || 'ZEK'}`;
  open.onclick = () => {
    AuthService.OpenURL(url).catch(failureToast);
  };
  const inside = async (auto: boolean): Promise<void> => {
    try {
      await AuthService.OpenLoginWindow(title, url);
      here.hidden = false;
      if (auto) c.setMessage(translate('am.loginWindowOpened'));
    } catch {
      here.hidden = true;
      if (auto) iconToast('lock', html`${translate('am.loginWindowFail')}`);
    }
  };
  here.onclick = () => void inside(false);
  void inside(true);
}

interface DonePayload {
  accountId?: string;
  saved?: boolean;
  state?: string;
  exitError?: string;
  duplicateOf?: string;
  detail?: string;
}

async function onDone(data: DonePayload): Promise<void> {
  const id = data.accountId ?? '';
  consoles.delete(id);
  early.delete(id);
  await reload(true);
  if (wizard && wizard.pop.isConnected && wizard.waiting === id) {
    wizardDone(data);
    return;
  }
  const state = data.state || 'unknown';
  let text = `${translate('am.loginDone')} · ${translate(`am.state.${state}`)}`;
  if (data.exitError) text += ` · ${data.exitError}`;
  iconToast('lock', html`${text}`);
  drawSub();
}

// The handler of the sign-in events ("auth:output", "auth:url", "auth:done").
export function loginConsole(name: string, data: unknown): void {
  const d = (data ?? {}) as Record<string, unknown>;
  if (name === 'auth:output') onOutput(d);
  else if (name === 'auth:url') onURL(d);
  else if (name === 'auth:done') void onDone(d);
}

// ---- the subscription dialog ----

let sub: BigDialog | null = null;

export function openSubscriptionDialog(): void {
  const add = button(translate('am.addAccount'), 'primary');
  add.addEventListener('click', () => openWizard());
  sub = openBigDialog(translate('am.subTitle'), translate('am.subNote'), [add], () => (sub = null));
  drawSub();
  void reload(true).then(drawSub);
}

function catalogTable(a: Account): Html {
  const models = catalogModels(pageState.catalog.models, a.vendor);
  const disabled = new Set(a.disabledModels ?? []);
  const def = shownDefault(a, models);
  const rows = models.map((m) => {
    const off = disabled.has(m.id);
    const speeds = html`${(m.speeds ?? []).map((s) => html`<span title="${speedText(s)}">${iconHtml(speedIcon(s), 'sm')}</span>`)}`;
    let speedCell: HtmlValue = '';
    if (m.id === def) {
      const speeds = m.speeds ?? [];
      const want = a.defaultSpeed || 'std';
      const chosen = speeds.includes(want) ? want : (speeds[0] ?? '');
      speedCell = html`<select class="ct-speed">${(m.speeds ?? []).map((s) => html`<option value="${s}"${s === chosen ? ' selected' : ''}>${speedText(s)}</option>`)}</select>`;
    }
    return (
      html`<tr data-model="${m.id}"${off ? html` class="off"` : ''}><td><input type="checkbox" class="ct-on"${off ? '' : ' checked'}></td><td>${m.name}</td><td><code>${m.modelId || m.id}</code></td><td class="ct-speeds">${speeds}</td><td><input type="radio" class="ct-def" name="def-${a.id}" value="${m.id}"${m.id === def ? ' checked' : ''}${off ? ' disabled' : ''}></td><td>${speedCell}</td></tr>`
    );
  });
  rows.push(
    html`<tr class="ct-none"><td></td><td colspan="3">${translate('am.noDefault')}</td><td><input type="radio" class="ct-def" name="def-${a.id}" value=""${def === '' ? ' checked' : ''}></td><td></td></tr>`,
  );
  const head = ['', 'am.model', 'am.realName', 'am.speeds', 'am.default', 'am.defaultSpeed'] as const;
  return html`<table class="ctable"><thead><tr>${head.map((k) => html`<th>${k ? html`${translate(k)}` : ''}</th>`)}</tr></thead><tbody>${rows}</tbody></table>`;
}

async function saveCatalog(a: Account, card: HTMLElement): Promise<void> {
  const models = catalogModels(pageState.catalog.models, a.vendor);
  const unticked = [...card.querySelectorAll<HTMLTableRowElement>('.ctable tr[data-model]')]
    .filter((tr) => !tr.querySelector<HTMLInputElement>('.ct-on')!.checked)
    .map((tr) => tr.dataset['model']!);
  const chosen = card.querySelector<HTMLInputElement>('.ct-def:checked')?.value ?? '';
  const speed = card.querySelector<HTMLSelectElement>('.ct-speed')?.value ?? '';
  try {
    await AccountService.SetModels({ ...modelsInput(a, models, unticked, chosen, speed) });
  } catch (err) {
    failureToast(err);
    drawSub();
    return;
  }
  await afterChange(true);
}

function subCard(a: Account): Html {
  const plan = a.plan || translate('am.planUnknown');
  const checked = a.auth?.checkedAt ? html` · ${translate('am.checked')} ${shortTime(a.auth.checkedAt)}` : '';
  const tip = `${translate('am.identity')}: ${a.identity || '—'}`;
  return (
    html`<div class="acard" data-account="${a.id}"><div class="acard-head">${cardHead(a)}<span class="acard-plan muted" title="${tip}">${plan}${checked}</span>${cardButtons(
      a,
      html`<button data-act="probe">${translate('am.probe')}</button><button data-act="relogin">${translate('am.relogin')}</button>`,
    )}</div><div class="acard-detail muted">${a.auth?.detail ?? ''}</div><div class="lc-slot"></div><div class="acard-sub">${translate('am.models')}</div>${catalogTable(a)}<div class="muted small">${translate('am.catalogNote')}</div></div>`
  );
}

function drawSub(): void {
  if (!sub || !sub.pop.isConnected) return;
  const body = sub.body;
  const sections = pageState.catalog.vendors
    .map((v) => ({ v, list: shownAccounts(pageState.accounts, v.id, 'sub') }))
    .filter((s) => s.list.length > 0);
  if (sections.length === 0) {
    setHtml(body, html`<div class="empty">${translate('am.noVendors')}</div>`);
    return;
  }
  setHtml(body, html`${sections
    .map(({ v, list }) => {
      const status = vendorStatuses.find((s) => s.id === v.id);
      return (
        html`<section class="vsec" data-vendor="${v.id}"><div class="vsec-head">${swatch(v.color || 'var(--fg-muted)')}<b>${v.name}</b><span class="muted">${v.cli ?? ''}</span>${status ? chipHtml(status) : ''}<span class="spacer"></span><button class="danger" data-act="delvendor">${translate('am.deleteVendor')}</button></div>${list.map(subCard)}</section>`
      );
    })}`);
  for (const sec of body.querySelectorAll<HTMLElement>('.vsec')) {
    const vendor = sec.dataset['vendor']!;
    sec.querySelector('[data-act="delvendor"]')!.addEventListener('click', () => deleteVendor(vendor));
  }
  for (const card of body.querySelectorAll<HTMLElement>('.acard')) {
    const a = accountById(card.dataset['account']!);
    if (!a) continue;
    bindCard(card, a);
    card.querySelector('.ctable')!.addEventListener('change', () => void saveCatalog(a, card));
    card.querySelector('[data-act="probe"]')!.addEventListener('click', () => void probe(a));
    card.querySelector('[data-act="relogin"]')!.addEventListener('click', () => void relogin(a, card));
    // A sign-in running for the account keeps its console on screen.
    const running = consoles.get(a.id);
    if (running && !running.inWizard) card.querySelector('.lc-slot')!.appendChild(running.el);
  }
}

function bindCard(card: HTMLElement, a: Account): void {
  card.querySelector('[data-act="rename"]')!.addEventListener('click', () => renameDialog(a, a.channel === 'sub'));
  card.querySelector('[data-act="up"]')!.addEventListener('click', () => void moveAccount(a, -1));
  card.querySelector('[data-act="down"]')!.addEventListener('click', () => void moveAccount(a, 1));
  card.querySelector('[data-act="delete"]')!.addEventListener('click', () => deleteAccount(a));
}

function deleteVendor(vendor: string): void {
  const n = shownAccounts(pageState.accounts, vendor, 'sub').length;
  confirmDialog(`${translate('am.deleteVendor')} · ${vendorName(vendor)}`, translateWith('dlg.confirmDeleteVendor', { n }), () => {
    void (async () => {
      try {
        await AccountService.DeleteVendor(vendor, 'sub');
      } catch (err) {
        failureToast(err);
        drawSub();
        return;
      }
      iconToast('trash', html`${translate('am.deleted')}`);
      await afterChange(true);
    })();
  });
}

async function probe(a: Account): Promise<void> {
  try {
    await AuthService.Probe(a.id);
  } catch (err) {
    failureToast(err);
    return;
  }
  await afterChange(true);
}

async function relogin(a: Account, card: HTMLElement): Promise<void> {
  let state: LoginState;
  try {
    state = (await AuthService.Login(a.id)) as LoginState;
  } catch (err) {
    failureToast(err);
    return;
  }
  const slot = card.isConnected ? card : sub?.body.querySelector<HTMLElement>(`.acard[data-account="${CSS.escape(a.id)}"]`);
  const el = makeConsole(a.id, state, false);
  slot?.querySelector('.lc-slot')?.replaceChildren(el);
}

// ---- the add-account wizard ----

interface Wizard {
  pop: HTMLElement;
  box: HTMLElement;
  waiting: string;
  vendor: string;
  // On its first step, the list of vendors.
  picking: boolean;
  close: () => void;
}

let wizard: Wizard | null = null;

function openWizard(): void {
  wizard?.close();
  const overlay = document.createElement('div');
  overlay.className = 'overlay';
  const pop = document.createElement('div');
  pop.className = 'popover wizard';
  setHtml(pop, html`<div class="dialog wiz" role="dialog" aria-modal="true"></div>`);
  const w: Wizard = {
    pop,
    box: pop.firstElementChild as HTMLElement,
    waiting: '',
    vendor: '',
    picking: false,
    close: () => {
      overlay.remove();
      pop.remove();
      if (wizard === w) wizard = null;
    },
  };
  overlay.addEventListener('click', () => w.close());
  document.body.append(overlay, pop);
  wizard = w;
  wizardPick(w);
}

function wizardFrame(w: Wizard, title: string, body: Html): void {
  setHtml(w.box, html`<div class="dt">${title}</div><div class="dm">${body}</div><div class="da"></div>`);
  w.picking = false;
}

function wizardAction(w: Wizard, label: string, cls: string, fn: () => void): HTMLButtonElement {
  const b = button(label, cls);
  b.addEventListener('click', fn);
  w.box.querySelector('.da')!.appendChild(b);
  return b;
}

function wizardPick(w: Wizard): void {
  const list = wizardVendors(vendorStatuses);
  if (!list.some((v) => v.id === w.vendor && v.canAdd)) w.vendor = list.find((v) => v.canAdd)?.id ?? '';
  const items = html`${list
    .map((v) => {
      const count = v.accounts ? ` · ${v.accounts}` : '';
      return (
        html`<button class="wiz-v${v.id === w.vendor ? ' sel' : ''}" data-vendor="${v.id}"${v.canAdd ? '' : ' disabled'}>${swatch(v.color || 'var(--fg-muted)')}<b>${v.name}</b><span class="muted">${v.cli ?? ''}${count}</span>${chipHtml(v)}</button>`
      );
    })}`;
  wizardFrame(w, `${translate('am.wizTitle')} · ${translate('am.wizPick')}`, html`<div class="wiz-list">${items}</div>`);
  for (const b of w.box.querySelectorAll<HTMLButtonElement>('.wiz-v')) {
    b.addEventListener('click', () => {
      w.vendor = b.dataset['vendor']!;
      for (const x of w.box.querySelectorAll('.wiz-v')) x.classList.toggle('sel', x === b);
      go.disabled = false;
    });
  }
  wizardAction(w, translate('dlg.cancel'), '', () => {
    w.waiting = '';
    w.close();
    drawSub();
  });
  const go = wizardAction(w, `${translate('am.wizAuthBtn')} →`, 'primary', () => void wizardAuth(w, w.vendor));
  go.disabled = !w.vendor;
  w.picking = true;
}

interface WizardStart {
  account?: Account;
  login?: LoginState;
}

async function wizardAuth(w: Wizard, vendor: string): Promise<void> {
  if (!vendor) return;
  w.vendor = vendor;
  wizardFrame(
    w,
    `${translate('am.wizTitle')} · ${translate('am.wizAuth')} · ${vendorName(vendor)}`,
    html`<div>${translate('am.wizAuthing')}</div><div class="lc-slot"></div><div class="muted small">${translate('am.subNote')}</div>`,
  );
  wizardAction(w, translate('dlg.cancel'), '', () => {
    if (w.waiting) AuthService.Cancel(w.waiting).catch(() => {});
    w.close();
  });
  let start: WizardStart;
  try {
    start = (await AuthService.BeginLogin(vendor)) as WizardStart;
  } catch (err) {
    failureToast(err);
    if (w.pop.isConnected) wizardPick(w);
    return;
  }
  const a = start.account;
  if (!a) return;
  w.waiting = a.id;
  if (!accountById(a.id)) setState('accounts', [...pageState.accounts, a]);
  w.box.querySelector('.lc-slot')?.replaceChildren(makeConsole(a.id, start.login ?? {}, true));
}

function wizardDone(d: DonePayload): void {
  const w = wizard!;
  const a = accountById(d.accountId ?? '');
  const saved = !!d.saved && !!a;
  const result = saved ? 'am.wizSaved' : a ? 'am.wizFailed' : 'am.wizGone';
  const body: HtmlValue[] = [html`<div class="wiz-result ${saved ? 'ok' : 'bad'}">${iconHtml(saved ? 'check' : 'close')} ${translate(result)}</div>`];
  if (saved && a) {
    body.push(html`<div class="wiz-acct"><b>${a.name}</b> · ${a.plan || translate('am.planUnknown')} · ${translate('am.models')} ${usableModels(a).length}</div>`);
  }
  if (d.duplicateOf) body.push(html`<div class="warn-text">${translateWith('am.dupIdentity', { name: d.duplicateOf })}</div>`);
  if (!saved && d.detail) body.push(html`<div class="muted">${d.detail + (d.exitError ? ` · ${d.exitError}` : '')}</div>`);
  wizardFrame(w, `${translate('am.wizTitle')} · ${translate('am.wizDone')}`, html`${body}`);
  w.waiting = '';
  if (saved) {
    wizardAction(w, translate('am.wizDone'), 'primary', () => w.close());
  } else {
    wizardAction(w, translate('dlg.close'), '', () => w.close());
    wizardAction(w, translate('am.wizRetry'), 'primary', () => void wizardAuth(w, w.vendor));
  }
  drawSub();
}

// ---- the API dialog ----

let api: BigDialog | null = null;

export function openApiDialog(): void {
  api = openBigDialog(translate('am.apiTitle'), translate('am.apiNote'), [], () => (api = null));
  drawApi();
  void reload(false).then(drawApi);
}

function apiModelsTable(a: Account): Html {
  const own = accountModels(a.id);
  if (own.length === 0) return html`<div class="muted">${translate('am.noModels')}</div>`;
  const head = html`${(['am.alias', 'am.model', 'am.order', 'am.actions'] as const).map((k) => html`<th>${translate(k)}</th>`)}`;
  const rows = html`${own
    .map(
      (m, i) =>
        html`<tr data-model="${m.id}" data-i="${i}"><td>${m.name}</td><td><code>${m.modelId ?? ''}</code></td><td>${m.order ?? 0}</td><td><button data-mact="up">↑</button><button data-mact="down">↓</button><button data-mact="edit">${translate('dlg.edit')}</button><button data-mact="delete" class="danger">${translate('dlg.delete')}</button></td></tr>`,
    )}`;
  return html`<table class="ctable"><thead><tr>${head}</tr></thead><tbody>${rows}</tbody></table>`;
}

function accountModels(accountId: string): Model[] {
  return pageState.models.filter((m) => m.accountId === accountId).sort((x, y) => (x.order ?? 0) - (y.order ?? 0));
}

function apiCard(a: Account): Html {
  const hint = a.secretHint ? html`${translate('am.keyHint')} ${a.secretHint}` : html`${translate('am.noKey')}`;
  const verified = a.auth?.verified ? html` · ${translate('am.verified')}` : '';
  const noKey = a.secretHint ? '' : ' disabled';
  const checked = a.auth?.checkedAt ? html` · ${translate('am.checked')} ${shortTime(a.auth.checkedAt)}` : '';
  return (
    html`<div class="acard" data-account="${a.id}"><div class="acard-head">${cardHead(a)}<span class="acard-key muted">${hint}${verified}</span>${cardButtons(
      a,
      html`<button data-act="setkey">${translate('am.setKey')}</button><button data-act="verify"${noKey}>${translate('am.verify')}</button><button data-act="clearkey"${noKey}>${translate('am.clearKey')}</button>`,
    )}</div><div class="acard-detail muted">${a.auth?.detail ?? ''}${checked}</div>${apiModelsTable(a)}<div class="am-form"></div><button data-act="addmodel">${translate('am.addModel')}</button></div>`
  );
}

// The model forms open in the API dialog's cards, by account, taken out
// of the dialog so that a redraw can put them back as they stand.
function takeModelForms(body: HTMLElement): Map<string, HTMLFormElement> {
  const forms = new Map<string, HTMLFormElement>();
  for (const form of body.querySelectorAll<HTMLFormElement>('.acard .am-form > form')) {
    const id = form.closest<HTMLElement>('.acard')?.dataset['account'];
    const editing = form.dataset['model'];
    // A form for a model that is gone has nothing left to save.
    if (id && (!editing || pageState.models.some((m) => m.id === editing))) forms.set(id, form);
  }
  return forms;
}

function drawApi(): void {
  if (!api || !api.pop.isConnected) return;
  // A change elsewhere (a key checked, a model saved, another window) redraws
  // the cards; a model form being filled in keeps its text and focus.
  const forms = takeModelForms(api.body);
  const focused = document.activeElement;
  const warn = protectingBackend(pageState.boot?.secretBackend)
    ? ''
    : html`<div class="warn-text am-devplain">${translate('am.devplain')}</div>`;
  setHtml(api.body, html`${warn}${pageState.catalog.vendors
      .map((v) => {
        const list = shownAccounts(pageState.accounts, v.id, 'api');
        const cards = list.length > 0 ? list.map(apiCard) : html`<div class="muted">${translate('am.noAccounts')}</div>`;
        return (
          html`<section class="vsec" data-vendor="${v.id}"><div class="vsec-head">${swatch(v.color || 'var(--fg-muted)')}<b>${v.name}</b><span class="muted">API</span><span class="spacer"></span><button data-act="addacct">${translate('am.addApiAccount')}</button></div>${cards}</section>`
        );
      })}`);
  for (const sec of api.body.querySelectorAll<HTMLElement>('.vsec')) {
    const vendor = sec.dataset['vendor']!;
    sec.querySelector('[data-act="addacct"]')!.addEventListener('click', () => addApiAccount(vendor));
  }
  for (const card of api.body.querySelectorAll<HTMLElement>('.acard')) {
    const a = accountById(card.dataset['account']!);
    if (!a) continue;
    bindCard(card, a);
    card.querySelector('[data-act="setkey"]')!.addEventListener('click', () => setKeyDialog(a));
    card.querySelector('[data-act="verify"]')!.addEventListener('click', () => void verifyKey(a));
    card.querySelector('[data-act="clearkey"]')!.addEventListener('click', () => void clearKey(a));
    card.querySelector('[data-act="addmodel"]')!.addEventListener('click', () => void modelForm(a, card, undefined));
    const form = forms.get(a.id);
    if (form) card.querySelector('.am-form')!.appendChild(form);
    const own = accountModels(a.id);
    for (const tr of card.querySelectorAll<HTMLElement>('tr[data-model]')) {
      const i = Number(tr.dataset['i']);
      const m = own[i]!;
      tr.querySelector('[data-mact="up"]')!.addEventListener('click', () => void moveModel(own, i, -1));
      tr.querySelector('[data-mact="down"]')!.addEventListener('click', () => void moveModel(own, i, 1));
      tr.querySelector('[data-mact="edit"]')!.addEventListener('click', () => void modelForm(a, card, m));
      tr.querySelector('[data-mact="delete"]')!.addEventListener('click', () => deleteModel(m));
    }
  }
  if (focused instanceof HTMLElement && focused !== document.activeElement && focused.isConnected) focused.focus();
}

function addApiAccount(vendor: string): void {
  promptDialog(
    `${translate('am.addApiAccount')} · ${vendorName(vendor)}`,
    [{ key: 'name', label: translate('am.name') }],
    translate('dlg.add'),
    (v) => {
      void (async () => {
        let a: Account;
        try {
          a = (await AccountService.Save({
            id: '',
            name: v['name'] ?? '',
            vendor,
            channel: 'api',
            plan: 'API',
            order: pageState.accounts.length,
          })) as unknown as Account;
        } catch (err) {
          failureToast(err);
          drawApi();
          return;
        }
        await afterChange(false);
        iconToast('save', html`${translate('am.saved')}`);
        setKeyDialog(accountById(a.id) ?? a);
      })();
    },
    { keep: true },
  );
}

function coinToast(name: string, state: string | undefined, detail: string | undefined): void {
  const parts = [name, translate(`am.state.${state || 'unknown'}`)];
  if (detail) parts.push(detail);
  iconToast('coin', html`${parts.join(' · ')}`);
}

function setKeyDialog(a: Account): void {
  let input: HTMLInputElement | null = null;
  let done = false;
  const confirm = (d: { close: () => void }): void => {
    if (done || !input) return;
    done = true;
    const key = input.value;
    input.value = '';
    d.close();
    void (async () => {
      try {
        const saved = (await AccountService.SetAPIKey(a.id, key)) as unknown as Account;
        await afterChange(false);
        coinToast(saved.name ?? a.name, authState(saved), saved.auth?.detail);
      } catch (err) {
        failureToast(err);
        drawApi();
      }
    })();
  };
  const d = openDialog({
    title: html`${`${translate('am.setKey')} · ${a.name}`}`,
    msg:
      html`<form class="prompt-form"><label class="pf-row"><span>${translate('am.keyPrompt')}</span><input type="password" class="am-key" autocomplete="off" spellcheck="false"></label></form>`,
    keep: true,
    actions: [
      { label: translate('dlg.cancel') },
      { label: translate('dlg.save'), cls: 'primary', stay: true, onClick: () => confirm(d) },
    ],
    onMount: (pop) => {
      input = pop.querySelector<HTMLInputElement>('.am-key');
      pop.querySelector('form')!.addEventListener('submit', (e) => e.preventDefault());
      input?.addEventListener('keydown', (e) => {
        if (e.key !== 'Enter' || composing(e)) return;
        e.preventDefault();
        confirm(d);
      });
      input?.focus();
    },
  });
}

async function verifyKey(a: Account): Promise<void> {
  let check: { state?: string; detail?: string };
  try {
    check = (await AccountService.VerifyAPIKey(a.id)) as { state?: string; detail?: string };
  } catch (err) {
    failureToast(err);
    return;
  }
  // The toast comes when the card shows the state it names.
  await afterChange(false);
  coinToast(a.name, check.state, check.detail);
}

async function clearKey(a: Account): Promise<void> {
  try {
    await AccountService.ClearAPIKey(a.id);
  } catch (err) {
    failureToast(err);
    return;
  }
  await afterChange(false);
}

async function modelForm(a: Account, card: HTMLElement, m: Model | undefined): Promise<void> {
  const slot = card.querySelector<HTMLElement>('.am-form')!;
  const listId = `am-sugg-${a.id}`;
  const order = m ? (m.order ?? 0) : nextModelOrder(pageState.models, a.id);
  setHtml(slot, html`<form class="am-mform"${m ? html` data-model="${m.id}"` : ''}><label>${translate('am.alias')}<input name="alias" placeholder="V3.2" value="${m?.name ?? ''}" autocomplete="off"></label><label>${translate('am.model')}<input name="model" list="${listId}" placeholder="${translate('am.modelHint')}" value="${m?.modelId ?? ''}" autocomplete="off"></label><label>${translate('am.order')}<input name="order" type="number" min="0" value="${order}"></label><datalist id="${listId}"></datalist><button type="submit" class="primary">${translate('dlg.save')}</button><button type="button" class="am-cancel">${translate('dlg.cancel')}</button></form>`);
  const form = slot.querySelector<HTMLFormElement>('form')!;
  form.querySelector('.am-cancel')!.addEventListener('click', () => form.remove());
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    void saveModel(a, form, m);
  });
  form.querySelector<HTMLInputElement>('input[name="alias"]')!.focus();
  try {
    const ids = ((await ModelService.Suggest(a.vendor)) ?? []) as string[];
    const list = form.querySelector('datalist');
    if (list) setHtml(list, html`${ids.map((id) => html`<option value="${id}"></option>`)}`);
  } catch {
    // Suggestions are a help only.
  }
}

async function saveModel(a: Account, form: HTMLFormElement, m: Model | undefined): Promise<void> {
  const field = (name: string): string => form.querySelector<HTMLInputElement>(`input[name="${name}"]`)!.value;
  const order = Number.parseInt(field('order'), 10);
  try {
    await ModelService.Save({
      id: m?.id ?? '',
      accountId: a.id,
      alias: field('alias'),
      modelId: field('model'),
      speeds: [],
      order: Number.isNaN(order) ? 0 : order,
      contextK: m?.contextK ?? 0,
      priceNote: m?.priceNote ?? '',
    });
  } catch (err) {
    failureToast(err);
    return;
  }
  form.remove();
  await afterChange(false);
  iconToast('save', html`${translate('am.saved')}`);
}

async function moveModel(own: Model[], at: number, step: -1 | 1): Promise<void> {
  const ids = swapped(
    own.map((m) => m.id),
    at,
    step,
  );
  if (!ids) return;
  try {
    await ModelService.Reorder(ids);
  } catch (err) {
    failureToast(err);
    return;
  }
  await afterChange(false);
}

function deleteModel(m: Model): void {
  confirmDialog(`${translate('dlg.delete')} · ${m.name}`, translate('dlg.confirmDeleteModel'), () => {
    void (async () => {
      try {
        await ModelService.Delete(m.id);
      } catch (err) {
        failureToast(err);
        drawApi();
        return;
      }
      await afterChange(false);
    })();
  });
}
