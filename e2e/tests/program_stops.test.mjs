import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from '../lib/suite.mjs';
import { openWindow, startBrowser, startProgram } from '../lib/program.mjs';

const STOPPED = 'Quibex has stopped';
const EARLIER_START = 'This address is from an earlier start of Quibex. Open the address it printed at its last start.';

// The bridge requests the page sends while `act` runs, other than its own questions whether
// the program is there (the event stream and the app_info probe). A marker request sent after
// `act` is seen after any request that `act` started.
async function controlRequestsDuring(page, act) {
  const seen = [];
  const note = (r) => {
    const path = new URL(r.url()).pathname;
    if (path.startsWith('/bridge/') && path !== '/bridge/events' && path !== '/bridge/app_info') seen.push(path);
  };
  page.on('request', note);
  await act();
  const marker = page.waitForRequest((r) => r.url().endsWith('/after-the-input'));
  await page.evaluate(() => fetch('/after-the-input').catch(() => undefined));
  await marker;
  page.off('request', note);
  return seen;
}

describe('a page whose program stops and starts again', () => {
  let home;
  let program;
  let browser;

  before(async () => {
    home = mkdtempSync(join(tmpdir(), 'quibex-e2e-stops-'));
    program = await startProgram({ home });
    browser = await startBrowser();
  });

  // A test after one that failed half-way starts from a running program all the same.
  const running = async () => {
    if (!program.running()) program = await startProgram({ home });
  };

  after(async () => {
    await browser?.close();
    await program?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  it('says the program has stopped, holds the controls, and comes back by itself at the same address', async () => {
    const page = await openWindow(browser, program);
    const firstUrl = program.url;
    const lockOut = page.locator('[data-testid="lock-out"]');
    const lockOutBox = await lockOut.boundingBox();
    assert.ok(lockOutBox);

    await program.stop();
    const stoppedAt = Date.now();
    const notice = page.getByRole('alertdialog', { name: STOPPED, exact: true });
    // A generous ceiling for a page that never notices: how soon it does is no test's bound.
    await notice.waitFor({ timeout: 30_000 }).catch(() => assert.fail(`no notice ${Date.now() - stoppedAt} ms after the program ended`));
    assert.equal(await page.locator('#root').getAttribute('inert'), '');

    // Nothing under the notice takes a click or a key.
    const sent = await controlRequestsDuring(page, async () => {
      await page.mouse.click(lockOutBox.x + lockOutBox.width / 2, lockOutBox.y + lockOutBox.height / 2);
      await page.mouse.click(200, 300, { button: 'right' });
      await page.keyboard.press('k');
    });
    assert.deepEqual(sent, []);
    assert.equal(await page.locator('[data-testid="slot-menu"]').count(), 0);

    // Started again with the same data folder: the same port and token; the page reloads.
    const reloaded = page.waitForEvent('load', { timeout: 60_000 });
    program = await startProgram({ home });
    assert.equal(program.url, firstUrl, 'the second start kept the address');
    await reloaded;
    await page.waitForSelector('.clip-grid');
    assert.equal(await notice.count(), 0);
    assert.equal(await page.locator('#root').getAttribute('inert'), null);
    // The grid is live: a click reaches the program and its answer is drawn.
    const before = await lockOut.getAttribute('title');
    await lockOut.click();
    await page.waitForFunction((t) => document.querySelector('[data-testid="lock-out"]')?.getAttribute('title') !== t, before);
    await page.close();
  });

  it('a page open while the program starts again with a new token says its address is from an earlier start', async () => {
    await running();
    const page = await openWindow(browser, program);
    const port = new URL(program.base).port;
    await program.stop();
    await page.getByRole('alertdialog', { name: STOPPED, exact: true }).waitFor();
    // The stored address removed: the next start makes a new token (on the same port here).
    rmSync(join(home, 'Documents', 'Quibex', 'quibex_ui_address.json'));
    program = await startProgram({ home, env: { QUIBEX_UI_PORT: port } });
    assert.equal(new URL(program.base).port, port);
    await page.getByRole('alertdialog', { name: EARLIER_START, exact: true }).waitFor();
    await page.close();
  });

  it('a page whose token is from an earlier start says so', async () => {
    await running();
    const page = await browser.context.newPage();
    await page.goto(`${program.base}/#${'0'.repeat(64)}`);
    await page.getByRole('alertdialog', { name: EARLIER_START, exact: true }).waitFor();
    await page.close();
  });
});
