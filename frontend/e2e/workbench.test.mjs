// The workbench page in chromium against the real `zek` run headless with
// the vendor CLI engine, whose API account talks to a loopback vendor chat
// API (`zekdev fake vendor-api`) answering the workbench's model steps in
// their JSON forms. The tests run in order on one program and one page;
// screenshots go to build/page-shots.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { once } from 'node:events';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  evalInWebView,
  hasXvfb,
  launchBrowser,
  methodId,
  openPage as openServed,
  repoDir,
  run,
  shot,
  sql,
  startXvfb,
  startZek,
  zekdevBin,
} from './harness.mjs';
import { heights, layoutFaults } from './drawn.mjs';

const en = JSON.parse(readFileSync(join(repoDir, 'src', 'i18n', 'locales', 'en.json'), 'utf8'));
const sha = (text) => createHash('sha256').update(text).digest('hex');

// The source the coding workflow changes, its test, and the versions the
// model proposes.
const original = 'module.exports = (a, b) => a - b;\n';
const v1 = 'module.exports = (a, b) => b - a;\n';
const v2 = 'module.exports = (a, b) => a + b;\n';
const v3 = '// adds two numbers\nmodule.exports = (a, b) => a + b;\n';
const sumTest = "const test = require('node:test');\nconst assert = require('node:assert');\nconst sum = require('./sum.js');\ntest('sum', () => assert.strictEqual(sum(1, 2), 3));\n";

function outcome(summary, content, before, after) {
  return JSON.stringify({ summary, content, reviewPoints: ['check the sign'], changes: [{ path: 'sum.js', before_sha256: before, content: after }], scene: { citations: [] } });
}
const brief = (questions, goal = 'Fix the sum helper', deliverables = ['a fixed sum.js'], acceptance = ['node --test passes']) =>
  JSON.stringify({ brief: { goal, deliverables, acceptance }, questions });

const plain = (summary, content, scene) => JSON.stringify({ summary, content, reviewPoints: [], changes: [], scene: { citations: [], ...scene } });

// The first rule whose match occurs in a request answers it: revisions by
// their request, then the results (a prompt without the right to write is
// the video's), then the understanding after the answer or of the video,
// then the first understanding (with a question).
const rules = [
  { match: 'REV-THREE', answer: outcome('Documented', '# Version 3\n\nA comment on top.', sha(v2), v3) },
  { match: 'REV-TWO', answer: outcome('Fixed', '# Version 2\n\nAdds instead of subtracting.', sha(original), v2) },
  {
    match: '"allowCodeChanges":false',
    answer: plain('A short clip', '# Clip\n\nOne still picture.', { video: { silent: true, segments: [{ asset: 'still.png', start: 0, duration: 2, caption: 'Hello captions' }] } }),
  },
  { match: 'Only include the scene fields', answer: outcome('Swapped', '# Version 1\n\nSwaps the operands.', sha(original), v1) },
  { match: 'ANSWER-TOKEN', answer: brief([]) },
  { match: 'VIDEO-GOAL', answer: brief([], 'A two-second clip', ['video.mp4 with captions'], ['plays for two seconds']) },
  { match: '', answer: brief([{ id: 'q1', text: 'Integers only?', reason: 'changes the check' }]) },
];

// The mail project's vendor: the reply mail, one whose subject the SMTP
// server drops the connection for, and a brief.
const customer = 'customer@example.org';
const mail = (subject) => plain('Reply', '# Reply\n\nThe refund is approved.', { mail: { to: [customer], subject, body: 'Hello,\nyour refund is approved.\n' } });
const mailRules = [
  { match: 'REV-DROP', answer: mail('Re: refund DROP-ME') },
  { match: 'Only include the scene fields', answer: mail('Re: refund') },
  { match: '', answer: brief([], 'Reply to the refund request', ['a reply mail'], ['the customer learns the refund is approved']) },
];

let browser;
let zek;
let vendor;
let mailVendor;
let smtp;
let mailTask;
let page;
let root;
let projectId;
let taskId;
let clipTask;
let delivered = []; // the delivered files of the coding task's first version
const errors = [];
const chunkCalls = [];

