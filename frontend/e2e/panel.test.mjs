// The right panel and its terminal in chromium against the real `zek` run
// headless (fake engine, sample data): the layout record, and a real shell on
// a pseudo terminal in the project's first folder.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { closeSync, constants, createReadStream, mkdirSync, openSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, methodId, openPage as openServed, repoDir, shot, sql, startZek, toastAfter } from './harness.mjs';

const zh = JSON.parse(readFileSync(join(repoDir, 'src', 'i18n', 'locales', 'zh.json'), 'utf8'));
const viewport = { width: 1400, height: 860 };

let browser;
let zek;
let page;
let work;
let first;
let second;
const errors = [];

async function openPage(served = zek) {
  const p = await openServed(browser, served, { viewport });
  p.on('pageerror', (e) => errors.push(e.message));
  await p.locator('#projs .task.active').waitFor();
  return p;
}

// A FIFO whose reading ends once every writer is gone: a shell that opened it
// with `exec 9>path` has ended when `ended` resolves. The reader waits for
// its first writer; `after` stands in for one that never came.
const watches = [];
function shellWatch(name) {
  const path = join(zek.tmp, name);
  execFileSync('mkfifo', [path]);
  const stream = createReadStream(path);
  stream.resume();
  const w = { path, done: false, ended: once(stream, 'end').then(() => (w.done = true)) };
  watches.push(w);
  return w;
}

const keys = (where) => page.locator(`#${where} .rp-mod`).evaluateAll((els) => els.map((e) => e.dataset.key));
const stored = () => page.evaluate(() => localStorage.getItem('zek.layout.v1'));

before(async () => {
  browser = await launchBrowser();
  // The reach module tells the proxy settings the program runs with.
  zek = await startZek({ env: { HTTPS_PROXY: 'http://proxy.invalid:3128', NO_PROXY: 'localhost' } });
  // The first project gets a folder, where its terminal opens, with a
  // Markdown document and a text file.
  [first] = await zek.call('ProjectService.List', []);
  work = join(zek.tmp, 'work');
  mkdirSync(work, { recursive: true });
  writeFileSync(join(work, 'guide.md'), '# Guide\n\nintro\n\n## Install\n\n### Linux\n\n#### Deep\n\n## Use\n\ntext\n');
  writeFileSync(join(work, 'log.txt'), 'Error one\nsecond error\nERROR three');
  await zek.call('ProjectService.AddDir', [first.id, work]);
  // The second one works in rounds.
  second = (await zek.call('ProjectService.List', []))[1];
  await zek.call('WorkModeService.Set', [second.id, 'M1', 'eco', 2, 0, 0, true]);
  page = await openPage();
});

after(async () => {
  for (const w of watches.filter((x) => !x.done)) {
    try {
      closeSync(openSync(w.path, constants.O_WRONLY | constants.O_NONBLOCK));
    } catch {
      // Its reader is not waiting either.
    }
  }
  await page?.context().close();
  await browser?.close();
  if (zek) assert.equal(await zek.stop(), 0, zek.log.slice(-20000));
  assert.deepEqual(errors, []);
});

