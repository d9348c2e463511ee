// The page's frame, sidebar, documents and menus in chromium against the real
// `zek` run headless (fake engine, sample data, test hooks). The tests run in
// order on one program and one page; screenshots go to build/page-shots.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage as openServed, repoDir, shot, sql, startZek, toastAfter } from './harness.mjs';

const dicts = Object.fromEntries(['zh', 'ja', 'en'].map((l) => [l, JSON.parse(readFileSync(join(repoDir, 'src', 'i18n', 'locales', `${l}.json`), 'utf8'))]));
const zh = dicts.zh;
const bom = Buffer.from([0xef, 0xbb, 0xbf]);
const markupName = '<img src=x onerror=window.__pwn=1>';

let browser;
let zek;
let page;
let work; // a project folder with files made here
const errors = [];

// Whether the program binds a method (the core's services land one by one).
async function serves(z, method) {
  try {
    await z.call(method, ['']);
  } catch (err) {
    if (/^unknown method id /.test(err.message)) return false;
  }
  return true;
}

async function openPage(z) {
  const p = await openServed(browser, z, { viewport: { width: 1400, height: 860 } });
  p.on('pageerror', (e) => errors.push(e.message));
  await p.locator('#projs .proj').first().waitFor();
  return p;
}

before(async () => {
  browser = await launchBrowser();
  zek = await startZek();
  work = join(zek.tmp, 'work');
  mkdirSync(join(work, 'sub'), { recursive: true });
  writeFileSync(join(work, 'crlf.md'), Buffer.concat([bom, Buffer.from('# Title\r\n\r\nfirst line\r\n')]));
  writeFileSync(join(work, 'notes.txt'), 'plain\n');
  writeFileSync(join(work, `${markupName}.md`), '# x\n');
  page = await openPage(zek);
});

after(async () => {
  await browser?.close();
  if (zek) assert.equal(await zek.stop(), 0, zek.log.slice(-20000));
});

test('boot shows the status line, the sample projects and their first task', async () => {
  assert.equal(await page.locator('#sbVersion').innerText(), 'ZEK 0.6.0 · WebKitGTK 4.1 · linux · schema 15');
  const names = sql(zek.dataDir, 'SELECT name FROM projects ORDER BY created_at, id').map((r) => r[0]);
  assert.ok(names.length >= 2);
  assert.deepEqual(await page.locator('#projs .proj .nm').allInnerTexts(), names);
  const [first] = sql(
    zek.dataDir,
    "SELECT t.id FROM tasks t JOIN projects p ON p.id = t.project_id WHERE t.state != 'archived' ORDER BY p.created_at, p.id, t.created_at, t.id LIMIT 1",
  );
  await page.locator(`#projs .task.active[data-task="${first[0]}"]`).waitFor();
  assert.equal(await page.locator('#mModel').innerText(), zh['m.model']);
  await shot(page, 'frame-zh.png');
});

