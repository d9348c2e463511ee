import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const fixture = join(here, 'testdata', 'texts');

test('the text check reports every key and placeholder a dictionary lacks', () => {
  const run = spawnSync(process.execPath, [join(here, 'check-texts.mjs'), '--root', fixture, '--locales', join(fixture, 'locales')], {
    cwd: fixture,
    encoding: 'utf8',
  });
  assert.equal(run.status, 1, run.stderr);
  const problems = run.stderr.trim().split('\n');
  assert.deepEqual(problems, [
    'src/view.ts:8:5: key "a.onlyEn" is missing from zh.json',
    'src/view.ts:10:5: the en text of "a.count" has no placeholder {q}',
    'src/view.ts:10:5: the zh text of "a.count" has no placeholder {q}',
    'src/view.ts:12:5: key "st.bad" is missing from en.json',
    'src/view.ts:12:5: key "st.bad" is missing from zh.json',
    'src/view.ts:14:5: no key of the form "zz.…" in en.json',
    'src/view.ts:14:5: no key of the form "zz.…" in zh.json',
    'src/view.ts:15:5: the key of translate must be known when the page is built (a literal, a union of literals or a template literal)',
    'src/view.ts:16:5: key "a.nope" is missing from en.json',
    'index.html:3: key "a.gone" is missing from en.json',
    'index.html:3: key "a.gone" is missing from zh.json',
    'check-texts: 11 problem(s)',
  ]);
});
