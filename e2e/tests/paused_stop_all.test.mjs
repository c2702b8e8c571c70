import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from '../lib/suite.mjs';
import { bridgeCall, startShowWithSound, until, windowIsIdle, withStartsMadeAgain, writeWav } from '../lib/program.mjs';

// A clip paused by its own slot (retrigger Pause/Resume) is still a clip of the show: Stop All
// ends it from every place an operator reaches for it (the header, Shift+click on it, a Stop All
// slot, the HTTP API's EVN:000). It leaves the active list and the cart strip, and the next
// press of its slot starts it from the top.
describe('Stop All with a paused clip', () => {
  let show;
  let page;
  let call;

  before(async () => {
    show = await startShowWithSound('quibex-e2e-paused-');
    page = await show.browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(show.program.url);
    await page.waitForSelector('.clip-grid');
    call = async (name, args = {}) => {
      const r = await bridgeCall(page, show.program.token, name, args);
      if (!r.ok) throw new Error(`${name}: ${r.error}`);
      return r.result;
    };
    const tone = join(show.dir, 'Bed.wav');
    writeWav(tone, { secs: 20, sample: (i) => Math.sin((2 * Math.PI * 440 * i) / 44100) * 3000 });
    await call('import_audio_file_with_library_choice', { slot: 0, path: tone, copy: false });
    await call('set_button_retrigger_mode', { slot: 0, mode: 'pause_resume' });
    await call('set_button_action_stop_all', { slot: 1 });
    await page.waitForFunction(() => document.querySelector('[data-slot="0"]')?.textContent?.includes('Bed'));
    await windowIsIdle(page);
  });

  after(() => show?.stop());

  const carts = () => call('get_all_active_carts');
  const press = (slot) => page.locator(`[data-slot="${slot}"]`).click({ position: { x: 40, y: 70 } });
  const api = async (path) => {
    const base = await show.program.webApi();
    const res = await fetch(`${base}${path}`, { method: 'POST' });
    return res.json();
  };

  const roads = [
    ['the header', () => page.locator('[data-testid="stop-all"]').click()],
    ['Shift+click on the header', () => page.locator('[data-testid="stop-all"]').click({ modifiers: ['Shift'] })],
    ['a Stop All slot', () => press(1)],
    ['the HTTP API', async () => assert.equal((await api('/api/v1/events/EVN:000')).ok, true)],
  ];

  // A start the program gives up (its output did not take it in time, as a busy machine's
  // server may) is logged and shown; the road is then tried again from nothing playing.
  const stopped = async () => {
    await call('stop_all_force_nonblocking');
    await until(async () => (await carts()).length === 0, 'stopped for the next try');
    await new Promise((r) => setTimeout(r, 300));
  };

  for (const [road, stop] of roads) {
    it(`ends it from ${road}`, async () => {
      await withStartsMadeAgain(
        show.program,
        async (wait) => {
          await press(0);
          await wait(async () => (await carts()).some((c) => c.button_index === 0 && !c.is_paused), 'the clip playing');
          await new Promise((r) => setTimeout(r, 300));
          await press(0);
          await wait(async () => (await carts()).some((c) => c.button_index === 0 && c.is_paused), 'the clip paused');

          await stop();
          await wait(async () => (await carts()).length === 0, 'nothing left in the active list');
          await page.waitForFunction(() => !document.querySelector('.cart-strip, [data-testid="cart-strip"]')?.textContent?.includes('Bed'));

          // The next press starts the clip afresh, not from where it was paused.
          await new Promise((r) => setTimeout(r, 300));
          await press(0);
          let started;
          await wait(async () => (started = (await carts()).find((c) => c.button_index === 0 && !c.is_paused)), 'started again');
          assert.ok(started.elapsed_secs === undefined || started.elapsed_secs < 2, JSON.stringify(started));
        },
        stopped,
      );
      await stopped();
    });
  }
});
