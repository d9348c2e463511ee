// The pickers' rules without a document: tag words, placement and the
// binding a chosen row sends.
import type { Binding } from './state';

const tagWords: Record<string, [string, string, string]> = {
  cheap: ['便宜', '安価', 'cheap'],
  fast: ['快', '高速', 'fast'],
  long: ['长上下文', '長文', 'long'],
  top: ['最强', '最強', 'top'],
};
const otherTag: [string, string, string] = ['均衡', '標準', 'balanced'];

// The word of a model tag in a locale (Chinese unless "ja" or "en").
export function tagWord(tag: string, locale: string): string {
  const words = tagWords[tag] ?? otherTag;
  return locale === 'ja' ? words[1] : locale === 'en' ? words[2] : words[0];
}

// Where the model picker stands. From the switcher it opens upwards (its
// bottom edge 8 pixels above the button); otherwise below the anchor when
// there is room for 420 pixels, else moved up to 428 above the window's bottom.
export function placePicker(
  anchor: { left: number; top: number; bottom: number },
  win: { width: number; height: number },
  upwards: boolean,
): { left: number; top?: number; bottom?: number } {
  const left = Math.max(12, Math.min(anchor.left, win.width - 540));
  if (upwards) return { left, bottom: win.height - anchor.top + 8 };
  if (anchor.bottom + 420 < win.height) return { left, top: anchor.bottom + 8 };
  return { left, top: Math.max(8, win.height - 428) };
}

// The binding of a chosen row: the chosen speed when the model offers it,
// else its first speed, else "std".
export function bindingChoice(vendor: string, model: string, accountId: string, speeds: readonly string[] | null, want: string): Binding {
  const list = speeds ?? [];
  const speed = list.length === 0 || list.includes(want) ? want : list[0]!;
  return { vendor, model, speed, accountId };
}
