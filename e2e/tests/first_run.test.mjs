import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from '../lib/suite.mjs';
import { bridgeCall, startBrowser, startProgram, writeWav } from '../lib/program.mjs';

describe('a headless first run', () => {
  let program;
  let browser;
  let dir;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quibex-e2e-first-'));
    // A desktop without a file manager: its opener exits with "a required tool is missing".
    const bin = join(dir, 'bin');
    mkdirSync(bin);
    writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\nexit 3\n');
    chmodSync(join(bin, 'xdg-open'), 0o755);
    program = await startProgram({ env: { PATH: `${bin}:/usr/bin:/bin` } });
    browser = await startBrowser();
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  it('shows the full path of a file that no file manager can show, with a Copy button', async () => {
    const wav = join(dir, 'Reveal Me.wav');
    writeWav(wav, { secs: 1, sample: (i) => Math.sin(i / 10) * 3000 });
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(program.url);
    await page.waitForSelector('.clip-grid');
    const empty = await bridgeCall(page, program.token, 'copy_button_data', { slot: 2 });
    const pasted = await bridgeCall(page, program.token, 'paste_button_data', {
      slot: 2,
      data: { ...empty.result, file_path: wav, name: 'Reveal Me' },
      clip_only: false,
    });
    assert.equal(pasted.ok, true, JSON.stringify(pasted));
    await page.waitForFunction(() => document.querySelector('[data-slot="2"]')?.textContent?.includes('Reveal Me'));

    await page.locator('[data-slot="2"]').click({ button: 'right', position: { x: 40, y: 70 } });
    await page.getByRole('menuitem', { name: 'Reveal File', exact: true }).click();
    const dialog = page.locator('[data-testid="reveal-path"]');
    await dialog.waitFor();
    assert.equal(await page.locator('[data-testid="reveal-path-text"]').inputValue(), wav);
    await dialog.getByRole('button', { name: 'Copy' }).click();
    await dialog.getByRole('button', { name: 'Copied' }).waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.close();
  });
});
