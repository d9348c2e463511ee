// The page test harness: the real `zek` (or `zekdev bridge serve`, the same
// core, services and bridge with a test service added) started headless in
// test mode on a temporary data directory, and Debian's chromium driven by
// playwright-core against it. Screenshots go to build/page-shots/.
//
//   import { startZek, launchBrowser, openPage, shot } from './harness.mjs';
//   const zek = await startZek();                  // fake engine, sample data
//   const browser = await launchBrowser();
//   const page = await openPage(browser, zek);     // the page, signed in with this run's cookie
//   await shot(page, 'frame-zh.png');
//   await browser.close(); await zek.stop();        // stop() resolves with the exit status
//
// Environment: ZEK_BUILD_DIR (default <repo>/build), ZEK_CHROMIUM (default
// /usr/bin/chromium), ZEK_PAGE_SHOTS (default <repo>/build/page-shots).
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync, watch } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';
import { launchBrowser, shotsDir as shotsFolder } from '../browser/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const repoDir = resolve(here, '../..');
export const buildDir = process.env.ZEK_BUILD_DIR || join(repoDir, 'build');
export const zekBin = join(buildDir, 'src/cmd/zek/zek');
export const zekdevBin = join(buildDir, 'tools/zekdev/zekdev');
/** zekdev's commands that show a web view (they need the window toolkit). */
export const zekdevWindowBin = join(buildDir, 'tools/zekdev/zekdev-window');
export { launchBrowser };

/** The 32-bit FNV-1a hash: the id of "zek/internal/app.<Service>.<Method>". */
export function methodId(qualified) {
  let h = 0x811c9dc5;
  for (const b of new TextEncoder().encode(`zek/internal/app.${qualified}`)) {
    h ^= b;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h;
}

// Resolves once `pred(text)` holds for the accumulated output of a stream.
function waitForOutput(proc, stream, pred, what, ms = 60000) {
  return new Promise((resolvePromise, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}:\n${text}`)), ms);
    const onData = (chunk) => {
      text += chunk;
      if (pred(text)) {
        clearTimeout(timer);
        stream.off('data', onData);
        resolvePromise(text);
      }
    };
    stream.on('data', onData);
    proc.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${what}: the program ended with ${code}:\n${text}`));
    });
  });
}

/** A program serving the page headless on a data directory of its own. */
class Served {
  constructor(proc, tmp, dataDir, urlFile) {
    this.proc = proc;
    this.tmp = tmp;
    this.dataDir = dataDir;
    this.urlFile = urlFile;
    this.log = '';
    this.lastURL = '';
    proc.stderr.setEncoding('utf8');
    proc.stderr.on('data', (s) => {
      this.log += s;
    });
    this.exited = once(proc, 'exit').then(([code, signal]) => (code === null ? signal : code));
  }

  get pid() {
    return this.proc.pid;
  }

  get origin() {
    return new URL(this.lastURL || readFileSync(this.urlFile, 'utf8').trim()).origin;
  }

  /** A fresh one-time URL of the page (each opens the page once). */
  async url(ms = 30000) {
    const read = () => {
      try {
        return readFileSync(this.urlFile, 'utf8').trim();
      } catch {
        return '';
      }
    };
    let url = read();
    if (!url || url === this.lastURL) {
      const watcher = watch(this.tmp);
      try {
        const deadline = Date.now() + ms;
        while (!url || url === this.lastURL) {
          if (Date.now() > deadline) throw new Error('no fresh one-time URL');
          await Promise.race([once(watcher, 'change'), new Promise((r) => setTimeout(r, 1000))]);
          url = read();
        }
      } finally {
        watcher.close();
      }
    }
    this.lastURL = url;
    return url;
  }

