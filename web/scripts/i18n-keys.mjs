// Lists the Portuguese texts that the source passes through the translation function, so the
// dictionary test can check that every language has each of them, and the texts drawn on
// screen without passing through it at all.
//
// A text is a key when it is
//   - the text argument of t, tr, i18n.t or tRef.current, or the fallback of tError, or what
//     that argument takes from a label map, a table the callback runs over, or a constant;
//   - a literal prop of a component that translates that prop when drawn (read from the
//     component's own source: passed to t, or handed on to a prop that is);
//   - the label/title/... member of an object literal (column and option tables);
//   - marked /* i18n */ (tables whose texts are translated where they are drawn).
// Conditional and fallback branches (a ? 'x' : 'y', a || 'x') count as literal texts.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { parseSync } from 'rolldown/utils';

const TRANSLATE_CALLS = new Set(['t', 'tr', 'i18n.t', 'tRef.current']);
// Calls whose argument at that index is a fallback text translated on display.
const FALLBACK_CALLS = new Map([['tError', 1]]);
// Props that components from outside the source (none of ours) are taken to translate; our own
// components are read to learn which of their props they translate (translatedPropsOf).
export const TRANSLATED_PROPS = new Set([
  'title',
  'subtitle',
  'label',
  'placeholder',
  'searchPlaceholder',
  'emptyMessage',
  'emptyTitle',
  'emptyDescription',
  'description',
  'message',
  'confirmLabel',
  'cancelLabel',
]);
// Members of object literals that hold texts shown translated (columns, options, cards, filters).
const OBJECT_TEXT_KEYS = new Set(['label', 'title', 'subtitle', 'description', 'emptyMessage', 'placeholder', 'searchPlaceholder']);
// Texts the page shows the same in every language: names, units and marks.
export const SHOWN_AS_IS = new Set([
  'Português (Brasil)',
  'English',
  'Español',
  'Français',
  'Italiano',
  'Orvane',
  'Orvane Uploader',
  'Mostrar senha',
  'Esconder senha',
  'AUTO',
  'N/A',
  'MB',
  's',
  'W',
  'app.log',
  'DB Browser for SQLite',
]);
// Attributes of plain elements that the browser shows as text.
const NATIVE_TEXT_ATTRS = new Set(['title', 'placeholder', 'aria-label', 'alt']);
// Calls that show their text argument as it is, with the members of their options shown too.
const TOAST_OPTIONS = ['description'];
const DIALOG_OPTIONS = ['title', 'okLabel', 'cancelLabel'];
const RAW_SINKS = new Map([
  ...['toast', 'toast.success', 'toast.error', 'toast.info', 'toast.warning', 'toast.message', 'toast.loading'].map((n) => [n, TOAST_OPTIONS]),
  ...['alert', 'confirm', 'ask', 'message', 'window.alert', 'window.confirm'].map((n) => [n, DIALOG_OPTIONS]),
]);
const MARK = /\/\*\s*i18n\s*\*\/\s*(['"`])((?:\\.|(?!\1).)*?)\1/g;

function walk(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p, out);
    else if (/\.(ts|tsx)$/.test(name) && !/\.(test|d)\.tsx?$/.test(name)) out.push(p);
  }
  return out;
}

