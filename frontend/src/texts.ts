// Dictionary texts, shared by every view.
//
// Every user-visible text is a dictionary key looked up in the current
// language's dictionary; a key the dictionary lacks shows as the key itself.
// The dictionary arrives with the start-up document and again on every
// language switch. Keys passed to translate and translateWith are checked
// against every language's dictionary when the page is built
// (scripts/check-texts.mjs), so they are written as literals, unions of
// literals or template literals; the key parameters are generic so that a
// template literal keeps its form (`p2.${code}`) for that check.

let dictionary = new Map<string, string>();
let localeId = 'zh';

// Installs the dictionary of a locale. Members that are not texts are dropped.
export function installDictionary(locale: string, texts: Record<string, unknown>): void {
  const next = new Map<string, string>();
  for (const [key, value] of Object.entries(texts)) {
    if (typeof value === 'string') next.set(key, value);
  }
  dictionary = next;
  localeId = locale;
}

// The id of the installed locale ("zh" until one is installed).
export function currentLocale(): string {
  return localeId;
}

// Whether the dictionary holds a text for key.
export function hasText(key: string): boolean {
  return dictionary.has(key);
}

// The text of key, or the key itself when the dictionary has none.
export function translate<K extends string>(key: K): string {
  return dictionary.get(key) ?? key;
}

// translate(key) with the first "{name}" of each name in values replaced by
// its value. Inserted values are never searched again, so a value holding
// "{n}" stays as it is.
export function translateWith<K extends string>(key: K, values: Readonly<Record<string, string | number>>): string {
  // Pieces of the text: odd indexes hold inserted values, even ones template text.
  const pieces = [translate(key)];
  for (const [name, value] of Object.entries(values)) {
    const mark = `{${name}}`;
    for (let i = 0; i < pieces.length; i += 2) {
      const at = pieces[i]!.indexOf(mark);
      if (at < 0) continue;
      const text = pieces[i]!;
      pieces.splice(i, 1, text.slice(0, at), String(value), text.slice(at + mark.length));
      break;
    }
  }
  return pieces.join('');
}

// translate for a key read from a data-i18n or data-tip attribute of the
// markup; the build check reads those keys from the markup itself.
export function translateMarked(key: string): string {
  return translate(key);
}
