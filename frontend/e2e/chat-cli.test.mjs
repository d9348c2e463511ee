// The chat view against the real `zek` on the vendor CLI runner, the CLIs
// being the stand-ins of src/engine/testdata (real child processes printing
// each vendor's output format, answering from a script): a reply and
// progress lines holding markup, a turn that hangs stopped from its running
// note, and an accurate-route round whose arbitration report opens from the
// trail. Screenshots go to build/page-shots.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, repoDir, shot, sql, startZek, toastAfter } from './harness.mjs';

const zh = JSON.parse(readFileSync(join(repoDir, 'src', 'i18n', 'locales', 'zh.json'), 'utf8'));
const standIns = join(repoDir, 'src', 'engine', 'testdata');

let browser;
let zek;
let tmp;
let script;
let prompts;
const errors = [];

// The stand-ins' script: rules tried in order, the first whose text the
// prompt holds answering (see standin.py).
function rules(list) {
  writeFileSync(script, JSON.stringify(list));
}

// The stand-ins' processes alive now: those whose environment names this
// run's script.
function standInsAlive() {
  const alive = [];
  for (const pid of readdirSync('/proc').filter((n) => /^[0-9]+$/.test(n))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      if (/\) [ZX] /.test(stat)) continue;
      if (readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(`STANDIN_SCRIPT=${script}`)) alive.push(pid);
    } catch {
      // gone, or not ours to read
    }
  }
  return alive;
}

before(async () => {
  browser = await launchBrowser();
  tmp = mkdtempSync(join(tmpdir(), 'zek-page-'));
  const dataDir = join(tmp, 'data');
  mkdirSync(dataDir);
  script = join(tmp, 'standin-script.json');
  prompts = join(tmp, 'standin-log.jsonl');
  rules([]);
  writeFileSync(prompts, '');
  const env = { STANDIN_SCRIPT: script, STANDIN_LOG: prompts };
  writeFileSync(join(dataDir, 'cli.json'), JSON.stringify({ vendors: { anthropic: { env }, openai: { env } } }));
  zek = await startZek({ engine: 'cli', tmp, dataDir, env: { PATH: `${standIns}:/usr/bin:/bin` } });
  // Only the two subscription accounts whose CLIs stand in here take work.
  execFileSync('sqlite3', [join(dataDir, 'zek.db'), "UPDATE accounts SET health = 'down' WHERE id NOT IN ('acct-A', 'acct-C')"]);
});

after(async () => {
  await browser?.close();
  if (zek) assert.equal(await zek.stop(), 0, zek.log.slice(-20000));
});

async function open() {
  const p = await openPage(browser, zek, { viewport: { width: 1400, height: 860 } });
  p.on('pageerror', (e) => errors.push(e.message));
  await p.locator('#projs .task.active').waitFor();
  return p;
}

test('a reply and progress lines holding markup show as text, the reply in three paragraphs', async () => {
  const [project] = await zek.call('ProjectService.List', []);
  const [task] = await zek.call('TaskService.List', [project.id]);
  await zek.call('TaskService.SwitchEngine', [task.id, { vendor: 'openai', model: 'gpt56terra', speed: 'std', accountId: 'acct-C' }]);
  const gate = join(tmp, 'gate');
  execFileSync('mkfifo', [gate]);
  const paragraphs = ['<b>bold?</b> & <script>window.pwned = 1</script>', '<img src=x onerror="window.pwned = 2">second\nline', '<i>third</i> </p><p>'];
  const reasoning = '<h1>thinking</h1><img src=x onerror="window.pwned = 3">';
  rules([{ match: 'prompt:markup please', answers: [{ text: paragraphs.join('\n\n'), reasoning, gate }] }]);

  const p = await open();
  await p.locator(`#projs .task.active[data-task="${task.id}"]`).waitFor();
  await p.locator('#inputTa').click();
  await p.keyboard.type('markup please');
  await p.keyboard.press('Enter');
  // The stand-in waits at the gate once its reasoning line is out.
  const note = p.locator('#engineNote');
  await note.locator('.eline', { hasText: '<h1>thinking</h1>' }).waitFor();
  const drawn = await note.evaluate((el) => ({
    elements: Array.from(el.querySelectorAll('*'), (e) => e.className),
    lines: Array.from(el.querySelectorAll('.eline'), (e) => e.textContent),
  }));
  assert.ok(drawn.elements.every((c) => c === 'dotpulse' || c === 'eline' || c === 'engine-stop linkish'), drawn.elements.join(' '));
  assert.ok(drawn.lines.some((l) => l.includes(JSON.stringify(reasoning).slice(1, -1))), drawn.lines.join('\n'));
  writeFileSync(gate, 'go');

  const reply = p.locator('#chatFlow .msg:not(.user)').last();
  await reply.locator('.src-badge').waitFor();
  await note.waitFor({ state: 'detached' });
  const text = await reply.locator('.text').evaluate((el) => ({
    tags: Array.from(el.querySelectorAll('*'), (e) => e.tagName),
    paragraphs: Array.from(el.querySelectorAll(':scope > p'), (e) => e.innerText),
  }));
  assert.deepEqual(text.paragraphs, paragraphs);
  assert.deepEqual(text.tags, ['P', 'P', 'BR', 'P'], 'the only elements are the paragraphs and the kept line break');
  assert.equal(await p.evaluate(() => window.pwned), undefined);
  assert.deepEqual(errors, []);
  await p.context().close();
});

