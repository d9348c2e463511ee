// The workbench page's rules without a document: preferences and scenes,
// the draft document, the start request's lists, the error text of a
// workflow code, the commands a state offers, the acceptance rule, the
// "before" side of a change, the chunked download and the draft saves.

export const scenes = ['coding', 'knowledge', 'support', 'sales', 'video'] as const;
export type Scene = (typeof scenes)[number];
export const viewIds = ['free', 'expert', 'assistant'] as const;
export type View = (typeof viewIds)[number];

export const maxFavorites = 10;

export interface Preferences {
  view: View;
  scene: Scene;
  favorites: Scene[];
}

export function defaultPreferences(): Preferences {
  return { view: 'free', scene: 'coding', favorites: [...scenes] };
}

export function isScene(s: unknown): s is Scene {
  return typeof s === 'string' && (scenes as readonly string[]).includes(s);
}

// The stored preferences with anything unknown replaced by its default.
export function readPreferences(v: unknown): Preferences {
  const d = defaultPreferences();
  if (!v || typeof v !== 'object') return d;
  const o = v as Record<string, unknown>;
  const view = (viewIds as readonly unknown[]).includes(o['view']) ? (o['view'] as View) : d.view;
  const favorites = Array.isArray(o['favorites']) ? (o['favorites'] as unknown[]).filter(isScene) : d.favorites;
  const scene = isScene(o['scene']) ? o['scene'] : d.scene;
  return { view, scene, favorites: favorites.length > 0 ? favorites : d.favorites };
}

// The favourites after a box was ticked or cleared: a new one goes last; an
// eleventh is refused (null).
export function toggleFavorite(list: readonly Scene[], scene: Scene, on: boolean): Scene[] | null {
  if (!on) return list.filter((s) => s !== scene);
  if (list.includes(scene)) return [...list];
  if (list.length >= maxFavorites) return null;
  return [...list, scene];
}

// ---- the draft and the start options

export const defaultMaxCalls = 16;
export const minMaxCalls = 2;
export const maxMaxCalls = 32;

export interface StartOptions {
  checks: string[];
  media: string;
  recipients: string;
  maxCalls: number;
}

export function defaultOptions(): StartOptions {
  return { checks: [], media: '', recipients: '', maxCalls: defaultMaxCalls };
}

export interface DraftParts {
  text: string;
  sources: string;
  options: StartOptions;
}

export function draftDocument(text: string, sources: string, options: StartOptions): string {
  return JSON.stringify({
    schemaVersion: 1,
    text,
    sources,
    options: { checks: options.checks, media: options.media, recipients: options.recipients, maxCalls: options.maxCalls },
  });
}

function readOptions(v: unknown): StartOptions {
  const d = defaultOptions();
  if (!v || typeof v !== 'object' || Array.isArray(v)) return d;
  const o = v as Record<string, unknown>;
  const checks = o['checks'];
  const max = o['maxCalls'];
  return {
    checks: Array.isArray(checks) && checks.every((c) => typeof c === 'string') ? [...(checks as string[])] : d.checks,
    media: typeof o['media'] === 'string' ? o['media'] : d.media,
    recipients: typeof o['recipients'] === 'string' ? o['recipients'] : d.recipients,
    maxCalls: typeof max === 'number' && Number.isFinite(max) ? clampCalls(max) : d.maxCalls,
  };
}

// A stored draft: the JSON document, or any other text taken whole as the
// input text.
export function readDraft(stored: string): DraftParts {
  let doc: unknown;
  try {
    doc = JSON.parse(stored);
  } catch {
    doc = undefined;
  }
  if (doc && typeof doc === 'object' && !Array.isArray(doc)) {
    const o = doc as Record<string, unknown>;
    if (o['schemaVersion'] === 1 && typeof o['text'] === 'string' && typeof o['sources'] === 'string') {
      return { text: o['text'], sources: o['sources'], options: readOptions(o['options']) };
    }
  }
  return { text: stored, sources: '', options: defaultOptions() };
}

export function clampCalls(n: number): number {
  if (!Number.isFinite(n)) return defaultMaxCalls;
  return Math.min(maxMaxCalls, Math.max(minMaxCalls, Math.round(n)));
}

// The lines of a text, trimmed, blank ones dropped.
export function pathLines(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '');
}

// Recipients split at line breaks, commas and semicolons.
export function splitRecipients(text: string): string[] {
  return text
    .split(/[\r\n,;]+/)
    .map((l) => l.trim())
    .filter((l) => l !== '');
}

// ---- errors

