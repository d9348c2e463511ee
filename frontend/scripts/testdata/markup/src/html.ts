// The template module may touch the document's markup sinks.
export function setHtml(el: Element, markup: string): void {
  el.innerHTML = markup;
}
