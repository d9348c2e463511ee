// The page against the real zek, with the sample data and with a large data
// directory (bench/page_data.mjs: 50 projects, 2,000 tasks, about 200,000
// messages), each figure printed beside its goal and its floor:
//
//   start-up      from zek's exec to the task list drawn: in chromium (zek
//                 headless, the page opened as soon as zek serves it) and in
//                 zek's own window (under Xvfb); floors: a trivial loopback
//                 server's static page painted in the same browser, and the
//                 same page in a web view set up like the window's
//                 (zekdev-window webview)
//   sidebar       the task list drawn, from the page's own start (large);
//                 floor: the static page's paint from its start
//   long task     a click on a task of 10,000 messages to its last message
//                 drawn; floor: the same bytes fetched from a trivial
//                 loopback server and a frame
//   reply         a Send's reply drawn, from the page hearing the core's
//                 reply event, in tasks of 10,000 and 1,000 messages; floor:
//                 the reply's bytes fetched from a trivial loopback server
//                 and a frame
//   memory        zek's window with its web processes (RSS, PSS), after the
//                 start and after a scripted session of SESSION seconds
//                 (bench/page_session.js); floor: the headless core
//
// "Drawn" is the frame after the markup arrived (a timer set in the next
// animation frame). Times are medians of RUNS runs.
//
//   node bench/page_bench.mjs      (make bench runs it)
//
// Environment: ZEK_BUILD_DIR (default <repo>/build), ZEK_BENCH_RUNS (3),
// ZEK_BENCH_SESSION (seconds of the scripted session, 600; 0 leaves it out),
// ZEK_BENCH_PARTS (which of "chromium", "window", "memory" to run; all).
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { hasXvfb, launchBrowser, run, startXvfb, zekBin, zekdevWindowBin } from '../frontend/e2e/harness.mjs';
import { bigTaskId, bigTaskMessages, largeDataDir, midTaskId, midTaskMessages, sampleDataDir } from './page_data.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const runs = Number(process.env.ZEK_BENCH_RUNS || 3);
const sessionSeconds = Number(process.env.ZEK_BENCH_SESSION ?? 600);
const parts = new Set((process.env.ZEK_BENCH_PARTS || 'chromium,window,memory').split(','));
const tmp = mkdtempSync(join(tmpdir(), 'zek-page-bench-'));

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s[Math.floor((s.length - 1) / 2)];
};
const ms = (v) => `${Math.round(v)} ms`;
const mib = (kb) => `${Math.round(kb / 1024)} MiB`;

function line(what, value, goal, floor) {
  console.log(`${what.padEnd(54)} ${value.padStart(9)}   goal ${goal.padEnd(9)} floor ${floor}`);
}

// ---- processes ----

