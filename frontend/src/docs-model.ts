// The documents' rules that need no document object model: ids and types,
// which tab becomes active after a close, the tab menu's sets, finding text,
// the exported HTML and the heading at a line.
import { markdownOutline, renderMarkdown } from './markdown';
import type { DocTab } from './state';
import { html } from './html';

export function fileDocId(projectId: string, dirId: string, rel: string): string {
  return `file:${projectId}:${dirId}:${rel}`;
}

// "md" for a relative path ending in ".md" in any case, else "text".
export function fileDocType(rel: string): 'md' | 'text' {
  return rel.toLowerCase().endsWith('.md') ? 'md' : 'text';
}

// The tab to activate after closing the tab at index `at` of `before`, which
// was active: the tab now at its position, else the new last one, else chat.
export function nextActiveAfterClose(before: readonly DocTab[], at: number): string {
  const after = before.filter((_, i) => i !== at);
  return (after[at] ?? after[after.length - 1])?.id ?? 'chat';
}

export type TabMenuChoice = 'close' | 'closeOthers' | 'closeLeft' | 'closeRight' | 'closeAll';

// The tabs a tab menu item would close (never the pinned chat tab).
export function tabMenuSet(docs: readonly DocTab[], id: string, choice: TabMenuChoice): DocTab[] {
  const at = docs.findIndex((d) => d.id === id);
  return docs.filter((d, i) => {
    if (d.pinned) return false;
    switch (choice) {
      case 'close':
        return d.id === id;
      case 'closeOthers':
        return d.id !== id;
      case 'closeLeft':
        return i < at;
      case 'closeRight':
        return i > at;
      case 'closeAll':
        return true;
    }
  });
}

// Where occurrences of a text stand in another, without regard to case and
// without overlaps.
export function findAll(haystack: string, needle: string): number[] {
  if (!needle) return [];
  const h = haystack.toLowerCase();
  const n = needle.toLowerCase();
  const out: number[] = [];
  for (let at = h.indexOf(n); at >= 0; at = h.indexOf(n, at + n.length)) out.push(at);
  return out;
}

// The hit to select next: the first at or after `from`, else the first.
export function nextHit(hits: readonly number[], from: number): number | undefined {
  return hits.find((h) => h >= from) ?? hits[0];
}

// The id of the last outline heading at or above a line, or ''.
export function headingAtLine(text: string, line: number): string {
  let id = '';
  for (const e of markdownOutline(text)) {
    if (e.line <= line) id = e.id;
    else break;
  }
  return id;
}

const exportStyle = html`<style>body{max-width:860px;margin:40px auto;padding:0 20px;font:15px/1.7 system-ui,-apple-system,Segoe UI,sans-serif;color:#222}pre{background:#f4f4f4;padding:12px;overflow:auto}code{font-family:ui-monospace,Consolas,monospace}table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:4px 8px}blockquote{border-left:3px solid #ccc;margin:0;padding-left:12px;color:#555}</style>`;

// The HTML copy of a Markdown document: the text of the file.
export function exportHtml(title: string, content: string): string {
  const page = html`<html lang="zh"><head><meta charset="utf-8"><title>${title}</title>\n${exportStyle}</head><body><article>\n${renderMarkdown(content)}\n</article></body></html>\n`;
  return `<!doctype html>\n${page.markup}`;
}

// The file named by an export conflict: the core's message without its
// ending " already exists".
export function conflictTarget(message: string): string {
  const suffix = ' already exists';
  return message.endsWith(suffix) ? message.slice(0, -suffix.length) : message;
}

// One save in flight per document. A save asked for while one runs goes out
// once after it, however often it was asked, so that it carries the
// modification time the running save brings back (two saves with the same
// time would have the second refused as a conflict). When the running save
// fails, the waiting one answers false instead of failing the same way.
export class SaveQueue {
  private readonly running = new Map<string, Promise<boolean>>();
  private readonly waiting = new Map<string, Promise<boolean>>();

  run(key: string, save: () => Promise<boolean>): Promise<boolean> {
    const busy = this.running.get(key);
    if (!busy) return this.start(key, save);
    let next = this.waiting.get(key);
    if (!next) {
      next = busy.then(
        (ok) => {
          this.waiting.delete(key);
          return ok ? this.start(key, save) : false;
        },
        () => {
          this.waiting.delete(key);
          return false;
        },
      );
      this.waiting.set(key, next);
    }
    return next;
  }

  private start(key: string, save: () => Promise<boolean>): Promise<boolean> {
    const p: Promise<boolean> = save().finally(() => {
      if (this.running.get(key) === p) this.running.delete(key);
    });
    this.running.set(key, p);
    return p;
  }
}
