import assert from 'node:assert/strict';
import { test } from 'node:test';
import type { Account, Model } from '../state';
import {
  appendOutput,
  cliChip,
  linkRoute,
  modelsInput,
  nextModelOrder,
  protectingBackend,
  reorderIds,
  shortTime,
  shownAccounts,
  wizardVendors,
} from './accounts-model';

const acct = (id: string, vendor: string, channel: string, more: Partial<Account> = {}): Account => ({ id, name: id, vendor, channel, ...more });

test('CLI chips', () => {
  const cases: Array<[reason: string, canAdd: boolean, bin: string, key: string]> = [
    ['', true, 'codex', 'am.cliOk'],
    ['vendor has no subscription channel', false, 'x', 'am.noSub'],
    ['engine not connected', false, 'claude', 'am.engineOff'],
    ['codex not found on PATH', false, 'codex', 'am.cliMissing'],
    ['no driver', false, '', 'am.noDriver'],
  ];
  for (const [reason, canAdd, bin, key] of cases) {
    const chip = cliChip({ id: 'v', name: 'V', canAdd, reason, cliInfo: { bin, path: '/bin/x' } });
    assert.equal(chip.key, key, reason);
    assert.equal(chip.tip, canAdd ? '/bin/x' : reason);
  }
});

test('shown accounts leave out pending ones and other channels; the wizard never offers deepseek', () => {
  const list = [acct('a', 'openai', 'sub'), acct('b', 'openai', 'sub', { pending: true }), acct('c', 'openai', 'api')];
  assert.deepEqual(
    shownAccounts(list, 'openai', 'sub').map((a) => a.id),
    ['a'],
  );
  assert.deepEqual(
    wizardVendors([{ id: 'deepseek', name: 'D' }, { id: 'openai', name: 'O' }]).map((v) => v.id),
    ['openai'],
  );
});

test('moving an account sends its swapped group first, then every other account', () => {
  const list = [acct('x', 'google', 'sub'), acct('a1', 'openai', 'sub'), acct('k', 'openai', 'api'), acct('a2', 'openai', 'sub')];
  const cases: Array<[id: string, step: -1 | 1, want: string[] | null]> = [
    ['a2', -1, ['a2', 'a1', 'x', 'k']],
    ['a1', 1, ['a2', 'a1', 'x', 'k']],
    ['a1', -1, null],
    ['a2', 1, null],
    ['k', -1, null],
    ['gone', 1, null],
  ];
  for (const [id, step, want] of cases) assert.deepEqual(reorderIds(list, id, step), want, `${id} ${step}`);
});

test('what a change of the catalogue table saves', () => {
  const models: Model[] = [
    { id: 'm1', vendor: 'v', name: 'M1', speeds: ['fast', 'std', 'deep'] },
    { id: 'm2', vendor: 'v', name: 'M2', speeds: ['deep', 'fast'] },
    { id: 'm3', vendor: 'v', name: 'M3', speeds: ['fast'] },
  ];
  const a = acct('a', 'v', 'sub', { defaultModel: 'm1', defaultSpeed: 'deep' });
  const cases: Array<[what: string, unticked: string[], chosen: string, shown: string, speed: string]> = [
    ['same default keeps the chosen speed', ['m3'], 'm1', 'fast', 'fast'],
    ['unticking the default sends it disabled as default', ['m1'], 'm1', 'deep', 'deep'],
    ['a new default takes the account speed when offered', [], 'm2', 'deep', 'deep'],
    ['else its first speed without std', [], 'm3', 'deep', 'fast'],
    ['no default sends no speed', [], '', 'deep', ''],
  ];
  for (const [what, unticked, chosen, shown, speed] of cases) {
    assert.deepEqual(modelsInput(a, models, unticked, chosen, shown), { accountId: 'a', defaultModel: chosen, defaultSpeed: speed, disabled: unticked }, what);
  }
  const noSpeed = acct('b', 'v', 'sub', { defaultModel: 'm3' });
  assert.equal(modelsInput(noSpeed, models, [], 'm1', 'fast').defaultSpeed, 'std');
});

test('console output keeps its last 8000 characters', () => {
  const out = appendOutput('x'.repeat(5000), `${'a'.repeat(3999)}b${'c'.repeat(5000)}`);
  assert.equal(out.length, 8000);
  assert.ok(out.endsWith('c'.repeat(5000)));
  assert.equal(out[0], 'a');
  assert.equal(appendOutput('ab', 'c'), 'abc');
});

test('small rules', () => {
  assert.equal(shortTime('2026-12-17T15:04:05Z'), '2026-12-17 15:04');
  assert.equal(shortTime(undefined), '');
  assert.equal(linkRoute(undefined), 'isolated');
  assert.equal(linkRoute(acct('a', 'anthropic', 'sub')), 'isolated');
  assert.equal(linkRoute(acct('a', 'openai', 'sub')), 'window');
  const models: Model[] = [
    { id: 'u1', vendor: 'v', name: 'U1', speeds: [], accountId: 'a', order: 4 },
    { id: 'u2', vendor: 'v', name: 'U2', speeds: [], accountId: 'b', order: 9 },
  ];
  assert.equal(nextModelOrder(models, 'a'), 5);
  assert.equal(nextModelOrder(models, 'c'), 1);
  for (const [backend, protects] of [['dpapi', true], ['keyfile', true], ['plain', false], [undefined, false]] as const) {
    assert.equal(protectingBackend(backend), protects, String(backend));
  }
});
