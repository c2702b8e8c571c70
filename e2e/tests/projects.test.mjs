import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, beforeEach, describe, it } from '../lib/suite.mjs';
import { bridgeCall, startBrowser, startProgram, until as untilWithin, windowIsIdle } from '../lib/program.mjs';
import { startSoundServer } from '../lib/sound_server.mjs';

// One program, one sound server and one page for the projects, record and audit dialogs.
describe('the projects, record and audit dialogs', () => {
  let program;
  let browser;
  let sound;
  let page;
  let dir;

  const call = (name, args = {}) => bridgeCall(page, program.token, name, args);
  const openName = async () => (await call('get_session_info')).result.project_name;
  const until = (check, what) => untilWithin(check, what);
  // A shortcut typed at the window reaches the program again (the keyboard is back).
  const keyboardWorks = async () => {
    await page.keyboard.press('Control+KeyK');
    await page.waitForSelector('[role="dialog"]', { state: 'detached', timeout: 1000 }).catch(() => {});
    // A closed dialog hands the focus back a moment after it has gone.
    await page
      .waitForFunction(() => document.activeElement?.id === 'quibex-app', null, { timeout: 30_000 })
      .catch(async () => assert.fail(`the focus is on ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120))}`));
  };
  beforeEach(() => windowIsIdle(page));
  const row = (name) => page.locator('[data-testid="project-row"]', { has: page.locator(`[data-role="project-name"]:text-is("${name}")`) });

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quibex-e2e-projects-'));
    sound = await startSoundServer();
    program = await startProgram({ env: sound.env });
    browser = await startBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(program.url);
    await page.waitForSelector('[data-testid="header"]');
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    await sound?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  it('creates, renames, switches and deletes a project; Escape and the backdrop close the dialog', async () => {
    const first = await openName();
    await page.locator('[data-testid="project-switcher"]').click();
    await page.waitForSelector('[data-testid="projects-modal"]');
    await page.getByRole('button', { name: 'New Project' }).click();
    await page.locator('[data-testid="project-name-input"]').fill('  Matinee  ');
    await page.getByRole('button', { name: 'Save' }).click();
    await until(async () => (await openName()) === 'Matinee', 'the new project opening');
    await row('Matinee').waitFor();
    await page.waitForFunction(() =>
      [...document.querySelectorAll('[data-testid="project-row"][data-active="true"] [data-role="project-name"]')].some((n) => n.textContent === 'Matinee'),
    );

    await row('Matinee').getByTitle('Rename').click();
    await page.locator('[data-testid="project-name-input"]').fill('Evening');
    await page.getByRole('button', { name: 'Save' }).click();
    await until(async () => (await openName()) === 'Evening', 'the rename');
    await page.waitForFunction(() => document.querySelector('[data-testid="project-switcher"]')?.textContent?.includes('Evening'));

    // Back to the first project and again to the new one, by clicks on the rows.
    await row(first).click();
    await until(async () => (await openName()) === first, 'the switch back');
    await row('Evening').click();
    await until(async () => (await openName()) === 'Evening', 'the switch');
    await row(first).click();
    await until(async () => (await openName()) === first, 'the second switch back');

    await row('Evening').getByTitle('Delete').click();
    await page.waitForSelector('[data-testid="project-delete-confirm"]');
    await page.getByRole('button', { name: 'Keep numbers' }).click();
    await row('Evening').waitFor({ state: 'detached' });
    const listed = (await call('list_projects')).result.map((p) => p.name);
    assert.deepEqual(listed, [first]);

    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="projects-modal"]', { state: 'detached' });
    await keyboardWorks();
    await page.locator('[data-testid="project-switcher"]').click();
    await page.waitForSelector('[data-testid="projects-modal"]');
    await page.mouse.click(5, 790);
    await page.waitForSelector('[data-testid="projects-modal"]', { state: 'detached' });
    await keyboardWorks();

    // The menu bar lies under the backdrop: what is drawn at its place is the backdrop, and a
    // click there closes the dialog without opening a menu. The header stays above every
    // backdrop (Stop All, the clock and the lock-out act whatever is open); this used to drop
    // below it too.
    await page.locator('[data-testid="project-switcher"]').click();
    await page.waitForSelector('[data-testid="projects-modal"]');
    const onTop = await page.evaluate(() =>
      ['menu-bar', 'header'].map((id) => {
        const r = document.querySelector(`[data-testid="${id}"]`).getBoundingClientRect();
        return document.elementFromPoint(r.left + 4, r.top + r.height / 2)?.getAttribute('data-testid');
      }),
    );
    assert.deepEqual(onTop, ['projects-modal', 'header']);
    const bar = await page.locator('[data-testid="menu-bar"]').boundingBox();
    await page.mouse.click(bar.x + 4, bar.y + bar.height / 2);
    await page.waitForSelector('[data-testid="projects-modal"]', { state: 'detached' });
    assert.equal(await page.locator('[data-testid="menu-dropdown"]').count(), 0);
    await keyboardWorks();
  });

  it('records 2 s from the sound server into an empty slot, which the dialog then leaves filled', async () => {
    // The scripted input: a sine source, the server's default source from now on. (The null
    // sink's monitor gives nothing while the sink is idle.)
    const loaded = spawnSync('/usr/bin/pactl', ['load-module', 'module-sine-source', 'source_name=Tone', 'frequency=440'], {
      env: { ...process.env, ...sound.env },
      encoding: 'utf8',
    });
    assert.equal(loaded.status, 0, loaded.stderr);
    assert.equal((await call('get_buttons')).result[5]?.file_path ?? null, null, 'slot 6 starts empty');
    const slot = page.locator('[data-slot="5"]');
    await slot.click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Record Clip…' }).click();
    await page.waitForSelector('[data-testid="record-modal"]');
    const action = page.locator('[data-testid="record-action"]');
    await page.waitForFunction(() => document.querySelector('[data-testid="record-action"]')?.textContent === '● Record', null, { timeout: 20000 });
    const countIn = page.locator('[data-testid="record-count-in"]');
    if (await countIn.isChecked()) await countIn.uncheck();
    // A failure shows in the dialog instead of the button: say what it shows.
    const showing = async (e) => {
      const shown = await page.locator('[data-testid="record-modal"]').textContent();
      throw new Error(`${e.message}; the dialog shows: ${shown}`);
    };
    await action.click();
    await page
      .waitForFunction(() => document.querySelector('[data-testid="record-action"]')?.textContent === '■ Stop & Save', null, { timeout: 30_000 })
      .catch(showing);
    // The input select, held while recording, is drawn dark with its text readable: light text
    // on a dark ground, the text at least twice as bright as the ground.
    const held = await page.locator('[data-testid="record-device"]').evaluate((el) => {
      const cs = getComputedStyle(el);
      const rgb = (t) => t.match(/[\d.]+/g).map(Number);
      const lum = ([r, g, b]) => (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
      const [r, g, b, a = 1] = rgb(cs.color);
      return { disabled: el.disabled, text: lum([r, g, b]) * a * Number(cs.opacity), ground: lum(rgb(cs.backgroundColor)) };
    });
    assert.equal(held.disabled, true);
    assert.ok(held.ground < 0.2 && held.text > 0.5 && held.text > 2 * held.ground, JSON.stringify(held));
    // Two seconds or more: a loaded page may draw the time less than once a second.
    await page
      .waitForFunction(
        () => {
          const m = (document.querySelector('[data-testid="record-time"]')?.textContent ?? '').match(/(\d+):(\d+)\.\d+/);
          return m !== null && Number(m[1]) * 60 + Number(m[2]) >= 2;
        },
        null,
        { timeout: 30_000 },
      )
      .catch(showing);
    await action.click();
    await page.waitForSelector('[data-testid="record-modal"]', { state: 'detached', timeout: 30_000 });
    await until(async () => ((await call('get_buttons')).result[5]?.name ?? '').startsWith('Recording '), 'the recorded clip in the slot');
    // The take holds the 2 s and more of the tone: a 16-bit WAV of about that length.
    const clip = (await call('get_buttons')).result[5].file_path;
    const wav = readFileSync(clip);
    assert.equal(wav.subarray(0, 4).toString(), 'RIFF');
    const chunks = {};
    for (let at = 12; at + 8 <= wav.length; at += 8 + wav.readUInt32LE(at + 4) + (wav.readUInt32LE(at + 4) % 2)) {
      chunks[wav.subarray(at, at + 4).toString()] = { at: at + 8, size: wav.readUInt32LE(at + 4) };
    }
    assert.ok(chunks['fmt '] && chunks.data, Object.keys(chunks).join(','));
    const secs = chunks.data.size / wav.readUInt32LE(chunks['fmt '].at + 8);
    assert.ok(secs >= 2 && secs < 30, `${secs} s recorded`);
    // The program holds the take; the window shows it with the next snapshot.
    await page.waitForFunction(() => document.querySelector('[data-slot="5"]')?.textContent?.includes('Recording '));
    await keyboardWorks();
  });

  it('asks before a take is thrown away: Escape, the backdrop and Cancel while recording', async () => {
    const env = { ...process.env, ...sound.env };
    const sources = spawnSync('/usr/bin/pactl', ['list', 'short', 'sources'], { env, encoding: 'utf8' }).stdout;
    if (!/\bTone\b/.test(sources)) {
      const loaded = spawnSync('/usr/bin/pactl', ['load-module', 'module-sine-source', 'source_name=Tone', 'frequency=440'], { env, encoding: 'utf8' });
      assert.equal(loaded.status, 0, loaded.stderr);
    }
    assert.equal((await call('get_buttons')).result[7]?.file_path ?? null, null, 'slot 8 starts empty');
    await page.locator('[data-slot="7"]').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Record Clip…' }).click();
    await page.waitForSelector('[data-testid="record-modal"]');
    const actionIs = (text) =>
      page.waitForFunction((t) => document.querySelector('[data-testid="record-action"]')?.textContent === t, text, { timeout: 30_000 });
    await actionIs('● Record');
    const countIn = page.locator('[data-testid="record-count-in"]');
    if (await countIn.isChecked()) await countIn.uncheck();
    await page.locator('[data-testid="record-action"]').click();
    await actionIs('■ Stop & Save');
    const question = page.locator('[data-testid="record-discard-confirm"]');
    const stillRecording = async () => {
      assert.equal(await page.locator('[data-testid="record-modal"]').count(), 1, 'the dialog is still open');
      await actionIs('■ Stop & Save');
    };

    // Escape asks; Escape again keeps recording.
    await page.keyboard.press('Escape');
    await question.waitFor();
    await page.keyboard.press('Escape');
    await question.waitFor({ state: 'detached' });
    await stillRecording();
    // The backdrop asks too; "Keep Recording" keeps it.
    await page.mouse.click(5, 5);
    await question.waitFor();
    await page.getByRole('button', { name: 'Keep Recording' }).click();
    await question.waitFor({ state: 'detached' });
    await stillRecording();
    // Cancel asks; only "Discard Take" throws the take away and closes.
    await page.getByRole('button', { name: 'Cancel', exact: true }).click();
    await question.waitFor();
    await stillRecording();
    await page.getByRole('button', { name: 'Discard Take' }).click();
    await page.waitForSelector('[data-testid="record-modal"]', { state: 'detached' });
    assert.equal((await call('get_buttons')).result[7]?.file_path ?? null, null, 'the discarded take is not in the slot');
    await keyboardWorks();
  });

  it('filters the audit log and exports it', async () => {
    // A short window: the viewer's card reaches up to where the header is, and stays above it.
    await page.setViewportSize({ width: 1280, height: 600 });
    // Some entries: a few slot plays of an empty slot write nothing, so use the stop-all.
    await call('stop_all');
    await page.getByTitle('Audit log viewer').click();
    await page.waitForSelector('[data-testid="audit-modal"]');
    const counter = page.locator('[data-testid="audit-counter"]');
    // The counter reads "0 / 0 entries" until the first window arrives; the stop-all's entry is there.
    await page.waitForFunction(() => /^\d+ \/ [1-9]\d* entries$/.test(document.querySelector('[data-testid="audit-counter"]')?.textContent ?? ''));
    const total = Number((await counter.textContent()).split(' / ')[1].split(' ')[0]);
    assert.ok(total > 0, 'the stop-all is logged');
    // The unfiltered rows stay on screen until the filtered window arrives: wait for the filter to
    // show, not merely for rows.
    await page.locator('[data-testid="audit-kind"]').selectOption('session_start');
    await page.waitForFunction(() => {
      const kinds = [...document.querySelectorAll('[data-testid="audit-row"] td:nth-child(2)')].map((td) => td.textContent);
      return kinds.length > 0 && kinds.every((k) => k === 'Session Start');
    });
    await page.locator('[data-testid="audit-search"]').fill('no such text anywhere');
    await page.getByText('No audit entries match current filters.').waitFor();
    // The log can grow while the viewer is open (the earlier take's entries, a device event), so the
    // total is at least what it was; the counter follows the same window as the rows.
    await page.waitForFunction(() => /^0 \/ \d+ entries$/.test(document.querySelector('[data-testid="audit-counter"]')?.textContent ?? ''));
    const shown = /^0 \/ (\d+) entries$/.exec(await counter.textContent());
    assert.ok(shown && Number(shown[1]) >= total, await counter.textContent());

    // The CSV export through the page's save picker: the whole log, header first.
    await page.getByRole('button', { name: 'Export .csv' }).click();
    await page.waitForSelector('[data-testid="file-picker"]');
    const target = join(dir, 'log.csv');
    await page.locator('[data-testid="picker-path"]').fill(dir);
    await page.locator('[data-testid="picker-path"]').press('Enter');
    await page.waitForFunction((d) => document.querySelector('[data-testid="picker-path"]')?.value === d, dir);
    await page.locator('[data-testid="picker-name"]').fill('log.csv');
    // The file is whole once the export command has answered (it may be seen half-written before).
    const exported = page.waitForResponse((r) => r.url().endsWith('/bridge/export_audit_log_csv'), { timeout: 30_000 });
    await page.locator('[data-testid="file-picker"]').getByRole('button', { name: 'Save' }).click();
    assert.equal((await (await exported).json()).ok, true);
    // The viewer says the file was written, and where.
    assert.equal(await page.locator('[data-testid="audit-export-status"]').textContent(), `Audit log written to ${target}`);
    assert.ok(readFileSync(target, 'utf8').startsWith('timestamp_unix_ms,time,kind,'));
    const lines = readFileSync(target, 'utf8').split('\n');
    assert.equal(lines.at(-1), '');
    assert.ok(lines.length - 2 >= total);

    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="audit-modal"]', { state: 'detached' });
    await keyboardWorks();

    // The close button in the card's top row, at the header's height, takes the click.
    await page.getByTitle('Audit log viewer').click();
    await page.waitForSelector('[data-testid="audit-modal"]');
    await page.locator('[data-testid="audit-modal"]').getByTitle('Close').click({ timeout: 15_000 });
    await page.waitForSelector('[data-testid="audit-modal"]', { state: 'detached' });
    await page.setViewportSize({ width: 1280, height: 800 });
    await keyboardWorks();
  });
});
