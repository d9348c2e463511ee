// Every view, menu and dialog of the page, each opened as a user opens it, on
// a program whose sample data gets what the rarer ones need: a project folder
// with documents (and an HTML copy already there, so the export asks before
// overwriting), a snippet, and a project in rounds whose round stands paused
// with subtasks queued. The tests of what is drawn (visual-*.test.mjs) walk
// these scenes in every theme, size and language.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before } from 'node:test';
import { launchBrowser, shotsDir } from '../browser/harness.mjs';
import { openPage as openServed, repoDir, startZek } from './harness.mjs';

/** The sizes every view must be usable at: the program's minimum first. */
export const sizes = [
  [1024, 640],
  [1280, 800],
  [1366, 768],
  [1440, 900],
  [1920, 1080],
];

export const themes = ['konjo', 'hakuji', 'shinsui', 'fuji', 'tensei', 'yonagi', 'dark', 'shakudo', 'highcontrast', 'sumi'];

/** The program and what the scenes find in it. */
export async function startScenes({ locale = 'zh' } = {}) {
  // Every engine call takes two seconds: the round is paused long before
  // its plan arrives, so its subtasks wait in the queue.
  const zek = await startZek({ env: { ZEK_FAKE_DELAY_MS: '2000' } });
  const [first, second] = await zek.call('ProjectService.List', []);
  const work = join(zek.tmp, 'work');
  mkdirSync(work, { recursive: true });
  writeFileSync(join(work, 'guide.md'), '# Guide\n\nintro\n\n## Install\n\n- one\n- two\n\n```sh\nmake build\n```\n');
  writeFileSync(join(work, 'guide.html'), '<p>an earlier copy</p>\n');
  writeFileSync(join(work, 'log.txt'), 'Error one\nsecond error\nERROR three\n');
  await zek.call('ProjectService.AddDir', [first.id, work]);
  await zek.call('SnippetService.Save', [{ title: 'deploy', body: 'echo {{ host }}', projectId: '' }]);
  await zek.call('WorkModeService.Set', [second.id, 'M1', 'eco', 2, 0, 0, true]);
  const tasks = (await zek.call('TaskService.List', [second.id])).filter((t) => t.state !== 'archived');
  const roundTask = tasks[0].id;
  const run = await zek.call('OrchestrationService.StartRound', [roundTask, 'plan this']);
  await zek.call('OrchestrationService.Pause', [run.id]);
  await zek.call('WorkbenchService.SavePreferences', [{ view: 'free', scene: 'support', favorites: ['coding', 'knowledge', 'support', 'sales', 'video'] }]);
  await zek.call('AppService.SetLocale', [locale]);
  return { zek, first, second, roundTask };
}

/**
 * The hooks of a test file that walks the scenes: before its tests the
 * program and the page (booted in the language, at the size), after them
 * the program's exit status and the page's errors checked. Resolves the
 * returned record's members: page, ctx (of startScenes), dict (the
 * language's dictionary), shots (the folder of the screenshots).
 */
export function sceneHooks({ locale = 'zh', viewport = { width: sizes[0][0], height: sizes[0][1] } } = {}) {
  const s = {
    dict: JSON.parse(readFileSync(join(repoDir, 'src', 'i18n', 'locales', `${locale}.json`), 'utf8')),
    shots: join(shotsDir(), 'visual'),
  };
  const errors = [];
  let browser;
  before(async () => {
    mkdirSync(s.shots, { recursive: true });
    browser = await launchBrowser();
    s.ctx = await startScenes({ locale });
    s.page = await openServed(browser, s.ctx.zek, { viewport });
    s.page.on('pageerror', (e) => errors.push(e.message));
    await s.page.locator('#projs .task.active').waitFor();
    assert.equal(await s.page.evaluate(() => document.documentElement.lang.slice(0, 2)), locale);
  });
  after(async () => {
    await browser?.close();
    if (s.ctx) assert.equal(await s.ctx.zek.stop(), 0, s.ctx.zek.log.slice(-20000));
    assert.deepEqual(errors, []);
  });
  return s;
}

// ---- moves the scenes are made of