test('a failed call names its kind once, then the message, in the note and the toast', async () => {
  const [project] = await zek.call('ProjectService.List', []);
  const [task] = await zek.call('TaskService.List', [project.id]);
  await zek.call('TaskService.SwitchEngine', [task.id, { vendor: 'openai', model: 'gpt56terra', speed: 'std', accountId: 'acct-C' }]);
  rules([{ match: 'prompt:fail please', answers: [{ error: 'API request failed (HTTP 500)' }] }]);
  const p = await open();
  await p.locator(`#projs .task.active[data-task="${task.id}"]`).waitFor();
  const toast = toastAfter(p, 'ZEK_ENGINE_FAILED', async () => {
    await p.locator('#inputTa').click();
    await p.keyboard.type('fail please');
    await p.keyboard.press('Enter');
  });
  const note = await p.locator('#chatFlow .sys-note.fail').innerText();
  const once = /^(\w+): (?!engine: )(?!\1: ).*API request failed \(HTTP 500\)/;
  assert.match(note.slice(`${zh['engine.failed']}：`.length), once, note);
  assert.match((await toast).split(' · ').slice(1).join(' · '), once);
  assert.deepEqual(errors, []);
  await p.context().close();
});

test('a turn that hangs is stopped from its running note: its CLI ends and the task takes the next message', async () => {
  const [project] = await zek.call('ProjectService.List', []);
  const [task] = await zek.call('TaskService.List', [project.id]);
  // The next turn carries this one in its history: its rule comes first.
  rules([
    { match: 'prompt:go on', answers: [{ text: 'answered after the stop' }] },
    { match: 'prompt:hang on', answers: [{ hang: true }] },
  ]);
  const p = await open();
  await p.locator(`#projs .task.active[data-task="${task.id}"]`).waitFor();
  await p.locator('#inputTa').click();
  await p.keyboard.type('hang on');
  await p.keyboard.press('Enter');
  // The stand-in prints a line, leaves a grandchild in a session of its own
  // and hangs.
  const note = p.locator('#engineNote');
  await note.locator('.eline', { hasText: 'working' }).waitFor();
  assert.ok(standInsAlive().length > 0);
  await note.locator('[data-engine-stop]').click();
  await p.locator('#chatFlow .sys-note', { hasText: zh['engine.stopped'] }).waitFor();
  assert.equal(await note.count(), 0);
  for (let i = 0; standInsAlive().length > 0; i++) {
    assert.ok(i < 600, `the stand-in still runs: ${standInsAlive().join(' ')}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  await shot(p, 'chat-stopped.png');

  await p.locator('#inputTa').click();
  await p.keyboard.type('go on');
  await p.keyboard.press('Enter');
  await p.locator('#chatFlow .msg:not(.user) .text', { hasText: 'answered after the stop' }).waitFor();
  assert.equal(await p.locator('#toasts .toast', { hasText: 'ZEK_BUSY' }).count(), 0);
  assert.deepEqual(errors, []);
  await p.context().close();
});

test('a project whose egress is forbidden: the send toasts the refusal and no CLI is started', async () => {
  const [project] = await zek.call('ProjectService.List', []);
  const [task] = await zek.call('TaskService.List', [project.id]);
  const logged = readFileSync(prompts, 'utf8');
  await zek.call('EgressService.SetProject', [project.id, 'forbidden']);
  try {
    const p = await open();
    await p.locator(`#projs .task.active[data-task="${task.id}"]`).waitFor();
    await p.locator('#inputTa').click();
    await p.keyboard.type('stay here');
    await p.keyboard.press('Enter');
    await p.locator('#toasts .toast', { hasText: 'ZEK_EGRESS_FORBIDDEN' }).waitFor();
    await p.locator('#engineNote').waitFor({ state: 'detached' });
    assert.equal(readFileSync(prompts, 'utf8'), logged, 'no prompt reached a CLI');
    assert.deepEqual(errors, []);
    await p.context().close();
  } finally {
    await zek.call('EgressService.SetProject', [project.id, 'allowed']);
  }
});

test('an accurate-route round that writes a file: the arbitration report marks the chosen candidate', async () => {
  const root = join(tmp, 'work');
  mkdirSync(root);
  writeFileSync(join(root, 'a.json'), '{"x":1}\n');
  const lead = { vendor: 'anthropic', model: 'sonnet5', speed: 'std', accountId: 'acct-A' };
  const project = await zek.call('ProjectService.CreateWithMode', ['Arbitration', root, lead, 'M1', 'acc', 2]);
  writeFileSync(join(zek.dataDir, 'm1-write-policy.json'), JSON.stringify({ projects: { [project.id]: { root, paths: ['a.json'] } } }));
  const task = await zek.call('TaskService.Create', [project.id, 'Rewrite a.json']);
  const plan = { subtasks: [{ id: 'w1', input: 'rewrite a.json', expected: 'a.json rewritten', budget_cap: 1, timeout_sec: 60, writes: true, write_paths: ['a.json'], verify: 'json' }] };
  rules([
    { match: 'prompt:请按系统提示的格式输出任务清单', answers: [{ text: JSON.stringify(plan) }] },
    { match: 'prompt:Authorized file snapshot', answers: [{ propose: { content: '{"n":1}\n' } }, { propose: { content: '{"n":2}\n' } }] },
    { match: 'prompt:{"goal":', answers: [{ arbitrate: 'select:openai' }] },
    { match: 'prompt:请给出本轮的收口结论', answers: [{ text: 'closed' }] },
  ]);

  const p = await open();
  await p.locator(`#projs .proj[data-proj="${project.id}"] .proj-head .nm`).click();
  await p.locator(`#projs .task[data-task="${task.id}"]`).click();
  await p.locator(`#projs .task.active[data-task="${task.id}"]`).waitFor();
  await p.locator('#inputTa').click();
  await p.keyboard.type('rewrite a.json');
  await p.keyboard.press('Enter');
  const open_ = p.locator('#trailBox .tcard [data-arb]');
  await open_.waitFor();
  await open_.click();
  const report = p.locator('.arb-popover .arbitration-report');
  await report.waitFor();
  const chosen = report.locator('.arb-candidate.chosen');
  assert.equal(await chosen.count(), 1);
  assert.match(await chosen.locator('h5').innerText(), new RegExp(`^openai · .*${zh['arb.selected']}$`));
  assert.equal(await report.locator('.arb-candidate').count(), 2);
  const [[winner]] = sql(zek.dataDir, `SELECT s.id FROM subtasks s JOIN orch_runs r ON r.id = s.run_id WHERE r.task_id = '${task.id}' AND s.role = 'worker' AND s.vendor = 'openai'`);
  assert.equal(await chosen.getAttribute('data-cand'), winner);
  // The chosen candidate's change is what the file now holds.
  assert.equal(await chosen.locator('details .rawbox').first().textContent(), readFileSync(join(root, 'a.json'), 'utf8'));
  await shot(p, 'chat-arbitration.png');
  assert.deepEqual(errors, []);
  await p.context().close();
});
