// The right panel and its terminal in chromium against the real `zek` run
// headless (fake engine, sample data): the layout record, and a real shell on
// a pseudo terminal in the project's first folder.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage as openServed, shot, sql, startZek } from './harness.mjs';

let browser;
let zek;
let page;
let work;
let second;
const errors = [];

async function openPage() {
  const p = await openServed(browser, zek, { viewport: { width: 1400, height: 860 } });
  p.on('pageerror', (e) => errors.push(e.message));
  await p.locator('#projs .task.active').waitFor();
  return p;
}

const keys = (where) => page.locator(`#${where} .rp-mod`).evaluateAll((els) => els.map((e) => e.dataset.key));
const stored = () => page.evaluate(() => localStorage.getItem('zek.layout.v1'));

before(async () => {
  browser = await launchBrowser();
  zek = await startZek();
  // The first project gets a folder, where its terminal opens.
  const [first] = await zek.call('ProjectService.List', []);
  work = join(zek.tmp, 'work');
  mkdirSync(work, { recursive: true });
  await zek.call('ProjectService.AddDir', [first.id, work]);
  // The second one works in rounds.
  second = (await zek.call('ProjectService.List', []))[1];
  await zek.call('WorkModeService.Set', [second.id, 'M1', 'eco', 2, 0, 0, true]);
  page = await openPage();
});

after(async () => {
  await page?.context().close();
  await browser?.close();
  if (zek) assert.equal(await zek.stop(), 0);
  assert.deepEqual(errors, []);
});

test('layout', async (t) => {
  await t.test('a first start shows accounts in the stack and quota in the dock', async () => {
    assert.deepEqual(await keys('rpStack'), ['accounts']);
    assert.deepEqual(await keys('rpDock'), ['quota']);
    assert.equal(await page.locator('#tray .tray-btn[data-key="accounts"]').getAttribute('aria-pressed'), 'true');
    await shot(page, 'panel-chat.png');
  });
  await t.test('minimising moves a module to the dock; the layout survives a reload', async () => {
    await page.locator('#rpStack .rp-mod[data-key="accounts"] [data-act="min"]').click();
    assert.deepEqual(await keys('rpStack'), []);
    assert.deepEqual(await keys('rpDock'), ['quota', 'accounts']);
    await page.reload();
    await page.locator('#projs .task.active').waitFor();
    assert.deepEqual(await keys('rpDock'), ['quota', 'accounts']);
    assert.deepEqual(JSON.parse(await stored()).accounts, { open: true, min: true });
  });
  const cases = [
    ['an old remote entry opens reach', '{"remote":{"open":true,"min":false}}', ['accounts', 'reach']],
    ['text that is not JSON acts as empty', '{not json', ['accounts']],
  ];
  for (const [name, text, stack] of cases) {
    await t.test(name, async () => {
      await page.evaluate((v) => localStorage.setItem('zek.layout.v1', v), text);
      await page.reload();
      await page.locator('#projs .task.active').waitFor();
      assert.deepEqual(await keys('rpStack'), stack);
    });
  }
  await t.test('closing the last module hides the panel; the tray opens it again', async () => {
    await page.locator('#rpStack .rp-mod[data-key="accounts"] [data-act="close"]').click();
    await page.locator('#rpDock .rp-mod[data-key="quota"] [data-act="close"]').click();
    assert.equal(await page.locator('#rpanel').isHidden(), true);
    await page.locator('#tray .tray-btn[data-key="quota"]').click();
    assert.deepEqual(await keys('rpDock'), ['quota']);
  });
});

test('settings: the snapshot box shows the copy after one is made', async () => {
  await page.locator('#tray .tray-btn[data-key="settings"]').click();
  const box = page.locator('#snapBox');
  await box.locator('.kv', { hasText: 'exists' }).waitFor();
  assert.match(await box.innerText(), /exists\s+no/);
  await page.locator('#btnSnapshot').click();
  await box.locator('.kv', { hasText: 'integrity' }).waitFor();
  assert.match(await box.innerText(), /integrity\s+ok/);
  await page.locator('#rpStack .rp-mod[data-key="settings"] [data-act="close"]').click();
});

test('notes: text typed just before a task switch is saved for its task', async () => {
  await page.locator('#tray .tray-btn[data-key="notes"]').click();
  const first = await page.locator('#projs .task.active').getAttribute('data-task');
  const box = page.locator('#noteBox:not([disabled])');
  await box.click();
  await page.keyboard.type('note for the first task');
  await page.locator(`#projs .task:not(.active)`).first().click();
  await page.locator(`#projs .task.active:not([data-task="${first}"])`).waitFor();
  await page.locator(`#projs .task[data-task="${first}"]`).click();
  await page.locator(`#projs .task.active[data-task="${first}"]`).waitFor();
  // The box is drawn again, enabled, once the note of the first task is loaded.
  await page.waitForFunction(() => document.querySelector('#noteBox:not([disabled])')?.value === 'note for the first task');
  assert.deepEqual(sql(zek.dataDir, `SELECT text FROM task_notes WHERE task_id = '${first}'`), [['note for the first task']]);
  await page.locator('#rpStack .rp-mod[data-key="notes"] [data-act="close"]').click();
});

