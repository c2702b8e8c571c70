import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, beforeEach, describe, it } from '../lib/suite.mjs';
import { bridgeCall, openWindow, shortcutReaches, startBrowser, startProgram, until, windowIsIdle, writeSineWav } from '../lib/program.mjs';

// Every dialog's text, number and time fields, typed into with real key presses, the way a
// person types (a pause between keys) and the way a keyboard macro or a barcode reader does
// (no pause at all), with slips mended by Backspace: what the program stores afterwards is
// what was typed. The dialogs are drawn again every 16 ms while keys arrive.
describe('typing into every field of every dialog', () => {
  let program;
  let browser;
  let page;
  let dir;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quibex-e2e-typing-'));
    writeSineWav(join(dir, 'Bed.wav'), 6);
    program = await startProgram();
    browser = await startBrowser();
    page = await openWindow(browser, program);
    const empty = await call('copy_button_data', { slot: 0 });
    const pasted = await call('paste_button_data', { slot: 0, data: { ...empty.result, file_path: join(dir, 'Bed.wav'), name: 'Bed' }, clip_only: false, duration_secs: 6 });
    assert.equal(pasted.ok, true, JSON.stringify(pasted));
    await page.waitForFunction(() => document.querySelector('[data-slot="0"]')?.textContent?.includes('Bed'));
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  beforeEach(() => windowIsIdle(page));

  const call = (name, args = {}) => bridgeCall(page, program.token, name, args);
  const result = async (name, args = {}) => {
    const r = await call(name, args);
    assert.equal(r.ok, true, `${name}: ${JSON.stringify(r)}`);
    return r.result;
  };

  // The two speeds: a person's, with a pause after each key, and a macro's, with none; the
  // third value sets the texts of each pass apart.
  const SPEEDS = [
    ['a person', 70, 1],
    ['a macro', 0, 2],
  ];

  // Keys as typed: "⌫" is Backspace, every other character the key of that character.
  const typeKeys = async (keys, delay) => {
    for (const part of keys.split(/(⌫)/)) {
      if (part === '⌫') await page.keyboard.press('Backspace', { delay });
      else if (part !== '') await page.keyboard.type(part, { delay });
    }
  };
  // What a field holds after the keys: each Backspace takes the character before it.
  const typed = (keys) => [...keys].reduce((out, k) => (k === '⌫' ? out.slice(0, -1) : out + k), '');
  // Clicks into the field, empties it with Backspace from its end, and types the keys.
  const retype = async (field, keys, delay) => {
    await field.click();
    await page.keyboard.press('End');
    const length = (await field.inputValue()).length;
    for (let i = 0; i < length; i++) await page.keyboard.press('Backspace', { delay });
    await typeKeys(keys, delay);
  };
  // Clicks into the field, selects its whole text with Ctrl+A and types over it: for a field
  // that fills itself again whenever it is emptied.
  const overtype = async (field, keys, delay) => {
    await field.click();
    await page.keyboard.press('Control+A');
    await typeKeys(keys, delay);
    assert.equal(await field.inputValue(), typed(keys));
  };
  // Chooses an option of a select with the keyboard: focus, then the arrow keys.
  const choose = async (select, text) => {
    const options = await select.locator('option').allTextContents();
    const target = options.findIndex((o) => o === text);
    assert.ok(target >= 0, `no option "${text}" in ${JSON.stringify(options)}`);
    await select.focus();
    const current = await select.evaluate((s) => s.selectedIndex);
    const key = target > current ? 'ArrowDown' : 'ArrowUp';
    for (let i = 0; i < Math.abs(target - current); i++) await page.keyboard.press(key);
    await until(async () => (await select.evaluate((s) => s.options[s.selectedIndex]?.textContent)) === text, `"${text}" chosen`, 10_000);
  };
  const closeWithEscape = async (testid) => {
    await page.keyboard.press('Escape');
    await page.waitForSelector(`[data-testid="${testid}"]`, { state: 'detached' });
  };

  it(`the clip settings dialog, typed as a person and as a macro`, async () => {
    for (const [who, delay, n] of SPEEDS) {
        await page.locator('[data-slot="0"]').click({ button: 'right', position: { x: 40, y: 70 } });
        await page.getByRole('menuitem', { name: 'Edit Clip', exact: true }).click();
        await page.waitForSelector('[data-testid="clip-settings"]');
        const name = `Intro Q${n}x⌫`;
        const hex = `#12ab9f⌫${n}`;
        // The shortcut field holds one key.
        const shortcut = n === 1 ? 'j' : 'm';
        const playlist = `15⌫${n}7`;
        const gangRef = `GNG:0X⌫0${n}`;
        const time = `12345⌫6${n}9`;
        const until_ = `2⌫3${n}0000`;

        await page.locator('[data-tab-label="General"]').click();
        await retype(page.locator('[data-testid="clip-name"]'), name, delay);
        await retype(page.locator('[data-testid="tab-clip"] input[placeholder="#rrggbb"]'), hex, delay);
        await page.locator('[data-tab-label="Playback & Audio"]').click();
        await retype(page.locator('[data-testid="shortcut"]'), shortcut, delay);

        await page.locator('[data-tab-label="Triggers"]').click();
        // The first pass adds the actions and the cue; the second types over them.
        if (n === 1) {
          await page.locator('[data-testid="pre-actions"]').getByRole('button', { name: '+ Add Action' }).click();
          await choose(page.locator('[data-testid="pre-actions"] [data-role="action-kind"]'), 'Fire Playlist');
          await page.locator('[data-testid="post-actions"]').getByRole('button', { name: '+ Add Action' }).click();
          await choose(page.locator('[data-testid="post-actions"] [data-role="action-kind"]'), 'Fire Gang');
          await page.getByRole('button', { name: '+ Add Timecode Trigger' }).click();
        }
        await retype(page.locator('[data-testid="pre-actions"] [data-role="action-param"]'), playlist, delay);
        await retype(page.locator('[data-testid="post-actions"] [data-role="action-param"]'), gangRef, delay);
        // The time fields take their text on Enter and on leaving the field.
        const timeField = page.locator('[data-testid="cue-time"]');
        await retype(timeField, time, delay);
        await page.keyboard.press('Enter');
        assert.match(await timeField.inputValue(), /^\d\d:\d\d:\d\d\.\d\d$/);
        await retype(page.locator('[data-testid="cue-until"]'), until_, delay);
        // The second pass goes from the field straight to Save: leaving the field commits it.
        if (n === 1) await page.keyboard.press('Enter');

        const saved = page.waitForResponse((r) => r.url().endsWith('/bridge/save_clip_settings'));
        await page.getByRole('button', { name: 'Save', exact: true }).click();
        assert.equal((await (await saved).json()).ok, true);
        await page.waitForSelector('[data-testid="clip-settings"]', { state: 'detached' });

        const slot = (await result('get_buttons')).find((b) => b.index === 0);
        assert.equal(slot.name, typed(name));
        assert.equal(slot.custom_color_hex?.toLowerCase(), typed(hex));
        assert.equal(slot.shortcut, shortcut.toUpperCase());
        const actions = (await result('get_clip_editor_draft', { slot: 0 })).pre_post_actions;
        assert.deepEqual(actions.before, [{ fire_playlist: Number(typed(playlist)) }]);
        assert.deepEqual(actions.after, [{ fire_gang: typed(gangRef) }]);
        const cues = await result('get_button_timecode_cues', { slot: 0 });
        assert.equal(cues.length, 1);
        // The digits fill the time from the right, hundredths first.
        const hundredths = (digits) => {
          const d = digits.replace(/\D/g, '').slice(0, 8).padStart(8, '0');
          return Number(d.slice(0, 2)) * 360000 + Number(d.slice(2, 4)) * 6000 + Number(d.slice(4, 6)) * 100 + Number(d.slice(6, 8));
        };
        assert.equal(cues[0].timecode_hundredths, hundredths(typed(time)));
        assert.equal(cues[0].repeat_until_hundredths, hundredths(typed(until_)));
        await shortcutReaches(page, `the clip settings dialog typed as ${who}`);
    }
  });

  it(`a time typed after a click into a cue's time field is the time stored, as a person and as a macro`, async () => {
    for (const [who, delay, n] of SPEEDS) {
      await page.locator('[data-slot="0"]').click({ button: 'right', position: { x: 40, y: 70 } });
      await page.getByRole('menuitem', { name: 'Edit Clip', exact: true }).click();
      await page.waitForSelector('[data-testid="clip-settings"]');
      await page.locator('[data-tab-label="Triggers"]').click();
      // The click selects the field's whole text, so the typed time replaces it.
      const field = page.locator('[data-testid="cue-time"]');
      await field.click();
      await typeKeys(`00:00:0${n + 4}:00`, delay);
      await page.keyboard.press('Enter');
      assert.equal(await field.inputValue(), `00:00:0${n + 4}.00`, who);
      const saved = page.waitForResponse((r) => r.url().endsWith('/bridge/save_clip_settings'));
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      assert.equal((await (await saved).json()).ok, true);
      await page.waitForSelector('[data-testid="clip-settings"]', { state: 'detached' });
      assert.equal((await result('get_button_timecode_cues', { slot: 0 }))[0].timecode_hundredths, (n + 4) * 100, who);
    }
  });

  it(`the playlist dialog, typed as a person and as a macro`, async () => {
    for (const [who, delay, n] of SPEEDS) {
        await page.getByTitle('Show playlist').click();
        await page.waitForSelector('[data-testid="playlist-panel"]');
        const before = (await result('get_session_info')).playlists.length;
        await page.getByRole('button', { name: 'New', exact: true }).click();
        const rename = page.locator('#playlist-rename-input');
        const made = await until(async () => {
          const list = (await result('get_session_info')).playlists;
          return list.length > before && list[list.length - 1];
        }, 'the new playlist');
        const id = made.id;
        // "New" selects the new playlist and leaves the name field's text; its tab fills it.
        await page.getByRole('tab', { name: made.name, exact: true }).click();
        await page.waitForFunction((v) => document.querySelector('#playlist-rename-input')?.value === v, made.name);
        // The name field fills itself with the playlist's name whenever it is emptied.
        await overtype(rename, `Morning Bedz⌫s ${n}`, delay);
        await page.getByRole('button', { name: 'Rename', exact: true }).click();
        await retype(page.locator('[data-testid="playlist-panel"] input[placeholder="#rrggbb"]'), `#a0b1c${n}⌫${n}`, delay);
        const stored = async () => (await result('get_session_info')).playlists.find((x) => x.id === id);
        await until(async () => (await stored()).name === typed(`Morning Bedz⌫s ${n}`), 'the typed name in the program');
        await until(async () => (await stored()).custom_color_hex === typed(`#a0b1c${n}⌫${n}`), 'the typed colour in the program');
        // Emptied key by key and typed again: the empty field keeps the first key typed into it
        // (it used to fill itself again and lose that key: "Eveningate").
        await retype(rename, `Late Show ${n}`, delay);
        assert.equal(await rename.inputValue(), `Late Show ${n}`);
        await page.getByRole('button', { name: 'Rename', exact: true }).click();
        await page.getByRole('tab', { name: `Late Show ${n}`, exact: true }).waitFor();
        assert.equal((await stored()).name, `Late Show ${n}`);
        await closeWithEscape('playlist-panel');

        // Opened again, the name field holds the keyboard at once: typing replaces its text.
        await page.getByTitle('Show playlist').click();
        await page.waitForSelector('[data-testid="playlist-panel"]');
        await page.waitForFunction(() => document.activeElement?.id === 'playlist-rename-input');
        const first = (await result('get_session_info')).playlists[0];
        await typeKeys(`Walk-in ${n}`, delay);
        assert.equal(await rename.inputValue(), `Walk-in ${n}`);
        await page.getByRole('button', { name: 'Rename', exact: true }).click();
        await until(async () => (await result('get_session_info')).playlists[0].name === `Walk-in ${n}`, 'the first playlist renamed');
        await page.getByRole('tab', { name: `Walk-in ${n}`, exact: true }).waitFor();
        assert.equal(first.id, (await result('get_session_info')).playlists[0].id);
        await closeWithEscape('playlist-panel');
        await shortcutReaches(page, `the playlist dialog typed as ${who}`);
    }
  });

  it(`the gang editor, typed as a person and as a macro`, async () => {
    for (const [who, delay, n] of SPEEDS) {
        await page.getByTitle('Show gangs editor').click();
        await page.getByRole('button', { name: 'Create New Gang' }).waitFor();
        await page.getByRole('button', { name: 'Create New Gang' }).click();
        const made = `Openerz⌫s ${n}`;
        await retype(page.getByLabel('New gang name'), made, delay);
        await page.keyboard.press('Enter');
        const gang = await until(async () => (await result('get_session_info')).gangs.find((g) => g.name === typed(made)), 'the typed gang');
        // The new gang is the selected one: its name field renames it on Enter.
        await until(async () => (await page.getByLabel('Gang', { exact: true }).inputValue()) === gang.id, 'the new gang selected');
        const renamed = `Stingz⌫s ${n}0`;
        await retype(page.getByLabel('Gang name', { exact: true }), renamed, delay);
        await page.keyboard.press('Enter');
        await until(async () => (await result('get_session_info')).gangs.find((g) => g.id === gang.id)?.name === typed(renamed), 'the gang renamed');
        await page.keyboard.press('Escape');
        await page.waitForFunction(() => !document.querySelector('[aria-label="Gang name"]'));
        await shortcutReaches(page, `the gang editor typed as ${who}`);
    }
  });

  it(`the Preferences dialog, typed as a person and as a macro`, async () => {
    for (const [who, delay, n] of SPEEDS) {
        await page.getByTitle('Settings').click();
        await page.waitForSelector('[data-testid="preferences-modal"]');
        const prefs = () => result('get_preferences');

        // Global: the control ports, saved by their button.
        await page.getByRole('button', { name: 'Global', exact: true }).click();
        // The named grids of the Layout tab are there with the custom grid layout.
        if (n === 1) {
          await page.locator('[data-testid="pref-nav-Interface"]').click();
          await page.getByText('Named grids with your own rows and columns').click();
          await until(async () => (await result('get_session_info')).layout === 'Custom', 'the custom grid layout');
        }
        await page.locator('[data-testid="pref-nav-OSC/WebAPI"]').click();
        const web = `1808${n}`;
        const osc = `190${n}9⌫0`;
        await retype(page.locator('[data-testid="pref-web_api_port"]'), web, delay);
        await retype(page.locator('[data-testid="pref-osc_port"]'), osc, delay);
        await page.getByRole('button', { name: 'Save Ports' }).click();
        await until(async () => {
          const p = await prefs();
          return p.web_api_port === Number(web) && p.osc_port === Number(typed(osc));
        }, 'the typed ports stored');

        // The audit retention, stored on Enter.
        await page.locator('[data-testid="pref-nav-Advanced"]').click();
        const retention = `25⌫${n}00`;
        await retype(page.locator('[data-testid="pref-audit_retention_limit"]'), retention, delay);
        await page.keyboard.press('Enter');
        await until(async () => (await prefs()).audit_retention_limit === Number(typed(retention)), 'the typed retention stored');

        // The timecode frame rate with its decimals, and a negative offset, each stored when committed.
        await page.locator('[data-testid="pref-nav-Timecode"]').click();
        const rate = page.locator('input[type="number"][min="23"]');
        const offset = page.locator('input[type="number"][min="-8640000"]');
        await retype(rate, `29.9${n}⌫7`, delay);
        await retype(offset, `-15${n}`, delay);
        // A number is stored once committed: the rate as it let go of the focus, the offset by Enter.
        await page.keyboard.press('Enter');
        await until(async () => {
          const p = await prefs();
          return Math.abs(p.timecode_frame_rate - 29.97) < 1e-4 && p.timecode_offset_hundredths === Number(`-15${n}`);
        }, 'the typed rate and offset stored');
        // Left and opened again, the fields show what was stored.
        await page.locator('[data-testid="pref-nav-Advanced"]').click();
        await page.locator('[data-testid="pref-nav-Timecode"]').click();
        assert.equal(await rate.inputValue(), '29.97');
        assert.equal(await offset.inputValue(), `-15${n}`);

        // Project: a MIDI mapping, and an output's description.
        await page.getByRole('button', { name: 'Project', exact: true }).click();
        // A MIDI mapping from the add form's number fields.
        await page.locator('[data-testid="pref-nav-Triggers"]').click();
        await retype(page.locator('[data-testid="midi-add-channel"]'), `1${n}⌫${n}`, delay);
        await retype(page.locator('[data-testid="midi-add-number"]'), `6${n}`, delay);
        await retype(page.locator('[data-testid="midi-add-slot"]'), `${n + 2}`, delay);
        await page.getByRole('button', { name: 'Add MIDI mapping' }).click();
        await until(async () => {
          const list = await result('get_midi_mappings');
          return list.some((m) => m.filter.channel === Number(`1${n}`) && m.filter.number === Number(`6${n}`) && m.action.fire_button === n + 2);
        }, 'the typed mapping stored');

        // A new named grid, and then a new name for it.
        await page.locator('[data-testid="pref-nav-Layout"]').click();
        const grid = `Wide Wal⌫ll ${n}`;
        await retype(page.locator('[data-testid="pref-new-grid-name"]'), grid, delay);
        await page.locator('[data-testid="pref-new-grid-name"] + button').click();
        const grids = async () => (await result('get_session_info')).custom_layouts.map((g) => g.name);
        await until(async () => (await grids()).includes(typed(grid)), 'the typed grid name stored');
        await page.getByTitle(`Rename "${typed(grid)}"`).click();
        const regrid = `Tall Wallz⌫ ${n}`;
        await retype(page.locator('div:has(> button[title="Confirm rename"]) > input'), regrid, delay);
        await page.getByTitle('Confirm rename').click();
        await until(async () => {
          const names = await grids();
          return names.includes(typed(regrid)) && !names.includes(typed(grid));
        }, 'the typed new grid name stored');

        await page.locator('[data-testid="pref-nav-Play Mode"]').click();
        const description = `Main PAz⌫ ${n}`;
        await retype(page.locator('[data-testid="output-row-A"] input[placeholder$="description…"]'), description, delay);
        await page.keyboard.press('Tab');
        await until(async () => (await prefs()).cart_descriptions?.[0] === typed(description), 'the typed description stored');

        await page.getByRole('button', { name: 'Done' }).click();
        await page.waitForSelector('[data-testid="preferences-modal"]', { state: 'detached' });
        await shortcutReaches(page, `the Preferences dialog typed as ${who}`);
    }
  });

  it(`the audit viewer's filters and the file dialog, typed as a person and as a macro`, async () => {
    for (const [who, delay, n] of SPEEDS) {
        await page.getByTitle('Audit log viewer').click();
        await page.waitForSelector('[data-testid="audit-modal"]');
        const counter = page.locator('[data-testid="audit-counter"]');
        await page.waitForFunction(() => /^\d+ \/ [1-9]\d* entries$/.test(document.querySelector('[data-testid="audit-counter"]')?.textContent ?? ''));
        // A search that matches nothing, then one mended to match the session's opening.
        const search = page.locator('[data-testid="audit-search"]');
        await retype(search, `zq${n}x⌫zy`, delay);
        await page.getByText('No audit entries match current filters.').waitFor();
        assert.equal(await search.inputValue(), typed(`zq${n}x⌫zy`));
        await retype(search, 'sessiz⌫on', delay);
        await page.waitForFunction(() => /^[1-9]\d* \/ \d+ entries$/.test(document.querySelector('[data-testid="audit-counter"]')?.textContent ?? ''));
        // A cart that no entry names.
        await retype(page.locator('[data-testid="audit-cart"]'), `Q⌫Z`, delay);
        await page.getByText('No audit entries match current filters.').waitFor();
        await retype(page.locator('[data-testid="audit-cart"]'), '', delay);
        await page.waitForFunction(() => /^[1-9]\d* \/ \d+ entries$/.test(document.querySelector('[data-testid="audit-counter"]')?.textContent ?? ''));
        assert.match(await counter.textContent(), /entries$/);

        // The export's save dialog: the folder typed into its path field, the file's name into
        // its name field.
        await page.getByRole('button', { name: 'Export .csv' }).click();
        await page.waitForSelector('[data-testid="file-picker"]');
        await retype(page.locator('[data-testid="picker-path"]'), `${dir}/x⌫`, delay);
        await page.keyboard.press('Enter');
        await page.waitForFunction((d) => document.querySelector('[data-testid="picker-path"]')?.value === d, dir);
        const file = `Log ${n}z⌫.csv`;
        await retype(page.locator('[data-testid="picker-name"]'), file, delay);
        await page.locator('[data-testid="file-picker"]').getByRole('button', { name: 'Save' }).click();
        await until(async () => (await page.locator('[data-testid="audit-export-status"]').textContent()) === `Audit log written to ${join(dir, typed(file))}`, 'the export written');
        assert.ok(readFileSync(join(dir, typed(file)), 'utf8').startsWith('timestamp_unix_ms,'));
        await closeWithEscape('audit-modal');
        await shortcutReaches(page, `the audit viewer typed as ${who}`);
    }
  });

  it(`the file dialog takes a path or a name typed as soon as it opens, as a person and as a macro`, async () => {
    for (const [who, delay, n] of SPEEDS) {
      // Add Clip: the full path of a file typed straight away, and Enter, loads that file.
      const slot = n;
      await page.locator(`[data-slot="${slot}"]`).click({ button: 'right', position: { x: 40, y: 70 } });
      await page.getByRole('menuitem', { name: 'Add Clip', exact: true }).click();
      await page.waitForSelector('[data-testid="file-picker"]');
      await typeKeys(`${dir}/Bed.wax⌫v`, delay);
      assert.equal(await page.locator('[data-testid="picker-path"]').inputValue(), `${dir}/Bed.wav`, who);
      await page.keyboard.press('Enter');
      await page.waitForSelector('[data-testid="library-copy-ask"]');
      await page.getByRole('button', { name: "Don't Copy", exact: true }).click();
      const loaded = await until(async () => (await result('get_buttons')).find((b) => b.index === slot)?.file_path, `the clip typed as ${who}`);
      assert.equal(loaded, join(dir, 'Bed.wav'));

      // The audit export: the file's name typed straight away, and Enter, saves under it.
      await page.getByTitle('Audit log viewer').click();
      await page.waitForSelector('[data-testid="audit-modal"]');
      await page.getByRole('button', { name: 'Export .csv' }).click();
      await page.waitForSelector('[data-testid="file-picker"]');
      // The suggested name is replaced whole, and the folder the dialog starts in is listed.
      const file = `Typed ${n}x⌫.csv`;
      await typeKeys(file, delay);
      assert.equal(await page.locator('[data-testid="picker-name"]').inputValue(), typed(file), who);
      const folder = await until(async () => page.locator('[data-testid="picker-path"]').inputValue(), 'the start folder listed');
      await page.locator('[data-testid="picker-name"]').press('Enter');
      const written = join(folder, typed(file));
      await until(async () => (await page.locator('[data-testid="audit-export-status"]').textContent()) === `Audit log written to ${written}`, `the export typed as ${who}`);
      rmSync(written, { force: true });
      await closeWithEscape('audit-modal');
      await shortcutReaches(page, `the file dialog typed as ${who}`);
    }
  });

  it(`the projects dialog, typed as a person and as a macro`, async () => {
    for (const [who, delay, n] of SPEEDS) {
        await page.getByTitle('Switch project').click();
        await page.waitForSelector('[data-testid="projects-modal"]');
        const current = (await result('get_session_info')).project_name;
        await page.getByTitle('Rename').first().click();
        const field = page.locator('[data-testid="project-name-input"]');
        await field.waitFor();
        const name = `Late Shoe⌫w ${n}`;
        await retype(field, name, delay);
        await page.locator('[data-testid="projects-modal"]').getByRole('button', { name: 'Save', exact: true }).click();
        await until(async () => (await result('get_session_info')).project_name === typed(name), `"${current}" renamed`);
        await page.locator('[data-testid="projects-close"]').click();
        await page.waitForSelector('[data-testid="projects-modal"]', { state: 'detached' });
        await shortcutReaches(page, `the projects dialog typed as ${who}`);
    }
  });
  // Home and nine presses of → on a Grid Size slider end at 10: every key is one step, however
  // fast they come, and no redraw from an earlier answer moves the focused slider back.
  it('the Grid Size sliders take every arrow key, at a person\'s pace and at a macro\'s', async () => {
    const session = () => result('get_session_info');
    const before = await session();
    if (before.layout !== 'Custom') await result('set_layout', { layout: 'Custom' });
    const sliders = page.locator('[data-testid="pref-tab-layout"] input[type="range"]');
    try {
      // Clips per row reach 10 on a landscape window, rows on a portrait one (the dialog reads
      // the orientation when it opens).
      for (const [orientation, which, key] of [
        ['Landscape', 0, 'custom_layout_cols'],
        ['Portrait', 1, 'custom_layout_rows'],
      ]) {
        await result('set_ui_orientation', { orientation });
        await page.getByTitle('Settings').click();
        await page.waitForSelector('[data-testid="preferences-modal"]');
        await page.getByRole('button', { name: 'Project', exact: true }).click();
        await page.locator('[data-testid="pref-nav-Layout"]').click();
        await page.waitForFunction(
          (i) => document.querySelectorAll('[data-testid="pref-tab-layout"] input[type="range"]')[i]?.max === '10',
          which,
        );
        for (const delay of [150, 30, 0]) {
          const slider = sliders.nth(which);
          await slider.focus();
          await page.keyboard.press('Home');
          for (let i = 0; i < 9; i++) await page.keyboard.press('ArrowRight', { delay });
          await until(async () => (await session())[key] === 10, `${key} at 10 after keys ${delay} ms apart`, 10_000);
          assert.equal(await slider.inputValue(), '10', `the slider after keys ${delay} ms apart`);
        }
        await closeWithEscape('preferences-modal');
      }
    } finally {
      await result('set_ui_orientation', { orientation: 'Auto' });
      await result('set_custom_layout', { cols: before.custom_layout_cols, rows: before.custom_layout_rows });
      if (before.layout !== 'Custom') await result('set_layout', { layout: before.layout });
    }
  });
});
