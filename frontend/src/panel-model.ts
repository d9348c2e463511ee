// The right panel's rules without a document: which modules each view offers,
// the layout record kept in local storage, and where each open module goes.

export type PanelView = 'chat' | 'md' | 'text';

export const panelModules = {
  chat: ['accounts', 'orch', 'models', 'context', 'reach', 'terminal', 'notes', 'snippets', 'tools', 'cost', 'quota'],
  md: ['outline', 'docinfo', 'export', 'extract', 'quota'],
  text: ['docinfo', 'filter', 'extract', 'quota'],
} as const;

export type ModuleKey = (typeof panelModules)[PanelView][number] | 'settings';

export const moduleIcons: Readonly<Record<ModuleKey, string>> = {
  accounts: 'lock',
  orch: 'split',
  models: 'ai',
  context: 'brief',
  reach: 'flow',
  terminal: 'terminal',
  notes: 'brief',
  snippets: 'plug',
  tools: 'plug',
  cost: 'coin',
  quota: 'coin',
  outline: 'brief',
  docinfo: 'info',
  export: 'download',
  extract: 'arrow',
  filter: 'settings',
  settings: 'settings',
};

export const layoutKey = 'zek.layout.v1';

export interface LayoutEntry {
  open: boolean;
  min: boolean;
}

export type LayoutRecord = Record<string, LayoutEntry>;

// An unknown view counts as the chat.
export function panelView(type: string): PanelView {
  return type === 'md' || type === 'text' ? type : 'chat';
}

// The modules of a view, then settings.
export function viewKeys(view: PanelView): ModuleKey[] {
  return [...panelModules[view], 'settings'];
}

// The record stored as text; absent or unreadable text is an empty record.
// An entry under the old key "remote" moves to "reach" unless "reach" has one.
export function parseLayout(text: string | null): LayoutRecord {
  let parsed: unknown;
  try {
    parsed = text === null ? {} : JSON.parse(text);
  } catch {
    return {};
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return {};
  const record: LayoutRecord = {};
  for (const [key, value] of Object.entries(parsed as Record<string, unknown>)) {
    if (typeof value !== 'object' || value === null) continue;
    const v = value as Record<string, unknown>;
    record[key] = { open: v['open'] === true, min: v['min'] === true };
  }
  if (record['remote']) {
    if (!record['reach']) record['reach'] = record['remote'];
    delete record['remote'];
  }
  return record;
}

// The entry of a module, made on first look-up from the defaults of the view
// current at that moment: the view's first module and quota open, the rest
// closed.
export function layoutEntry(record: LayoutRecord, key: string, view: PanelView): LayoutEntry {
  let entry = record[key];
  if (!entry) {
    const first = panelModules[view][0];
    entry = { open: key === first || key === 'quota', min: false };
    record[key] = entry;
  }
  return entry;
}

export interface Arrangement {
  open: ModuleKey[];
  stack: ModuleKey[];
  dock: ModuleKey[];
}

// Where the open modules of a view go: the stack holds the open modules that
// are not minimised (quota aside), the dock quota when it is open and not
// minimised, then every minimised one.
export function arrange(record: LayoutRecord, view: PanelView): Arrangement {
  const keys = viewKeys(view);
  const open = keys.filter((k) => layoutEntry(record, k, view).open);
  const stack = open.filter((k) => k !== 'quota' && !record[k]!.min);
  const dock: ModuleKey[] = [];
  if (open.includes('quota') && !record['quota']!.min) dock.push('quota');
  for (const k of open) if (record[k]!.min) dock.push(k);
  return { open, stack, dock };
}

// The name of a document's HTML copy: its path (else its title) with the last
// extension of its file name replaced by ".html".
export function htmlCopyName(relOrTitle: string): string {
  const slash = relOrTitle.lastIndexOf('/');
  const dot = relOrTitle.lastIndexOf('.');
  return (dot > slash + 1 ? relOrTitle.slice(0, dot) : relOrTitle) + '.html';
}
