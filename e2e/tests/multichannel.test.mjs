import assert from 'node:assert/strict';
import { after, before, describe, it } from '../lib/suite.mjs';
import { bridgeCall, openWindow, startBrowser, startProgram, until } from '../lib/program.mjs';
import { startJackServer } from '../lib/jack_server.mjs';

// Output type "Multi-channel device": a JACK client with eight input ports stands in for the
// device; the operator chooses it and a channel pair for output A, and the tone is heard on
// exactly that pair.
describe('a multi-channel device in the Preferences dialog', () => {
  const PORTS = 8;
  let jack;
  let device;
  let program;
  let browser;
  let page;

  before(async () => {
    jack = await startJackServer();
    device = await jack.listen('quibexmc', PORTS);
    program = await startProgram({ env: jack.env });
    browser = await startBrowser();
    page = await openWindow(browser, program);
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    await jack?.stop();
  });

  const call = (name, args = {}) => bridgeCall(page, program.token, name, args);

  // Chooses the option of a native select whose text starts with `text`, with the keyboard, as
  // an operator would: the select takes the focus by a click, the arrow keys move through it.
  const choose = async (select, text) => {
    const options = await select.locator('option').allTextContents();
    const target = options.findIndex((o) => o.startsWith(text));
    assert.ok(target >= 0, `no option "${text}" in ${JSON.stringify(options)}`);
    await select.click();
    await page.keyboard.press('Escape');
    const current = await select.evaluate((s) => s.selectedIndex);
    const key = target > current ? 'ArrowDown' : 'ArrowUp';
    for (let i = 0; i < Math.abs(target - current); i++) await page.keyboard.press(key);
    await until(async () => (await select.evaluate((s) => s.options[s.selectedIndex]?.textContent ?? '')).startsWith(text), `"${text}" chosen`, 10_000);
  };

  // Plays the tone on output A until the device hears it at full level on some port, a few
  // periods more, and answers the peak heard on each port.
  const toneHeard = async () => {
    await device.reset();
    await page.locator('button[title="Play tone"]').first().click();
    await until(() => device.peaks().some((p) => p > 0.18), 'the tone on the device', 30_000);
    await device.reset();
    await until(() => device.peaks().some((p) => p > 0.18), 'the tone again after a reset', 10_000);
    const heard = device.peaks();
    await page.locator('button[title="Stop tone"]').first().click();
    return heard;
  };

  it('the chosen device sticks and the tone of output A plays on the chosen pair only', async () => {
    await page.getByTitle('Settings').click();
    await page.waitForSelector('[data-testid="preferences-modal"]');
    await page.locator('[data-testid="pref-nav-Audio"]').click();
    await page.waitForSelector('[data-testid="pref-tab-audio"]');

    const outputType = page.locator('select:has(option[value="multi_channel"])');
    await page.waitForFunction(() => !document.querySelector('[data-testid="pref-tab-audio"]')?.textContent?.includes('Loading'));
    await choose(outputType, 'Multi-channel device');
    const mcDevice = page.locator('select:has(option:text-is("— Select device —"))');
    await page.waitForSelector('select:has(option:text-is("— Select device —")) >> option:text-matches("^quibexmc")', { state: 'attached' });
    await choose(mcDevice, 'quibexmc');
    // The program took the device: the multi-channel mode with it, and a stream on it.
    await until(async () => {
      const c = (await call('get_device_config')).result;
      return c.mode === 'multi_channel' && c.asio_device_name === 'quibexmc';
    }, 'the device in the program');
    await until(() => /opening multi-channel stream for quibexmc/.test(program.stderr()), 'the stream opened on the device');

    // Outputs E and F sit by default past the device's last pair (8-9, 10-11 on four pairs):
    // their selects show that pair as unavailable, never a blank.
    const pairs = page.locator('select:has(option:text-is("Channels 1 (0-1)"))');
    const shown = await pairs.evaluateAll((els) => els.map((s) => s.options[s.selectedIndex]?.textContent ?? ''));
    assert.deepEqual(shown, [
      'Channels 1 (0-1)',
      'Channels 2 (2-3)',
      'Channels 3 (4-5)',
      'Channels 4 (6-7)',
      'Channels 5 (8-9) (unavailable)',
      'Channels 6 (10-11) (unavailable)',
    ]);

    // Output A's row: default pair Channels 1, then Channels 3 (4-5).
    const pairA = pairs.first();
    assert.equal(await pairA.locator('option').count(), PORTS / 2);
    const first = await toneHeard();
    assert.ok(first[0] > 0.18 && first[1] > 0.18, `pair 1: ${first}`);
    assert.ok(first.slice(2).every((p) => p < 0.01), `pair 1 only: ${first}`);

    await choose(pairA, 'Channels 3 (4-5)');
    await until(async () => (await call('get_device_config')).result.cart_asio_channel_offsets?.[0] === 4, 'the offset in the program');
    const third = await toneHeard();
    assert.ok(third[4] > 0.18 && third[5] > 0.18, `pair 3: ${third}`);
    assert.ok([0, 1, 2, 3, 6, 7].every((p) => third[p] < 0.01), `pair 3 only: ${third}`);
  });
});
