// The page's entry point: the script module the markup loads. It fetches
// the start-up document and reports the time the page took to start.
import { AppService } from './api';

async function boot(): Promise<void> {
  let doc: Record<string, unknown>;
  try {
    doc = await AppService.Bootstrap();
  } catch (err) {
    const line = document.getElementById('bootError');
    if (line) {
      line.textContent = `The page cannot reach the program's core: ${err instanceof Error ? err.message : String(err)}`;
      line.hidden = false;
    }
    return;
  }
  if (typeof doc.theme === 'string') document.documentElement.dataset.theme = doc.theme;
  if (typeof doc.htmlLang === 'string') document.documentElement.lang = doc.htmlLang;
  if (doc.uiDiagnostics === true) {
    // After two frames, so that the time includes the first paint.
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        if (document.visibilityState !== 'visible') return;
        AppService.UIPerformance('boot', performance.now()).catch(() => {});
      }),
    );
  }
}

void boot();
