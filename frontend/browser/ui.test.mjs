// Toasts, dialogs, prompts and icons of the page in chromium: ui.ts bundled
// as it is in the page, on the page's style sheet.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';
import { iconsPlugin } from '../scripts/icons-plugin.mjs';
import { launchBrowser, pageDist, shotsDir } from './harness.mjs';

const src = join(dirname(fileURLToPath(import.meta.url)), '..', 'src');

let browser;
let page;
before(async () => {
  const bundle = await esbuild.build({
    stdin: {
      contents: "import * as ui from './ui'; import * as texts from './texts'; import * as markup from './html'; Object.assign(window, { ui, texts, markup });",
      resolveDir: src,
      loader: 'ts',
    },
    bundle: true,
    write: false,
    format: 'iife',
    plugins: [iconsPlugin],
    logLevel: 'warning',
  });
  const css = readFileSync(`${pageDist()}/style.css`, 'utf8');
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
  await page.setContent(`<!doctype html><html data-theme="konjo"><head><style>${css}</style></head><body><div id="toasts" class="toasts"></div></body></html>`);
  await page.addScriptTag({ content: bundle.outputFiles[0].text });
  await page.evaluate(() => window.texts.installDictionary('en', { 'dlg.cancel': 'Cancel', 'err.generic': 'Failed' }));
});
after(async () => browser?.close());

test('a kept dialog closes alone over another popup; any other closes every popup first', async () => {
  const left = await page.evaluate(() => {
    const { openDialog } = window.ui;
    const pop = document.createElement('div');
    pop.className = 'popover pcfg';
    document.body.appendChild(pop);
    const kept = openDialog({ title: 'kept', keep: true, actions: [{ label: 'ok' }] });
    kept.popover.querySelector('.da button').click();
    const afterKept = document.querySelectorAll('.popover').length;
    openDialog({ title: 'plain' });
    return { afterKept, pcfg: document.querySelectorAll('.pcfg').length, dialogs: document.querySelectorAll('.dialog').length };
  });
  assert.deepEqual(left, { afterKept: 1, pcfg: 0, dialogs: 1 });
  await page.evaluate(() => window.ui.closePopups());
});

test('placement', async () => {
  const got = await page.evaluate(() => {
    const { openDialog, closePopups } = window.ui;
    const tall = openDialog({ title: 'tall', msg: window.markup.html`<div style="height:2000px"></div>` });
    const t = tall.popover.getBoundingClientRect();
    closePopups();
    const short = openDialog({ title: 'short', msg: 'x' });
    const s = short.popover.getBoundingClientRect();
    closePopups();
    const wide = openDialog({ title: 'wide', msg: 'x', width: 520 });
    const w = wide.popover.getBoundingClientRect();
    closePopups();
    return { tallTop: t.top, tallHeight: t.height, shortTop: s.top, shortLeft: s.left, wideLeft: w.left, wideWidth: w.width };
  });
  // A message taller than the window scrolls inside a dialog of the window's
  // height less 18, which stands within 8 pixels of both edges.
  assert.equal(got.tallHeight, 700 - 18);
  assert.ok(got.tallTop >= 8 && got.tallTop + got.tallHeight <= 700 - 8, `top ${got.tallTop}`);
  assert.equal(Math.round(got.shortTop), Math.round(0.28 * 700));
  assert.equal(got.shortLeft, (1000 - 420) / 2);
  assert.equal(got.wideWidth, 520);
  assert.equal(got.wideLeft, (1000 - 520) / 2);
});

test('a prompt submits on Enter, never during input-method composition', async () => {
  const got = await page.evaluate(async () => {
    const { promptDialog } = window.ui;
    const answers = [];
    const d = promptDialog('Name', [{ key: 'title', label: 'Title', value: 'a' }, { key: 'b', label: 'B' }], 'OK', (v) => answers.push(v));
    const input = d.popover.querySelector('input');
    const focused = document.activeElement === input;
    input.value = '<b>x</b>';
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true }));
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', keyCode: 229, bubbles: true }));
    const afterComposing = answers.length;
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    return { focused, afterComposing, answers, open: d.popover.isConnected };
  });
  assert.deepEqual(got, { focused: true, afterComposing: 0, answers: [{ title: '<b>x</b>', b: '' }], open: false });
});

test('error toasts show their code and message as text', async () => {
  const got = await page.evaluate(() => {
    const { errorToast } = window.ui;
    const plain = errorToast('ZEK_BUSY', '');
    const marked = errorToast('ZEK_INTERNAL', '<img src=x onerror="window.hit=1">');
    return { plain: plain.querySelector('small').textContent, marked: marked.querySelector('small').textContent, imgs: marked.querySelectorAll('img').length };
  });
  assert.deepEqual(got, { plain: 'ZEK_BUSY', marked: 'ZEK_INTERNAL · <img src=x onerror="window.hit=1">', imgs: 0 });
});

test('every icon draws; an unknown name draws "info"', async () => {
  const names = Object.keys(JSON.parse(readFileSync(join(src, 'icons.json'), 'utf8')));
  assert.equal(names.length, 45);
  const got = await page.evaluate((names) => {
    const { icon } = window.ui;
    const box = document.createElement('div');
    box.id = 'iconSheet';
    box.style.cssText = 'position:fixed;left:0;top:0;display:flex;flex-wrap:wrap;gap:8px;width:400px;padding:8px;background:#fff';
    document.body.appendChild(box);
    const empty = [];
    for (const n of names) {
      const svg = icon(n, 'lg');
      box.appendChild(svg);
      if (svg.childElementCount === 0 || svg.getBBox().width === 0) empty.push(n);
    }
    const unknown = icon('no-such-icon').innerHTML === icon('info').innerHTML;
    const sm = icon('close', 'sm').getAttribute('class');
    return { empty, unknown, sm };
  }, names);
  assert.deepEqual(got, { empty: [], unknown: true, sm: 'ic sm' });
  await page.locator('#iconSheet').screenshot({ path: join(shotsDir(), 'icons.png') });
});