// The first workflow code in a message ("P2_" and upper-case letters and
// underscores), or ''.
export function p2Code(message: string): string {
  const m = /P2_[A-Z_]*[A-Z]/.exec(message);
  return m ? m[0] : '';
}

// ---- the workflow as the page reads it

export interface SourceSnap {
  path: string;
  before_sha256?: string;
  content: string | null;
}
export interface Change {
  path: string;
  before_sha256?: string;
  content: string;
}
export interface CheckProgram {
  program: string;
  args: string[] | null;
  timeoutSec?: number;
  sha256?: string;
}
export interface MediaFile {
  path: string;
  size: number;
  kind?: string;
}
export interface BindingRef {
  vendor?: string;
  model: string;
  speed?: string;
  accountId: string;
}
export interface Scope {
  models: BindingRef[] | null;
  checks: CheckProgram[] | null;
  media: MediaFile[] | null;
  mailAccount: string;
  recipients: string[] | null;
  maxCalls: number;
}
export interface Citation {
  path: string;
  sha256: string;
  from: number;
  to: number;
  quote: string;
}
export interface MailDraft {
  to: string[] | null;
  subject: string;
  body: string;
}
export interface Milestone {
  title: string;
  due: string;
  evidence: string;
}
export interface Segment {
  asset: string;
  start: number;
  duration: number;
  caption: string;
}
export interface Outcome {
  summary: string;
  content: string;
  reviewPoints: string[] | null;
  changes: Change[] | null;
  scene: {
    citations: Citation[] | null;
    mail?: MailDraft;
    proposal?: { customer: string; company: string; milestones: Milestone[] | null };
    video?: { segments: Segment[] | null; silent?: boolean };
  };
}
export interface StoredFile {
  name: string;
  sha256: string;
  size: number;
  mime: string;
}
export interface CheckResult {
  program: string;
  args: string[] | null;
  exitCode: number;
  output: string;
  millis: number;
  inputHash: string;
  success: boolean;
}
export interface Fulfillment {
  receiptEvidence: string;
  files: StoredFile[] | null;
  checks: CheckResult[] | null;
  rendered: boolean;
  sent: boolean;
  messageId: string;
  error: string;
}
export interface Artifact {
  version: number;
  instruction: string;
  outcome: Outcome;
  hash: string;
  accepted: boolean;
  applied: boolean;
  receipt?: unknown;
  fulfillment: Fulfillment;
}
export interface Question {
  id: string;
  text: string;
  reason: string;
}
export interface Snapshot {
  protocol: number;
  scope: Scope;
  workMode: string;
  taskId: string;
  scene: string;
  state: string;
  resumeState: string;
  revision: number;
  clarifyRounds: number;
  goal: string;
  brief: { goal: string; deliverables: string[] | null; acceptance: string[] | null };
  questions: Question[] | null;
  sources: SourceSnap[] | null;
  binding: BindingRef;
  artifacts: Artifact[] | null;
  error: string;
  permissionHash: string;
}

export function artifactsOf(s: Snapshot | null): Artifact[] {
  return s?.artifacts ?? [];
}

// The artifact shown for a selected version: that version, else the last.
export function shownArtifact(s: Snapshot | null, version: number): Artifact | undefined {
  const list = artifactsOf(s);
  return list.find((a) => a.version === version) ?? list[list.length - 1];
}

// Whether the shown artifact is the newest one (also when there is none).
export function isNewest(s: Snapshot | null, version: number): boolean {
  const a = shownArtifact(s, version);
  return !a || a.version === artifactsOf(s).length;
}

function hasPendingChanges(a: Artifact): boolean {
  return (a.outcome.changes ?? []).length > 0 && !a.applied;
}

// Whether an artifact may be accepted.
export function mayAccept(s: Snapshot, a: Artifact): boolean {
  if (hasPendingChanges(a)) return false;
  if (s.protocol < 2) return true;
  const f = a.fulfillment;
  const files = f.files ?? [];
  if (files.length === 0 || f.error) return false;
  if (s.scene === 'video' && !f.rendered) return false;
  const checks = s.scope.checks ?? [];
  const results = f.checks ?? [];
  if (results.length !== checks.length || !results.every((r) => r.success)) return false;
  if ((s.scope.recipients ?? []).length > 0 && !f.sent) return false;
  return true;
}

export type CommandKind = 'pause' | 'resume' | 'apply' | 'deliver' | 'check' | 'send' | 'accept' | 'cancel';

export interface Offer {
  kind: CommandKind;
  disabled: boolean;
}

