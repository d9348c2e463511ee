// The terminal in chromium against the real `zek` (fake engine, sample data)
// running a real shell on a pseudo terminal: text that an input method
// composes reaches the shell; the shell's control keys do not also act as
// the page's shortcuts; full-screen programs (less, vim, top) draw on its
// screen as tmux draws them on a screen of the same size.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, repoDir, shot, sql, startZek } from './harness.mjs';

const zh = JSON.parse(readFileSync(join(repoDir, 'src', 'i18n', 'locales', 'zh.json'), 'utf8'));

let browser;
let zek;
let page;
let work;
const errors = [];

// Types a line into the terminal and waits until a screen row matches want.
async function run(line, want) {
  await page.keyboard.type(line);
  await page.keyboard.press('Enter');
  if (want) await row(want).waitFor();
}

const row = (want) => page.locator('#termScreen .trow', { hasText: want }).first();
const focused = () => page.waitForFunction(() => document.activeElement?.id === 'termInput');

before(async () => {
  browser = await launchBrowser();
  zek = await startZek();
  work = join(zek.tmp, 'work');
  mkdirSync(work, { recursive: true });
  const text = Array.from({ length: 60 }, (_, i) => `line ${i + 1}: ${'the quick brown fox '.slice(0, 5 + (i % 16))}`).join('\n') + '\n';
  writeFileSync(join(work, 'guide.txt'), text);
  const [first] = await zek.call('ProjectService.List', []);
  await zek.call('ProjectService.AddDir', [first.id, work]);
  page = await openPage(browser, zek, { viewport: { width: 1024, height: 640 } });
  page.on('pageerror', (e) => errors.push(e.message));
  await page.locator('#projs .task.active').waitFor();
  // The terminal alone in the panel: the screen shows whole at this size.
  await page.locator('#rpDock .rp-mod[data-key="quota"] [data-act="close"]').click();
  await page.locator('#tray .tray-btn[data-key="terminal"]').click();
  await page.locator('#termOpen').click();
  await focused();
});

after(async () => {
  await page?.context().close();
  await browser?.close();
  if (zek) assert.equal(await zek.stop(), 0, zek.log.slice(-20000));
  assert.deepEqual(errors, []);
});

test('text composed by an input method reaches the shell', async () => {
  const cdp = await page.context().newCDPSession(page);
  await page.keyboard.type('echo ');
  await cdp.send('Input.imeSetComposition', { text: 'ni', selectionStart: 2, selectionEnd: 2 });
  await cdp.send('Input.imeSetComposition', { text: '你好', selectionStart: 2, selectionEnd: 2 });
  // Enter while composing picks the input method's candidate: it is not the
  // shell's.
  await page.evaluate(() =>
    document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true, cancelable: true })),
  );
  await cdp.send('Input.insertText', { text: '你好' });
  // Text that comes without keys at all (what playwright types outside the
  // keyboard's layout) goes out too.
  await page.keyboard.type(' 日本語 x$((1+1))');
  await page.keyboard.press('Enter');
  await row(/^你好 日本語 x2\s*$/).waitFor();
  assert.equal(await page.locator('#termInput:not(.composing)').inputValue(), '');
  // The audited line is the line as typed.
  const lines = sql(zek.dataDir, "SELECT detail FROM audit WHERE event = 'term.cmd'").map((r) => r[0]);
  assert.ok(lines.includes('echo 你好 日本語 x$((1+1))'), JSON.stringify(lines));
  await cdp.detach();
});

test("the shell's control keys are the shell's alone while it has the focus", async () => {
  const tabs = await page.locator('#mainTabs .tab').count();
  // Ctrl+B: the byte 0x02 (the terminal's cooked mode keeps it in the line);
  // the sidebar stays.
  await page.keyboard.type('echo "a');
  await page.keyboard.press('Control+b');
  assert.equal(await page.locator('#sidebar.collapsed').count(), 0);
  await page.keyboard.type('b" | od -An -c');
  await page.keyboard.press('Enter');
  await row(/a\s+002\s+b/).waitFor();
  // Ctrl+M: Enter; no model picker.
  await page.keyboard.type('echo m-$((2+3))');
  await page.keyboard.press('Control+m');
  assert.equal(await page.locator('.popover').count(), 0);
  await row(/^m-5/).waitFor();
  // Ctrl+W: the terminal erases a word; no tab closes.
  await page.keyboard.type('echo one two');
  await page.keyboard.press('Control+w');
  await run('three', /^one three\s*$/);
  assert.equal(await page.locator('#mainTabs .tab').count(), tabs);
  await shot(page, 'terminal-keys.png');
  // Once the focus has left the terminal, the page's shortcuts act again.
  await page.locator('#termFind').focus();
  await page.keyboard.press('Control+b');
  await page.locator('#sidebar.collapsed').waitFor();
  await page.keyboard.press('Control+b');
  await page.locator('#sidebar:not(.collapsed)').waitFor();
  await page.locator('#termScreen').click();
  await focused();
});

test('the terminal in a light and a dark theme', async () => {
  await run('printf "\\033[1;31mred\\033[0m \\033[42mgreen\\033[0m \\033[7minverse\\033[0m plain-$((3*3))\\n"', /plain-9/);
  // Scrolled to its end, the screen shows each of its rows whole.
  const [screen, first, last] = await page.evaluate(() => {
    const box = (e) => e.getBoundingClientRect();
    const rows = document.querySelectorAll('#termScreen .term-rows .trow');
    return [box(document.querySelector('#termScreen')), box(rows[0]), box(rows[rows.length - 1])].map((r) => [r.top, r.bottom]);
  });
  assert.ok(first[0] >= screen[0] && last[1] <= screen[1], JSON.stringify({ screen, first, last }));
  for (const theme of ['konjo', 'dark']) {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await shot(page, `terminal-${theme}.png`);
  }
  await page.evaluate(() => (document.documentElement.dataset.theme = 'konjo'));
  await focused();
});

