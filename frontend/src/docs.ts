// The centre tabs and the document view: opening text files of project
// folders, editing, saving with the conflict check, the HTML export and
// finding text in the active editor.
import { FileService } from './api';
import { emit, on } from './bus';
import {
  conflictTarget,
  exportHtml,
  fileDocId,
  fileDocType,
  findAll,
  headingAtLine,
  nextActiveAfterClose,
  nextHit,
  SaveQueue,
  tabMenuSet,
  type TabMenuChoice,
} from './docs-model';
import { parseError } from './errors';
import { renderMarkdown } from './markdown';
import { activeDocument, pageState, setState, type DocTab, type FileDoc } from './state';
import { html, setHtml, type Html } from './html';
import { translate, translateWith } from './texts';
import { applyIcons, byId, errorToast, failureToast, iconHtml, iconToast, openDialog, toast } from './ui';

// ---- tabs ----

export function renderTabs(): void {
  const bar = byId('mainTabs');
  if (!bar) return;
  const chatTitle = (d: DocTab): string => d.title || translate('t.chat');
  setHtml(bar, html`${pageState.docs
      .map((d) => {
        const active = d.id === pageState.activeDoc;
        const title = d.pinned ? translate('tip.pinned') : d.title;
        const tail = d.pinned
          ? html`<span class="pin"></span>`
          : html`${d.dirty ? html`<span class="dot" title="${translate('d.unsaved')}"></span>` : ''}<span class="cls" title="${translate('tip.closeTab')}">${iconHtml('close', 'sm')}</span>`;
        return (
          html`<button class="tab${d.pinned ? ' pinned' : ''}" role="tab" aria-selected="${String(active)}" data-doc="${d.id}" title="${title}">${iconHtml(d.type === 'chat' ? 'comment' : 'file', 'sm')}<span class="lbl">${d.pinned ? chatTitle(d) : d.title}</span>${tail}</button>`
        );
      })}<span class="tbar"><button data-ic="split" data-ic-size="sm" data-tip="tip.split"></button><button data-ic="search" data-ic-size="sm" data-tip="tip.find"></button></span>`);
  applyIcons(bar);
  for (const tab of bar.querySelectorAll<HTMLElement>('.tab')) {
    const id = tab.dataset['doc']!;
    tab.addEventListener('click', (e) => {
      if ((e.target as HTMLElement).closest('.cls')) closeDoc(id);
      else activateDoc(id);
    });
    tab.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      tabMenu(id, e.clientX, e.clientY);
    });
  }
}

export function activateDoc(id: string): void {
  if (!pageState.docs.some((d) => d.id === id)) return;
  setState('activeDoc', id);
  renderTabs();
  const chat = id === 'chat';
  const viewChat = byId('viewChat');
  const viewDoc = byId('viewDoc');
  const composer = byId('composer');
  if (viewChat) viewChat.hidden = !chat;
  if (viewDoc) viewDoc.hidden = chat;
  if (composer) composer.style.display = chat ? '' : 'none';
  emit('doc:activated', activeDocument());
}

export function openDoc(d: DocTab): void {
  if (!pageState.docs.some((x) => x.id === d.id)) setState('docs', [...pageState.docs, d]);
  activateDoc(d.id);
}

function removeDocs(ids: ReadonlySet<string>): void {
  const wasActive = ids.has(pageState.activeDoc);
  setState('docs', pageState.docs.filter((d) => d.pinned || !ids.has(d.id)));
  if (wasActive) activateDoc(pageState.docs[pageState.docs.length - 1]?.id ?? 'chat');
  else renderTabs();
}

function removeDoc(id: string): void {
  const at = pageState.docs.findIndex((d) => d.id === id);
  if (at < 0) return;
  const before = pageState.docs;
  setState('docs', before.filter((d) => d.id !== id));
  if (pageState.activeDoc === id) activateDoc(nextActiveAfterClose(before, at));
  else renderTabs();
}

export function closeDoc(id: string): void {
  const d = pageState.docs.find((x) => x.id === id);
  if (!d || d.pinned) return;
  if (!d.dirty) {
    removeDoc(id);
    return;
  }
  openDialog({
    title: html`${translate('dlg.unsavedTitle')}`,
    msg: html`${translate('dlg.unsavedMsg')}：<b>${d.title}</b>？`,
    actions: [
      { label: translate('dlg.cancel') },
      { label: translate('dlg.dontSave'), onClick: () => removeDoc(id) },
      { label: translate('dlg.save'), cls: 'primary', onClick: () => emit('doc:save', { doc: d, then: () => removeDoc(id) }) },
    ],
  });
}