async function startVendor(dir, name, list) {
  const answers = join(dir, `${name}.json`);
  writeFileSync(answers, JSON.stringify(list));
  const proc = spawn(zekdevBin, ['fake', 'vendor-api', '--answers', answers], { stdio: ['ignore', 'pipe', 'inherit'] });
  proc.stdout.setEncoding('utf8');
  let text = '';
  while (!text.includes('\n')) text += (await once(proc.stdout, 'data'))[0];
  return { proc, url: JSON.parse(text.split('\n')[0]).url };
}

async function openPage(z) {
  const p = await openServed(browser, z, { viewport: { width: 1440, height: 900 } });
  p.on('pageerror', (e) => errors.push(e.message));
  p.on('request', (r) => {
    if (r.url().endsWith(`/call/${methodId('WorkbenchService.ArtifactChunk')}`)) chunkCalls.push(r.postData());
  });
  await p.locator('.p2-switch .p2-current').waitFor();
  return p;
}

const status = () => page.locator('.p2-status').innerText();

// Waits until the workflow shows the state; the active task's row says the same.
async function waitState(state) {
  const text = en[`p2.state.${state}`];
  await page.locator('.p2-status', { hasText: new RegExp(`^${text}$`) }).waitFor({ timeout: 60000 });
  await page.locator('.p2-task.active .p2-task-state', { hasText: new RegExp(`^${text}$`) }).waitFor();
}

// Clicks a command's button and waits for the core's answer to it.
async function command(kind) {
  const answered = page.waitForResponse((r) => r.url().endsWith(`/call/${methodId('WorkbenchService.Command')}`));
  await page.locator(`.p2-actions [data-command="${kind}"]:not([disabled])`).click();
  await answered;
}

// At the program's smallest size, a laptop's, and below 800 pixels (the
// smallest window on a screen scaled twice), where the columns are stacked,
// the workbench keeps its conversation readable and nothing out of reach.
async function fitsSmall(name) {
  const faults = [];
  for (const [width, height] of [
    [1024, 640],
    [1366, 768],
    [760, 600],
  ]) {
    await page.setViewportSize({ width, height });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const { '.p2-conversation': px } = await heights(page, ['.p2-conversation']);
    if (px < 200) faults.push(`${width}×${height}: the conversation is ${px} px tall`);
    for (const f of await layoutFaults(page)) faults.push(`${width}×${height}: ${f}`);
    await shot(page, `${name}-${width}x${height}.png`);
  }
  await page.setViewportSize({ width: 1440, height: 900 });
  assert.deepEqual(faults, []);
}

async function commands() {
  return page.locator('.p2-actions button').evaluateAll((bs) => bs.map((b) => b.dataset.command ?? b.id));
}

before(async () => {
  browser = await launchBrowser();
  const tmp = join((await import('node:os')).tmpdir(), `zek-wb-${process.pid}`);
  mkdirSync(tmp, { recursive: true });
  vendor = await startVendor(tmp, 'answers', rules);
  mailVendor = await startVendor(tmp, 'mail', mailRules);
  zek = await startZek({ engine: 'cli', seed: false, env: { ZEK_E2E_API_BASE: apiBases() } });
  root = join(zek.tmp, 'work');
  mkdirSync(root, { recursive: true });
  writeFileSync(join(root, 'sum.js'), original);
  writeFileSync(join(root, 'sum.test.js'), sumTest);
  await zek.call('AppService.SetLocale', ['en']);
  const account = await zek.call('AccountService.Save', [{ name: 'DeepSeek API', vendor: 'deepseek', channel: 'api' }]);
  await zek.call('AccountService.SetAPIKey', [account.id, 'sk-test-0123456789abcdef']);
  const binding = { vendor: 'deepseek', model: 'dsv32', speed: 'std', accountId: account.id };
  const project = await zek.call('ProjectService.CreateWithMode', ['Workbench', root, binding, 'M0', 'fast', 2]);
  projectId = project.id;
  await zek.call('EgressService.SetProject', [projectId, 'ask']);
  taskId = (await zek.call('TaskService.Create', [projectId, 'Sum helper'])).id;
  writeFileSync(
    join(zek.dataDir, 'm1-write-policy.json'),
    JSON.stringify({ projects: { [projectId]: { root, paths: ['sum.js'] } } }),
  );
  // The mail desk: a project on another vendor's API account.
  const mailAccount = await zek.call('AccountService.Save', [{ name: 'OpenAI API', vendor: 'openai', channel: 'api' }]);
  await zek.call('AccountService.SetAPIKey', [mailAccount.id, 'sk-test-fedcba9876543210']);
  const catalog = await zek.call('AccountService.Catalog', []);
  const model = catalog.models.find((m) => m.vendor === 'openai' && !m.custom).id;
  const desk = join(zek.tmp, 'desk');
  mkdirSync(desk);
  const mailProject = await zek.call('ProjectService.CreateWithMode', ['Mail desk', desk, { vendor: 'openai', model, speed: 'std', accountId: mailAccount.id }, 'M0', 'fast', 2]);
  mailTask = (await zek.call('TaskService.Create', [mailProject.id, 'Refund reply'])).id;
  page = await openPage(zek);
});

