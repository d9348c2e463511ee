// The right panel's terminal: one shell of the core at a time in the current
// project's first folder, drawn from the screen model, fed with the keys.
import { TerminalService, type TermInfo, type TermSession } from './api';
import { emit, on } from './bus';
import { insertCommandOutput } from './composer';
import { parseError } from './errors';
import { drawModule, registerModule } from './panel';
import { currentProject, currentTask } from './state';
import { Emulator } from './term/emulator';
import { screenMarkup } from './term/draw';
import { cellSize, fillSnippet, fitScreen, keyBytes, LineBuffer, snippetParams, WriteQueue } from './term/input';
import { escapeHtml, translate, translateWith } from './texts';
import { byId, closePopups, failureToast, iconToast, promptDialog } from './ui';

interface Session {
  id: string;
  projectId: string;
  cwd: string;
}

let info: TermInfo | null = null;
let session: Session | null = null;
let emu: Emulator | null = null;
let opening = false;
let findText = '';
let repaint = 0;
const line = new LineBuffer();
const queue = new WriteQueue(
  (text) => (session ? TerminalService.Write(session.id, text) : null),
  (err) => failureToast(err),
);

function refresh(): void {
  emit('panel:refresh');
}

function drawScreen(): void {
  const screen = byId('termScreen');
  if (!screen || !emu) return;
  screen.innerHTML = screenMarkup(emu, findText) + '<span class="term-measure" aria-hidden="true">MMMMMMMMMM</span>';
  screen.scrollTop = screen.scrollHeight;
}

function requestRepaint(): void {
  if (repaint) return;
  repaint = requestAnimationFrame(() => {
    repaint = 0;
    drawScreen();
  });
}

function fit(): void {
  const screen = byId('termScreen');
  if (!screen || !emu || !session) return;
  const measure = screen.querySelector<HTMLElement>('.term-measure');
  const r = measure?.getBoundingClientRect();
  const { charWidth, lineHeight } = cellSize(r?.width ?? 0, r?.height ?? 0);
  const { cols, rows } = fitScreen(screen.clientWidth, screen.clientHeight, charWidth, lineHeight);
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
    iconToast('info', escapeHtml(translate('term.noProject')));
    return;
  }
  if (session || opening) return;
  opening = true;
  refresh();
  try {
    const s = (await TerminalService.Open(projectId, '', 100, 30)) as TermSession;
    session = { id: String(s['id']), projectId: String(s['projectId']), cwd: String(s['cwd'] ?? '') };
    emu = new Emulator(Number(s['cols']) || 100, Number(s['rows']) || 30);
    line.clear();
    queue.reset();
  } catch (err) {
    // A project without a folder has nowhere to run a shell: say so.
    if (parseError(err).code === 'ZEK_PROJECT_NO_ROOT') iconToast('folder', `<b>${escapeHtml(translate('dir.none'))}</b><br>${escapeHtml(translate('dir.noneHint'))}`);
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
      byId('termScreen')?.focus();
    },
  );
}

function onKey(ev: KeyboardEvent): void {
  if (!session) return;
  if (ev.key === 'Escape' && findText !== '') {
    findText = '';
    refresh();
    return;
  }
  const bytes = keyBytes(ev);
  if (bytes === null) return;
  ev.preventDefault();
  if (ev.key === 'Escape') closePopups();
  const done = line.key(bytes);
  if (done !== null) TerminalService.Command(session.id, done).catch(() => {});
  send(bytes);
}

function draw(): string {
  let out = '';
  if (info) out += `<div class="term-mode" title="${escapeHtml(translate('term.modeTip'))}">${escapeHtml(String(info['modeNote'] ?? ''))}</div>`;
  if (session) {
    out +=
      `<div class="termbar"><input id="termFind" placeholder="${escapeHtml(translate('term.find'))}" value="${escapeHtml(findText)}" autocomplete="off" spellcheck="false">` +
      `<button class="btn" id="termSnip">${escapeHtml(translate('term.snippet'))}</button>` +
      `<button class="btn" id="termToChat">${escapeHtml(translate('term.toChat'))}</button>` +
      `<button class="btn" id="termIntr" title="Ctrl+C">^C</button>` +
      `<button class="btn danger" id="termClose">${escapeHtml(translate('term.closeBtn'))}</button></div>` +
      `<div id="termScreen" class="term-screen" tabindex="0" role="textbox" aria-label="${escapeHtml(translate('panel.terminal'))}"></div>` +
      `<div class="note">${escapeHtml(translateWith('term.where', { cwd: session.cwd }))}</div>`;
  } else {
    out +=
      `<div class="empty">${escapeHtml(translate('term.closed'))}</div>` +
      `<button class="btn" id="termOpen">${escapeHtml(translate(opening ? 'term.opening' : 'term.open'))}</button>` +
      `<div class="note">${escapeHtml(translate('term.hint'))}</div>`;
  }
  return out;
}

function bind(body: HTMLElement): void {
  body.querySelector('#termOpen')?.addEventListener('click', () => void openTerminal());
  if (!session) return;
  const screen = body.querySelector<HTMLElement>('#termScreen')!;
  drawScreen();
  screen.addEventListener('click', () => screen.focus());
  screen.addEventListener('keydown', onKey);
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
    screen.focus();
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
    emu.write(ev.data);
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
