import assert from 'node:assert/strict';
import { test } from 'node:test';
import { htmlLangOf, versionLine } from './frame';
import { engineKindText } from './state';
import type { Bootstrap } from './state';

test('status line and engine texts', () => {
  const b = { appVersion: '0.6.0', platform: 'linux', schemaVersion: 15, engineKind: 'cli', engineVendors: ['anthropic', 'openai'] } as Bootstrap;
  assert.equal(versionLine(b), 'ZEK 0.6.0 · WebKitGTK 4.1 · linux · schema 15');
  const kinds: Array<[string, string[] | null, string]> = [
    ['cli', ['anthropic', 'openai'], 'anthropic, openai'],
    ['cli', [], '—'],
    ['cli', null, '—'],
    ['fake', ['anthropic'], 'fake'],
    ['none', [], 'none'],
  ];
  for (const [engineKind, engineVendors, want] of kinds) assert.equal(engineKindText({ ...b, engineKind, engineVendors }), want);
});

test('document language of a locale', () => {
  assert.deepEqual(['zh', 'ja', 'en', 'fr', ''].map(htmlLangOf), ['zh-CN', 'ja', 'en', 'zh-CN', 'zh-CN']);
});
