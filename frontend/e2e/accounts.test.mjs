// The account dialogs in chromium against the real `zek` run headless with
// the vendor CLI engine: a stand-in Codex CLI on PATH (a sign-in link among
// escape codes, a code read from its input, then a JSON status naming the
// identity), an xdg-open stand-in that records what it is handed, and a
// vendor's model-list endpoint on loopback for the key checks. The tests
// run in order on one program and one page.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, repoDir, shot, sql, startZek, toastAfter } from './harness.mjs';
import { lineFrom, waitForFile } from './windows.mjs';

const zh = JSON.parse(readFileSync(join(repoDir, 'src', 'i18n', 'locales', 'zh.json'), 'utf8'));
const apiKey = 'sk-e2e-0123456789abcdef';

const codex = `#!/bin/sh
home="\${CODEX_HOME:?CODEX_HOME not set}"
case "$1 $2" in
"login status")
  if [ -f "$home/auth.json" ]; then
    printf '{"email":"ada@example.test","plan":"plus"}\\n'
    exit 0
  fi
  echo "Not logged in" >&2
  exit 1
  ;;
"login ")
  printf '\\033[1;36mWelcome to Codex\\033[0m\\n'
  printf '\\033[2mOpen this link to sign in:\\033[0m\\n  https://auth.openai.com/oauth/authorize?client_id=app_e2e&state=Q9vM \\n'
  printf 'Paste the code: '
  IFS= read -r code || exit 1
  printf '%s\\n' "$code" > "$home/code"
  printf '{}' > "$home/auth.json"
  printf '\\033[32mSuccessfully logged in\\033[0m\\n'
  exit 0
  ;;
esac
exit 2
`;

let tmp;
let zek;
let browser;
let page;
let vendorFake;
const errors = [];

before(async () => {
  tmp = mkdtempSync(join(tmpdir(), 'zek-page-'));
  const bin = join(tmp, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'codex'), codex);
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> "${join(tmp, 'opened')}"\n`);
  chmodSync(join(bin, 'codex'), 0o755);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  const dataDir = join(tmp, 'data');
  mkdirSync(dataDir);
  writeFileSync(
    join(dataDir, 'cli.json'),
    JSON.stringify({ vendors: { openai: { identity: { format: 'json', email: 'email', plan: 'plan', org: 'org' } } } }),
  );
  vendorFake = spawn('python3', [join(repoDir, 'src/app/testdata/modelfake.py'), '--mode', 'ok', '--log', join(tmp, 'keys.log')], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const port = (await lineFrom(vendorFake.stdout, /^ready (\d+)$/))[1];
  zek = await startZek({
    engine: 'cli',
    tmp,
    dataDir,
    env: { PATH: `${bin}:/usr/bin:/bin`, ZEK_E2E_API_BASE: `anthropic=http://127.0.0.1:${port}` },
  });
  browser = await launchBrowser();
  page = await openPage(browser, zek, { viewport: { width: 1400, height: 900 } });
  page.on('pageerror', (e) => errors.push(e.message));
  // Every wait below is for the page's own state; on a loaded machine the
  // vendor probes and CLI runs behind it can take a while.
  page.setDefaultTimeout(120000);
  await page.locator('#projs .proj').first().waitFor();
});

after(async () => {
  await browser?.close();
  vendorFake?.kill();
  if (zek) assert.equal(await zek.stop(), 0, zek.log.slice(-20000));
  assert.deepEqual(errors, []);
});

async function menu(bar, key) {
  await page.click(bar);
  await page.locator('.ddmenu .mi', { hasText: zh[key] }).first().click();
}

const wiz = () => page.locator('.popover.wizard');

// Runs the wizard for the Codex stand-in up to its console; returns the console.
async function startWizard() {
  await page.locator('.big-btns button', { hasText: zh['am.addAccount'] }).click();
  const openai = wiz().locator('.wiz-v[data-vendor="openai"]');
  await openai.waitFor();
  assert.ok(await openai.evaluate((b) => b.classList.contains('sel')), 'the first vendor that can add is selected');
  assert.equal(await wiz().locator('.wiz-v[data-vendor="deepseek"]').count(), 0);
  await wiz().locator('.da button.primary').click();
  const out = wiz().locator('.lc-out');
  await page.waitForFunction(() => document.querySelector('.popover.wizard .lc-out')?.textContent?.includes('Paste the code'));
  return out;
}

test('the wizard follows the CLI sign-in to a saved account; a second sign-in of the identity is marked', async () => {
  await menu('#mModel', 'mm.sub');
  await page.locator('.popover.big .vsec').first().waitFor();
  const windowFail = toastAfter(page, zh['am.loginWindowFail'], () => startWizard());
  const out = wiz().locator('.lc-out');
  await windowFail;
  assert.match(await out.innerText(), /Open this link to sign in:[\s\S]*https:\/\/auth\.openai\.com\/oauth\/authorize/);
  assert.equal(await wiz().locator('.lc-here').isHidden(), true, 'the login window is refused in test mode');
  await wiz().locator('.lc-url').waitFor();
  await shot(page, 'accounts-wizard-console.png');

  await wiz().locator('.lc-url').click();
  const opened = await waitForFile(join(tmp, 'opened'), (t) => t.includes('\n'));
  assert.equal(opened.trim(), 'https://auth.openai.com/oauth/authorize?client_id=app_e2e&state=Q9vM');

  await wiz().locator('.lc-code').fill('CODE-4711');
  await wiz().locator('.lc-code').press('Enter');
  await wiz().locator('.wiz-result.ok').waitFor();
  assert.match(await wiz().locator('.wiz-result').innerText(), new RegExp(zh['am.wizSaved']));
  const card = await wiz().locator('.wiz-acct').innerText();
  assert.match(card, /ada@example\.test · plus · /);
  assert.match(card, new RegExp(`${zh['am.models']} [1-9]`));
  const [[id]] = sql(zek.dataDir, "SELECT id FROM accounts WHERE identity = 'ada@example.test'");
  assert.equal(readFileSync(join(zek.dataDir, 'cli-home', id, 'code'), 'utf8'), 'CODE-4711\n');
  await wiz().locator('.da button', { hasText: zh['am.wizDone'] }).click();

  await startWizard();
  await wiz().locator('.lc-code').fill('CODE-2');
  await wiz().locator('.lc-code').press('Enter');
  const warn = wiz().locator('.warn-text');
  await warn.waitFor();
  assert.equal(await warn.innerText(), zh['am.dupIdentity'].replace('{name}', 'ada@example.test'));
  await wiz().locator('.da button', { hasText: zh['am.wizDone'] }).click();
});