// Closes a set of tabs, asking once for the dirty ones.
function closeMany(set: DocTab[]): void {
  if (set.length === 0) return;
  const ids = new Set(set.map((d) => d.id));
  const dirty = set.filter((d) => d.dirty);
  if (dirty.length === 0) {
    removeDocs(ids);
    return;
  }
  openDialog({
    title: html`${translate('dlg.unsavedTitle')}`,
    msg: html`${translate('dlg.unsavedMsg')}：${dirty.map((d) => html`<b>${d.title}</b>`).join('、')}？`,
    actions: [
      { label: translate('dlg.cancel') },
      { label: translate('dlg.dontSave'), onClick: () => removeDocs(ids) },
      { label: translate('dlg.save'), cls: 'primary', onClick: () => emit('doc:save-many', { docs: dirty, then: () => removeDocs(ids) }) },
    ],
  });
}

// Closes the tabs of a project folder (a dirty one asks as usual).
export function closeDocsOfFolder(projectId: string, dirId: string): void {
  for (const d of [...pageState.docs]) {
    if (d.projectId === projectId && d.dirId === dirId) closeDoc(d.id);
  }
}

const tabMenuItems: Array<[TabMenuChoice, 'tab.close' | 'tab.closeOthers' | 'tab.closeLeft' | 'tab.closeRight' | 'tab.closeAll'] | null> = [
  ['close', 'tab.close'],
  ['closeOthers', 'tab.closeOthers'],
  null,
  ['closeLeft', 'tab.closeLeft'],
  ['closeRight', 'tab.closeRight'],
  null,
  ['closeAll', 'tab.closeAll'],
];

function tabMenu(id: string, x: number, y: number): void {
  for (const el of document.querySelectorAll('.ctxmenu')) el.remove();
  const menu = document.createElement('div');
  menu.className = 'ctxmenu';
  setHtml(menu, html`${tabMenuItems
    .map((item) => {
      if (!item) return html`<div class="sep"></div>`;
      const [choice, key] = item;
      const off = tabMenuSet(pageState.docs, id, choice).length === 0;
      const hint = choice === 'close' ? html`<span class="note">Ctrl+W</span>` : '';
      return html`<button data-c="${choice}"${off ? ' disabled' : ''}>${translate(key)}${hint}</button>`;
    })}`);
  document.body.appendChild(menu);
  menu.style.left = `${Math.min(x, window.innerWidth - 215)}px`;
  menu.style.top = `${y}px`;
  menu.addEventListener('click', (e) => {
    const b = (e.target as HTMLElement).closest<HTMLButtonElement>('button');
    if (!b || b.disabled) return;
    menu.remove();
    const choice = b.dataset['c'] as TabMenuChoice;
    if (choice === 'close') closeDoc(id);
    else closeMany(tabMenuSet(pageState.docs, id, choice));
  });
  setTimeout(() => document.addEventListener('click', () => menu.remove(), { once: true }));
}

// ---- opening ----

interface FileOpen {
  projectId: string;
  dirId: string;
  rel: string;
  name: string;
  kind: string;
}

async function openFile(f: FileOpen): Promise<void> {
  if (f.kind === 'binary') {
    try {
      await FileService.OpenExternal(f.projectId, f.dirId, f.rel);
      iconToast('external', html`${translate('doc.external')}：<b>${f.name}</b><br><small class="muted">${translate('doc.externalHint')}</small>`, 3600);
    } catch (err) {
      failureToast(err);
    }
    return;
  }
  const id = fileDocId(f.projectId, f.dirId, f.rel);
  if (pageState.docs.some((d) => d.id === id)) {
    activateDoc(id);
    return;
  }
  try {
    const doc = (await FileService.Read(f.projectId, f.dirId, f.rel)) as unknown as FileDoc;
    openDoc({
      id,
      type: fileDocType(f.rel),
      title: f.name,
      pinned: false,
      dirty: false,
      projectId: f.projectId,
      dirId: f.dirId,
      rel: f.rel,
      doc,
      content: doc.content,
    });
    iconToast('folder', html`<b>${f.name}</b><br><small class="muted">${translate('d.editHint')}</small>`);
  } catch (err) {
    const e = parseError(err);
    if (e.code === 'ZEK_NOT_TEXT') iconToast('external', html`${translate('file.binary')}`);
    else if (e.code === 'ZEK_FILE_TOO_LARGE') errorToast(e.code, translate('file.tooLarge'));
    else errorToast(e.code, e.message);
  }
}

