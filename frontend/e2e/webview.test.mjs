// The web view zek shows its page in (WebKitGTK, set up as the window's):
// the page runs in a secure context, can play H.264, keeps its local
// storage from one run of zek to the next and writes to the clipboard what
// a call returns. Needs Xvfb.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { evalInWebView as evalIn, hasXvfb, repoDir, startXvfb, startZek } from './harness.mjs';

const zh = JSON.parse(readFileSync(join(repoDir, 'src', 'i18n', 'locales', 'zh.json'), 'utf8'));

let x;
before(async () => {
  if (hasXvfb) x = await startXvfb();
});
after(async () => {
  await x?.stop();
});

const evalInWebView = (zek, script, args = []) => evalIn(x.display, zek, script, { args });

test('the web view: secure context, H.264 and local storage across a restart', { skip: !hasXvfb && 'no Xvfb' }, async () => {
  const tmp = mkdtempSync(join(tmpdir(), 'zek-webview-'));
  const dataDir = join(tmp, 'data');
  try {
    let zek = await startZek({ tmp, dataDir, seed: false });
    const { result: first } = await evalInWebView(
      zek,
      `const v = document.createElement('video');
       localStorage.setItem('zek.test', 'kept');
       return { secure: isSecureContext, origin: location.origin,
                h264: v.canPlayType('video/mp4; codecs="avc1.42E01E"'),
                mse: typeof MediaSource !== 'undefined' && MediaSource.isTypeSupported('video/mp4; codecs="avc1.42E01E"') };`,
    );
    assert.equal(first.secure, true);
    assert.equal(first.origin, zek.origin);
    assert.match(first.h264, /^(probably|maybe)$/);
    console.log(`# H.264 in the web view: canPlayType ${first.h264}, MediaSource ${first.mse}`);
    const origin = zek.origin;
    assert.equal(await zek.stop({ keep: true }), 0, zek.log);

    zek = await startZek({ tmp, dataDir, seed: false });
    assert.equal(zek.origin, origin, 'the port is kept');
    const { result: second } = await evalInWebView(zek, `return localStorage.getItem('zek.test');`);
    assert.equal(second, 'kept');
    assert.equal(await zek.stop({ keep: true }), 0, zek.log);
  } finally {
    // (The web view's own processes may still be writing their caches.)
    rmSync(tmp, { recursive: true, force: true, maxRetries: 10 });
  }
});

test('the page stays on its origin: other web links and new windows go to the system browser', { skip: !hasXvfb && 'no Xvfb' }, async () => {
  const zek = await startZek({ seed: false });
  try {
    const { result, external } = await evalInWebView(
      zek,
      `const link = (href, target) => {
         const a = document.createElement('a');
         a.href = href;
         if (target) a.target = target;
         document.body.append(a);
         a.click();
       };
       link('https://example.org/docs?q=1');
       link('http://example.net/new', '_blank');
       link('file:///etc/passwd');
       setTimeout(() => { location.href = 'https://example.com/x'; }, 0);
       return location.origin;`,
      ['--wait-external', '3'],
    );
    assert.equal(result, zek.origin);
    assert.deepEqual(external.sort(), ['http://example.net/new', 'https://example.com/x', 'https://example.org/docs?q=1']);
  } finally {
    assert.equal(await zek.stop(), 0, zek.log);
  }
});

test('the trail export reaches the clipboard in the web view, its text coming from a call', { skip: !hasXvfb && 'no Xvfb' }, async () => {
  const zek = await startZek();
  try {
    // A work-mode switch leaves a trail entry on each task of the project.
    const [, project] = await zek.call('ProjectService.List', []);
    await zek.call('WorkModeService.Set', [project.id, 'M1', 'eco', 2, 0, 0, true]);
    const [task] = await zek.call('TaskService.List', [project.id]);
    const exported = await zek.call('TrailService.ExportMD', [task.id]);
    assert.ok(exported.length > 0);
    const { result } = await evalInWebView(
      zek,
      `const until = (find) => new Promise((resolve) => {
         if (find()) return resolve(find());
         const mo = new MutationObserver(() => { if (find()) { mo.disconnect(); resolve(find()); } });
         mo.observe(document.body, { childList: true, subtree: true, attributes: true });
       });
       const $ = (sel) => () => document.querySelector(sel);
       await navigator.clipboard.writeText('before');
       (await until($('#projs .proj[data-proj=${JSON.stringify(project.id)}] .proj-head .nm'))).click();
       (await until($('#projs .task[data-task=${JSON.stringify(task.id)}]'))).click();
       (await until($('#projs .task.active[data-task=${JSON.stringify(task.id)}]')));
       (await until($('#trailBox [data-trail-export]'))).click();
       const done = ${JSON.stringify(zh['trail.exportOk'])};
       await until(() => Array.from(document.querySelectorAll('#toasts .toast')).find((t) => t.textContent.includes(done)));
       return navigator.clipboard.readText();`,
    );
    assert.equal(result, exported);
  } finally {
    assert.equal(await zek.stop(), 0, zek.log);
  }
});