function env(home, extra = {}) {
  return {
    PATH: '/usr/bin:/bin',
    HOME: join(home, 'home'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    TMPDIR: home,
    LANG: 'C.UTF-8',
    NO_AT_BRIDGE: '1',
    MESA_SHADER_CACHE_DISABLE: 'true',
    ...extra,
  };
}

// Waits until the output of a process holds `text`; resolves with it.
function waitFor(proc, text, ms = 120000) {
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`timed out waiting for ${text}:\n${out}`)), ms);
    const onData = (s) => {
      out += s;
      if (out.includes(text)) {
        clearTimeout(timer);
        proc.stderr.off('data', onData);
        resolve(out);
      }
    };
    proc.stderr.setEncoding('utf8');
    proc.stderr.on('data', onData);
    proc.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the program ended with ${code} before ${text}:\n${out}`));
    });
  });
}

async function stop(proc) {
  if (proc.exitCode === null && proc.signalCode === null) {
    proc.kill('SIGTERM');
    await once(proc, 'exit');
  }
}

// zek on a data directory: headless (the page served for a browser) or
// with its window on an X display. `exec` is the wall-clock time of the
// start.
function startZekOn(dataDir, { display, evalFile } = {}) {
  const home = join(dataDir, '..');
  const extra = { ZEK_E2E: '1', ZEK_ENGINE: 'fake', ZEK_E2E_URL_FILE: join(home, 'url') };
  if (display) {
    extra.DISPLAY = display;
    if (evalFile) extra.ZEK_E2E_EVAL_FILE = evalFile;
  } else {
    extra.ZEK_E2E_HEADLESS = '1';
  }
  rmSync(extra.ZEK_E2E_URL_FILE, { force: true });
  const exec = Date.now();
  const proc = spawn(zekBin, ['-data-dir', dataDir], { env: env(home, extra), stdio: ['ignore', 'ignore', 'pipe'] });
  return { proc, exec, urlFile: extra.ZEK_E2E_URL_FILE };
}

// The resident and proportional set sizes (kB) of a process and its
// descendants, by program name.
function memoryOf(pid) {
  const out = [];
  const visit = (p) => {
    try {
      const s = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const kb = (k) => Number(new RegExp(`^${k}:\\s+(\\d+) kB`, 'm').exec(s)?.[1] ?? 0);
      out.push({ name: readFileSync(`/proc/${p}/comm`, 'utf8').trim(), rss: kb('Rss'), pss: kb('Pss') });
      for (const t of readdirSync(`/proc/${p}/task`)) {
        for (const c of readFileSync(`/proc/${p}/task/${t}/children`, 'utf8').trim().split(/\s+/).filter(Boolean)) visit(c);
      }
    } catch {
      // gone meanwhile
    }
  };
  visit(pid);
  return out;
}

const sum = (list, k) => list.reduce((n, x) => n + x[k], 0);

// ---- the trivial loopback server (floors) ----

const staticPage =
  '<!doctype html><html><head><meta charset="utf-8"><title>static</title></head><body><h1>ZEK Desktop</h1><p>A static page.</p></body></html>';
const trivialScript = `
import { createServer } from 'node:http';
const page = ${JSON.stringify(staticPage)};
const s = createServer((req, res) => { res.setHeader('Content-Type', 'text/html; charset=utf-8'); res.end(page); });
s.listen(0, '127.0.0.1', () => process.stderr.write('listening http://127.0.0.1:' + s.address().port + '/\\n'));
`;

// Serves bytes of a given size (/bytes?n=N, a JSON text) and a static page.
function startBytesServer() {
  const server = createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    if (u.pathname === '/bytes') {
      const n = Number(u.searchParams.get('n') || 0);
      const body = JSON.stringify({ result: 'x'.repeat(Math.max(0, n - 14)) });
      res.setHeader('Content-Type', 'application/json');
      res.end(body);
      return;
    }
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.end(staticPage);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// In a page of the bytes server: fetching N bytes and the frame after it.
async function fetchFloor(page, n) {
  return page.evaluate(async (size) => {
    const t0 = performance.now();
    await (await fetch(`/bytes?n=${size}`, { method: 'POST', body: '[]', cache: 'no-store' })).json();
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    return performance.now() - t0;
  }, n);
}

// ---- chromium ----

// Waits until a function of the page holds, asking every 50 ms from here
// (playwright's waitForFunction first injects a large script of its own,
// which would be timed with the page's start).
async function until(page, fn, arg, ms = 120000) {
  const end = Date.now() + ms;
  while (!(await page.evaluate(fn, arg))) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${fn}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The page: when the task list was drawn (wall clock and from the page's start).
async function tasksMark(page) {
  await until(page, () => performance.getEntriesByName('zek:tasks').length > 0);
  return page.evaluate(() => {
    const m = performance.getEntriesByName('zek:tasks')[0].startTime;
    return { wall: performance.timeOrigin + m, fromStart: m };
  });
}

// exec of zek → the task list in chromium.
async function chromiumStart(browser, dataDir) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  const z = startZekOn(dataDir);
  await waitFor(z.proc, 'serving the page');
  await page.goto(readFileSync(z.urlFile, 'utf8').trim());
  const m = await tasksMark(page);
  await context.close();
  await stop(z.proc);
  return { exec: m.wall - z.exec, fromStart: m.fromStart };
}

// exec of a trivial server → its static page painted in chromium.
async function chromiumStaticFloor(browser) {
  const script = join(tmp, 'trivial.mjs');
  writeFileSync(script, trivialScript);
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  const exec = Date.now();
  const proc = spawn(process.execPath, [script], { stdio: ['ignore', 'ignore', 'pipe'] });
  const out = await waitFor(proc, 'listening');
  await page.goto(/listening (\S+)/.exec(out)[1]);
  await until(page, () => performance.getEntriesByName('first-contentful-paint').length > 0);
  const paint = await page.evaluate(() => ({ origin: performance.timeOrigin, at: performance.getEntriesByName('first-contentful-paint')[0].startTime }));
  await context.close();
  await stop(proc);
  return { exec: paint.origin + paint.at - exec, fromStart: paint.at };
}

// A page that hears the core's events: each "chat:message" is timed when it
// arrives, before the page's own handler, and again when its message is
// drawn.
function watchReplies() {
  window.__replies = [];
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (e) => {
        let ev;
        try {
          ev = JSON.parse(e.data);
        } catch {
          return;
        }
        if (ev.name !== 'chat:message' || !ev.data?.id) return;
        const r = { id: ev.data.id, bytes: e.data.length, heard: performance.now(), drawn: 0 };
        window.__replies.push(r);
        const check = () => {
          if (!document.querySelector(`#chatFlow [data-msg="${CSS.escape(r.id)}"]`)) return false;
          requestAnimationFrame(() => setTimeout(() => (r.drawn = performance.now()), 0));
          return true;
        };
        if (check()) return;
        const mo = new MutationObserver(() => {
          if (check()) mo.disconnect();
        });
        mo.observe(document.getElementById('chatFlow'), { childList: true, subtree: true });
      });
    }
  };
}

