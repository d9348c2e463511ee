// The page state: one record held for the life of the page, the records the
// core sends with the members the views read, the shared look-ups over them,
// and the account and speed display helpers.
import type { Message } from './chat-model';
import { translate } from './texts';
import { html, type Html } from './html';
import { emit } from './bus';

export interface Binding {
  vendor: string;
  model: string;
  speed: string;
  accountId: string;
}

export interface LocaleInfo {
  id: string;
  name: string;
}

export interface Bootstrap {
  uiDiagnostics: boolean;
  appVersion: string;
  locale: string;
  htmlLang: string;
  locales: LocaleInfo[];
  theme: string;
  themes: string[];
  dict: Record<string, unknown>;
  compatSet: { version?: string; channel?: string };
  catalogSample: boolean;
  secretBackend: string;
  dataDir: string;
  schemaVersion: number;
  platform: string;
  engineKind: string;
  engineVendors: string[] | null;
  workModes: string[];
  routes: string[];
  maxConcurrency: number;
  defaultConcurrency: number;
}

export interface ProjectDir {
  id: string;
  projectId: string;
  path: string;
  label: string;
  order: number;
}

export interface Project {
  id: string;
  name: string;
  rootPath: string;
  dirs: ProjectDir[] | null;
  mainEngine: Binding;
  workMode: string;
  routeDefault: string;
  concurrency: number;
  budgetCap: number;
  subtaskCap: number;
  egress: string;
}

export interface Subtask {
  id: string;
  taskId: string;
  state: string;
  [member: string]: unknown;
}

export interface TaskView {
  id: string;
  projectId: string;
  title: string;
  state: string;
  routeOverride: string;
  budgetCap: number;
  effective: Binding;
  inherited: boolean;
  defaulted: boolean;
  messages: number;
  collaboration?: Subtask;
  workflowState?: string;
  workflowScene?: string;
}

export interface Entry {
  name: string;
  path: string;
  kind: string;
  ext: string;
  size: number;
  modTime?: string;
  depth: number;
}

export interface DirTree {
  dir: ProjectDir;
  entries: Entry[] | null;
  error: string;
}

export interface IsolationWarning {
  vendor: string;
  item?: string;
  reason: string;
  blocked?: boolean;
}

export interface WorkModeView {
  decisionRuntime: string;
  writePaths: string[] | null;
  writePolicyInvalid: boolean;
  projectId: string;
  mode: string;
  routeDefault: string;
  concurrency: number;
  budgetCap: number;
  subtaskCap: number;
  runningTasks: number;
  affectedTasks: number;
  isolation: IsolationWarning[] | null;
}

export interface Meter {
  kind: string;
  window?: string;
  percent?: number | null;
  used?: number;
  cap?: number;
  left?: number;
  unit?: string;
  resetNote?: string;
  asOf?: string;
}

export interface Account {
  id: string;
  name: string;
  vendor: string;
  channel: string;
  plan?: string;
  health?: string;
  meter?: Meter;
  auth?: { state?: string; detail?: string; checkedAt?: string; verified?: boolean };
  secretHint?: string;
  defaultModel?: string;
  defaultSpeed?: string;
  disabledModels?: string[] | null;
  identity?: string;
  pending?: boolean;
  sample?: boolean;
  order?: number;
}

export interface Vendor {
  id: string;
  name: string;
  color?: string;
  cli?: string;
}

export interface Model {
  id: string;
  short?: string;
  vendor: string;
  name: string;
  contextK?: number;
  priceNote?: string;
  speeds: string[] | null;
  tags?: string[] | null;
  custom?: boolean;
  accountId?: string;
  modelId?: string;
  order?: number;
}

export interface Catalog {
  sample: boolean;
  vendors: Vendor[];
  models: Model[];
  speeds?: string[];
}

