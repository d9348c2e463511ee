import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';
import * as api from './api';
import { methodIds } from './api';

function fnv1a(text: string): number {
  let h = 0x811c9dc5;
  for (const b of new TextEncoder().encode(text)) {
    h ^= b;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h;
}

const realFetch = globalThis.fetch;
afterEach(() => {
  globalThis.fetch = realFetch;
});

test('every id is the FNV-1a hash of the qualified method name', () => {
  const names = Object.keys(methodIds) as Array<keyof typeof methodIds>;
  assert.equal(names.length, 122);
  for (const name of names) assert.equal(methodIds[name], fnv1a(`zek/internal/app.${name}`), name);
  assert.equal(methodIds['AppService.Bootstrap'], fnv1a('zek/internal/app.AppService.Bootstrap'));
  assert.equal(new Set(Object.values(methodIds)).size, names.length, 'ids are distinct');
});

test('every wrapper calls its own id with its arguments in order', async () => {
  const seen: Array<{ url: string; body: unknown }> = [];
  globalThis.fetch = (async (url: string, init: RequestInit) => {
    seen.push({ url, body: JSON.parse(String(init.body)) });
    return new Response('{}', { status: 200 });
  }) as typeof fetch;
  const services = api as unknown as Record<string, unknown>;
  const wrappers: string[] = [];
  for (const [service, value] of Object.entries(services)) {
    if (!service.endsWith('Service') || typeof value !== 'object' || value === null) continue;
    for (const [method, fn] of Object.entries(value as Record<string, (...a: unknown[]) => Promise<unknown>>)) {
      const name = `${service}.${method}` as keyof typeof methodIds;
      wrappers.push(name);
      const args = Array.from({ length: fn.length }, (_, i) => `a${i}`);
      seen.length = 0;
      await fn(...args);
      assert.deepEqual(seen, [{ url: `/call/${methodIds[name]}`, body: args }], name);
    }
  }
  assert.deepEqual(wrappers.sort(), Object.keys(methodIds).sort());
});