// Types into the focused screen and waits until a screen row holds want.
async function run(line, want) {
  await page.keyboard.type(line);
  await page.keyboard.press('Enter');
  if (want) await page.locator('#termScreen .trow', { hasText: want }).first().waitFor();
}

test('terminal', async (t) => {
  await page.locator('#tray .tray-btn[data-key="terminal"]').click();
  await page.locator('#termOpen').click();
  const screen = page.locator('#termScreen');
  await screen.waitFor();
  await page.waitForFunction(() => document.activeElement?.id === 'termScreen');

  await t.test('a command runs in the shell', () => run('echo hi-$((20+22))', /^hi-42/));
  await t.test('the typed line is audited as it was edited', async () => {
    await page.keyboard.type('echo di');
    await page.keyboard.press('Backspace');
    await page.keyboard.type('r');
    await page.keyboard.press('Enter');
    await page.locator('#termScreen .trow', { hasText: /^dr\s*$/ }).first().waitFor();
    const rows = sql(zek.dataDir, "SELECT detail FROM audit WHERE event = 'term.cmd'");
    assert.ok(rows.some((r) => r[0] === "echo dr"), JSON.stringify(rows));
  });
  await t.test('the alternate screen gives the main screen back', async () => {
    await run('tput smcup; clear; echo on-alt', /^on-alt/);
    await run('tput rmcup; echo back-on-main', /^back-on-main/);
    await page.locator('#termScreen .trow', { hasText: /^hi-42/ }).first().waitFor();
    assert.equal(await page.locator('#termScreen .trow', { hasText: /^on-alt/ }).count(), 0);
  });
  await t.test('^C stops a running command', async () => {
    await run('sleep 100; echo slept');
    await page.locator('#termIntr').click();
    await screen.click();
    await run('echo after-intr', /^after-intr/);
    assert.equal(await page.locator('#termScreen .trow', { hasText: /^slept/ }).count(), 0);
  });
  await t.test('Ctrl+S does not freeze the output', async () => {
    // 0x13 reaches the shell as a byte of the line (no flow control);
    // Ctrl+U then drops the line.
    await page.keyboard.press('Control+s');
    await page.keyboard.press('Control+u');
    await run('echo after-stop', /^after-stop/);
  });
  await t.test('colours', async () => {
    await run('mkdir -p cdir && touch cfile && ls --color=always -d cdir cfile', /^cdir\s+cfile/);
    const html = await screen.innerHTML();
    assert.ok(html.includes('color:#5b8dd6'), html.slice(html.lastIndexOf('cdir') - 300, html.lastIndexOf('cdir') + 300));
    await shot(page, 'terminal-colors.png');
  });
  await t.test('send to model carries the scrollback beyond the drawn rows', async () => {
    await run('seq 1 5000', /^5000/);
    const drawn = await page.locator('#termScreen .trow').count();
    assert.ok(drawn > 400 && drawn <= 480, String(drawn));
    assert.equal(await page.locator('#termScreen .trow', { hasText: /^3000$/ }).count(), 0);
    await page.locator('#termToChat').click();
    const text = await page.locator('#inputTa').evaluate((e) => e.textContent);
    assert.ok(text.includes('命令输出：'));
    assert.ok(text.includes('\n3000\n'));
    await screen.click();
    await run("python3 -c \"print('y' * 25000)\"", /^y{30}/);
    await page.locator('#termToChat').click();
    const cut = await page.locator('#inputTa').evaluate((e) => e.textContent);
    assert.ok(cut.includes('…（已截断）'));
  });
  await t.test('closing ends the shell', async () => {
    await page.locator('#termClose').click();
    await page.locator('#termOpen').waitFor();
  });
});

test('a round in orch and its cost', async () => {
  const project = second;
  const [[tid]] = sql(zek.dataDir, `SELECT id FROM tasks WHERE project_id = '${project.id}' AND state != 'archived' ORDER BY created_at, id LIMIT 1`);
  await page.locator(`#projs .proj[data-proj="${project.id}"] .proj-head .nm`).click();
  await page.locator(`#projs .task[data-task="${tid}"]`).click();
  await page.locator(`#projs .task.active[data-task="${tid}"]`).waitFor();
  await page.locator('#tray .tray-btn[data-key="orch"]').click();
  await page.locator('#tray .tray-btn[data-key="cost"]').click();
  await zek.call('OrchestrationService.StartRound', [tid, 'plan this']);
  const orch = page.locator('#rpStack .rp-mod[data-key="orch"]');
  await orch.locator('.qitem').first().waitFor();
  await orch.locator('.qitem.st-done').first().waitFor();
  assert.match(await orch.locator('.gate-row').first().innerText(), /\/ 2/);
  await page.locator('#rpStack .rp-mod[data-key="cost"] .qitem').first().waitFor();
  await shot(page, 'panel-orch-round.png');
});
