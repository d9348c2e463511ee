// The sidebar's rules that need no document: sizes, icons and kinds of tree
// entries, state dots, the two summaries, and the values of the work-mode
// dialog.
import {
  accountById,
  modeText,
  modelById,
  modelName,
  pageState,
  routeText,
  speedText,
  type Entry,
  type Project,
  type TaskView,
  type WorkModeView,
} from './state';
import { translate, translateWith } from './texts';

// A file size: megabytes or kilobytes with one decimal, else bytes.
export function sizeText(bytes: number): string {
  if (bytes >= 1048576) return `${(bytes / 1048576).toFixed(1)}M`;
  if (bytes >= 1024) return `${(bytes / 1024).toFixed(1)}K`;
  return `${bytes}B`;
}

export function entryIcon(e: Entry): 'folder' | 'brief' | 'table' | 'file' {
  if (e.kind === 'dir') return 'folder';
  if (['json', 'yaml', 'yml', 'xml'].includes(e.ext)) return 'brief';
  if (['xlsx', 'xls', 'csv'].includes(e.ext)) return 'table';
  return 'file';
}

export function entryKind(e: Entry): 'binary' | 'md' | 'text' {
  if (e.kind === 'binary') return 'binary';
  return e.ext === 'md' ? 'md' : 'text';
}

// A tree's entries with its "more" entry for `folder` and `from` replaced by
// the entries that continue the listing there (themselves possibly ending
// in "more" entries); unchanged when that entry is gone.
export function withMore(entries: Entry[], folder: string, from: number, more: Entry[]): Entry[] {
  const at = entries.findIndex((e) => e.kind === 'more' && e.path === folder && e.size === from);
  if (at < 0) return entries;
  return [...entries.slice(0, at), ...more, ...entries.slice(at + 1)];
}

export function stateClass(state: string): 'run' | 'stop' | 'done' | 'arch' {
  if (state === 'running') return 'run';
  if (state === 'stopped') return 'stop';
  if (state === 'done') return 'done';
  return 'arch';
}

export function stateText(state: string): string {
  if (state === 'running') return translate('st.running');
  if (state === 'stopped') return translate('st.stopped');
  if (state === 'done') return translate('st.done');
  return translate('st.archived');
}

// The buttons of a task row, by the task's state.
export type TaskButton = 'unarchive' | 'delete' | 'stop' | 'start' | 'archive';

export function taskButtons(state: string): TaskButton[] {
  if (state === 'archived') return ['unarchive', 'delete'];
  if (state === 'running') return ['stop', 'delete'];
  if (state === 'stopped' || state === 'done') return ['start', 'archive', 'delete'];
  return ['start', 'delete'];
}

// What each state button does: the state it sets, its icon and toast text.
export const taskActions = {
  stop: { state: 'stopped', icon: 'pause', tip: 'tip.stop', done: 'tip.stopped' },
  start: { state: 'running', icon: 'play', tip: 'tip.start', done: 'tip.started' },
  archive: { state: 'archived', icon: 'archive', tip: 'tip.archive', done: 'tip.archived' },
  unarchive: { state: 'stopped', icon: 'reply', tip: 'tip.unarchive', done: 'tip.unarchived' },
} as const;

// The work mode, default route and concurrency shown for a project: from its
// work-mode view once loaded, else from the project (concurrency 2).
export function projectMode(p: Project): { mode: string; route: string; concurrency: number } {
  const v = pageState.wm[p.id];
  return {
    mode: v?.mode ?? p.workMode,
    route: v?.routeDefault ?? p.routeDefault,
    concurrency: v?.concurrency ?? 2,
  };
}

// The project gear's title.
export function projectSummary(p: Project): string {
  const m = modelById(p.mainEngine?.model ?? '');
  const main = p.mainEngine?.model
    ? `${translate('p.mainModel')}  ${modelName(m, p.mainEngine.model)} · ${speedText(p.mainEngine.speed)}`
    : `${translate('p.mainModel')}  ${translate('p.noMainTip')}`;
  const pm = projectMode(p);
  let mode = `${translate('wm.title')}  ${pm.mode} ${modeText(pm.mode)}`;
  if (pm.mode === 'M1') mode += ` · ${routeText(pm.route)} · ${pm.concurrency}`;
  return `${main}\n${mode}`;
}

// The task gear's title.
export function taskSummary(t: TaskView, p: Project | undefined): string {
  const how = t.defaulted ? translate('st.defaulted') : t.inherited ? translate('inherit') : translate('wm.override');
  const b = t.effective;
  const binding = b?.model
    ? [modelName(modelById(b.model), b.model), speedText(b.speed), accountById(b.accountId)?.name ?? b.accountId].join(' · ')
    : '—';
  let text = `${how} · ${binding}`;
  if (p && projectMode(p).mode === 'M1') {
    const route = t.routeOverride || projectMode(p).route || 'eco';
    text += `\n${translate('sw.route')} ${routeText(route)}`;
    if (!t.routeOverride) text += ` · ${translate('wm.inherit')}`;
  }
  return `${text}\n${translate('tip.taskCfg')}`;
}

// The values the work-mode dialog starts from.
export interface WorkModeValues {
  mode: string;
  route: string;
  concurrency: number;
  budgetCap: number;
  subtaskCap: number;
  runningTasks: number;
  affectedTasks: number;
}

export function workModeStart(p: Project, v: WorkModeView | undefined, loadedTasks: number, defaultConcurrency?: number): WorkModeValues {
  return {
    mode: v?.mode ?? p.workMode ?? 'M0',
    route: v?.routeDefault ?? p.routeDefault ?? 'eco',
    concurrency: v?.concurrency ?? p.concurrency ?? defaultConcurrency ?? 2,
    budgetCap: v?.budgetCap ?? p.budgetCap ?? 0,
    subtaskCap: v?.subtaskCap ?? p.subtaskCap ?? 0,
    runningTasks: v?.runningTasks ?? 0,
    affectedTasks: v?.affectedTasks ?? loadedTasks,
  };
}

// The concurrency sent for what was typed: an integer kept between 1 and max;
// 0 or anything that is no number gives 2.
export function typedConcurrency(typed: string, max: number): number {
  const n = Number.parseInt(typed, 10);
  const v = Number.isNaN(n) || n === 0 ? 2 : n;
  return Math.min(max, Math.max(1, v));
}

// A cap sent for what was typed: the number, 0 when it is none, at least 0.
export function typedCap(typed: string): number {
  const n = Number.parseFloat(typed);
  return Number.isNaN(n) ? 0 : Math.max(0, n);
}

// The text of the decision model's state.
export function decisionText(runtime: string): string {
  if (runtime === 'invalid') return translate('wm.decisionInvalid');
  if (runtime.startsWith('tessly-')) return `${translate('wm.decisionTessly')} · ${runtime.slice('tessly-'.length)}`;
  return translate('wm.decisionRules');
}

export function writeScopeText(v: WorkModeView | undefined): string {
  if (v?.writePolicyInvalid) return translate('wm.writeInvalid');
  const paths = v?.writePaths ?? [];
  return paths.length > 0 ? paths.join(' · ') : translate('wm.writeNone');
}

// The task after the active one among the rows, wrapping to the first; the
// first when none is active; '' without rows.
export function nextTaskId(rows: readonly string[], active: string): string {
  if (rows.length === 0) return '';
  const at = rows.indexOf(active);
  return rows[at < 0 ? 0 : (at + 1) % rows.length]!;
}

export function blockRunText(n: number): string {
  return translateWith('wm.blockRun', { n });
}