test('a project made through the typed-path dialog, named with markup', async () => {
  await page.click('#btnNewProj');
  await page.fill('#npName', `P ${markupName}`);
  await page.click('#npPick');
  // Headless, the program has no folder dialog: the page asks for a typed path.
  await page.locator('.dialog', { hasText: zh['dir.pickNA'] }).waitFor();
  await page.locator('.prompt-form input').fill(`  ${work}  `);
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('#npRoot').innerText(), work);
  await page.click('.project-dialog .da .primary');
  await page.locator('#projs .proj.cur .nm', { hasText: 'P <img' }).waitFor();
  const rows = sql(zek.dataDir, `SELECT p.root_path FROM projects p WHERE p.name = 'P ${markupName}'`);
  assert.deepEqual(rows, [[work]]);
  // Names with markup are text: no element was added and nothing ran.
  await page.locator(`#projs .dnode.file[data-rel="${markupName}.md"]`).waitFor();
  assert.equal(await page.locator('#app img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwn), undefined);
});

test('task actions: start, stop, archive, unarchive, delete', async () => {
  const proj = page.locator('#projs .proj.cur');
  const pid = await proj.getAttribute('data-proj');
  for (const title of ['first', `second ${markupName}`]) {
    await proj.locator('.new-task').click();
    await page.locator('.prompt-form input').fill(title);
    await page.keyboard.press('Enter');
    await proj.locator('.task .t-name', { hasText: title.slice(0, 6) }).waitFor();
  }
  assert.equal(await page.locator('#app img').count(), 0);
  const [[tid]] = sql(zek.dataDir, `SELECT id FROM tasks WHERE project_id = '${pid}' AND title = 'first'`);
  const row = () => page.locator(`#projs .task[data-task="${tid}"]`);
  const state = () => sql(zek.dataDir, `SELECT state FROM tasks WHERE id = '${tid}'`)[0][0];
  const steps = [
    ['start', 'running'],
    ['stop', 'stopped'],
    ['archive', 'archived'],
    ['unarchive', 'stopped'],
  ];
  for (const [act, want] of steps) {
    if (act === 'unarchive') await proj.locator('.arch-head').click();
    await row().hover();
    await toastAfter(page, zh[`tip.${want === 'running' ? 'started' : act === 'unarchive' ? 'unarchived' : want}`], () =>
      row().locator(`.ta[data-act="${act}"]`).click(),
    );
    assert.equal(state(), want, act);
  }
  await row().click();
  await row().and(page.locator('.active')).waitFor();
  await row().locator('.ta[data-act="delete"]').click();
  await toastAfter(page, zh['tip.deleted'], () => page.locator('.dialog .da .danger').click());
  assert.deepEqual(sql(zek.dataDir, `SELECT id FROM tasks WHERE id = '${tid}'`), []);
  const [[next]] = sql(zek.dataDir, `SELECT id FROM tasks WHERE project_id = '${pid}' AND state != 'archived' ORDER BY created_at, id LIMIT 1`);
  await page.locator(`#projs .task.active[data-task="${next}"]`).waitFor();
});

test('work mode: blocked by a running task, confirmed, concurrency coerced', async (t) => {
  if (!(await serves(zek, 'WorkModeService.Get'))) {
    t.skip('this build of zek has no WorkModeService');
    return;
  }
  const proj = page.locator('#projs .proj.cur');
  const pid = await proj.getAttribute('data-proj');
  const task = proj.locator('.task.active');
  await toastAfter(page, zh['tip.started'], () => task.locator('.ta[data-act="start"]').click());
  const openWorkMode = async () => {
    await proj.locator('.p-cfg').click();
    await page.click('.pcfg .proj-wm');
  };
  await openWorkMode();
  await page.locator('.dialog.wide', { hasText: zh['wm.blockRun'].split('{n}')[0] }).waitFor();
  assert.equal(await page.locator('.dialog.wide .wm-opt').count(), 0);
  await page.locator('.dialog.wide .da button').click();
  await toastAfter(page, zh['tip.stopped'], () => task.locator('.ta[data-act="stop"]').click());

  const concurrency = () => Number(sql(zek.dataDir, `SELECT concurrency FROM projects WHERE id = '${pid}'`)[0][0]);
  for (const [typed, want] of [
    ['0', 2],
    ['-3', 1],
    ['99', 8],
  ]) {
    await openWorkMode();
    if (typed === '0') {
      await page.click('.wm-opt[data-mode="M1"]');
      await shot(page, 'sidebar-workmode.png');
    }
    await page.fill('#wmConc', typed);
    await toastAfter(page, zh['wm.switched'], async () => {
      await page.click('.dialog.wide .da .primary');
      if (typed === '0') {
        // The first switch to M1 needs the user's confirmation.
        await page.locator('.dialog', { hasText: zh['wm.confirmMsg'].split('{n}')[0] }).waitFor();
        await page.click('.dialog .da .primary');
      }
    });
    assert.equal(concurrency(), want, `typed ${typed}`);
  }
  assert.equal(sql(zek.dataDir, `SELECT work_mode FROM projects WHERE id = '${pid}'`)[0][0], 'M1');
});

test('a CRLF file with a byte-order mark keeps both after a save', async () => {
  await page.click('#projs .proj.cur .dnode.file[data-name="crlf.md"]');
  await page.click('#mSplit');
  const editor = page.locator('#mdEditor');
  assert.equal(await editor.inputValue(), '# Title\n\nfirst line\n');
  await editor.focus();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('second **line**');
  await page.locator('#mdDoc strong', { hasText: 'line' }).waitFor();
  await shot(page, 'doc-split.png');
  await toastAfter(page, zh['tip.saved'], () => page.keyboard.press('Control+s'));
  assert.deepEqual(readFileSync(join(work, 'crlf.md')), Buffer.concat([bom, Buffer.from('# Title\r\n\r\nfirst line\r\nsecond **line**')]));
  assert.equal(await page.locator('.tab[aria-selected="true"] .dot').count(), 0);
});

test('Ctrl+S twice: the second save follows the first with its new time, an edit made between included', async () => {
  await page.evaluate(() => document.querySelectorAll('#toasts .toast').forEach((t) => t.remove()));
  // Both keys in one go, before the first save can answer.
  await page.evaluate(() => {
    const ta = document.getElementById('mdEditor');
    const save = () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 's', ctrlKey: true, bubbles: true }));
    ta.value += ' one';
    ta.dispatchEvent(new Event('input'));
    save();
    ta.value += ' two';
    ta.dispatchEvent(new Event('input'));
    save();
  });
  await page.locator('.tab[aria-selected="true"]:not(:has(.dot))').waitFor();
  await page.locator('#toasts .toast', { hasText: zh['tip.saved'] }).first().waitFor();
  assert.doesNotMatch(await page.locator('#toasts').innerText(), /ZEK_/);
  assert.deepEqual(readFileSync(join(work, 'crlf.md')), Buffer.concat([bom, Buffer.from('# Title\r\n\r\nfirst line\r\nsecond **line** one two')]));
});

