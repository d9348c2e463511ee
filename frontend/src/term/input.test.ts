import assert from 'node:assert/strict';
import { test } from 'node:test';
import { AckQueue, cellSize, fillSnippet, fitScreen, keyBytes, LineBuffer, snippetParams, WriteQueue, type KeyPress } from './input';

test('keys to bytes', async (t) => {
  const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({ key, ctrlKey: false, altKey: false, metaKey: false, ...mods });
  const cases: Array<[name: string, ev: KeyPress, want: string | null]> = [
    ['Ctrl+A', press('a', { ctrlKey: true }), '\x01'],
    ['Ctrl+Shift+Z', press('Z', { ctrlKey: true }), '\x1a'],
    ['Ctrl+C', press('c', { ctrlKey: true }), '\x03'],
    ['Ctrl+[', press('[', { ctrlKey: true }), '\x1b'],
    ['Ctrl+1', press('1', { ctrlKey: true }), null],
    ['Ctrl+Alt+A', press('a', { ctrlKey: true, altKey: true }), null],
    ['Alt+X', press('x', { altKey: true }), 'x'],
    ['Meta+X', press('x', { metaKey: true }), null],
    ['F5', press('F5'), null],
    ['Shift alone', press('Shift'), null],
    ['a letter', press('é'), 'é'],
    ['a character outside the basic plane', press('😀'), '😀'],
    ['Enter', press('Enter'), '\r'],
    ['Backspace', press('Backspace'), '\x7f'],
    ['Tab', press('Tab'), '\t'],
    ['Escape', press('Escape'), '\x1b'],
    ['ArrowUp', press('ArrowUp'), '\x1b[A'],
    ['ArrowDown', press('ArrowDown'), '\x1b[B'],
    ['ArrowRight', press('ArrowRight'), '\x1b[C'],
    ['ArrowLeft', press('ArrowLeft'), '\x1b[D'],
    ['Home', press('Home'), '\x1b[H'],
    ['End', press('End'), '\x1b[F'],
    ['PageUp', press('PageUp'), '\x1b[5~'],
    ['PageDown', press('PageDown'), '\x1b[6~'],
    ['Delete', press('Delete'), '\x1b[3~'],
    ['Insert', press('Insert'), '\x1b[2~'],
  ];
  for (const [name, ev, want] of cases) {
    await t.test(name, () => assert.equal(keyBytes(ev), want));
  }
});

test('line buffer', async (t) => {
  await t.test('typing, Backspace and Enter', () => {
    const lb = new LineBuffer();
    const sent = ['d', 'i', 'r', '\x7f', 'r', '\r'].map((b) => lb.key(b));
    assert.deepEqual(sent, [null, null, null, null, null, 'dir']);
    assert.equal(lb.line, '');
  });
  await t.test('Ctrl+C empties, escapes and arrows change nothing', () => {
    const lb = new LineBuffer();
    for (const b of ['a', '\x1b[A', '\t', '😀']) lb.key(b);
    assert.equal(lb.line, 'a😀');
    lb.key('\x7f');
    assert.equal(lb.line, 'a');
    lb.key('\x03');
    assert.equal(lb.key('\r'), '');
  });
  await t.test('a paste adds its first line', () => {
    const lb = new LineBuffer();
    lb.paste('echo a\r\necho b');
    lb.paste('!');
    assert.equal(lb.line, 'echo a!');
  });
});

test('fitting', async (t) => {
  const cases: Array<[name: string, w: number, h: number, cw: number, lh: number, want: { cols: number; rows: number }]> = [
    ['600 × 300 at 7.2 × 16', 600, 300, 7.2, 16, { cols: 82, rows: 18 }],
    ['lower bounds', 50, 20, 7, 16, { cols: 20, rows: 8 }],
    ['upper bounds', 4000, 3000, 7, 16, { cols: 240, rows: 80 }],
    ['a hidden screen', 0, 0, 7, 16, { cols: 20, rows: 8 }],
  ];
  for (const [name, w, h, cw, lh, want] of cases) {
    await t.test(name, () => assert.deepEqual(fitScreen(w, h, cw, lh), want));
  }
  await t.test('cell size from the measured run, with fallbacks', () => {
    assert.deepEqual(cellSize(72, 16.2), { charWidth: 7.2, lineHeight: 16.2 });
    assert.deepEqual(cellSize(0, 0), { charWidth: 7, lineHeight: 16 });
  });
});

test('snippet parameters', async (t) => {
  await t.test('with and without blanks', () => {
    const body = 'ping {{ host }} -c {{count}}; echo {{host}} {{\thost\t}}';
    assert.deepEqual(snippetParams(body), ['host', 'count']);
    assert.equal(fillSnippet(body, { host: 'example.org', count: '3' }), 'ping example.org -c 3; echo example.org example.org');
  });
  await t.test('names with CJK ideographs, dashes and underscores', () => {
    assert.deepEqual(snippetParams('{{主机}} {{a-b_1}} {{a b}} {{}} {x}'), ['主机', 'a-b_1']);
  });
  await t.test('a value not given is empty, and values are not read as patterns', () => {
    assert.equal(fillSnippet('[{{a}}][{{b}}]', { a: '$& {{b}}' }), '[$& {{b}}][]');
  });
  await t.test('no parameters', () => {
    assert.deepEqual(snippetParams('ls -la'), []);
  });
});

test('write queue', async (t) => {
  const unexpected = (err: unknown) => assert.fail(`unexpected failure: ${String(err)}`);
  await t.test('text typed during a write goes out with the next one, in order', async () => {
    const writes: string[] = [];
    let release: () => void = () => {};
    const q = new WriteQueue((text) => {
      writes.push(text);
      return writes.length === 1 ? new Promise<void>((r) => (release = r)) : Promise.resolve();
    }, unexpected);
    const first = q.send('a');
    await Promise.resolve();
    q.send('b');
    const last = q.send('c');
    assert.deepEqual(writes, ['a']);
    release();
    await first;
    await last;
    assert.deepEqual(writes, ['a', 'bc']);
  });
  await t.test('a failure is reported and the queue goes on', async () => {
    const errors: unknown[] = [];
    const writes: string[] = [];
    const q = new WriteQueue((text) => {
      writes.push(text);
      return text === 'x' ? Promise.reject(new Error('ZEK_NOT_FOUND: terminal')) : Promise.resolve();
    }, (err) => errors.push(err));
    await q.send('x');
    await q.send('y');
    assert.deepEqual(writes, ['x', 'y']);
    assert.equal(errors.length, 1);
  });
  await t.test('nothing is written without a terminal', async () => {
    const q = new WriteQueue(() => null, unexpected);
    await q.send('lost');
  });
});

test('acknowledgements', async (t) => {
  await t.test('counts taken in during a call go out summed with the next', async () => {
    const calls: number[] = [];
    let release: () => void = () => {};
    const q = new AckQueue((n) => {
      calls.push(n);
      return calls.length === 1 ? new Promise<void>((r) => (release = r)) : Promise.resolve();
    });
    const first = q.send(65536);
    await Promise.resolve();
    void q.send(100);
    const last = q.send(20);
    assert.deepEqual(calls, [65536]);
    release();
    await first;
    await last;
    assert.deepEqual(calls, [65536, 120]);
  });
  await t.test('a refused acknowledgement (the terminal ended) is no error', async () => {
    const calls: number[] = [];
    const q = new AckQueue((n) => {
      calls.push(n);
      return Promise.reject(new Error('ZEK_NOT_FOUND: no such terminal session'));
    });
    await q.send(5);
    await q.send(6);
    assert.deepEqual(calls, [5, 6]);
  });
});