async function selectAndWait(page, taskId, lastId) {
  await page.evaluate(
    async ([tid, last]) => {
      const row = document.querySelector(`#projs .task[data-task="${tid}"]`);
      const t0 = performance.now();
      row.dispatchEvent(new MouseEvent('click', { bubbles: true }));
      for (;;) {
        if (document.querySelector(`#chatFlow [data-msg="${CSS.escape(last)}"]`)) break;
        await new Promise((r) => setTimeout(r, 0));
      }
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      window.__selected = performance.now() - t0;
    },
    [taskId, lastId],
  );
  return page.evaluate(() => window.__selected);
}

// Waits until no call of the page has been running for a while.
async function settle(page, quietMs = 1500) {
  await page.waitForTimeout(quietMs);
}

async function sendAndTime(page, text) {
  const before = await page.evaluate(() => window.__replies.length);
  await page.locator('#inputTa').click();
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
  await until(page, (n) => window.__replies.length > n && window.__replies[n].drawn > 0, before);
  return page.evaluate((n) => window.__replies[n], before);
}

// ---- zek's window ----

const marksScript = `
  for (let i = 0; i < 600 && performance.getEntriesByName('zek:tasks').length === 0; i++) await new Promise((r) => setTimeout(r, 50));
  const m = performance.getEntriesByName('zek:tasks')[0];
  return { origin: performance.timeOrigin, tasks: m ? m.startTime : -1 };`;

// Starts zek's window with a script; resolves with the window process and
// the script's value once it has answered.
async function windowRun(display, dataDir, script) {
  const file = join(tmp, `eval-${Date.now()}.js`);
  writeFileSync(file, script);
  const z = startZekOn(dataDir, { display, evalFile: file });
  const out = await waitFor(z.proc, 'ZEK_E2E_EVAL: ', 3600000);
  const raw = out.slice(out.indexOf('ZEK_E2E_EVAL: ') + 14).split('\n')[0];
  let value;
  try {
    value = JSON.parse(raw);
  } catch {
    throw new Error(`the window's script: ${raw}`);
  }
  return { ...z, value };
}

async function windowStart(display, dataDir) {
  const w = await windowRun(display, dataDir, marksScript);
  await stop(w.proc);
  if (w.value.tasks < 0) throw new Error('the window never drew the task list');
  return w.value.origin + w.value.tasks - w.exec;
}

