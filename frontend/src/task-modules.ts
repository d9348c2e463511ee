// The right panel's modules that work on the current task or the machine:
// the task's private note and the network reach check.
import { NoteService, ReachService, type ReachReport } from './api';
import { emit, on } from './bus';
import { registerModule } from './panel';
import { currentTask } from './state';
import { escapeHtml, translate } from './texts';
import { failureToast, iconHtml } from './ui';

// ---- notes ----

// Saved this long after the last input.
const noteDelay = 600;

// The note of one task as the page holds it.
let note: { taskId: string; text: string } | null = null;
let noteTimer: ReturnType<typeof setTimeout> | undefined;

// Saves the text typed for a task; the cache takes what the core returns
// while it still belongs to that task.
function saveNote(taskId: string, text: string): void {
  NoteService.Save(taskId, text)
    .then((n) => {
      if (note?.taskId === taskId && note.text === text) note.text = String(n['text'] ?? text);
    })
    .catch((err: unknown) => failureToast(err));
}

// Saves a pending note at once (before its task is left).
function flushNote(): void {
  if (noteTimer === undefined || !note) return;
  clearTimeout(noteTimer);
  noteTimer = undefined;
  saveNote(note.taskId, note.text);
}

function drawNotes(): string {
  const t = currentTask();
  if (!t) return `<div class="empty">${escapeHtml(translate('sb.noTask'))}</div>`;
  const mine = note?.taskId === t.id;
  return (
    `<textarea id="noteBox" class="note-box" rows="8" placeholder="${escapeHtml(translate('note.ph'))}"${mine ? '' : ' disabled'}>${escapeHtml(mine ? note!.text : '')}</textarea>` +
    `<div class="note">${escapeHtml(translate('note.hint'))}</div>`
  );
}

function bindNotes(body: HTMLElement): void {
  const t = currentTask();
  const box = body.querySelector<HTMLTextAreaElement>('#noteBox');
  if (!t || !box) return;
  if (note?.taskId !== t.id) {
    const taskId = t.id;
    NoteService.Get(taskId)
      .then((n) => {
        if (currentTask()?.id !== taskId) return;
        note = { taskId, text: String(n['text'] ?? '') };
        emit('panel:refresh');
      })
      .catch(() => {});
    return;
  }
  const taskId = t.id;
  box.addEventListener('input', () => {
    if (note?.taskId !== taskId) return;
    note.text = box.value;
    clearTimeout(noteTimer);
    noteTimer = setTimeout(() => {
      noteTimer = undefined;
      saveNote(taskId, box.value);
    }, noteDelay);
  });
  box.addEventListener('blur', () => {
    if (note?.taskId !== taskId) return;
    clearTimeout(noteTimer);
    noteTimer = undefined;
    saveNote(taskId, box.value);
  });
}

// ---- reach ----

let report: ReachReport | null = null;
let checking = false;

interface ReachResult {
  name: string;
  url: string;
  state: string;
  code: number;
  ms: number;
  detail: string;
  reason: string;
}

function drawReach(): string {
  const at = report?.['checkedAt'] ? String(report['checkedAt']).replace('T', ' ').slice(0, 16) : translate('net.never');
  let out = `<div class="qhead"><span>${escapeHtml(at)}</span><button class="ibtn" id="netCheck" title="${escapeHtml(translate('net.check'))}" aria-label="${escapeHtml(translate('net.check'))}">${iconHtml('history')}</button></div>`;
  if (checking) out += `<div class="note"><span class="dotpulse"></span> ${escapeHtml(translate('net.checking'))}</div>`;
  if (!report) return out + (checking ? '' : `<div class="note">${escapeHtml(translate('net.hint'))}</div>`);
  const results = (report['results'] ?? []) as ReachResult[];
  out += `<div class="note">${escapeHtml(`${translate('net.summary')}：${String(report['ok'] ?? 0)} ${translate('net.ok')} · ${String(report['blocked'] ?? 0)} ${translate('net.blocked')}`)}</div>`;
  for (const r of results) {
    const cls = r.state === 'ok' ? 'ok' : r.state === 'blocked' ? 'bad' : 'warn';
    const right = r.state === 'ok' ? `${r.code} · ${r.ms}ms` : r.detail || r.reason || '';
    out += `<div class="kv reach-row"><span><i class="rdot ${cls}"></i><span title="${escapeHtml(r.url)}">${escapeHtml(r.name)}</span></span><small>${escapeHtml(right)}</small></div>`;
  }
  const proxy = (report['proxy'] ?? {}) as { https?: string; http?: string; noProxy?: string };
  const via = proxy.https || proxy.http;
  out += `<div class="note">${escapeHtml(via ? `${translate('net.proxy')} ${via}${proxy.noProxy ? ` · ${translate('net.noProxy')} ${proxy.noProxy}` : ''}` : translate('net.noProxySet'))}</div>`;
  return out;
}

async function checkReach(): Promise<void> {
  if (checking) return;
  checking = true;
  emit('panel:refresh');
  try {
    report = await ReachService.Check();
  } catch (err) {
    failureToast(err);
  } finally {
    checking = false;
    emit('panel:refresh');
  }
}

export function startTaskModules(): void {
  registerModule('notes', { draw: drawNotes, bind: bindNotes });
  registerModule('reach', {
    draw: drawReach,
    bind: (body) => body.querySelector('#netCheck')!.addEventListener('click', () => void checkReach()),
  });
  on('task:select', () => {
    flushNote();
    note = null;
  });
}
