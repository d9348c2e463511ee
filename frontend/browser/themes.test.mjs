// The ten themes in a real browser: every derived colour of every theme, as
// the browser computes it from the style sheet, equals a reference
// computation of the mixing rule (sRGB mixes of the theme's three base
// colours with its scheme's weights), and the status colours follow the
// scheme.
//
//   node --test frontend/browser/themes.test.mjs   (ZEK_PAGE_DIST: the bundled page)
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { launchBrowser, pageDist } from './harness.mjs';

const themes = {
  konjo: ['#173a5e', '#087568', '#f3f6f9', 'light'],
  hakuji: ['#252b30', '#4c6878', '#f7f7f4', 'light'],
  shinsui: ['#173f3a', '#187467', '#f1f6f3', 'light'],
  fuji: ['#30283f', '#6b4fa1', '#f6f5fa', 'light'],
  tensei: ['#173a4a', '#16759a', '#f3f8fb', 'light'],
  yonagi: ['#0c1523', '#53b7e8', '#111c2d', 'dark'],
  dark: ['#0e1012', '#45bfa7', '#121416', 'dark'],
  shakudo: ['#4a2c32', '#9a3f33', '#faf5ef', 'light'],
  highcontrast: ['#001a33', '#0066a8', '#ffffff', 'light'],
  sumi: ['#1f2321', '#52675a', '#f2efe6', 'light'],
};

const weights = {
  light: { panel: 7, sunken: 72, raised: 3, text: 82, muted: 73, border: 16, strong: 30, hover: 6, active: 14, soft: 12 },
  dark: { panel: 90, sunken: 95, raised: 84, text: 5, muted: 36, border: 78, strong: 68, hover: 10, active: 20, soft: 22 },
};

const status = {
  light: { '--danger': [49.4487, 59.1011, 43.5521], '--success': [50.6765, -45.503, 10.9396], '--warn': [52.1225, 23.489, 85.8811] },
  dark: { '--danger': [64.5695, 58.6592, 40.9109], '--success': [63.4411, -45.0017, 10.898], '--warn': [62.6249, 22.4795, 71.8996] },
};

const hex = (h) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16) / 255);
const white = [1, 1, 1];
const black = [0, 0, 0];
// The share p (percent) of a and the rest of b, channel by channel in sRGB.
const mix = (a, p, b) => a.map((x, i) => (x * p) / 100 + b[i] * (1 - p / 100));

function reference(id) {
  const [navHex, accHex, canvasHex, scheme] = themes[id];
  const [nav, acc, canvas] = [hex(navHex), hex(accHex), hex(canvasHex)];
  const w = { ...weights[scheme] };
  if (id === 'highcontrast') Object.assign(w, { border: 62, strong: 100 });
  const base = scheme === 'dark' ? white : black;
  const panel = mix(canvas, w.panel, white);
  return {
    '--bg-base': canvas,
    '--bg-panel': panel,
    '--bg-elevated': mix(canvas, w.raised, white),
    '--bg-input': mix(canvas, w.raised, white),
    '--bg-sunken': mix(canvas, w.sunken, white),
    '--code-bg': mix(canvas, w.sunken, white),
    '--bg-hover': mix(acc, w.hover, panel),
    '--bg-active': mix(acc, w.active, panel),
    '--fg-primary': mix(nav, w.text, base),
    '--fg-secondary': mix(nav, Math.max(0, w.text - 18), base),
    '--fg-muted': id === 'highcontrast' ? mix(nav, 62, white) : mix(nav, w.muted, white),
    '--border': mix(nav, w.border, white),
    '--border-strong': mix(nav, w.strong, white),
    '--accent': mix(acc, 94, white),
    '--accent-fg': scheme === 'dark' ? mix(nav, 86, black) : white,
    '--accent-soft': mix(acc, w.soft, canvas),
  };
}

// The numbers of a computed colour: rgb(…) in 0–255, color(srgb …) in 0–1,
// lab(…) as it stands.
function parseColor(text) {
  const nums = (text.match(/-?[\d.]+(e-?\d+)?/g) ?? []).map(Number);
  if (text.startsWith('rgb')) return { space: 'srgb', v: nums.slice(0, 3).map((x) => x / 255) };
  if (text.startsWith('color(srgb')) return { space: 'srgb', v: nums.slice(0, 3) };
  if (text.startsWith('lab(')) return { space: 'lab', v: nums.slice(0, 3) };
  return { space: text, v: [] };
}

let browser;
let page;
before(async () => {
  browser = await launchBrowser();
  page = await browser.newPage();
  const css = readFileSync(`${pageDist()}/style.css`, 'utf8');
  await page.setContent(`<!doctype html><html data-theme="konjo"><head><style>${css}</style></head><body><div id="probe"></div></body></html>`);
});
after(async () => browser?.close());

async function computed(theme, names) {
  return page.evaluate(
    ({ theme, names }) => {
      document.documentElement.dataset.theme = theme;
      const probe = document.getElementById('probe');
      const out = {};
      for (const n of names) {
        probe.style.color = `var(${n})`;
        out[n] = getComputedStyle(probe).color;
      }
      return out;
    },
    { theme, names },
  );
}

for (const id of Object.keys(themes)) {
  test(`theme ${id}`, async () => {
    const want = reference(id);
    const got = await computed(id, [...Object.keys(want), ...Object.keys(status.light)]);
    for (const [name, rgb] of Object.entries(want)) {
      const c = parseColor(got[name]);
      assert.equal(c.space, 'srgb', `${name}: ${got[name]}`);
      c.v.forEach((x, i) => assert.ok(Math.abs(x - rgb[i]) < 1e-4, `${name}: ${got[name]}, want ${rgb.map((y) => (y * 255).toFixed(1)).join(' ')}`));
    }
    for (const [name, lab] of Object.entries(status[themes[id][3]])) {
      const c = parseColor(got[name]);
      assert.equal(c.space, 'lab', `${name}: ${got[name]}`);
      c.v.forEach((x, i) => assert.ok(Math.abs(x - lab[i]) < 0.001, `${name}: ${got[name]}`));
    }
  });
}
