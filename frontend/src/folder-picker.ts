// The folder picker: the system's folder dialog, or a typed path where
// there is none.
import { FileService } from './api';
import { parseError } from './errors';
import { html } from './html';
import { translate } from './texts';
import { errorToast, promptDialog } from './ui';

// Asks for a folder: the system's folder dialog, or, where there is none, a
// typed path. '' when nothing was chosen.
export async function pickFolder(title: string, stacked = false): Promise<string> {
  try {
    return (await FileService.PickDirectory(title)) ?? '';
  } catch (err) {
    const e = parseError(err);
    if (e.code !== 'ZEK_UNSUPPORTED_ON_THIS_OS') {
      errorToast(e.code, e.message);
      return '';
    }
  }
  return new Promise<string>((resolve) => {
    let answered = false;
    const answer = (v: string): void => {
      if (answered) return;
      answered = true;
      resolve(v);
    };
    const d = promptDialog(
      title,
      [{ key: 'path', label: translate('proj.dir'), placeholder: translate('dir.pathPh') }],
      translate('dlg.add'),
      (v) => answer((v['path'] ?? '').trim()),
      { keep: stacked, note: html`${translate('dir.pickNA')}` },
    );
    // Cancelling, or closing over the overlay, answers with nothing.
    const watch = new MutationObserver(() => {
      if (!d.popover.isConnected) {
        watch.disconnect();
        queueMicrotask(() => answer(''));
      }
    });
    watch.observe(document.body, { childList: true });
  });
}