async function closeAll(page) {
  await page.evaluate(() => {
    for (const b of document.querySelectorAll('.mwin .mw-close, .mwin [data-mg="close"]')) b.click();
    for (const el of document.querySelectorAll('.overlay, .popover, .ctxmenu, .ddmenu, .refpick')) el.remove();
    for (const t of document.querySelectorAll('#toasts .toast')) t.remove();
  });
  await page.mouse.move(1, 300);
}

async function perspective(page, view) {
  const key = { free: '1', expert: '2', assistant: '3' }[view];
  if ((await page.evaluate(() => document.body.dataset.perspective || 'free')) === view) return;
  await page.keyboard.press(`Control+${key}`);
  await page.waitForFunction((v) => document.body.dataset.perspective === v, view);
}

async function selectTask(page, projectId, taskId) {
  await perspective(page, 'free');
  const proj = page.locator(`#projs .proj[data-proj="${projectId}"]`);
  if (!(await proj.evaluate((p) => p.classList.contains('open')))) await proj.locator('.proj-head .nm').click();
  const task = taskId ? proj.locator(`.task[data-task="${taskId}"]`) : proj.locator('.task').first();
  await task.click();
  await page.locator('#projs .task.active').and(task).waitFor();
  await page.locator('#mainTabs .tab').first().click();
}

async function menu(page, bar, ...items) {
  await page.click(bar);
  for (const label of items) await page.locator('.ddmenu .mi').filter({ hasText: label }).first().click();
}

async function module(page, key) {
  const b = page.locator(`#tray .tray-btn[data-key="${key}"]`);
  if ((await b.getAttribute('aria-pressed')) !== 'true') await b.click();
  const m = page.locator(`.rp-mod[data-key="${key}"]`);
  await m.waitFor();
  if (await m.evaluate((e) => e.classList.contains('min'))) await m.locator('.rp-mh').click();
  return page.locator(`#rpStack .rp-mod[data-key="${key}"], #rpDock .rp-mod[data-key="${key}"]`).first();
}

async function openDoc(page, ctx, rel) {
  await selectTask(page, ctx.first.id);
  await page.locator(`#projs .proj[data-proj="${ctx.first.id}"] .dnode.file[data-rel="${rel}"]`).click();
  await page.locator('#docView .doc-bar').waitFor();
}

const dialog = (page) => page.locator('.popover').last();

/**
 * The scenes: a name, what opens it (page, context, dictionary) and whether
 * it is a view (checked at every size) or a popup (at the smallest and a
 * middle one). Each opens from wherever the one before left the page.
 */
