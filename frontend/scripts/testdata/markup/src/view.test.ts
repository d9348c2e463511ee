// Tests may build markup any way they like.
export function fill(el: HTMLElement): void {
  el.innerHTML = '<b>x</b>';
}
