import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from '../lib/suite.mjs';
import { bridgeCall, startBrowser, startProgram, until, writeWav } from '../lib/program.mjs';
import { startSoundServer } from '../lib/sound_server.mjs';

// Recording is one state of the show, reached from any page; the Import tab's defaults reach a
// clip added afterwards. One program on a private sound server with two tone inputs.
describe('the recorder from every page, and the import defaults', () => {
  let program;
  let browser;
  let sound;
  let dir;
  let page;

  const call = (name, args = {}, on = page) => bridgeCall(on, program.token, name, args);
  const pactl = (...args) => spawnSync('/usr/bin/pactl', args, { env: { ...process.env, ...sound.env }, encoding: 'utf8' });
  // The capture streams the program holds open on the server: one per armed or running recorder.
  const captureStreams = () => pactl('list', 'short', 'source-outputs').stdout.split('\n').filter((l) => l.trim()).length;
  const openPage = async () => {
    const p = await browser.context.newPage();
    await p.setViewportSize({ width: 1280, height: 800 });
    await p.goto(program.url);
    await p.waitForSelector('.clip-grid');
    return p;
  };
  const actionIs = (p, text) =>
    p
      .waitForFunction((t) => document.querySelector('[data-testid="record-action"]')?.textContent === t, text, { timeout: 30_000 })
      .catch(async (e) => {
        const shown = await p.locator('[data-testid="record-modal"]').textContent().catch(() => '(no dialog)');
        throw new Error(`${e.message}; waiting for "${text}", the page shows: ${shown}`);
      });
  const openRecordDialog = async (p, slot) => {
    await p.locator(`[data-slot="${slot}"]`).click({ button: 'right', position: { x: 40, y: 70 } });
    await p.getByRole('menuitem', { name: 'Record Clip…' }).click();
    await p.waitForSelector('[data-testid="record-modal"]');
    await actionIs(p, '● Record');
  };

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quibex-e2e-recording-'));
    sound = await startSoundServer();
    for (const [name, hz] of [
      ['ToneA', 440],
      ['ToneB', 880],
    ]) {
      const loaded = pactl('load-module', 'module-sine-source', `source_name=${name}`, `frequency=${hz}`);
      assert.equal(loaded.status, 0, loaded.stderr);
    }
    program = await startProgram({ env: sound.env });
    browser = await startBrowser();
    page = await openPage();
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    await sound?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  it('changing the input re-arms in the open dialog; another tab shows the take on its slot and stops it', async () => {
    await openRecordDialog(page, 3);
    const select = page.locator('[data-testid="record-device"]');
    // Another input than the one armed: the first listed device, else the system default.
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="record-device"] option').length > 1, null, { timeout: 20_000 });
    const options = await select.locator('option').evaluateAll((els) => els.map((e) => e.value));
    const current = await select.inputValue();
    const other = options.find((v) => v !== current);
    // The re-arm is done once the page's call for it is answered.
    const rearmed = page.waitForResponse((r) => /\/bridge\/(switch_recording_input|start_recording_monitor)$/.test(r.url()), { timeout: 30_000 });
    await select.selectOption(other);
    await rearmed;
    // The dialog stays and is armed again on the new input; exactly one capture stream is open.
    await page.waitForTimeout(200);
    assert.equal(await page.locator('[data-testid="record-modal"]').count(), 1, 'the dialog is still open');
    await actionIs(page, '● Record');
    await until(() => captureStreams() === 1, 'one capture stream after the switch');
    assert.equal(await select.inputValue(), other);

    const countIn = page.locator('[data-testid="record-count-in"]');
    if (await countIn.isChecked()) await countIn.uncheck();
    await page.locator('[data-testid="record-action"]').click();
    await actionIs(page, '■ Stop & Save');

    // A second tab shows the recording on its slot, with Stop, and stops it.
    const second = await openPage();
    await second.waitForSelector('[data-testid="record-modal"]', { timeout: 30_000 });
    assert.match(await second.locator('[data-testid="record-modal"]').textContent(), /Record Clip — Slot 4/);
    await actionIs(second, '■ Stop & Save');
    // At least a second recorded (a loaded machine may show a later time first).
    await second.waitForFunction(
      () => {
        const m = (document.querySelector('[data-testid="record-time"]')?.textContent ?? '').match(/(\d+):(\d+)\.\d+/);
        return m !== null && Number(m[1]) * 60 + Number(m[2]) >= 1;
      },
      null,
      { timeout: 30_000 },
    );
    await second.locator('[data-testid="record-action"]').click();
    // Both dialogs close once the take is in the slot; no capture stream is left.
    await second.waitForSelector('[data-testid="record-modal"]', { state: 'detached', timeout: 30_000 });
    await page.waitForSelector('[data-testid="record-modal"]', { state: 'detached', timeout: 30_000 });
    await until(async () => ((await call('get_buttons')).result[3]?.name ?? '').startsWith('Recording '), 'the take in slot 4');
    await until(() => captureStreams() === 0, 'no capture stream after the save');
    await second.close();
  });

  it('a page that reloads while armed shows the armed dialog again; with no page left, the arming is released', async () => {
    await openRecordDialog(page, 5);
    await page.reload();
    await page.waitForSelector('[data-testid="record-modal"]', { timeout: 30_000 });
    assert.match(await page.locator('[data-testid="record-modal"]').textContent(), /Record Clip — Slot 6/);
    await actionIs(page, '● Record');
    assert.equal(captureStreams(), 1, 'the reload arms nothing more');

    // The only page goes away before recording starts: the recorder lets go of its input.
    await page.close();
    await until(() => captureStreams() === 0, 'the arming released', 60_000);
    page = await openPage();
    await page.waitForTimeout(1000);
    assert.equal(await page.locator('[data-testid="record-modal"]').count(), 0, 'no recorder to show');
    assert.equal((await call('get_buttons')).result[5]?.file_path ?? null, null, 'the slot is empty');
    await openRecordDialog(page, 5);
    await page.getByRole('button', { name: 'Cancel', exact: true }).click();
    await page.waitForSelector('[data-testid="record-modal"]', { state: 'detached' });
    await until(() => captureStreams() === 0, 'the cancelled arming released');
  });

  it("every page's record dialog shows the input the recorder is armed on, also when another page changed it", async () => {
    await openRecordDialog(page, 11);
    const second = await openPage();
    await second.waitForSelector('[data-testid="record-modal"]', { timeout: 30_000 });
    await actionIs(second, '● Record');
    const shown = (p) => p.locator('[data-testid="record-device"]').inputValue();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="record-device"] option').length > 1, null, { timeout: 20_000 });
    const inputs = (await page.locator('[data-testid="record-device"] option').evaluateAll((els) => els.map((e) => e.value))).filter((v) => v !== '');
    const start = await shown(page);
    // Listed inputs in turn (two at most), then the system's default.
    const choices = [...inputs.filter((v) => v !== start).slice(0, 2), ''];
    assert.ok(choices.length >= 2, `inputs listed: ${JSON.stringify(inputs)}`);
    for (const choice of choices) {
      const rearmed = page.waitForResponse((r) => r.url().endsWith('/bridge/switch_recording_input'), { timeout: 30_000 });
      await page.locator('[data-testid="record-device"]').selectOption(choice);
      assert.equal((await (await rearmed).json()).ok, true);
      await actionIs(page, '● Record');
      const label = choice || 'the system default';
      await second
        .waitForFunction((v) => document.querySelector('[data-testid="record-device"]')?.value === v, choice, { timeout: 10_000 })
        .catch(async () => assert.fail(`the second page shows "${(await shown(second)) || 'the system default'}" after the first chose ${label}`));
      assert.equal(await shown(page), choice, `the first page after it chose ${label}`);
      assert.equal((await call('get_record_input_device')).result, choice || null, `the stored input after ${label}`);
    }
    // Cancel on the second page ends the arming for both.
    await second.getByRole('button', { name: 'Cancel', exact: true }).click();
    await second.waitForSelector('[data-testid="record-modal"]', { state: 'detached' });
    await page.waitForSelector('[data-testid="record-modal"]', { state: 'detached', timeout: 30_000 });
    await until(() => captureStreams() === 0, 'the arming released');
    await second.close();
  });

  it('the Import tab’s defaults reach a clip added afterwards, and are stored with it', async () => {
    // A tone that peaks at a quarter of full scale (-12 dBFS).
    const file = join(dir, 'Quiet.wav');
    writeWav(file, { secs: 0.5, sample: (i) => Math.sin((2 * Math.PI * 440 * i) / 44100) * 8192 });

    await page.getByTitle('Settings').click();
    await page.waitForSelector('[data-testid="preferences-modal"]');
    await page.getByRole('button', { name: 'Project', exact: true }).click();
    await page.waitForSelector('[data-testid="pref-tab-import"]');
    await page.getByRole('button', { name: 'Apply default fades when adding clips' }).click();
    await page.waitForFunction(() => !document.querySelector('[data-testid="pref-default_fade_in_secs"]')?.disabled);
    await page.locator('[data-testid="pref-default_fade_in_secs"]').fill('1.5');
    await page.locator('[data-testid="pref-default_fade_out_secs"]').fill('2.5');
    await page.getByRole('button', { name: 'Auto-normalize clips when adding' }).click();
    await page.getByText('Peak (-1 dB)').click();
    await until(async () => {
      const p = (await call('get_preferences')).result;
      return (
        p.auto_apply_default_fades === true &&
        p.default_fade_in_secs === 1.5 &&
        p.default_fade_out_secs === 2.5 &&
        p.auto_apply_normalization === true &&
        p.normalization_method === 'Peak'
      );
    }, 'the import defaults in the program');
    await page.getByRole('button', { name: 'Done' }).click();
    await page.waitForSelector('[data-testid="preferences-modal"]', { state: 'detached' });

    // Add Clip through the page's file picker.
    await page.locator('[data-slot="8"]').click({ button: 'right', position: { x: 40, y: 70 } });
    await page.getByRole('menuitem', { name: 'Add Clip', exact: true }).click();
    await page.waitForSelector('[data-testid="file-picker"]');
    await page.locator('[data-testid="picker-path"]').fill(dir);
    await page.locator('[data-testid="picker-path"]').press('Enter');
    await page.locator('[data-entry="Quiet.wav"]').click();
    await page.getByRole('button', { name: 'Open', exact: true }).click();
    // A fresh data folder asks each time whether to copy into the media library.
    await page.waitForSelector('[data-testid="library-copy-ask"]');
    await page.getByRole('button', { name: "Don't Copy" }).click();
    const slot = await until(async () => {
      const b = (await call('get_buttons')).result[8];
      return b?.file_path ? b : null;
    }, 'the clip in slot 9');
    assert.equal(slot.fade_in_secs, 1.5);
    assert.equal(slot.fade_out_secs, 2.5);
    // -12.04 dBFS brought to -1 dBFS.
    const expected = 10 ** ((-1 - 20 * Math.log10(8192 / 32768)) / 20);
    assert.ok(Math.abs(slot.gain - expected) < 0.01, `gain ${slot.gain}, expected ${expected}`);
    // The recorded clip of the first test, there before the defaults, kept its own.
    const take = (await call('get_buttons')).result[3];
    assert.equal(take.fade_in_secs, 0);
    assert.equal(take.gain, 1);
  });
});
