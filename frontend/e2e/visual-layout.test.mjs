// The page at every size users run it at, in each language: in every view,
// menu and dialog no two texts are drawn over each other, no control sticks
// out of the window or its container, no label is cut off or shows its
// dictionary key, and each view's main area keeps at least 200 pixels of
// height. Screenshots of each view at
// each size, and of each popup at the smallest, go to
// build/page-shots/visual/.
//
// ZEK_SCENES_LOCALE (zh, en or ja) and ZEK_SCENES_PART (as "2/3") choose one
// language and one part of the scenes, which is how ctest runs them.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { heights, keyTexts, layoutFaults } from './drawn.mjs';
import { closeScene, openScene, sceneHooks, scenesOfPart, sizes } from './scenes.mjs';

const nextFrame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

const locales = process.env.ZEK_SCENES_LOCALE ? [process.env.ZEK_SCENES_LOCALE] : ['zh', 'en', 'ja'];

for (const locale of locales) {
  describe(locale, () => {
    const s = sceneHooks({ locale });
    for (const scene of scenesOfPart()) {
      test(scene.name, async () => {
        const { page, ctx, dict } = s;
        await page.setViewportSize({ width: sizes[0][0], height: sizes[0][1] });
        await openScene(page, scene, ctx, dict);
        const faults = await keyTexts(page, [...new Set(Object.keys(dict).map((k) => k.split('.')[0]))]);
        // Views at every size; popups at the smallest and a middle one.
        for (const [w, h] of scene.view ? sizes : [sizes[0], sizes[2]]) {
          await page.setViewportSize({ width: w, height: h });
          await nextFrame(page);
          const at = `${w}×${h}`;
          for (const f of await layoutFaults(page)) faults.push(`${at}: ${f}`);
          for (const [sel, px] of Object.entries(await heights(page, scene.view ?? []))) {
            if (px < 200) faults.push(`${at}: ${sel} is ${px} px tall`);
          }
          if (scene.view || w === sizes[0][0]) await page.screenshot({ path: join(s.shots, `${scene.name}-${locale}-${w}x${h}.png`) });
        }
        await closeScene(page, scene, ctx, dict);
        assert.deepEqual(faults, []);
      });
    }
  });
}
