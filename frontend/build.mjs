// Bundles the page: one script module and one style sheet, named by a hash
// of their content in the markup, written under fixed file names so that the
// program can compile them in.
//
//   node frontend/build.mjs [--outdir DIR] [--no-minify]
//
// Writes DIR/index.html, DIR/index.js, DIR/style.css and DIR/assets.json
// (URL path → file name of every file the page is served from).
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';
import { iconsPlugin } from './scripts/icons-plugin.mjs';

const here = dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const opts = { outdir: join(here, 'dist'), minify: true };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--outdir' && i + 1 < argv.length) opts.outdir = resolve(argv[++i]);
    else if (a === '--no-minify') opts.minify = false;
    else throw new Error(`build: unknown argument ${a}`);
  }
  return opts;
}

// The browsers the page runs in: WebKitGTK 4.1 and a current Chromium.
const pageTarget = ['es2022', 'chrome110', 'safari16'];

async function bundle(entry, minify) {
  const result = await esbuild.build({
    entryPoints: [join(here, entry)],
    bundle: true,
    write: false,
    format: 'esm',
    target: pageTarget,
    minify,
    legalComments: 'none',
    charset: 'utf8',
    logLevel: 'warning',
    plugins: [iconsPlugin],
  });
  if (result.outputFiles.length !== 1) throw new Error(`build: ${entry} gave ${result.outputFiles.length} outputs`);
  return result.outputFiles[0].contents;
}

function hashOf(bytes) {
  return createHash('sha256').update(bytes).digest('hex').slice(0, 10);
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const [script, style] = await Promise.all([bundle('src/main.ts', opts.minify), bundle('src/style.css', opts.minify)]);
  const scriptURL = `/assets/index-${hashOf(script)}.js`;
  const styleURL = `/assets/style-${hashOf(style)}.css`;

  let html = readFileSync(join(here, 'index.html'), 'utf8');
  for (const [from, to] of [['/assets/index.js', scriptURL], ['/assets/style.css', styleURL]]) {
    if (!html.includes(`"${from}"`)) throw new Error(`build: index.html does not reference ${from}`);
    html = html.replace(`"${from}"`, `"${to}"`);
  }

  mkdirSync(opts.outdir, { recursive: true });
  writeFileSync(join(opts.outdir, 'index.js'), script);
  writeFileSync(join(opts.outdir, 'style.css'), style);
  writeFileSync(join(opts.outdir, 'index.html'), html);
  const assets = { '/': 'index.html', [scriptURL]: 'index.js', [styleURL]: 'style.css' };
  writeFileSync(join(opts.outdir, 'assets.json'), JSON.stringify(assets, null, 2) + '\n');
}

main().catch((err) => {
  console.error(err instanceof Error ? err.message : err);
  process.exit(1);
});
