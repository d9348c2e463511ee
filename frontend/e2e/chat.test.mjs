// The chat view, the composer and the model picker in chromium against the
// real `zek` run headless (fake engine, sample data). The tests run in order
// on one program and one page; screenshots go to build/page-shots.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, methodId, openPage as openServed, repoDir, shot, sql, startZek } from './harness.mjs';

const zh = JSON.parse(readFileSync(join(repoDir, 'src', 'i18n', 'locales', 'zh.json'), 'utf8'));

let browser;
let zek;
let page;
let snippet;
const errors = [];

// Whether the program binds a method (the core's services land one by one).
async function serves(z, method, args = ['']) {
  try {
    await z.call(method, args);
  } catch (err) {
    if (/^unknown method id /.test(err.message)) return false;
  }
  return true;
}

async function openPage(z) {
  const p = await openServed(browser, z, { viewport: { width: 1400, height: 860 } });
  await p.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: z.origin });
  p.on('pageerror', (e) => errors.push(e.message));
  await p.locator('#projs .task.active').waitFor();
  return p;
}

// Runs action and waits for a new toast holding text; returns its text.
async function toastAfter(p, text, action) {
  await p.evaluate(() => document.querySelectorAll('#toasts .toast').forEach((t) => (t.dataset.seen = '1')));
  await action();
  const t = p.locator('#toasts .toast:not([data-seen])', { hasText: text }).last();
  await t.waitFor();
  return t.innerText();
}

// Types text into the composer's input.
async function typeInput(p, text) {
  await p.locator('#inputTa').click();
  await p.keyboard.type(text);
}

const binding = (taskId) => sql(zek.dataDir, `SELECT vendor, model, speed, account_id FROM tasks WHERE id = '${taskId}'`)[0];
const currentTaskId = () => page.locator('#projs .task.active').getAttribute('data-task');

before(async () => {
  browser = await launchBrowser();
  zek = await startZek();
  // A snippet for every project, there before the page loads its list.
  snippet = await zek.call('SnippetService.Save', [{ id: '', title: 'Logs <b>', body: 'tail -n 50 app.log', projectId: '', order: 0, uses: 0, createdAt: '', updatedAt: '' }]);
  page = await openPage(zek);
});

after(async () => {
  await browser?.close();
  if (zek) assert.equal(await zek.stop(), 0);
});

test('the switcher shows the task binding; the model picker opens upwards', async () => {
  const tid = await currentTaskId();
  const [vendor, model] = binding(tid);
  assert.ok(vendor && model, 'the sample task has a binding of its own');
  assert.notEqual(await page.locator('#swModel').innerText(), '—');
  assert.match(await page.locator('#ctxText').innerText(), /^\d+ msg/);
  await page.click('#btnSwitch');
  const picker = page.locator('.popover .picker');
  await picker.waitFor();
  const box = await picker.boundingBox();
  const sw = await page.locator('#btnSwitch').boundingBox();
  assert.ok(box.y + box.height <= sw.y - 7, 'the picker ends above the switcher');
  // The current row is marked; a vendor without accounts says so.
  assert.equal(await picker.locator(`.popt.cur[data-model="${model}"]`).count(), 1);
  await shot(page, 'picker-model.png');
  await page.keyboard.press('Escape');
  await picker.waitFor({ state: 'detached' });
});

