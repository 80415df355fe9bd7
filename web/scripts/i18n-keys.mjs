// Lists the Portuguese texts that the source passes through the translation function, so the
// dictionary test can check that every language has each of them.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';

const CALL = /(?<![\w.])(?:t|i18n\.t|tRef\.current)\(\s*(['"`])((?:\\.|(?!\1).)*?)\1/g;
// Texts handed to components or helpers that translate them when drawn.
const PROP = /(?<![\w-])(?:title|subtitle|label|emptyMessage|message)=(['"])((?:\\.|(?!\1).)*?)\1/g;
const MARK = /\/\*\s*i18n\s*\*\/\s*(['"])((?:\\.|(?!\1).)*?)\1/g;

function walk(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p, out);
    else if (/\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name)) out.push(p);
  }
  return out;
}

function unescape(s) {
  return s.replace(/\\(['"`\\])/g, '$1').replace(/\\n/g, '\n');
}

export function collectKeys(srcDir) {
  const keys = new Set();
  for (const file of walk(srcDir)) {
    const text = readFileSync(file, 'utf8');
    for (const re of [CALL, MARK]) {
      for (const m of text.matchAll(re)) if (!m[2].includes('${')) keys.add(unescape(m[2]));
    }
    if (file.endsWith('.tsx')) for (const m of text.matchAll(PROP)) keys.add(unescape(m[2]));
  }
  return [...keys].filter((k) => /[A-Za-zÀ-ú]/.test(k)).sort();
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const keys = collectKeys(new URL('../src', import.meta.url).pathname);
  console.log(JSON.stringify(keys, null, 1));
}
