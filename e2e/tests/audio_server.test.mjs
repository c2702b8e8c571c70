import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, it } from '../lib/suite.mjs';
import { bridgeCall, startBrowser, startProgram, until, writeSineWav } from '../lib/program.mjs';
import { startSoundServer } from '../lib/sound_server.mjs';

// The sound server goes away under a running show and comes back: the program lives on, the
// header says that nothing can be heard while the server is away, and says nothing once the
// program plays on it again; a clip started while it is away says why nothing plays, and that
// banner goes once the output plays again.
describe('the sound server going away and coming back', () => {
  it('the header says "No audio output" while the server is away and nothing once it is back', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'quibex-e2e-server-'));
    writeSineWav(join(dir, 'Bed.wav'), 4);
    const sound = await startSoundServer();
    let program;
    let browser;
    try {
      program = await startProgram({ env: sound.env });
      browser = await startBrowser();
      const page = await browser.context.newPage();
      await page.goto(program.url);
      await page.waitForSelector('[data-testid="header"]');
      const call = async (name, args) => {
        const r = await bridgeCall(page, program.token, name, args);
        assert.equal(r.ok, true, `${name}: ${JSON.stringify(r)}`);
        return r.result;
      };
      const empty = await call('copy_button_data', { slot: 0 });
      await call('paste_button_data', { slot: 0, data: { ...empty, file_path: join(dir, 'Bed.wav'), name: 'Bed' }, clip_only: false, duration_secs: 4 });
      await page.waitForFunction(() => document.querySelector('[data-slot="0"]')?.textContent?.includes('Bed'));
      const pill = page.locator('[data-testid="audio-output-pill"]');
      // The program opens its outputs on the server as it starts: on a loaded machine the page
      // may come up before they are open, so this waits for every output to be heard.
      await until(async () => (await pill.count()) === 0, 'every output is heard', 60_000);

      await sound.halt();
      await pill.waitFor({ state: 'visible', timeout: 30_000 });
      assert.ok((await pill.textContent()).trim().endsWith('No audio output'), await pill.textContent());
      assert.ok(program.running(), `the program lives on:\n${program.stderr()}`);
      // A clip started now has nowhere to play, and says so.
      await page.locator('[data-slot="0"]').click();
      const banner = page.locator('[data-testid="notice-banner"]');
      await banner.waitFor({ timeout: 10_000 });
      assert.match(await banner.textContent(), /Nothing to play: no audio output is open for output A/);

      await sound.resume();
      await pill.waitFor({ state: 'detached', timeout: 30_000 });
      assert.ok(program.running());
      // The output plays again: the banner about it goes by itself.
      await banner.waitFor({ state: 'detached', timeout: 10_000 }).catch(() => assert.fail('the banner about output A stayed'));
    } finally {
      await browser?.close();
      await program?.stop();
      await sound.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
