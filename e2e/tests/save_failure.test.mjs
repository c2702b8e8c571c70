import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startBrowser, startProgram } from '../lib/program.mjs';

// Runs SQL on the program's database file from outside, as a tool on the file would.
function sql(file, statement) {
  const r = spawnSync('/usr/bin/sqlite3', ['-cmd', '.timeout 5000', file, statement], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.trim();
}

// Saves that fail while the program runs: the database problem dialog comes back for each new
// failure (not sooner than ten seconds after it was closed), the header says the show is not
// saved, and every edit made meanwhile reaches the file once it takes writes again (written by
// the program's own retry, or by the repair).
describe('saves that fail while the show runs', () => {
  let program;
  let browser;
  let page;
  let home;
  let file;

  before(async () => {
    home = mkdtempSync(join(tmpdir(), 'quibex-e2e-saves-'));
    program = await startProgram({ home });
    browser = await startBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(program.url);
    await page.waitForSelector('[data-testid="header"]');
    const found = readdirSync(home, { recursive: true }).find((f) => f.endsWith('quibex.db'));
    assert.ok(found, 'the database file in the program home');
    file = join(home, found);
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  it('asks again for each new failure, keeps the mark, and all three edits reach the file', async () => {
    const before = Number(sql(file, 'SELECT count(*) FROM playlists'));
    // The file refuses every new playlist row, as a failing disk would refuse the write.
    sql(file, "CREATE TRIGGER refuse_playlists BEFORE INSERT ON playlists BEGIN SELECT RAISE(ABORT, 'playlist rows refused'); END;");
    const dialog = page.locator('[data-testid="db-recovery"]');
    const mark = page.locator('[data-testid="not-saved"]');

    await page.getByTitle('Show playlist').click();
    await page.waitForSelector('[data-testid="playlist-panel"]');
    const newPlaylist = async () => {
      await page.getByRole('button', { name: 'New', exact: true }).click();
    };

    // First edit: its failed save opens the dialog at once, quoting the failure.
    await newPlaylist();
    await dialog.waitFor({ timeout: 15_000 });
    assert.match(await dialog.textContent(), /playlist rows refused/);
    await mark.waitFor();
    await page.getByRole('button', { name: 'Dismiss' }).click();
    await dialog.waitFor({ state: 'detached' });
    const closed = Date.now();
    assert.equal(await mark.count(), 1, 'the header keeps the mark after Dismiss');

    // Second edit: the dialog comes back, but only once ten seconds have passed since it closed.
    await newPlaylist();
    await dialog.waitFor({ timeout: 20_000 });
    assert.ok(Date.now() - closed >= 9_000, `back after ${Date.now() - closed} ms`);
    // Escape closes it as Dismiss does.
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    // Third edit: back again; the file takes writes again, and the database is restored from the
    // dialog.
    await newPlaylist();
    await dialog.waitFor({ timeout: 20_000 });
    sql(file, 'DROP TRIGGER refuse_playlists');
    // The program tries the kept edits again on its own every few seconds: once they are in the
    // file the dialog that reported their failure closes by itself, so Restore may find it gone.
    await page
      .getByRole('button', { name: 'Restore Database' })
      .click({ timeout: 5_000 })
      .catch(() => {});
    await dialog.waitFor({ state: 'detached', timeout: 20_000 });
    await mark.waitFor({ state: 'detached', timeout: 20_000 });

    // All three edits are in the file.
    assert.equal(Number(sql(file, 'SELECT count(*) FROM playlists')), before + 3);
  });
});
