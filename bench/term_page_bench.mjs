// The terminal of the page under a flood of output: the real `zek` headless
// with the page in chromium, a shell on a real pseudo terminal. Each output
// is timed from the Enter that starts it until the prompt after it is drawn,
// beside the floor of reading the same bytes from a plain pseudo terminal
// (python3's pty module running the same shell and command); prints the
// ratio. Then how soon Ctrl+C is answered while the shell floods the screen,
// and what the page holds (script heap after a collection, elements) before
// and after it all: the scrollback bounds it.
//
// Goals: `seq 1 300000` drawn in under 2 s; Ctrl+C answered within 200 ms.
//
//   node bench/term_page_bench.mjs            (ZEK_BUILD_DIR, default build/)
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, openPage, startZek } from '../frontend/e2e/harness.mjs';

const viewport = { width: 1440, height: 900 };

// The shell's prompt, so the page can tell when the shell is back.
const prompt = 'rdy>';

// What each run prints; the line the shell echoes after it ends the output
// of run k ("end-<k>", written so that the typed command does not show it).
const workloads = [
  { name: 'seq 1 300000', command: 'seq 1 300000', goal: 'goal: under 2 s' },
  { name: 'cat of 20 MB of lines', command: 'cat flood.txt', goal: '' },
];
const runs = 3;

function writeFlood(dir) {
  // Lines of 20 to 160 characters, as a build log prints them.
  const lines = [];
  let size = 0;
  for (let i = 0; size < 20 << 20; i++) {
    const line = `${String(i).padStart(8, '0')} ${'compiling module '.repeat(1 + (i % 9))}`.slice(0, 20 + ((i * 37) % 140));
    lines.push(line);
    size += line.length + 1;
  }
  writeFileSync(join(dir, 'flood.txt'), lines.join('\n') + '\n');
}

// Seconds to read everything the command prints from a plain pty.
function plainPty(dir, command) {
  const script = `
import os, pty, sys, time
t0 = time.monotonic()
pid, fd = pty.fork()
if pid == 0:
    os.chdir(sys.argv[1])
    os.execv('/bin/sh', ['/bin/sh', '-c', sys.argv[2]])
n = 0
while True:
    try:
        b = os.read(fd, 65536)
    except OSError:
        break
    if not b:
        break
    n += len(b)
os.waitpid(pid, 0)
print(time.monotonic() - t0, n)
`;
  const r = spawnSync('python3', ['-c', script, dir, command], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`python3: ${r.stderr}`);
  const [seconds, bytes] = r.stdout.trim().split(' ').map(Number);
  return { seconds, bytes };
}

// Resolves once the last non-blank row of the screen is `text` (or starts
// with it, with `prefix`).
function lastRow(page, text, { prefix = false, timeout = 120000 } = {}) {
  return page.waitForFunction(
    ([want, prefix]) => {
      const rows = document.querySelectorAll('#termScreen .trow');
      for (let i = rows.length - 1; i >= 0; i--) {
        const t = rows[i].textContent.trimEnd();
        if (t !== '') return prefix ? t.startsWith(want) : t === want;
      }
      return false;
    },
    [text, prefix],
    { polling: 'raf', timeout },
  );
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const zek = await startZek();
  const browser = await launchBrowser();
  const work = join(zek.tmp, 'work');
  mkdirSync(work, { recursive: true });
  writeFlood(work);
  const [project] = await zek.call('ProjectService.List', []);
  await zek.call('ProjectService.AddDir', [project.id, work]);
  const page = await openPage(browser, zek, { viewport });
  const cdp = await page.context().newCDPSession(page);
  try {
    await page.locator('#projs .task.active').waitFor();
    await page.locator('#tray .tray-btn[data-key="terminal"]').click();
    await page.locator('#termOpen').click();
    await page.waitForFunction(() => document.activeElement?.closest('#termScreen'));
    await page.keyboard.type(`PS1='${prompt} '`);
    await page.keyboard.press('Enter');
    await lastRow(page, prompt);
    const held = async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      const heap = await cdp.send('Runtime.getHeapUsage');
      return { heap: heap.usedSize, elements: await page.evaluate(() => document.getElementsByTagName('*').length) };
    };
    const start = await held();

    const results = [];
    let run = 0;
    for (const w of workloads) {
      const floor = [];
      const times = [];
      for (let k = 0; k < runs; k++, run++) {
        floor.push(plainPty(work, w.command).seconds);
        await page.keyboard.type(`${w.command}; echo end-$((${run}+1000))`);
        const t0 = performance.now();
        await page.keyboard.press('Enter');
        await page.waitForFunction(
          ([last, prompt]) => {
            const rows = [...document.querySelectorAll('#termScreen .term-rows .trow')].map((r) => r.textContent.trimEnd()).filter((t) => t !== '');
            return rows.at(-1) === prompt && rows.at(-2) === last;
          },
          [`end-${run + 1000}`, prompt],
          { polling: 'raf', timeout: 120000 },
        );
        times.push((performance.now() - t0) / 1000);
      }
      results.push({ name: w.name, page: median(times), floor: median(floor), all: times });
    }

    // Ctrl+C while `yes` floods the screen: from the key to the prompt.
    const intr = [];
    for (let k = 0; k < 5; k++) {
      await page.keyboard.type('yes flooding-the-terminal-with-a-line-of-text');
      await page.keyboard.press('Enter');
      await lastRow(page, 'flooding-the', { prefix: true });
      await new Promise((r) => setTimeout(r, 1000));
      const t0 = performance.now();
      await page.keyboard.press('Control+c');
      await lastRow(page, prompt);
      intr.push(performance.now() - t0);
    }

    const end = await held();
    const rows = await page.locator('#termScreen .trow').count();
    const mib = (n) => `${(n / 2 ** 20).toFixed(1)} MiB`;

    for (const r of results) {
      console.log(
        `${r.name}: page ${r.page.toFixed(3)} s (runs ${r.all.map((x) => x.toFixed(2)).join(', ')}), plain pty ${r.floor.toFixed(3)} s, ratio ${(r.page / r.floor).toFixed(1)}${r.goal ? `; ${r.goal}` : ''}`,
      );
    }
    console.log(`Ctrl+C during a flood answered in ${median(intr).toFixed(0)} ms (median; runs ${intr.map((x) => x.toFixed(0)).join(', ')} ms); goal: within 200 ms`);
    console.log(`page before the floods: script heap ${mib(start.heap)}, ${start.elements} elements`);
    console.log(`page after the floods: script heap ${mib(end.heap)}, ${end.elements} elements, ${rows} terminal rows`);
  } finally {
    await page.context().close();
    await browser.close();
    await zek.stop();
  }
}

await main();
