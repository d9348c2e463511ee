// Markup built by the views. The html tag escapes every value put into a
// template, so text from the core, a model's answer or a file can never add
// markup of its own; markup that is already built (an Html value, or a list of
// them) goes in as it is. Raw markup enters only through trustedHtml, kept
// for the Markdown renderer, the icon drawings and the dictionary's few
// formatted texts. Regions get markup only through setHtml and insertHtml,
// which take an Html value and nothing else.

const made = Symbol('html');

// A piece of markup. Only html`…` and trustedHtml make one.
export class Html {
  readonly #markup: string;
  constructor(token: symbol, markup: string) {
    if (token !== made) throw new TypeError('Html is made by html`…` or trustedHtml');
    this.#markup = markup;
  }
  // The markup as text (for a file written out, or a test).
  get markup(): string {
    return this.#markup;
  }
}

// What a template takes: built markup, a text or a number (escaped), or a
// list of those (joined without a separator).
export type HtmlValue = Html | string | number | readonly HtmlValue[];

const entities: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Escapes text for markup, in text and in attribute values (either quote).
export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => entities[c]!);
}

function valueMarkup(value: HtmlValue): string {
  if (value instanceof Html) return value.markup;
  if (typeof value === 'string') return escapeHtml(value);
  if (typeof value === 'number') return String(value);
  if (Array.isArray(value)) return value.map(valueMarkup).join('');
  // Anything else (a stray undefined or object) is a fault of the caller:
  // draw it as text rather than let it through.
  return escapeHtml(String(value));
}

// The tag of every template that builds markup.
export function html(strings: TemplateStringsArray, ...values: readonly HtmlValue[]): Html {
  let out = strings[0]!;
  for (let i = 0; i < values.length; i++) out += valueMarkup(values[i]!) + strings[i + 1]!;
  return new Html(made, out);
}

// Markup taken as it is. Only for markup the page itself built (the Markdown
// renderer's output, the icon drawings, a dictionary text that carries tags).
export function trustedHtml(markup: string): Html {
  return new Html(made, markup);
}

// The markup of a value as the template would put it in.
export function markupOf(value: HtmlValue): string {
  return valueMarkup(value);
}

// Replaces what el holds with the markup. A value that is no Html (a cast
// object) goes in as text.
export function setHtml(el: Element, value: Html): void {
  el.innerHTML = valueMarkup(value);
}

// Inserts the markup at a position relative to el.
export function insertHtml(el: Element, where: InsertPosition, value: Html): void {
  el.insertAdjacentHTML(where, valueMarkup(value));
}
