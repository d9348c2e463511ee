// The right panel's modules that work on the current task or the machine:
// the task's private note and the network reach check.
import { NoteService, OrchestrationService, ReachService, SnippetService, type ReachReport } from './api';
import { insertSnippet, loadSnippets, snippets, type Snippet } from './composer';
import { emit, on } from './bus';
import { registerModule } from './panel';
import { accountById, currentProject, currentTask, modelById, modelName, pageState, routeText, vendorColor } from './state';
import { amount, costDiff, failureClass, gateNumber, gateRow, type Gate } from './task-model';
import { html, type Html, type HtmlValue } from './html';
import { translate } from './texts';
import { failureToast, iconHtml, iconToast, openDialog } from './ui';

function empty(key: 'sb.noTask' | 'cost.none' | 'cost.noCf' | 'orch.m0' | 'orch.noRun'): Html {
  return html`<div class="note">${translate(key)}</div>`;
}

// ---- round ----

interface Run {
  id: string;
  seq: number;
  route: string;
  state: string;
  paused: boolean;
  failure: string;
}

interface SubtaskRow {
  id: string;
  state: string;
  title: string;
  visibleTaskId: string;
  role: string;
  attempt: number;
  dependsOn: string[] | null;
  binding: { vendor: string; model: string; accountId: string };
  budgetCap: number;
  timeoutSec: number;
  failureKind: string;
  failureMsg: string;
}

interface Gates {
  concurrency: Gate;
  project: Gate;
  task: Gate;
  subtaskCap: number;
  currency: string;
  tier: string;
  uncovered: number;
}

interface RoundStatus {
  active: boolean;
  run: Run | null;
  gates: Gates | null;
  isolation: Array<{ vendor: string; reason: string }> | null;
  subtasks: SubtaskRow[] | null;
}

const queueState: Readonly<Record<string, 'orch.q.run' | 'orch.q.done' | 'orch.q.fail' | 'orch.q.cancel'>> = {
  running: 'orch.q.run',
  done: 'orch.q.done',
  failed: 'orch.q.fail',
  cancelled: 'orch.q.cancel',
};

function gateLine(label: string, g: Gate, currency = ''): Html {
  const { percent, text } = gateRow(g, currency);
  return (
    html`<div class="gate-row${g.closed ? ' closed' : ''}"><div class="kv"><span>${label}</span><small>${text}</small></div><div class="qbar"><i style="width:${percent}%"></i></div></div>`
  );
}

