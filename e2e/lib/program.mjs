// Starts the program headless (scripts/run-headless: a temporary HOME) and a browser on it.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { watchCommands } from './contract.mjs';
import { startSoundServer } from './sound_server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');

export const WINDOW_TITLE = 'Velko Quibex \u2014 Sound Cart Player for Live Broadcast and Stage';

// `env` adds to the program's environment (a sound server's address, say). `home`: a folder
// the caller keeps, so that a second start finds what the first one stored (otherwise a new
// HOME that is removed when the program ends). The HTTP API and the OSC listener take ports
// the system picks when they bind (the test build's QUIBEX_TEST_EPHEMERAL_PORTS), so that
// programs of suites running at the same time never compete for one; `webApi()` reads the
// HTTP API's.
export async function startProgram({ env = {}, home } = {}) {
  const bin = process.env.QUIBEX_BIN;
  if (!bin) throw new Error('QUIBEX_BIN names the program under test');
  const common = { ASAN_OPTIONS: 'detect_leaks=0', QUIBEX_TEST_EPHEMERAL_PORTS: '1' };
  const child = home
    ? spawn(resolve(bin), [], {
        cwd: home,
        stdio: ['ignore', 'ignore', 'pipe'],
        env: { ...process.env, ...common, HOME: home, QUIBEX_HEADLESS: '1', ...env },
      })
    : spawn(join(repo, 'scripts', 'run-headless'), [bin], {
        stdio: ['ignore', 'ignore', 'pipe'],
        env: { ...process.env, ...common, ...env },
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
    // The HTTP API's base address, once its listener says where it listens.
    webApi: () =>
      until(() => {
        const m = stderr.match(/\[quibex-web-api\] listening on http:\/\/[^\s]*:(\d+) /);
        return m && `http://127.0.0.1:${m[1]}`;
      }, 'the HTTP API listening', 60_000),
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
  // Every command sent in it is checked against the program's command contract; closing
  // fails on any that the program would refuse or ignore.
  const problems = watchCommands(context);
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
      if (problems.length > 0) throw new Error(`commands outside the contract:\n${problems.join('\n')}`);
    },
  };
}

// A page of the browser on the program's window, at 1280×800, once the clip grid is drawn.
export async function openWindow(browser, program) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(program.url);
  await page.waitForSelector('.clip-grid');
  return page;
}

// The program playing on a private sound server, a browser on it and a scratch folder (named
// from `prefix`); stop() ends them all and removes the folder.
export async function startShowWithSound(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  const show = { dir };
  show.stop = async () => {
    await show.browser?.close();
    await show.program?.stop();
    await show.sound?.stop();
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    show.sound = await startSoundServer();
    show.program = await startProgram({ env: show.sound.env });
    show.browser = await startBrowser();
  } catch (e) {
    await show.stop();
    throw e;
  }
  return show;
}

// Resolves with the value, or rejects after the limit.
export function within(promise, ms, what) {
  return Promise.race([promise, new Promise((_, rej) => setTimeout(() => rej(new Error(`${what}: timed out`)), ms))]);
}

// Polls `check` (async; truthy when the condition holds, a throw counts as not yet) until it
// holds, and returns its value; fails after `ms` with the last value or error. For conditions
// on the program's side (a command's answer, a file): a value that is still on its way is
// waited for, never read once.
export async function until(check, what, ms = 30_000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`${what}: not within ${ms / 1000} s (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The starts the program has given up so far because their output did not take them in time
// (a busy machine's sound server may hold its periods up for longer), and the times an output
// was found failing (its server stopped asking for audio: every start meanwhile is refused as
// having nothing to play). Each is logged, shown on the page, and made again by whoever needs
// the sound, as an operator would.
export function startsGivenUp(program) {
  return (program.stderr().match(/; not started\n|' failing: /g) ?? []).length;
}

// Runs `steps` until they get through without a start given up, at most `tries` times; `reset`
// brings the show back to where the steps begin before each new try. The steps wait with the
// `wait(condition, what)` they are given: like `until`, but it ends the try as soon as a start
// is given up, rather than waiting out its bound for a sound that will not come. A failure
// that is not such a try carries the end of the program's log, to tell where the press went.
export class StartGivenUp extends Error {}
export async function withStartsMadeAgain(program, steps, reset, tries = 3) {
  for (let attempt = 1; ; attempt++) {
    const before = startsGivenUp(program);
    const givenUp = () => startsGivenUp(program) > before;
    const wait = async (condition, what, ms) => {
      await until(async () => givenUp() || (await condition()), what, ms);
      if (givenUp()) throw new StartGivenUp(`${what}: a start was given up, its output did not take it in time`);
    };
    try {
      return await steps(wait);
    } catch (e) {
      if (!(e instanceof StartGivenUp) || attempt >= tries) {
        if (e instanceof Error) e.message += `\n(try ${attempt}; the program's log ends:)\n${program.stderr().slice(-4000)}`;
        throw e;
      }
    }
    await reset();
  }
}

// Presses a key at the window and waits until a shortcut request leaves the page: the keyboard
// is the window's (nothing open holds it). A loaded machine may take seconds to answer.
export async function shortcutReaches(page, what, key = 'k') {
  const sent = page.waitForRequest((r) => r.url().endsWith('/bridge/play_by_shortcut'), { timeout: 30_000 });
  await page.keyboard.press(key);
  await sent.catch(() => {
    throw new Error(`no shortcut after ${what}`);
  });
}

// Waits until nothing is open over the window (no dialog, question, menu or picker), so that a
// test starts from the window itself whatever the test before it left closing.
export async function windowIsIdle(page) {
  await page.waitForFunction(() => {
    const root = document.getElementById('quibex-app');
    if (!root || root.getAttribute('data-modal-open') !== 'false') return false;
    const overlays = ['slot-menu', 'cart-menu', 'menu-dropdown', 'file-picker', 'close-confirm'];
    return overlays.every((id) => !document.querySelector(`[data-testid="${id}"]`));
  });
}

// A bridge command sent from inside the page, as the window's own code sends it; the reply's JSON.
export function bridgeCall(page, token, name, args = {}) {
  return page.evaluate(
    async ({ token, name, args }) => {
      const r = await fetch(`/bridge/${name}`, {
        method: 'POST',
        headers: { 'X-Quibex-Token': token, 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      });
      return r.json();
    },
    { token, name, args },
  );
}

// A 16-bit PCM WAV file of `secs` seconds; `sample(i, channel)` gives frame i's value on that
// channel, in −32768…32767.
export function writeWav(path, { secs, rate = 44100, channels = 1, sample }) {
  const frames = Math.round(rate * secs);
  const data = Buffer.alloc(frames * channels * 2);
  for (let i = 0; i < frames; i++)
    for (let c = 0; c < channels; c++) data.writeInt16LE(Math.round(sample(i, c)), (i * channels + c) * 2);
  const head = Buffer.alloc(44);
  head.write('RIFF', 0);
  head.writeUInt32LE(36 + data.length, 4);
  head.write('WAVE', 8);
  head.write('fmt ', 12);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(channels, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * channels * 2, 28);
  head.writeUInt16LE(channels * 2, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36);
  head.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([head, data]));
}

// A mono 16-bit WAV of a quiet 440 Hz sine.
export const writeSineWav = (path, secs) =>
  writeWav(path, { secs, sample: (i) => Math.sin((2 * Math.PI * 440 * i) / 44100) * 3000 });