function unescape(s) {
  return s.replace(/\\(['"`\\])/g, '$1').replace(/\\n/g, '\n');
}

const isText = (s) => typeof s === 'string' && /[A-Za-zÀ-ú]/.test(s);

function nameOf(node) {
  if (!node) return null;
  if (node.type === 'Identifier' || node.type === 'JSXIdentifier') return node.name;
  if (node.type === 'MemberExpression' && !node.computed) {
    const obj = nameOf(node.object);
    return obj && `${obj}.${node.property.name}`;
  }
  if (node.type === 'JSXMemberExpression') return `${nameOf(node.object)}.${node.property.name}`;
  if (node.type === 'ThisExpression') return 'this';
  return null;
}

/** The literal texts an expression can give: the literal itself, or the literal branches of ?:, || and ??. */
function literals(node) {
  if (!node) return [];
  switch (node.type) {
    case 'Literal':
      return typeof node.value === 'string' ? [node.value] : [];
    case 'TemplateLiteral':
      return node.expressions.length === 0 ? [node.quasis[0].value.cooked] : [];
    case 'ConditionalExpression':
      return [...literals(node.consequent), ...literals(node.alternate)];
    case 'LogicalExpression':
      return [...literals(node.left), ...literals(node.right)];
    case 'ParenthesizedExpression':
    case 'TSAsExpression':
    case 'TSSatisfiesExpression':
      return literals(node.expression);
    case 'JSXExpressionContainer':
      return literals(node.expression);
    default:
      return [];
  }
}

const WRAPPERS = new Set(['TSAsExpression', 'TSSatisfiesExpression', 'TSNonNullExpression', 'ParenthesizedExpression']);
const unwrap = (n) => {
  while (n && WRAPPERS.has(n.type)) n = n.expression;
  return n;
};

/** Every `name = value` declaration of a file, by name (tables are looked up in their own file). */
function declarationsOf(program) {
  const found = new Map();
  const visit = (n) => {
    if (!n || typeof n.type !== 'string') return;
    if (n.type === 'VariableDeclarator' && n.id.type === 'Identifier' && n.init) found.set(n.id.name, unwrap(n.init));
    for (const v of Object.values(n)) {
      if (Array.isArray(v)) v.forEach(visit);
      else if (v && typeof v === 'object' && typeof v.type === 'string') visit(v);
    }
  };
  visit(program);
  return found;
}

const memberValue = (obj, name) => obj.properties.find((p) => p.type === 'Property' && (nameOf(p.key) ?? p.key?.value) === name)?.value;
const mentions = (node, name) => JSON.stringify(node ?? null).includes(`"name":${JSON.stringify(name)}`);

/**
 * The texts a name or `row.member` takes when it is the parameter of a callback run over a
 * table of the file (`ROWS.map(([label, tip]) => t(label))`, `ROWS.map((r) => t(r.tip))`).
 * null when no callback parameter binds the name; [] when one does but not over a table.
 */
function fromTableCallback(name, member, ancestors, decls) {
  for (let i = ancestors.length - 1; i >= 0; i--) {
    const fn = ancestors[i];
    if (!/Function/.test(fn.type)) continue;
    const param = fn.params?.[0];
    let pick = null;
    if (member && param?.type === 'Identifier' && param.name === name) pick = (el) => (el.type === 'ObjectExpression' ? memberValue(el, member) : null);
    else if (!member && param?.type === 'ArrayPattern') {
      const at = param.elements.findIndex((e) => e?.type === 'Identifier' && e.name === name);
      if (at >= 0) pick = (el) => (el.type === 'ArrayExpression' ? el.elements[at] : null);
    } else if (!member && param?.type === 'ObjectPattern') {
      const prop = param.properties.find((p) => p.type === 'Property' && p.value?.type === 'Identifier' && p.value.name === name);
      if (prop) pick = (el) => (el.type === 'ObjectExpression' ? memberValue(el, nameOf(prop.key)) : null);
    }
    if (!pick) {
      if (mentions(fn.params, name)) return [];
      continue;
    }
    const call = ancestors[i - 1];
    const callee = call?.type === 'CallExpression' && call.arguments[0] === fn ? call.callee : null;
    if (callee?.type !== 'MemberExpression' || !['map', 'flatMap', 'forEach', 'filter'].includes(callee.property?.name)) return [];
    const source = unwrap(callee.object);
    const table = source?.type === 'Identifier' ? decls.get(source.name) : source;
    if (table?.type !== 'ArrayExpression') return [];
    return table.elements.flatMap((el) => {
      const v = el && pick(unwrap(el));
      return v ? literals(unwrap(v)) : [];
    });
  }
  return null;
}

/** Texts a translated argument takes from the tables and constants of its file. */
function tableTexts(node, ancestors, decls) {
  node = unwrap(node);
  if (!node) return [];
  switch (node.type) {
    case 'ConditionalExpression':
      return [...tableTexts(node.consequent, ancestors, decls), ...tableTexts(node.alternate, ancestors, decls)];
    case 'LogicalExpression':
      return [...tableTexts(node.left, ancestors, decls), ...tableTexts(node.right, ancestors, decls)];
    case 'Identifier': {
      const bound = fromTableCallback(node.name, null, ancestors, decls);
      return bound ?? literals(decls.get(node.name));
    }
    case 'MemberExpression': {
      const obj = unwrap(node.object);
      if (obj?.type !== 'Identifier') return [];
      if (!node.computed) {
        const bound = fromTableCallback(obj.name, node.property.name, ancestors, decls);
        if (bound) return bound;
      }
      // LABELS[status] or LABELS.active: every text of the label map.
      const table = decls.get(obj.name);
      if (table?.type === 'ObjectExpression') return table.properties.flatMap((p) => (p.type === 'Property' ? literals(unwrap(p.value)) : []));
      return [];
    }
    default:
      return [];
  }
}

const isComponent = (name) => !!name && /^[A-Z]/.test(name.split('.').pop());
const TEXT_PROPS = new Set([...TRANSLATED_PROPS, ...NATIVE_TEXT_ATTRS]);

function parse(fileName, code) {
  const lang = fileName.endsWith('.tsx') ? 'tsx' : 'ts';
  const { program, errors } = parseSync(fileName, code, { lang, astType: 'ts' });
  if (errors?.length) throw new Error(`${fileName}: ${errors[0].message}`);
  return program;
}

function eachNode(node, fn) {
  if (!node || typeof node.type !== 'string') return;
  if (fn(node) === false) return;
  for (const v of Object.values(node)) {
    if (Array.isArray(v)) for (const c of v) eachNode(c, fn);
    else if (v && typeof v === 'object' && typeof v.type === 'string') eachNode(v, fn);
  }
}

/** Component definitions of a file: name, its first parameter and its body. */
function componentsIn(program) {
  const out = [];
  const fnOf = (init) => {
    init = unwrap(init);
    if (init?.type === 'CallExpression') init = unwrap(init.arguments[0]); // forwardRef(...), memo(...)
    return init && /Function/.test(init.type) ? init : null;
  };
  eachNode(program, (n) => {
    if (n.type === 'FunctionDeclaration' && n.id && isComponent(n.id.name)) out.push({ name: n.id.name, fn: n });
    if (n.type === 'VariableDeclarator' && n.id.type === 'Identifier' && isComponent(n.id.name)) {
      const fn = fnOf(n.init);
      if (fn) out.push({ name: n.id.name, fn });
    }
  });
  return out;
}

/** The prop that an expression of a component's body reads as it is: `title`, `props.title`. */
function propRead(node, locals, propsName) {
  node = unwrap(node);
  if (node?.type === 'Identifier') return locals.get(node.name) ?? null;
  if (node?.type === 'MemberExpression' && !node.computed && unwrap(node.object)?.type === 'Identifier' && node.object.name === propsName) return node.property.name;
  return null;
}
const branches = (node) => {
  node = unwrap(node);
  if (node?.type === 'ConditionalExpression') return [...branches(node.consequent), ...branches(node.alternate)];
  if (node?.type === 'LogicalExpression') return [...branches(node.left), ...branches(node.right)];
  return node ? [node] : [];
};

/**
 * Which props each component of the source translates when it draws them (`translated`: passed
 * to the translation function, or handed on to a prop that is) and which it draws as they are
 * (`drawn`: a child text, a native tooltip or placeholder, or handed on to such a prop).
 */
export function translatedPropsOf(...dirs) {
  const found = new Map();
  const handOns = []; // [component, prop, to component, to prop]
  for (const file of dirs.flatMap((d) => walk(d))) {
    for (const { name, fn } of componentsIn(parse(file, readFileSync(file, 'utf8')))) {
      const param = fn.params?.[0];
      const locals = new Map();
      let propsName = null;
      if (param?.type === 'ObjectPattern') {
        for (const p of param.properties) {
          const local = p.value?.type === 'AssignmentPattern' ? p.value.left : p.value;
          if (p.type === 'Property' && local?.type === 'Identifier') locals.set(local.name, nameOf(p.key) ?? p.key?.value);
        }
      } else if (param?.type === 'Identifier') propsName = param.name;
      const mine = found.get(name) ?? { translated: new Set(), drawn: new Set() };
      found.set(name, mine);
      const read = (expr, into) => {
        for (const b of branches(expr)) {
          const prop = propRead(b, locals, propsName);
          if (prop) into(prop);
        }
      };
      eachNode(fn.body, (n) => {
        if (n.type === 'CallExpression' && TRANSLATE_CALLS.has(nameOf(n.callee))) read(n.arguments[0], (p) => mine.translated.add(p));
        if ((n.type === 'JSXElement' || n.type === 'JSXFragment') && n.children)
          for (const c of n.children) if (c.type === 'JSXExpressionContainer') read(c.expression, (p) => mine.drawn.add(p));
        if (n.type === 'JSXOpeningElement') {
          const to = nameOf(n.name);
          for (const a of n.attributes) {
            if (a.type !== 'JSXAttribute' || a.value?.type !== 'JSXExpressionContainer') continue;
            if (isComponent(to)) read(a.value.expression, (p) => handOns.push([name, p, to, nameOf(a.name)]));
            else if (NATIVE_TEXT_ATTRS.has(nameOf(a.name))) read(a.value.expression, (p) => mine.drawn.add(p));
          }
        }
      });
    }
  }
  for (let changed = true; changed; ) {
    changed = false;
    for (const [from, prop, to, toProp] of handOns) {
      const mine = found.get(from);
      for (const kind of ['translated', 'drawn'])
        if (found.get(to)?.[kind].has(toProp) && !mine[kind].has(prop)) {
          mine[kind].add(prop);
          changed = true;
        }
    }
  }
  return found;
}

/** Keys and untranslated texts of one source file. */
export function scanSource(fileName, code, components = new Map()) {
  const keys = new Set();
  const untranslated = [];
  const lineOf = (pos) => code.slice(0, pos).split('\n').length;
  const raw = (text, node) => {
    if (isText(text) && !SHOWN_AS_IS.has(text.trim())) untranslated.push({ file: fileName, line: lineOf(node.start), text: text.trim() });
  };
  const key = (text) => {
    if (isText(text) && !SHOWN_AS_IS.has(text)) keys.add(text);
  };

  const program = parse(fileName, code);
  const decls = declarationsOf(program);
  const ancestors = [];
  const translated = (arg) => {
    literals(arg).forEach(key);
    tableTexts(arg, ancestors, decls).forEach(key);
  };
  const visit = (node, parent) => {
    if (!node || typeof node.type !== 'string') return;
    switch (node.type) {
      case 'CallExpression': {
        const callee = nameOf(node.callee);
        if (TRANSLATE_CALLS.has(callee)) translated(node.arguments[0]);
        if (FALLBACK_CALLS.has(callee)) translated(node.arguments[FALLBACK_CALLS.get(callee)]);
        if (RAW_SINKS.has(callee)) {
          for (const text of literals(node.arguments[0])) raw(text, node);
          const opts = node.arguments[1];
          if (opts?.type === 'ObjectExpression')
            for (const p of opts.properties) if (p.type === 'Property' && RAW_SINKS.get(callee).includes(nameOf(p.key))) for (const text of literals(p.value)) raw(text, p);
        }
        break;
      }
      case 'JSXAttribute': {
        const prop = nameOf(node.name);
        const element = nameOf(parent?.name);
        const texts = literals(node.value);
        const own = isComponent(element) ? components.get(element) : null;
        if (own ? own.translated.has(prop) : isComponent(element) && TRANSLATED_PROPS.has(prop)) texts.forEach(key);
        else if (own ? own.drawn.has(prop) || TEXT_PROPS.has(prop) : NATIVE_TEXT_ATTRS.has(prop)) for (const text of texts) raw(text, node);
        break;
      }
      case 'JSXText':
        // <TableHeaderCell>Arquivo</TableHeaderCell>: a component that translates its text child.
        if (components.get(nameOf(parent?.openingElement?.name))?.translated.has('children')) key(node.value.trim());
        else raw(node.value, node);
        break;
      case 'JSXExpressionContainer':
        if (parent?.type === 'JSXElement' || parent?.type === 'JSXFragment') for (const text of literals(node.expression)) raw(text, node);
        break;
      case 'Property': {
        const member = nameOf(node.key) ?? node.key?.value;
        if (parent?.type === 'ObjectExpression' && OBJECT_TEXT_KEYS.has(member)) literals(node.value).forEach(key);
        // File-dialog filters ({ filters: [{ name, extensions }] }): the name is shown by the dialog.
        if (member === 'filters' && node.value?.type === 'ArrayExpression')
          for (const f of node.value.elements)
            for (const p of f?.type === 'ObjectExpression' ? f.properties : []) if (nameOf(p.key) === 'name') for (const text of literals(p.value)) raw(text, p);
        break;
      }
      default:
        break;
    }
    ancestors.push(node);
    for (const k of Object.keys(node)) {
      const v = node[k];
      if (Array.isArray(v)) for (const child of v) visit(child, node);
      else if (v && typeof v === 'object' && typeof v.type === 'string') visit(v, node);
    }
    ancestors.pop();
  };
  visit(program, null);

  for (const m of code.matchAll(MARK)) if (!m[2].includes('${')) key(unescape(m[2]));
  return { keys: [...keys], untranslated };
}

/** Every key and every untranslated text under a source folder; components are read there and in `more`. */
export function collectTexts(srcDir, ...more) {
  const components = translatedPropsOf(srcDir, ...more);
  const keys = new Set();
  const untranslated = [];
  for (const file of walk(srcDir)) {
    const found = scanSource(relative(srcDir, file), readFileSync(file, 'utf8'), components);
    found.keys.forEach((k) => keys.add(k));
    untranslated.push(...found.untranslated);
  }
  return { keys: [...keys].sort(), untranslated };
}

export function collectKeys(srcDir) {
  return collectTexts(srcDir).keys;
}

const placeholders = (text) => [...text.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1]).sort().join(',');

/** Per language, the keys without an entry (or with an empty one) and the entries that lose or add placeholders. */
export function dictionaryFaults(keys, dictionaries) {
  const faults = [];
  for (const [lng, dict] of Object.entries(dictionaries)) {
    for (const k of keys) {
      const value = dict[k];
      if (typeof value !== 'string' || value.trim() === '') faults.push(`${lng}: no entry for ${JSON.stringify(k)}`);
      else if (placeholders(value) !== placeholders(k)) faults.push(`${lng}: ${JSON.stringify(value)} does not keep the placeholders of ${JSON.stringify(k)}`);
    }
  }
  return faults;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const src = new URL('../src', import.meta.url).pathname;
  const { keys, untranslated } = collectTexts(src);
  if (process.argv.includes('--props')) {
    for (const [name, { translated, drawn }] of [...translatedPropsOf(src)].sort())
      if (translated.size || drawn.size) console.log(`${name}: translates ${[...translated].join(' ') || '-'}; draws ${[...drawn].join(' ') || '-'}`);
  } else if (process.argv.includes('--untranslated')) {
    for (const u of untranslated) console.log(`${u.file}:${u.line}: ${JSON.stringify(u.text)}`);
  } else {
    console.log(JSON.stringify(keys, null, 1));
  }
}