function drawOrch(): Html {
  const t = currentTask();
  if (!t) return empty('sb.noTask');
  if ((pageState.wm[t.projectId]?.mode || 'M0') !== 'M1') return empty('orch.m0');
  const st = pageState.orch as RoundStatus | null;
  if (!st?.run) return empty('orch.noRun');
  const run = st.run;
  // The round stays in memory for a moment after its last state is stored:
  // a finished round offers no controls even while the status still calls
  // it active (no later event would take them away).
  const live = st.active && run.state !== 'done' && run.state !== 'failed' && run.state !== 'cancelled';
  const out: HtmlValue[] = [html`<div class="card"><div class="kv"><span>${translate('trail.round.of')} ${run.seq} · <span class="rdot route-${run.route}"></span>${routeText(run.route)}</span><b>${translate(`orch.state.${run.state}` as 'orch.state.idle')}${run.paused ? ' · ⏸' : ''}</b></div>`];
  if (run.failure) out.push(html`<div class="orch-warn">${translate(failureClass(run.failure))}<pre>${run.failure}</pre></div>`);
  if (live) out.push(html`<button class="btn" id="orchPause">${translate(run.paused ? 'orch.resume' : 'orch.pause')}</button>`);
  if (run.paused) out.push(html`<div class="note">${translate('orch.paused')}</div>`);
  out.push(html`</div>`);
  const g: Gates = st.gates ?? {
    concurrency: { used: 0, cap: currentProject()?.concurrency || 2, closed: false },
    project: { used: 0, cap: 0, closed: false },
    task: { used: 0, cap: 0, closed: false },
    subtaskCap: 0,
    currency: '',
    tier: '',
    uncovered: 0,
  };
  out.push(html`<div class="rp-sec">${translate('orch.gates')}</div>`);
  out.push(gateLine(translate('orch.gateC'), g.concurrency));
  out.push(gateLine(`${translate('orch.gateB')} · ${translate('m.project')}`, g.project, g.currency));
  out.push(gateLine(`${translate('orch.gateB')} · ${translate('m.task')}`, g.task, g.currency));
  out.push(html`<div class="note">${translate('orch.subCap')} ${g.subtaskCap ? gateNumber(g.subtaskCap) : '∞'} · <span title="${translate('cost.estTip')}">${g.tier || 'local_est'}</span>${g.uncovered ? html` · ${g.uncovered} ${translate('cost.uncovered')}` : ''}</div>`);
  if (st.isolation?.length) {
    out.push(html`<div class="rp-sec">${translate('orch.isolation')}</div><div class="orch-warn">`);
    out.push(html`${st.isolation.map((w) => html`<div>⚠ <b>${w.vendor}</b> · ${w.reason}</div>`)}`);
    out.push(html`</div>`);
  }
  const subs = st.subtasks ?? [];
  out.push(html`<div class="rp-sec">${translate('orch.queue')} ${subs.length || '—'}</div>`);
  const passTag = translate('trail.pass').replace('PASS', '').trim() || 'verify';
  for (const s of subs) {
    const m = modelById(s.binding.model);
    out.push(html`<div class="qitem st-${s.state}" data-sub="${s.id}"><div class="kv"><span><small>${translate(queueState[s.state] ?? 'orch.q.queued')}</small> `);
    out.push(s.visibleTaskId ? html`<button class="linkbtn" data-task="${s.visibleTaskId}">${s.title}</button>` : html`${s.title}`);
    if (s.role === 'verify') out.push(html` <span class="tag">${passTag}</span>`);
    out.push(html`</span><small>#${s.attempt}</small></div>`);
    if (s.dependsOn?.length) out.push(html`<div class="note">${translate('m1.dependencies')} ${s.dependsOn.join(', ')}</div>`);
    out.push(html`<div class="note"><span class="vdot" style="background:${vendorColor(s.binding.vendor)}"></span>${m ? modelName(m, s.binding.model) : '—'} · ${accountById(s.binding.accountId)?.name ?? s.binding.accountId} · ${gateNumber(s.budgetCap)} · ${s.timeoutSec}s</div>`);
    if (s.state === 'failed') out.push(html`<div class="note bad">${s.failureKind}: ${s.failureMsg}</div>`);
    if (live && (s.state === 'queued' || s.state === 'running')) out.push(html`<button class="btn" data-cancel="${s.id}">${translate('orch.cancel')}</button>`);
    if (live && (s.state === 'failed' || s.state === 'cancelled')) out.push(html`<button class="btn" data-retry="${s.id}">${translate('orch.retry')}</button>`);
    out.push(html`</div>`);
  }
  out.push(html`<div class="rp-sec">${translate('orch.rules')}</div><div class="note">${translate('orch.stopMain')}</div>`);
  return html`${out}`;
}

