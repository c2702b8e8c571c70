import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, beforeEach, describe, it } from '../lib/suite.mjs';
import { bridgeCall, shortcutReaches, startBrowser, startProgram, until, windowIsIdle, writeWav } from '../lib/program.mjs';

describe('the Preferences dialog', () => {
  let home;
  let program;
  let browser;
  let page;

  const call = (name, args = {}) => bridgeCall(page, program.token, name, args);

  const launch = async () => {
    program = await startProgram({ home });
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(program.url);
    await page.waitForSelector('.clip-grid');
  };

  const openPreferences = async () => {
    await page.getByTitle('Settings').click();
    await page.waitForSelector('[data-testid="preferences-modal"]');
  };

  const shortcutWorks = (what) => shortcutReaches(page, what);
  // Done, Escape and the backdrop close the dialog a moment after: each test starts once the
  // one before has left the window clear, so that it opens a dialog of its own.
  beforeEach(() => windowIsIdle(page));

  before(async () => {
    home = mkdtempSync(join(tmpdir(), 'quibex-prefs-home-'));
    browser = await startBrowser();
    await launch();
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  it('the settings button opens it; Escape, the backdrop and Done close it, and the keyboard works after each', async () => {
    await openPreferences();
    await page.waitForSelector('[data-testid="pref-tab-interface"]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="preferences-modal"]', { state: 'detached' });
    await shortcutWorks('Escape');

    await openPreferences();
    await page.locator('[data-testid="preferences-modal"]').click({ position: { x: 5, y: 400 } });
    await page.waitForSelector('[data-testid="preferences-modal"]', { state: 'detached' });
    await shortcutWorks('the backdrop');

    await openPreferences();
    await page.getByRole('button', { name: 'Done' }).click();
    await page.waitForSelector('[data-testid="preferences-modal"]', { state: 'detached' });
    await shortcutWorks('Done');
  });

  it('a setting changed in the dialog is kept when it is opened again after Escape', async () => {
    await openPreferences();
    const tenths = page.getByRole('radio', { name: /^Tenths/ });
    await tenths.click();
    await page.waitForFunction(() =>
      [...document.querySelectorAll('[role="radio"]')].some((r) => r.textContent?.startsWith('Tenths') && r.getAttribute('aria-checked') === 'true'),
    );
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="preferences-modal"]', { state: 'detached' });
    await shortcutWorks('a change and Escape');
    await until(async () => (await call('get_preferences')).result.time_display_resolution === 'Tenths', 'Tenths in the program');
    await openPreferences();
    await page.waitForFunction(() =>
      [...document.querySelectorAll('[role="radio"]')].some((r) => r.textContent?.startsWith('Tenths') && r.getAttribute('aria-checked') === 'true'),
    );
    await page.getByRole('radio', { name: /^Milliseconds/ }).click();
    await until(async () => (await call('get_preferences')).result.time_display_resolution === 'Milliseconds', 'Milliseconds in the program');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="preferences-modal"]', { state: 'detached' });
  });

  it('a grid layout row changes the grid in the window', async () => {
    await openPreferences();
    await page.getByRole('radio', { name: /^Stream Deck XL\s?8×4/ }).click();
    await page.waitForFunction(() => document.querySelector('.clip-grid')?.getAttribute('data-cols') === '8');
    await until(async () => (await call('get_session_info')).result.layout === 'StreamDeckXL', 'the layout in the program');
    await page.getByRole('radio', { name: /^Desktop\s?6×3/ }).click();
    await page.waitForFunction(() => document.querySelector('.clip-grid')?.getAttribute('data-cols') === '6');
    await page.getByRole('button', { name: 'Done' }).click();
  });

  it('a fade default set on the Import tab is stored and shown after a restart', async () => {
    await openPreferences();
    await page.getByRole('button', { name: 'Project', exact: true }).click();
    await page.waitForSelector('[data-testid="pref-tab-import"]');
    await page.getByRole('button', { name: 'Apply default fades when adding clips' }).click();
    const slider = page.locator('[data-testid="pref-default_fade_in_secs"]');
    await page.waitForFunction(() => !document.querySelector('[data-testid="pref-default_fade_in_secs"]')?.disabled);
    await slider.fill('1.5');
    await page.waitForFunction(() => document.querySelector('[data-testid="pref-tab-import"]')?.textContent?.includes('1.50s'));
    await until(async () => {
      const p = (await call('get_preferences')).result;
      return p.default_fade_in_secs === 1.5 && p.auto_apply_default_fades === true;
    }, 'the fade default in the program');
    await page.getByRole('button', { name: 'Done' }).click();
    await page.waitForSelector('[data-testid="preferences-modal"]', { state: 'detached' });

    await page.close();
    await program.stop();
    await launch();
    const prefs = (await call('get_preferences')).result;
    assert.equal(prefs.auto_apply_default_fades, true);
    assert.equal(prefs.default_fade_in_secs, 1.5);
    await openPreferences();
    await page.getByRole('button', { name: 'Project', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid="pref-tab-import"]')?.textContent?.includes('1.50s'));
    await page.getByRole('button', { name: 'Done' }).click();
  });

  it('the Library tab shows why a storage folder is refused, takes an empty one, and goes back to the default', async () => {
    // A folder of the operator's own music that happens to hold a "library" folder.
    const music = join(home, 'Collection');
    mkdirSync(join(music, 'library', 'Album'), { recursive: true });
    writeWav(join(music, 'library', 'Album', '01.wav'), { secs: 0.1, sample: (i) => Math.sin(i / 10) * 3000 });
    const fresh = join(home, 'Shows', 'Fresh');
    mkdirSync(fresh, { recursive: true });
    const defaultDir = join(home, 'Documents', 'Quibex');
    const shownFolder = () => page.locator('[data-testid="pref-data-dir"]').textContent();
    // The page's folder picker, driven as a user does: the path typed into its field.
    const chooseFolder = async (folder) => {
      await page.getByRole('button', { name: 'Browse' }).click();
      await page.waitForSelector('[data-testid="file-picker"]');
      await page.locator('[data-testid="picker-path"]').click();
      await page.keyboard.press('Control+A');
      await page.keyboard.type(folder);
      await page.keyboard.press('Enter');
      await page.waitForFunction((f) => document.querySelector('[data-testid="picker-path"]')?.value === f, folder);
      await page.getByRole('button', { name: 'Choose Folder' }).click();
      await page.waitForSelector('[data-testid="file-picker"]', { state: 'detached' });
    };

    await openPreferences();
    await page.locator('[data-testid="pref-nav-Library"]').click();
    await page.waitForSelector('[data-testid="pref-data-dir"]');
    assert.equal(await shownFolder(), defaultDir);

    await chooseFolder(music);
    await page.waitForSelector('[data-testid="pref-library-error"]');
    assert.equal(
      await page.locator('[data-testid="pref-library-error"]').textContent(),
      `Storage location must be an empty folder or a Quibex data folder: ${music} holds "library/Album/01.wav"`,
    );
    assert.equal(await shownFolder(), defaultDir);
    assert.equal((await call('get_preferences')).result.app_data_dir, defaultDir);

    await chooseFolder(fresh);
    await page.waitForFunction((f) => document.querySelector('[data-testid="pref-data-dir"]')?.textContent === f, fresh);
    assert.equal(await page.locator('[data-testid="pref-library-error"]').count(), 0);

    // Back to the default folder, which holds the database and the program's lock file.
    await page.getByRole('button', { name: 'Reset to Default' }).click();
    await page.waitForFunction((f) => document.querySelector('[data-testid="pref-data-dir"]')?.textContent === f, defaultDir);
    assert.equal(await page.locator('[data-testid="pref-library-error"]').count(), 0);
    await until(async () => (await call('get_preferences')).result.app_data_dir === defaultDir, 'the default folder in the program');

    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="preferences-modal"]', { state: 'detached' });
    await shortcutWorks('the Library tab');
  });

  it('a MIDI mapping added by the form shows in the table and is stored', async () => {
    await openPreferences();
    await page.getByRole('button', { name: 'Project', exact: true }).click();
    await page.locator('[data-testid="pref-nav-Triggers"]').click();
    await page.waitForSelector('[data-testid="midi-add-kind"]');
    await page.locator('[data-testid="midi-add-kind"]').selectOption('cc');
    await page.locator('[data-testid="midi-add-channel"]').fill('2');
    await page.locator('[data-testid="midi-add-number"]').fill('7');
    await page.locator('[data-testid="midi-add-slot"]').fill('4');
    await page.getByRole('button', { name: 'Add MIDI mapping' }).click();
    await page.waitForFunction(() =>
      document.querySelector('[data-testid="midi-mapping-list"]')?.textContent?.includes('CC ch3 #7 → Fire button 4'),
    );
    const stored = await until(async () => {
      const list = (await call('get_midi_mappings')).result;
      return list.length > 0 && list;
    }, 'the stored MIDI mapping');
    assert.equal(stored.length, 1);
    assert.deepEqual(stored[0].filter, { kind: 'cc', channel: 2, number: 7, value: null });
    assert.deepEqual(stored[0].action, { fire_button: 4 });
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="preferences-modal"]', { state: 'detached' });
    await shortcutWorks('the Triggers tab');
  });
});