// exec of zekdev-window webview → the static page painted.
async function windowStaticFloor(display, url) {
  const urlFile = join(tmp, 'static-url');
  writeFileSync(urlFile, url);
  const exec = Date.now();
  const r = await run(
    zekdevWindowBin,
    [
      'webview',
      '--url-file',
      urlFile,
      '--data-dir',
      join(tmp, 'webview-floor'),
      '--eval',
      `for (let i = 0; i < 200 && !performance.getEntriesByName('first-contentful-paint').length; i++) await new Promise((r) => setTimeout(r, 10));
       const p = performance.getEntriesByName('first-contentful-paint')[0];
       return performance.timeOrigin + (p ? p.startTime : performance.now());`,
    ],
    { env: env(tmp, { DISPLAY: display }) },
  );
  const value = JSON.parse(r.stdout.trim().split('\n').find((l) => l.includes('result'))).result;
  return value - exec;
}

// ---- the run ----

// Start-up, sidebar, long task and replies in chromium; resolves with the
// memory of the headless core that served them.
async function chromiumPart(browser, floorPage, sample, large) {
  const staticRuns = [];
  for (let i = 0; i < runs; i++) staticRuns.push(await chromiumStaticFloor(browser));
  const staticExec = median(staticRuns.map((r) => r.exec));
  const staticFromStart = median(staticRuns.map((r) => r.fromStart));
  const startRuns = { sample: [], large: [] };
  for (let i = 0; i < runs; i++) {
    startRuns.sample.push(await chromiumStart(browser, sample));
    startRuns.large.push(await chromiumStart(browser, large));
  }
  line('start-up: exec → task list, chromium, sample', ms(median(startRuns.sample.map((r) => r.exec))), '1000 ms', `${ms(staticExec)} (static page painted)`);
  line('start-up: exec → task list, chromium, large', ms(median(startRuns.large.map((r) => r.exec))), '1000 ms', `${ms(staticExec)} (static page painted)`);
  line('sidebar: page start → task list, large', ms(median(startRuns.large.map((r) => r.fromStart))), '1000 ms', `${ms(staticFromStart)} (static page painted)`);

  // The long task and replies, on the large directory.
  const z = startZekOn(large);
  await waitFor(z.proc, 'serving the page');
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await context.addInitScript(watchReplies);
  const page = await context.newPage();
  await page.goto(readFileSync(z.urlFile, 'utf8').trim());
  await tasksMark(page);
  const bigLast = `${bigTaskId}-m${String(bigTaskMessages).padStart(5, '0')}`;
  const midLast = `${midTaskId}-m${String(midTaskMessages).padStart(5, '0')}`;
  const clicks = [];
  for (let i = 0; i < runs; i++) {
    await settle(page);
    await selectAndWait(page, midTaskId, midLast);
    await settle(page);
    clicks.push(await selectAndWait(page, bigTaskId, bigLast));
  }
  const pageBytes = await page.evaluate(async (tid) => {
    const r = await fetch(`/call/${0x7f9a9a11}`, { method: 'POST', body: JSON.stringify([tid, 0, 100]), headers: { 'Content-Type': 'application/json' } });
    return (await r.text()).length;
  }, bigTaskId);
  const clickFloor = median(await Promise.all([0, 1, 2].map(() => fetchFloor(floorPage, pageBytes))));
  line('long task: click → 10,000 messages drawn', ms(median(clicks)), '500 ms', `${ms(clickFloor)} (${Math.round(pageBytes / 1024)} KiB fetched, a frame)`);

  for (const [task, last, n] of [
    [bigTaskId, bigLast, bigTaskMessages],
    [midTaskId, midLast, midTaskMessages],
  ]) {
    await settle(page);
    await selectAndWait(page, task, last);
    const replies = [];
    for (let i = 0; i < runs; i++) {
      await settle(page, 800);
      replies.push(await sendAndTime(page, `bench question ${i}`));
    }
    const floor = median(await Promise.all([0, 1, 2].map(() => fetchFloor(floorPage, replies[0].bytes))));
    line(`reply: core's event → reply drawn, ${n.toLocaleString('en')} messages`, ms(median(replies.map((r) => r.drawn - r.heard))), '100 ms', `${ms(floor)} (its bytes fetched, a frame)`);
  }
  await context.close();
  await stop(z.proc);
}

