// What the page draws, measured in the browser: the contrast of every visible
// text against what lies behind it, text boxes drawn over each other, controls
// that stick out of the window or of their container, labels cut off, and
// the height of a view's main area. Each check returns a list of faults
// (empty when the page is right), each one line naming the element.
//
//   const faults = await contrastFaults(page);      // text below 4.5:1
//   const faults = await layoutFaults(page);        // overlaps, controls outside, labels cut

// Where to look: the topmost open dialog or popup when there is one (what
// lies under its overlay does not count), else the whole page with its
// toasts. Runs in the page.
const scopeSource = `
function drawnScope() {
  const shown = (sel) => [...document.querySelectorAll(sel)].filter((el) => el.getClientRects().length > 0);
  const menus = shown('.ddmenu, .ctxmenu, .refpick');
  const toasts = document.getElementById('toasts');
  const top = shown('.popover, .mwin').pop();
  if (top) return [top, ...menus.filter((m) => top.compareDocumentPosition(m) & Node.DOCUMENT_POSITION_FOLLOWING), toasts];
  return [document.getElementById('app'), toasts, ...menus];
}
function describe(el) {
  const parts = [];
  for (let e = el; e && e !== document.body && parts.length < 4; e = e.parentElement) {
    let s = e.tagName.toLowerCase();
    if (e.id) s += '#' + e.id;
    else if (typeof e.className === 'string' && e.className.trim()) s += '.' + e.className.trim().split(/\\s+/).slice(0, 2).join('.');
    parts.unshift(s);
    if (e.id) break;
  }
  return parts.join(' > ');
}
function visibleText(node) {
  const el = node.parentElement;
  if (!el || !node.data.trim()) return false;
  if (el.closest('svg, option, script, style, template, [aria-hidden="true"]')) return false;
  return el.checkVisibility({ opacityProperty: true, visibilityProperty: true });
}
function textNodes(roots) {
  const out = [];
  for (const root of roots) {
    const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) if (visibleText(n)) out.push(n);
  }
  return out;
}
// The part of a rectangle that the window and every clipping ancestor
// (overflow other than visible) let through; null when nothing shows.
function clipped(el, r) {
  let { left, top, right, bottom } = r;
  for (let e = el; e && e !== document.documentElement; e = e.parentElement) {
    const s = getComputedStyle(e);
    if (s.overflowX !== 'visible' || s.overflowY !== 'visible') {
      const c = e.getBoundingClientRect();
      if (s.overflowX !== 'visible') {
        left = Math.max(left, c.left);
        right = Math.min(right, c.right);
      }
      if (s.overflowY !== 'visible') {
        top = Math.max(top, c.top);
        bottom = Math.min(bottom, c.bottom);
      }
    }
    if (s.position === 'fixed') break;
  }
  left = Math.max(left, 0);
  top = Math.max(top, 0);
  right = Math.min(right, innerWidth);
  bottom = Math.min(bottom, innerHeight);
  return right - left > 0.5 && bottom - top > 0.5 ? { left, top, right, bottom } : null;
}
function textRects(node) {
  const range = document.createRange();
  range.selectNodeContents(node);
  return [...range.getClientRects()].filter((r) => r.width > 0.5 && r.height > 0.5);
}
`;

// Runs fn(lib, arg) in the page with the helpers above as lib. The page's
// content security policy forbids eval, so the whole is sent as one
// expression of the debugging protocol.
function inPage(page, fn, arg = {}) {
  return page.evaluate(
    `(() => { ${scopeSource}; const lib = { drawnScope, describe, textNodes, clipped, textRects }; return (${fn})(lib, ${JSON.stringify(arg)}); })()`,
  );
}

/**
 * Every visible text whose colour stands below `min`:1 against the colours
 * behind it (WCAG's relative luminance; backgrounds composited up the tree
 * with their opacity). Controls that are disabled or drawn as unavailable
 * (.off, .blocked) are left out, as WCAG leaves out inactive components.
 */