function bindOrch(body: HTMLElement): void {
  const st = pageState.orch as RoundStatus | null;
  const run = st?.run;
  for (const b of body.querySelectorAll<HTMLElement>('[data-task]')) b.addEventListener('click', () => emit('task:select', b.dataset['task']));
  body.querySelector('#orchPause')?.addEventListener('click', () => {
    if (!run) return;
    (run.paused ? OrchestrationService.Resume(run.id) : OrchestrationService.Pause(run.id)).then(() => emit('orch:refresh')).catch((err: unknown) => failureToast(err));
  });
  for (const b of body.querySelectorAll<HTMLElement>('[data-cancel]')) {
    b.addEventListener('click', () => {
      openDialog({
        title: html`${translate('orch.cancel')}`,
        msg: html`${translate('orch.confirmCancel')}`,
        actions: [
          { label: translate('wm.cancel') },
          {
            label: translate('orch.cancel'),
            cls: 'danger',
            onClick: () => {
              OrchestrationService.Cancel(b.dataset['cancel']!)
                .then(() => {
                  iconToast('close', html`${translate('orch.canceled')}`);
                  emit('orch:refresh');
                })
                .catch((err: unknown) => failureToast(err));
            },
          },
        ],
      });
    });
  }
  for (const b of body.querySelectorAll<HTMLElement>('[data-retry]')) {
    b.addEventListener('click', () => {
      OrchestrationService.Retry(b.dataset['retry']!)
        .then(() => {
          iconToast('history', html`${translate('orch.retried')}`);
          emit('orch:refresh');
        })
        .catch((err: unknown) => failureToast(err));
    });
  }
}

// ---- cost ----

interface LedgerLine {
  role: string;
  subtaskId: string;
  binding: { vendor: string; model: string };
  tokensIn: number;
  tokensOut: number;
  route: string;
  tier: string;
  amount: number;
  currency: string;
}

interface Ledger {
  lines: LedgerLine[] | null;
  totals: Array<{ currency: string; amount: number; entries: number }> | null;
  unknown: number;
  counterfactual: { allOnLeadEst: number; actualEst: number; diff: number; currency: string; note: string; uncovered: number } | null;
}

function drawCost(): Html {
  if (!currentTask()) return empty('sb.noTask');
  const l = pageState.ledger as Ledger | null;
  const lines = l?.lines ?? [];
  if (!l || lines.length === 0) return empty('cost.none');
  const out: HtmlValue[] = [html`<div class="rp-sec">${translate('cost.total')}</div><div class="card">`];
  for (const t of l.totals ?? []) out.push(html`<div class="kv"><span>${t.currency}</span><b>${amount(t.amount)} (${t.entries})</b></div>`);
  if (l.unknown) out.push(html`<div class="kv"><span>${translate('cost.unknown')}</span><b>${l.unknown}</b></div>`);
  out.push(html`</div>`);
  const cf = l.counterfactual;
  if (cf) {
    const d = costDiff(cf.diff);
    out.push(html`<div class="rp-sec">${translate('cost.vsMain')} <span class="tag" title="${cf.note}">${translate('cost.est')}</span></div><div class="card"><div class="kv"><span>${translate('cost.vsMain')}</span><b>${amount(cf.allOnLeadEst)} ${cf.currency}</b></div><div class="kv"><span>${translate('cost.actual')}</span><b>${amount(cf.actualEst)} ${cf.currency}</b></div><div class="kv"><span>${translate('cost.diff')}</span><b class="${d.good ? 'good' : 'bad'}" id="costDiff">${d.sign}${d.value} ${cf.currency}</b></div><div class="note">${translate('cost.estTip')}${cf.uncovered ? html` ${cf.uncovered} ${translate('cost.uncovered')}` : ''}</div></div>`);
  } else {
    out.push(empty('cost.noCf'));
  }
  out.push(html`<div class="rp-sec">${translate('cost.split')} ${lines.length}</div>`);
  for (const x of lines) {
    const name = x.role === 'lead' ? translate('cost.main') : x.subtaskId ? x.subtaskId.slice(-8) : x.role;
    const m = modelById(x.binding.model);
    out.push(html`<div class="qitem"><div class="kv"><span><span class="vdot" style="background:${vendorColor(x.binding.vendor)}"></span>${name} · ${modelName(m, x.binding.model)}</span><b>${x.tier === 'unknown' ? '—' : html`${amount(x.amount)} ${x.currency}`}</b></div><div class="note">${x.tokensIn}→${x.tokensOut} tok · ${x.route ? html`${routeText(x.route)} · ` : ''}<span title="${translate('cost.estTip')}">${x.tier}</span></div></div>`);
  }
  return html`${out}`;
}

