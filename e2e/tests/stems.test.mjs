// A stem split in a browser: queued from the clip editor's Stems tab with a tiny model served
// on loopback, watched in the stem queue dialog while it runs with its slots reserved, and its
// stems loaded into the slots after the clip.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createReadStream, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, it } from '../lib/suite.mjs';
import { bridgeCall, shortcutReaches, startBrowser, startProgram, writeWav } from '../lib/program.mjs';

// A stereo 16-bit WAV at 44.1 kHz (the model's rate: no resampling) of two tones.
const writeStereoWav = (path, secs) =>
  writeWav(path, { secs, channels: 2, sample: (i, c) => Math.sin((2 * Math.PI * (c ? 330 : 220) * i) / 44100) * 12000 });

// Serves the model folder on loopback. While `hold` is on, manifest requests wait for
// `release()`: every split reads the manifest before it separates, so a held manifest keeps
// the job running (slots reserved) for exactly as long as the test looks at it.
async function startModelServer(folder) {
  const held = [];
  let hold = false;
  const serve = (req, res) => {
    const name = new URL(req.url, 'http://x').pathname.slice(1);
    if (name !== 'manifest.json' && name !== 'model.onnx') {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': name.endsWith('.json') ? 'application/json' : 'application/octet-stream' });
    createReadStream(join(folder, name)).pipe(res);
  };
  const server = createServer((req, res) => {
    if (hold && req.url.endsWith('/manifest.json')) held.push([req, res]);
    else serve(req, res);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    base: `http://127.0.0.1:${server.address().port}/`,
    heldCount: () => held.length,
    holdManifest() {
      hold = true;
    },
    release() {
      hold = false;
      for (const [req, res] of held.splice(0)) serve(req, res);
    },
    stop: () => new Promise((r) => server.close(r)),
  };
}

describe('stem separation in a browser', () => {
  let dir;
  let models;
  let program;
  let browser;
  let page;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quibex-e2e-stems-'));
    writeStereoWav(join(dir, 'Song.wav'), 3);
    models = await startModelServer(dir);
    // The test-only writer of the tiny model, built beside the program.
    const writer = join(dirname(resolve(process.env.QUIBEX_BIN)), 'stem_test_model');
    const made = spawnSync(writer, [dir, models.base], { encoding: 'utf8', env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' } });
    assert.equal(made.status, 0, `${writer}: ${made.stderr}`);
    program = await startProgram({ env: { QUIBEX_STEM_MANIFEST_URL: `${models.base}manifest.json` } });
    browser = await startBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.goto(program.url);
    await page.waitForSelector('.clip-grid');
  });

  after(async () => {
    models?.release();
    await browser?.close();
    await program?.stop();
    await models?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  const call = (name, args = {}) => bridgeCall(page, program.token, name, args);
  const slotText = (i) => page.locator(`[data-slot="${i}"]`).textContent();
  // Waits for a slot card's text to satisfy the test (the model check and the split run under
  // the sanitizers on a busy machine: the limits are wide, the conditions exact).
  const slotShows = (i, re, timeout = 120_000) =>
    page.waitForFunction(
      ([i, src]) => new RegExp(src).test(document.querySelector(`[data-slot="${i}"]`)?.textContent ?? ''),
      [i, re.source],
      { timeout },
    );
  const shortcutWorks = (what) => shortcutReaches(page, what);

  it('queues a two-stem split from the Stems tab, shows it running in the queue, then loads the stems', async () => {
    const empty = await call('copy_button_data', { slot: 0 });
    const pasted = await call('paste_button_data', {
      slot: 0,
      data: { ...empty.result, file_path: join(dir, 'Song.wav'), name: 'Song' },
      clip_only: false,
      duration_secs: 3,
    });
    assert.equal(pasted.ok, true, JSON.stringify(pasted));
    await slotShows(0, /Song/, 30_000);

    await page.locator('[data-slot="0"]').click({ button: 'right', position: { x: 40, y: 70 } });
    await page.getByRole('menuitem', { name: 'Edit Clip', exact: true }).click();
    await page.locator('[data-tab-label="Stems"]').click();
    // The check downloads the tiny model and starts its session.
    const status = page.locator('[data-testid="stem-status"] [data-role="status-text"]');
    await page.waitForFunction(
      () => document.querySelector('[data-testid="stem-status"] [data-role="status-text"]')?.textContent === 'StemSplitter ready',
      null,
      { timeout: 120_000 },
    ).catch(async (e) => assert.fail(`model check: ${await status.textContent()} (${e.message})`));

    await page.locator('[data-stem-count="2"]').click();
    await page.waitForSelector('[data-stem-count="2"][aria-pressed="true"]');
    assert.equal((await call('get_preferences')).result.vocal_separation_stems, 2);

    models.holdManifest();
    await page.locator('[data-testid="split-stems"]').click();
    // The job runs and waits on its manifest: its two target slots are reserved.
    for (let i = 0; models.heldCount() === 0; i++) {
      assert.ok(i < 2400, 'the split never asked for its manifest');
      await page.waitForTimeout(50);
    }
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="clip-settings"]', { state: 'detached' });
    await slotShows(1, /Reserved for stem/, 30_000);
    await slotShows(2, /Reserved for stem/, 30_000);

    // The header's pill opens the queue: the job under "Running" with its progress bar.
    await page.locator('[data-testid="stem-pill"]').click({ timeout: 30_000 });
    const running = page.locator('[data-testid="queue-running"] [data-role="job-card"]');
    await running.waitFor({ timeout: 30_000 });
    assert.equal(await running.locator('[data-role="job-title"]').textContent(), 'Song');
    assert.equal(await running.locator('[data-role="job-subtitle"]').textContent(), 'Slot 1 \u2192 slots 2, 3');
    assert.equal(await running.locator('[data-role="job-status"]').textContent(), 'Running');
    assert.equal(await running.locator('[data-role="job-progress"]').count(), 1);

    models.release();
    // The finished job moves to the history, complete at 100 %.
    const done = page.locator('[data-testid="queue-history"] [data-role="job-card"]');
    await done.first().waitFor({ timeout: 120_000 });
    assert.equal(await done.count(), 1);
    const finished = await done.first().locator('[data-role="job-status"]').textContent();
    const error = (await done.first().locator('[data-role="job-error"]').count()) ? await done.first().locator('[data-role="job-error"]').textContent() : '';
    assert.equal(finished, 'Complete', error);
    assert.equal(await page.locator('[data-testid="queue-running"]').count(), 0);

    // Escape closes the dialog and the keyboard is the window's again.
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="stem-queue"]', { state: 'detached' });
    await shortcutWorks('the stem queue');

    // The stems sit in the two slots after the clip, named after it, marked with their kind.
    await slotShows(1, /Vocals.*Song/);
    await slotShows(2, /Instrumental.*Song/);
    assert.doesNotMatch(await slotText(1), /Reserved/);
    const buttons = (await call('get_buttons')).result;
    assert.match(buttons[1].file_path, /Song_vocals\.wav$/);
    assert.match(buttons[2].file_path, /Song_instrumental\.wav$/);
  });
});