export interface Offers {
  commands: Offer[];
  receipt: boolean; // the mail receipt button
}

// The commands a workflow offers in its state, for the shown version.
export function offeredCommands(s: Snapshot, version: number, busy: boolean): Offers {
  const out: Offer[] = [];
  let receipt = false;
  const add = (kind: CommandKind, disabled = false): void => {
    out.push({ kind, disabled: busy || disabled });
  };
  const state = s.state;
  if (state === 'understanding' || state === 'working' || state === 'delivering') add('pause');
  if (state === 'paused' || state === 'failed') add('resume', s.resumeState === 'delivering');
  if (state === 'review' && isNewest(s, version)) {
    const a = shownArtifact(s, version);
    if (a) {
      if (hasPendingChanges(a)) add('apply');
      if (s.protocol >= 2) {
        const f = a.fulfillment;
        if ((f.files ?? []).length === 0 || f.error) add('deliver');
        const changesDone = (a.outcome.changes ?? []).length === 0 || a.applied;
        if ((s.scope.checks ?? []).length > 0 && changesDone) add('check');
        if ((a.outcome.scene.mail?.to ?? []).length > 0 && !f.sent && !f.messageId) add('send');
        receipt = f.error === 'P2_MAIL_UNKNOWN';
      }
      add('accept', !mayAccept(s, a));
    }
  }
  if (state !== 'applying' && state !== 'completed' && state !== 'cancelled') add('cancel');
  return { commands: out, receipt };
}

// The content a change's path had before it: the source's, overlaid by the
// changes of every applied artifact of a lower version, in version order;
// '' when the path has none.
export function beforeContent(s: Snapshot, version: number, path: string): string {
  let content = (s.sources ?? []).find((x) => x.path === path)?.content ?? '';
  const lower = artifactsOf(s)
    .filter((a) => a.version < version && a.applied)
    .sort((x, y) => x.version - y.version);
  for (const a of lower) {
    for (const c of a.outcome.changes ?? []) {
      if (c.path === path) content = c.content;
    }
  }
  return content;
}

// The version a refresh selects: the newest when the old selection was of
// no snapshot, another task or the newest version; else the old one.
export function nextVersion(prev: Snapshot | null, selected: number, next: Snapshot | null, taskId: string): number {
  const newest = artifactsOf(next).length;
  if (!prev || prev.taskId !== taskId || selected === 0 || selected >= artifactsOf(prev).length) return newest;
  return selected;
}

// ---- files

export function kib(size: number): number {
  return Math.ceil(size / 1024);
}

export function markdownName(scene: string, version: number): string {
  return `ZEK-${scene}-v${version}.md`;
}

export const artifactHashError = 'P2_ARTIFACT_HASH';

export function decodeBase64(text: string): Uint8Array {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// A stored file fetched in pieces from offset 0 up to its recorded size; an
// empty piece, or one that would make the file longer, fails with
// P2_ARTIFACT_HASH. The pieces are joined only by the caller (a Blob).
export async function fetchChunks(size: number, chunk: (offset: number) => Promise<string>): Promise<Uint8Array[]> {
  const parts: Uint8Array[] = [];
  let offset = 0;
  while (offset < size) {
    const bytes = decodeBase64(await chunk(offset));
    if (bytes.length === 0 || offset + bytes.length > size) throw new Error(artifactHashError);
    parts.push(bytes);
    offset += bytes.length;
  }
  return parts;
}

// ---- draft saves

// One draft save in flight per task: edits made meanwhile go out as one
// following save with the latest text, so no older text can land last.
export class DraftSaves {
  private readonly running = new Map<string, Promise<void>>();
  private readonly waiting = new Map<string, string>();

  constructor(
    private readonly save: (taskId: string, text: string) => Promise<void>,
    private readonly failed: (err: unknown) => void,
  ) {}

  push(taskId: string, text: string): void {
    if (this.running.has(taskId)) {
      this.waiting.set(taskId, text);
      return;
    }
    this.run(taskId, text);
  }

  // Resolves once the task has no save running or waiting.
  async settled(taskId: string): Promise<void> {
    while (this.running.has(taskId)) await this.running.get(taskId);
  }

  private run(taskId: string, text: string): void {
    const p = (async () => {
      try {
        await this.save(taskId, text);
      } catch (err) {
        this.failed(err);
      }
    })().finally(() => {
      this.running.delete(taskId);
      const next = this.waiting.get(taskId);
      if (next !== undefined) {
        this.waiting.delete(taskId);
        this.run(taskId, next);
      }
    });
    this.running.set(taskId, p);
  }
}
