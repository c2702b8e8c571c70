// The engines check: its reading of npm ranges, its report on a lockfile that needs a newer
// Node, and the repository's own lockfiles.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { DEBIAN_NODE, checkLockfile, findLockfiles, satisfies } from '../check-node-engines.mjs';

const script = fileURLToPath(new URL('../check-node-engines.mjs', import.meta.url));
const repo = fileURLToPath(new URL('../..', import.meta.url));

test('ranges read as npm reads them, for 18.20.4', () => {
  const cases = [
    // forms found in the lockfiles
    ['>=18', true], ['>=20', false], ['>= 0.4', true], ['>=12.0', true], ['>= 12.0.0', true],
    ['>=20.0.0', false], ['^20.19.0 || >=22.12.0', false], ['^18.0.0 || ^20.0.0 || >=22.0.0', true],
    ['^20.0.0 || ^22.0.0 || >=24.0.0', false], ['^10 || ^12 || ^13.7 || ^14 || >=15.0.1', true],
    ['^8.16.0 || ^10.6.0 || >=11.0.0', true], ['^18.0.0 || >=20.0.0', true], ['>= 16', true],
    // wildcards and partial versions
    ['*', true], ['', true], ['18.x', true], ['18', true], ['18.20', true], ['18.21', false],
    ['v18', true], ['x', true], ['17.x', false],
    // exact versions and comparators at the edge
    ['18.20.4', true], ['=18.20.4', true], ['18.20.3', false], ['>=18.20.5', false],
    ['<18.20.4', false], ['<=18.20.4', true], ['>18.20.3', true], ['>18.20.4', false],
    ['>18.20', false], ['>18', false], ['<19', true], ['<18.20', false], ['<=18.20', true], ['<=18', true],
    // tilde and caret
    ['~18.20.0', true], ['~18.20.5', false], ['~18', true], ['~18.19', false], ['^18.20.5', false],
    ['^0.10', false], ['^18.x', true], ['~>18.20.1', true],
    // pre-release bounds, hyphen ranges and intersections
    ['^18.20.4-0', true], ['>=18.20.4-rc.1', true], ['<18.20.4-rc.1', false], ['16 - 18', true],
    ['16 - 18.19', false], ['18.20.4 - 20', true], ['18.20.5 - 20', false], ['>=14 <16 || >=18', true],
    ['>=14 <16', false], ['>=16 <18.20.4', false], ['>=16 <=18.20.4', true],
  ];
  const wrong = cases.filter(([range, want]) => satisfies(DEBIAN_NODE, range) !== want);
  assert.deepEqual(wrong, []);
});

test('a range it cannot read is an error, never a pass', () => {
  for (const range of ['node >= 18', '>=abc', '18.20.4.1', '>=18 || lts']) {
    assert.throws(() => satisfies(DEBIAN_NODE, range), undefined, range);
  }
});

test('a lockfile whose package needs a newer Node fails, naming the package', () => {
  const root = mkdtempSync(join(tmpdir(), 'engines-'));
  try {
    const lock = (packages) => JSON.stringify({ name: 'x', lockfileVersion: 3, packages });
    mkdirSync(join(root, 'ui'));
    writeFileSync(join(root, 'ui', 'package-lock.json'), lock({
      '': { name: 'x' },
      'node_modules/happy-dom': { version: '21.0.4', engines: { node: '>=20.0.0' } },
      'node_modules/vite/node_modules/esbuild': { version: '0.25.12', engines: { node: '>=18' } },
      'node_modules/odd': { version: '1.0.0', engines: { node: 'node >= 4' } },
    }));
    mkdirSync(join(root, 'fine'));
    writeFileSync(join(root, 'fine', 'package-lock.json'), lock({
      'node_modules/a': { version: '1.0.0', engines: { node: '^18.0.0 || >=20.0.0' } },
    }));
    // installed packages are not the project's lockfiles
    mkdirSync(join(root, 'ui', 'node_modules', 'dep'), { recursive: true });
    writeFileSync(join(root, 'ui', 'node_modules', 'dep', 'package-lock.json'), lock({
      'node_modules/b': { version: '1.0.0', engines: { node: '>=99' } },
    }));

    assert.deepEqual(findLockfiles(root), [join(root, 'fine', 'package-lock.json'), join(root, 'ui', 'package-lock.json')]);
    const problems = checkLockfile(join(root, 'ui', 'package-lock.json'), DEBIAN_NODE, 'ui/package-lock.json');
    assert.equal(problems.length, 2);
    assert.match(problems[0], /^happy-dom@21\.0\.4 \(ui\/package-lock\.json\) needs Node >=20\.0\.0, which excludes 18\.20\.4$/);
    assert.match(problems[1], /^odd@1\.0\.0 .*cannot be read/);

    const run = spawnSync(process.execPath, [script, root], { encoding: 'utf8' });
    assert.equal(run.status, 1);
    assert.match(run.stderr, /happy-dom@21\.0\.4/);
    assert.doesNotMatch(run.stderr, /esbuild|node_modules\/b/);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

test("every locked package of the repository runs on Debian 12's Node", () => {
  const out = execFileSync(process.execPath, [script, repo], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  assert.match(out, /every package in \d+ lockfiles allows Node 18\.20\.4/);
});
