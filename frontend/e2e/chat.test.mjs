// The chat view, the composer and the model picker in chromium against the
// real `zek` run headless (fake engine, sample data). The tests run in order
// on one program and one page; screenshots go to build/page-shots.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, methodId, openPage as openServed, repoDir, shot, sql, startZek, toastAfter } from './harness.mjs';

const zh = JSON.parse(readFileSync(join(repoDir, 'src', 'i18n', 'locales', 'zh.json'), 'utf8'));

let browser;
let zek;
let page;
let snippet;
const errors = [];

async function openPage(z) {
  const p = await openServed(browser, z, { viewport: { width: 1400, height: 860 } });
  await p.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: z.origin });
  p.on('pageerror', (e) => errors.push(e.message));
  await p.locator('#projs .task.active').waitFor();
  return p;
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
  // An account whose quota is spent, there before the page loads the accounts.
  execFileSync('sqlite3', [join(zek.dataDir, 'zek.db'), "UPDATE accounts SET health = 'down' WHERE id = 'acct-E'"]);
  snippet = await zek.call('SnippetService.Save', [{ id: '', title: 'Logs <b>', body: 'tail -n 50 app.log', projectId: '', order: 0, uses: 0, createdAt: '', updatedAt: '' }]);
  page = await openPage(zek);
});

