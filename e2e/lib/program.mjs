// Starts the program headless (scripts/run-headless: a temporary HOME) and a browser on it.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');

export const WINDOW_TITLE = 'Velko Quibex \u2014 Sound Cart Player for Live Broadcast and Stage';

// `env` adds to the program's environment (a sound server's address, say). `home`: a folder
// the caller keeps, so that a second start finds what the first one stored (otherwise a new
// HOME that is removed when the program ends).
export async function startProgram({ env = {}, home } = {}) {
  const bin = process.env.QUIBEX_BIN;
  if (!bin) throw new Error('QUIBEX_BIN names the program under test');
  const child = home
    ? spawn(resolve(bin), [], {
        cwd: home,
        stdio: ['ignore', 'ignore', 'pipe'],
        env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0', HOME: home, QUIBEX_HEADLESS: '1', ...env },
      })
    : spawn(join(repo, 'scripts', 'run-headless'), [bin], {
        stdio: ['ignore', 'ignore', 'pipe'],
        env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0', ...env },
      });
  let stderr = '';
  const exited = new Promise((res) => child.on('exit', (code, signal) => res({ code, signal })));
  const url = await new Promise((res, rej) => {
    const timer = setTimeout(() => rej(new Error(`no UI address within 60 s:\n${stderr}`)), 60_000);
    child.stderr.on('data', (d) => {
      stderr += d.toString();
      const m = stderr.match(/\[quibex\] UI: (http:\/\/127\.0\.0\.1:\d+\/#[0-9a-f]+)/);
      if (m) {
        clearTimeout(timer);
        res(m[1]);
      }
    });
    child.on('exit', () => rej(new Error(`program ended early:\n${stderr}`)));
  });
  const [base, token] = url.split('#');
  return {
    url,
    base: base.replace(/\/$/, ''),
    token,
    exited,
    stderr: () => stderr,
    running: () => child.exitCode === null && child.signalCode === null,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await exited;
      }
    },
  };
}

export async function startBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'quibex-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Resolves with the value, or rejects after the limit.
export function within(promise, ms, what) {
  return Promise.race([promise, new Promise((_, rej) => setTimeout(() => rej(new Error(`${what}: timed out`)), ms))]);
}