// ---- snippets ----

function drawSnippets(): Html {
  const out: HtmlValue[] = [];
  for (const sn of snippets) {
    out.push(html`<div class="qitem snip" data-snip="${sn.id}"><div class="kv"><span><b>${sn.title}</b>${sn.projectId ? html` <span class="tag">${translate('sn.thisProject')}</span>` : ''}</span><span><button class="btn" data-act="insert">${translate('sn.insert')}</button><button class="ibtn" data-act="edit" title="${translate('dlg.save')}">✎</button><button class="ibtn" data-act="delete" title="${translate('dlg.delete')}">×</button></span></div><pre class="snip-body">${sn.body}</pre></div>`);
  }
  if (snippets.length === 0) out.push(html`<div class="note">${translate('sn.none')}</div>`);
  out.push(html`<button class="btn" id="snNew">${translate('sn.new')}…</button><div class="note">${translate('sn.hint')}</div>`);
  return html`${out}`;
}

function editSnippet(sn: Snippet | null): void {
  const d = openDialog({
    title: html`${translate(sn ? 'sn.edit' : 'sn.new')}`,
    msg:
      html`<form class="prompt-form"><label class="pf-row"><span>${translate('sn.title')}</span><input id="snT" value="${sn?.title ?? ''}" autocomplete="off"></label><label class="pf-row"><span>${translate('sn.body')}</span><textarea id="snB" rows="6">${sn?.body ?? ''}</textarea></label><label class="pf-check"><input type="checkbox" id="snP"${sn?.projectId ? ' checked' : ''}> ${translate('sn.onlyHere')}</label></form>`,
    onMount: (pop) => pop.querySelector<HTMLInputElement>('#snT')?.focus(),
    actions: [
      { label: translate('dlg.cancel') },
      {
        label: translate('dlg.save'),
        cls: 'primary',
        onClick: () => {
          const pop = d.popover;
          const record = {
            ...(sn ?? { id: '', order: 0, uses: 0, createdAt: '', updatedAt: '' }),
            title: pop.querySelector<HTMLInputElement>('#snT')!.value.trim(),
            body: pop.querySelector<HTMLTextAreaElement>('#snB')!.value,
            projectId: pop.querySelector<HTMLInputElement>('#snP')!.checked ? pageState.curProject : '',
          };
          SnippetService.Save(record as unknown as Parameters<typeof SnippetService.Save>[0])
            .then(async () => {
              await loadSnippets();
              iconToast('save', html`${translate('sn.saved')}`);
            })
            .catch((err: unknown) => failureToast(err));
        },
      },
    ],
  });
}

function bindSnippets(body: HTMLElement): void {
  body.querySelector('#snNew')?.addEventListener('click', () => editSnippet(null));
  for (const row of body.querySelectorAll<HTMLElement>('[data-snip]')) {
    const sn = snippets.find((x) => x.id === row.dataset['snip']);
    if (!sn) continue;
    row.querySelector('[data-act="insert"]')!.addEventListener('click', () => insertSnippet(sn));
    row.querySelector('[data-act="edit"]')!.addEventListener('click', () => editSnippet(sn));
    row.querySelector('[data-act="delete"]')!.addEventListener('click', () => {
      openDialog({
        title: html`${translate('sn.delTitle')}`,
        msg: html`<b>${sn.title}</b>？`,
        actions: [
          { label: translate('dlg.cancel') },
          {
            label: translate('dlg.delete'),
            cls: 'danger',
            onClick: () => {
              SnippetService.Delete(sn.id)
                .then(() => loadSnippets())
                .catch((err: unknown) => failureToast(err));
            },
          },
        ],
      });
    });
  }
}

// ---- notes ----

// Saved this long after the last input.
const noteDelay = 600;

