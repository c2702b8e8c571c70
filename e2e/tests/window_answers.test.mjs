// What the window tells the operator, driven with real clicks and keys: a command the program
// refuses is shown where the operator acted; a slot's menu closes when the page turns under it
// from the API; the console stays clean (the page has its icon, the Stems tab writes nothing
// and tells one story); File ▸ Save says it saved; the pack export offers the project's name.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from '../lib/suite.mjs';
import { bridgeCall, startBrowser, startProgram, until, windowIsIdle, writeWav } from '../lib/program.mjs';
import { startSoundServer } from '../lib/sound_server.mjs';

describe('what the window tells the operator', () => {
  let dir;
  let sound;
  let program;
  let browser;
  let page;
  // What the page's console and its requests reported that a clean page never reports.
  const noise = [];

  const call = async (name, args = {}) => {
    const r = await bridgeCall(page, program.token, name, args);
    if (!r.ok) throw new Error(`${name}: ${r.error}`);
    return r.result;
  };
  const card = (slot) => page.locator(`[data-slot="${slot}"]`);
  const rightClick = async (slot) => {
    const box = await card(slot).boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { button: 'right' });
    await page.waitForSelector('[data-testid="slot-menu"]');
  };
  const hover = async (selector) => {
    const box = await page.locator(selector).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 3 });
  };
  const clickOn = async (locator) => {
    const box = await locator.boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  };

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quibex-e2e-answers-'));
    writeWav(join(dir, 'Song.wav'), { secs: 2, sample: (i) => Math.sin((2 * Math.PI * 440 * i) / 44100) * 4000 });
    sound = await startSoundServer();
    // The model's address answers nothing: the Stems tab's check fails at once.
    program = await startProgram({ env: { ...sound.env, QUIBEX_STEM_MANIFEST_URL: 'http://127.0.0.1:9/manifest.json' } });
    browser = await startBrowser();
    page = await browser.context.newPage();
    page.on('console', (m) => {
      if (m.type() === 'error' || m.type() === 'warning') noise.push(`console ${m.type()}: ${m.text()}`);
    });
    page.on('response', (r) => {
      if (r.status() >= 400) noise.push(`${r.status()} ${r.url()}`);
    });
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(program.url);
    await page.waitForSelector('.clip-grid');
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    await sound?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  it("shows the program's refusal where the operator acted, and the slot stays as it was", async () => {
    await windowIsIdle(page);
    await call('create_playlist');
    // The last slot of a Desktop page is a page-turn key on a Stream Deck: no playlist there.
    await rightClick(17);
    await hover('[data-submenu="playlist"]');
    const row = page.locator('[data-testid="flyout-playlist"] [role="menuitem"]').first();
    await row.waitFor();
    await clickOn(row);
    const note = page.locator('[data-testid="page-note-refusal"]');
    await note.waitFor();
    assert.match(await note.textContent(), /Playlists cannot be placed on Stream Deck page-turn buttons/);
    const buttons = await call('get_buttons');
    assert.equal(buttons.find((b) => b.index === 17).playlist_id, null);
    await clickOn(note.getByRole('button', { name: 'Close' }));
    await note.waitFor({ state: 'detached' });
  });

  it('closes a slot menu when the page turns under it from the API', async () => {
    await windowIsIdle(page);
    await call('add_empty_slots');
    const api = await program.webApi();
    await rightClick(3);
    const turned = await fetch(`${api}/api/v1/page/1`, { method: 'POST' });
    assert.equal(turned.status, 200, await turned.text());
    await page.waitForSelector('[data-slot="18"]');
    await page.waitForSelector('[data-testid="slot-menu"]', { state: 'detached', timeout: 5_000 });
    // The page turned back from the API closes a menu opened on the new page as well.
    await rightClick(18);
    assert.equal((await fetch(`${api}/api/v1/page/0`, { method: 'POST' })).status, 200);
    await page.waitForSelector('[data-slot="0"]');
    await page.waitForSelector('[data-testid="slot-menu"]', { state: 'detached', timeout: 5_000 });
  });

  it('keeps the console clean: the icon is served, and the Stems tab writes nothing and tells one story', async () => {
    await windowIsIdle(page);
    const icon = await page.request.get(`${program.base}/favicon.ico`);
    assert.equal(icon.status(), 200);
    assert.equal(icon.headers()['content-type'], 'image/svg+xml');
    await page.reload();
    await page.waitForSelector('.clip-grid');

    await call('load_path_into_button', { slot: 0, path: join(dir, 'Song.wav') });
    await page.waitForFunction(() => document.querySelector('[data-slot="0"]')?.textContent?.includes('Song'));
    await rightClick(0);
    await clickOn(page.getByRole('menuitem', { name: 'Edit Clip' }));
    await clickOn(page.locator('[data-tab-label="Stems"]'));
    const status = page.locator('[data-testid="stem-status"] [data-role="status-text"]');
    await page.waitForFunction(
      () => {
        const t = document.querySelector('[data-testid="stem-status"] [data-role="status-text"]')?.textContent;
        return t && t !== 'Checking...';
      },
      null,
      { timeout: 60_000 },
    );
    assert.match(await status.textContent(), /^Model could not be downloaded from 127\.0\.0\.1:9\./);
    const tab = await page.locator('[data-testid="tab-stems"]').textContent();
    assert.equal(tab.includes('still downloading'), false, tab);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-tab-label="Stems"]', { state: 'detached' });
    assert.deepEqual(noise, []);
  });

  it('says so when File ▸ Save has saved, and offers the project name for a pack', async () => {
    await windowIsIdle(page);
    await clickOn(page.locator('[data-menu="file"]'));
    await clickOn(page.getByRole('menuitem', { name: 'Save', exact: true }));
    const saved = page.locator('[data-testid="page-note-done"]');
    await saved.waitFor();
    assert.equal((await saved.textContent()).includes('Project saved.'), true);

    const project = (await call('get_session_info')).project_name;
    await clickOn(page.locator('[data-menu="file"]'));
    await clickOn(page.getByRole('menuitem', { name: 'Export Quibex Pack…' }));
    await page.waitForSelector('[data-testid="file-picker"]');
    assert.equal(await page.locator('[data-testid="picker-name"]').inputValue(), `${project}.qpack`);
    // Into the scratch folder, typed; the offered name is kept and Save is ready at once.
    await clickOn(page.locator('[data-testid="picker-path"]'));
    await page.keyboard.press('Control+A');
    await page.keyboard.type(dir);
    await page.keyboard.press('Enter');
    await page.waitForFunction((d) => document.querySelector('[data-testid="picker-path"]')?.value === d, dir);
    const save = page.getByRole('button', { name: 'Save', exact: true });
    assert.equal(await save.isEnabled(), true);
    await clickOn(save);
    await until(() => existsSync(join(dir, `${project}.qpack`)), 'the pack written under the project name');
    assert.deepEqual(noise, []);
  });
});
