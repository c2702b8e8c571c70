#!/usr/bin/env node
// Every npm package the build and the tests install must run on the Node that Debian 12 ships,
// which scripts/install-deps installs. This reads every package-lock.json under the given folder
// (the repository by default) and fails, naming the package, when a locked version's
// `engines.node` range excludes that Node. A range this reader does not understand fails too,
// so that nothing passes unchecked.
//
//   node scripts/check-node-engines.mjs [root] [--node VERSION]
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

// Debian 12's nodejs package.
export const DEBIAN_NODE = '18.20.4';

// A version or a partial version ("18", "18.20", "18.x", "*"): numbers, with null where a part
// is missing or a wildcard. Throws on anything else.
function parsePartial(text) {
  const m = /^v?(\d+|[xX*])(?:\.(\d+|[xX*]))?(?:\.(\d+|[xX*]))?(?:-([0-9A-Za-z.-]+))?(?:\+[0-9A-Za-z.-]+)?$/.exec(text);
  if (!m) throw new Error(`not a version: "${text}"`);
  const part = (s) => (s === undefined || /^[xX*]$/.test(s) ? null : Number(s));
  const major = part(m[1]);
  const minor = major === null ? null : part(m[2]);
  const patch = minor === null ? null : part(m[3]);
  return { major, minor, patch, pre: patch === null ? null : m[4] ?? null };
}

// Compares a release version [major, minor, patch] with a bound; a bound with a pre-release tag
// sorts just below its release.
function compare(v, bound) {
  for (let i = 0; i < 3; i++) {
    if (v[i] !== bound.v[i]) return v[i] < bound.v[i] ? -1 : 1;
  }
  return bound.pre ? 1 : 0;
}

const lowest = (p) => [p.major ?? 0, p.minor ?? 0, p.patch ?? 0];

// The first version above every version that a partial version covers ("1.2" -> 1.3.0).
function above(p) {
  if (p.major === null) return null;
  if (p.minor === null) return [p.major + 1, 0, 0];
  if (p.patch === null) return [p.major, p.minor + 1, 0];
  return null;
}

// One comparator ("^1.2", ">=18", "1.x", "~0.4.1") as a list of simple bounds {op, v, pre}.
function comparator(text) {
  const m = /^(\^|~>?|>=|<=|>|<|=)?\s*(.*)$/.exec(text);
  const op = m[1] ?? '';
  const p = parsePartial(m[2]);
  const at = (o, v, pre = null) => ({ op: o, v, pre });
  if (p.major === null) return op === '<' || op === '>' ? [at('<', [0, 0, 0])] : [];
  const lo = lowest(p);
  const up = above(p);
  switch (op) {
    case '':
    case '=':
      return up ? [at('>=', lo), at('<', up)] : [at('>=', lo, p.pre), at('<=', lo, p.pre)];
    case '>=':
      return [at('>=', lo, p.pre)];
    case '>':
      return up ? [at('>=', up)] : [at('>', lo, p.pre)];
    case '<':
      return [at('<', lo, p.pre)];
    case '<=':
      return up ? [at('<', up)] : [at('<=', lo, p.pre)];
    case '~':
    case '~>':
      return [at('>=', lo, p.pre), at('<', p.minor === null ? [p.major + 1, 0, 0] : [p.major, p.minor + 1, 0])];
    case '^': {
      let top;
      if (p.major > 0 || p.minor === null) top = [p.major + 1, 0, 0];
      else if (p.minor > 0 || p.patch === null) top = [0, p.minor + 1, 0];
      else top = [0, 0, p.patch + 1];
      return [at('>=', lo, p.pre), at('<', top)];
    }
  }
  throw new Error(`unknown operator in "${text}"`);
}

