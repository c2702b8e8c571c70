// scripts/install-deps: Debian's nodejs and npm are asked for exactly when the node or npm
// command is missing; a Node installed some other way is left alone. Run with --list, which
// prints what would be installed and installs nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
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

// A machine where every package but git and sox is installed, node and npm are present, and `id`
// reports the given user; apt-get (and sudo, when present) only write down how they were called.
// Nothing is installed and no network is used. Gives the exit status, standard error and the
// calls in order.
function installAs({ uid, sudo }) {
  const dir = mkdtempSync(join(tmpdir(), 'install-deps-'));
  const bin = join(dir, 'bin');
  const log = join(dir, 'calls');
  try {
    mkdirSync(bin);
    writeFileSync(log, '');
    const stub = (name, body) => writeFileSync(join(bin, name), `#!/bin/sh\n${body}\n`, { mode: 0o755 });
    symlinkSync(which('awk'), join(bin, 'awk'));
    stub('dpkg-query', 'for p in "$@"; do case "$p" in -*|git|sox) ;; *) echo "$p install ok installed" ;; esac; done');
    stub('id', `[ "$1" = -u ] && echo ${uid}`);
    stub('node', 'exit 0');
    stub('npm', 'exit 0');
    stub('apt-get', `echo "apt-get $*" >> '${log}'`);
    if (sudo) stub('sudo', `echo "sudo $*" >> '${log}'; [ "$1" = -E ] && shift; exec "$@"`);
    const run = spawnSync('/bin/bash', [script], { encoding: 'utf8', env: { PATH: bin } });
    const calls = readFileSync(log, 'utf8').split('\n').filter(Boolean);
    return { status: run.status, stderr: run.stderr, calls };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test('without root and without sudo it says in one line what to run as root, and runs nothing', () => {
  const install = 'apt-get install -y -qq --no-install-recommends git sox';
  const cases = [
    {
      uid: 1000,
      sudo: false,
      status: 1,
      stderr: 'install-deps: run as root: apt-get update && apt-get install --no-install-recommends git sox\n',
      calls: [],
    },
    {
      uid: 1000,
      sudo: true,
      status: 0,
      stderr: 'install-deps: installing git sox\n',
      calls: ['sudo -E apt-get update -qq', 'apt-get update -qq', `sudo -E ${install}`, install],
    },
    {
      uid: 0,
      sudo: false,
      status: 0,
      stderr: 'install-deps: installing git sox\n',
      calls: ['apt-get update -qq', install],
    },
  ];
  for (const c of cases) {
    const got = installAs(c);
    const name = `uid ${c.uid}, ${c.sudo ? 'with' : 'without'} sudo`;
    assert.equal(got.stderr, c.stderr, name);
    assert.equal(got.status, c.status, name);
    assert.deepEqual(got.calls, c.calls, name);
  }
});
