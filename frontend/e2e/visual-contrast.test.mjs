// Every text the page draws, in every view, menu and dialog (every
// confirmation opened), in each of the ten themes, stands out from what lies
// behind it by at least 4.5:1. Screenshots of each scene in a light and a
// dark theme go to build/page-shots/visual/.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { shotsDir } from '../browser/harness.mjs';
import { contrastFaults } from './drawn.mjs';
import { launchBrowser, repoDir } from './harness.mjs';
import { closeScene, openScene, openScenePage, scenes, startScenes, themes } from './scenes.mjs';

const zh = JSON.parse(readFileSync(join(repoDir, 'src', 'i18n', 'locales', 'zh.json'), 'utf8'));
const shots = join(shotsDir(), 'visual');
mkdirSync(shots, { recursive: true });

let browser;
let ctx;
let page;
const errors = [];

before(async () => {
  browser = await launchBrowser();
  ctx = await startScenes();
  page = await openScenePage(browser, ctx.zek, errors, { width: 1280, height: 800 });
});

after(async () => {
  await browser?.close();
  if (ctx) assert.equal(await ctx.zek.stop(), 0, ctx.zek.log.slice(-20000));
  assert.deepEqual(errors, []);
});

for (const scene of scenes) {
  test(scene.name, async () => {
    await openScene(page, scene, ctx, zh);
    const faults = [];
    for (const theme of themes) {
      await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
      for (const f of await contrastFaults(page)) faults.push(`${theme}: ${f}`);
      if (theme === 'konjo' || theme === 'yonagi') await page.screenshot({ path: join(shots, `${scene.name}-${theme}.png`) });
    }
    await page.evaluate(() => (document.documentElement.dataset.theme = 'konjo'));
    await closeScene(page, scene, ctx, zh);
    assert.deepEqual(faults, []);
  });
}
