import assert from 'node:assert/strict';
import { afterEach, mock, test } from 'node:test';
import { callMethod, eventsOpen, onEvent, type CoreEvent } from './bridge';

const realFetch = globalThis.fetch;
afterEach(() => {
  globalThis.fetch = realFetch;
});

function answer(body: string, status = 200): void {
  globalThis.fetch = (async () => new Response(body, { status })) as typeof fetch;
}

test('calls resolve with the result and reject with the core text', async () => {
  answer('{"result":{"a":[1,2]}}');
  assert.deepEqual(await callMethod(1, []), { a: [1, 2] });
  answer('{}');
  assert.equal(await callMethod(1, []), undefined);
  answer('{"result":null}');
  assert.equal(await callMethod(1, []), null);
  answer('{"error":"ZEK_INVALID_ARGUMENT: one\\ntwo"}');
  await assert.rejects(callMethod(1, []), { message: 'ZEK_INVALID_ARGUMENT: one\ntwo' });
  answer('forbidden\n', 403);
  await assert.rejects(callMethod(1, []), { message: 'bridge: HTTP 403' });
});

// A stand-in for the browser's WebSocket that the test drives.
class FakeSocket {
  static last: FakeSocket | null = null;
  static opened = 0;
  static readonly OPEN = 1;
  readyState = 0;
  onopen: (() => void) | null = null;
  onmessage: ((m: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.last = this;
    FakeSocket.opened++;
  }
  open(): void {
    this.readyState = 1;
    this.onopen?.();
  }
  deliver(ev: CoreEvent | string): void {
    this.onmessage?.({ data: typeof ev === 'string' ? ev : JSON.stringify(ev) });
  }
}

test('events reach their handlers in order, and the socket reopens', async () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  const g = globalThis as unknown as Record<string, unknown>;
  g.WebSocket = FakeSocket;
  g.location = { protocol: 'http:', host: '127.0.0.1:4321' };
  const got: string[] = [];
  onEvent('term:out', (ev) => got.push(`a:${JSON.stringify(ev.data)}`));
  onEvent('term:out', () => {
    throw new Error('a broken handler');
  });
  onEvent('term:out', (ev) => got.push(`b:${JSON.stringify(ev.data)}`));
  onEvent('chat:message', (ev) => got.push(`${ev.name}`));
  const sock = FakeSocket.last!;
  assert.equal(sock.url, 'ws://127.0.0.1:4321/events');
  assert.equal(FakeSocket.opened, 1);
  const ready = eventsOpen();
  sock.open();
  await ready;
  const quiet = mock.method(console, 'error', () => {});
  sock.deliver({ name: 'term:out', data: { data: 'x\ufffd' } });
  sock.deliver('not json');
  sock.deliver({ name: 'other', data: 1 });
  sock.deliver({ name: 'chat:message', data: null });
  quiet.mock.restore();
  assert.deepEqual(got, ['a:{"data":"x\ufffd"}', 'b:{"data":"x\ufffd"}', 'chat:message']);

  sock.onclose?.();
  assert.equal(FakeSocket.opened, 1);
  mock.timers.tick(250);
  assert.equal(FakeSocket.opened, 2);
  FakeSocket.last!.open();
  FakeSocket.last!.deliver({ name: 'chat:message', data: 2 });
  assert.deepEqual(got.slice(-1), ['chat:message']);
  mock.timers.reset();
});
