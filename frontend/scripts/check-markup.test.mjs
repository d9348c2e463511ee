import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const check = (...args) => spawnSync(process.execPath, [join(here, 'check-markup.mjs'), ...args], { encoding: 'utf8' });

test('the markup check reports every way around the template', () => {
  const run = check('--root', join(here, 'testdata', 'markup'));
  assert.equal(run.status, 1, run.stderr);
  assert.deepEqual(run.stderr.trim().split('\n'), [
    'src/view.ts:4:3: innerHTML is assigned; use setHtml with an html`…` value',
    'src/view.ts:4:24: esc by hand; build the markup with html`…`',
    'src/view.ts:5:3: outerHTML is assigned; use setHtml with an html`…` value',
    'src/view.ts:6:3: insertAdjacentHTML takes markup; use insertHtml with an html`…` value',
    'src/view.ts:7:3: write takes markup; use insertHtml with an html`…` value',
    'src/view.ts:8:15: raw markup (trustedHtml) outside the Markdown renderer and the icons',
    'src/view.ts:9:31: a template value in an attribute value without quotes',
    'src/view.ts:9:45: a template value in a URL attribute',
    'src/view.ts:9:66: a template value in an event-handler attribute',
    'src/view.ts:10:38: a template value in a style element',
    'check-markup: 10 problem(s)',
  ]);
});

test("the page's sources build their markup with the template", () => {
  const run = check();
  assert.equal(run.status, 0, run.stderr);
});
