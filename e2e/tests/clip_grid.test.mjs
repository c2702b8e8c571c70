import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from '../lib/suite.mjs';
import { shortcutReaches, startShowWithSound, until, withStartsMadeAgain, writeSineWav } from '../lib/program.mjs';

describe('the clip grid in a browser', () => {
  let show;
  let program;
  let browser;
  let dir;

  before(async () => {
    show = await startShowWithSound('quibex-e2e-media-');
    ({ program, browser, dir } = show);
  });

  after(() => show?.stop());

  it('shows the page of slots, fires a clip by a click and shows it playing, and previews it by a Shift-click', async () => {
    const wav = join(dir, 'Sine.wav');
    writeSineWav(wav, 60);
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(program.url);
    await page.waitForSelector('.clip-grid');
    // A desktop page: 6 columns, 3 rows, 18 cards, each empty slot offering "Add".
    assert.equal(await page.locator('.clip-grid').getAttribute('data-cols'), '6');
    assert.equal(await page.locator('.clip-grid').getAttribute('data-rows'), '3');
    // The grid's frame may come before its cards: they are waited for, then counted.
    let cards = 0;
    await until(async () => (cards = await page.locator('.clip-card').count()) === 18, 'the 18 cards of the page').catch(() =>
      assert.equal(cards, 18),
    );
    assert.equal(await page.locator('[data-slot="6"]').getAttribute('title'), 'Empty clip slot (ID:007)');

    // The clip goes into slot 1 through the command layer, as a paste does.
    const pasted = await page.evaluate(
      async ({ token, path }) => {
        const call = async (name, args) => {
          const r = await fetch(`/bridge/${name}`, {
            method: 'POST',
            headers: { 'X-Quibex-Token': token, 'Content-Type': 'application/json' },
            body: JSON.stringify(args),
          });
          return r.json();
        };
        const empty = await call('copy_button_data', { slot: 1 });
        const data = { ...empty.result, file_path: path, name: 'Sine' };
        return call('paste_button_data', { slot: 1, data, clip_only: false });
      },
      { token: program.token, path: wav },
    );
    assert.equal(pasted.ok, true, JSON.stringify(pasted));
    const card = page.locator('[data-slot="1"]');
    await page.waitForFunction(() => document.querySelector('[data-slot="1"]')?.textContent?.includes('Sine'));
    assert.equal(await card.locator('[data-role="play-stop"]').textContent(), 'play_arrow');

    await card.click({ position: { x: 30, y: 60 } });
    await page.waitForFunction(() => document.querySelector('[data-slot="1"]')?.classList.contains('clip-playing'), null, {
      timeout: 30_000,
    });
    assert.equal(await card.locator('[data-role="play-stop"]').textContent(), 'stop');
    // The cart strip shows it on output A.
    await page.waitForFunction(() => document.querySelector('[data-testid="cart-strip"] [data-output="A"]')?.textContent?.includes('Sine'));

    // A click on the card again stops it.
    await card.click({ position: { x: 30, y: 60 } });
    await page.waitForFunction(() => !document.querySelector('[data-slot="1"]')?.classList.contains('clip-playing'), null, {
      timeout: 30_000,
    });
    await page.waitForFunction(() => document.querySelector('[data-testid="cart-strip"] [data-output="A"]')?.textContent?.includes('Empty'));

    // Shift-click previews the clip; a click on the previewed card ends the preview.
    await card.click({ position: { x: 30, y: 60 }, modifiers: ['Shift'] });
    await page.waitForFunction(() => document.querySelector('[data-slot="1"]')?.classList.contains('clip-previewing'));
    assert.equal(await card.getByText('PRV', { exact: true }).count(), 1);
    await card.click({ position: { x: 30, y: 60 } });
    await page.waitForFunction(() => !document.querySelector('[data-slot="1"]')?.classList.contains('clip-previewing'));
    assert.equal(await page.locator('.clip-playing').count(), 0);
    await page.close();
  });

  it('moves a clip onto an empty slot by dragging its card', async () => {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(program.url);
    await page.waitForFunction(() => document.querySelector('[data-slot="1"]')?.textContent?.includes('Sine'));
    const from = await page.locator('[data-slot="1"]').boundingBox();
    const to = await page.locator('[data-slot="4"]').boundingBox();
    await page.mouse.move(from.x + 40, from.y + 60);
    await page.mouse.down();
    await page.mouse.move(from.x + 60, from.y + 60, { steps: 4 });
    await page.mouse.move(to.x + 40, to.y + 60, { steps: 10 });
    await page.mouse.up();
    await page.waitForFunction(() => document.querySelector('[data-slot="4"]')?.textContent?.includes('Sine'));
    await page.waitForFunction(() => document.querySelector('[data-slot="1"]')?.getAttribute('title') === 'Empty clip slot (ID:002)');
    await page.close();
  });

  // ---- the playlist dialog and the gang editor, on the second row of slots ----

  const call = (page, name, args = {}) =>
    page.evaluate(
      async ({ token, name, args }) => {
        const r = await fetch(`/bridge/${name}`, {
          method: 'POST',
          headers: { 'X-Quibex-Token': token, 'Content-Type': 'application/json' },
          body: JSON.stringify(args),
        });
        return r.json();
      },
      { token: program.token, name, args },
    );
  // Shortcut keys that reached the program, per page: a dialog that closed gives the keyboard back.
  const shortcuts = new WeakMap();
  const openPage = async () => {
    const page = await browser.context.newPage();
    shortcuts.set(page, 0);
    page.on('request', (r) => {
      if (r.url().endsWith('/bridge/play_by_shortcut')) shortcuts.set(page, shortcuts.get(page) + 1);
    });
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(program.url);
    await page.waitForSelector('.clip-grid');
    return page;
  };
  const shortcutWorks = (page, what) => shortcutReaches(page, what);

  const slotMenuRow = async (page, slot, submenu, label) => {
    await page.locator(`[data-slot="${slot}"]`).click({ button: 'right', position: { x: 40, y: 70 } });
    await page.waitForSelector('[data-testid="slot-menu"]');
    await page.locator(`[data-submenu="${submenu}"]`).hover();
    await page.getByRole('menuitem', { name: label, exact: true }).click();
    await page.waitForSelector('[data-testid="slot-menu"]', { state: 'detached' });
  };

  it('builds a playlist of three files in the playlist dialog and plays it from a slot', async () => {
    for (const [name, secs] of [['One.wav', 20], ['Two.wav', 2], ['Three.wav', 3]]) writeSineWav(join(dir, name), secs);
    const page = await openPage();
    await page.getByTitle('Show playlist').click();
    await page.waitForSelector('[data-testid="playlist-panel"]');
    await page.getByRole('button', { name: 'New', exact: true }).click();
    const tab = page.locator('[role="tab"][aria-selected="true"]');
    await tab.waitFor();
    const first = await tab.textContent();
    assert.match(first, /^Playlist \d+$/);
    // The name field keeps the keys typed into it; "Rename" stores the name without its blanks.
    // The name field fills after the new tab shows.
    const rename = page.locator('#playlist-rename-input');
    await page.waitForFunction((n) => document.querySelector('#playlist-rename-input')?.value === n, first);
    const typed = shortcuts.get(page);
    await rename.fill('  Beds ');
    await rename.press('k');
    // A shortcut sent for that key would have left before the Rename button's command.
    const renamed = page.waitForRequest((r) => r.url().endsWith('/bridge/rename_playlist'));
    await page.getByRole('button', { name: 'Rename', exact: true }).click();
    await renamed;
    assert.equal(shortcuts.get(page), typed, 'a key typed into the name field reached the shortcuts');
    await page.waitForFunction(() => document.querySelector('[role="tab"][aria-selected="true"]')?.textContent === 'Beds k');
    const name = 'Beds k';

    // Three files through the page's own picker, chosen together.
    await page.getByRole('button', { name: 'Add Tracks' }).click();
    await page.waitForSelector('[data-testid="file-picker"]');
    await page.locator('[data-testid="picker-path"]').fill(dir);
    await page.locator('[data-testid="picker-path"]').press('Enter');
    for (const f of ['One.wav', 'Two.wav', 'Three.wav']) await page.locator(`[data-entry="${f}"]`).click();
    await page.getByRole('button', { name: 'Open', exact: true }).click();
    await page.waitForSelector('[data-testid="file-picker"]', { state: 'detached' });
    // The rows come at once; their durations once the program has measured the files.
    await page.waitForFunction(() => document.querySelectorAll('[data-role="track-row"]').length === 3);
    await page.waitForFunction(() => document.querySelector('[data-testid="playlist-trt"]')?.textContent === 'TRT 00:25.000', null, {
      timeout: 30_000,
    });
    assert.deepEqual(await page.locator('[data-role="track-row"]').allTextContents(), [
      'music_noteOne.wav00:20.000close',
      'music_noteTwo.wav00:02.000close',
      'music_noteThree.wav00:03.000close',
    ]);
    assert.equal(await page.locator('[data-testid="playlist-count"]').textContent(), '3 tracks');

    await page.locator('input[type="range"][aria-label="Crossfade"]').evaluate((el) => {
      el.value = '2.5';
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await page.waitForFunction(() => document.querySelector('[data-testid="crossfade-value"]')?.textContent === '2.5s');
    const stored = await until(async () => {
      const p = (await call(page, 'get_session_info')).result.playlists.find((p) => p.name === name);
      return p?.crossfade_secs === 2.5 && p;
    }, 'the crossfade in the program');
    assert.equal(stored.tracks.length, 3);

    // Escape closes the dialog and the keyboard is the window's again; so does the backdrop.
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="playlist-panel"]', { state: 'detached' });
    await shortcutWorks(page, 'Escape closed the playlist dialog');
    await page.getByTitle('Show playlist').click();
    await page.waitForSelector('[data-testid="playlist-panel"]');
    assert.equal(await page.locator('[role="tab"][aria-selected="true"]').count(), 1);
    await page.locator('[data-testid="playlist-panel"]').click({ position: { x: 5, y: 400 } });
    await page.waitForSelector('[data-testid="playlist-panel"]', { state: 'detached' });
    await shortcutWorks(page, 'the backdrop closed the playlist dialog');

    // Linked to slot 7 from the slot menu, the slot plays the playlist from its first track.
    // Before and after, the slot's length is the playlist's running time, never a track's.
    await slotMenuRow(page, 6, 'playlist', name);
    await page.waitForFunction((n) => document.querySelector('[data-slot="6"]')?.textContent?.includes(n), name);
    const slotLength = async () => (await call(page, 'get_buttons')).result.find((b) => b.index === 6).duration_secs;
    await until(async () => (await slotLength()) === 25, 'the playlist\'s running time on the slot');
    await page.locator('[data-slot="6"]').click({ position: { x: 30, y: 60 } });
    await page.waitForFunction(() => document.querySelector('[data-testid="cart-strip"]')?.textContent?.includes('(Track 1/3)'), null, {
      timeout: 30_000,
    });
    await page.locator('[data-testid="stop-all"]').click();
    await page.waitForFunction(() => document.querySelectorAll('.clip-playing').length === 0, null, { timeout: 30_000 });
    assert.equal(await slotLength(), 25);
    await page.waitForFunction(() => document.querySelector('[data-slot="6"]')?.textContent?.includes('00:25.000'));
    await page.close();
  });

  it('creates a gang of two slots in the gang editor, recolours and renames it, and fires it', async () => {
    const page = await openPage();
    for (const [slot, file] of [[7, 'Horn.wav'], [8, 'Drum.wav']]) {
      writeSineWav(join(dir, file), 20);
      const empty = await call(page, 'copy_button_data', { slot });
      const data = { ...empty.result, file_path: join(dir, file), name: file.replace('.wav', '') };
      assert.equal((await call(page, 'paste_button_data', { slot, data, clip_only: false })).ok, true);
    }
    await page.getByTitle('Show gangs editor').click();
    await page.waitForSelector('[data-testid="gang-editor"]');
    await page.getByRole('button', { name: 'Create New Gang' }).click();
    const field = page.getByPlaceholder('New gang name');
    assert.equal(await field.inputValue(), 'New Gang');
    // The proposed name is selected as the field appears: the keys typed replace it.
    await page.keyboard.type('Band');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('#gang-name-input')?.value === 'Band');
    const gang = await until(async () => (await call(page, 'get_session_info')).result.gangs.find((g) => g.name === 'Band'), 'the gang');
    assert.match(gang.id, /^GNG:\d{3}$/);
    // The backdrop closes the editor and gives the keyboard back.
    await page.locator('[data-testid="gang-editor"]').click({ position: { x: 5, y: 400 } });
    await page.waitForSelector('[data-testid="gang-editor"]', { state: 'detached' });
    await shortcutWorks(page, 'the backdrop closed the gang editor');

    // Two slots join from the slot menu, a third becomes its Fire button.
    await slotMenuRow(page, 7, 'gang', 'Band');
    await slotMenuRow(page, 8, 'gang', 'Band');
    await slotMenuRow(page, 9, 'fire_gang', 'Band');
    await page.waitForFunction(() => document.querySelector('[data-slot="9"]')?.textContent?.includes('Fire Band'));

    await page.getByTitle('Show gangs editor').click();
    await page.waitForSelector('[data-testid="gang-editor"]');
    await page.waitForFunction(() => document.querySelector('[data-testid="gang-editor"]')?.textContent?.includes('MEMBERS (2)'));
    assert.deepEqual(
      await page.locator('[data-role="member-row"]').allTextContents(),
      ['music_noteHornRemove', 'music_noteDrumRemove'],
    );
    // Red from the palette, then a new name: the Fire slot follows both.
    await page.locator('[data-testid="gang-editor"] button').evaluateAll((buttons) =>
      buttons.find((b) => b.style.width === '30px' && getComputedStyle(b).backgroundColor === 'rgb(220, 38, 38)').click(),
    );
    await page.locator('#gang-name-input').click();
    await page.keyboard.press('Control+A');
    await page.keyboard.type('Brass', { delay: 40 });
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('[data-slot="9"]')?.textContent?.includes('Fire Brass'));
    // The colour and the name go to the program as two requests, which may be taken in either
    // order: the name on the card does not mean the colour has been taken too.
    const colourOf = async () => (await call(page, 'get_buttons')).result.find((b) => b.index === 9).color;
    await until(async () => JSON.stringify(await colourOf()) === JSON.stringify([220, 38, 38]), 'the red on the Fire slot');
    assert.deepEqual(await colourOf(), [220, 38, 38]);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="gang-editor"]', { state: 'detached' });
    await shortcutWorks(page, 'Escape closed the gang editor');

    // A start the program gives up (its output did not take it in time, as a busy machine's
    // server may) is logged and shown: the gang is fired again from nothing playing.
    const nothingPlays = async () => {
      await call(page, 'stop_all_force_nonblocking');
      await page.waitForFunction(() => document.querySelectorAll('.clip-playing').length === 0, null, { timeout: 30_000 });
    };
    await withStartsMadeAgain(
      program,
      async (wait) => {
        await page.locator('[data-slot="9"]').click({ position: { x: 30, y: 60 } });
        await wait(
          () => page.evaluate(() => ['7', '8'].every((i) => document.querySelector(`[data-slot="${i}"]`)?.classList.contains('clip-playing'))),
          'both slots of the gang playing',
        );
      },
      nothingPlays,
    );
    await page.locator('[data-testid="stop-all"]').click();
    await page.waitForFunction(() => document.querySelectorAll('.clip-playing').length === 0, null, { timeout: 30_000 });
    await page.close();
  });

  // ---- files that cannot play ----

  // The page's own picker: the folder typed into its path field, then the files clicked.
  const pick = async (page, names) => {
    await page.waitForSelector('[data-testid="file-picker"]');
    await page.locator('[data-testid="picker-path"]').click();
    await page.keyboard.press('Control+A');
    await page.keyboard.type(dir);
    await page.keyboard.press('Enter');
    for (const n of names) await page.locator(`[data-entry="${n}"]`).click();
    await page.getByRole('button', { name: 'Open', exact: true }).click();
    await page.waitForSelector('[data-testid="file-picker"]', { state: 'detached' });
  };

  it('refuses a file that cannot play on its way into a slot or a playlist, saying why, and a playlist plays past a track that stopped playing', async () => {
    const noise = join(dir, 'noise.wav');
    writeFileSync(noise, randomBytes(64 * 1024));
    writeSineWav(join(dir, 'Good.wav'), 20);
    writeSineWav(join(dir, 'Later.wav'), 20);
    const page = await openPage();

    // An empty slot's "Add Clip", the library question answered, and the reason on the page.
    await page.locator('[data-slot="3"]').click({ button: 'right', position: { x: 40, y: 70 } });
    await page.waitForSelector('[data-testid="slot-menu"]');
    await page.getByRole('menuitem', { name: 'Add Clip' }).click();
    await pick(page, ['noise.wav']);
    await page.waitForSelector('[data-testid="library-copy-ask"]');
    await page.getByRole('button', { name: "Don't Copy", exact: true }).click();
    const banner = page.locator('[data-testid="notice-banner"]');
    await banner.waitFor();
    assert.ok((await banner.textContent()).includes(`Cannot load ${noise}: not an audio file`), await banner.textContent());
    await banner.getByRole('button').click();
    await banner.waitFor({ state: 'detached' });
    assert.equal(await page.locator('[data-slot="3"]').getAttribute('title'), 'Empty clip slot (ID:004)');

    // Tracks: the one that cannot play is left out and the dialog says why; the others go in.
    await page.getByTitle('Show playlist').click();
    await page.waitForSelector('[data-testid="playlist-panel"]');
    await page.getByRole('button', { name: 'New', exact: true }).click();
    const tab = page.locator('[role="tab"][aria-selected="true"]');
    await page.waitForFunction(() => /^Playlist \d+$/.test(document.querySelector('[role="tab"][aria-selected="true"]')?.textContent ?? ''));
    const name = await tab.textContent();
    await page.getByRole('button', { name: 'Add Tracks' }).click();
    await pick(page, ['Good.wav', 'noise.wav']);
    const refusal = page.locator('[data-testid="playlist-import-error"]');
    await refusal.waitFor();
    assert.ok((await refusal.textContent()).includes(`Cannot load ${noise}: not an audio file`), await refusal.textContent());
    await page.waitForFunction(() => document.querySelectorAll('[data-role="track-row"]').length === 1);
    await page.getByRole('button', { name: 'Add Tracks' }).click();
    await pick(page, ['Later.wav']);
    await page.waitForFunction(() => document.querySelectorAll('[data-role="track-row"]').length === 2);
    assert.equal(await refusal.count(), 0);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="playlist-panel"]', { state: 'detached' });

    // The first track stops being a sound file; the slot playing the list starts the second.
    writeFileSync(join(dir, 'Good.wav'), randomBytes(64 * 1024));
    await slotMenuRow(page, 10, 'playlist', name);
    await page.waitForFunction((n) => document.querySelector('[data-slot="10"]')?.textContent?.includes(n), name);
    await page.locator('[data-slot="10"]').click({ position: { x: 30, y: 60 } });
    await page.waitForFunction(() => document.querySelector('[data-testid="cart-strip"]')?.textContent?.includes('(Track 2/2)'), null, {
      timeout: 30_000,
    });
    await page.locator('[data-testid="stop-all"]').click();
    await page.waitForFunction(() => document.querySelectorAll('.clip-playing').length === 0, null, { timeout: 30_000 });
    await page.close();
  });

  // ---- the name of a new playlist ----

  it("a new playlist's name is selected in its field: the keys typed replace it", async () => {
    const page = await openPage();
    const field = page.locator('#playlist-rename-input');
    const tabs = () => page.evaluate(() => document.querySelectorAll('[role="tab"]').length);
    // The first playlist of the show and one more after it, at a hand's pace and at a machine's:
    // the person waits until the field shows the new name, the machine types at once.
    const CASES = [
      ['the first playlist', "a person's pace", 'Walk-in', 80],
      ['a second playlist', "a machine's pace", 'Stings', 0],
      ['the first playlist', "a machine's pace", 'Beds', 0],
      ['a second playlist', "a person's pace", 'Outros', 80],
    ];
    for (const [which, pace, typed, delay] of CASES) {
      if (which === 'the first playlist') {
        if (await page.locator('[data-testid="playlist-panel"]').count()) {
          await page.keyboard.press('Escape');
          await page.waitForSelector('[data-testid="playlist-panel"]', { state: 'detached' });
        }
        for (const p of (await call(page, 'get_session_info')).result.playlists) await call(page, 'delete_playlist', { playlist_id: p.id });
        await page.getByTitle('Show playlist').click();
        await page.waitForSelector('[data-testid="playlist-panel"]');
      }
      const what = `${which} at ${pace}`;
      const before = await tabs();
      await page.getByRole('button', { name: 'New', exact: true }).click();
      await page.waitForFunction((n) => document.querySelectorAll('[role="tab"]').length === n + 1, before);
      const made = await page.locator('[role="tab"][aria-selected="true"]').textContent();
      assert.match(made, /^Playlist \d+$/, what);
      if (delay) await page.waitForFunction((n) => document.querySelector('#playlist-rename-input')?.value === n, made);
      await page.keyboard.type(typed, { delay });
      assert.equal(await field.inputValue(), typed, `the name typed for ${what}`);
      await page.getByRole('button', { name: 'Rename', exact: true }).click();
      await page
        .waitForFunction((n) => document.querySelector('[role="tab"][aria-selected="true"]')?.textContent === n, typed)
        .catch(async () => assert.fail(`${what} is named ${await page.locator('[role="tab"][aria-selected="true"]').textContent()}`));
    }
    assert.deepEqual(
      (await call(page, 'get_session_info')).result.playlists.map((p) => p.name),
      ['Beds', 'Outros'],
    );
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="playlist-panel"]', { state: 'detached' });
    await page.close();
  });
});