// A text file as read (content with line feeds only).
export interface FileDoc {
  path: string;
  content: string;
  eol: string;
  bom: boolean;
  encoding: string;
  size: number;
  modTime: string;
}

// One centre tab: the pinned chat tab or a text file of a project folder.
export interface DocTab {
  id: string;
  type: 'chat' | 'md' | 'text';
  title: string;
  pinned: boolean;
  dirty: boolean;
  projectId?: string;
  dirId?: string;
  rel?: string;
  doc?: FileDoc;
  content?: string;
}

export interface EngineNote {
  state: '' | 'running' | 'orchestrating' | 'failed' | 'stopped';
  lines: string[];
  message: string;
}

export interface PageState {
  boot: Bootstrap | null;
  projects: Project[];
  tasks: Record<string, TaskView[]>;
  trees: Record<string, DirTree[]>;
  openProjects: Set<string>;
  curProject: string;
  curTask: string;
  // The loaded part of the current task's conversation: its latest messages,
  // and earlier pages once the chat view asked for them.
  messages: Message[];
  accounts: Account[];
  catalog: Catalog;
  models: Model[];
  docs: DocTab[];
  activeDoc: string;
  docMode: 'edit' | 'preview' | 'split';
  wm: Record<string, WorkModeView>;
  orch: unknown;
  trail: unknown[];
  ledger: unknown;
  engine: EngineNote;
  // The composer's egress state (EgressService), once it has arrived.
  egress: Record<string, unknown> | null;
}

export function chatTab(): DocTab {
  return { id: 'chat', type: 'chat', title: '', pinned: true, dirty: false };
}

export const pageState: PageState = {
  boot: null,
  projects: [],
  tasks: {},
  trees: {},
  openProjects: new Set(),
  curProject: '',
  curTask: '',
  messages: [],
  accounts: [],
  catalog: { sample: false, vendors: [], models: [] },
  models: [],
  docs: [chatTab()],
  activeDoc: 'chat',
  docMode: 'preview',
  wm: {},
  orch: null,
  trail: [],
  ledger: null,
  engine: { state: '', lines: [], message: '' },
  egress: null,
};

// ---- look-ups ----

export function projectById(id: string): Project | undefined {
  return pageState.projects.find((p) => p.id === id);
}

export function taskById(id: string): TaskView | undefined {
  if (!id) return undefined;
  for (const list of Object.values(pageState.tasks)) {
    const t = list.find((x) => x.id === id);
    if (t) return t;
  }
  return undefined;
}

export function currentTask(): TaskView | undefined {
  return taskById(pageState.curTask);
}

export function currentProject(): Project | undefined {
  return projectById(pageState.curProject);
}

export function activeDocument(): DocTab {
  return pageState.docs.find((d) => d.id === pageState.activeDoc) ?? pageState.docs[0]!;
}

export function modelById(id: string): Model | undefined {
  if (!id) return undefined;
  return pageState.models.find((m) => m.id === id) ?? pageState.catalog.models.find((m) => m.id === id);
}

export function vendorById(id: string): Vendor | undefined {
  return pageState.catalog.vendors.find((v) => v.id === id);
}

export function accountById(id: string): Account | undefined {
  return pageState.accounts.find((a) => a.id === id);
}

export function modelName(m: Model | undefined, id = ''): string {
  return m?.name || m?.id || id || '—';
}

export function vendorColor(id: string): string {
  return vendorById(id)?.color || 'var(--fg-muted)';
}

// The models an account can run: its own user models (not for "sub"
// accounts) sorted by order, else the catalogue models of its vendor that are
// neither custom nor disabled on it.
export function usableModels(a: Account): Model[] {
  if (a.channel !== 'sub') {
    const own = pageState.models.filter((m) => m.accountId === a.id);
    if (own.length > 0) return [...own].sort((x, y) => (x.order ?? 0) - (y.order ?? 0));
  }
  const disabled = new Set(a.disabledModels ?? []);
  return pageState.catalog.models.filter((m) => m.vendor === a.vendor && !m.custom && !disabled.has(m.id));
}

