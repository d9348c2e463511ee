// Calling the core and hearing its events. Every view calls the core through
// the wrappers of api.ts; these two are the general forms.
import { methodIds, type MethodName } from './api';
import { callMethod, onEvent, type CoreEventHandler } from './bridge';

// Calls a method by its id (or its "Service.Method" name) with its arguments
// in the order of its parameters.
export function callService(method: number | MethodName, ...args: unknown[]): Promise<unknown> {
  return callMethod(typeof method === 'number' ? method : methodIds[method], args);
}

// Subscribes to a core event for the life of the page; the handler receives
// an object whose data member is the payload.
export function onCoreEvent(name: string, handler: CoreEventHandler): void {
  onEvent(name, handler);
}
