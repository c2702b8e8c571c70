import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, beforeEach, describe, it } from '../lib/suite.mjs';
import { bridgeCall, openWindow, startBrowser, startProgram, until, windowIsIdle, writeSineWav } from '../lib/program.mjs';

// Refusals on the roads other than a menu, with the real mouse and keys: every one is shown, in
// the program's own words (never the database's), and an error line goes once the next attempt
// succeeds.
describe('refusals shown in our words', () => {
  let program;
  let browser;
  let page;
  let dir;

  const call = (name, args = {}) => bridgeCall(page, program.token, name, args);
  const result = async (name, args = {}) => {
    const r = await call(name, args);
    assert.equal(r.ok, true, `${name}: ${JSON.stringify(r)}`);
    return r.result;
  };

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quibex-e2e-refusals-'));
    writeSineWav(join(dir, 'Bed.wav'), 4);
    program = await startProgram();
    browser = await startBrowser();
    page = await openWindow(browser, program);
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  beforeEach(() => windowIsIdle(page));

  it('a duplicate project name is told in our words, and the line goes when the next name is stored', async () => {
    const taken = (await result('list_projects'))[0].name;
    await page.getByTitle('Switch project').click();
    await page.waitForSelector('[data-testid="projects-modal"]');
    await page.getByRole('button', { name: 'New Project' }).click();
    await page.waitForSelector('[data-testid="project-name-input"]');
    await page.keyboard.press('Control+A');
    await page.keyboard.type(taken);
    await page.keyboard.press('Enter');
    const line = page.locator('[data-testid="projects-error"]');
    await line.waitFor({ timeout: 10_000 }).catch(() => assert.fail('the refused name said nothing'));
    const text = await line.textContent();
    assert.equal(text, `A project named \u201c${taken}\u201d already exists. Choose another name.`);
    assert.doesNotMatch(text, /UNIQUE|constraint|projects\.name/);
    // The next name is stored: the line goes.
    await page.locator('[data-testid="project-name-input"]').click();
    await page.keyboard.press('Control+A');
    await page.keyboard.type('Second Show');
    await page.keyboard.press('Enter');
    await until(async () => (await result('list_projects')).some((p) => p.name === 'Second Show'), 'the second name stored', 10_000);
    await line.waitFor({ state: 'detached', timeout: 30_000 }).catch(() => assert.fail('the error line stayed after the name was stored'));
    // Back at the list, Escape closes at once.
    await page.waitForSelector('[data-testid="project-name-input"]', { state: 'detached', timeout: 10_000 });
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="projects-modal"]', { state: 'detached' });
  });

  it('a playlist dropped on a page-turn slot is refused out loud', async () => {
    // Desktop pages hold 18 slots; the last one of the first page turns the Stream Deck's page.
    await result('set_layout', { layout: 'Desktop' });
    const playlist = (await result('create_playlist')).playlists.at(-1);
    await result('set_button_playlist_id', { slot: 0, playlist_id: playlist.id });
    const empty = await result('copy_button_data', { slot: 17 });
    await result('paste_button_data', { slot: 17, data: { ...empty, file_path: join(dir, 'Bed.wav'), name: 'Bed' }, clip_only: false, duration_secs: 4 });
    await page.waitForFunction(() => document.querySelector('[data-slot="17"]')?.textContent?.includes('Bed'), null, { timeout: 10_000 }).catch(async () =>
      assert.fail(`slot 17 not drawn: ${await page.locator('[data-slot="17"]').count()} ${await page.locator('[data-slot="17"]').textContent().catch(() => '')}`),
    );
    const from = await page.locator('[data-slot="0"]').boundingBox();
    const to = await page.locator('[data-slot="17"]').boundingBox();
    const refusal = page.locator('[data-testid="page-note-refusal"]');
    await page.mouse.move(from.x + 40, from.y + 60);
    await page.mouse.down();
    await page.mouse.move(from.x + 60, from.y + 60, { steps: 4 });
    await page.mouse.move(to.x + 40, to.y + 60, { steps: 10 });
    await page.mouse.up();
    await refusal
      .filter({ hasText: 'Playlists cannot be placed on Stream Deck page-turn buttons' })
      .waitFor({ timeout: 10_000 })
      .catch(() => assert.fail('the drop onto the page-turn slot was refused in silence'));
    const slots = await result('get_buttons');
    assert.equal(slots.find((b) => b.index === 0)?.playlist_id, playlist.id, 'the playlist stays where it was');
    assert.equal(slots.find((b) => b.index === 17)?.playlist_id ?? null, null, 'no playlist on the page-turn slot');
  });
});
