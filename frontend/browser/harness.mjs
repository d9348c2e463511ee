// What the page's browser tests share: Debian's chromium driven by
// playwright-core, the bundled page, and the folder of screenshots.
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

// The bundled page (index.html, index.js, style.css): ZEK_PAGE_DIST, else
// build/frontend/dist of the repository.
export function pageDist() {
  return process.env.ZEK_PAGE_DIST || join(root, 'build', 'frontend', 'dist');
}

// Where screenshots go: ZEK_PAGE_SHOTS, else build/page-shots.
export function shotsDir() {
  const dir = process.env.ZEK_PAGE_SHOTS || join(root, 'build', 'page-shots');
  mkdirSync(dir, { recursive: true });
  return dir;
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.ZEK_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--font-render-hinting=none'],
  });
}
