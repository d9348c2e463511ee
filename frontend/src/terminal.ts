// The right panel's terminal: one shell of the core at a time in the current
// project's first folder, drawn from the screen model, fed with the keys.
//
// The keyboard focus rests in a small text field over the cursor cell: keys
// become the bytes a terminal sends, and text that arrives without keys of
// its own (what an input method composed, a dictation) goes out as it is.
// While the field has the focus, the keys it turns into bytes are the
// shell's alone: the page's shortcuts (Ctrl+B, Ctrl+M, Ctrl+W, ...) act once
// the focus has left the terminal.
//
// Output is drawn once per frame at most, and only the rows that changed;
// the core is told how much output has been taken in, so that it holds the
// shell back instead of queueing a flood the page has yet to read.
import { TerminalService, type TermInfo, type TermSession } from './api';
import { emit, on } from './bus';
import { insertCommandOutput } from './composer';
import { parseError } from './errors';
import { drawModule, registerModule } from './panel';
import { currentProject, currentTask } from './state';
import { Emulator } from './term/emulator';
import { ScreenDrawer, type Frame } from './term/draw';
import { AckQueue, cellSize, fillSnippet, fitScreen, keyBytes, LineBuffer, snippetParams, WriteQueue } from './term/input';
import { html, insertHtml, setHtml, type Html, type HtmlValue } from './html';
import { translate, translateWith } from './texts';
import { byId, closePopups, composing, failureToast, iconToast, promptDialog } from './ui';

interface Session {
  id: string;
  projectId: string;
  cwd: string;
}

let info: TermInfo | null = null;
let session: Session | null = null;
let emu: Emulator | null = null;
const drawer = new ScreenDrawer();
// The size of a character cell, from the last fitting.
let cellWidth = 7;
let cellHeight = 16;
// An input method is composing text in the input field.
let composingText = false;
let opening = false;
let findText = '';
let repaint = 0;
const line = new LineBuffer();
const queue = new WriteQueue(
  (text) => (session ? TerminalService.Write(session.id, text) : null),
  (err) => failureToast(err),
);
// Output taken in is acknowledged at once past this many characters, else
// with the next frame; one acknowledgement at a time, so that they never
// hold up the page's other calls (keys above all).
const acks = new AckQueue((chars) => (session ? TerminalService.Ack(session.id, chars) : null));
const ackEvery = 32 * 1024;
let taken = 0;

function acknowledge(now: boolean): void {
  if (taken === 0 || (!now && taken < ackEvery)) return;
  void acks.send(taken);
  taken = 0;
}

function refresh(): void {
  emit('panel:refresh');
}

// Puts a frame's changes into the screen element.
function applyFrame(screen: HTMLElement, f: Frame): void {
  const back = screen.querySelector<HTMLElement>('.term-back')!;
  const rows = screen.querySelector<HTMLElement>('.term-rows')!;
  if (f.back.reset) {
    setHtml(back, html`${f.back.add}`);
  } else {
    for (let k = 0; k < f.back.drop; k++) back.firstElementChild?.remove();
    if (f.back.add.length > 0) insertHtml(back, 'beforeend', html`${f.back.add}`);
  }
  while (rows.childElementCount > f.rowCount) rows.lastElementChild!.remove();
  while (rows.childElementCount < f.rowCount) rows.append(document.createElement('div'));
  for (const r of f.rows) {
    const el = rows.children[r.y] as HTMLElement;
    el.className = r.cls;
    setHtml(el, r.html);
  }
}

// Keeps the input field over the cursor cell, where an input method shows
// what it composes.
function placeInput(): void {
  const input = byId('termInput');
  if (!input || !emu) return;
  input.style.left = `${Math.min(emu.cx, emu.cols - 1) * cellWidth}px`;
  input.style.top = `${emu.cy * cellHeight}px`;
}

// Draws what changed since the last drawing; the screen then shows its end.
// Without withBack the scrollback rows above the screen wait.
function drawScreen(withBack = true): void {
  const screen = byId('termScreen');
  if (!screen || !emu) return;
  const f = drawer.frame(emu, findText, withBack);
  if (!f) return;
  applyFrame(screen, f);
  placeInput();
  screen.scrollTop = screen.scrollHeight;
}

