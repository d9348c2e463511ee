// The G Mail window, the secure-network form, the management dialog and the
// identity watcher in chromium against the real `zek` run headless, with
// a stand-in Google (OAuth and the Gmail API) and a management server on
// loopback, and an xdg-open stand-in on PATH that plays the browser of the
// Google sign-in. The tests run in order.
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, methodId, openPage, repoDir, shot, startZek } from './harness.mjs';
import { startStandIn } from './windows.mjs';

const zh = JSON.parse(readFileSync(join(repoDir, 'src', 'i18n', 'locales', 'zh.json'), 'utf8'));
const markupSubject = '<img src=x onerror=window.__pwn=1>';
const markupBody = 'line one</pre><script>window.__pwn=2</script>\n<b>not bold</b>';

let tmp;
let google;
let mgmt;
let browser;
let zek;
let page;
const errors = [];
const calls = []; // method ids the page called

function b64url(text) {
  return Buffer.from(text, 'utf8').toString('base64url');
}

function gmailMessage(id, subject, body) {
  return JSON.stringify({
    id,
    threadId: id,
    labelIds: ['INBOX', 'UNREAD'],
    snippet: 'markup inside',
    payload: {
      mimeType: 'text/plain',
      headers: [
        { name: 'From', value: 'Mallory <m@example.test>' },
        { name: 'Subject', value: subject },
        { name: 'Date', value: 'Tue, 2 Jan 2024 09:00:00 +0000' },
      ],
      body: { data: b64url(body) },
    },
  });
}

// Starts zek on its own folder with the stand-ins; env adds variables.
async function startProgram(dir, env = {}) {
  const bin = join(dir, 'bin');
  mkdirSync(bin, { recursive: true });
  const ca = join(dir, 'roots.pem');
  writeFileSync(ca, readFileSync(google.ready.ca, 'utf8') + readFileSync(mgmt.ready.ca, 'utf8'));
  // Records what it is handed; a Google sign-in page is played as a browser would.
  writeFileSync(
    join(bin, 'xdg-open'),
    `#!/bin/sh\nprintf '%s\\n' "$1" >> "${join(dir, 'opened')}"\ncase "$1" in https://127.0.0.1:*) exec curl -sS -L --max-time 60 --cacert "${ca}" -o /dev/null "$1";; esac\n`,
  );
  chmodSync(join(bin, 'xdg-open'), 0o755);
  return startZek({
    tmp: dir,
    env: {
      PATH: `${bin}:/usr/bin:/bin`,
      ZEK_E2E_CA_FILE: ca,
      ZEK_E2E_GMAIL_ENDPOINTS: google.ready.endpoints,
      ZEK_E2E_MANAGEMENT_URL: mgmt.ready.url,
      ...env,
    },
  });
}

async function open(z) {
  const p = await openPage(browser, z, { viewport: { width: 1400, height: 900 } });
  p.on('pageerror', (e) => errors.push(e.message));
  p.on('request', (r) => {
    const m = /\/call\/(\d+)$/.exec(r.url());
    if (m) calls.push(Number(m[1]));
  });
  await p.locator('#projs .proj').first().waitFor();
  return p;
}

async function menu(p, bar, ...keys) {
  await p.click(bar);
  for (const key of keys) await p.locator('.ddmenu .mi', { hasText: zh[key] }).last().click();
}

before(async () => {
  tmp = mkdtempSync(join(tmpdir(), 'zek-page-'));
  google = await startStandIn(['gmail', 'fake', '--dir', join(tmp, 'google')]);
  mgmt = await startStandIn(['management', 'fake', '--dir', join(tmp, 'mgmt')]);
  browser = await launchBrowser();
  zek = await startProgram(join(tmp, 'a'));
  page = await open(zek);
});

after(async () => {
  await browser?.close();
  if (zek) await zek.stop();
  await google?.stop();
  await mgmt?.stop();
  rmSync(tmp, { recursive: true, force: true });
  assert.deepEqual(errors, []);
});

const mail = () => page.locator('.mwin.mailwin');
const hint = () => mail().locator('.gm-hint');

