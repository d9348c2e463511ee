// Every text the page draws, in every view, menu and dialog (every
// confirmation opened), in each of the ten themes, stands out from what lies
// behind it by at least 4.5:1. Screenshots of each scene in a light and a
// dark theme go to build/page-shots/visual/. ZEK_SCENES_PART (as "2/3")
// chooses one part of the scenes, which is how ctest runs them.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';
import { contrastFaults } from './drawn.mjs';
import { closeScene, openScene, sceneHooks, scenesOfPart, themes } from './scenes.mjs';

const s = sceneHooks({ viewport: { width: 1280, height: 800 } });

for (const scene of scenesOfPart()) {
  test(scene.name, async () => {
    const { page, ctx, dict } = s;
    await openScene(page, scene, ctx, dict);
    const faults = [];
    for (const theme of themes) {
      await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
      for (const f of await contrastFaults(page)) faults.push(`${theme}: ${f}`);
      if (theme === 'konjo' || theme === 'yonagi') await page.screenshot({ path: join(s.shots, `${scene.name}-${theme}.png`) });
    }
    await page.evaluate(() => (document.documentElement.dataset.theme = 'konjo'));
    await closeScene(page, scene, ctx, dict);
    assert.deepEqual(faults, []);
  });
}