// The note of one task as the page holds it.
let note: { taskId: string; text: string } | null = null;
let noteTimer: ReturnType<typeof setTimeout> | undefined;

// Saves still on their way: a note is loaded only after them, so a quick
// switch back to a task reads what was typed for it.
let saving: Promise<void> = Promise.resolve();

// Saves the text typed for a task; the cache takes what the core returns
// while it still belongs to that task.
function saveNote(taskId: string, text: string): void {
  saving = saving.then(() =>
    NoteService.Save(taskId, text)
      .then((n) => {
        if (note?.taskId === taskId && note.text === text) note.text = String(n['text'] ?? text);
      })
      .catch((err: unknown) => void failureToast(err)),
  );
}

// Saves a pending note at once (before its task is left).
function flushNote(): void {
  if (noteTimer === undefined || !note) return;
  clearTimeout(noteTimer);
  noteTimer = undefined;
  saveNote(note.taskId, note.text);
}

function drawNotes(): Html {
  const t = currentTask();
  if (!t) return html`<div class="empty">${translate('sb.noTask')}</div>`;
  const mine = note?.taskId === t.id;
  return (
    html`<textarea id="noteBox" class="note-box" rows="8" placeholder="${translate('note.ph')}"${mine ? '' : ' disabled'}>${mine ? note!.text : ''}</textarea><div class="note">${translate('note.hint')}</div>`
  );
}

function bindNotes(body: HTMLElement): void {
  const t = currentTask();
  const box = body.querySelector<HTMLTextAreaElement>('#noteBox');
  if (!t || !box) return;
  if (note?.taskId !== t.id) {
    const taskId = t.id;
    saving
      .then(() => NoteService.Get(taskId))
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

function drawReach(): Html {
  const at = report?.['checkedAt'] ? String(report['checkedAt']).replace('T', ' ').slice(0, 16) : translate('net.never');
  const out: HtmlValue[] = [html`<div class="qhead"><span>${at}</span><button class="ibtn" id="netCheck" title="${translate('net.check')}" aria-label="${translate('net.check')}">${iconHtml('history')}</button></div>`];
  if (checking) out.push(html`<div class="note"><span class="dotpulse"></span> ${translate('net.checking')}</div>`);
  if (!report) return html`${out}${checking ? '' : html`<div class="note">${translate('net.hint')}</div>`}`;
  const results = (report['results'] ?? []) as ReachResult[];
  out.push(html`<div class="note">${`${translate('net.summary')}：${String(report['ok'] ?? 0)} ${translate('net.ok')} · ${String(report['blocked'] ?? 0)} ${translate('net.blocked')}`}</div>`);
  for (const r of results) {
    const cls = r.state === 'ok' ? 'ok' : r.state === 'blocked' ? 'bad' : 'warn';
    const right = r.state === 'ok' ? `${r.code} · ${r.ms}ms` : r.detail || r.reason || '';
    out.push(html`<div class="kv reach-row"><span><i class="ndot ${cls}"></i><span title="${r.url}">${r.name}</span></span><small>${right}</small></div>`);
  }
  const proxy = (report['proxy'] ?? {}) as { https?: string; http?: string; noProxy?: string };
  const via = proxy.https || proxy.http;
  out.push(html`<div class="note">${via ? `${translate('net.proxy')} ${via}${proxy.noProxy ? ` · ${translate('net.noProxy')} ${proxy.noProxy}` : ''}` : translate('net.noProxySet')}</div>`);
  return html`${out}`;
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
  registerModule('orch', { draw: drawOrch, bind: bindOrch });
  registerModule('cost', { draw: drawCost });
  registerModule('notes', { draw: drawNotes, bind: bindNotes });
  registerModule('snippets', { draw: drawSnippets, bind: bindSnippets });
  registerModule('reach', {
    draw: drawReach,
    bind: (body) => body.querySelector('#netCheck')!.addEventListener('click', () => void checkReach()),
  });
  on('task:select', () => {
    flushNote();
    note = null;
  });
}