export async function contrastFaults(page, { min = 4.5 } = {}) {
  return inPage(
    page,
    (lib, { min }) => {
      const cv = document.createElement('canvas');
      cv.width = cv.height = 1;
      const ctx = cv.getContext('2d', { willReadFrequently: true });
      // A CSS colour as sRGB channels 0..1 and alpha, through the canvas,
      // which converts any colour space the style sheet uses.
      const parsed = new Map();
      const parse = (css) => {
        if (parsed.has(css)) return parsed.get(css);
        ctx.clearRect(0, 0, 1, 1);
        ctx.fillStyle = '#000';
        ctx.fillStyle = css;
        ctx.fillRect(0, 0, 1, 1);
        const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
        const c = [r / 255, g / 255, b / 255, a / 255];
        parsed.set(css, c);
        return c;
      };
      const over = (top, alpha, under) => under.map((u, i) => top[i] * alpha + u * (1 - alpha));
      const lum = ([r, g, b]) => {
        const f = (c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
        return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
      };
      const ratio = (a, b) => {
        const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
        return (x + 0.05) / (y + 0.05);
      };
      const hex = (c) => `#${c.map((v) => Math.round(v * 255).toString(16).padStart(2, '0')).join('')}`;
      // What lies behind an element: the backgrounds of it and its
      // ancestors composited on white, and the product of their opacities.
      const layers = new Map();
      const behind = (el) => {
        if (!el) return { bg: [1, 1, 1], fade: 1 };
        if (layers.has(el)) return layers.get(el);
        const under = behind(el.parentElement);
        const s = getComputedStyle(el);
        const fade = under.fade * Number(s.opacity);
        const [r, g, b, a] = parse(s.backgroundColor);
        const bg = a > 0 ? over([r, g, b], a * fade, under.bg) : under.bg;
        const out = { bg, fade };
        layers.set(el, out);
        return out;
      };
      const faults = [];
      const seen = new Set();
      for (const node of lib.textNodes(lib.drawnScope())) {
        const el = node.parentElement;
        if (seen.has(el)) continue;
        seen.add(el);
        if (el.closest(':disabled, [aria-disabled="true"], .off, .blocked')) continue;
        // A toast sliding in or fading out is read once it stands.
        const toast = el.closest('.toast');
        if (toast && (toast.style.opacity !== '' || toast.getAnimations().length > 0)) continue;
        if (!lib.textRects(node).some((r) => lib.clipped(el, r))) continue;
        const { bg, fade } = behind(el);
        const [r, g, b, a] = parse(getComputedStyle(el).color);
        const fg = over([r, g, b], a * fade, bg);
        const k = ratio(fg, bg);
        if (k < min) faults.push(`${k.toFixed(2)}:1 ${hex(fg)} on ${hex(bg)} — ${lib.describe(el)} «${node.data.trim().slice(0, 40)}»`);
      }
      return faults;
    },
    { min },
  );
}

/**
 * Faults of the layout in the open scope (see above):
 * - two visible texts drawn over each other (a text hidden under an opaque
 *   element drawn above it is not visible there);
 * - a control outside the window, outside a container that clips it, or
 *   sticking out of the box of its own container;
 * - a text cut off by a clipping container without an ellipsis, or running
 *   off the window.
 */
export async function layoutFaults(page) {
  return inPage(page, (lib) => {
    const faults = [];
    const roots = lib.drawnScope();
    const opaque = (e) => {
      const m = /rgba?\(([^)]+)\)/.exec(getComputedStyle(e).backgroundColor);
      const parts = m ? m[1].split(',').map(Number) : [0, 0, 0, 1];
      return m ? parts.length < 4 || parts[3] > 0.9 : getComputedStyle(e).backgroundColor !== 'transparent';
    };
    // Whether the point shows el's text, not an opaque element drawn over it.
    const shows = (el, x, y) => {
      for (const hit of document.elementsFromPoint(x, y)) {
        if (hit === el || el.contains(hit) || hit.contains(el)) return true;
        if (opaque(hit)) return false;
      }
      return true;
    };

    // Texts drawn over each other.
    const boxes = [];
    for (const node of lib.textNodes(roots)) {
      for (const r of lib.textRects(node)) {
        const c = lib.clipped(node.parentElement, r);
        if (c) boxes.push({ node, el: node.parentElement, ...c });
      }
    }
    const reported = new Set();
    for (let i = 0; i < boxes.length; i++) {
      for (let j = i + 1; j < boxes.length; j++) {
        const a = boxes[i];
        const b = boxes[j];
        if (a.node === b.node) continue;
        const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
        const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
        if (w <= 2 || h <= 3) continue;
        const x = Math.max(a.left, b.left) + w / 2;
        const y = Math.max(a.top, b.top) + h / 2;
        if (!shows(a.el, x, y) || !shows(b.el, x, y)) continue;
        const key = `${lib.describe(a.el)}|${lib.describe(b.el)}`;
        if (reported.has(key)) continue;
        reported.add(key);
        faults.push(`overlap: «${a.node.data.trim().slice(0, 24)}» (${lib.describe(a.el)}) and «${b.node.data.trim().slice(0, 24)}» (${lib.describe(b.el)})`);
      }
    }

    // Controls outside the window or their container.
    const controls = roots.flatMap((r) => [...r.querySelectorAll('button, input:not([type="hidden"]), select, textarea, [contenteditable]:not([contenteditable="false"]), a[href], [role="button"]')]);
    const inline = (e) => ['inline', 'contents'].includes(getComputedStyle(e).display);
    for (const el of controls) {
      if (!el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) continue;
      const r = el.getBoundingClientRect();
      if (r.width < 1 || r.height < 1) continue;
      // The nearest container that clips or scrolls: a control scrolled out
      // of view can be scrolled back; one clipped away cannot.
      let clip = null;
      let fixed = false;
      for (let e = el.parentElement; e && e !== document.documentElement; e = e.parentElement) {
        const s = getComputedStyle(e);
        if (s.overflowX !== 'visible' || s.overflowY !== 'visible') {
          clip = e;
          break;
        }
        if (s.position === 'fixed') fixed = true;
      }
      const what = `${lib.describe(el)} «${(el.innerText || el.value || el.getAttribute('aria-label') || el.title || '').trim().slice(0, 24)}»`;
      if (clip) {
        const s = getComputedStyle(clip);
        const c = clip.getBoundingClientRect();
        const cutX = !/auto|scroll/.test(s.overflowX) && (r.left < c.left - 1 || r.right > c.right + 1);
        const cutY = !/auto|scroll/.test(s.overflowY) && (r.top < c.top - 1 || r.bottom > c.bottom + 1);
        if (cutX || cutY) faults.push(`clipped: ${what} by ${lib.describe(clip)}`);
      } else if (!fixed && (r.left < -1 || r.top < -1 || r.right > innerWidth + 1 || r.bottom > innerHeight + 1)) {
        faults.push(`outside the window: ${what}`);
      }
      let box = el.parentElement;
      while (box && inline(box)) box = box.parentElement;
      if (box && box !== clip && !['absolute', 'fixed'].includes(getComputedStyle(el).position)) {
        const c = box.getBoundingClientRect();
        if (r.left < c.left - 1 || r.right > c.right + 1 || r.top < c.top - 1 || r.bottom > c.bottom + 1) {
          faults.push(`sticks out: ${what} of ${lib.describe(box)}`);
        }
      }
    }

    // Labels cut off without an ellipsis, or running off the window.
    for (const node of lib.textNodes(roots)) {
      const el = node.parentElement;
      let scrolls = false;
      for (let e = el; e && e !== document.body && !scrolls; e = e.parentElement) {
        const s = getComputedStyle(e);
        scrolls = /auto|scroll/.test(s.overflowX) || /auto|scroll/.test(s.overflowY);
      }
      if (!scrolls && lib.textRects(node).some((r) => r.left < -1 || r.top < -1 || r.right > innerWidth + 1 || r.bottom > innerHeight + 1)) {
        faults.push(`off the window: «${node.data.trim().slice(0, 24)}» (${lib.describe(el)})`);
      }
      for (let e = el; e && e !== document.body; e = e.parentElement) {
        const s = getComputedStyle(e);
        if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
        if (/auto|scroll/.test(s.overflowX) || /auto|scroll/.test(s.overflowY)) break;
        if (getComputedStyle(el).textOverflow === 'ellipsis' || s.textOverflow === 'ellipsis') break;
        const c = e.getBoundingClientRect();
        const cut = lib.textRects(node).some((r) => r.left < c.left - 1 || r.right > c.right + 1 || r.top < c.top - 1 || r.bottom > c.bottom + 1);
        if (cut) faults.push(`cut off: «${node.data.trim().slice(0, 24)}» (${lib.describe(el)}) by ${lib.describe(e)}`);
        break;
      }
    }
    return faults;
  });
}

/**
 * Visible texts that are dictionary keys rather than their texts (a key the
 * dictionary lacks shows as itself): a word of one of the dictionary's
 * namespaces ("sb", "p2", …), a dot and more, without a blank.
 */
export async function keyTexts(page, namespaces) {
  return inPage(
    page,
    (lib, { namespaces }) => {
      const re = new RegExp(`^(${namespaces.join('|')})(\\.[A-Za-z0-9_]+)+$`);
      return lib
        .textNodes(lib.drawnScope())
        .filter((n) => re.test(n.data.trim()))
        .map((n) => `untranslated: «${n.data.trim()}» (${lib.describe(n.parentElement)})`);
    },
    { namespaces },
  );
}

/** The height in pixels of the first visible element of each selector. */
export async function heights(page, selectors) {
  return page.evaluate(
    (sels) =>
      Object.fromEntries(
        sels.map((s) => {
          const el = [...document.querySelectorAll(s)].find((e) => e.checkVisibility());
          return [s, el ? Math.round(el.getBoundingClientRect().height) : -1];
        }),
      ),
    selectors,
  );
}