test('layout', async (t) => {
  await t.test('a first start shows accounts in the stack and quota in the dock', async () => {
    assert.deepEqual(await keys('rpStack'), ['accounts']);
    assert.deepEqual(await keys('rpDock'), ['quota']);
    assert.equal(await page.locator('#tray .tray-btn[data-key="accounts"]').getAttribute('aria-pressed'), 'true');
    await shot(page, 'panel-chat.png');
  });
  await t.test('the quota list is refreshed on demand', async () => {
    await toastAfter(page, zh['quota.refresh'], () => page.locator('#quotaRefresh').click());
    assert.ok((await page.locator('#quotaList .qrow').count()) > 0);
  });
  await t.test('an account without a reading, or exhausted, has an empty bar', async () => {
    const db = join(zek.dataDir, 'zek.db');
    execFileSync('sqlite3', [db, "UPDATE accounts SET health = 'down' WHERE id = 'acct-B'"]);
    try {
      await toastAfter(page, zh['quota.refresh'], () => page.locator('#quotaRefresh').click());
      const bars = await page.locator('#quotaList .qrow, #rpanel .acct-row').evaluateAll((rows) =>
        rows.map((r) => {
          const bar = r.querySelector('.qbar');
          const fill = bar.querySelector('i');
          return { text: r.innerText, off: bar.classList.contains('off'), filled: fill.getBoundingClientRect().width };
        }),
      );
      const empty = bars.filter((b) => b.text.includes(zh['quota.unsupported']) || b.text.includes(zh['quota.exhausted']));
      assert.ok(empty.length >= 3, JSON.stringify(bars));
      for (const b of empty) assert.deepEqual([b.off, b.filled], [true, 0], b.text);
    } finally {
      execFileSync('sqlite3', [db, "UPDATE accounts SET health = 'ok' WHERE id = 'acct-B'"]);
    }
    await toastAfter(page, zh['quota.refresh'], () => page.locator('#quotaRefresh').click());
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
  await t.test('reset removes the stored record; every module takes its default', async () => {
    assert.notEqual(await stored(), null);
    await page.click('#mView');
    await page.locator('.ddmenu .mi', { hasText: zh['mv.reset'] }).click();
    assert.equal(await stored(), null);
    assert.deepEqual(await keys('rpStack'), ['accounts']);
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

const mod = (key) => page.locator(`#rpanel .rp-mod[data-key="${key}"]`);
const tray = (key) => page.locator(`#tray .tray-btn[data-key="${key}"]`);

test('a Markdown document: outline, document information and the HTML copy', async (t) => {
  await page.click(`#projs .proj[data-proj="${first.id}"] .dnode.file[data-name="guide.md"]`);
  await page.locator('#mdDoc h2', { hasText: 'Install' }).waitFor();
  await t.test('the outline opens by default, levels above 3 drawn as 3', async () => {
    assert.deepEqual(await keys('rpStack'), ['outline']);
    const links = await mod('outline').locator('.otl a').evaluateAll((as) => as.map((a) => [a.textContent, a.className.match(/lv\d/)?.[0]]));
    assert.deepEqual(links, [
      ['Guide', 'lv1'],
      ['Install', 'lv2'],
      ['Linux', 'lv3'],
      ['Deep', 'lv3'],
      ['Use', 'lv2'],
    ]);
    await mod('outline').locator('.otl a', { hasText: 'Use' }).click();
    await mod('outline').locator('.otl a.on', { hasText: 'Use' }).waitFor();
    await shot(page, 'panel-md-outline.png');
  });
  await t.test('document information', async () => {
    await tray('docinfo').click();
    const text = await mod('docinfo').innerText();
    assert.match(text, /eol\s+LF/);
    assert.match(text, /BOM\s+no/);
    assert.ok(text.includes(zh['d.saved']), text);
  });
  await t.test('a second export asks before overwriting', async () => {
    await tray('export').click();
    const html = join(work, 'guide.html');
    assert.ok((await mod('export').innerText()).includes('guide.html'));
    await toastAfter(page, zh['exp.done'], () => mod('export').locator('#expHtml').click());
    assert.match(readFileSync(html, 'utf8'), /Install/);
    writeFileSync(html, 'older copy');
    const ask = page.locator('.dialog', { hasText: zh['exp.overwrite'] });
    await mod('export').locator('#expHtml').click();
    await ask.getByRole('button', { name: zh['dlg.cancel'], exact: true }).click();
    await ask.waitFor({ state: 'detached' });
    assert.equal(readFileSync(html, 'utf8'), 'older copy');
    await mod('export').locator('#expHtml').click();
    await toastAfter(page, zh['exp.done'], () => ask.locator('.da button.danger').click());
    assert.match(readFileSync(html, 'utf8'), /Install/);
  });
});

test('a text file: the filter counts case-insensitively and finds the next hit', async () => {
  await page.click(`#projs .proj[data-proj="${first.id}"] .dnode.file[data-name="log.txt"]`);
  const editor = page.locator('#txtEditor');
  await editor.waitFor();
  await tray('filter').click();
  const text = await mod('filter').locator('.card').innerText();
  assert.match(text, new RegExp(`${zh['flt.lines']}\\s+3`));
  assert.match(text, new RegExp(`${zh['flt.chars']}\\s+34`));
  await editor.evaluate((e) => e.setSelectionRange(0, 0));
  const box = mod('filter').locator('#fltFind');
  await box.click();
  // The keys typed after the first hit go on into the box, not the file.
  await page.keyboard.type('ERR');
  assert.equal(await box.inputValue(), 'ERR');
  assert.equal(await editor.inputValue(), 'Error one\nsecond error\nERROR three');
  assert.equal(await mod('filter').locator('#fltHits').innerText(), zh['flt.hits'].replace('{n}', '3'));
  const at = () => editor.evaluate((e) => e.selectionStart);
  assert.equal(await at(), 23);
  await page.keyboard.press('Enter');
  assert.equal(await at(), 0, 'after the last hit, the first');
  await page.keyboard.press('Enter');
  assert.equal(await at(), 17);
  await box.fill('nowhere');
  assert.equal(await mod('filter').locator('#fltHits').innerText(), zh['flt.noHit']);
  await page.click('.tab.pinned');
  await page.locator('#rpFollow', { hasText: zh['t.chat'] }).waitFor();
});

test('snippets: saved for this project only when the box is ticked', async (t) => {
  await tray('snippets').click();
  for (const [title, tick] of [
    ['global snippet', false],
    ['project snippet', true],
  ]) {
    await t.test(title, async () => {
      await mod('snippets').locator('#snNew').click();
      await page.locator('#snT').fill(`  ${title} `);
      await page.locator('#snB').fill('echo {{ host }}');
      await page.locator('#snP').setChecked(tick);
      await toastAfter(page, zh['sn.saved'], () => page.locator('.dialog .da button.primary').click());
      const rows = sql(zek.dataDir, 'SELECT title, project_id FROM snippets');
      assert.ok(rows.some(([t, p]) => t === title && p === (tick ? first.id : '')), JSON.stringify(rows));
      const row = mod('snippets').locator('.snip', { hasText: title });
      await row.waitFor();
      assert.equal(await row.locator('.tag', { hasText: zh['sn.thisProject'] }).count(), tick ? 1 : 0);
    });
  }
  await mod('snippets').locator('[data-act="close"]').click();
});

test('reach: a second click while a check runs starts no second check', async () => {
  const checks = [];
  const checkCall = `/call/${methodId('ReachService.Check')}`;
  const onRequest = (r) => r.url().endsWith(checkCall) && checks.push(r.url());
  page.on('request', onRequest);
  await tray('reach').click();
  assert.ok((await mod('reach').innerText()).includes(zh['net.hint']));
  // Both clicks in one go: the check cannot have answered before the second.
  const checking = await page.evaluate(() => {
    document.querySelector('#netCheck').click();
    document.querySelector('#netCheck').click();
    return document.querySelector('#rpanel .rp-mod[data-key="reach"]').textContent;
  });
  assert.ok(checking.includes(zh['net.checking']), checking);
  await mod('reach').locator('.reach-row').first().waitFor({ timeout: 60000 });
  page.off('request', onRequest);
  assert.equal(checks.length, 1);
  const text = await mod('reach').innerText();
  assert.ok(text.includes(`${zh['net.proxy']} http://proxy.invalid:3128 · ${zh['net.noProxy']} localhost`), text);
  await mod('reach').locator('[data-act="close"]').click();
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
  await page.waitForFunction(() => document.activeElement?.id === 'termInput');

  await t.test('a command runs in the shell, in the project\'s first folder', async () => {
    await run('echo hi-$((20+22))', /^hi-42/);
    await run('echo "at:$(pwd)"', `at:${work}`);
    assert.ok((await mod('terminal').innerText()).includes(work));
  });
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
    // ^C is sent once the command owns the terminal: "armed" is printed by
    // the foreground job itself, so the interrupt cannot reach the shell
    // between reading the line and handing the terminal over.
    await run("sh -c 'echo armed; exec sleep 100'; echo slept", /^armed/);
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
    await screen.click();
    const shell = shellWatch('close.fifo');
    await run(`exec 9>${shell.path}; echo watched`, /^watched/);
    await page.locator('#termClose').click();
    await page.locator('#termOpen').waitFor();
    await shell.ended;
  });
  await t.test('a change of project ends the shell', async () => {
    await page.locator('#termOpen').click();
    await screen.waitFor();
    await page.waitForFunction(() => document.activeElement?.id === 'termInput');
    const shell = shellWatch('project.fifo');
    await run(`exec 9>${shell.path}; echo watched-again`, /^watched-again/);
    await page.locator(`#projs .proj[data-proj="${second.id}"] .proj-head .nm`).click();
    await mod('terminal').locator('.empty', { hasText: zh['term.closed'] }).waitFor();
    await shell.ended;
  });
  await t.test('a project without a folder says why no shell opens', async () => {
    await page.locator(`#projs .proj[data-proj="${second.id}"] .task`).first().click();
    await page.locator(`#projs .proj[data-proj="${second.id}"] .task.active`).waitFor();
    const text = await toastAfter(page, zh['dir.none'], () => page.locator('#termOpen').click());
    assert.ok(text.includes(zh['dir.noneHint']), text);
    assert.equal(await page.locator('#termScreen').count(), 0);
    await mod('terminal').locator('[data-act="close"]').click();
  });
});

test('a round in orch and its cost', async () => {
  const project = second;
  const [[tid]] = sql(zek.dataDir, `SELECT id FROM tasks WHERE project_id = '${project.id}' AND state != 'archived' ORDER BY created_at, id LIMIT 1`);
  await page.locator(`#projs .proj[data-proj="${project.id}"] .proj-head .nm`).click();
  await page.locator(`#projs .task[data-task="${tid}"]`).click();
  await page.locator(`#projs .task.active[data-task="${tid}"]`).waitFor();
  await mod('accounts').locator('[data-act="close"]').click();
  await page.locator('#tray .tray-btn[data-key="orch"]').click();
  await page.locator('#tray .tray-btn[data-key="cost"]').click();
  await zek.call('OrchestrationService.StartRound', [tid, 'plan this']);
  const orch = page.locator('#rpStack .rp-mod[data-key="orch"]');
  await orch.locator('.qitem').first().waitFor();
  await orch.locator('.qitem.st-done').first().waitFor();
  assert.match(await orch.locator('.gate-row').first().innerText(), /\/ 2/);
  const cost = page.locator('#rpStack .rp-mod[data-key="cost"]');
  await cost.locator('.qitem').first().waitFor();
  // Totals per currency with four decimals and the number of entries.
  assert.match(await cost.locator('.card').first().innerText(), /USD\s+\d+\.\d{4} \(\d+\)/);
  await shot(page, 'panel-orch-round.png');
});

test('round controls: pause and resume, cancel after confirmation, retry', async () => {
  // Each engine call takes two seconds: the round is paused long before its
  // plan arrives, so its subtasks wait in the queue until it is resumed.
  const slow = await startZek({ env: { ZEK_FAKE_DELAY_MS: '2000' } });
  let p;
  try {
    const [, project] = await slow.call('ProjectService.List', []);
    await slow.call('WorkModeService.Set', [project.id, 'M1', 'eco', 2, 0, 0, true]);
    const [[tid]] = sql(slow.dataDir, `SELECT id FROM tasks WHERE project_id = '${project.id}' AND state != 'archived' ORDER BY created_at, id LIMIT 1`);
    p = await openPage(slow);
    await p.locator(`#projs .proj[data-proj="${project.id}"] .proj-head .nm`).click();
    await p.locator(`#projs .task[data-task="${tid}"]`).click();
    await p.locator(`#projs .task.active[data-task="${tid}"]`).waitFor();
    await p.locator('#tray .tray-btn[data-key="orch"]').click();
    const orch = p.locator('#rpStack .rp-mod[data-key="orch"]');
    const button = (key) => orch.locator('#orchPause', { hasText: zh[key] });
    const paused = () => sql(slow.dataDir, `SELECT paused FROM orch_runs WHERE task_id = '${tid}'`)[0][0];

    const run = await slow.call('OrchestrationService.StartRound', [tid, 'plan this']);
    await slow.call('OrchestrationService.Pause', [run.id]);
    await button('orch.resume').waitFor();
    assert.ok((await orch.innerText()).includes(zh['orch.paused']));
    await orch.locator('.qitem.st-queued').first().waitFor();
    const sub = await orch.locator('.qitem.st-queued').last().getAttribute('data-sub');
    const row = (state) => orch.locator(`.qitem.st-${state}[data-sub="${sub}"]`);
    const state = () => sql(slow.dataDir, `SELECT state FROM subtasks WHERE id = '${sub}'`)[0][0];

    // Cancelling asks first; declining leaves the subtask queued.
    const ask = p.locator('.dialog', { hasText: zh['orch.confirmCancel'] });
    await row('queued').locator('[data-cancel]').click();
    await ask.getByRole('button', { name: zh['wm.cancel'], exact: true }).click();
    await ask.waitFor({ state: 'detached' });
    assert.equal(state(), 'queued');
    await row('queued').locator('[data-cancel]').click();
    await toastAfter(p, zh['orch.canceled'], () => ask.locator('.da button.danger').click());
    await row('cancelled').waitFor();
    assert.equal(state(), 'cancelled');
    await toastAfter(p, zh['orch.retried'], () => row('cancelled').locator('[data-retry]').click());
    await row('queued').waitFor();

    await button('orch.resume').click();
    await button('orch.pause').waitFor();
    assert.equal(paused(), '0');
    await button('orch.pause').click();
    await button('orch.resume').waitFor();
    assert.equal(paused(), '1');
    await button('orch.resume').click();
    await orch.locator('.card b', { hasText: zh['orch.state.done'] }).waitFor({ timeout: 120000 });
    assert.equal(state(), 'done');
    assert.equal(await orch.locator('#orchPause').count(), 0);
  } finally {
    await p?.context().close();
    assert.equal(await slow.stop(), 0, slow.log.slice(-20000));
  }
});