function focusInput(): void {
  byId('termInput')?.focus({ preventScroll: true });
}

// Output came since the last frame. While output streams in, the screen is
// drawn every frame, but the scrollback rows above it (out of sight: each
// drawing scrolls to the end) only once a frame comes without new output.
let outputSeen = false;

function requestRepaint(): void {
  if (repaint) return;
  repaint = requestAnimationFrame(() => {
    repaint = 0;
    acknowledge(true);
    const withBack = !outputSeen;
    outputSeen = false;
    drawScreen(withBack);
    if (!withBack && emu && drawer.backBehind(emu)) requestRepaint();
  });
}

function fit(): void {
  const screen = byId('termScreen');
  if (!screen || !emu || !session) return;
  const measure = screen.querySelector<HTMLElement>('.term-measure');
  const r = measure?.getBoundingClientRect();
  const cell = cellSize(r?.width ?? 0, r?.height ?? 0);
  cellWidth = cell.charWidth;
  cellHeight = cell.lineHeight;
  const { cols, rows } = fitScreen(screen.clientWidth, screen.clientHeight, cell.charWidth, cell.lineHeight);
  if (cols === emu.cols && rows === emu.rows) return;
  emu.resize(cols, rows);
  TerminalService.Resize(session.id, cols, rows).catch(() => {});
  drawScreen();
}

function send(text: string): void {
  void queue.send(text);
}

async function openTerminal(): Promise<void> {
  const projectId = currentTask()?.projectId ?? currentProject()?.id;
  if (!projectId) {
    iconToast('info', html`${translate('term.noProject')}`);
    return;
  }
  if (session || opening) return;
  opening = true;
  refresh();
  try {
    const s = (await TerminalService.Open(projectId, '', 100, 30)) as TermSession;
    session = { id: String(s['id']), projectId: String(s['projectId']), cwd: String(s['cwd'] ?? '') };
    emu = new Emulator(Number(s['cols']) || 100, Number(s['rows']) || 30);
    drawer.invalidate();
    line.clear();
    queue.reset();
    acks.reset();
    taken = 0;
  } catch (err) {
    // A project without a folder has nowhere to run a shell: say so.
    if (parseError(err).code === 'ZEK_PROJECT_NO_ROOT') iconToast('folder', html`<b>${translate('dir.none')}</b><br>${translate('dir.noneHint')}`);
    else failureToast(err);
  } finally {
    opening = false;
    refresh();
  }
}

function dropTerminal(): void {
  session = null;
  emu = null;
}

function closeTerminal(): void {
  if (session) TerminalService.Close(session.id).catch(() => {});
  dropTerminal();
  refresh();
}

function useSnippet(body: string): void {
  const names = snippetParams(body);
  if (names.length === 0) {
    send(body);
    line.append(body);
    return;
  }
  promptDialog(
    translate('term.fillParams'),
    names.map((n) => ({ key: n, label: n })),
    translate('dlg.ok'),
    (values) => {
      const text = fillSnippet(body, values);
      send(text);
      line.append(text);
      focusInput();
    },
  );
}

// Text that reached the input field without a key of its own: what an
// input method composed, or what was typed through no key at all.
function sendTyped(input: HTMLTextAreaElement): void {
  const text = input.value;
  input.value = '';
  if (!text || !session) return;
  line.append(text);
  send(text);
}

function onKey(ev: KeyboardEvent): void {
  // Keys that serve an input method's composition are the input method's.
  if (!session || composingText || composing(ev)) return;
  if (ev.key === 'Escape' && findText !== '') {
    findText = '';
    refresh();
    return;
  }
  const bytes = keyBytes(ev);
  if (bytes === null) return;
  ev.preventDefault();
  ev.stopPropagation();
  if (ev.key === 'Escape') closePopups();
  const done = line.key(bytes);
  if (done !== null) TerminalService.Command(session.id, done).catch(() => {});
  send(bytes);
}

