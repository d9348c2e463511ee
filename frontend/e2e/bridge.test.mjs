// The page's bridge in a real browser: chromium runs the page's own
// bridge.ts and api.ts against the real zek (and against zekdev's bridge
// server, whose test service emits and waits on demand).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  injectProbe,
  launchBrowser,
  methodId,
  openPage,
  run,
  shot,
  startServe,
  startZek,
  zekdevBin,
} from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe('zek', () => {
  let zek;
  let page;
  before(async () => {
    zek = await startZek();
    page = await openPage(browser, zek);
    await injectProbe(page);
  });
  after(async () => {
    await page?.context().close();
    assert.equal(await zek.stop(), 0, zek.log);
  });

  test('the start-up document answers through api.ts', async () => {
    const doc = await page.evaluate(() => zekTest.api.AppService.Bootstrap());
    assert.equal(doc.appVersion, '0.6.0');
    assert.equal(doc.engineKind, 'fake');
    assert.equal(typeof doc.dict, 'object');
    await shot(page, 'bridge-boot.png');
  });

  test('a wrong number of arguments names both counts', async () => {
    const message = await page.evaluate(async (id) => {
      try {
        await zekTest.bridge.callMethod(id, ['konjo', 'extra']);
        return 'resolved';
      } catch (err) {
        return err.message;
      }
    }, methodId('AppService.SetTheme'));
    assert.equal(message, 'AppService.SetTheme: 2 argument(s) received, 1 expected');
  });

  test('an error of several lines arrives whole', async () => {
    const message = await page.evaluate(async () => {
      try {
        await zekTest.api.AppService.SetTheme('first\nsecond\n\tthird');
        return 'resolved';
      } catch (err) {
        return err.message;
      }
    });
    assert.equal(message, 'ZEK_INVALID_ARGUMENT: unknown theme: first\nsecond\n\tthird');
  });

  test("the page's method ids are the program's", async () => {
    const listed = await run(zekdevBin, ['bridge', 'methods'], {
      env: { ...process.env, XDG_CONFIG_HOME: `${zek.tmp}/config`, TMPDIR: zek.tmp },
    });
    assert.equal(listed.code, 0, listed.stderr);
    const bound = listed.stdout
      .trim()
      .split('\n')
      .map((l) => JSON.parse(l));
    const pageIds = await page.evaluate(() => zekTest.api.methodIds);
    // How many arguments each wrapper sends.
    const arity = await page.evaluate(() => {
      const out = {};
      for (const [service, wrappers] of Object.entries(zekTest.api)) {
        if (!service.endsWith('Service')) continue;
        for (const [method, fn] of Object.entries(wrappers)) out[`${service}.${method}`] = fn.length;
      }
      return out;
    });
    const byName = new Map(bound.map((m) => [m.method, m]));
    const missing = [];
    for (const [name, id] of Object.entries(pageIds)) {
      assert.equal(id, methodId(name), name);
      const m = byName.get(name);
      if (!m) {
        missing.push(name);
        continue;
      }
      assert.equal(m.id, id, name);
      assert.ok(m.calledByPage, `${name} is called by the page`);
      assert.equal(arity[name], m.params, `the arguments of ${name}`);
    }
    for (const m of bound) {
      if (m.calledByPage) assert.ok(m.method in pageIds, `the page has no wrapper of ${m.method}`);
    }
    if (missing.length) console.log(`# methods the page calls that are not bound yet: ${missing.length}`);
  });
});

describe('bridge', () => {
  let served;
  let page;
  before(async () => {
    served = await startServe();
    page = await openPage(browser, served);
    await injectProbe(page);
  });
  after(async () => {
    await page?.context().close();
    assert.equal(await served.stop(), 0, served.log);
  });

  test('invalid UTF-8 in an event arrives as U+FFFD', async () => {
    const payload = Buffer.from('{"data":"a\xffb\xc3"}', 'latin1').toString('hex');
    const got = await page.evaluate(
      async ([emit, hex]) => {
        const arrived = new Promise((resolve) => zekTest.bridge.onEvent('term:out', (ev) => resolve(ev)));
        await zekTest.bridge.eventsOpen();
        await zekTest.bridge.callMethod(emit, ['term:out', hex]);
        return arrived;
      },
      [methodId('TestService.Emit'), payload],
    );
    assert.deepEqual(got, { name: 'term:out', data: { data: 'a\ufffdb\ufffd' } });
  });

  test('two slow calls run at the same time', async () => {
    const met = await page.evaluate(async (meet) => {
      return Promise.all([zekTest.bridge.callMethod(meet, [2]), zekTest.bridge.callMethod(meet, [2])]);
    }, methodId('TestService.Meet'));
    assert.deepEqual(met, [true, true]);
  });
});