after(async () => {
  await browser?.close();
  if (zek) assert.equal(await zek.stop(), 0, zek.log.slice(-20000));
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

  // Confirmed, the task moves to a model that offers "deep"; "deep" chosen
  // there and a model without it taken: the model's first speed is sent.
  const catalog = await zek.call('AccountService.Catalog', []);
  const ofVendor = catalog.models.filter((m) => m.vendor === 'anthropic' && !m.custom);
  const deep = ofVendor.find((m) => (m.speeds ?? []).includes('deep'));
  const flat = ofVendor.find((m) => (m.speeds ?? []).length > 0 && !m.speeds.includes('deep'));
  assert.ok(deep && flat, 'the catalogue has an anthropic model with "deep" and one without');
  await page.click('#btnSwitch');
  await page.locator(`.popover .popt[data-acct="acct-A"][data-model="${deep.id}"]`).click();
  await toastAfter(page, zh['c.ctxKept'], () => page.locator('.dialog .da .primary', { hasText: zh['x.dGo'] }).click());
  assert.deepEqual(binding(tid).slice(0, 2), ['anthropic', deep.id]);
  await page.locator('#swModel', { hasText: deep.name }).waitFor();
  await page.click('#btnSwitch');
  await page.click('.speed-opt[data-speed="deep"]');
  await page.locator('.speed-opt[data-speed="deep"][aria-pressed="true"]').waitFor();
  await toastAfter(page, zh['c.ctxKept'], () => page.locator(`.popover .popt[data-acct="acct-A"][data-model="${flat.id}"]`).click());
  assert.deepEqual(binding(tid), ['anthropic', flat.id, flat.speeds[0], 'acct-A']);
  await page.locator('#chatFlow .switch-mark').last().waitFor();

  // A row of an exhausted account is drawn but refuses the choice.
  const now = binding(tid);
  await page.click('#btnSwitch');
  const spent = page.locator('.popover .popt.blocked[data-acct="acct-E"]').first();
  await toastAfter(page, zh['quota.exhausted'], () => spent.click());
  assert.deepEqual(binding(tid), now);
  await page.keyboard.press('Escape');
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

test('sending: the running note, then the reply with its badge; a second send while it runs gives the text back', async () => {
  // A program of its own whose demo engine holds each call long enough for
  // the second send.
  const slow = await startZek({ env: { ZEK_FAKE_DELAY_MS: '6000' } });
  try {
    const p = await openPage(slow);
    await typeInput(p, 'first question');
    await p.keyboard.press('Enter');
    await p.locator('#chatFlow .sys-note.run').waitFor();
    await p.locator('#inputTa').fill('too soon');
    const text = await toastAfter(p, 'ZEK_BUSY', () => p.keyboard.press('Enter'));
    await shot(p, 'chat-running.png');
    assert.ok(text.includes('ZEK_BUSY'));
    assert.equal(await p.locator('#inputTa').innerText(), 'too soon');
    await p.locator('#chatFlow .sys-note.run').waitFor({ state: 'detached' });
    const reply = p.locator('#chatFlow .msg:not(.user)').last();
    await reply.locator('.src-badge').waitFor();
    assert.equal(await p.locator('#chatFlow .msg.user', { hasText: 'first question' }).count(), 1);
    await p.locator('#inputTa').fill('');
    await shot(p, 'chat-reply.png');
    await p.context().close();
  } finally {
    assert.equal(await slow.stop(), 0, slow.log.slice(-20000));
  }
});

test('a project whose egress is forbidden refuses the send with a toast and no reply', async () => {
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

test('a project that asks first: the send asks, declining sends nothing, consent confirms the task and sends again', async () => {
  const tid = await currentTaskId();
  const pid = sql(zek.dataDir, `SELECT project_id FROM tasks WHERE id = '${tid}'`)[0][0];
  const ledgerRows = () => Number(sql(zek.dataDir, `SELECT count(*) FROM ledger_entries WHERE task_id = '${tid}'`)[0][0]);
  const confirmed = async () => (await zek.call('EgressService.State', [pid, tid])).confirmed;
  const replies = page.locator('#chatFlow .msg:not(.user)');
  const asked = page.locator('.dialog', { hasText: zh['eg.blocked'] });
  await zek.call('EgressService.SetProject', [pid, 'ask']);
  try {
    const rows = ledgerRows();
    await typeInput(page, 'ask me first');
    await toastAfter(page, 'ZEK_EGRESS_ASK', () => page.keyboard.press('Enter'));
    await asked.locator('.da button', { hasText: zh['dlg.cancel'] }).click();
    await asked.waitFor({ state: 'detached' });
    assert.equal(await confirmed(), false);
    assert.equal(ledgerRows(), rows, 'no engine call was made');

    const before = await replies.count();
    await typeInput(page, 'ask me first');
    await toastAfter(page, 'ZEK_EGRESS_ASK', () => page.keyboard.press('Enter'));
    await asked.locator('.da .primary', { hasText: zh['i.send'] }).click();
    await replies.nth(before).locator('.src-badge').waitFor();
    assert.equal(await confirmed(), true);
    assert.equal(ledgerRows(), rows + 1);
    assert.equal(await page.locator('#inputTa').innerText(), '');
  } finally {
    await zek.call('EgressService.SetProject', [pid, 'allowed']);
  }
});

test('"@" after a blank opens the reference picker; large files go through the filter dialog', async () => {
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
  // 6,000 lines, every third an error; the dots after the last line feed
  // make one line longer than the scanner takes, which ends the scan.
  const counts = zh['ref.filterStat'].replace('{lines}', '6000').replace('{matched}', '2000').replace('{taken}', '400').split('{tok}')[0];
  await stat.filter({ hasText: counts }).waitFor();
  assert.match(await stat.innerText(), new RegExp(`${zh['ref.filterCapped']}$`));
  await shot(page, 'composer-filter.png');
  await page.locator('.dialog .da .primary').click();
  await page.locator('#refChips .refchip.filtered', { hasText: 'big.log' }).waitFor();
  await page.locator('#refSize:not([hidden])').waitFor();
  // A send with only references reaches the core.
  await page.locator('#inputTa').fill('');
  await page.click('#btnSend');
  await page.locator('#refChips[hidden]').waitFor({ state: 'attached' });
  const [[blocks]] = sql(zek.dataDir, "SELECT blocks FROM messages WHERE role = 'user' ORDER BY created_at DESC, seq DESC LIMIT 1");
  const sent = JSON.parse(blocks);
  assert.equal(sent[0].text ?? '', '', blocks.slice(0, 300));
  assert.deepEqual(
    sent.slice(1).map((b) => [b.kind, b.name]),
    [
      ['code', 'refs/exact.log'],
      ['code', 'refs/big.log'],
    ],
  );
  assert.ok(sent[2].text.includes('ERROR line 3\n') && !sent[2].text.includes('info line'), 'the filtered file goes as its matching lines');
  assert.deepEqual(errors, []);
});

test('an M1 round: trail cards grouped by run, a verify card, a milestone toggled twice, raw output, the export; the route picker', async () => {
  const [project] = await zek.call('ProjectService.List', []).then((ps) => ps.slice(1));
  await zek.call('WorkModeService.Set', [project.id, 'M1', 'eco', 2, 0, 0, true]);
  // The page learns of a work-mode change made elsewhere when it loads again.
  await page.goto(await zek.url(), { waitUntil: 'load' });
  await page.locator('#projs .task.active').waitFor();
  const [[tid]] = sql(zek.dataDir, `SELECT id FROM tasks WHERE project_id = '${project.id}' AND state != 'archived' ORDER BY created_at, id LIMIT 1`);
  const head = page.locator(`#projs .proj[data-proj="${project.id}"] .proj-head .nm`);
  await head.click();
  await page.locator(`#projs .task[data-task="${tid}"]`).click();
  await page.locator(`#projs .task.active[data-task="${tid}"]`).waitFor();
  const run = await zek.call('OrchestrationService.StartRound', [tid, 'plan this']);
  // The round's entries arrive through the trail events of the current task.
  const group = page.locator('#trailBox .tround', { hasText: run.id.slice(-8) });
  await page.locator('#trailBox .tcard.verify').waitFor();
  await group.waitFor();
  const rounds = await page.locator('#trailBox .tround .rn').allInnerTexts();
  assert.equal(rounds.length, 2, 'the mode switch (no run) and the round');
  assert.equal(await group.locator('.rn').innerText(), `${zh['trail.round.of']} 2`);
  await page.locator('#btnRoute:not([hidden])').waitFor();
  // The round's last entries may still be arriving, each redrawing the trail
  // box: a group replaced while being scrolled to is looked up again.
  for (let tries = 1; ; tries++) {
    try {
      await group.scrollIntoViewIfNeeded();
      break;
    } catch (err) {
      if (tries === 5 || !String(err).includes('not attached')) throw err;
    }
  }
  await shot(page, 'chat-trail.png');

  // The route picker: a route of the task's own, then back to the project's.
  const routeOf = () => sql(zek.dataDir, `SELECT 'route:' || route_override FROM tasks WHERE id = '${tid}'`)[0][0];
  await page.click('#btnRoute');
  await toastAfter(page, zh['route.switched'], () => page.locator('.dialog .opt[data-route="fast"]').click());
  assert.equal(routeOf(), 'route:fast');
  await page.click('#btnRoute');
  const inherited = await toastAfter(page, zh['route.switched'], () => page.locator('.dialog .opt.inh').click());
  assert.equal(routeOf(), 'route:');
  assert.ok(inherited.includes(`（${zh['wm.inherit']}）`), inherited);

  const card = page.locator('#trailBox .tcard[data-entry]').first();
  const entry = await card.getAttribute('data-entry');
  const flag = () => sql(zek.dataDir, `SELECT milestone FROM trail_entries WHERE id = '${entry}'`)[0][0];
  await toastAfter(page, zh['trail.ms'], () => card.locator('[data-ms]').click());
  await page.locator(`#trailBox .tcard.ms[data-entry="${entry}"]`).waitFor();
  assert.equal(flag(), '1');
  await toastAfter(page, zh['trail.ms'], () => page.locator(`#trailBox .tcard[data-entry="${entry}"] [data-ms]`).click());
  await page.locator(`#trailBox .tcard:not(.ms)[data-entry="${entry}"]`).waitFor();
  assert.equal(flag(), '0');

  await page.locator(`#trailBox .tcard[data-entry="${entry}"] [data-raw]`).click();
  await page.locator('.dialog .rawbox').waitFor();
  await page.locator('.dialog .da button').click();

  await toastAfter(page, zh['trail.exportOk'], () => page.locator('#trailBox [data-trail-export]').click());
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(copied, await zek.call('TrailService.ExportMD', [tid]));
  assert.ok(copied.length > 0);
  assert.deepEqual(errors, []);
});

test('without an engine a send shows the "not connected" note', async () => {
  const none = await startZek({ engine: 'none' });
  try {
    const p = await openPage(none);
    await typeInput(p, 'hello');
    await p.keyboard.press('Enter');
    await p.locator('#chatFlow .sys-note', { hasText: zh['engine.none'] }).waitFor();
    await p.context().close();
  } finally {
    assert.equal(await none.stop(), 0, none.log.slice(-20000));
  }
});