// The bounds of one "||" alternative: space-separated comparators, or a hyphen range "a - b".
function alternative(text) {
  const t = text.trim().replace(/(\^|~>?|>=|<=|>|<|=)\s+/g, '$1');
  if (t === '') return [];
  const hyphen = /^(\S+)\s+-\s+(\S+)$/.exec(t);
  if (hyphen) {
    const a = parsePartial(hyphen[1]);
    const b = parsePartial(hyphen[2]);
    const bounds = [{ op: '>=', v: lowest(a), pre: a.pre }];
    if (b.major !== null) {
      const up = above(b);
      bounds.push(up ? { op: '<', v: up, pre: null } : { op: '<=', v: lowest(b), pre: b.pre });
    }
    return bounds;
  }
  return t.split(/\s+/).flatMap(comparator);
}

function holds(v, b) {
  const c = compare(v, b);
  switch (b.op) {
    case '>=': return c >= 0;
    case '>': return c > 0;
    case '<': return c < 0;
    case '<=': return c <= 0;
  }
  return false;
}

// Whether the release VERSION ("18.20.4") satisfies the npm range RANGE. Throws on a range it
// cannot read.
export function satisfies(version, range) {
  const p = parsePartial(version);
  if (p.patch === null || p.pre) throw new Error(`not a release version: "${version}"`);
  const v = [p.major, p.minor, p.patch];
  // Every alternative is read first, so that an unreadable one fails even beside one that holds.
  const alternatives = range.split('||').map(alternative);
  return alternatives.some((bounds) => bounds.every((b) => holds(v, b)));
}

// The lockfiles under ROOT, skipping installed packages, build folders and git's own.
export function findLockfiles(root) {
  const found = [];
  const walk = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      if (e.isDirectory()) {
        if (e.name === 'node_modules' || e.name === '.git' || /^build(-|$)/.test(e.name)) continue;
        walk(join(dir, e.name));
      } else if (e.name === 'package-lock.json') {
        found.push(join(dir, e.name));
      }
    }
  };
  walk(root);
  return found.sort();
}

// The problems of one lockfile: one line per package whose engines.node excludes NODE.
export function checkLockfile(file, node = DEBIAN_NODE, shownAs = file) {
  const lock = JSON.parse(readFileSync(file, 'utf8'));
  const packages = lock.packages;
  if (!packages || typeof packages !== 'object') {
    return [`${shownAs}: no "packages" table (lockfileVersion 2 or later is needed)`];
  }
  const problems = [];
  for (const [path, entry] of Object.entries(packages)) {
    const range = entry?.engines?.node;
    if (range === undefined) continue;
    const name = path === '' ? lock.name ?? '(the project itself)' : path.replace(/^.*node_modules\//, '');
    const what = `${name}@${entry.version ?? '?'} (${shownAs})`;
    try {
      if (typeof range !== 'string') throw new Error('not a text');
      if (!satisfies(node, range)) problems.push(`${what} needs Node ${range}, which excludes ${node}`);
    } catch (err) {
      problems.push(`${what} has an engines.node range that cannot be read: ${JSON.stringify(range)} (${err.message})`);
    }
  }
  return problems;
}

function main(argv) {
  let node = DEBIAN_NODE;
  const rest = [];
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--node') node = argv[++i];
    else rest.push(argv[i]);
  }
  const root = resolve(rest[0] ?? join(fileURLToPath(new URL('.', import.meta.url)), '..'));
  const files = findLockfiles(root);
  if (files.length === 0) {
    console.error(`check-node-engines: no package-lock.json under ${root}`);
    return 1;
  }
  const problems = files.flatMap((f) => checkLockfile(f, node, relative(root, f)));
  for (const p of problems) console.error(`check-node-engines: ${p}`);
  if (problems.length > 0) {
    console.error(`check-node-engines: ${problems.length} locked package(s) cannot run on Node ${node}; lock versions that allow it`);
    return 1;
  }
  console.log(`check-node-engines: every package in ${files.length} lockfiles allows Node ${node}`);
  return 0;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = main(process.argv.slice(2));
}