test('a change on disk refuses the save and keeps the edits; closing asks and stays open', async () => {
  const editor = page.locator('#mdEditor');
  await editor.focus();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(' more');
  const path = join(work, 'crlf.md');
  writeFileSync(path, 'changed outside\n');
  const later = new Date(Date.now() + 60_000);
  utimesSync(path, later, later);
  const text = await toastAfter(page, 'ZEK_FILE_CONFLICT', () => page.keyboard.press('Control+s'));
  assert.ok(text.includes(zh['file.conflict']), text);
  assert.ok((await editor.inputValue()).endsWith('second **line** one two more'));
  assert.equal(readFileSync(path, 'utf8'), 'changed outside\n');
  // Closing the dirty tab and choosing save: the save fails, the tab stays.
  await page.click('.tab[aria-selected="true"] .cls');
  await toastAfter(page, 'ZEK_FILE_CONFLICT', () => page.locator('.dialog', { hasText: zh['dlg.unsavedTitle'] }).locator('.da .primary').click());
  assert.equal(await page.locator('.tab[data-doc$=":crlf.md"]').count(), 1);
});

test('closing a dirty tab with save closes it once the save succeeds', async () => {
  await page.click('#projs .proj.cur .dnode.file[data-name="notes.txt"]');
  const editor = page.locator('#txtEditor');
  await editor.focus();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('added');
  await page.click('.tab[aria-selected="true"] .cls');
  await page.locator('.dialog', { hasText: zh['dlg.unsavedTitle'] }).locator('.da .primary').click();
  await page.locator('.tab[data-doc$=":notes.txt"]').waitFor({ state: 'detached' });
  assert.equal(readFileSync(join(work, 'notes.txt'), 'utf8'), 'plain\nadded');
  // The tab that moved into its place is active.
  assert.equal(await page.locator('.tab[aria-selected="true"]').count(), 1);
});

test('menus: arrow keys wrap, hover switches menus, top-up cannot be chosen', async () => {
  await page.click('#mTools');
  const focused = () => page.evaluate(() => document.activeElement?.querySelector('.ml')?.textContent ?? '');
  assert.equal(await focused(), zh['gm.title']);
  await page.keyboard.press('ArrowUp');
  assert.equal(await focused(), zh['mt.maint']);
  await page.keyboard.press('ArrowDown');
  assert.equal(await focused(), zh['gm.title']);
  await page.locator('.ddmenu .mi', { hasText: zh['mt.settings'] }).hover();
  await page.locator('.ddmenu .mi', { hasText: zh['mt.theme'] }).hover();
  await page.locator('.ddmenu .mi', { hasText: zh['th.sumi'] }).waitFor();
  await shot(page, 'menu-tools.png');
  await page.hover('#mModel');
  const topup = page.locator('.ddmenu .mi', { hasText: zh['mm.topup'] });
  await topup.waitFor();
  assert.equal(await page.locator('.ddmenu').count(), 1);
  assert.equal(await topup.isDisabled(), true);
  await topup.click({ force: true });
  assert.equal(await page.locator('.ddmenu').count(), 1, 'the menu stays open');
  await page.keyboard.press('Escape');
  await page.locator('.ddmenu').waitFor({ state: 'detached' });
});

