// The rules of the account dialogs without a document: which accounts a
// dialog shows, the CLI chip of a vendor, the order sent when an account
// moves, what a change of the catalogue table saves, the login console's
// output and where a sign-in link is opened.
import type { Account, Model } from '../state';

export interface CLIInfo {
  bin?: string;
  path?: string;
}

export interface VendorStatus {
  id: string;
  name: string;
  color?: string;
  cli?: string;
  cliInfo?: CLIInfo;
  accounts?: number;
  canAdd?: boolean;
  reason?: string;
}

// The accounts a dialog shows for a vendor: those of its channel that are
// not pending, in the page's order.
export function shownAccounts(accounts: readonly Account[], vendor: string, channel: string): Account[] {
  return accounts.filter((a) => a.vendor === vendor && a.channel === channel && !a.pending);
}

export type ChipKey = 'am.cliOk' | 'am.noSub' | 'am.engineOff' | 'am.cliMissing' | 'am.noDriver';

// The chip of a vendor status: its text key, its tooltip, and the program
// name for am.cliMissing.
export function cliChip(s: VendorStatus): { ok: boolean; key: ChipKey; tip: string; bin: string } {
  const bin = s.cliInfo?.bin ?? '';
  if (s.canAdd) return { ok: true, key: 'am.cliOk', tip: s.cliInfo?.path ?? '', bin };
  const reason = s.reason ?? '';
  let key: ChipKey = 'am.noDriver';
  if (reason.includes('subscription')) key = 'am.noSub';
  else if (reason.includes('not connected')) key = 'am.engineOff';
  else if (bin) key = 'am.cliMissing';
  return { ok: false, key, tip: reason, bin };
}

// The vendors the add-account wizard offers.
export function wizardVendors(list: readonly VendorStatus[]): VendorStatus[] {
  return list.filter((v) => v.id !== 'deepseek');
}

// The account ids sent when `id` moves by `step` (-1 up, +1 down): the group
// of its vendor and channel in the page's order with the account swapped
// with its neighbour, then every other account in its present order; null
// when it is at that end of its group (or unknown).
export function reorderIds(accounts: readonly Account[], id: string, step: -1 | 1): string[] | null {
  const me = accounts.find((a) => a.id === id);
  if (!me) return null;
  const group = accounts.filter((a) => a.vendor === me.vendor && a.channel === me.channel).map((a) => a.id);
  const at = group.indexOf(id);
  const to = at + step;
  if (to < 0 || to >= group.length) return null;
  [group[at], group[to]] = [group[to]!, group[at]!];
  return [...group, ...accounts.filter((a) => !group.includes(a.id)).map((a) => a.id)];
}

// The ids of a list swapped at `at` with its neighbour by `step`; null at
// either end.
export function swapped(ids: readonly string[], at: number, step: -1 | 1): string[] | null {
  const to = at + step;
  if (at < 0 || to < 0 || to >= ids.length) return null;
  const out = [...ids];
  [out[at], out[to]] = [out[to]!, out[at]!];
  return out;
}

// The catalogue models an account of the vendor can turn on and off.
export function catalogModels(models: readonly Model[], vendor: string): Model[] {
  return models.filter((m) => m.vendor === vendor && !m.custom);
}

// The default shown: the account's default model when it is enabled, else none ('').
export function shownDefault(a: Account, models: readonly Model[]): string {
  const disabled = new Set(a.disabledModels ?? []);
  const def = a.defaultModel ?? '';
  return def && models.some((m) => m.id === def) && !disabled.has(def) ? def : '';
}

// The speed offered with a model as the default: want when the model
// offers it, else "std" when it does, else its first speed ('' without any).
export function defaultSpeedFor(m: Model | undefined, want: string): string {
  const speeds = m?.speeds ?? [];
  if (want && speeds.includes(want)) return want;
  if (speeds.includes('std')) return 'std';
  return speeds[0] ?? '';
}

export interface ModelsInput {
  accountId: string;
  defaultModel: string;
  defaultSpeed: string;
  disabled: string[];
}

// What a change of the catalogue table saves: the unticked models as
// disabled, the ticked radio's model as default ('' for none) and its
// speed. A default that moved to another model takes the account's
// default speed when that model offers it, else "std", else its first.
export function modelsInput(
  a: Account,
  models: readonly Model[],
  unticked: readonly string[],
  chosen: string,
  shownSpeed: string,
): ModelsInput {
  let speed = '';
  if (chosen) {
    const m = models.find((x) => x.id === chosen);
    speed = chosen === shownDefault(a, models) ? shownSpeed : defaultSpeedFor(m, a.defaultSpeed || 'std');
  }
  return { accountId: a.id, defaultModel: chosen, defaultSpeed: speed, disabled: [...unticked] };
}

// The console's output keeps its last 8000 characters.
export const consoleLimit = 8000;

export function appendOutput(current: string, text: string): string {
  const all = current + text;
  return all.length > consoleLimit ? all.slice(all.length - consoleLimit) : all;
}

// A time as the page shows it: the first 16 characters of its RFC 3339
// text with the "T" as a blank.
export function shortTime(rfc3339: string | undefined): string {
  return (rfc3339 ?? '').slice(0, 16).replace('T', ' ');
}

// Where a sign-in link is opened: the isolated sign-in browser for
// "anthropic" or an account the page does not know, else the page's own
// login window (with the system browser on request).
export function linkRoute(account: Account | undefined): 'isolated' | 'window' {
  return !account || account.vendor === 'anthropic' ? 'isolated' : 'window';
}

// The order of a new user model: the highest of the account's plus one.
export function nextModelOrder(models: readonly Model[], accountId: string): number {
  let top = 0;
  for (const m of models) if (m.accountId === accountId) top = Math.max(top, m.order ?? 0);
  return top + 1;
}

// Whether the start-up document's secret backend protects keys at rest.
export function protectingBackend(backend: string | undefined): boolean {
  return backend === 'dpapi' || backend === 'keyfile';
}