// The speed used with a model: want when the model offers it, else "std",
// else its first speed ("std" when it lists none).
export function fitSpeed(m: Model, want: string): string {
  const speeds = m.speeds ?? [];
  if (speeds.includes(want)) return want;
  if (speeds.includes('std') || speeds.length === 0) return 'std';
  return speeds[0]!;
}

// The binding an account runs on when nothing else is chosen.
export function defaultBinding(a: Account): { model: Model; speed: string } | undefined {
  const usable = usableModels(a);
  const model = usable.find((m) => m.id === a.defaultModel) ?? usable[0];
  if (!model) return undefined;
  return { model, speed: fitSpeed(model, a.defaultSpeed || 'std') };
}

// ---- display helpers ----

export const speedOrder = ['fast', 'std', 'deep'] as const;

export function speedIcon(speed: string): 'spd_fast' | 'spd_std' | 'spd_deep' {
  return speed === 'fast' ? 'spd_fast' : speed === 'deep' ? 'spd_deep' : 'spd_std';
}

export function speedText(speed: string): string {
  if (speed === 'fast') return translate('sp.fast');
  if (speed === 'std') return translate('sp.std');
  return translate('sp.deep');
}

export function speedDescription(speed: string): string {
  if (speed === 'fast') return translate('sp.fastD');
  if (speed === 'std') return translate('sp.stdD');
  return translate('sp.deepD');
}

export function channelBadge(channel: string): Html {
  if (channel === 'sub') return html`<span class="chb sub" title="${translate('ch.subTip')}">${translate('ch.sub')}</span>`;
  return html`<span class="chb api" title="${translate('ch.apiTip')}">${translate('ch.api')}</span>`;
}

export function authState(a: Account): string {
  return a.auth?.state || 'unknown';
}

export function authBadge(a: Account): Html | '' {
  const state = authState(a);
  if (state === 'unknown' && !a.auth?.checkedAt) return '';
  const cls = state === 'logged_in' ? 'ok' : state === 'unknown' ? 'unk' : 'bad';
  const text = translate(`am.state.${state}`);
  return html`<span class="authb ${cls}" title="${a.auth?.detail ?? ''}">${text}</span>`;
}

// Why an account cannot be chosen, or '' when it can.
export function blockedReason(a: Account): string {
  if (a.health === 'down') return translate('quota.exhausted');
  const state = authState(a);
  if (state === 'logged_out') return translate('acct.loggedOutTip');
  if (state === 'no_cli') return translate('acct.noCliTip');
  return '';
}

// The number formats by language (making one is costly; the quota texts
// are drawn often).
const numberFormats = new Map<string, Intl.NumberFormat>();

function numberText(n: number | undefined): string {
  const locale = pageLocaleTag();
  let f = numberFormats.get(locale);
  if (!f) {
    f = new Intl.NumberFormat(locale);
    numberFormats.set(locale, f);
  }
  return f.format(n ?? 0);
}

function plain(v: unknown): string {
  return v === undefined || v === null ? '' : String(v);
}

export function quotaText(a: Account): string {
  if (a.health === 'down') return translate('quota.exhausted');
  const m = a.meter;
  switch (m?.kind) {
    case 'unsupported':
      return translate('quota.unsupported');
    case 'unknown':
      return '—';
    case 'window': {
      const pct = m.percent === undefined || m.percent === null ? '—' : `${m.percent}%`;
      return `${plain(m.window)} ${translate('quota.window')} ${pct} · ${translate('quota.reset')} ${plain(m.resetNote)}`;
    }
    case 'spend':
      return `${plain(m.unit)}${numberText(m.used)} / ${plain(m.unit)}${numberText(m.cap)}`;
    case 'credits':
      return `${plain(m.window)} ${plain(m.used)} / ${plain(m.cap)} ${plain(m.unit)} · ${translate('quota.reset')} ${plain(m.resetNote)}`;
    case 'balance':
      return `${translate('quota.balance')} ${plain(m.unit)}${plain(m.left)} / ${plain(m.unit)}${plain(m.cap)}`;
    default:
      return '—';
  }
}

