import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startBrowser, startProgram, writeWav } from '../lib/program.mjs';
import { startSoundServer } from '../lib/sound_server.mjs';

const writeSineWav = (path, secs) =>
  writeWav(path, { secs, sample: (i) => Math.sin((2 * Math.PI * 440 * i) / 44100) * 3000 });

describe('files that cannot play, in a browser', () => {
  let program;
  let browser;
  let sound;
  let dir;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quibex-e2e-unplayable-'));
    sound = await startSoundServer();
    program = await startProgram({ env: sound.env });
    browser = await startBrowser();
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    await sound?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  // The page's own picker: the folder typed into its path field, then the files clicked.
  const pick = async (page, names) => {
    await page.waitForSelector('[data-testid="file-picker"]');
    await page.locator('[data-testid="picker-path"]').click();
    await page.keyboard.press('Control+A');
    await page.keyboard.type(dir);
    await page.keyboard.press('Enter');
    for (const n of names) await page.locator(`[data-entry="${n}"]`).click();
    await page.getByRole('button', { name: 'Open', exact: true }).click();
    await page.waitForSelector('[data-testid="file-picker"]', { state: 'detached' });
  };
  const notice = async (page, text) => {
    const banner = page.locator('[data-testid="notice-banner"]');
    await banner.waitFor();
    assert.ok((await banner.textContent()).includes(text), await banner.textContent());
    await banner.getByRole('button').click();
    await banner.waitFor({ state: 'detached' });
  };

  it('refuses a file that cannot play on its way into a slot or a playlist, and a playlist plays past a track that stopped playing', async () => {
    const noise = join(dir, 'noise.wav');
    writeFileSync(noise, randomBytes(64 * 1024));
    writeSineWav(join(dir, 'Good.wav'), 20);
    writeSineWav(join(dir, 'Later.wav'), 20);
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(program.url);
    await page.waitForSelector('.clip-grid');

    // An empty slot's "Add Clip", the library question answered, and the reason on the page.
    await page.locator('[data-slot="2"]').click({ button: 'right', position: { x: 40, y: 70 } });
    await page.waitForSelector('[data-testid="slot-menu"]');
    await page.getByRole('menuitem', { name: 'Add Clip' }).click();
    await pick(page, ['noise.wav']);
    await page.waitForSelector('[data-testid="library-copy-ask"]');
    await page.getByRole('button', { name: "Don't Copy", exact: true }).click();
    await notice(page, `Cannot load ${noise}: not an audio file`);
    assert.equal(await page.locator('[data-slot="2"]').getAttribute('title'), 'Empty clip slot (ID:003)');

    // Tracks: one that cannot play keeps the others out too; without it they go in.
    await page.getByTitle('Show playlist').click();
    await page.waitForSelector('[data-testid="playlist-panel"]');
    await page.getByRole('button', { name: 'New', exact: true }).click();
    const tab = page.locator('[role="tab"][aria-selected="true"]');
    await tab.waitFor();
    const name = await tab.textContent();
    await page.getByRole('button', { name: 'Add Tracks' }).click();
    await pick(page, ['Good.wav', 'noise.wav']);
    const refusal = page.locator('[data-testid="playlist-import-error"]');
    await refusal.waitFor();
    assert.equal(await refusal.textContent(), `Cannot load ${noise}: not an audio file`);
    assert.equal(await page.locator('[data-role="track-row"]').count(), 0);
    await page.getByRole('button', { name: 'Add Tracks' }).click();
    await pick(page, ['Good.wav', 'Later.wav']);
    await page.waitForFunction(() => document.querySelectorAll('[data-role="track-row"]').length === 2);
    assert.equal(await refusal.count(), 0);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="playlist-panel"]', { state: 'detached' });

    // The first track stops being a sound file; the slot playing the list starts the second.
    writeFileSync(join(dir, 'Good.wav'), randomBytes(64 * 1024));
    await page.locator('[data-slot="4"]').click({ button: 'right', position: { x: 40, y: 70 } });
    await page.waitForSelector('[data-testid="slot-menu"]');
    await page.locator('[data-submenu="playlist"]').hover();
    await page.getByRole('menuitem', { name, exact: true }).click();
    await page.waitForSelector('[data-testid="slot-menu"]', { state: 'detached' });
    await page.waitForFunction((n) => document.querySelector('[data-slot="4"]')?.textContent?.includes(n), name);
    await page.locator('[data-slot="4"]').click({ position: { x: 30, y: 60 } });
    await page.waitForFunction(() => document.querySelector('[data-testid="cart-strip"]')?.textContent?.includes('(Track 2/2)'), null, {
      timeout: 30_000,
    });
    assert.ok(await page.locator('[data-slot="4"]').evaluate((e) => e.classList.contains('clip-playing')));
    await page.locator('[data-testid="stop-all"]').click();
    await page.waitForFunction(() => document.querySelectorAll('.clip-playing').length === 0, null, { timeout: 30_000 });
    await page.close();
  });
});
