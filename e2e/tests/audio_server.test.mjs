import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { startBrowser, startProgram, until } from '../lib/program.mjs';
import { startSoundServer } from '../lib/sound_server.mjs';

// The sound server goes away under a running show and comes back: the program lives on, the
// header says that nothing can be heard while the server is away, and says nothing once the
// program plays on it again.
describe('the sound server going away and coming back', () => {
  it('the header says "No audio output" while the server is away and nothing once it is back', async () => {
    const sound = await startSoundServer();
    let program;
    let browser;
    try {
      program = await startProgram({ env: sound.env });
      browser = await startBrowser();
      const page = await browser.context.newPage();
      await page.goto(program.url);
      await page.waitForSelector('[data-testid="header"]');
      const pill = page.locator('[data-testid="audio-output-pill"]');
      // The program opens its outputs on the server as it starts: on a loaded machine the page
      // may come up before they are open, so this waits for every output to be heard.
      await until(async () => (await pill.count()) === 0, 'every output is heard', 60_000);

      await sound.halt();
      await pill.waitFor({ state: 'visible', timeout: 30_000 });
      assert.ok((await pill.textContent()).trim().endsWith('No audio output'), await pill.textContent());
      assert.ok(program.running(), `the program lives on:\n${program.stderr()}`);

      await sound.resume();
      await pill.waitFor({ state: 'detached', timeout: 30_000 });
      assert.ok(program.running());
    } finally {
      await browser?.close();
      await program?.stop();
      await sound.stop();
    }
  });
});