test('the model picker: another vendor asks first, cancel keeps the binding; "deep" becomes what the model offers', async () => {
  const tid = await currentTaskId();
  const before = binding(tid);
  await page.click('#btnSwitch');
  const other = page.locator(`.popover .popt:not(.blocked):not([data-vendor="${before[0]}"])`).first();
  await other.click();
  const dialog = page.locator('.dialog', { hasText: zh['x.dTitle'] });
  await dialog.waitFor();
  await dialog.locator('.da button', { hasText: zh['dlg.cancel'] }).click();
  assert.deepEqual(binding(tid), before);

  // Same vendor, speed "deep" chosen: the model's speeds decide what is sent.
  const models = await zek.call('AccountService.Catalog', []);
  await page.click('#btnSwitch');
  await page.click('.speed-opt[data-speed="deep"]').catch(() => {});
  const rows = page.locator(`.popover .popt:not(.blocked):not(.cur)[data-vendor="${before[0]}"]`);
  const row = rows.first();
  const modelId = await row.getAttribute('data-model');
  const acct = await row.getAttribute('data-acct');
  const speeds = models.models.find((m) => m.id === modelId)?.speeds ?? [];
  await toastAfter(page, zh['c.ctxKept'], () => row.click());
  const want = speeds.length === 0 || speeds.includes('deep') || !before[2] ? null : speeds[0];
  const after = binding(tid);
  assert.deepEqual(after.slice(0, 2), [before[0], modelId]);
  assert.equal(after[3], acct);
  if (want) assert.equal(after[2], want);
  await page.locator('#chatFlow .switch-mark').waitFor();
});

test('redaction: the preview masks a key-like text; turning it off asks, turning it on does not', async () => {
  await typeInput(page, 'key sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789');
  await page.click('#composer .ibtn[data-ic="mask"]', { button: 'right' });
  const prev = page.locator('.dialog .eg-prev');
  await prev.waitFor();
  assert.ok(!(await prev.innerText()).includes('AbCdEfGhIjKlMnOp'), await prev.innerText());
  await page.locator('.dialog .da .primary').click();
  const redact = () => sql(zek.dataDir, "SELECT value FROM settings WHERE key = 'egress.redact'")[0]?.[0] ?? '1';
  await page.click('#composer .ibtn[data-ic="mask"]');
  await page.locator('.dialog', { hasText: zh['eg.offTitle'] }).locator('.da .danger').click();
  await page.locator('#composer .ibtn[data-ic="mask"]:not(.on)').waitFor();
  assert.equal(redact(), '0');
  await page.click('#composer .ibtn[data-ic="mask"]');
  await page.locator('#composer .ibtn.on[data-ic="mask"]').waitFor();
  assert.equal(await page.locator('.dialog').count(), 0);
  assert.equal(redact(), '1');
  await page.locator('#inputTa').fill('');
});

test('"/" in an empty input opens the snippet picker; a snippet goes into the input', async () => {
  await page.locator('#inputTa').fill('');
  await typeInput(page, 'a/');
  assert.equal(await page.locator('.refpick').count(), 0);
  await page.locator('#inputTa').fill('');
  await typeInput(page, '/');
  const row = page.locator('.refpick .rfi', { hasText: 'Logs <b>' });
  await row.waitFor();
  assert.equal(await page.locator('.refpick b b').count(), 0, 'a title with markup is text');
  assert.equal(await page.locator('#inputTa').innerText(), '');
  const used = page.waitForResponse((r) => r.url().endsWith(`/call/${methodId('SnippetService.Use')}`));
  await row.click();
  await used;
  assert.equal(await page.locator('#inputTa').innerText(), 'tail -n 50 app.log');
  assert.equal(sql(zek.dataDir, `SELECT uses FROM snippets WHERE id = '${snippet.id}'`)[0][0], '1');
  await page.locator('#inputTa').fill('');
});

test('sending: the running note, then the reply with its badge; a second send while it runs gives the text back', async (t) => {
  if (!(await serves(zek, 'ChatService.List'))) {
    t.skip('this build of zek has no ChatService');
    return;
  }
  await typeInput(page, 'first question');
  await page.keyboard.press('Enter');
  await page.locator('#chatFlow .sys-note.run').waitFor();
  await shot(page, 'chat-running.png');
  await typeInput(page, 'too soon');
  const text = await toastAfter(page, 'ZEK_BUSY', () => page.keyboard.press('Enter'));
  assert.ok(text.includes('ZEK_BUSY'));
  assert.equal(await page.locator('#inputTa').innerText(), 'too soon');
  await page.locator('#chatFlow .sys-note.run').waitFor({ state: 'detached' });
  const reply = page.locator('#chatFlow .msg:not(.user)').last();
  await reply.locator('.src-badge').waitFor();
  assert.equal(await page.locator('#chatFlow .msg.user', { hasText: 'first question' }).count(), 1);
  await page.locator('#inputTa').fill('');
  await shot(page, 'chat-reply.png');
});

