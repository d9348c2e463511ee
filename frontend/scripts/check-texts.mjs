// Checks that every dictionary key and placeholder the page's sources use
// exists in every language's dictionary (src/i18n/locales/*.json).
//
//   node frontend/scripts/check-texts.mjs [--root DIR] [--locales DIR]
//
// (defaults: the page's folder and src/i18n/locales of the repository).
// Keys are read from
// - calls of translate and translateWith (texts.ts): the key argument's type
//   must be a string literal, a union of literals or a template literal
//   (`p2.${code}`: at least one key of that form must exist); the property
//   names of translateWith's values are placeholders ("{name}") that the
//   key's text must hold;
// - data-i18n="key" and data-tip="key" attributes in index.html and in the
//   sources' strings.
import { readdirSync, readFileSync } from 'node:fs';
import { basename, dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

let root = join(dirname(fileURLToPath(import.meta.url)), '..');
let localeDir = join(root, '..', 'src', 'i18n', 'locales');
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i++) {
  if (argv[i] === '--root' && i + 1 < argv.length) root = resolve(argv[++i]);
  else if (argv[i] === '--locales' && i + 1 < argv.length) localeDir = resolve(argv[++i]);
  else {
    console.error(`check-texts: unknown argument ${argv[i]}`);
    process.exit(2);
  }
}
const textFunctions = new Set(['translate', 'translateWith']);

const dictionaries = readdirSync(localeDir)
  .filter((f) => f.endsWith('.json'))
  .sort()
  .map((f) => ({ locale: basename(f, '.json'), texts: JSON.parse(readFileSync(join(localeDir, f), 'utf8')) }));
if (dictionaries.length === 0) {
  console.error(`check-texts: no dictionary in ${localeDir}`);
  process.exit(1);
}

const problems = [];
let checkedKeys = 0;

function where(sf, pos) {
  const { line, character } = sf.getLineAndCharacterOfPosition(pos);
  return `${relative(process.cwd(), sf.fileName)}:${line + 1}:${character + 1}`;
}

// A key used at loc, with the placeholders given for it.
function checkKey(loc, key, placeholders = []) {
  checkedKeys++;
  for (const { locale, texts } of dictionaries) {
    const text = texts[key];
    if (typeof text !== 'string') {
      problems.push(`${loc}: key "${key}" is missing from ${locale}.json`);
      continue;
    }
    for (const name of placeholders) {
      if (!text.includes(`{${name}}`)) problems.push(`${loc}: the ${locale} text of "${key}" has no placeholder {${name}}`);
    }
  }
}

// A key of the form texts[0] … texts[n] with anything between the pieces.
function checkKeyPattern(loc, pieces) {
  checkedKeys++;
  const escaped = pieces.map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
  const re = new RegExp(`^${escaped.join('.+')}$`);
  for (const { locale, texts } of dictionaries) {
    if (!Object.keys(texts).some((k) => re.test(k))) {
      problems.push(`${loc}: no key of the form "${pieces.join('…')}" in ${locale}.json`);
    }
  }
}

const textsModule = join(root, 'src', 'texts.ts');
const configPath = join(root, 'tsconfig.json');
const config = ts.getParsedCommandLineOfConfigFile(configPath, {}, { ...ts.sys, onUnRecoverableConfigFileDiagnostic: (d) => { throw new Error(ts.flattenDiagnosticMessageText(d.messageText, '\n')); } });
const program = ts.createProgram({ rootNames: config.fileNames, options: config.options });
const checker = program.getTypeChecker();

// The key strings of a type, or null when it is not made of literals.
function keysOfType(type) {
  const parts = type.isUnion() ? type.types : [type];
  const out = [];
  for (const t of parts) {
    if (t.isStringLiteral()) out.push({ key: t.value });
    else if (t.flags & ts.TypeFlags.TemplateLiteral) out.push({ pattern: t.texts });
    else return null;
  }
  return out;
}

// The function a call's callee resolves to, when it is one of texts.ts's.
function textFunction(call) {
  let sym = checker.getSymbolAtLocation(call.expression);
  if (!sym) return null;
  if (sym.flags & ts.SymbolFlags.Alias) sym = checker.getAliasedSymbol(sym);
  const decl = sym.declarations?.[0];
  if (!decl || decl.getSourceFile().fileName !== textsModule) return null;
  return textFunctions.has(sym.name) ? sym.name : null;
}

function placeholdersOf(node) {
  if (!node) return [];
  return checker.getTypeAtLocation(node).getProperties().map((p) => p.name);
}

const attrRe = /data-(?:i18n|tip)="([^"]*)"/g;

function checkAttributes(text, offsetToLoc) {
  for (const m of text.matchAll(attrRe)) {
    if (m[1].includes('${')) continue;
    checkKey(offsetToLoc(m.index), m[1]);
  }
}

const srcDir = join(root, 'src') + '/';
const sources = program.getSourceFiles().filter((sf) => !sf.isDeclarationFile && sf.fileName.startsWith(srcDir));
for (const sf of sources) {
  const visit = (node) => {
    // texts.ts passes keys on; its callers are what is checked.
    if (ts.isCallExpression(node) && sf.fileName !== textsModule) {
      const fn = textFunction(node);
      if (fn) {
        const arg = node.arguments[0];
        const loc = where(sf, node.getStart(sf));
        const keys = arg ? keysOfType(checker.getTypeAtLocation(arg)) : null;
        if (!keys) {
          problems.push(`${loc}: the key of ${fn} must be known when the page is built (a literal, a union of literals or a template literal)`);
        } else {
          const placeholders = fn === 'translateWith' ? placeholdersOf(node.arguments[1]) : [];
          for (const k of keys) {
            if (k.key !== undefined) checkKey(loc, k.key, placeholders);
            else checkKeyPattern(loc, k.pattern);
          }
        }
      }
    }
    if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node) || ts.isTemplateHead(node) || ts.isTemplateMiddle(node) || ts.isTemplateTail(node)) {
      checkAttributes(node.text, () => where(sf, node.getStart(sf)));
    }
    ts.forEachChild(node, visit);
  };
  visit(sf);
}

const indexPath = join(root, 'index.html');
const indexHtml = readFileSync(indexPath, 'utf8');
checkAttributes(indexHtml, (offset) => `${relative(process.cwd(), indexPath)}:${indexHtml.slice(0, offset).split('\n').length}`);

if (problems.length > 0) {
  for (const p of problems) console.error(p);
  console.error(`check-texts: ${problems.length} problem(s)`);
  process.exit(1);
}
console.log(`check-texts: ${checkedKeys} key use(s) in ${sources.length} source file(s) found in ${dictionaries.map((d) => d.locale).join(', ')}`);
