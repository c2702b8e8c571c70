import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from '../lib/suite.mjs';
import { bridgeCall, startBrowser, startProgram, until, writeSineWav } from '../lib/program.mjs';

// The program ends the page's event stream after a bounded number of bytes (here a few, so that
// it happens often: a change reaches the page as a patch of a few hundred bytes) and the page
// opens the next one at once, naming the last event it read: the page stays current through
// every switch, shows no drop, and reads nothing afresh.
describe('a page whose event stream the program ends again and again', () => {
  let home;
  let program;
  let browser;

  before(async () => {
    home = mkdtempSync(join(tmpdir(), 'quibex-e2e-switch-'));
    program = await startProgram({ home, env: { QUIBEX_TEST_STREAM_BYTES: '512' } });
    browser = await startBrowser();
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  it('follows the show across the switches without a drop', async () => {
    // Watched from before the page loads: its first stream's own reads (the alerts raised before
    // it listened) come once that stream has opened, which on a busy machine may be well after
    // the grid is drawn. Only what comes after them counts.
    const page = await browser.context.newPage();
    let streams = [];
    let asked = [];
    page.on('request', (r) => {
      const path = new URL(r.url()).pathname;
      if (path === '/bridge/events') streams.push(r.headers()['last-event-id'] ?? null);
      else if (path === '/bridge/app_info' || path === '/bridge/get_alerts') asked.push(path);
    });
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(program.url);
    await page.waitForSelector('.clip-grid');
    await until(async () => asked.includes('/bridge/get_alerts'), 'the first stream open and its reads made');
    assert.equal(streams[0], null, 'the first stream opened afresh');
    streams = [];
    asked = [];
    const wav = join(home, 'clip.wav');
    writeSineWav(wav, 0.5);
    const empty = await bridgeCall(page, program.token, 'copy_button_data', { slot: 0 });
    for (let n = 1; n <= 20; n++) {
      const pasted = await bridgeCall(page, program.token, 'paste_button_data', {
        slot: 0,
        data: { ...empty.result, file_path: wav, name: `Switch ${n}` },
        clip_only: false,
      });
      assert.equal(pasted.ok, true, JSON.stringify(pasted));
      await new Promise((r) => setTimeout(r, 50));
    }
    await until(async () => (await page.getByText('Switch 20', { exact: true }).count()) > 0, 'the last name drawn');
    assert.ok(streams.length >= 3, `streams opened: ${JSON.stringify(streams)}`);
    for (const id of streams) assert.match(String(id), /^[0-9a-f]{16}\.\d+$/, JSON.stringify(streams));
    // No drop: the page never asked whether the program is there, nor read its alerts again.
    assert.deepEqual(asked, []);
    assert.equal(await page.getByRole('alertdialog').count(), 0);
    await page.close();
  });
});
