import assert from 'node:assert/strict';
import { test } from 'node:test';
import { on } from './bus';
import {
  compactCount,
  defaultBinding,
  pageState,
  quotaLeft,
  quotaLevel,
  quotaText,
  setProjectOpen,
  setProjectState,
  setState,
  usableModels,
  type Account,
  type Model,
  type WorkModeView,
} from './state';
import { installDictionary } from './texts';

installDictionary('en', {
  'quota.exhausted': 'Exhausted',
  'quota.unsupported': 'No reading',
  'quota.window': 'used',
  'quota.reset': 'resets',
  'quota.balance': 'Balance',
});

function account(over: Partial<Account>): Account {
  return { id: 'a1', name: 'A', vendor: 'openai', channel: 'api', ...over };
}

test('quota text, left and level', async (t) => {
  pageState.boot = { locale: 'en' } as never;
  const cases: Array<[name: string, a: Account, text: string, left: number | undefined, level: string]> = [
    ['down beats any meter', account({ health: 'down', meter: { kind: 'window', percent: 10 } }), 'Exhausted', 0, 'crit'],
    ['window', account({ meter: { kind: 'window', window: '5h', percent: 70, resetNote: '18:00' } }), '5h used 70% · resets 18:00', 30, 'low'],
    ['window without a percent', account({ meter: { kind: 'window', window: '5h', resetNote: 'soon' } }), '5h used — · resets soon', undefined, ''],
    ['window over 100 stays at 0', account({ meter: { kind: 'window', window: 'w', percent: 130, resetNote: '' } }), 'w used 130% · resets ', 0, 'crit'],
    ['spend in the number format', account({ meter: { kind: 'spend', unit: '$', used: 1234.5, cap: 5000 } }), '$1,234.5 / $5,000', 75, ''],
    ['spend without a cap', account({ meter: { kind: 'spend', unit: '$', used: 3, cap: 0 } }), '$3 / $0', undefined, ''],
    ['credits', account({ meter: { kind: 'credits', window: 'month', used: 90, cap: 100, unit: 'cr', resetNote: 'day 1' } }), 'month 90 / 100 cr · resets day 1', 10, 'crit'],
    ['balance', account({ meter: { kind: 'balance', unit: '¥', left: 20, cap: 50 } }), 'Balance ¥20 / ¥50', 40, ''],
    ['unsupported', account({ meter: { kind: 'unsupported' } }), 'No reading', undefined, ''],
    ['unknown kind', account({ meter: { kind: 'other' } }), '—', undefined, ''],
    ['no meter', account({}), '—', undefined, ''],
  ];
  for (const [name, a, text, left, level] of cases) {
    await t.test(name, () => {
      assert.equal(quotaText(a), text);
      assert.equal(quotaLeft(a), left);
      assert.equal(quotaLevel(quotaLeft(a)), level);
    });
  }
});

test('usable models and the default binding', async (t) => {
  const cat: Model[] = [
    { id: 'gpt-a', vendor: 'openai', name: 'A', speeds: ['fast', 'std'] },
    { id: 'gpt-b', vendor: 'openai', name: 'B', speeds: ['deep'] },
    { id: 'gpt-c', vendor: 'openai', name: 'C', speeds: [] },
    { id: 'gpt-x', vendor: 'openai', name: 'X', speeds: ['std'], custom: true },
    { id: 'cl', vendor: 'anthropic', name: 'Claude', speeds: ['std'] },
  ];
  pageState.catalog = { sample: false, vendors: [], models: cat };
  pageState.models = [
    { id: 'um-2', vendor: 'openai', name: 'two', speeds: ['std'], custom: true, accountId: 'api1', order: 2 },
    { id: 'um-1', vendor: 'openai', name: 'one', speeds: ['fast'], custom: true, accountId: 'api1', order: 1 },
    { id: 'um-s', vendor: 'openai', name: 'sub', speeds: ['std'], custom: true, accountId: 'sub1', order: 0 },
  ];
  await t.test('an api account with user models uses them in order', () => {
    assert.deepEqual(usableModels(account({ id: 'api1' })).map((m) => m.id), ['um-1', 'um-2']);
  });
  await t.test('a sub account uses the catalogue without custom and disabled models', () => {
    const a = account({ id: 'sub1', channel: 'sub', disabledModels: ['gpt-a'] });
    assert.deepEqual(usableModels(a).map((m) => m.id), ['gpt-b', 'gpt-c']);
  });
  const bind: Array<[name: string, a: Account, model: string | undefined, speed?: string]> = [
    ['the default model at its speed', account({ id: 'z', defaultModel: 'gpt-a', defaultSpeed: 'fast' }), 'gpt-a', 'fast'],
    ['a speed the model lacks falls back to std', account({ id: 'z', defaultModel: 'gpt-a', defaultSpeed: 'deep' }), 'gpt-a', 'std'],
    ['without std the first speed', account({ id: 'z', defaultModel: 'gpt-b', defaultSpeed: 'fast' }), 'gpt-b', 'deep'],
    ['no speeds at all gives std', account({ id: 'z', defaultModel: 'gpt-c', defaultSpeed: 'fast' }), 'gpt-c', 'std'],
    ['an unknown default takes the first usable', account({ id: 'z', defaultModel: 'nope' }), 'gpt-a', 'std'],
    ['no usable model', account({ id: 'z', vendor: 'google' }), undefined],
  ];
  for (const [name, a, model, speed] of bind) {
    await t.test(name, () => {
      const b = defaultBinding(a);
      assert.equal(b?.model.id, model);
      if (model) assert.equal(b?.speed, speed);
    });
  }
});

test('compact counts', () => {
  assert.deepEqual([999, 1000, 128000, 1550].map(compactCount), ['999', '1.0k', '128.0k', '1.6k']);
});

test('changes of the page state are announced on the bus', async (t) => {
  const heard: Array<[string, unknown]> = [];
  for (const name of ['state:curTask', 'state:docs', 'state:tasks', 'state:wm', 'state:openProjects']) {
    on(name, (payload: unknown) => heard.push([name, payload]));
  }
  await t.test('a member of the whole page, with its new value', () => {
    setState('curTask', 't1');
    const docs = [...pageState.docs, { id: 'f', type: 'md' as const, title: 'f', pinned: false, dirty: false }];
    setState('docs', docs);
    assert.equal(pageState.curTask, 't1');
    assert.equal(pageState.docs, docs);
    assert.deepEqual(heard.splice(0), [
      ['state:curTask', 't1'],
      ['state:docs', docs],
    ]);
  });
  await t.test("a project's part, with the project id", () => {
    setProjectState('tasks', 'p1', []);
    setProjectState('wm', 'p1', { mode: 'M1' } as WorkModeView);
    setProjectOpen('p1', true);
    assert.equal(pageState.openProjects.has('p1'), true);
    setProjectOpen('p1', false);
    assert.deepEqual(pageState.tasks['p1'], []);
    assert.equal(pageState.wm['p1']?.mode, 'M1');
    assert.equal(pageState.openProjects.has('p1'), false);
    assert.deepEqual(heard.splice(0), [
      ['state:tasks', 'p1'],
      ['state:wm', 'p1'],
      ['state:openProjects', 'p1'],
      ['state:openProjects', 'p1'],
    ]);
  });
});
