// The page at every size users run it at, in one language: in every view,
// menu and dialog no two texts are drawn over each other, no control sticks
// out of the window or its container, no label is cut off, and each view's
// main area keeps at least 200 pixels of height. Screenshots of each view at
// each size, and of each popup at the smallest, go to
// build/page-shots/visual/.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { shotsDir } from '../browser/harness.mjs';
import { heights, layoutFaults } from './drawn.mjs';
import { launchBrowser, repoDir } from './harness.mjs';
import { closeScene, openScene, openScenePage, scenes, sizes, startScenes } from './scenes.mjs';

const nextFrame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

export function layoutSuite(locale) {
  const dict = JSON.parse(readFileSync(join(repoDir, 'src', 'i18n', 'locales', `${locale}.json`), 'utf8'));
  const shots = join(shotsDir(), 'visual');
  mkdirSync(shots, { recursive: true });
  let browser;
  let ctx;
  let page;
  const errors = [];

  before(async () => {
    browser = await launchBrowser();
    ctx = await startScenes({ locale });
    page = await openScenePage(browser, ctx.zek, errors);
    assert.equal(await page.evaluate(() => document.documentElement.lang.slice(0, 2)), locale);
  });

  after(async () => {
    await browser?.close();
    if (ctx) assert.equal(await ctx.zek.stop(), 0, ctx.zek.log.slice(-20000));
    assert.deepEqual(errors, []);
  });

  for (const scene of scenes) {
    test(scene.name, async () => {
      await page.setViewportSize({ width: sizes[0][0], height: sizes[0][1] });
      await openScene(page, scene, ctx, dict);
      const faults = [];
      // Views at every size; popups at the smallest and a middle one.
      for (const [w, h] of scene.view ? sizes : [sizes[0], sizes[2]]) {
        await page.setViewportSize({ width: w, height: h });
        await nextFrame(page);
        const at = `${w}×${h}`;
        for (const f of await layoutFaults(page)) faults.push(`${at}: ${f}`);
        for (const [sel, px] of Object.entries(await heights(page, scene.view ?? []))) {
          if (px < 200) faults.push(`${at}: ${sel} is ${px} px tall`);
        }
        if (scene.view || w === sizes[0][0]) await page.screenshot({ path: join(shots, `${scene.name}-${locale}-${w}x${h}.png`) });
      }
      await closeScene(page, scene, ctx, dict);
      assert.deepEqual(faults, []);
    });
  }
}
