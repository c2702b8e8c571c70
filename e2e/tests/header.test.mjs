import assert from 'node:assert/strict';
import { after, before, describe, it } from '../lib/suite.mjs';
import { bridgeCall, startBrowser, startProgram, until } from '../lib/program.mjs';

describe('the window header and the menu bar', () => {
  let program;
  let browser;
  let page;

  // A command straight to the program, with the page's launch token.
  const call = (name, args = {}) => bridgeCall(page, program.token, name, args);

  // The menu closes at once and its command runs after; the layout shows up when it has run.
  const layoutBecomes = (want) => until(async () => (await call('get_session_info')).result.layout === want, `layout ${want}`);

  before(async () => {
    program = await startProgram();
    browser = await startBrowser();
    page = await browser.context.newPage();
    await page.goto(program.url);
    await page.waitForSelector('[data-testid="header"]');
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  it('shows the project name and a running clock', async () => {
    const session = await call('get_session_info');
    assert.equal(session.ok, true);
    const name = session.result.project_name;
    assert.ok(name.length > 0);
    await page.waitForFunction(
      (n) => document.querySelector('[data-testid="project-switcher"]')?.textContent?.includes(n),
      name,
    );
    const clock = page.locator('[data-testid="timecode"]');
    await page.waitForFunction(() => /^\d\d:\d\d:\d\d\.\d\d$/.test(document.querySelector('[data-testid="timecode"]')?.textContent ?? ''));
    const first = await clock.textContent();
    await page.waitForFunction((t) => document.querySelector('[data-testid="timecode"]')?.textContent !== t, first);
    assert.equal(await page.locator('[data-testid="timecode-source"]').textContent(), 'SYS');
  });

  it('a Layout row changes the grid layout in the program and the check follows', async () => {
    await page.locator('[data-menu="layouts"]').click();
    const row = page.getByRole('menuitemcheckbox', { name: 'Stream Deck XL (8×4)' });
    assert.equal(await row.getAttribute('aria-checked'), 'false');
    await row.click();
    await page.waitForSelector('[data-testid="menu-dropdown"]', { state: 'detached' });
    await layoutBecomes('StreamDeckXL');
    await page.locator('[data-menu="layouts"]').click();
    await page.waitForFunction(
      () => document.querySelector('[role="menuitemcheckbox"][aria-checked="true"]')?.textContent?.endsWith('Stream Deck XL (8×4)'),
    );
    await page.getByRole('menuitemcheckbox', { name: 'Desktop (6×3)', exact: true }).click();
    await layoutBecomes('Desktop');
  });

  it('the lock-out button cycles the mode held by the program; File ▸ Exit still asks under full lock-out', async () => {
    const lock = page.locator('[data-testid="lock-out"]');
    const titled = (t) =>
      page.waitForFunction((t) => document.querySelector('[data-testid="lock-out"]')?.getAttribute('title') === t, t);
    await lock.click();
    await page.waitForSelector('[data-testid="lock-out-frame"]');
    await titled('Partial Lock Out — click to unlock');
    // Under lock-out the project switcher opens nothing.
    await page.locator('[data-testid="project-switcher"]').click();
    assert.equal(await page.locator('#quibex-app').getAttribute('data-modal-open'), 'false');

    await lock.click();
    await page.waitForSelector('[data-testid="lock-out-shield"]');
    await titled('Full Lock Out — click to unlock');
    // The button shows the new mode at once and tells the program after.
    await until(async () => (await call('get_preferences')).result.lock_out_mode === 'FullLockOut', 'full lock-out in the program');
    await page.locator('[data-menu="file"]').click();
    await page.getByRole('menuitem', { name: 'Exit' }).click();
    await page.waitForSelector('[data-testid="close-confirm"]');
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.waitForSelector('[data-testid="close-confirm"]', { state: 'detached' });

    await lock.click();
    await page.waitForSelector('[data-testid="lock-out-frame"]', { state: 'detached' });
    await titled('Lock Out — click to cycle modes');
    await until(async () => (await call('get_preferences')).result.lock_out_mode === 'NoLockOut', 'lock-out off in the program');
  });
});