test('a project whose egress is forbidden refuses the send with a toast and no reply', async (t) => {
  if (!(await serves(zek, 'ChatService.List'))) {
    t.skip('this build of zek has no ChatService');
    return;
  }
  const tid = await currentTaskId();
  const pid = sql(zek.dataDir, `SELECT project_id FROM tasks WHERE id = '${tid}'`)[0][0];
  const count = () => Number(sql(zek.dataDir, `SELECT count(*) FROM messages WHERE task_id = '${tid}' AND role = 'assistant'`)[0][0]);
  const replies = count();
  await zek.call('EgressService.SetProject', [pid, 'forbidden']);
  try {
    await typeInput(page, 'keep this here');
    await toastAfter(page, 'ZEK_EGRESS_FORBIDDEN', () => page.keyboard.press('Enter'));
    await page.locator('#chatFlow .sys-note.run').waitFor({ state: 'detached' });
    assert.equal(count(), replies);
  } finally {
    await zek.call('EgressService.SetProject', [pid, 'allowed']);
  }
});

test('"@" after a blank opens the reference picker; large files go through the filter dialog', async (t) => {
  if (!(await serves(zek, 'FileService.RefCandidates', ['', '']))) {
    t.skip('this build of zek has no FileService.RefCandidates');
    return;
  }
  const dir = join(zek.tmp, 'refs');
  mkdirSync(dir);
  writeFileSync(join(dir, 'exact.log'), 'x'.repeat(262143) + '\n');
  const lines = Array.from({ length: 6000 }, (_, i) => (i % 3 === 0 ? `ERROR line ${i}` : `info line ${i}`)).join('\n') + '\n';
  writeFileSync(join(dir, 'big.log'), lines.padEnd(262145, '.'));
  const pid = sql(zek.dataDir, `SELECT project_id FROM tasks WHERE id = '${await currentTaskId()}'`)[0][0];
  await zek.call('ProjectService.AddDir', [pid, dir]);
  await typeInput(page, 'mail@');
  assert.equal(await page.locator('.refpick').count(), 0);
  await page.locator('#inputTa').fill('');
  await typeInput(page, 'see @');
  await page.locator('.refpick .rfq').waitFor();
  assert.equal(await page.locator('#inputTa').innerText(), 'see ');
  await page.keyboard.type('exact');
  await page.locator('.refpick .rfi', { hasText: 'exact.log' }).click();
  await page.locator('#refChips .refchip', { hasText: 'exact.log' }).waitFor();
  await page.click('#composer .ibtn[data-ic="file"]');
  await page.keyboard.type('big');
  await page.locator('.refpick .rfi', { hasText: 'big.log' }).locator('.big').waitFor();
  await page.keyboard.press('Enter');
  const stat = page.locator('#rfStat');
  await page.fill('#rfF', 'ERROR');
  await page.fill('#rfM', '0');
  await page.locator('.dialog .da button', { hasText: zh['ref.filterTry'] }).click();
  await stat.filter({ hasText: '2000' }).waitFor();
  await shot(page, 'composer-filter.png');
  await page.locator('.dialog .da .primary').click();
  await page.locator('#refChips .refchip.filtered', { hasText: 'big.log' }).waitFor();
  await page.locator('#refSize:not([hidden])').waitFor();
  // A send with only references reaches the core.
  await page.locator('#inputTa').fill('');
  await page.click('#btnSend');
  await page.locator('#refChips[hidden]').waitFor({ state: 'attached' });
  assert.deepEqual(errors, []);
});

test('without an engine a send shows the "not connected" note', async (t) => {
  const none = await startZek({ engine: 'none' });
  try {
    if (!(await serves(none, 'ChatService.List'))) {
      t.skip('this build of zek has no ChatService');
      return;
    }
    const p = await openPage(none);
    await typeInput(p, 'hello');
    await p.keyboard.press('Enter');
    await p.locator('#chatFlow .sys-note', { hasText: zh['engine.none'] }).waitFor();
    await p.context().close();
  } finally {
    assert.equal(await none.stop(), 0);
  }
});