test('the mail window: set-up, an OAuth file too large, the import, a refused sign-in, then the inbox', async () => {
  await menu(page, '#mTools', 'gm.title');
  await mail().waitFor();
  await mail().locator('[data-gm="login"]').click();
  await hint().filter({ hasText: zh['gm.setupNeeded'] }).waitFor();
  assert.equal(await mail().locator('.gm-settings').isVisible(), true);

  const file = mail().locator('.gm-import input[type="file"]');
  const configure = methodId('MailService.ConfigureOAuth');
  await file.setInputFiles({ name: 'big.json', mimeType: 'application/json', buffer: Buffer.alloc(65537, 0x20) });
  await hint().filter({ hasText: zh['gm.operationFailed'] }).waitFor();
  assert.equal(calls.includes(configure), false, 'a file over 65536 bytes makes no call');

  const client = { installed: { client_id: '1234-e2e.apps.googleusercontent.com', client_secret: 'e2e', redirect_uris: ['http://localhost'] } };
  await file.setInputFiles({ name: 'client.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(client)) });
  await hint().filter({ hasText: zh['gm.configSaved'] }).waitFor();
  assert.equal(calls.includes(configure), true);

  // The profile answers 401 once: the sign-in ends with the notice.
  await google.send({ script: 'GET /gmail/v1/users/me/profile', status: 401, body: '{"error":{"code":401}}' });
  await mail().locator('[data-gm="login"]').click();
  await hint().filter({ hasText: zh['gm.loginAgain'] }).waitFor();
  assert.match(readFileSync(join(zek.tmp, 'opened'), 'utf8'), /^https:\/\/127\.0\.0\.1:\d+\/o\/oauth2\/v2\/auth\?/m);

  await google.send({ message: 'm2', document: gmailMessage('m2', markupSubject, markupBody) });
  await google.send({ listing: 'INBOX', page: 'page-2', ids: ['m4'], next: '' });
  await mail().locator('[data-gm="login"]').click();
  await mail().locator('.gm-acct-v', { hasText: 'reader@example.test' }).waitFor();
  const rows = mail().locator('.gm-rows .gm-row');
  await rows.nth(2).waitFor();
  assert.deepEqual(await rows.evaluateAll((r) => r.map((x) => x.dataset.id)), ['m1', 'm2', 'm3']);
  assert.equal(await mail().locator('[data-gm="logout"]').isEnabled(), true);
  await shot(page, 'mail-inbox.png');
});

test('a message whose subject and body hold markup reads as plain text; the next page replaces the list', async () => {
  await mail().locator('.gm-row[data-id="m2"]').click();
  const reader = mail().locator('.gm-reader');
  await reader.locator('h3').waitFor();
  assert.equal(await reader.locator('h3').innerText(), markupSubject);
  assert.equal(await reader.locator('pre.gm-body').innerText(), markupBody);
  assert.equal(await mail().locator('img, script:not([src])').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwn), undefined);
  await shot(page, 'mail-reader-markup.png');

  await mail().locator('.gm-next').click();
  await mail().locator('.gm-row[data-id="m4"]').waitFor();
  assert.equal(await mail().locator('.gm-row').count(), 1);
  assert.equal(await mail().locator('.gm-next').count(), 0);
});

test('the draft survives closing the window (Ctrl+W) but not a reload', async () => {
  await mail().locator('[data-gm="compose"]').click();
  const to = mail().locator('.gm-draft [name="to"]');
  await to.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'to');
  await to.fill('b@example.test');
  await mail().locator('.gm-draft [name="subject"]').fill('Hello');
  await mail().locator('.gm-draft [name="body"]').fill('Draft text');
  assert.equal(await mail().locator('.gm-draft button[type="submit"]').isDisabled(), true);
  await mail().locator('.gm-draft [name="body"]').press('Control+w');
  await mail().waitFor({ state: 'detached' });

  await menu(page, '#mTools', 'gm.title');
  await mail().locator('[data-folder="draft"]').click();
  assert.equal(await mail().locator('.gm-draft [name="to"]').inputValue(), 'b@example.test');
  assert.equal(await mail().locator('.gm-draft [name="body"]').inputValue(), 'Draft text');
  await mail().locator('.mw-close').click();

  await page.reload();
  await page.locator('#projs .proj').first().waitFor();
  await menu(page, '#mTools', 'gm.title');
  await mail().locator('[data-folder="draft"]').click();
  assert.equal(await mail().locator('.gm-draft [name="to"]').inputValue(), '');
  await mail().locator('.mw-close').click();
});

