// A long conversation in the chat view, against the real `zek` (fake engine,
// sample data plus a task of 600 messages written into its database): the
// view draws the latest messages and earlier ones as it is scrolled up, in
// order and with their content; a reply is appended without drawing the rest
// again, and the sidebar changes only the row of the task. Screenshots of
// the long conversation in a light and a dark theme at 1024×640.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, shot, sql, startZek } from './harness.mjs';

const count = 600;
const taskId = 'long-conversation-task';
let browser;
let zek;
let page;

// Roles in runs (user, user, assistant, ...), so that pages and drawn
// chunks start in the middle of a run; every tenth message has a code block.
const roleOf = (n) => (n % 3 === 0 ? 'assistant' : 'user');
const textOf = (n) => `消息 ${n}：第 ${n} 条的内容 <${n}>`;
const codeOf = (n) => `echo ${n}`;
const idOf = (n) => `long-m${String(n).padStart(4, '0')}`;

function seedLongTask(dataDir) {
  const [[projectId]] = sql(dataDir, 'SELECT id FROM projects ORDER BY created_at, id LIMIT 1');
  const blocks =
    "CASE WHEN n % 10 = 0 THEN json_array(json_object('kind', 'text', 'text', '消息 ' || n || '：第 ' || n || ' 条的内容 <' || n || '>', 'portable', json('true')), " +
    "json_object('kind', 'code', 'lang', 'sh', 'text', 'echo ' || n, 'portable', json('true'))) " +
    "ELSE json_array(json_object('kind', 'text', 'text', '消息 ' || n || '：第 ' || n || ' 条的内容 <' || n || '>', 'portable', json('true'))) END";
  sql(
    dataDir,
    `INSERT INTO tasks (id, project_id, title, state, inherit, created_at, updated_at)
       VALUES ('${taskId}', '${projectId}', 'A long conversation', 'stopped', 1, '2099-01-01T00:00:00.000000000Z', '2099-01-01T00:00:00.000000000Z');
     WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < ${count})
     INSERT INTO messages (id, task_id, seq, role, blocks, origin, usage, created_at)
       SELECT printf('long-m%04d', n), '${taskId}', n, CASE WHEN n % 3 = 0 THEN 'assistant' ELSE 'user' END, ${blocks},
              '{"vendor":"anthropic","model":"sonnet45","speed":"std","accountId":"acct-A","channel":"sub"}',
              '{"known":true,"inputTokens":1,"outputTokens":1,"cacheRead":0,"cacheCreate":0}',
              printf('2099-01-01T00:%02d:%02d.000000000Z', n / 60, n % 60)
       FROM c;`,
    { write: true },
  );
}

// The drawn messages of the flow, in document order: id, role mark and text.
function drawn(p) {
  return p.evaluate(() =>
    [...document.querySelectorAll('#chatFlow [data-msg]')].map((el) => ({
      id: el.dataset.msg,
      user: el.classList.contains('user'),
      cont: el.classList.contains('cont'),
      text: el.querySelector('.text')?.innerText ?? '',
    })),
  );
}

before(async () => {
  browser = await launchBrowser();
  // The sample data first, then the long task written while zek is stopped.
  const first = await startZek();
  assert.equal(await first.stop({ keep: true }), 0, first.log);
  seedLongTask(first.dataDir);
  zek = await startZek({ dataDir: first.dataDir, tmp: first.tmp });
  page = await openPage(browser, zek, { viewport: { width: 1024, height: 640 } });
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: zek.origin });
  await page.locator('#projs .task.active').waitFor();
});

after(async () => {
  await browser?.close();
  if (zek) assert.equal(await zek.stop(), 0, zek.log.slice(-20000));
  assert.deepEqual(zek?.pageErrors ?? [], []);
});