function apiBases() {
  return `deepseek=${vendor.url} openai=${mailVendor.url}`;
}

after(async () => {
  await browser?.close();
  if (zek) assert.equal(await zek.stop(), 0, zek.log.slice(-20000));
  vendor?.proc.kill('SIGTERM');
  mailVendor?.proc.kill('SIGTERM');
  smtp?.kill('SIGTERM');
  assert.deepEqual(errors, []);
});

test('views: Ctrl+B and "expert" in the free view; Ctrl+3 opens the assistant view on the current task', async () => {
  assert.equal(await page.evaluate(() => document.body.dataset.perspective), 'free');
  assert.ok(await page.locator('#workbench').isHidden());
  await page.keyboard.press('Control+b');
  await page.locator('#sidebar.collapsed').waitFor();
  await page.keyboard.press('Control+b');
  await page.locator('#sidebar:not(.collapsed)').waitFor();

  // "expert" asks for the favourites first; cancelling keeps the view.
  await page.keyboard.press('Control+2');
  const fav = page.locator('.dialog', { hasText: en['p2.favorites'] });
  await fav.waitFor();
  await fav.locator('.da button', { hasText: en['dlg.cancel'] }).click();
  assert.equal(await page.evaluate(() => document.body.dataset.perspective), 'free');

  await page.keyboard.press('Control+3');
  await page.locator('#workbench .p2-task.active').waitFor();
  assert.equal(await page.evaluate(() => document.body.dataset.perspective), 'assistant');
  assert.ok(await page.locator('.app > .body').isHidden());
  assert.equal(await page.locator('.p2-switch .p2-current').innerText(), en['p2.view.assistant']);
  assert.deepEqual(JSON.parse(sql(zek.dataDir, "SELECT value FROM settings WHERE key = 'phase2.preferences'")[0][0]).view, 'assistant');
  // The task column, not the sidebar, follows Ctrl+B here.
  await page.keyboard.press('Control+b');
  await page.locator('#workbench.p2-tasks-collapsed').waitFor();
  assert.ok(!(await page.locator('#sidebar').evaluate((s) => s.classList.contains('collapsed'))));
  await page.keyboard.press('Control+b');
  await page.locator('#workbench:not(.p2-tasks-collapsed) .p2-tasks').waitFor();
});

test('a start with sources and a check: the egress ask declined changes nothing, confirmed it starts the same request', async () => {
  await page.locator('input[data-check="node-test"]').check();
  await page.locator('#p2Sources').fill('sum.js');
  await page.locator('#p2MaxCalls').fill('12');
  await page.locator('#p2MaxCalls').dispatchEvent('change');
  await page.locator('#p2Input').fill('Fix the sum helper so that the test passes');
  await shot(page, 'wb-start.png');

  const ask = page.locator('.dialog.p2-egress');
  await page.locator('#p2Form button[type="submit"]').click();
  await ask.waitFor();
  assert.match(await ask.innerText(), new RegExp(en['eg.ask']));
  await ask.locator('.da button', { hasText: en['dlg.cancel'] }).click();
  await page.locator('#p2Form button[type="submit"]:not([disabled])').waitFor();
  assert.equal(sql(zek.dataDir, 'SELECT count(*) FROM phase2_workflows')[0][0], '0');
  assert.equal(await page.locator('.p2-conversation .p2-error').count(), 0);
  assert.equal(await page.locator('#p2Input').inputValue(), 'Fix the sum helper so that the test passes');

  const starts = [];
  page.on('request', (r) => {
    if (r.url().endsWith(`/call/${methodId('WorkbenchService.Start')}`)) starts.push(JSON.parse(r.postData())[0]);
  });
  await page.locator('#p2Form button[type="submit"]').click();
  await ask.locator('.da button.primary').click();
  await waitState('clarifying');
  assert.equal(starts.length, 2);
  assert.equal(starts[0].requestId, starts[1].requestId);
  assert.deepEqual(
    { scene: starts[1].scene, paths: starts[1].paths, checkIds: starts[1].checkIds, maxCalls: starts[1].maxCalls },
    { scene: 'coding', paths: ['sum.js'], checkIds: ['node-test'], maxCalls: 12 },
  );
  assert.equal(await page.locator('#p2Input').inputValue(), '');
  assert.match(await page.locator('.p2-question').innerText(), /Integers only\?/);
});