  /** Calls a method from outside the page: "Service.Method" or an id. */
  async call(method, args = []) {
    if (!this.cookie) {
      const res = await fetch(await this.url(), { redirect: 'manual' });
      this.cookie = (res.headers.get('set-cookie') || '').split(';')[0];
    }
    const id = typeof method === 'number' ? method : methodId(method);
    const res = await fetch(`${this.origin}/call/${id}`, {
      method: 'POST',
      headers: { Cookie: this.cookie, Origin: this.origin, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
    if (!res.ok) throw new Error(`bridge: HTTP ${res.status}`);
    const answer = await res.json();
    if (typeof answer.error === 'string') throw new Error(answer.error);
    return answer.result;
  }

  /** SIGTERM; resolves with the exit status. The data directory is removed unless kept. */
  async stop({ keep = false } = {}) {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGTERM');
    const status = await this.exited;
    if (!keep) rmSync(this.tmp, { recursive: true, force: true, maxRetries: 10 });
    return status;
  }
}

// A sanitized build's programs keep the run's sanitizer settings (the leak
// checker's suppressions above all) in the clean environment they start in.
const sanitizerEnv = Object.fromEntries(
  Object.entries(process.env).filter(([k]) => /^(ASAN|LSAN|UBSAN|TSAN)_OPTIONS$|^NO_AT_BRIDGE$/.test(k)),
);

/** True in a build with the address or thread sanitizer. */
export const sanitized = !!process.env.ZEK_SANITIZED;

function baseEnv(tmp, extra) {
  return {
    ...sanitizerEnv,
    PATH: '/usr/bin:/bin',
    HOME: join(tmp, 'home'),
    XDG_CONFIG_HOME: join(tmp, 'config'),
    XDG_DATA_HOME: join(tmp, 'share'),
    TMPDIR: tmp,
    LANG: 'C.UTF-8',
    ...extra,
  };
}

/**
 * Starts `zek` headless in test mode. Options: engine ("fake"), seed (true),
 * args (more flags), env (more variables), dataDir (a kept data directory,
 * to start again on it).
 */
export async function startZek({ engine = 'fake', seed = true, args = [], env = {}, dataDir, tmp } = {}) {
  tmp = tmp || mkdtempSync(join(tmpdir(), 'zek-page-'));
  dataDir = dataDir || join(tmp, 'data');
  const urlFile = join(tmp, 'url');
  const proc = spawn(zekBin, ['-data-dir', dataDir, ...args], {
    env: baseEnv(tmp, {
      ZEK_E2E: '1',
      ZEK_E2E_HEADLESS: '1',
      ZEK_E2E_URL_FILE: urlFile,
      ZEK_ENGINE: engine,
      ZEK_SEED_SAMPLE: seed ? '1' : '0',
      ...env,
    }),
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const z = new Served(proc, tmp, dataDir, urlFile);
  await waitForOutput(proc, proc.stderr, (t) => t.includes('ZEK_E2E_HEADLESS: serving the page'), 'zek');
  return z;
}

/** Starts `zekdev bridge serve` with TestService (Emit, Meet, Flood). */
export async function startServe({ engine = 'none', seed = false } = {}) {
  const tmp = mkdtempSync(join(tmpdir(), 'zek-page-'));
  const dataDir = join(tmp, 'data');
  const urlFile = join(tmp, 'url');
  const args = ['bridge', 'serve', '--data-dir', dataDir, '--url-file', urlFile, '--engine', engine, '--test-service'];
  if (seed) args.push('--seed');
  const proc = spawn(zekdevBin, args, { env: baseEnv(tmp, {}), stdio: ['ignore', 'pipe', 'pipe'] });
  const z = new Served(proc, tmp, dataDir, urlFile);
  proc.stdout.setEncoding('utf8');
  await waitForOutput(proc, proc.stdout, (t) => t.includes('"origin"'), 'zekdev bridge serve');
  return z;
}

/** A new browser context on the page, signed in through a one-time URL. */
export async function openPage(browser, served, { viewport = { width: 1440, height: 900 } } = {}) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  page.on('pageerror', (err) => {
    served.pageErrors = [...(served.pageErrors || []), String(err)];
  });
  await page.goto(await served.url(), { waitUntil: 'load' });
  return page;
}

let probeCode;
/**
 * Makes the page's own bridge.ts and api.ts reachable from the test as
 * `window.zekTest` ({ api, bridge }).
 */
export async function injectProbe(page) {
  if (!probeCode) {
    const out = await esbuild.build({
      entryPoints: [join(here, 'probe.ts')],
      bundle: true,
      write: false,
      format: 'iife',
      target: 'es2022',
      logLevel: 'warning',
    });
    probeCode = out.outputFiles[0].text;
  }
  await page.evaluate(probeCode);
}

/** Runs action and waits for a new toast holding text; resolves with its text. */
export async function toastAfter(page, text, action) {
  await page.evaluate(() => document.querySelectorAll('#toasts .toast').forEach((t) => (t.dataset.seen = '1')));
  await action();
  const t = page.locator('#toasts .toast:not([data-seen])', { hasText: text }).last();
  await t.waitFor();
  return t.innerText();
}

/** Saves a screenshot of the page as <build>/page-shots/<name>. */
export async function shot(page, name) {
  await page.screenshot({ path: join(shotsFolder(), name) });
}

/**
 * The rows of a query on a data directory's database, read through Debian's
 * sqlite3 (read only unless `write`, for a program that is stopped), as
 * arrays of column texts.
 */
export function sql(dataDir, query, { write = false } = {}) {
  const mode = write ? [] : ['-readonly'];
  const out = execFileSync('sqlite3', [...mode, '-separator', '\t', join(dataDir, 'zek.db'), query], { encoding: 'utf8' });
  return out
    .split('\n')
    .filter((l) => l !== '')
    .map((l) => l.split('\t'));
}

/** Peak resident memory (VmHWM) of a process, in bytes. */
export function peakMemory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const m = /VmHWM:\s+(\d+) kB/.exec(status);
  return m ? Number(m[1]) * 1024 : NaN;
}

/** Runs a program; resolves with { code, stdout, stderr }. */
export function run(program, args, { env, input } = {}) {
  return new Promise((resolvePromise, reject) => {
    const p = spawn(program, args, { env: env || process.env, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    p.stdout.setEncoding('utf8').on('data', (s) => (stdout += s));
    p.stderr.setEncoding('utf8').on('data', (s) => (stderr += s));
    p.on('error', reject);
    p.on('exit', (code) => resolvePromise({ code, stdout, stderr }));
    // A program may end before it reads its input (openssl does not read
    // it at all): the broken pipe is no failure, its exit code tells.
    p.stdin.on('error', () => {});
    p.stdin.end(input || '');
  });
}

/** Whether Xvfb is there for the tests of the web view. */
export const hasXvfb = spawnSync('sh', ['-c', 'command -v Xvfb'], { stdio: 'ignore' }).status === 0;

/**
 * Runs a script in the web view of `zekdev-window webview` (WebKitGTK, set up
 * like zek's window) on a served program's page, on an X display. Options:
 * args (more flags), timeout ("60s"). Resolves with the script's result, the
 * URLs sent to the system browser and the downloads it saved ({ path } or
 * { error }).
 */
export async function evalInWebView(display, served, script, { args = [], timeout = '60s' } = {}) {
  await served.url(); // the URL file holds a one-time URL nobody used
  const r = await run(
    zekdevWindowBin,
    ['webview', '--url-file', served.urlFile, '--data-dir', served.dataDir, '--timeout', timeout, ...args, '--eval', script],
    {
      env: {
        ...process.env,
        DISPLAY: display,
        HOME: join(served.tmp, 'home'),
        XDG_CACHE_HOME: join(served.tmp, 'cache'),
        // The web view's GPU process outlives it for a while; without a shader
        // cache it writes nothing into the folder the test then removes.
        MESA_SHADER_CACHE_DISABLE: 'true',
      },
    },
  );
  if (r.code !== 0) throw new Error(`zekdev-window webview ended with ${r.code}:\n${r.stdout}${r.stderr}`);
  const lines = r.stdout
    .trim()
    .split('\n')
    .map((l) => JSON.parse(l));
  return {
    result: lines.find((l) => 'result' in l)?.result,
    external: lines.filter((l) => 'external' in l).map((l) => l.external),
    downloads: lines.filter((l) => 'download' in l || 'downloadError' in l).map((l) => ('download' in l ? { path: l.download } : { error: l.downloadError })),
  };
}

/** An X server for the test (Xvfb); resolves with { display, stop() }. */
export async function startXvfb() {
  const p = spawn('Xvfb', ['-displayfd', '1', '-noreset', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  p.stdout.setEncoding('utf8');
  const text = await waitForOutput(p, p.stdout, (t) => t.includes('\n'), 'Xvfb');
  return {
    display: `:${text.trim()}`,
    async stop() {
      p.kill('SIGTERM');
      await once(p, 'exit');
    },
  };
}
