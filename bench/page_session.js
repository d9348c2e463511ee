// A scripted session with the page, run inside it (the body of an async
// function, in chromium through page.evaluate and in zek's window through
// ZEK_E2E_EVAL_FILE): for SESSION_MS milliseconds it goes round selecting
// tasks, reading a long conversation up to its top, sending in a task,
// opening and closing a file, the model picker, the terminal module and a
// dialog, and switching the theme and a project open and shut. Returns what
// it did and what the page holds at the end.
const sessionMs = Number(globalThis.SESSION_MS ?? 600000);
const longTask = String(globalThis.LONG_TASK ?? '');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (pred, ms = 20000) => {
  const end = performance.now() + ms;
  while (!pred()) {
    if (performance.now() > end) return false;
    await sleep(25);
  }
  return true;
};
const $ = (sel) => document.querySelector(sel);
const $$ = (sel) => [...document.querySelectorAll(sel)];
const click = (el) => el && el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, view: window }));
const key = (k, extra = {}) => document.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, ...extra }));

await until(() => $('#projs .task') && $('#chatFlow'), 60000);
const counts = { rounds: 0, selects: 0, pagesUp: 0, sends: 0, files: 0, pickers: 0, terminals: 0, themes: 0 };
const started = performance.now();
const themes = ['dark', 'konjo'];
while (performance.now() - started < sessionMs) {
  counts.rounds++;
  // Tasks of the current project, one after the other.
  for (const row of $$('#projs .proj.cur .sec[data-sec="tasks"] .sec-body > .task').slice(0, 6)) {
    click(row);
    counts.selects++;
    await until(() => $(`#chatFlow [data-msg]`) || $('#chatFlow .empty'));
    await sleep(150);
  }
  // The long conversation, read up to its top.
  const long = longTask && $(`#projs .task[data-task="${longTask}"]`);
  if (long) {
    click(long);
    await until(() => $(`#projs .task.active[data-task="${longTask}"]`));
    await sleep(300);
    const sc = $('#chatFlow')?.parentElement;
    for (let i = 0; i < 40 && sc; i++) {
      sc.scrollTop = 0;
      sc.dispatchEvent(new Event('scroll'));
      counts.pagesUp++;
      await sleep(120);
    }
  }
  // A send in a task of the current project.
  const row = $$('#projs .proj.cur .sec[data-sec="tasks"] .sec-body > .task')[1];
  if (row) {
    click(row);
    await sleep(300);
    const input = $('#inputTa');
    if (input && !$('#btnSend')?.disabled) {
      const before = $$('#chatFlow .msg:not(.user)').length;
      input.textContent = `session message ${counts.rounds}`;
      click($('#btnSend'));
      counts.sends++;
      await until(() => $$('#chatFlow .msg:not(.user)').length > before || !!$('#chatFlow .sys-note.fail'), 15000);
    }
  }
  // A file opened and closed.
  const file = $('#projs .proj.cur .dnode.file[data-kind="text"]');
  if (file) {
    click(file);
    counts.files++;
    await until(() => $$('#mainTabs .tab').length > 1, 5000);
    await sleep(200);
    key('w', { ctrlKey: true });
    await sleep(200);
  }
  // The model picker, opened and closed.
  click($('#btnSwitch'));
  counts.pickers++;
  await until(() => $('.popover .picker'), 5000);
  key('Escape');
  await sleep(150);
  // The terminal module, opened and closed.
  const term = $('#tray .tray-btn[data-key="terminal"]');
  if (term) {
    click(term);
    counts.terminals++;
    await sleep(600);
    click(term);
    await sleep(200);
  }
  // The theme, switched there and back.
  for (const id of themes) document.documentElement.dataset.theme = id;
  counts.themes++;
  // Another project opened and shut with its chevron.
  const other = $$('#projs .proj:not(.cur) .proj-head .tw')[counts.rounds % 5];
  if (other) {
    click(other);
    await sleep(200);
    click(other);
  }
  await sleep(200);
}
return {
  ...counts,
  ms: Math.round(performance.now() - started),
  nodes: document.getElementsByTagName('*').length,
  drawnMessages: $$('#chatFlow [data-msg]').length,
};
