import assert from 'node:assert/strict';
import { after, before, describe, it } from '../lib/suite.mjs';
import { WINDOW_TITLE, startBrowser, startProgram, within } from '../lib/program.mjs';

describe('the program in a browser', () => {
  let program;
  let browser;

  before(async () => {
    program = await startProgram();
    browser = await startBrowser();
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  // First, while no page has ever listened: the user closed the window while its page was
  // still loading. The request waits for the page, which asks once it is there.
  it('a close request made before any page listens is asked by the page that opens later', async () => {
    const r = await fetch(`${program.base}/bridge/request_close`, {
      method: 'POST',
      body: '{}',
      headers: { 'X-Quibex-Token': program.token },
    });
    assert.equal(r.status, 200);
    const page = await browser.context.newPage();
    await page.goto(program.url);
    await page.waitForSelector('[data-testid="close-confirm"]');
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.waitForSelector('[data-testid="close-confirm"]', { state: 'detached' });
    await page.close();
  });

  it('loads the UI with its launch token and names the window', async () => {
    const page = await browser.context.newPage();
    await page.goto(program.url);
    await page.waitForSelector('#quibex-app');
    assert.equal(await page.title(), WINDOW_TITLE);
    assert.equal(await page.locator('#quibex-app').getAttribute('data-modal-open'), 'false');
    // The clock face is part of the page itself: no network needed.
    const fontOk = await page.evaluate(async () => {
      await document.fonts.load("16px 'DigitalNumbers'");
      return document.fonts.check("16px 'DigitalNumbers'");
    });
    assert.equal(fontOk, true);
    await page.close();
  });

  it('refuses the bridge to a page without the token', async () => {
    const page = await browser.context.newPage();
    await page.goto(program.base + '/');
    await page.waitForSelector('[data-testid="no-token"]');
    const statuses = await page.evaluate(async () => {
      const plain = await fetch('/bridge/app_info', { method: 'POST', body: '{}' });
      const wrong = await fetch('/bridge/app_info', {
        method: 'POST',
        body: '{}',
        headers: { 'X-Quibex-Token': '0'.repeat(64) },
      });
      const events = await fetch('/bridge/events');
      return [plain.status, wrong.status, events.status];
    });
    assert.deepEqual(statuses, [403, 403, 403]);
    await page.close();
  });

  it('a close request asks first; Cancel keeps running; Close Quibex finalises and the program ends', async () => {
    const page = await browser.context.newPage();
    await page.goto(program.url);
    await page.waitForSelector('#quibex-app');
    const requestClose = () =>
      page.evaluate(async (token) => {
        const r = await fetch('/bridge/request_close', { method: 'POST', body: '{}', headers: { 'X-Quibex-Token': token } });
        return r.status;
      }, program.token);

    // Engine passes after this point have reached the page. A pass raises its events after it
    // has published its snapshot, so once the page shows a change that a pass later than the
    // one showing an earlier change carries, every event raised before that is in the page too.
    // The lock-out mode is such a change the page draws (set and undone here).
    const passesReachedPage = async () => {
      for (const [mode, title] of [
        ['PartialLockOut', 'Partial Lock Out — click to unlock'],
        ['NoLockOut', 'Lock Out — click to cycle modes'],
      ]) {
        const set = await page.evaluate(
          async ([token, mode]) => {
            const r = await fetch('/bridge/set_lock_out_mode', {
              method: 'POST',
              body: JSON.stringify({ mode }),
              headers: { 'X-Quibex-Token': token, 'Content-Type': 'application/json' },
            });
            return (await r.json()).ok;
          },
          [program.token, mode],
        );
        assert.equal(set, true);
        await page.waitForFunction((t) => document.querySelector('[data-testid="lock-out"]')?.getAttribute('title') === t, title);
      }
    };

    assert.equal(await requestClose(), 200);
    assert.equal(await requestClose(), 200);
    await page.waitForSelector('[data-testid="close-confirm"]');
    assert.equal(await page.locator('#quibex-app').getAttribute('data-modal-open'), 'true');
    // The two requests may reach the engine in two passes; the second one must have arrived
    // (it must not open a second dialog) before cancelling, or it would rightly ask again.
    await passesReachedPage();
    assert.equal(await page.locator('[data-testid="close-confirm"]').count(), 1);

    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.waitForSelector('[data-testid="close-confirm"]', { state: 'detached' });
    await passesReachedPage();
    assert.equal(await page.locator('[data-testid="close-confirm"]').count(), 0);
    assert.equal(program.running(), true);

    // The native Quit item arrives as a menu event in the window; headless, the close
    // request is the way in.
    assert.equal(await requestClose(), 200);
    await page.waitForSelector('[data-testid="close-confirm"]');
    await page.getByRole('button', { name: 'Close Quibex', exact: true }).click();
    await page.waitForSelector('[data-testid="closing-screen"]').catch(() => undefined);
    const { code } = await within(program.exited, 60_000, 'program end after Close Quibex');
    assert.equal(code, 0, program.stderr());
    await page.close();
  });
});