test('exporting a task of a folderless project shows the Markdown and writes nothing', async () => {
  const sample = page.locator('#projs .proj').first();
  await sample.locator('.proj-head .nm').click();
  await sample.locator('.task').first().click();
  await page.click('#mTools');
  await page.locator('.ddmenu .mi', { hasText: zh['mt.export'] }).click();
  const dialog = page.locator('.dialog', { hasText: zh['dl.title'] });
  await dialog.waitFor();
  assert.ok((await dialog.locator('pre').innerText()).length > 0);
  const written = readdirSync(zek.tmp, { recursive: true }).filter((f) => String(f).includes('交付-'));
  assert.deepEqual(written, []);
  await dialog.locator('.da button').click();
});

test('switching languages re-texts the regions and keeps the tabs; themes', async () => {
  const tabs = await page.locator('#mainTabs .tab').count();
  for (const [locale, name, lang] of [
    ['ja', '日本語', 'ja'],
    ['en', 'English', 'en'],
  ]) {
    await page.click('#mTools');
    await page.locator('.ddmenu .mi', { hasText: dicts[locale === 'ja' ? 'zh' : 'ja']['mt.settings'] }).click();
    await page.locator('.ddmenu .mi', { hasText: dicts[locale === 'ja' ? 'zh' : 'ja']['mt.lang'] }).click();
    await page.locator('.ddmenu .mi', { hasText: name }).click();
    await page.waitForFunction((l) => document.documentElement.lang === l, lang);
    const d = dicts[locale];
    assert.equal(await page.locator('#mModel').innerText(), d['m.model']);
    assert.equal(await page.locator('.sb-onetab').innerText(), d['sb.project']);
    assert.equal(await page.locator('#projs .sec-head .sn').first().innerText(), d['s.tasks']);
    assert.equal(await page.locator('#mainTabs .tab').count(), tabs);
  }
  assert.equal(sql(zek.dataDir, "SELECT value FROM settings WHERE key = 'ui.locale'")[0][0], 'en');
  for (const [theme, file] of [
    ['dark', 'frame-en-dark.png'],
    ['highcontrast', 'frame-highcontrast.png'],
  ]) {
    await page.click('#mTools');
    await page.locator('.ddmenu .mi', { hasText: dicts.en['mt.settings'] }).click();
    await page.locator('.ddmenu .mi', { hasText: dicts.en['mt.theme'] }).click();
    await page.locator('.ddmenu .mi', { hasText: dicts.en[`th.${theme}`] }).first().click();
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
    await page.mouse.move(700, 400);
    await shot(page, file);
  }
  assert.deepEqual(errors, []);
});

test('a project made through the folder-dialog answer file', async () => {
  const answer = join(zek.tmp, 'pickdir.txt');
  const folder = join(zek.tmp, 'picked');
  mkdirSync(folder);
  writeFileSync(answer, `  ${folder}\n`);
  const other = await startZek({ env: { ZEK_E2E_PICKDIR_FILE: answer } });
  try {
    const p = await openPage(other);
    await p.click('#btnNewProj');
    await p.fill('#npName', 'picked');
    await p.click('#npPick');
    await p.locator('#npRoot', { hasText: folder }).waitFor();
    assert.equal(await p.locator('.prompt-form').count(), 0);
    await p.click('.project-dialog .da .primary');
    await p.locator('#projs .proj.cur .nm', { hasText: 'picked' }).waitFor();
    assert.deepEqual(sql(other.dataDir, "SELECT root_path FROM projects WHERE name = 'picked'"), [[folder]]);
    await p.context().close();
  } finally {
    assert.equal(await other.stop(), 0, other.log.slice(-20000));
  }
});
