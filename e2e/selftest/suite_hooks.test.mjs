// The end-to-end tests' suite hooks (lib/suite.mjs) on the Node that runs this test: a set-up
// that fails part-way still has its tear-down run, exactly once, so the test file ends with its
// failure reported instead of waiting, with a server still open, until its time limit.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { pathToFileURL } from 'node:url';

const suiteLib = pathToFileURL(new URL('../lib/suite.mjs', import.meta.url).pathname).href;

// A test file whose set-up opens a listening server (which keeps the process alive until it is
// closed) and then fails or not; each tear-down prints its name when it runs.
const fixture = ({ setupFails, afters }) => `
import { createServer } from 'node:http';
import { after, before, describe, it } from '${suiteLib}';
describe('a suite', () => {
  let server;
  before(async () => {
    server = createServer();
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    ${setupFails ? "throw new Error('set-up failed');" : ''}
  });
  ${afters
    .map((a, i) =>
      a === 'closes'
        ? `after(async () => { console.log('TEARDOWN ${i}'); await new Promise((r) => server.close(r)); });`
        : `after(() => { console.log('TEARDOWN ${i}'); throw new Error('tear-down ${i} failed'); });`,
    )
    .join('\n  ')}
  it('a test', () => {});
});
`;

// Runs the file in node's test runner; gives the exit code and output once the runner ends.
// The limit only stops a runner that hangs.
function runFile(file) {
  return new Promise((resolve, reject) => {
    // Without the variable that marks a process as one of a test runner's files, so that the
    // inner runner runs the file itself.
    const env = { ...process.env };
    delete env.NODE_TEST_CONTEXT;
    const child = spawn(process.execPath, ['--test', file], { stdio: ['ignore', 'pipe', 'pipe'], env });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the test file never ended:\n${out}`));
    }, 120_000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, out });
    });
  });
}

test('the tear-down runs once, also when the set-up fails, and the file ends', async () => {
  const cases = [
    { setupFails: true, afters: ['closes'], code: 1, ran: ['TEARDOWN 0'], shows: /set-up failed/ },
    { setupFails: false, afters: ['closes'], code: 0, ran: ['TEARDOWN 0'] },
    // A failing tear-down does not stop the next one; the set-up's error is the one reported.
    {
      setupFails: true,
      afters: ['throws', 'closes'],
      code: 1,
      ran: ['TEARDOWN 0', 'TEARDOWN 1'],
      shows: /set-up failed[\s\S]*tear-down 0 failed|tear-down 0 failed[\s\S]*set-up failed/,
    },
  ];
  const dir = mkdtempSync(join(tmpdir(), 'suite-hooks-'));
  try {
    for (const [n, c] of cases.entries()) {
      const file = join(dir, `case${n}.test.mjs`);
      writeFileSync(file, fixture(c));
      const { code, out } = await runFile(file);
      const what = `case ${n}:\n${out}`;
      assert.equal(code, c.code, what);
      assert.deepEqual(out.match(/TEARDOWN \d/g), c.ran, what);
      if (c.shows) assert.match(out, c.shows, what);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// A test file that takes its hooks from node:test directly would hang again on Node 18 when its
// set-up fails.
test('every end-to-end test file takes its suite functions from lib/suite.mjs', () => {
  const testsDir = new URL('../tests/', import.meta.url);
  const direct = readdirSync(testsDir)
    .filter((f) => f.endsWith('.mjs'))
    .filter((f) => /from\s+['"](node:)?test['"]/.test(readFileSync(new URL(f, testsDir), 'utf8')));
  assert.deepEqual(direct, [], `import from '../lib/suite.mjs' instead of 'node:test' in: ${direct.join(', ')}`);
});
