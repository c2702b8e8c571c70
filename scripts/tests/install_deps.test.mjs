// scripts/install-deps: Debian's nodejs and npm are asked for exactly when the node or npm
// command is missing; a Node installed some other way is left alone. Run with --list, which
// prints what would be installed and installs nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const script = fileURLToPath(new URL('../install-deps', import.meta.url));
const which = (cmd) => execFileSync('/bin/sh', ['-c', `command -v ${cmd}`], { encoding: 'utf8' }).trim();

// What --list prints with a PATH that holds only the named commands.
function listWith(commands) {
  const bin = mkdtempSync(join(tmpdir(), 'install-deps-'));
  try {
    for (const c of commands) symlinkSync(which(c), join(bin, c));
    const out = execFileSync('/bin/bash', [script, '--list'], { encoding: 'utf8', env: { PATH: bin } });
    return out.trim().split(/\s+/).filter(Boolean);
  } finally {
    rmSync(bin, { recursive: true, force: true });
  }
}

test("asks for Debian's nodejs and npm only when node or npm is missing", () => {
  const cases = [
    { commands: ['dpkg-query', 'awk'], wanted: true },
    { commands: ['dpkg-query', 'awk', 'node'], wanted: true },
    { commands: ['dpkg-query', 'awk', 'npm'], wanted: true },
    { commands: ['dpkg-query', 'awk', 'node', 'npm'], wanted: false },
  ];
  for (const { commands, wanted } of cases) {
    const list = listWith(commands);
    assert.equal(list.includes('nodejs') && list.includes('npm'), wanted, `${commands.join(' ')}: ${list.join(' ')}`);
    if (!wanted) assert.ok(!list.includes('nodejs') && !list.includes('npm'), list.join(' '));
  }
});