// ---- the document view ----

let contentTimer: ReturnType<typeof setTimeout> | undefined;

function editor(): HTMLTextAreaElement | null {
  return byId<HTMLTextAreaElement>('mdEditor') ?? byId<HTMLTextAreaElement>('txtEditor');
}

export function renderDocView(): void {
  const d = activeDocument();
  const view = byId('docView');
  if (!view || d.type === 'chat') return;
  const mode = pageState.docMode;
  const md = d.type === 'md';
  const modes = md
    ? html`${(['edit', 'preview', 'split'] as const)
        .map((m) => {
          const [id, key] = m === 'edit' ? ['mEdit', 'd.edit'] : m === 'preview' ? ['mPrev', 'd.preview'] : ['mSplit', 'd.split'];
          return html`<button id="${id}" data-mode="${m}" class="${m === mode ? 'on' : ''}">${translate(key as 'd.edit' | 'd.preview' | 'd.split')}</button>`;
        })}`
    : '';
  const dirtyTag = d.dirty ? `● ${translate('d.unsaved')}` : translate('d.saved');
  const bar =
    html`<div class="doc-bar">${iconHtml('file', 'sm')}<span class="fn">${d.title}</span><span id="dDirty" class="dirty-tag${d.dirty ? ' on' : ''}">${dirtyTag}</span><span class="spacer"></span><span class="modes">${modes}</span><button id="dSave" class="dsave" data-ic="save" data-ic-size="sm" title="${translate('tip.save')}"${d.dirty ? '' : ' disabled'}>${translate('d.save')}</button></div>`;
  const hint = html`<div class="hint">${translate('d.editHint')}</div>`;
  let body: Html;
  if (md) {
    const edit = mode !== 'preview' ? html`<div class="md-edit"><textarea id="mdEditor" spellcheck="false"></textarea>${hint}</div>` : '';
    const prev = mode !== 'edit' ? html`<div class="md-render"><article id="mdDoc" class="doc">${renderMarkdown(d.content ?? '')}</article></div>` : '';
    body = html`<div class="doc-body ${mode}">${edit}${prev}</div>`;
  } else {
    body = html`<div class="doc-body text"><div class="md-edit solo"><textarea id="txtEditor" spellcheck="false"></textarea>${hint}</div></div>`;
  }
  setHtml(view, html`${bar}${body}`);
  const ta = editor();
  if (ta) ta.value = d.content ?? '';
  applyIcons(view);
  bindDocView(d);
  emit('doc:content', d);
  if (md && mode !== 'edit') emit('doc:heading', previewHeading());
}

function markDirty(d: DocTab): void {
  if (d.dirty) return;
  d.dirty = true;
  renderTabs();
  const tag = byId('dDirty');
  if (tag) {
    tag.textContent = `● ${translate('d.unsaved')}`;
    tag.classList.add('on');
  }
  const save = byId<HTMLButtonElement>('dSave');
  if (save) save.disabled = false;
  emit('doc:content', d);
}

function caretLine(ta: HTMLTextAreaElement): number {
  return ta.value.slice(0, ta.selectionStart).split('\n').length - 1;
}

function previewHeading(): string {
  const doc = byId('mdDoc');
  const pane = doc?.parentElement;
  if (!doc || !pane) return '';
  const heads = [...doc.querySelectorAll<HTMLElement>('h1,h2,h3,h4,h5,h6')];
  const line = pane.getBoundingClientRect().top + 8;
  let id = '';
  for (const h of heads) {
    if (h.getBoundingClientRect().top <= line + 1) id = h.id;
  }
  return id || heads[0]?.id || '';
}

function bindDocView(d: DocTab): void {
  const view = byId('docView')!;
  for (const b of view.querySelectorAll<HTMLElement>('.modes button')) {
    b.addEventListener('click', () => {
      setState('docMode', b.dataset['mode'] as 'edit' | 'preview' | 'split');
      renderDocView();
    });
  }
  byId('dSave')?.addEventListener('click', () => void saveDoc(d));
  const ta = editor();
  if (ta) {
    ta.addEventListener('input', () => {
      d.content = ta.value;
      markDirty(d);
      const art = byId('mdDoc');
      if (art) setHtml(art, renderMarkdown(d.content));
      clearTimeout(contentTimer);
      contentTimer = setTimeout(() => emit('doc:content', d), 250);
    });
    if (ta.id === 'mdEditor') {
      const heading = (): void => emit('doc:heading', headingAtLine(ta.value, caretLine(ta)));
      ta.addEventListener('keyup', heading);
      ta.addEventListener('click', heading);
    }
  }
  byId('mdDoc')?.parentElement?.addEventListener('scroll', () => emit('doc:heading', previewHeading()));
}