test('a long conversation opens with its latest messages; scrolling up draws the earlier ones, in order, with their content', async () => {
  await page.locator(`#projs .task[data-task="${taskId}"]`).click();
  await page.locator(`#chatFlow [data-msg="${idOf(count)}"]`).waitFor();
  let list = await drawn(page);
  assert.ok(list.length < 100, `${list.length} messages drawn at first`);
  assert.equal(list.at(-1).id, idOf(count));
  await page.waitForFunction(() => !document.querySelector('#toasts .toast'));
  await shot(page, 'conversation-long-light.png');
  await page.evaluate(() => (document.documentElement.dataset.theme = 'dark'));
  await shot(page, 'conversation-long-dark.png');
  await page.evaluate(() => (document.documentElement.dataset.theme = 'konjo'));

  // Up to the first message, a screen at a time; what was on screen stays
  // where it was while earlier messages go in above it.
  const scroller = page.locator('#viewChat');
  for (let i = 0; i < 200 && !list.some((m) => m.id === idOf(1)); i++) {
    const before = await page.evaluate(() => {
      const first = document.querySelector('#chatFlow [data-msg]');
      const sc = document.getElementById('viewChat');
      sc.scrollTop = Math.max(0, sc.scrollTop - sc.clientHeight);
      return { id: first.dataset.msg, top: first.getBoundingClientRect().top };
    });
    await scroller.dispatchEvent('scroll');
    await page.waitForTimeout(50);
    const moved = await page.evaluate((id) => document.querySelector(`#chatFlow [data-msg="${id}"]`).getBoundingClientRect().top, before.id);
    assert.ok(Math.abs(moved - before.top) <= 2, `message ${before.id} moved from ${before.top} to ${moved}`);
    list = await drawn(page);
  }
  // Every message once, in order, each with its own text, role and run.
  assert.deepEqual(
    list.map((m) => m.id),
    Array.from({ length: count }, (_, i) => idOf(i + 1)),
  );
  list.forEach((m, i) => {
    const n = i + 1;
    assert.ok(m.text.startsWith(textOf(n)), `message ${n}: ${m.text}`);
    assert.equal(m.text.includes(codeOf(n)), n % 10 === 0, `code block of message ${n}`);
    assert.equal(m.user, roleOf(n) === 'user', `role of message ${n}`);
    assert.equal(m.cont, n > 1 && roleOf(n - 1) === roleOf(n), `message ${n} continues the one before`);
  });
  // A code block's copy button copies its own block.
  await page.locator(`#chatFlow [data-msg="${idOf(30)}"] [data-copy]`).click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), codeOf(30));
});

test('a reply is appended without drawing the rest again; the sidebar changes only the task row', async () => {
  // Every element drawn so far is marked; a redraw would make new ones.
  await page.evaluate(() => {
    window.seen = new WeakSet([...document.querySelectorAll('#chatFlow [data-msg], #projs .task, #projs .proj-head')]);
  });
  const before = await drawn(page);
  await page.locator('#inputTa').click();
  await page.keyboard.type('one more question');
  await page.keyboard.press('Enter');
  // The question, then its reply, last in the flow (the oldest drawn
  // messages are let go once the flow is back at its end).
  await page.waitForFunction(() => {
    const msgs = [...document.querySelectorAll('#chatFlow [data-msg]')];
    return msgs.length > 1 && !msgs.at(-1).classList.contains('user') && msgs.at(-2).innerText.includes('one more question');
  });
  await page.locator('#chatFlow .sys-note.run').waitFor({ state: 'detached' });
  const afterList = await drawn(page);
  // The same earlier messages, the question and its reply after them.
  const kept = afterList.slice(0, afterList.length - 2);
  assert.deepEqual(
    kept.map((m) => m.id),
    before.slice(before.length - kept.length).map((m) => m.id),
  );
  assert.equal(afterList.at(-2).text, 'one more question');
  assert.equal(afterList.at(-2).user, true);
  assert.equal(afterList.at(-1).user, false);
  const stats = await page.evaluate(() => {
    const msgs = [...document.querySelectorAll('#chatFlow [data-msg]')];
    const rows = [...document.querySelectorAll('#projs .task, #projs .proj-head')];
    return {
      newMessages: msgs.filter((el) => !window.seen.has(el)).map((el) => el.dataset.msg),
      newRows: rows.filter((el) => !window.seen.has(el)).map((el) => el.dataset.task ?? 'head'),
    };
  });
  assert.equal(stats.newMessages.length, 2, `new message elements: ${stats.newMessages}`);
  assert.ok(stats.newRows.every((id) => id === taskId), `rows drawn again: ${stats.newRows}`);
  // The stored conversation and the drawn one end alike.
  const [[last]] = sql(zek.dataDir, `SELECT id FROM messages WHERE task_id = '${taskId}' ORDER BY seq DESC LIMIT 1`);
  assert.equal(afterList.at(-1).id, last);
});