test('the secure-network dialog connects, falls back and reports failures as mail texts', async () => {
  await menu(page, '#mTools', 'gm.network');
  const dlg = page.locator('.mwin.netdlg');
  await dlg.locator('.nf-state', { hasText: zh['gm.directOn'] }).waitFor();
  // No secure-network configuration here: connecting fails with its text.
  await dlg.locator('[data-nf="connect"]').click();
  await dlg.locator('.nf-feedback', { hasText: zh['gm.vpnConfigMissing'] }).waitFor();
  await dlg.locator('[data-nf="direct"]').click();
  await page.waitForFunction(() => document.querySelector('.mwin.netdlg .nf-feedback')?.textContent === '');
  await dlg.locator('.mw-close').click();
  await dlg.waitFor({ state: 'detached' });
});

const mg = () => page.locator('.mwin.mgdlg');

test('the management dialog: a blank code makes no call, enrolment, a refused credential', async () => {
  await menu(page, '#mTools', 'mt.settings', 'mg.title');
  await mg().locator('.mg-status', { hasText: zh['mg.state.not_configured'] }).waitFor();
  assert.equal(await mg().locator('.mg-endpoint').inputValue(), mgmt.ready.url);
  await mg().locator('.mg-legacy summary').click();
  const code = mg().locator('.mg-code');
  await code.fill('   ');
  const enroll = methodId('ManagementService.Enroll');
  await code.press('Enter');
  await mg().locator('.mg-error', { hasText: zh['mg.codeRequired'] }).waitFor();
  assert.equal(calls.includes(enroll), false);

  await code.fill('E2E-CODE');
  await mg().locator('[data-mg="enroll"]').click();
  await mg().locator('.mg-status.ok').waitFor();
  assert.ok([zh['mg.registered'], zh['mg.connected']].includes(await mg().locator('.mg-status').innerText()));
  assert.equal(await code.inputValue(), '');
  assert.equal(await mg().locator('.mg-hint').innerText(), zh['mg.registeredHint']);

  await mgmt.send({ script: 'heartbeat', status: 401, body: '{"error":"UNAUTHORIZED"}' });
  await mg().locator('[data-mg="refresh"]').click();
  await mg().locator('.mg-error', { hasText: zh['mg.credentialInvalid'] }).waitFor();
  await shot(page, 'management.png');
  await mg().locator('[data-mg="close"]').click();
  await mg().waitFor({ state: 'detached' });
});

test('the identity watcher reloads the page when another person signs in', async () => {
  const dir = join(tmp, 'b');
  mkdirSync(dir);
  const token = join(dir, 'identity-token');
  writeFileSync(token, 'e2e-access-token');
  const b = await startProgram(dir, { ZEK_E2E_IDENTITY_TOKEN_FILE: token });
  try {
    const p = await open(b);
    await p.evaluate(() => (window.__before = 1));
    const reloaded = p.waitForEvent('load', { timeout: 15000 });
    await mgmt.send({ person: 'person-2', email: 'grace@example.test' });
    await b.call('ManagementService.SignIn');
    await reloaded;
    assert.equal(await p.evaluate(() => window.__before), undefined);
    await p.context().close();
  } finally {
    await b.stop();
  }
});

test('a failed status poll with nobody signed in does not reload the page', async () => {
  const status = methodId('ManagementService.Status');
  let failed = 0;
  let navigated = false;
  page.on('framenavigated', () => (navigated = true));
  const three = new Promise((resolve) =>
    page.on('requestfailed', (r) => {
      if (r.url().endsWith(`/call/${status}`) && ++failed === 3) resolve();
    }),
  );
  assert.equal(await zek.stop(), 0, zek.log.slice(-20000));
  zek = null;
  await three;
  assert.equal(navigated, false);
});
