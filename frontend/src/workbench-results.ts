// The workbench's results column: the versions of a workflow's result and,
// for the selected one, its content, file changes, citations, mail,
// proposal, video, checks, delivered files and review points; the Markdown
// download and the downloads of delivered files (through the program's save
// dialog, else in pieces).
import { WorkbenchService } from './api';
import { renderMarkdown } from './markdown';
import { pageState } from './state';
import { html, type Html, type HtmlValue } from './html';
import { translate } from './texts';
import {
  artifactsOf,
  beforeContent,
  fetchChunks,
  kib,
  markdownName,
  shownArtifact,
  type Artifact,
  type Snapshot,
  type StoredFile,
} from './workbench-model';

export interface ResultsView {
  snapshot: Snapshot | null;
  version: number;
  // Makes a version the selected one and draws the view again.
  select: (version: number) => void;
  // Shows a failure as the workbench's error toast.
  fail: (err: unknown) => void;
  // Keeps an object URL until the view's next render.
  keepURL: (url: string) => void;
}

function list(items: readonly string[], tag = 'ul'): Html {
  return html`<${tag}>${items.map((i) => html`<li>${i}</li>`)}</${tag}>`;
}

function changeBlocks(s: Snapshot, a: Artifact): Html {
  return html`${(a.outcome.changes ?? [])
    .map((c) => {
      const state = a.applied ? translate('p2.applied') : translate('p2.proposal');
      return (
        html`<details class="p2-code"><summary>${c.path} · ${state}</summary><div class="p2-diff"><div class="p2-side"><div class="p2-side-title">${translate('p2.before')}</div><pre>${beforeContent(s, a.version, c.path)}</pre></div><div class="p2-side"><div class="p2-side-title">${translate('p2.after')}</div><pre>${c.content}</pre></div></div></details>`
      );
    })}`;
}

function citationsBlock(a: Artifact): Html {
  const cites = a.outcome.scene.citations ?? [];
  if (cites.length === 0) return html``;
  return (
    html`<div class="p2-citations"><h4>${translate('p2.citations')}</h4>${cites
      .map(
        (c) =>
          html`<details class="p2-cite"><summary>${c.path} · ${c.from}–${c.to}</summary><pre>${c.quote}</pre><div class="muted">SHA-256 ${c.sha256}</div></details>`,
      )}</div>`
  );
}

function mailBlock(a: Artifact): Html {
  const m = a.outcome.scene.mail;
  if (!m) return html``;
  const f = a.fulfillment;
  const to = m.to ?? [];
  const recipients = to.length > 0 ? html`${translate('p2.recipients')}: ${to.join(', ')}` : html`${translate('p2.draftOnly')}`;
  const state = f.sent ? (f.receiptEvidence ? translate('p2.mailUserConfirmed') : translate('p2.mailAccepted')) : translate('p2.mailUnsent');
  return (
    html`<div class="p2-mail-preview"><h4>${m.subject}</h4><div class="muted">${recipients}</div><pre class="p2-mail-body">${m.body}</pre><div class="p2-mail-state">${state}</div>${f.messageId ? html`<div class="muted">Message-ID: ${f.messageId}</div>` : ''}${f.receiptEvidence ? html`<div class="muted">${f.receiptEvidence}</div>` : ''}</div>`
  );
}

function proposalBlock(a: Artifact): Html {
  const p = a.outcome.scene.proposal;
  if (!p) return html``;
  const who = p.company ? `${p.customer} · ${p.company}` : p.customer;
  const rows = html`${(p.milestones ?? []).map((m) => html`<tr><td>${m.title}</td><td>${m.due}</td><td>${m.evidence}</td></tr>`)}`;
  return (
    html`<div class="p2-proposal"><h4>${who}</h4><table><thead><tr><th>${translate('p2.milestone')}</th><th>${translate('p2.due')}</th><th>${translate('p2.evidence')}</th></tr></thead><tbody>${rows}</tbody></table></div>`
  );
}

