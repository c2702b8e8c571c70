import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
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

    assert.equal(await requestClose(), 200);
    assert.equal(await requestClose(), 200);
    await page.waitForSelector('[data-testid="close-confirm"]');
    assert.equal(await page.locator('[data-testid="close-confirm"]').count(), 1);
    assert.equal(await page.locator('#quibex-app').getAttribute('data-modal-open'), 'true');
    // The two requests may reach the engine in two passes; let the second one arrive (it
    // must not open a second dialog) before cancelling, or it would rightly ask again.
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await page.locator('[data-testid="close-confirm"]').count(), 1);

    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.waitForSelector('[data-testid="close-confirm"]', { state: 'detached' });
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(program.running(), true);

    // The native Quit item arrives as a menu event in the window; headless, the close
    // request is the way in.
    assert.equal(await requestClose(), 200);
    await page.waitForSelector('[data-testid="close-confirm"]');
    await page.getByRole('button', { name: 'Close Quibex', exact: true }).click();
    await page.waitForSelector('[data-testid="closing-screen"]').catch(() => undefined);
    const { code } = await within(program.exited, 20_000, 'program end after Close Quibex');
    assert.equal(code, 0, program.stderr());
    await page.close();
  });
});
