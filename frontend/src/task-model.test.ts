import assert from 'node:assert/strict';
import { test } from 'node:test';
import { costDiff, failureClass, gateNumber, gateRow } from './task-model';

test('gate numbers and rows', async (t) => {
  const cases: Array<[name: string, got: unknown, want: unknown]> = [
    ['an integer as it is', gateNumber(3), '3'],
    ['others with two decimals', gateNumber(0.125), '0.13'],
    ['cap 0 is unlimited with an empty bar', gateRow({ used: 1.5, cap: 0, closed: false }, 'USD'), { percent: 0, text: '1.50 USD / ∞' }],
    ['a bar in percent', gateRow({ used: 1, cap: 3, closed: false }), { percent: 33, text: '1 / 3' }],
    ['a bar never past full', gateRow({ used: 5, cap: 2, closed: true }), { percent: 100, text: '5 / 2' }],
  ];
  for (const [name, got, want] of cases) await t.test(name, () => assert.deepEqual(got, want));
});

test('cost difference', async (t) => {
  const cases: Array<[diff: number, want: ReturnType<typeof costDiff>]> = [
    [0, { sign: '−', value: '0.0000', good: true }],
    [0.01234, { sign: '−', value: '0.0123', good: true }],
    [-2, { sign: '+', value: '2.0000', good: false }],
  ];
  for (const [diff, want] of cases) await t.test(String(diff), () => assert.deepEqual(costDiff(diff), want));
});

test('round failure class', () => {
  assert.equal(failureClass('lead_quota: claude 429'), 'orch.leadQuota');
  assert.equal(failureClass('plan_invalid: no subtasks'), 'orch.planInvalid');
  assert.equal(failureClass('engine crashed'), 'orch.failure');
});