test('an answer, then the permission block; authorized with writing, the first result is a proposal', async () => {
  await page.locator('#p2Input').fill('ANSWER-TOKEN: integers only');
  await page.locator('#p2Form button[type="submit"]').click();
  await waitState('awaiting_authorization');
  const block = page.locator('.p2-permission');
  assert.match(await block.innerText(), /dsv32/);
  assert.match(await block.innerText(), /node --test/);
  assert.match(await block.innerText(), new RegExp(`${en['p2.maxCalls']}: 12`));
  await shot(page, 'wb-permission.png');
  await fitsSmall('wb-permission');
  await page.locator('#p2Write').check();
  await page.locator('#p2Authorize').click();
  await waitState('review');
  assert.deepEqual(await commands(), ['apply', 'accept', 'cancel']);
  assert.ok(await page.locator('.p2-actions [data-command="accept"]').isDisabled());
  assert.equal(readFileSync(join(root, 'sum.js'), 'utf8'), original);
  assert.equal(await page.locator('#p2Version option').count(), 1);
});

test('a revision, applied and checked with node; the older version hides the review commands but "cancel"', async () => {
  await page.locator('#p2Input').fill('REV-TWO: add instead');
  await page.locator('#p2Form button[type="submit"]').click();
  await page.locator('#p2Version option', { hasText: 'v2' }).waitFor({ state: 'attached', timeout: 60000 });
  await waitState('review');
  await command('apply');
  await page.locator('.p2-check.ok').waitFor({ timeout: 60000 });
  await waitState('review');
  assert.equal(readFileSync(join(root, 'sum.js'), 'utf8'), v2);
  await command('check');
  await page.locator('.p2-actions [data-command="accept"]:not([disabled])').waitFor({ timeout: 60000 });
  await waitState('review');
  assert.match(await page.locator('.p2-files').innerText(), /result\.md/);
  await page.locator('.p2-code summary').first().click();
  await shot(page, 'wb-review-diff.png');
  await fitsSmall('wb-review-diff');

  await page.locator('#p2Version').selectOption('1');
  assert.deepEqual(await commands(), ['cancel']);
  assert.ok(await page.locator('#p2Input').isDisabled());
});

test('a new result keeps the older version selected; the third shows the second applied as "before"', async () => {
  const s = await zek.call('WorkbenchService.Get', [taskId]);
  await zek.call('WorkbenchService.Command', [{ taskId, revision: s.revision, requestId: 'outside-1', kind: 'revise', text: 'REV-THREE: document it' }]);
  await page.locator('#p2Version option', { hasText: 'v3' }).waitFor({ state: 'attached', timeout: 60000 });
  await waitState('review');
  assert.equal(await page.locator('#p2Version').inputValue(), '1');
  assert.deepEqual(await commands(), ['cancel']);

  // The Markdown of the selected version.
  const [md] = await Promise.all([page.waitForEvent('download'), page.click('#p2Download')]);
  assert.equal(md.suggestedFilename(), 'ZEK-coding-v1.md');
  assert.equal(readFileSync(await md.path(), 'utf8'), '# Version 1\n\nSwaps the operands.');

  await page.locator('#p2Version').selectOption('3');
  const diff = page.locator('.p2-code').first();
  await diff.locator('summary').click();
  const [beforeSide, afterSide] = await diff.locator('.p2-side pre').allInnerTexts();
  assert.equal(beforeSide, v2);
  assert.equal(afterSide, v3);
});

test('the third version applied, checked and accepted', async () => {
  await command('apply');
  await waitState('review');
  await page.locator('.p2-check.ok').waitFor({ timeout: 60000 });
  await page.locator('.p2-actions [data-command="accept"]:not([disabled])').waitFor({ timeout: 60000 });
  await command('accept');
  await waitState('completed');
  assert.deepEqual(await page.locator('#p2Version option').allInnerTexts(), ['v1', 'v2', 'v3 ✓']);
  assert.equal(readFileSync(join(root, 'sum.js'), 'utf8'), v3);
});