function clampPct(v: number): number {
  return Math.min(100, Math.max(0, v));
}

// What is left of an account's quota in percent, or undefined without a reading.
export function quotaLeft(a: Account): number | undefined {
  if (a.health === 'down') return 0;
  const m = a.meter;
  switch (m?.kind) {
    case 'window':
      return m.percent === undefined || m.percent === null ? undefined : clampPct(100 - m.percent);
    case 'spend':
    case 'credits':
      if (!m.cap || m.cap <= 0) return undefined;
      return clampPct(Math.round(100 - ((m.used ?? 0) / m.cap) * 100));
    case 'balance':
      if (!m.cap || m.cap <= 0) return undefined;
      return clampPct(Math.round(((m.left ?? 0) / m.cap) * 100));
    default:
      return undefined;
  }
}

export function quotaLevel(left: number | undefined): '' | 'low' | 'crit' {
  if (left === undefined) return '';
  if (left < 15) return 'crit';
  if (left < 40) return 'low';
  return '';
}

export function compactCount(n: number): string {
  if (n >= 1000) return `${(n / 1000).toFixed(1)}k`;
  return String(n);
}

// The language tag used for numbers and times: "en-US", "ja-JP" or "zh-CN".
export function pageLocaleTag(): string {
  const locale = pageState.boot?.locale ?? 'zh';
  return locale === 'en' ? 'en-US' : locale === 'ja' ? 'ja-JP' : 'zh-CN';
}

// A time of day, 24-hour, with seconds, for the current locale.
export function timeOfDay(d: Date): string {
  return d.toLocaleTimeString(pageLocaleTag(), { hour12: false, hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

export function routeText(route: string): string {
  if (route === 'fast') return translate('r.fast');
  if (route === 'acc') return translate('r.acc');
  return translate('r.eco');
}

export function routeDescription(route: string): string {
  if (route === 'fast') return translate('r.fastD');
  if (route === 'acc') return translate('r.accD');
  return translate('r.ecoD');
}

export function modeText(mode: string): string {
  return mode === 'M1' ? translate('wm.m1') : translate('wm.m0');
}

// The desktop shell named in the status line and the About dialog.
export const shellLabel = 'WebKitGTK 4.1';

// The engine named in the status line: the vendors of the CLI engine ("—"
// for none), else the engine's kind.
export function engineKindText(b: Bootstrap): string {
  if (b.engineKind !== 'cli') return b.engineKind;
  const vendors = b.engineVendors ?? [];
  return vendors.length > 0 ? vendors.join(', ') : '—';
}

// ---- changes of the page state ----
//
// The views change the page state only through these functions. Each change
// is announced on the bus as "state:" and the member's name: with the new
// value for a member of the whole page, with the project id for a member kept
// per project ("state:tasks", "state:trees", "state:wm", "state:openProjects").

// Replaces a member of the page state.
export function setState<K extends keyof PageState>(key: K, value: PageState[K]): void {
  pageState[key] = value;
  emit(`state:${key}`, value);
}

type ProjectMember = 'tasks' | 'trees' | 'wm';

// Replaces one project's part of a member kept per project.
export function setProjectState<K extends ProjectMember>(key: K, projectId: string, value: PageState[K][string]): void {
  pageState[key][projectId] = value;
  emit(`state:${key}`, projectId);
}

// Expands or collapses a project in the sidebar.
export function setProjectOpen(projectId: string, open: boolean): void {
  if (open) pageState.openProjects.add(projectId);
  else pageState.openProjects.delete(projectId);
  emit('state:openProjects', projectId);
}
