// The web view zek shows its page in (WebKitGTK, set up as the window's):
// the page runs in a secure context, can play H.264 and keeps its local
// storage from one run of zek to the next. Needs Xvfb.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { run, startXvfb, startZek, zekdevBin } from './harness.mjs';

const hasXvfb = spawnSync('sh', ['-c', 'command -v Xvfb'], { stdio: 'ignore' }).status === 0;

let x;
before(async () => {
  if (hasXvfb) x = await startXvfb();
});
after(async () => {
  await x?.stop();
});

async function evalInWebView(zek, script) {
  const r = await run(
    zekdevBin,
    ['webview', '--url-file', zek.urlFile, '--data-dir', zek.dataDir, '--timeout', '60s', '--eval', script],
    { env: { ...process.env, DISPLAY: x.display, HOME: join(zek.tmp, 'home'), XDG_CACHE_HOME: join(zek.tmp, 'cache') } },
  );
  assert.equal(r.code, 0, r.stdout + r.stderr);
  return JSON.parse(r.stdout.trim().split('\n').pop()).result;
}

test('the web view: secure context, H.264 and local storage across a restart', { skip: !hasXvfb && 'no Xvfb' }, async () => {
  const tmp = mkdtempSync(join(tmpdir(), 'zek-webview-'));
  const dataDir = join(tmp, 'data');
  try {
    let zek = await startZek({ tmp, dataDir, seed: false });
    const first = await evalInWebView(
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
    const second = await evalInWebView(zek, `return localStorage.getItem('zek.test');`);
    assert.equal(second, 'kept');
    assert.equal(await zek.stop({ keep: true }), 0, zek.log);
  } finally {
    rmSync(tmp, { recursive: true, force: true });
  }
});