test('drafts: a plain-text draft shows whole; text typed quickly comes back complete after a reload', async () => {
  const plain = 'notes {not a draft document}\nsecond line';
  const other = (await zek.call('TaskService.Create', [projectId, 'Plain draft'])).id;
  await zek.call('WorkbenchService.SaveDraft', [other, plain]);
  await page.reload();
  await page.locator('.p2-switch .p2-current').waitFor();
  await page.locator(`.p2-task[data-task="${other}"]`).click();
  await page.locator('.p2-task.active', { hasText: 'Plain draft' }).waitFor();
  await page.locator('#p2Sources').waitFor();
  assert.equal(await page.locator('#p2Input').inputValue(), plain);

  const typed = ' and more text typed quickly, key after key, to race the saves';
  const saved = page.waitForResponse(
    (r) => r.url().endsWith(`/call/${methodId('WorkbenchService.SaveDraft')}`) && (r.request().postData() ?? '').includes('race the saves'),
  );
  await page.locator('#p2Input').press('Control+End');
  await page.locator('#p2Input').pressSequentially(typed);
  await saved;
  const stored = JSON.parse(sql(zek.dataDir, `SELECT value FROM settings WHERE key = 'phase2.draft:${other}'`)[0][0]);
  assert.equal(stored.schemaVersion, 1);
  assert.equal(stored.text, plain + typed);

  await page.reload();
  await page.locator('.p2-switch .p2-current').waitFor();
  await page.locator(`.p2-task[data-task="${other}"]`).click();
  await page.locator(`.p2-task.active[data-task="${other}"]`).waitFor();
  await page.locator('#p2Sources').waitFor();
  assert.equal(await page.locator('#p2Input').inputValue(), plain + typed);
});

test('a new task from the task column becomes current, with an empty start', async () => {
  await page.click('#p2New');
  await page.fill('#p2NewTitle', 'Made in the workbench');
  await page.locator('.dialog .da button.primary').click();
  await page.locator('.p2-task.active', { hasText: 'Made in the workbench' }).waitFor();
  await page.locator('#p2Sources').waitFor();
  assert.equal(await page.locator('#p2Input').inputValue(), '');
  const [row] = sql(zek.dataDir, "SELECT project_id FROM tasks WHERE title = 'Made in the workbench'");
  assert.equal(row[0], projectId);
});

test('expert: the favourites in the order ticked, the scene in the switch, only its tasks listed', async () => {
  await page.click('.p2-switch .p2-more');
  await page.locator('.ddmenu .mi', { hasText: en['p2.view.expert'] }).click();
  const fav = page.locator('.dialog', { hasText: en['p2.favorites'] });
  for (const box of await fav.locator('input[data-scene]').all()) await box.uncheck();
  assert.ok(await fav.locator('.da button.primary').isDisabled());
  assert.ok(await fav.locator('#p2FavoriteError').isVisible());
  for (const scene of ['video', 'support', 'coding']) await fav.locator(`input[data-scene="${scene}"]`).check();
  await fav.locator('.da button.primary').click();
  await page.locator('.p2-switch .p2-current', { hasText: en['p2.scene.video'] }).waitFor();
  assert.equal(await page.evaluate(() => document.body.dataset.perspective), 'expert');
  const prefs = JSON.parse(sql(zek.dataDir, "SELECT value FROM settings WHERE key = 'phase2.preferences'")[0][0]);
  assert.deepEqual(prefs, { view: 'expert', scene: 'video', favorites: ['video', 'support', 'coding'] });
  // The coding workflow's task is not listed under "video"; the others are.
  assert.equal(await page.locator(`.p2-task[data-task="${taskId}"]`).count(), 0);
  await page.locator(`.p2-task[data-task="${mailTask}"]`).waitFor();
  await page.keyboard.press('Control+b');
  await page.locator('#workbench.p2-tasks-collapsed').waitFor();
  await page.keyboard.press('Control+b');
  await page.locator('#workbench:not(.p2-tasks-collapsed)').waitFor();
  await page.click('.p2-switch .p2-current');
  assert.deepEqual(await page.locator('.ddmenu .mi .ml').allInnerTexts(), ['video', 'support', 'coding'].map((s) => en[`p2.scene.${s}`]));
  await page.keyboard.press('Escape');
});

