// An esbuild plugin that serves the module "zek:icons": the drawings of the
// page's icons, picked at build time by the names in src/icons.json (page
// name → name in the npm icon set lucide-static) from the set's SVG files.
// The module's default export maps each page name to its list of
// [element, attributes] nodes; only outline shapes pass.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const shapes = new Set(['path', 'circle', 'rect', 'line', 'polyline', 'polygon', 'ellipse']);
const attributes = /^(d|cx|cy|r|rx|ry|x|y|x1|y1|x2|y2|width|height|points)$/;

export function iconData() {
  const names = JSON.parse(readFileSync(join(here, '..', 'src', 'icons.json'), 'utf8'));
  const require = createRequire(import.meta.url);
  const dir = join(dirname(require.resolve('lucide-static/package.json')), 'icons');
  const out = {};
  for (const [name, source] of Object.entries(names)) {
    const svg = readFileSync(join(dir, `${source}.svg`), 'utf8');
    const body = svg.slice(svg.indexOf('>', svg.indexOf('<svg')) + 1, svg.lastIndexOf('</svg>'));
    const drawing = [];
    for (const m of body.matchAll(/<([a-z]+)((?:\s+[a-z-]+="[^"]*")*)\s*\/>/g)) {
      if (!shapes.has(m[1])) throw new Error(`icons: ${source} holds a ${m[1]} element`);
      const attrs = Object.fromEntries([...m[2].matchAll(/([a-z-]+)="([^"]*)"/g)].map((a) => [a[1], a[2]]).filter(([k]) => attributes.test(k)));
      drawing.push([m[1], attrs]);
    }
    if (drawing.length === 0) throw new Error(`icons: ${source} (for ${name}) has no drawing`);
    out[name] = drawing;
  }
  return out;
}

export const iconsPlugin = {
  name: 'zek-icons',
  setup(build) {
    build.onResolve({ filter: /^zek:icons$/ }, () => ({ path: 'zek:icons', namespace: 'zek-icons' }));
    build.onLoad({ filter: /.*/, namespace: 'zek-icons' }, () => ({
      contents: `export default ${JSON.stringify(iconData())};`,
      loader: 'js',
      watchFiles: [join(here, '..', 'src', 'icons.json')],
    }));
  },
};
