// The page's side of the bridge to the program's core, served from the
// page's own origin:
//   - a call is POST /call/<method id> with the arguments as one JSON array;
//     the answer is {"result": value}, {} for a method without result, or
//     {"error": "<the core's error text>"};
//   - core events arrive on the WebSocket /events, one {"name", "data"}
//     object per message, in the order the core emitted them. When the
//     socket drops (the program stops hearing from a page that stopped
//     reading) it is opened again.
// The session cookie that the program set when it opened the page goes
// with every request by itself.

/** A core event as its handlers receive it. */
export interface CoreEvent {
  name: string;
  data: unknown;
}
export type CoreEventHandler = (event: CoreEvent) => void;

interface CallAnswer {
  result?: unknown;
  error?: unknown;
}

/**
 * Calls a bound method by its id with its arguments in the order of its
 * parameters. Resolves with the decoded result (undefined for a method
 * without result); rejects with an Error whose message is the core's error
 * text, whole.
 */
export async function callMethod(method: number, args: readonly unknown[]): Promise<unknown> {
  const res = await fetch(`/call/${method >>> 0}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
    credentials: 'same-origin',
    cache: 'no-store',
  });
  if (!res.ok) throw new Error(`bridge: HTTP ${res.status}`);
  const answer = (await res.json()) as CallAnswer;
  if (typeof answer.error === 'string') throw new Error(answer.error);
  return answer.result;
}

const handlers = new Map<string, CoreEventHandler[]>();
let socket: WebSocket | null = null;
let retryDelay = 250;
let openWaiters: Array<() => void> = [];

function dispatch(message: MessageEvent): void {
  if (typeof message.data !== 'string') return;
  let event: CoreEvent;
  try {
    event = JSON.parse(message.data) as CoreEvent;
  } catch {
    return;
  }
  for (const handler of handlers.get(event.name) ?? []) {
    try {
      handler(event);
    } catch (err) {
      console.error(`handler of ${event.name}`, err);
    }
  }
}

function connect(): void {
  if (socket !== null) return;
  const ws = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/events`);
  socket = ws;
  ws.onopen = () => {
    retryDelay = 250;
    const waiters = openWaiters;
    openWaiters = [];
    for (const w of waiters) w();
  };
  ws.onmessage = dispatch;
  ws.onclose = () => {
    if (socket === ws) socket = null;
    setTimeout(connect, retryDelay);
    retryDelay = Math.min(retryDelay * 2, 5000);
  };
}

/**
 * Subscribes to a core event for the life of the page; the handler gets an
 * object whose `data` member is the event's payload.
 */
export function onEvent(name: string, handler: CoreEventHandler): void {
  const list = handlers.get(name);
  if (list) list.push(handler);
  else handlers.set(name, [handler]);
  connect();
}

/** Resolves once the event socket is open (opening it when needed). */
export function eventsOpen(): Promise<void> {
  connect();
  if (socket !== null && socket.readyState === WebSocket.OPEN) return Promise.resolve();
  return new Promise((resolve) => openWaiters.push(resolve));
}