function draw(): Html {
  const out: HtmlValue[] = [];
  if (info) out.push(html`<div class="term-mode" title="${translate('term.modeTip')}">${String(info['modeNote'] ?? '')}</div>`);
  if (session) {
    out.push(html`<div class="termbar"><input id="termFind" placeholder="${translate('term.find')}" value="${findText}" autocomplete="off" spellcheck="false"><button class="btn" id="termSnip">${translate('term.snippet')}</button><button class="btn" id="termToChat">${translate('term.toChat')}</button><button class="btn" id="termIntr" title="Ctrl+C">^C</button><button class="btn danger" id="termClose">${translate('term.closeBtn')}</button></div><div id="termScreen" class="term-screen" role="textbox" aria-label="${translate('panel.terminal')}"><div class="term-back"></div><div class="term-live"><div class="term-rows"></div><textarea id="termInput" class="term-input" rows="1" autocomplete="off" autocapitalize="off" spellcheck="false" aria-label="${translate('panel.terminal')}"></textarea></div><span class="term-measure" aria-hidden="true">MMMMMMMMMM</span></div><div class="note">${translateWith('term.where', { cwd: session.cwd })}</div>`);
  } else {
    out.push(html`<div class="empty">${translate('term.closed')}</div><button class="btn" id="termOpen">${translate(opening ? 'term.opening' : 'term.open')}</button><div class="note">${translate('term.hint')}</div>`);
  }
  return html`${out}`;
}

function bind(body: HTMLElement): void {
  body.querySelector('#termOpen')?.addEventListener('click', () => void openTerminal());
  if (!session) return;
  const screen = body.querySelector<HTMLElement>('#termScreen')!;
  const input = body.querySelector<HTMLTextAreaElement>('#termInput')!;
  drawer.invalidate();
  drawScreen();
  // A click focuses the terminal, unless it ended a selection of its text.
  screen.addEventListener('click', () => {
    if (document.getSelection()?.isCollapsed !== false) focusInput();
  });
  input.addEventListener('keydown', onKey);
  input.addEventListener('compositionstart', () => {
    composingText = true;
    input.classList.add('composing');
  });
  input.addEventListener('compositionend', () => {
    composingText = false;
    input.classList.remove('composing');
    sendTyped(input);
  });
  input.addEventListener('input', (ev) => {
    if (!composingText && !(ev as InputEvent).isComposing) sendTyped(input);
  });
  input.addEventListener('blur', () => {
    // A composition the focus left behind is given up.
    composingText = false;
    input.classList.remove('composing');
    input.value = '';
  });
  screen.addEventListener('paste', (ev) => {
    const text = ev.clipboardData?.getData('text/plain') ?? '';
    ev.preventDefault();
    if (!text) return;
    line.paste(text);
    send(text);
  });
  body.querySelector<HTMLInputElement>('#termFind')!.addEventListener('input', (ev) => {
    findText = (ev.target as HTMLInputElement).value;
    drawScreen();
  });
  body.querySelector('#termIntr')!.addEventListener('click', () => {
    if (session) TerminalService.Interrupt(session.id).catch(() => {});
  });
  body.querySelector('#termClose')!.addEventListener('click', closeTerminal);
  body.querySelector('#termToChat')!.addEventListener('click', () => {
    if (emu) insertCommandOutput(emu.text(true));
  });
  body.querySelector('#termSnip')!.addEventListener('click', () => emit('snippets:pick', useSnippet));
  setTimeout(() => {
    fit();
    focusInput();
  }, 0);
}

export function startTerminal(): void {
  registerModule('terminal', { draw, bind });
  TerminalService.Info()
    .then((i) => {
      info = i;
      drawModule('terminal');
    })
    .catch((err: unknown) => void parseError(err));
  on('ev:term:out', (ev: { id: string; data: string }) => {
    if (!session || !emu || ev.id !== session.id) return;
    // Acknowledged as it comes: the core sends more while this is taken in.
    taken += ev.data.length;
    acknowledge(false);
    emu.write(ev.data);
    outputSeen = true;
    requestRepaint();
  });
  on('ev:term:end', (ev: { id: string }) => {
    if (!session || ev.id !== session.id) return;
    dropTerminal();
    refresh();
  });
  on('project:changed', (projectId: string) => {
    const s = session;
    if (!s) return;
    if (s.projectId !== projectId) closeTerminal();
    TerminalService.CloseProject(s.projectId).catch(() => {});
  });
  window.addEventListener('resize', fit);
}
