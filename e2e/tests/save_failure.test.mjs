import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { closeSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, unlinkSync, writeFileSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from '../lib/suite.mjs';
import { startBrowser, startProgram } from '../lib/program.mjs';

function bytesOf(path) {
  try {
    return readFileSync(path);
  } catch {
    return Buffer.alloc(0);
  }
}

// Runs a query on a copy of the program's database file and its log: the running program keeps
// every other process out of the file itself. The log is read before and after the file and the
// copy taken again until both agree, so a checkpoint meanwhile is never half seen.
function sql(file, statement) {
  const scratch = mkdtempSync(join(tmpdir(), 'quibex-e2e-copy-'));
  try {
    const copy = join(scratch, 'copy.db');
    for (let attempt = 0; ; attempt++) {
      const log = bytesOf(`${file}-wal`);
      const data = bytesOf(file);
      if (!log.equals(bytesOf(`${file}-wal`))) {
        assert.ok(attempt < 100, 'the log kept changing while it was copied');
        continue;
      }
      writeFileSync(copy, data);
      if (log.length > 0) writeFileSync(`${copy}-wal`, log);
      break;
    }
    const r = spawnSync('/usr/bin/sqlite3', [copy, statement], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    return r.stdout.trim();
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
}

// The data folder on a small file system of its own (a tmpfs: mounting needs root, as the CI
// runs), so that a save can fail in the middle of its write as on a real full disk.
function mountSmallDisk(folder) {
  mkdirSync(folder, { recursive: true });
  const r = spawnSync('/usr/bin/mount', ['-t', 'tmpfs', '-o', 'size=16m,mode=0755', 'tmpfs', folder], { encoding: 'utf8' });
  return r.status === 0 ? '' : r.stderr || `mount ended with ${r.status}`;
}

// Fills the disk under `folder` to its last byte; returns the filling's path.
function fillDisk(folder) {
  const filler = join(folder, 'filler');
  const fd = openSync(filler, 'w');
  try {
    for (let size = 1 << 20; size >= 1; size = Math.floor(size / 2)) {
      const block = Buffer.alloc(size, 0x66);
      for (;;) {
        try {
          writeSync(fd, block);
        } catch (e) {
          if (e.code !== 'ENOSPC') throw e;
          break;
        }
      }
    }
  } finally {
    closeSync(fd);
  }
  return filler;
}

// Saves that fail while the program runs (the disk under the data folder is full): the database
// problem dialog comes back for each new failure (not sooner than ten seconds after it was
// closed), the header says the show is not saved, and every edit made meanwhile reaches the file
// once there is room again (written by the program's own retry, or by the repair).
describe('saves that fail while the show runs', () => {
  let program;
  let browser;
  let page;
  let home;
  let file;
  let folder;
  let cannotMount = '';

  before(async () => {
    home = mkdtempSync(join(tmpdir(), 'quibex-e2e-saves-'));
    folder = join(home, 'Documents', 'Quibex');
    cannotMount = mountSmallDisk(folder);
    if (cannotMount) return;
    program = await startProgram({ home });
    browser = await startBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(program.url);
    await page.waitForSelector('[data-testid="header"]');
    file = join(folder, 'quibex.db');
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    if (!cannotMount) spawnSync('/usr/bin/umount', ['-l', folder]);
    rmSync(home, { recursive: true, force: true });
  });

  it('asks again for each new failure, keeps the mark, and all three edits reach the file', async (t) => {
    if (cannotMount) {
      t.skip(`a full disk needs a file system of its own: ${cannotMount}`);
      return;
    }
    const before = Number(sql(file, 'SELECT count(*) FROM playlists'));
    // No room for any write of the file from now on.
    const filler = fillDisk(folder);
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
    assert.match(await dialog.textContent(), /full/);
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
    unlinkSync(filler);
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
