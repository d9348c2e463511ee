import assert from 'node:assert/strict';
import { test } from 'node:test';
import { currentLocale, hasText, installDictionary, translate, translateWith } from './texts';

test('dictionary look-up', async (t) => {
  installDictionary('en', { 'sb.noTask': 'No task', n: 3, obj: { a: 1 }, 'flt.hits': '{n} match(es), {n} again', two: '{a}-{b}' });
  await t.test('installs the locale and only its texts', () => {
    assert.equal(currentLocale(), 'en');
    assert.equal(translate('sb.noTask'), 'No task');
    assert.equal(hasText('n'), false);
    assert.equal(translate('obj'), 'obj');
  });
  await t.test('a missing key shows the key', () => {
    assert.equal(translate('no.such'), 'no.such');
    assert.equal(translateWith('no.such', { n: 1 }), 'no.such');
  });
  const cases: Array<[key: string, values: Record<string, string | number>, want: string]> = [
    ['flt.hits', { n: 4 }, '4 match(es), {n} again'],
    ['flt.hits', { n: '{n}' }, '{n} match(es), {n} again'],
    ['two', { b: '{a}', a: 'x' }, 'x-{a}'],
    ['two', { a: '$&', b: '' }, '$&-'],
    ['two', { c: 1 }, '{a}-{b}'],
  ];
  for (const [key, values, want] of cases) {
    await t.test(`translateWith ${key} ${JSON.stringify(values)}`, () => assert.equal(translateWith(key, values), want));
  }
  await t.test('a new dictionary replaces the old one', () => {
    installDictionary('ja', {});
    assert.equal(translate('sb.noTask'), 'sb.noTask');
  });
});
