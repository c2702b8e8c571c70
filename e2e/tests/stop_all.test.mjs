import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { closeSync, constants, openSync } from 'node:fs';
import { request } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, it } from '../lib/suite.mjs';
import { startShowWithSound, until, writeWav } from '../lib/program.mjs';

// The header's STOP ALL, clicked while 32 jobs wait on FIFOs put where a user names files
// (exports, pack and package imports, conversions, library copies): the click's stop answers
// at once and the playing clips stop; every job ends.

// A stop queued behind a job that waits on a FIFO never answers: every click is held to a bound
// no stalled job lets a stop meet, and far above what a loaded machine holds an answer up. How
// quick the stop is goes to the stop-all bench, not here.
const NEVER_WAITS_BOUND_MS = 2000;
const ROUNDS = 3;

describe('STOP ALL while file jobs hang', () => {
  let show;
  let program;
  let browser;
  let dir;

  before(async () => {
    show = await startShowWithSound('quibex-e2e-stop-');
    ({ program, browser, dir } = show);
  });

  after(() => show?.stop());

  // A bridge command sent from this process on a connection of its own (a page holds only a
  // few connections per server, and its click must not queue behind these): the answer, and
  // (`sent`) when the whole request has left.
  const send = (name, args) => {
    let sent;
    const left = new Promise((r) => (sent = r));
    const answer = new Promise((resolve, reject) => {
      const body = JSON.stringify(args);
      const url = new URL(`${program.base}/bridge/${name}`);
      const req = request(
        {
          host: url.hostname,
          port: url.port,
          path: url.pathname,
          method: 'POST',
          agent: false,
          headers: { 'X-Quibex-Token': program.token, 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) },
        },
        (res) => {
          let text = '';
          res.on('data', (d) => (text += d));
          res.on('end', () => resolve(JSON.parse(text)));
        },
      );
      req.on('error', reject);
      req.end(body, sent);
    });
    // Awaited below; a program that ends first must not leave it unhandled.
    answer.catch(() => {});
    return { left, answer };
  };
  const post = (name, args) => send(name, args).answer;

  // Lets go of whoever waits to open a FIFO: its other ends opened and closed at once.
  const release = (fifo) => {
    for (const flags of [constants.O_RDONLY | constants.O_NONBLOCK, constants.O_WRONLY | constants.O_NONBLOCK]) {
      try {
        closeSync(openSync(fifo, flags));
      } catch {
        // no reader yet for the write end: nothing waits to read
      }
    }
  };

  it('answers the click at once and stops the clips; every job ends', async () => {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(program.url);
    await page.waitForSelector('.clip-grid');

    // Three long clips in slots 1 to 3.
    for (const slot of [0, 1, 2]) {
      const wav = join(dir, `clip${slot}.wav`);
      writeWav(wav, { secs: 60, sample: (i) => Math.sin((2 * Math.PI * (330 + 110 * slot) * i) / 44100) * 3000 });
      const empty = await post('copy_button_data', { slot });
      const pasted = await post('paste_button_data', { slot, data: { ...empty.result, file_path: wav, name: `Clip ${slot}` }, clip_only: false });
      assert.equal(pasted.ok, true, JSON.stringify(pasted));
    }

    // 32 jobs, each on a FIFO of its own.
    const kinds = [
      ['export_audit_log_csv', (path) => ({ path }), 'csv'],
      ['import_quibex_pack', (path) => ({ path, target: 'new' }), 'qpack'],
      [
        'import_spoton_pkg',
        (path) => ({
          path,
          stop_all_carts: [],
          import_colors: false,
          import_loops: false,
          import_in_out: false,
          import_stop_all: false,
          apply_default_fade_out: false,
        }),
        'pkg',
      ],
      ['queue_conversion', (path) => ({ slot: 5, path }), 'mp3'],
      ['copy_into_library', (path) => ({ path }), 'wav'],
    ];
    const jobs = [];
    for (let i = 0; i < 32; i++) {
      const [name, args, ext] = kinds[i % kinds.length];
      const fifo = join(dir, `job${i}.${ext}`);
      assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
      jobs.push({ name, fifo, ...send(name, args(fifo)) });
    }
    // Every job has been sent before the click.
    await Promise.all(jobs.map((j) => j.left));

    // Rounds of: the clips play, a click on STOP ALL, the clips fade out (at least 100 ms) and stop.
    const took = [];
    for (let round = 0; round < ROUNDS; round++) {
      for (const slot of [0, 1, 2]) await post('play_or_stop_nonblocking_with_source', { slot, source: 'ui' });
      await page.waitForFunction(() => document.querySelectorAll('.clip-playing').length === 3, null, { timeout: 30_000 });
      const answered = page.waitForResponse((r) => r.url().endsWith('/bridge/stop_all'), { timeout: 30_000 });
      await page.locator('[data-testid="stop-all"]').click();
      const response = await answered;
      assert.deepEqual(await response.json(), { ok: true, result: null });
      took.push(response.request().timing().responseEnd);
      await page.waitForFunction(() => document.querySelectorAll('.clip-playing').length === 0, null, { timeout: 10_000 });
    }
    assert.ok(Math.max(...took) < NEVER_WAITS_BOUND_MS, `the stop answered after ${took.join(', ')} ms`);

    // Every job ends: refused as not a regular file, or (an import whose own reader still waits
    // on its FIFO) let go by the FIFO and then refused.
    const ticker = setInterval(() => {
      for (const j of jobs) if (j.name === 'import_quibex_pack' || j.name === 'import_spoton_pkg') release(j.fifo);
    }, 200);
    try {
      for (const j of jobs) {
        const r = await until(() => Promise.race([j.answer, new Promise((res) => setTimeout(() => res(null), 100))]), `${j.name} to end`, 60_000);
        if (j.name === 'export_audit_log_csv') assert.deepEqual(r, { ok: false, error: 'not a regular file' });
        else if (j.name === 'import_quibex_pack' || j.name === 'import_spoton_pkg') assert.equal(r.ok, false, JSON.stringify(r));
        // A library copy that cannot read its source answers why.
        else if (j.name === 'copy_into_library') assert.equal(r.ok, false, JSON.stringify(r));
        else assert.deepEqual(r, { ok: true, result: null }, j.name);
      }
    } finally {
      clearInterval(ticker);
    }
    // The conversions end, each refused, and the library copies say why in the log.
    await until(async () => (await post('get_conversion_status', {})).result.finished_count >= 6, 'the conversions to end');
    await until(() => (program.stderr().match(/copy to media library failed: Could not copy .*: not a regular file/g) ?? []).length === 6, 'the copies refused');
    assert.equal((program.stderr().match(/Failed to convert non-WAV import: Cannot decode audio file: not a regular file/g) ?? []).length, 6);
    await page.close();
  });
});