// tmux, the reference: a server of its own running one program on a screen
// of a given size.
class Tmux {
  constructor(name, cols, rows, command) {
    this.sock = join(zek.tmp, `${name}.tmux`);
    const conf = join(zek.tmp, 'tmux.conf');
    writeFileSync(conf, 'set -g status off\n');
    const env = `env -i PATH=/usr/bin:/bin HOME=${join(zek.tmp, 'home')} LANG=C.UTF-8 TERM=xterm-256color`;
    this.tmux(['-f', conf, 'new-session', '-d', '-x', String(cols), '-y', String(rows), '-c', work, `${env} ${command}`]);
  }

  tmux(args) {
    return execFileSync('tmux', ['-S', this.sock, ...args], { encoding: 'utf8' });
  }

  screen() {
    const lines = this.tmux(['capture-pane', '-p']).replace(/\n$/, '').split('\n');
    const [x, y, on] = this.tmux(['display', '-p', '#{cursor_x} #{cursor_y} #{cursor_flag}']).trim().split(' ').map(Number);
    return { lines: lines.map((l) => l.trimEnd()), cursor: on ? [x, y] : null };
  }

  keys(keys) {
    for (const k of keys) this.tmux(k.text !== undefined ? ['send-keys', '-l', k.text] : ['send-keys', k.key]);
  }

  stop() {
    try {
      this.tmux(['kill-server']);
    } catch {
      // It ended with its program.
    }
  }
}

// The screen rows of the page's terminal and its cursor (null when hidden).
function pageScreen() {
  return page.evaluate(() => {
    const rows = [...document.querySelectorAll('#termScreen .term-rows .trow')];
    let cursor = null;
    const lines = rows.map((r, y) => {
      const mark = [...r.querySelectorAll('span')].find((s) => s.style.outline);
      if (mark) {
        const range = document.createRange();
        range.setStart(r, 0);
        range.setEndBefore(mark);
        cursor = [range.toString().length, y];
      }
      return r.textContent.trimEnd();
    });
    return { lines, cursor };
  });
}

async function pageKeys(keys) {
  for (const k of keys) {
    if (k.text !== undefined) await page.keyboard.type(k.text);
    else await page.keyboard.press(k.key === 'Space' ? ' ' : k.key);
  }
}

// Waits until the page's screen and tmux's agree by `same`; fails with both.
async function agree(tmux, same, what) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const [ours, theirs] = [await pageScreen(), tmux.screen()];
    if (same(ours, theirs)) return;
    if (Date.now() > deadline) {
      assert.fail(`${what}: the screens differ\n--- page ${JSON.stringify(ours.cursor)}\n${ours.lines.join('\n')}\n--- tmux ${JSON.stringify(theirs.cursor)}\n${theirs.lines.join('\n')}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

const identical = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// top's figures change from one second to the next: its rows must begin
// alike and its column header stand on the same row.
function sameLayout(a, b) {
  const heads = (s) => s.lines.slice(0, 5).map((l) => l.split(/[\s:]/, 1)[0]);
  const header = (s) => s.lines.findIndex((l) => /^\s*PID\s+USER\b/.test(l));
  return a.lines[0]?.startsWith('top - ') && identical(heads(a), heads(b)) && header(a) > 0 && header(a) === header(b);
}

const t = (text) => ({ text });
const k = (key) => ({ key });
const programs = [
  {
    name: 'less',
    command: 'less guide.txt',
    steps: [[], [k('Space')], [t('G')], [t('/line 4'), k('Enter')], [t('g')]],
    quit: [t('q')],
    altScreen: true,
  },
  {
    name: 'vim',
    command: 'vim -u NONE -i NONE -N -n guide.txt',
    steps: [[], [t(':set nu'), k('Enter')], [t('G')], [t('/line 3'), k('Enter')], [t('ggddjj')], [t('OXY'), k('Escape')], [t(':set nonu'), k('Enter')]],
    quit: [t(':q!'), k('Enter')],
    altScreen: true,
  },
  { name: 'top', command: 'top -d 1', steps: [[]], same: sameLayout, quit: [t('q')] },
];

test('full-screen programs draw as tmux draws them', async (t) => {
  await run('stty size | sed "s/^/size /"', /^size \d+ \d+/);
  const [rows, cols] = (await row(/^size \d+ \d+/).innerText()).trim().split(' ').slice(1).map(Number);
  assert.equal(await page.locator('#termScreen .term-rows .trow').count(), rows);
  for (const p of programs) {
    await t.test(p.name, async () => {
      await run('clear');
      const tmux = new Tmux(p.name, cols, rows, p.command);
      try {
        await run(p.command);
        for (const [i, keys] of p.steps.entries()) {
          await pageKeys(keys);
          tmux.keys(keys);
          await agree(tmux, p.same ?? identical, `${p.name}, step ${i}`);
        }
        await shot(page, `terminal-${p.name}.png`);
        await pageKeys(p.quit);
      } finally {
        tmux.stop();
      }
      // The shell is back, on the main screen where the program started
      // (the cursor stays where the program left it, at the bottom).
      await run('echo back-$((4+4))', /^back-8/);
      if (p.altScreen) await row(new RegExp(`^[#$] ${p.name} `)).waitFor();
    });
  }
});
