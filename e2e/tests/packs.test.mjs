import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from '../lib/suite.mjs';
import { bridgeCall, startBrowser, startProgram, until, windowIsIdle, writeWav } from '../lib/program.mjs';
import { startSoundServer } from '../lib/sound_server.mjs';

// A show moved between two machines (two HOMEs) with a pack, as a user does it: exported
// from the File menu under a name typed without an extension, renamed, and imported on the
// other machine through the page's picker with "All files".
describe('a show moved to another machine with a pack', () => {
  let sound;
  let browser;
  let dir;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quibex-e2e-packs-'));
    sound = await startSoundServer();
    browser = await startBrowser();
  });

  after(async () => {
    await browser?.close();
    await sound?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  // A program on its own HOME with a page on it.
  const open = async (home) => {
    const program = await startProgram({ env: sound.env, home });
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(program.url);
    await page.waitForSelector('.clip-grid');
    const call = async (name, args = {}) => {
      const r = await bridgeCall(page, program.token, name, args);
      if (!r.ok) throw new Error(`${name}: ${r.error}`);
      return r.result;
    };
    return { program, page, call };
  };
  // Types into a field with the keyboard, replacing what it held.
  const typeInto = async (page, testid, text) => {
    await page.locator(`[data-testid="${testid}"]`).click();
    await page.keyboard.press('Control+A');
    await page.keyboard.type(text);
  };
  const fileMenu = async (page, label) => {
    await page.locator('[data-menu="file"]').click();
    await page.getByRole('menuitem', { name: label }).click();
    await page.waitForSelector('[data-testid="file-picker"]');
  };

  it('the page asks before a pack replaces a file, and the database is never replaced', async () => {
    const home = join(dir, 'home-c');
    mkdirSync(home, { recursive: true });
    const a = await open(home);
    const exportTo = async (folder, name) => {
      await fileMenu(a.page, 'Export Quibex Pack…');
      await typeInto(a.page, 'picker-path', folder);
      await a.page.keyboard.press('Enter');
      await a.page.waitForFunction((d) => document.querySelector('[data-testid="picker-path"]')?.value === d, folder);
      await typeInto(a.page, 'picker-name', name);
      await a.page.getByRole('button', { name: 'Save', exact: true }).click();
      await a.page.waitForSelector('[data-testid="picker-replace"]');
    };
    // A file of the user's under the chosen name: asked, kept on "Don't Replace", replaced on "Replace".
    const mine = join(dir, 'notes.qpack');
    writeFileSync(mine, 'my notes');
    await exportTo(dir, 'notes');
    assert.equal(await a.page.locator('[data-testid="picker-replace"] div').first().textContent(), '"notes.qpack" already exists in this folder. Replace?');
    await a.page.getByRole('button', { name: "Don't Replace" }).click();
    await a.page.waitForSelector('[data-testid="picker-replace"]', { state: 'detached' });
    assert.equal(readFileSync(mine, 'utf8'), 'my notes');
    await a.page.getByRole('button', { name: 'Save', exact: true }).click();
    await a.page.getByRole('button', { name: 'Replace', exact: true }).click();
    await until(() => readFileSync(mine).subarray(0, 2).toString() === 'PK', 'the pack written over the chosen file');

    // The open database, chosen and confirmed: refused with the reason, and it stays the database.
    const data = join(home, 'Documents', 'Quibex');
    const db = join(data, 'quibex.db');
    const head = readFileSync(db).subarray(0, 16).toString('latin1');
    await exportTo(data, 'quibex.db');
    await a.page.getByRole('button', { name: 'Replace', exact: true }).click();
    await a.page.getByText(`Pack export failed: Cannot save over the Quibex database or its companion files: ${db}`).waitFor();
    assert.equal(readFileSync(db).subarray(0, 16).toString('latin1'), head);
    assert.equal(head, 'SQLite format 3\0');
    await a.page.close();
    await a.program.stop();
  });

  it('exports under a name without an extension, and the renamed pack imports and plays', async () => {
    const homeA = join(dir, 'home-a');
    const homeB = join(dir, 'home-b');
    const media = join(dir, 'media');
    for (const d of [homeA, homeB, media]) mkdirSync(d);
    const tone = (path, secs, level) => writeWav(path, { secs, sample: (i) => Math.sin((2 * Math.PI * 440 * i) / 44100) * level });
    tone(join(media, 'Jingle.wav'), 3, 3000);
    tone(join(media, 'Bed.wav'), 3, 2000);

    // The first machine: a clip in slot 1 and a playlist of two tracks in slot 2.
    const a = await open(homeA);
    await a.call('import_audio_file_with_library_choice', { slot: 0, path: join(media, 'Jingle.wav'), copy: false });
    const session = await a.call('create_playlist');
    const playlist = session.playlists.at(-1).id;
    await a.call('add_tracks_to_playlist', { playlist_id: playlist, paths: [join(media, 'Bed.wav'), join(media, 'Jingle.wav')] });
    await a.call('set_button_playlist_id', { slot: 1, playlist_id: playlist });

    await fileMenu(a.page, 'Export Quibex Pack…');
    await typeInto(a.page, 'picker-path', dir);
    await a.page.keyboard.press('Enter');
    await a.page.waitForFunction((d) => document.querySelector('[data-testid="picker-path"]')?.value === d, dir);
    await typeInto(a.page, 'picker-name', 'morning-show');
    await a.page.getByRole('button', { name: 'Save', exact: true }).click();
    await until(() => existsSync(join(dir, 'morning-show.qpack')), 'the pack written with ".qpack"');
    assert.equal(existsSync(join(dir, 'morning-show')), false);
    await a.page.close();
    await a.program.stop();

    // The second machine, without the first one's audio; the pack under another name.
    rmSync(media, { recursive: true, force: true });
    renameSync(join(dir, 'morning-show.qpack'), join(dir, 'x.bin'));
    const b = await open(homeB);
    await windowIsIdle(b.page);
    await fileMenu(b.page, 'Import Quibex Pack…');
    await typeInto(b.page, 'picker-path', dir);
    await b.page.keyboard.press('Enter');
    await b.page.waitForFunction((d) => document.querySelector('[data-testid="picker-path"]')?.value === d, dir);
    // "Quibex Pack" is the filter first: x.bin is not listed until "All files" is chosen.
    const radios = b.page.locator('[data-testid="picker-filter"] [role="radio"]');
    assert.deepEqual(await radios.allTextContents(), ['Quibex Pack (*.qpack, *.tovmar)', 'All files']);
    assert.equal(await b.page.locator('[data-entry="x.bin"]').count(), 0);
    await b.page.getByRole('radio', { name: 'All files' }).click();
    await b.page.locator('[data-entry="x.bin"]').click();
    await b.page.getByRole('button', { name: 'Open', exact: true }).click();
    await b.page.waitForSelector('[data-testid="pack-import"]');
    await b.page.getByRole('button', { name: 'New Project' }).click();
    await until(async () => (await b.call('get_session_info')).project_name === 'x', 'the new project "x" open');

    const slots = await b.call('get_buttons');
    const imported = join(homeB, 'Documents', 'Quibex', 'imported_audio', 'x');
    assert.equal(slots[0].file_path, join(imported, 'Jingle.wav'));
    const rows = await b.call('get_playlist_rows', { playlist_id: playlist });
    assert.deepEqual(
      rows.rows.map((r) => r.path),
      [join(imported, 'Bed.wav'), join(imported, 'Jingle.wav')],
    );
    await b.page.waitForFunction(() => document.querySelector('[data-slot="0"]')?.textContent?.includes('Jingle'));

    // A click plays the clip, and the playlist's slot plays its first track.
    const playing = async (slot) => (await b.call('get_all_active_carts')).some((c) => c.button_index === slot);
    await b.page.locator('[data-slot="0"]').click({ position: { x: 40, y: 70 } });
    await until(() => playing(0), 'the imported clip playing');
    await b.page.locator('[data-slot="1"]').click({ position: { x: 40, y: 70 } });
    await until(() => playing(1), 'the imported playlist playing');
    await b.call('stop_all');
    await b.page.close();
    await b.program.stop();
  });

  // What a pack cannot carry or cannot read is said on the page: an export without a slot's
  // audio names that slot; a broken pack's import shows its error and prints its lines.
  it('names a slot exported without its audio, and shows why a broken pack does not import', async () => {
    const home = join(dir, 'home-d');
    const media = join(dir, 'media-d');
    for (const d of [home, media]) mkdirSync(d);
    writeWav(join(media, 'Gone.wav'), { secs: 1, sample: (i) => Math.sin((2 * Math.PI * 440 * i) / 44100) * 2000 });
    const c = await open(home);
    await c.call('import_audio_file_with_library_choice', { slot: 0, path: join(media, 'Gone.wav'), copy: false });
    rmSync(join(media, 'Gone.wav'));
    // The presence sweep finds the file gone and the page says so once; closed before the
    // export, its backdrop cannot come up over the export's notice.
    await c.page.waitForSelector('[data-testid="missing-media-alert"]', { timeout: 30_000 });
    await c.page.getByRole('button', { name: 'OK', exact: true }).click();
    await c.page.waitForSelector('[data-testid="missing-media-alert"]', { state: 'detached' });

    await fileMenu(c.page, 'Export Quibex Pack…');
    await typeInto(c.page, 'picker-path', dir);
    await c.page.keyboard.press('Enter');
    await c.page.waitForFunction((d) => document.querySelector('[data-testid="picker-path"]')?.value === d, dir);
    await typeInto(c.page, 'picker-name', 'without-audio');
    await c.page.getByRole('button', { name: 'Save', exact: true }).click();
    const notice = c.page.locator('[data-testid="notice-banner"]');
    await notice.waitFor();
    assert.match(await notice.textContent(), /1 slot has no audio file and was packed without it: slot 1 "Gone"/);
    assert.equal(existsSync(join(dir, 'without-audio.qpack')), true);
    await notice.getByRole('button').last().click();
    await notice.waitFor({ state: 'detached' });

    writeFileSync(join(dir, 'broken.qpack'), 'PK\x03\x04 not a pack at all');
    await fileMenu(c.page, 'Import Quibex Pack…');
    await typeInto(c.page, 'picker-path', join(dir, 'broken.qpack'));
    await c.page.keyboard.press('Enter');
    await c.page.waitForSelector('[data-testid="pack-import"]');
    await c.page.getByRole('button', { name: 'New Project' }).click();
    await notice.waitFor();
    assert.match(await notice.textContent(), /Pack import failed: /);
    await until(() => c.program.stderr().includes('[quibex] Import Quibex Pack failed: '), 'the failure on the program\'s output');
    assert.match(c.program.stderr(), /\[quibex\] App: import completed: false/);
    await c.page.close();
    await c.program.stop();
  });
});
