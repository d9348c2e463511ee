import { escapeHtml as esc, html, setHtml, trustedHtml } from './html';

export function draw(el: HTMLElement, name: string, url: string): void {
  el.innerHTML = `<b>${esc(name)}</b>`;
  el.outerHTML += name;
  el.insertAdjacentHTML('beforeend', name);
  document.write(name);
  setHtml(el, trustedHtml(name));
  setHtml(el, html`<a title=${name} href="${url}" onclick="go('${name}')">${name}</a>`);
  setHtml(el, html`<style>.x{color:${name}}</style><b class="${name}">${name}</b>`);
  el.textContent = name;
}
