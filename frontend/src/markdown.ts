// The page's own Markdown: a small, fixed subset rendered to markup, and the
// outline of its headings. Every piece of text is escaped; the only markup
// produced is the block elements below, code spans and strong text. There
// are no links, images, emphasis with single marks, ordered or nested lists,
// line breaks or raw HTML.
import { escapeHtml, trustedHtml, type Html } from './html';

// One heading of a document's outline.
export interface OutlineEntry {
  level: number; // 1 to 6
  text: string; // trimmed
  id: string; // "h" and the heading's index from 0, as renderMarkdown names it
  line: number; // 0-based line index
}

const headingRe = /^(#{1,6})\s+(.*)$/s;
const listRe = /^[-*]\s/;
const blankRe = /^\s*$/;

function isFence(line: string): boolean {
  return line.startsWith('```');
}

// Whether a line opens a block other than a paragraph.
function opensBlock(line: string): boolean {
  return isFence(line) || line.startsWith('|') || headingRe.test(line) || line.startsWith('>') || listRe.test(line);
}

// Inline forms on escaped text: code spans, then strong text (also inside code).
function inline(escaped: string): string {
  return escaped.replace(/`([^`]+)`/g, '<code>$1</code>').replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>');
}

function tableCells(row: string): string[] {
  return row
    .split('|')
    .slice(1, -1)
    .map((cell) => cell.trim());
}

// Renders text (lines split at line feeds) to markup, one block per piece,
// the pieces joined by line feeds. Headings are numbered h0, h1, … in order.
export function renderMarkdown(text: string): Html {
  const lines = text.split('\n');
  const out: string[] = [];
  let headings = 0;
  let i = 0;
  while (i < lines.length) {
    const line = lines[i]!;
    if (isFence(line)) {
      const code: string[] = [];
      i++;
      while (i < lines.length && !isFence(lines[i]!)) code.push(lines[i++]!);
      i++; // the closing line, when there is one
      out.push(`<pre><code>${escapeHtml(code.join('\n'))}</code></pre>`);
      continue;
    }
    if (line.startsWith('|')) {
      const rows: string[][] = [];
      while (i < lines.length && lines[i]!.startsWith('|')) rows.push(tableCells(lines[i++]!));
      const head = rows[0]!.map((c) => `<th>${escapeHtml(c)}</th>`).join('');
      const body = rows
        .slice(2)
        .map((r) => `<tr>${r.map((c) => `<td>${inline(escapeHtml(c))}</td>`).join('')}</tr>`)
        .join('');
      out.push(`<table><thead><tr>${head}</tr></thead><tbody>${body}</tbody></table>`);
      continue;
    }
    const heading = headingRe.exec(line);
    if (heading) {
      const level = heading[1]!.length;
      out.push(`<h${level} id="h${headings++}">${inline(escapeHtml(heading[2]!))}</h${level}>`);
      i++;
      continue;
    }
    if (line.startsWith('>')) {
      const parts: string[] = [];
      while (i < lines.length && lines[i]!.startsWith('>')) parts.push(lines[i++]!.slice(1).replace(/^\s/, ''));
      out.push(`<blockquote><p>${inline(escapeHtml(parts.join(' ')))}</p></blockquote>`);
      continue;
    }
    if (listRe.test(line)) {
      const items: string[] = [];
      while (i < lines.length && listRe.test(lines[i]!)) items.push(lines[i++]!.slice(2));
      out.push(`<ul>${items.map((item) => `<li>${inline(escapeHtml(item))}</li>`).join('')}</ul>`);
      continue;
    }
    if (blankRe.test(line)) {
      i++;
      continue;
    }
    const parts = [line];
    i++;
    while (i < lines.length && !blankRe.test(lines[i]!) && !opensBlock(lines[i]!)) parts.push(lines[i++]!);
    out.push(`<p>${inline(escapeHtml(parts.join(' ')))}</p>`);
  }
  return trustedHtml(out.join('\n'));
}

// The headings of text outside code fences, with the ids renderMarkdown
// gives the same headings.
export function markdownOutline(text: string): OutlineEntry[] {
  const entries: OutlineEntry[] = [];
  let inFence = false;
  text.split('\n').forEach((line, index) => {
    if (isFence(line)) {
      inFence = !inFence;
      return;
    }
    if (inFence) return;
    const heading = headingRe.exec(line);
    if (heading) {
      entries.push({ level: heading[1]!.length, text: heading[2]!.trim(), id: `h${entries.length}`, line: index });
    }
  });
  return entries;
}