function videoBlock(a: Artifact): Html {
  const v = a.outcome.scene.video;
  if (!v) return html``;
  const player = a.fulfillment.rendered
    ? html`<video id="p2Video" controls preload="metadata"></video><button id="p2LoadVideo" class="p2-btn">${translate('p2.loadVideo')}</button>`
    : html`<div class="muted">${translate('p2.videoPending')}</div>`;
  const segments = html`${(v.segments ?? [])
    .map((g) => html`<li>${g.asset} · ${g.start}s + ${g.duration}s<br>${g.caption}</li>`)}`;
  return html`<div class="p2-video"><h4>${translate('p2.videoPreview')}</h4>${player}<ol>${segments}</ol></div>`;
}

function checksBlock(a: Artifact): Html {
  const checks = a.fulfillment.checks ?? [];
  if (checks.length === 0) return html``;
  return (
    html`<div class="p2-checks"><h4>${translate('p2.checks')}</h4>${checks
      .map((c) => {
        const verdict = c.success ? translate('p2.checkPassed') : translate('p2.checkFailed');
        const body = [(c.args ?? []).join(' '), `exit=${c.exitCode}`, `input=${c.inputHash}`, c.output].join('\n');
        return (
          html`<details class="p2-check${c.success ? ' ok' : ' bad'}"><summary>${[verdict, c.program, `${c.millis} ms`].join(' · ')}</summary><pre>${body}</pre></details>`
        );
      })}</div>`
  );
}

function filesBlock(a: Artifact): Html {
  const files = a.fulfillment.files ?? [];
  if (files.length === 0) return html``;
  return (
    html`<div class="p2-files-block"><h4>${translate('p2.files')}</h4><div class="p2-files">${files.map((f) => html`<button class="p2-btn" data-file="${f.name}">${f.name} · ${kib(f.size)} KiB</button>`)}</div></div>`
  );
}

function details(s: Snapshot, a: Artifact): Html {
  return html`${changeBlocks(s, a)}${citationsBlock(a)}${mailBlock(a)}${proposalBlock(a)}${videoBlock(a)}${checksBlock(a)}${filesBlock(a)}`;
}

function reviewBlock(a: Artifact): Html {
  const points = html`${(a.outcome.reviewPoints ?? []).map((p) => html`<p>${p}</p>`)}`;
  const receipt = a.receipt !== undefined && a.receipt !== null ? html`<pre>${JSON.stringify(a.receipt, null, 2)}</pre>` : '';
  return html`<div class="p2-review"><h4>${translate('p2.review')}</h4>${points}<p class="muted">${translate('p2.checksHint')}</p>${receipt}</div>`;
}

// The column's markup.
export function resultsMarkup(v: ResultsView): Html {
  const s = v.snapshot;
  const arts = artifactsOf(s);
  const a = shownArtifact(s, v.version);
  const head: HtmlValue[] = [html`<header class="p2-head"><span class="p2-title">${translate('p2.results')}</span>`];
  if (arts.length > 0) {
    const options = html`${arts
      .map((x) => html`<option value="${x.version}"${x.version === a?.version ? ' selected' : ''}>v${x.version}${x.accepted ? ' ✓' : ''}</option>`)}`;
    head.push(html`<select id="p2Version" aria-label="${translate('p2.version')}">${options}</select><button id="p2Download" class="p2-btn">${translate('p2.download')}</button>`);
  }
  head.push(html`</header>`);
  if (!s || !a) return html`<section class="p2-results">${head}<div class="p2-empty">${translate('p2.empty')}</div></section>`;
  const content = html`<article class="p2-document doc">${renderMarkdown(a.outcome.content)}</article>`;
  const summary = html`<p class="p2-summary">${a.outcome.summary}</p>`;
  const body =
    s.scene === 'video'
      ? html`${details(s, a)}<details class="p2-notes"><summary>${translate('p2.generatedNotes')}</summary>${summary}${content}</details>`
      : html`${summary}${content}${details(s, a)}`;
  return html`<section class="p2-results">${head}<div class="p2-result-body">${body}${reviewBlock(a)}</div></section>`;
}

