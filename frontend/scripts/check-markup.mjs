// Checks that the page's sources put markup into the document only through
// the html template (src/html.ts):
// - innerHTML and outerHTML are assigned, and insertAdjacentHTML,
//   createContextualFragment, parseFromString and document.write are called,
//   only in html.ts (the views use setHtml and insertHtml, which take an Html
//   value);
// - raw markup (trustedHtml) enters only in the files of rawFiles;
// - text is escaped by hand (escapeHtml, esc) only in the files of escapeFiles;
// - a value in an html`…` template never stands where escaping does not
//   protect it: an attribute value without quotes, an event-handler attribute,
//   a URL attribute, or the inside of a script or style element.
//
//   node frontend/scripts/check-markup.mjs [--root DIR]
//
// (default: the page's folder; the sources are DIR/src/**/*.ts without tests).
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

let root = join(dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i++) {
  if (argv[i] === '--root' && i + 1 < argv.length) root = resolve(argv[++i]);
  else {
    console.error(`check-markup: unknown argument ${argv[i]}`);
    process.exit(2);
  }
}

const templateModule = 'src/html.ts';
// Where raw markup may enter: the Markdown renderer and the icons and
// formatted dictionary texts of ui.ts.
const rawFiles = new Set([templateModule, 'src/markdown.ts', 'src/ui.ts']);
// Where text is escaped by hand: the template itself and the Markdown
// renderer, which escapes before it adds its own tags.
const escapeFiles = new Set([templateModule, 'src/markdown.ts']);
const markupSinks = new Set(['insertAdjacentHTML', 'createContextualFragment', 'parseFromString', 'write', 'writeln']);

const srcDir = join(root, 'src');
const files = readdirSync(srcDir, { recursive: true })
  .map((p) => join(srcDir, p))
  .filter((p) => p.endsWith('.ts') && !p.endsWith('.test.ts') && !p.endsWith('.d.ts'))
  .sort();

const problems = [];

function calleeName(expr) {
  if (ts.isIdentifier(expr)) return expr.text;
  if (ts.isPropertyAccessExpression(expr)) return expr.name.text;
  return '';
}

// The markup before a template value, and what it tells about the value's place.
function unsafePlace(before) {
  const tail = before.slice(-200);
  if (/=\s*$/.test(tail)) return 'an attribute value without quotes';
  const open = (names) => new RegExp(`\\s(${names})\\s*=\\s*("[^"]*|'[^']*)$`, 'i');
  if (open('on[a-z]+').test(tail)) return 'an event-handler attribute';
  if (open('href|src|action|formaction|xlink:href|srcdoc').test(tail)) return 'a URL attribute';
  const lower = before.toLowerCase();
  for (const tag of ['script', 'style']) {
    if (lower.lastIndexOf(`<${tag}`) > lower.lastIndexOf(`</${tag}`)) return `a ${tag} element`;
  }
  return '';
}

for (const file of files) {
  const name = relative(root, file).split('\\').join('/');
  const text = readFileSync(file, 'utf8');
  const sf = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, ts.ScriptKind.TS);
  const report = (node, what) => {
    const { line, character } = sf.getLineAndCharacterOfPosition(node.getStart(sf));
    problems.push(`${name}:${line + 1}:${character + 1}: ${what}`);
  };
  const visit = (node) => {
    if (name !== templateModule) {
      if (ts.isBinaryExpression(node) && ts.isPropertyAccessExpression(node.left)) {
        const prop = node.left.name.text;
        const op = node.operatorToken.kind;
        if ((prop === 'innerHTML' || prop === 'outerHTML') && (op === ts.SyntaxKind.EqualsToken || op === ts.SyntaxKind.PlusEqualsToken)) {
          report(node, `${prop} is assigned; use setHtml with an html\`…\` value`);
        }
      }
      if (ts.isCallExpression(node) && ts.isPropertyAccessExpression(node.expression) && markupSinks.has(node.expression.name.text)) {
        const fn = node.expression.name.text;
        const onDocument = ts.isIdentifier(node.expression.expression) && node.expression.expression.text === 'document';
        if ((fn !== 'write' && fn !== 'writeln') || onDocument) report(node, `${fn} takes markup; use insertHtml with an html\`…\` value`);
      }
    }
    if (ts.isCallExpression(node)) {
      const fn = calleeName(node.expression);
      if (fn === 'trustedHtml' && !rawFiles.has(name)) report(node, 'raw markup (trustedHtml) outside the Markdown renderer and the icons');
      if ((fn === 'escapeHtml' || fn === 'esc') && !escapeFiles.has(name)) report(node, `${fn} by hand; build the markup with html\`…\``);
    }
    if (ts.isTaggedTemplateExpression(node) && calleeName(node.tag) === 'html' && ts.isTemplateExpression(node.template)) {
      let before = node.template.head.text;
      for (const span of node.template.templateSpans) {
        const place = unsafePlace(before);
        if (place) report(span.expression, `a template value in ${place}`);
        before += '\0' + span.literal.text;
      }
    }
    ts.forEachChild(node, visit);
  };
  visit(sf);
}

if (problems.length > 0) {
  for (const p of problems) console.error(p);
  console.error(`check-markup: ${problems.length} problem(s)`);
  process.exit(1);
}
console.log(`check-markup: ${files.length} source file(s) build their markup with html\`…\``);
