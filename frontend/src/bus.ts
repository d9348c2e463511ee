// The page bus: views tell each other what changed. Handlers are added for
// the life of the page and run synchronously, in the order they were added.

type Handler = (payload: any) => void;

const handlers = new Map<string, Handler[]>();

// Adds a handler of an event.
export function on(event: string, handler: Handler): void {
  const list = handlers.get(event);
  if (list) list.push(handler);
  else handlers.set(event, [handler]);
}

// Calls every handler of event with payload before it returns. A handler that
// throws does not keep the later ones from running.
export function emit(event: string, payload?: unknown): void {
  for (const handler of handlers.get(event) ?? []) {
    try {
      handler(payload);
    } catch (err) {
      console.error(`bus handler of ${event}`, err);
    }
  }
}