test('the catalogue table saves each change; the default cannot be unticked; moving up sends the swapped pair first', async () => {
  const card = page.locator('.popover.big .acard[data-account="acct-A"]');
  await card.waitFor();
  const rows = card.locator('.ctable tr[data-model]');
  const plain = rows.filter({ has: page.locator('.ct-def:not(:checked)') }).first();
  const model = await plain.getAttribute('data-model');
  await plain.locator('.ct-on').uncheck();
  await card.locator(`tr.off[data-model="${model}"]`).waitFor();
  const [[disabled]] = sql(zek.dataDir, "SELECT disabled_models FROM accounts WHERE id = 'acct-A'");
  assert.deepEqual(JSON.parse(disabled), [model]);

  // A radio makes a model the default; unticking it is refused and the table is drawn as it was.
  const def = rows.filter({ has: page.locator('.ct-on:checked') }).first();
  const defModel = await def.getAttribute('data-model');
  await def.locator('.ct-def').check();
  await card.locator(`tr[data-model="${defModel}"] .ct-speed`).waitFor();
  assert.equal(sql(zek.dataDir, "SELECT default_model FROM accounts WHERE id = 'acct-A'")[0][0], defModel);
  await toastAfter(page, 'ZEK_', () => card.locator(`tr[data-model="${defModel}"] .ct-on`).click());
  await page.waitForFunction(
    (m) => document.querySelector(`.popover.big .acard[data-account="acct-A"] tr[data-model="${m}"] .ct-on`)?.checked === true,
    defModel,
  );
  assert.deepEqual(JSON.parse(sql(zek.dataDir, "SELECT disabled_models FROM accounts WHERE id = 'acct-A'")[0][0]), [model]);

  const openai = page.locator('.popover.big .vsec[data-vendor="openai"] .acard');
  const before = await openai.evaluateAll((cards) => cards.map((c) => c.dataset.account));
  assert.equal(before.length, 3);
  await openai.nth(0).locator('[data-act="up"]').click(); // the first cannot move up
  await openai.nth(1).locator('[data-act="up"]').click();
  const want = [before[1], before[0], before[2]];
  await page.waitForFunction(
    (ids) => [...document.querySelectorAll('.popover.big .vsec[data-vendor="openai"] .acard')].map((c) => c.dataset.account).join() === ids.join(),
    want,
  );
  const order = sql(zek.dataDir, "SELECT id FROM accounts WHERE vendor = 'openai' AND channel = 'sub' ORDER BY sort_order").map((r) => r[0]);
  assert.deepEqual(order, want);
  await shot(page, 'accounts-sub.png');
  await page.locator('.popover.big .big-x').click();
});

test('an API key is set and verified against the vendor stand-in and never shown again', async () => {
  await menu('#mModel', 'mm.api');
  const card = page.locator('.popover.big .acard[data-account="acct-B"]');
  await card.waitFor();
  assert.equal(await page.locator('.am-devplain').count(), 0, 'the key file backend protects keys');
  await card.locator('[data-act="setkey"]').click();
  const field = page.locator('input.am-key');
  assert.equal(await field.getAttribute('type'), 'password');
  await field.fill(apiKey);
  const coin = await toastAfter(page, zh['am.state.logged_in'], () => field.press('Enter'));
  assert.match(coin, new RegExp(`账号B（样例） · ${zh['am.state.logged_in']}`));
  assert.match(readFileSync(join(tmp, 'keys.log'), 'utf8'), new RegExp(apiKey));
  await card.locator('.acard-key', { hasText: zh['am.verified'] }).waitFor();
  await toastAfter(page, zh['am.state.logged_in'], () => card.locator('[data-act="verify"]').click());

  const [[stored, hint]] = sql(zek.dataDir, "SELECT secret_enc, secret_hint FROM accounts WHERE id = 'acct-B'");
  assert.ok(stored.length > 0 && !stored.includes(apiKey) && !stored.includes(apiKey.slice(4)));
  assert.equal(hint.includes(apiKey), false);
  const shown = await page.evaluate(() => document.body.innerHTML + [...document.querySelectorAll('input')].map((i) => i.value).join());
  assert.equal(shown.includes(apiKey), false);

  await card.locator('[data-act="addmodel"]').click();
  const form = card.locator('.am-mform');
  const own = sql(zek.dataDir, "SELECT COALESCE(MAX(sort_order), 0) FROM models WHERE account_id = 'acct-B'")[0][0];
  assert.equal(await form.locator('input[name="order"]').inputValue(), String(Number(own) + 1));
  await form.locator('input[name="alias"]').fill('E2E');
  await form.locator('input[name="model"]').fill('model-a');
  await form.locator('input[name="alias"]').press('Enter');
  await card.locator('.ctable td', { hasText: 'E2E' }).waitFor();
  await shot(page, 'accounts-api.png');
  await page.locator('.popover.big .big-x').click();
});
