// A page that stops reading while a terminal prints 300 MB: zek's memory
// stays bounded (the core's event queue and each page's queue hold a few MiB).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { injectProbe, launchBrowser, openPage, peakMemory, run, sanitized, startZek, zekdevBin } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test("a page that stops reading while a terminal prints 300 MB leaves zek's memory bounded", { timeout: 300000 }, async () => {
  const zek = await startZek({ seed: false });
  const root = join(zek.tmp, 'project');
  mkdirSync(root);
  const project = await zek.call('ProjectService.Create', ['terminal', root, {}]);
  // The stalled page: subscribed to the terminal, then its script stops
  // for good, so it reads nothing more.
  const reader = await openPage(browser, zek);
  await injectProbe(reader);
  await reader.evaluate(async () => {
    zekTest.bridge.onEvent('term:out', () => {});
    await zekTest.bridge.eventsOpen();
  });
  void reader
    .evaluate(() => {
      for (;;) {}
    })
    .catch(() => {});
  const session = await zek.call('TerminalService.Open', [project.id, '', 120, 40]);
  const before = peakMemory(zek.pid);
  // A second client reads everything and tells when the shell has ended.
  const total = 300 * 1024 * 1024;
  const script = [
    { call: 'TerminalService.Write', args: [session.id, `head -c ${total} /dev/zero | tr '\\0' x; exit\n`] },
    { wait: ['term:end'], timeout: '240s' },
  ];
  const done = await run(zekdevBin, ['bridge', 'call', '--url-file', zek.urlFile, '--events', '--print-events', 'term:end'], {
    input: script.map((l) => JSON.stringify(l)).join('\n') + '\n',
  });
  assert.match(done.stdout, /"waited":"term:end"/, done.stdout + done.stderr);
  const grown = peakMemory(zek.pid) - before;
  console.log(`# zek's peak memory grew by ${(grown / 2 ** 20).toFixed(1)} MiB while a terminal printed ${total >> 20} MiB to a stalled page`);
  // The core's event queue and each page's queue hold a few MiB. Under the
  // address sanitizer freed memory stays in its quarantine, so only the
  // flow is checked there.
  if (!sanitized) assert.ok(grown < 64 * 2 ** 20, `grew by ${grown} bytes`);
  await reader.context().close();
  assert.equal(await zek.stop(), 0, zek.log);
});
