import assert from 'node:assert/strict';
import { test } from 'node:test';
import { parseError } from './errors';

test('parseError', async (t) => {
  const cases: Array<[name: string, value: unknown, code: string, message: string]> = [
    ['code and message', new Error('ZEK_BUSY: a task is running'), 'ZEK_BUSY', 'a task is running'],
    ['a text', 'ZEK_NOT_FOUND:task 7', 'ZEK_NOT_FOUND', 'task 7'],
    ['a message over several lines', 'ZEK_ENGINE: first\nsecond\n', 'ZEK_ENGINE', 'first\nsecond\n'],
    ['white space after the colon', 'ZEK_BUSY:\n  late', 'ZEK_BUSY', 'late'],
    ['an empty message', 'ZEK_BUSY:', 'ZEK_BUSY', ''],
    ['no code', new Error('bridge: connection refused'), 'ZEK_INTERNAL', 'bridge: connection refused'],
    ['a bare code', 'ZEK_MANAGEMENT_CODE_REQUIRED', 'ZEK_INTERNAL', 'ZEK_MANAGEMENT_CODE_REQUIRED'],
    ['a code with digits', 'ZEK_MANAGEMENT_HTTP_401: refused', 'ZEK_INTERNAL', 'ZEK_MANAGEMENT_HTTP_401: refused'],
    ['a code not at the start', 'call: ZEK_BUSY: x', 'ZEK_INTERNAL', 'call: ZEK_BUSY: x'],
    ['lower case', 'zek_busy: x', 'ZEK_INTERNAL', 'zek_busy: x'],
    ['another value as JSON', { code: 1 }, 'ZEK_INTERNAL', '{"code":1}'],
    ['undefined', undefined, 'ZEK_INTERNAL', 'undefined'],
  ];
  for (const [name, value, code, message] of cases) {
    await t.test(name, () => assert.deepEqual(parseError(value), { code, message }));
  }
});