// Start-up in zek's window.
async function windowPart(display, bytesURL, sample, large) {
  const floorRuns = [];
  for (let i = 0; i < runs; i++) floorRuns.push(await windowStaticFloor(display, bytesURL));
  const floor = `${ms(median(floorRuns))} (static page painted in a web view)`;
  for (const [name, dir] of [
    ['sample', sample],
    ['large', large],
  ]) {
    const times = [];
    for (let i = 0; i < runs; i++) times.push(await windowStart(display, dir));
    line(`start-up: exec → task list, zek window, ${name}`, ms(median(times)), '2000 ms', floor);
  }
}

const describe = (m) => `${mib(sum(m, 'rss'))} RSS, ${mib(sum(m, 'pss'))} PSS (${m.map((p) => `${p.name} ${mib(p.rss)}`).join(', ')})`;

// zek's window on the large directory: after the start, and after the
// scripted session; beside the headless core after the same start.
async function memoryPart(display, large) {
  const z = startZekOn(large);
  await waitFor(z.proc, 'serving the page');
  await new Promise((r) => setTimeout(r, 3000));
  const headless = memoryOf(z.proc.pid);
  await stop(z.proc);
  const floor = `${mib(sum(headless, 'rss'))} RSS (the headless core)`;
  const started = await windowRun(display, large, marksScript);
  await new Promise((r) => setTimeout(r, 5000));
  const atStart = memoryOf(started.proc.pid);
  await stop(started.proc);
  console.log(`# window after start: ${describe(atStart)}`);
  line('memory: window after start', mib(sum(atStart, 'rss')), '—', floor);
  if (sessionSeconds <= 0) return;
  const session = `globalThis.SESSION_MS = ${sessionSeconds * 1000}; globalThis.LONG_TASK = ${JSON.stringify(bigTaskId)};\n${readFileSync(join(here, 'page_session.js'), 'utf8')}`;
  const w = await windowRun(display, large, session);
  const atEnd = memoryOf(w.proc.pid);
  await new Promise((r) => setTimeout(r, 5000));
  const after = memoryOf(w.proc.pid);
  await stop(w.proc);
  console.log(`# session: ${JSON.stringify(w.value)}`);
  console.log(`# window at the session's end: ${describe(atEnd)}`);
  console.log(`# window 5 s later: ${describe(after)}`);
  line(`memory: window after a ${sessionSeconds} s session`, mib(sum(after, 'rss')), '—', floor);
}

async function main() {
  console.log('# data directories');
  const t = Date.now();
  const sampleHome = join(tmp, 'sample');
  mkdirSync(sampleHome, { recursive: true });
  const sample = sampleDataDir(join(sampleHome, 'data'), env(sampleHome));
  const largeHome = join(tmp, 'large');
  mkdirSync(largeHome, { recursive: true });
  const large = largeDataDir(join(largeHome, 'data'), join(largeHome, 'folders'), env(largeHome));
  console.log(`# generated in ${Date.now() - t} ms`);

  const bytes = await startBytesServer();
  const bytesURL = `http://127.0.0.1:${bytes.address().port}/`;
  try {
    if (parts.has('chromium')) {
      const browser = await launchBrowser();
      try {
        const floorPage = await (await browser.newContext()).newPage();
        await floorPage.goto(bytesURL);
        await chromiumPart(browser, floorPage, sample, large);
      } finally {
        await browser.close();
      }
    }
    if (!parts.has('window') && !parts.has('memory')) return;
    if (!hasXvfb) {
      console.log('# zek window: left out (no Xvfb)');
      return;
    }
    const x = await startXvfb();
    try {
      if (parts.has('window')) await windowPart(x.display, bytesURL, sample, large);
      if (parts.has('memory')) await memoryPart(x.display, large);
    } finally {
      await x.stop();
    }
  } finally {
    bytes.close();
  }
}

try {
  await main();
} finally {
  rmSync(tmp, { recursive: true, force: true, maxRetries: 10 });
}