test('video: a render by ffmpeg plays in chromium with its captions track', async () => {
  const made = await run('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'color=c=teal:s=320x240', '-frames:v', '1', join(root, 'still.png')]);
  assert.equal(made.code, 0, made.stderr);
  await page.locator('[data-go="new"]').click();
  await page.fill('#p2NewTitle', 'Clip');
  await page.locator('.dialog .da button.primary').click();
  await page.locator('.p2-task.active', { hasText: 'Clip' }).waitFor();
  await page.locator('#p2Media').fill('still.png');
  await page.locator('#p2Input').fill('VIDEO-GOAL: a two-second clip');
  await page.locator('#p2Form button[type="submit"]').click();
  await page.locator('.dialog.p2-egress .da button.primary').click();
  await waitState('awaiting_authorization');
  assert.match(await page.locator('.p2-permission').innerText(), /still\.png · \d+ KiB/);
  await page.locator('#p2Authorize').click();
  await page.locator('#p2LoadVideo').waitFor({ timeout: 120000 });
  await waitState('review');
  clipTask = await page.locator('.p2-task.active').getAttribute('data-task');
  const clip = (await zek.call('WorkbenchService.Get', [clipTask])).artifacts[0];
  const files = Object.fromEntries(clip.fulfillment.files.map((f) => [f.name, f]));
  assert.ok(files['video.mp4'] && files['subtitles.vtt'], Object.keys(files).join());
  // The notes are folded away under the result details.
  assert.equal(await page.locator('.p2-result-body > .p2-notes').getAttribute('open'), null);

  await page.click('#p2LoadVideo');
  const played = await page.waitForFunction(
    () => {
      const v = document.getElementById('p2Video');
      return v && v.currentTime > 0.2 && v.textTracks.length === 1 ? { label: v.textTracks[0].label, mode: v.textTracks[0].mode } : null;
    },
    null,
    { timeout: 60000 },
  );
  assert.deepEqual(await played.jsonValue(), { label: en['p2.captions'], mode: 'showing' });
  assert.ok(await page.locator('#p2LoadVideo').isHidden());
  await page.evaluate(() => document.getElementById('p2Video').pause());
  await shot(page, 'wb-video.png');

});

async function makeCertificates(dir) {
  const ssl = (args) => run('openssl', args).then((r) => assert.equal(r.code, 0, r.stderr));
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  await ssl(['req', '-x509', ...ec, '-keyout', join(dir, 'ca.key'), '-out', join(dir, 'ca.pem'), '-days', '2', '-subj', '/CN=zek test CA']);
  await ssl(['req', ...ec, '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'srv.csr'), '-subj', '/CN=127.0.0.1']);
  writeFileSync(join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n');
  await ssl(['x509', '-req', '-in', join(dir, 'srv.csr'), '-CA', join(dir, 'ca.pem'), '-CAkey', join(dir, 'ca.key'), '-CAcreateserial', '-out', join(dir, 'cert.pem'), '-days', '2', '-extfile', join(dir, 'ext.cnf')]);
}

test('support: the SMTP dialog, a reply mail over STARTTLS, and a dropped connection confirmed by a receipt', async () => {
  const dir = join(zek.tmp, 'smtp');
  const spool = join(dir, 'spool');
  mkdirSync(spool, { recursive: true });
  await makeCertificates(dir);
  smtp = spawn('/usr/bin/python3', [join(repoDir, 'src/mailnet/testdata/smtpd.py'), '--spool', spool, '--mode', 'starttls', '--cert', join(dir, 'cert.pem'), '--key', join(dir, 'key.pem'), '--user', 'desk', '--password', 's3cret', '--drop-after-data', 'DROP-ME'], { stdio: ['ignore', 'pipe', 'inherit'] });
  smtp.stdout.setEncoding('utf8');
  let ready = '';
  while (!ready.includes('\n')) ready += (await once(smtp.stdout, 'data'))[0];
  const port = /ready (\d+)/.exec(ready)[1];

  await page.click('.p2-switch .p2-current');
  await page.locator('.ddmenu .mi', { hasText: en['p2.scene.support'] }).click();
  await page.locator('.p2-switch .p2-current', { hasText: en['p2.scene.support'] }).waitFor();
  await page.locator(`.p2-task[data-task="${mailTask}"]`).click();
  await page.locator(`.p2-task.active[data-task="${mailTask}"]`).waitFor();
  assert.match(await page.locator('.p2-mail-account').innerText(), new RegExp(en['p2.draftOnly']));
  await page.click('#p2ConfigureMail');
  const fill = (k, v) => page.locator(`.dialog [data-smtp="${k}"]`).fill(v);
  await fill('host', '127.0.0.1');
  await fill('port', port);
  await fill('from', 'desk@example.org');
  await fill('user', 'desk');
  await fill('password', 's3cret');
  await fill('caFile', join(dir, 'ca.pem'));
  assert.equal(await page.locator('#p2TLS').inputValue(), 'starttls');
  await page.locator('.dialog .da button.primary').click();
  await page.locator('.p2-mail-account', { hasText: 'desk@example.org' }).waitFor();
  await page.click('#p2ConfigureMail');
  assert.equal(await page.locator('.dialog [data-smtp="password"]').inputValue(), '');
  assert.equal(await page.locator('.dialog [data-smtp="port"]').inputValue(), port);
  await page.locator('.dialog .da button', { hasText: en['dlg.cancel'] }).click();

  await page.locator('#p2Recipients').fill(customer);
  await page.locator('#p2Input').fill('Answer the refund request');
  await page.locator('#p2Form button[type="submit"]').click();
  await waitState('awaiting_authorization');
  assert.match(await page.locator('.p2-permission').innerText(), new RegExp(customer));
  await page.locator('#p2Authorize').click();
  await page.locator('.p2-actions [data-command="send"]').waitFor({ timeout: 60000 });
  await command('send');
  await page.locator('.p2-mail-state', { hasText: en['p2.mailAccepted'] }).waitFor({ timeout: 60000 });
  assert.match(readFileSync(join(spool, '1.eml'), 'utf8'), /Subject: Re: refund/);
  assert.deepEqual(JSON.parse(readFileSync(join(spool, '1.json'), 'utf8')).to, [customer]);

  // The server takes the second mail's data and drops the connection: the
  // outcome is unknown and only a receipt settles it.
  await page.locator('#p2Input').fill('REV-DROP: once more');
  await page.locator('#p2Form button[type="submit"]').click();
  await page.locator('#p2Version option', { hasText: 'v2' }).waitFor({ state: 'attached', timeout: 60000 });
  await page.locator('.p2-actions [data-command="send"]').waitFor({ timeout: 60000 });
  await command('send');
  await page.locator('#p2MailReceipt').waitFor({ timeout: 60000 });
  assert.match(readFileSync(join(spool, '2.eml'), 'utf8'), /DROP-ME/);
  assert.equal(await page.locator('.p2-mail-state').innerText(), en['p2.mailUnsent']);
  await page.click('#p2MailReceipt');
  const dialog = page.locator('.dialog', { hasText: en['p2.mailReceiptHint'] });
  const confirm = dialog.locator('.da button.primary');
  for (const text of ['123456789', ' '.repeat(10), '  12345678 \n ']) {
    await dialog.locator('#p2Receipt').fill(text);
    assert.ok(await confirm.isDisabled(), JSON.stringify(text));
  }
  await dialog.locator('#p2Receipt').fill('Seen in the customer mailbox');
  assert.ok(await confirm.isEnabled());
  await shot(page, 'wb-mail-receipt.png');
  await confirm.click();
  await page.locator('.p2-mail-state', { hasText: en['p2.mailUserConfirmed'] }).waitFor();
  await page.locator('.p2-actions [data-command="accept"]:not([disabled])').waitFor();
  await page.locator(`.p2-task[data-task="${taskId}"]`).waitFor({ state: 'detached' });
  await shot(page, 'wb-expert.png');
});

test('delivered files: 1 MiB in one chunk, 1 MiB + 1 in two, saved byte for byte; a stored failure kind shows its text', async () => {
  await page.context().close();
  await zek.stop({ keep: true });
  // Two more files of the first version, stored as the repository keeps
  // them and recorded in the workflow.
  const folder = join(zek.dataDir, 'phase2-artifacts', sha(taskId), 'v1');
  const files = [
    ['one.bin', randomBytes(1 << 20)],
    ['two.bin', randomBytes((1 << 20) + 1)],
  ];
  for (const [name, bytes] of files) {
    writeFileSync(join(folder, name), bytes, { mode: 0o600 });
    const record = JSON.stringify({ name, sha256: sha(bytes), size: bytes.length, mime: 'application/octet-stream' });
    sql(zek.dataDir, `UPDATE phase2_workflows SET snapshot = json_insert(snapshot, '$.artifacts[0].fulfillment.files[#]', json('${record}')) WHERE task_id = '${taskId}'`, { write: true });
  }
  sql(zek.dataDir, `UPDATE phase2_workflows SET snapshot = json_set(snapshot, '$.error', 'P2_EXECUTION_FAILED:rate') WHERE task_id = '${taskId}'`, { write: true });

  zek = await startZek({ engine: 'cli', seed: false, dataDir: zek.dataDir, tmp: zek.tmp, env: { ZEK_E2E_API_BASE: apiBases() } });
  page = await openPage(zek);
  assert.equal(await page.locator('.p2-switch .p2-current').innerText(), en['p2.scene.support']);
  await page.keyboard.press('Control+3');
  await page.locator(`.p2-task[data-task="${taskId}"]`).click();
  await page.locator('.p2-conversation .p2-error', { hasText: en['p2.P2_EXECUTION_FAILED'] }).waitFor();
  await page.locator('#p2Version').selectOption('1');
  for (const [name, bytes] of files) {
    chunkCalls.length = 0;
    const [dl] = await Promise.all([page.waitForEvent('download'), page.locator(`.p2-files [data-file="${name}"]`).click()]);
    assert.equal(dl.suggestedFilename(), name);
    assert.ok(readFileSync(await dl.path()).equals(bytes), name);
    assert.equal(chunkCalls.length, bytes.length > 1 << 20 ? 2 : 1, name);
  }
  delivered = files;
});

// The same page in zek's own web view (WebKitGTK under Xvfb): the clip
// rendered above plays there (GStreamer decodes its H.264), and the page's
// blob downloads reach the folder that stands in for the save dialog.
test('the WebKitGTK window: the clip plays; the Markdown and a delivered file are saved byte for byte', { skip: !hasXvfb && 'no Xvfb' }, async () => {
  const x = await startXvfb();
  const saveDir = join(zek.tmp, 'downloads');
  mkdirSync(saveDir);
  try {
    const script = `
      const until = (find) => new Promise((resolve) => {
        if (find()) return resolve(find());
        const mo = new MutationObserver(() => { if (find()) { mo.disconnect(); resolve(find()); } });
        mo.observe(document.body, { childList: true, subtree: true, attributes: true });
      });
      const $ = (sel) => () => document.querySelector(sel);
      (await until($('.p2-task[data-task=${JSON.stringify(clipTask)}]'))).click();
      (await until($('#p2LoadVideo:not([disabled])'))).click();
      const video = await until(() => document.querySelector('#p2Video[src^="blob:"]'));
      const played = await new Promise((resolve, reject) => {
        const on = () => { if (video.currentTime > 0.2) resolve(video.currentTime); };
        video.addEventListener('timeupdate', on);
        video.addEventListener('error', () => reject(new Error('video: ' + (video.error && video.error.message))));
      });
      video.pause();
      (await until($('.p2-task[data-task=${JSON.stringify(taskId)}]'))).click();
      const select = await until(() => document.querySelectorAll('#p2Version option').length === 3 && document.getElementById('p2Version'));
      select.value = '1';
      select.dispatchEvent(new Event('change', { bubbles: true }));
      (await until($('.p2-files [data-file="two.bin"]')));
      document.getElementById('p2Download').click();
      document.querySelector('.p2-files [data-file="two.bin"]').click();
      return { played, src: video.currentSrc.slice(0, 5) };`;
    const { result, downloads } = await evalInWebView(x.display, zek, script, {
      args: ['--download-dir', saveDir, '--wait-downloads', '2'],
      timeout: '180s',
    });
    assert.equal(result.src, 'blob:');
    assert.ok(result.played > 0.2, JSON.stringify(result));
    assert.deepEqual(downloads.map((d) => d.path).sort(), [join(saveDir, 'ZEK-coding-v1.md'), join(saveDir, 'two.bin')]);
    assert.equal(readFileSync(join(saveDir, 'ZEK-coding-v1.md'), 'utf8'), '# Version 1\n\nSwaps the operands.');
    assert.ok(readFileSync(join(saveDir, 'two.bin')).equals(delivered.find(([n]) => n === 'two.bin')[1]));
  } finally {
    await x.stop();
  }
});