// ---- downloads

// Saves bytes under a name through the page's download, revoking the object
// URL after a while.
function saveBlob(blob: Blob, name: string, revokeAfterMs: number): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.hidden = true;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), revokeAfterMs);
}

async function fetchFile(taskId: string, version: number, f: StoredFile): Promise<Blob> {
  const parts = await fetchChunks(f.size, (offset) => WorkbenchService.ArtifactChunk(taskId, version, f.name, offset));
  return new Blob(parts as BlobPart[], { type: f.mime });
}

async function downloadMarkdown(taskId: string, version: number, scene: string): Promise<void> {
  const s = (await WorkbenchService.Get(taskId)) as unknown as Snapshot | null;
  if (pageState.curTask !== taskId) return;
  const a = artifactsOf(s).find((x) => x.version === version);
  if (!a) return;
  saveBlob(new Blob([a.outcome.content], { type: 'text/markdown;charset=utf-8' }), markdownName(scene, version), 5000);
}

async function downloadFile(taskId: string, version: number, f: StoredFile): Promise<void> {
  if (await WorkbenchService.ExportArtifact(taskId, version, f.name)) return;
  saveBlob(await fetchFile(taskId, version, f), f.name, 1000);
}

async function loadVideo(v: ResultsView, taskId: string, a: Artifact, button: HTMLButtonElement): Promise<void> {
  const files = a.fulfillment.files ?? [];
  const video = files.find((f) => f.name === 'video.mp4');
  if (!video) throw new Error('P2_RENDER_VERIFY');
  const blob = await fetchFile(taskId, a.version, video);
  const el = document.getElementById('p2Video') as HTMLVideoElement | null;
  if (!el?.isConnected) return;
  const url = URL.createObjectURL(blob);
  v.keepURL(url);
  el.src = url;
  const captions = files.find((f) => f.name === 'subtitles.vtt');
  if (captions) {
    const text = await fetchFile(taskId, a.version, captions);
    if (el.isConnected) {
      const turl = URL.createObjectURL(text);
      v.keepURL(turl);
      const track = document.createElement('track');
      track.kind = 'subtitles';
      track.label = translate('p2.captions');
      track.default = true;
      track.src = turl;
      el.appendChild(track);
    }
  }
  button.hidden = true;
  void el.play().catch(() => {});
}

// Binds the column's handlers under root.
export function bindResults(root: HTMLElement, v: ResultsView): void {
  const s = v.snapshot;
  const a = shownArtifact(s, v.version);
  root.querySelector<HTMLSelectElement>('#p2Version')?.addEventListener('change', (e) => {
    v.select(Number((e.target as HTMLSelectElement).value));
  });
  if (!s || !a) return;
  const taskId = s.taskId;
  root.querySelector('#p2Download')?.addEventListener('click', () => {
    downloadMarkdown(taskId, a.version, s.scene).catch(v.fail);
  });
  for (const b of root.querySelectorAll<HTMLButtonElement>('.p2-files [data-file]')) {
    b.addEventListener('click', () => {
      const f = (a.fulfillment.files ?? []).find((x) => x.name === b.dataset['file']);
      if (!f) return;
      b.disabled = true;
      downloadFile(taskId, a.version, f)
        .catch(v.fail)
        .finally(() => {
          b.disabled = false;
        });
    });
  }
  const load = root.querySelector<HTMLButtonElement>('#p2LoadVideo');
  load?.addEventListener('click', () => {
    load.disabled = true;
    loadVideo(v, taskId, a, load).catch((err) => {
      load.disabled = false;
      v.fail(err);
    });
  });
}