export const scenes = [
  {
    name: 'chat',
    view: ['#chatFlow'],
    open: async (page, ctx) => selectTask(page, ctx.first.id),
  },
  {
    name: 'chat-round',
    view: ['#chatFlow'],
    open: async (page, ctx) => {
      await selectTask(page, ctx.second.id, ctx.roundTask);
      await (await module(page, 'orch')).locator('.qitem.st-queued [data-cancel]').first().waitFor({ timeout: 30000 });
    },
  },
  {
    name: 'panel-all',
    view: ['#chatFlow'],
    open: async (page, ctx, d) => {
      await selectTask(page, ctx.first.id);
      await menu(page, '#mView', d['mv.showAll']);
    },
    close: async (page, ctx, d) => menu(page, '#mView', d['mv.reset']),
  },
  {
    name: 'doc-md',
    view: ['#mdEditor', '.md-render'],
    open: async (page, ctx) => {
      await openDoc(page, ctx, 'guide.md');
      await page.click('#mSplit');
    },
  },
  { name: 'doc-text', view: ['#txtEditor'], open: async (page, ctx) => openDoc(page, ctx, 'log.txt') },
  {
    name: 'workbench-assistant',
    view: ['.p2-conversation', '.p2-results'],
    open: async (page, ctx) => {
      await selectTask(page, ctx.first.id);
      await perspective(page, 'assistant');
      await page.locator('#workbench .p2-task.active').waitFor();
    },
  },
  {
    name: 'workbench-mail',
    open: async (page) => {
      await perspective(page, 'assistant');
      await page.click('#p2ConfigureMail');
      await page.locator('[data-smtp]').first().waitFor();
    },
    close: async (page) => perspective(page, 'free'),
  },
  {
    name: 'workbench-expert',
    view: ['.p2-conversation', '.p2-results'],
    open: async (page) => {
      await perspective(page, 'free');
      await page.keyboard.press('Control+2');
      await page.locator('.p2-favorites').waitFor();
      await dialog(page).locator('.da .primary').click();
      await page.waitForFunction(() => document.body.dataset.perspective === 'expert');
    },
  },
  {
    name: 'workbench-favorites',
    open: async (page) => {
      await perspective(page, 'free');
      await page.keyboard.press('Control+2');
      await page.locator('.p2-favorites').waitFor();
    },
  },
  {
    name: 'workbench-new-task',
    open: async (page) => {
      await perspective(page, 'assistant');
      await page.click('#p2New');
      await page.locator('#p2NewTitle').waitFor();
    },
  },
  { name: 'menu-model', open: async (page) => page.click('#mModel') },
  { name: 'menu-view', open: async (page) => page.click('#mView') },
  { name: 'menu-tools', open: async (page, ctx, d) => menu(page, '#mTools', d['mt.settings']) },
  {
    name: 'model-picker',
    open: async (page, ctx) => {
      await selectTask(page, ctx.first.id);
      await page.click('#btnSwitch');
      await page.locator('.picker').waitFor();
    },
  },
  {
    name: 'route-picker',
    open: async (page, ctx) => {
      await selectTask(page, ctx.second.id, ctx.roundTask);
      await page.click('#btnRoute');
      await page.locator('.route-opts').waitFor();
    },
  },
  {
    name: 'project-settings',
    open: async (page, ctx) => {
      await selectTask(page, ctx.first.id);
      await page.locator(`#projs .proj[data-proj="${ctx.first.id}"] .p-cfg`).click();
      await page.locator('.proj-wm').waitFor();
    },
  },
  {
    name: 'work-mode',
    open: async (page, ctx) => {
      await selectTask(page, ctx.first.id);
      await page.locator(`#projs .proj[data-proj="${ctx.first.id}"] .p-cfg`).click();
      await page.click('.proj-wm');
      await dialog(page).locator('.dialog').waitFor();
    },
  },
  {
    name: 'new-project',
    open: async (page) => {
      await page.click('#btnNewProj');
      await page.locator('#npName').waitFor();
    },
  },
  {
    name: 'new-task',
    open: async (page, ctx) => {
      await selectTask(page, ctx.first.id);
      await page.locator(`#projs .proj[data-proj="${ctx.first.id}"] .new-task`).click();
      await page.locator('.prompt-form input').waitFor();
    },
  },
  {
    name: 'delete-task',
    open: async (page, ctx) => {
      await selectTask(page, ctx.first.id);
      const row = page.locator('#projs .task.active');
      await row.hover();
      await row.locator('.ta[data-act="delete"]').click();
      await dialog(page).locator('.da .danger').waitFor();
    },
  },
  {
    name: 'egress-off',
    open: async (page, ctx) => {
      await selectTask(page, ctx.first.id);
      await page.locator('.ibtn[data-ic="mask"]').click();
      await dialog(page).locator('.da .danger').waitFor();
    },
  },
  {
    name: 'export-overwrite',
    open: async (page, ctx) => {
      await openDoc(page, ctx, 'guide.md');
      await (await module(page, 'export')).locator('#expHtml').click();
      await dialog(page).locator('.da .danger').waitFor();
    },
  },
  {
    name: 'cancel-subtask',
    open: async (page, ctx) => {
      await selectTask(page, ctx.second.id, ctx.roundTask);
      await (await module(page, 'orch')).locator('.qitem.st-queued [data-cancel]').first().click();
      await dialog(page).locator('.da .danger').waitFor();
    },
  },
  {
    name: 'snippet-edit',
    open: async (page, ctx) => {
      await selectTask(page, ctx.first.id);
      await (await module(page, 'snippets')).locator('#snNew').click();
      await page.locator('#snT').waitFor();
    },
  },
  {
    name: 'delete-snippet',
    open: async (page, ctx) => {
      await selectTask(page, ctx.first.id);
      await (await module(page, 'snippets')).locator('[data-snip] [data-act="delete"]').first().click();
      await dialog(page).locator('.da .danger').waitFor();
    },
  },
  {
    name: 'subscription-models',
    open: async (page, ctx, d) => {
      await menu(page, '#mModel', d['mm.sub']);
      await page.locator('.popover.big .acard').first().waitFor();
    },
  },
  {
    name: 'delete-account',
    open: async (page, ctx, d) => {
      await menu(page, '#mModel', d['mm.sub']);
      await page.locator('.popover.big .acard [data-act="delete"]').first().click();
      await dialog(page).locator('.da .danger').waitFor();
    },
  },
  {
    name: 'delete-vendor',
    open: async (page, ctx, d) => {
      await menu(page, '#mModel', d['mm.sub']);
      await page.locator('.popover.big [data-act="delvendor"]').first().click();
      await dialog(page).locator('.da .danger').waitFor();
    },
  },
  {
    name: 'add-account',
    open: async (page, ctx, d) => {
      await menu(page, '#mModel', d['mm.sub']);
      await page.locator('.big-btns button', { hasText: d['am.addAccount'] }).click();
      await page.locator('.popover.wizard .wiz-v').first().waitFor();
    },
  },
  {
    name: 'api-models',
    open: async (page, ctx, d) => {
      await menu(page, '#mModel', d['mm.api']);
      await page.locator('.popover.big .acard').first().waitFor();
    },
  },
  { name: 'about', open: async (page, ctx, d) => menu(page, '#mHelp', d['mh.about']) },
  { name: 'shortcuts', open: async (page, ctx, d) => menu(page, '#mHelp', d['mh.keys']) },
  {
    name: 'delivery-export',
    open: async (page, ctx, d) => {
      await selectTask(page, ctx.second.id);
      await menu(page, '#mTools', d['mt.export']);
      await page.locator('.dl-md').waitFor();
    },
  },
  {
    name: 'mail',
    open: async (page, ctx, d) => {
      await menu(page, '#mTools', d['gm.title']);
      await page.locator('.mwin').waitFor();
    },
  },
  {
    name: 'network',
    open: async (page, ctx, d) => {
      await menu(page, '#mTools', d['gm.network']);
      await page.locator('.mwin').waitFor();
    },
  },
  {
    name: 'management',
    open: async (page, ctx, d) => {
      await menu(page, '#mTools', d['mt.settings'], d['mg.title']);
      await page.locator('.mwin').waitFor();
    },
  },
  {
    name: 'add-folder',
    open: async (page, ctx) => {
      await selectTask(page, ctx.second.id);
      await page.locator(`#projs .proj[data-proj="${ctx.second.id}"] .add-dir`).first().click();
      await page.locator('.prompt-form input').waitFor();
    },
  },
  {
    name: 'error-toast',
    open: async (page, ctx) => {
      // A path without a blank in it, as a tool's error texts hold them.
      await selectTask(page, ctx.second.id);
      await page.locator(`#projs .proj[data-proj="${ctx.second.id}"] .add-dir`).first().click();
      await page.locator('.prompt-form input').fill(`/nowhere/${'0123456789abcdef'.repeat(16)}`);
      await page.keyboard.press('Enter');
      await page.locator('#toasts .toast .ti.err').waitFor();
      // A copy that stays while it is looked at (the toast goes after 4.2 s).
      await page.evaluate(() => {
        const t = document.querySelector('#toasts .toast');
        t.parentElement.append(t.cloneNode(true));
      });
    },
  },
];

/**
 * The scenes of the part ZEK_SCENES_PART names ("2/3": every third scene
 * from the second on, so that each part has views and popups alike), or all
 * of them.
 */
export function scenesOfPart(part = process.env.ZEK_SCENES_PART) {
  if (!part) return scenes;
  const [k, n] = part.split('/').map(Number);
  return scenes.filter((_, i) => i % n === k - 1);
}

/** Opens a scene from whatever state the page is in. */
export async function openScene(page, scene, ctx, dict) {
  await closeAll(page);
  await scene.open(page, ctx, dict);
  await page.waitForTimeout(150);
}

/** Closes what a scene left open. */
export async function closeScene(page, scene, ctx, dict) {
  await closeAll(page);
  await scene.close?.(page, ctx, dict);
}
