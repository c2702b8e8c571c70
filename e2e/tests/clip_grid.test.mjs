import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startBrowser, startProgram } from '../lib/program.mjs';
import { startSoundServer } from '../lib/sound_server.mjs';

// A mono 16-bit WAV of a quiet sine, long enough to be still playing when it is looked at.
function writeSineWav(path, secs) {
  const rate = 44100;
  const frames = rate * secs;
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; i++) data.writeInt16LE(Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * 3000), i * 2);
  const head = Buffer.alloc(44);
  head.write('RIFF', 0);
  head.writeUInt32LE(36 + data.length, 4);
  head.write('WAVE', 8);
  head.write('fmt ', 12);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 2, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36);
  head.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([head, data]));
}

describe('the clip grid in a browser', () => {
  let program;
  let browser;
  let sound;
  let dir;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quibex-e2e-media-'));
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

  it('shows the page of slots, fires a clip by a click and shows it playing, and previews it by a Shift-click', async () => {
    const wav = join(dir, 'Sine.wav');
    writeSineWav(wav, 60);
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(program.url);
    await page.waitForSelector('.clip-grid');
    // A desktop page: 6 columns, 3 rows, 18 cards, each empty slot offering "Add".
    assert.equal(await page.locator('.clip-grid').getAttribute('data-cols'), '6');
    assert.equal(await page.locator('.clip-grid').getAttribute('data-rows'), '3');
    assert.equal(await page.locator('.clip-card').count(), 18);
    assert.equal(await page.locator('[data-slot="6"]').getAttribute('title'), 'Empty clip slot (ID:007)');

    // The clip goes into slot 1 through the command layer, as a paste does.
    const pasted = await page.evaluate(
      async ({ token, path }) => {
        const call = async (name, args) => {
          const r = await fetch(`/bridge/${name}`, {
            method: 'POST',
            headers: { 'X-Quibex-Token': token, 'Content-Type': 'application/json' },
            body: JSON.stringify(args),
          });
          return r.json();
        };
        const empty = await call('copy_button_data', { slot: 1 });
        const data = { ...empty.result, file_path: path, name: 'Sine' };
        return call('paste_button_data', { slot: 1, data, clip_only: false });
      },
      { token: program.token, path: wav },
    );
    assert.equal(pasted.ok, true, JSON.stringify(pasted));
    const card = page.locator('[data-slot="1"]');
    await page.waitForFunction(() => document.querySelector('[data-slot="1"]')?.textContent?.includes('Sine'));
    assert.equal(await card.locator('[data-role="play-stop"]').textContent(), 'play_arrow');

    await card.click({ position: { x: 30, y: 60 } });
    await page.waitForFunction(() => document.querySelector('[data-slot="1"]')?.classList.contains('clip-playing'), null, {
      timeout: 10_000,
    });
    assert.equal(await card.locator('[data-role="play-stop"]').textContent(), 'stop');
    // The cart strip shows it on output A.
    await page.waitForFunction(() => document.querySelector('[data-testid="cart-strip"] [data-output="A"]')?.textContent?.includes('Sine'));

    // A click on the card again stops it.
    await card.click({ position: { x: 30, y: 60 } });
    await page.waitForFunction(() => !document.querySelector('[data-slot="1"]')?.classList.contains('clip-playing'), null, {
      timeout: 10_000,
    });
    await page.waitForFunction(() => document.querySelector('[data-testid="cart-strip"] [data-output="A"]')?.textContent?.includes('Empty'));

    // Shift-click previews the clip; a click on the previewed card ends the preview.
    await card.click({ position: { x: 30, y: 60 }, modifiers: ['Shift'] });
    await page.waitForFunction(() => document.querySelector('[data-slot="1"]')?.classList.contains('clip-previewing'));
    assert.equal(await card.getByText('PRV', { exact: true }).count(), 1);
    await card.click({ position: { x: 30, y: 60 } });
    await page.waitForFunction(() => !document.querySelector('[data-slot="1"]')?.classList.contains('clip-previewing'));
    assert.equal(await page.locator('.clip-playing').count(), 0);
    await page.close();
  });

  it('moves a clip onto an empty slot by dragging its card', async () => {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(program.url);
    await page.waitForFunction(() => document.querySelector('[data-slot="1"]')?.textContent?.includes('Sine'));
    const from = await page.locator('[data-slot="1"]').boundingBox();
    const to = await page.locator('[data-slot="4"]').boundingBox();
    await page.mouse.move(from.x + 40, from.y + 60);
    await page.mouse.down();
    await page.mouse.move(from.x + 60, from.y + 60, { steps: 4 });
    await page.mouse.move(to.x + 40, to.y + 60, { steps: 10 });
    await page.mouse.up();
    await page.waitForFunction(() => document.querySelector('[data-slot="4"]')?.textContent?.includes('Sine'));
    assert.equal(await page.locator('[data-slot="1"]').getAttribute('title'), 'Empty clip slot (ID:002)');
    await page.close();
  });
});
