// Runs the page's unit tables: every src/**/*.test.ts is bundled by esbuild
// (Node has no TypeScript loader of its own) into a temporary folder, and the
// bundles run under `node --test` together with the build scripts' own
// tests (scripts/*.test.mjs).
//
//   node frontend/scripts/run-tests.mjs [substring ...]
//
// With arguments, only test files whose path contains one of them run.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';
import { iconsPlugin } from './icons-plugin.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const src = join(root, 'src');
const filters = process.argv.slice(2);

const wanted = (p) => filters.length === 0 || filters.some((f) => relative(root, p).includes(f));
const tests = readdirSync(src, { recursive: true })
  .map((p) => join(src, p))
  .filter((p) => p.endsWith('.test.ts') && wanted(p))
  .sort();
const scriptTests = readdirSync(join(root, 'scripts'))
  .filter((p) => p.endsWith('.test.mjs'))
  .map((p) => join(root, 'scripts', p))
  .filter(wanted);
if (tests.length + scriptTests.length === 0) {
  console.error('run-tests: no test file matches');
  process.exit(1);
}

const out = mkdtempSync(join(tmpdir(), 'zek-page-tests-'));
let status = 1;
try {
  await esbuild.build({
    entryPoints: tests.map((p) => ({ in: p, out: relative(src, p).replace(/\.ts$/, '') })),
    outdir: out,
    outExtension: { '.js': '.mjs' },
    bundle: true,
    platform: 'node',
    format: 'esm',
    target: 'node20',
    sourcemap: 'inline',
    logLevel: 'warning',
    plugins: [iconsPlugin],
  });
  const bundles = tests.map((p) => join(out, relative(src, p).replace(/\.ts$/, '.mjs')));
  const run = spawnSync(process.execPath, ['--enable-source-maps', '--test', ...bundles, ...scriptTests], { stdio: 'inherit' });
  status = run.status ?? 1;
} finally {
  rmSync(out, { recursive: true, force: true });
}
process.exit(status);