// ---- saving ----

const saves = new SaveQueue();

// Saves a document; true when it is saved (or needed no save). A save asked
// for while the document's previous one runs follows it.
export function saveDoc(d: DocTab): Promise<boolean> {
  return saves.run(d.id, () => saveNow(d));
}

async function saveNow(d: DocTab): Promise<boolean> {
  if (!d.dirty || d.type === 'chat' || !d.doc) return true;
  const content = d.content ?? '';
  try {
    const modTime = (await FileService.Save(d.projectId!, d.dirId!, d.rel!, content, d.doc.eol, d.doc.bom, d.doc.modTime)) as string;
    d.doc = { ...d.doc, modTime, content };
    d.dirty = d.content !== content;
    renderTabs();
    if (pageState.activeDoc === d.id) renderDocView();
    else emit('doc:content', d);
    toast(html`<span class="ti">${iconHtml('check', 'sm')}</span><span><b>${d.title}</b> ${translate('tip.saved')}</span>`, 1800);
    return true;
  } catch (err) {
    const e = parseError(err);
    errorToast(e.code, e.code === 'ZEK_FILE_CONFLICT' ? translate('file.conflict') : e.message);
    return false;
  }
}

// ---- export ----

async function exportActive(overwrite: boolean): Promise<void> {
  const d = activeDocument();
  if (d.type !== 'md' || !d.projectId) return;
  try {
    const path = (await FileService.Export(d.projectId, d.dirId!, d.rel!, 'html', exportHtml(d.title, d.content ?? ''), overwrite)) as string;
    toast(html`<span class="ti">${iconHtml('check', 'sm')}</span><span>${translate('exp.done')}：<b>${path}</b></span>`, 2600);
    emit('tree:refresh', d.projectId);
  } catch (err) {
    const e = parseError(err);
    if (e.code === 'ZEK_FILE_CONFLICT' && !overwrite) {
      openDialog({
        title: html`${translate('exp.write')}`,
        msg: html`${translate('exp.overwrite')}<br><b>${conflictTarget(e.message)}</b>`,
        actions: [
          { label: translate('dlg.cancel') },
          { label: translate('exp.overwriteBtn'), cls: 'danger', onClick: () => void exportActive(true) },
        ],
      });
      return;
    }
    errorToast(e.code, e.message);
  }
}

// ---- find ----

function find(text: string): void {
  const ta = editor();
  const hits = byId('fltHits');
  if (!ta || !text) {
    if (hits) hits.textContent = '';
    return;
  }
  const all = findAll(ta.value, text);
  if (hits) hits.textContent = all.length > 0 ? translateWith('flt.hits', { n: all.length }) : translate('flt.noHit');
  const at = nextHit(all, ta.selectionEnd);
  if (at === undefined) return;
  ta.focus();
  ta.setSelectionRange(at, at + text.length);
  const lh = Number.parseFloat(getComputedStyle(ta).lineHeight) || 20;
  const line = ta.value.slice(0, at).split('\n').length - 1;
  ta.scrollTop = Math.max(0, line * lh - 60);
  if (ta.id === 'mdEditor') emit('doc:heading', headingAtLine(ta.value, caretLine(ta)));
}

// ---- start ----

export function startDocuments(): void {
  on('file:open', (f: FileOpen) => void openFile(f));
  on('doc:activated', (d: DocTab) => {
    if (d.type !== 'chat') renderDocView();
  });
  on('doc:save', (p: { doc: DocTab; then?: () => void }) => {
    void saveDoc(p.doc).then((ok) => ok && p.then?.());
  });
  on('doc:save-many', (p: { docs: DocTab[]; then?: () => void }) => {
    void Promise.all(p.docs.map(saveDoc)).then((oks) => oks.every(Boolean) && p.then?.());
  });
  on('locale:changed', () => {
    if (activeDocument().type !== 'chat') renderDocView();
  });
  on('doc:export-html', () => void exportActive(false));
  on('doc:find', (text: string) => find(text));
  document.addEventListener('keydown', (e) => {
    if (e.isComposing || e.keyCode === 229) return;
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 's') {
      e.preventDefault();
      void saveDoc(activeDocument());
    }
  });
}
