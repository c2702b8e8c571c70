import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, beforeEach, describe, it } from '../lib/suite.mjs';
import { bridgeCall, openWindow, startBrowser, startProgram, until, windowIsIdle, writeSineWav } from '../lib/program.mjs';

// The fields a person types a name or a number into, driven with the real mouse and keys: a
// field that appears for a name holds the keyboard with its text selected the moment it
// appears (keys typed right after the click land in it) and Enter stores it; Escape asks
// before typed text is dropped; a number out of its range says so at once and is never stored;
// and a playlist is deleted only once the question is answered.
describe('typed fields', () => {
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
  const session = () => result('get_session_info');
  // A clip in the first slot of the open project.
  const withClip = async () => {
    if ((await result('get_buttons')).find((b) => b.index === 0)?.name !== 'Bed') {
      const empty = await result('copy_button_data', { slot: 0 });
      await result('paste_button_data', { slot: 0, data: { ...empty, file_path: join(dir, 'Bed.wav'), name: 'Bed' }, clip_only: false, duration_secs: 4 });
    }
    await page.waitForFunction(() => document.querySelector('[data-slot="0"]')?.textContent?.includes('Bed'));
  };

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quibex-e2e-typed-'));
    writeSineWav(join(dir, 'Bed.wav'), 4);
    program = await startProgram();
    browser = await startBrowser();
    page = await openWindow(browser, program);
    await result('set_layout', { layout: 'Custom' });
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  beforeEach(() => windowIsIdle(page));

  // A click with the real mouse in the middle of the element, and the keys typed the moment it
  // has been released (no wait for anything to appear).
  const clickThenType = async (locator, text) => {
    const box = await locator.boundingBox();
    assert.ok(box, 'the element to click is shown');
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.keyboard.type(text);
  };
  const focusedValue = () => page.evaluate(() => (document.activeElement instanceof HTMLInputElement ? document.activeElement.value : null));
  const closed = (testid) => page.waitForSelector(`[data-testid="${testid}"]`, { state: 'detached' });

  const openProjects = async () => {
    await page.getByTitle('Switch project').click();
    await page.waitForSelector('[data-testid="projects-modal"]');
  };
  const openPlaylists = async () => {
    await page.getByTitle('Show playlist').click();
    await page.waitForSelector('[data-testid="playlist-panel"]');
  };
  const openGangs = async () => {
    await page.getByTitle('Show gangs editor').click();
    await page.getByRole('button', { name: 'Create New Gang' }).waitFor();
  };
  const openPreferences = async (scope, tab) => {
    await page.getByTitle('Settings').click();
    await page.waitForSelector('[data-testid="preferences-modal"]');
    await page.getByRole('button', { name: scope, exact: true }).click();
    await page.locator(`[data-testid="pref-nav-${tab}"]`).click();
    await page.waitForSelector(`[data-testid="preferences-modal"] [data-testid^="pref-tab-"] > div`);
  };
  const projectRow = (name) => page.locator('[data-testid="project-row"]', { has: page.locator(`[data-role="project-name"]:text-is("${name}")`) });

  it('a field that appears for a name takes the keys typed right after the click, and Enter stores it', async () => {
    const projectNames = async () => (await result('list_projects')).map((p) => p.name);
    const CASES = [
      {
        what: 'New Project',
        open: openProjects,
        click: () => page.getByRole('button', { name: 'New Project' }),
        typed: 'Matinee',
        stored: async () => (await projectNames()).includes('Matinee'),
        shown: '[data-testid="project-name-input"]',
        dialog: 'projects-modal',
      },
      {
        what: "a project's rename pencil",
        open: openProjects,
        click: () => projectRow('Matinee').getByTitle('Rename'),
        typed: 'Evening',
        stored: async () => {
          const names = await projectNames();
          return names.includes('Evening') && !names.includes('Matinee');
        },
        shown: '[data-testid="project-name-input"]',
        dialog: 'projects-modal',
      },
      // Five new playlists in a row: the keys used to go astray while the program answered.
      ...['R0', 'R1', 'R2', 'R3', 'R4'].map((name) => ({
        what: `New playlist (${name})`,
        open: openPlaylists,
        click: () => page.getByRole('button', { name: 'New', exact: true }),
        typed: name,
        stored: async () => {
          const list = (await session()).playlists;
          return list.length > 0 && list[list.length - 1].name === name;
        },
        shown: async () => (await page.locator('[role="tab"][aria-selected="true"]').textContent()) === name,
        dialog: 'playlist-panel',
      })),
      {
        what: 'Create New Gang',
        open: openGangs,
        click: () => page.getByRole('button', { name: 'Create New Gang' }),
        typed: 'Brass',
        stored: async () => (await session()).gangs.some((g) => g.name === 'Brass'),
        shown: '[aria-label="New gang name"]',
        dialog: 'gang-editor',
      },
      {
        what: "a named grid's rename pencil",
        open: async () => {
          // The project opened by the cases before is a new one: named grids come with the custom layout.
          if ((await session()).layout !== 'Custom') await result('set_layout', { layout: 'Custom' });
          if ((await session()).custom_layouts.length === 0) await result('add_custom_layout', { name: 'Grid A' });
          await openPreferences('Project', 'Layout');
        },
        click: () => page.locator('[data-testid="pref-tab-layout"] button[title^="Rename"]').first(),
        typed: 'Wide',
        stored: async () => (await session()).custom_layouts.some((g) => g.name === 'Wide'),
        shown: '[aria-label^="New name of"]',
        dialog: 'preferences-modal',
      },
    ];
    for (const c of CASES) {
      await c.open();
      await clickThenType(c.click(), c.typed);
      assert.equal(await focusedValue(), c.typed, `the keys typed after ${c.what} in the name field`);
      await page.keyboard.press('Enter');
      await until(c.stored, `the name typed after ${c.what} stored by Enter`, 10_000);
      // The dialog shows it stored (its name field gone, or its tab named); then Escape closes at
      // once, with nothing to ask.
      if (typeof c.shown === 'string') await page.waitForSelector(c.shown, { state: 'detached', timeout: 10_000 });
      else await until(c.shown, `${c.what} shown as stored`, 10_000);
      await page.keyboard.press('Escape');
      await closed(c.dialog);
    }
  });

  it('"Create New Gang" makes the gang named in the field beside it', async () => {
    await openGangs();
    await page.getByLabel('Gang', { exact: true }).selectOption('');
    const field = page.getByLabel('Gang name', { exact: true });
    await page.waitForFunction(() => document.querySelector('#gang-name-input')?.value !== undefined);
    await field.click();
    await page.keyboard.press('Control+A');
    await page.keyboard.type('Strings');
    await page.getByRole('button', { name: 'Create New Gang' }).click();
    await until(async () => (await session()).gangs.some((g) => g.name === 'Strings'), 'the gang named as typed', 10_000);
    assert.equal(await page.getByLabel('New gang name').count(), 0, 'no second name field');
    await page.keyboard.press('Escape');
    await closed('gang-editor');
  });

  it('Escape, the Close button and the backdrop ask alike before typed text is dropped, in every dialog with typed fields', async () => {
    const openCueTimes = async () => {
      await withClip();
      await page.locator('[data-slot="0"]').click({ button: 'right', position: { x: 40, y: 70 } });
      await page.getByRole('menuitem', { name: 'Edit Clip', exact: true }).click();
      await page.waitForSelector('[data-testid="clip-settings"]');
      await page.locator('[data-tab-label="Triggers"]').click();
      if ((await page.locator('[data-testid="cue-time"]').count()) === 0) await page.getByRole('button', { name: '+ Add Timecode Trigger' }).click();
    };
    const CASES = [
      {
        what: 'a new project name',
        open: async () => {
          await openProjects();
          await page.getByRole('button', { name: 'New Project' }).click();
        },
        field: '[data-testid="project-name-input"]',
        dialog: 'projects-modal',
        untouched: async () => !(await result('list_projects')).some((p) => p.name.includes('Unsaved')),
      },
      {
        what: 'a playlist name',
        open: async () => {
          if ((await session()).playlists.length === 0) await result('create_playlist');
          await openPlaylists();
        },
        field: '#playlist-rename-input',
        dialog: 'playlist-panel',
        untouched: async () => !(await session()).playlists.some((p) => p.name.includes('Unsaved')),
      },
      {
        // A colour half typed into the colour picker's own field: no colour was picked from it.
        what: "a playlist's half-typed colour",
        open: async () => {
          if ((await session()).playlists.length === 0) await result('create_playlist');
          await openPlaylists();
        },
        field: '[data-testid="playlist-panel"] input[placeholder="#rrggbb"]',
        keys: '#12ab',
        dialog: 'playlist-panel',
        untouched: async () => !(await session()).playlists.some((p) => (p.custom_color_hex ?? '').startsWith('#12ab')),
      },
      {
        what: "a gang's half-typed colour",
        open: async () => {
          if ((await session()).gangs.length === 0) await result('create_gang', { name: 'Hues', members: [] });
          await openGangs();
          await page.getByLabel('Gang', { exact: true }).selectOption((await session()).gangs[0].id);
        },
        field: '[data-testid="gang-editor"] input[placeholder="#rrggbb"]',
        keys: '#12ab',
        dialog: 'gang-editor',
        untouched: async () => !(await session()).gangs.some((g) => (g.custom_color_hex ?? '').startsWith('#12ab')),
      },
      {
        what: 'a new gang name',
        open: async () => {
          await openGangs();
          await page.getByRole('button', { name: 'Create New Gang' }).click();
        },
        field: '[aria-label="New gang name"]',
        dialog: 'gang-editor',
        untouched: async () => !(await session()).gangs.some((g) => g.name.includes('Unsaved')),
      },
      {
        what: 'a control port',
        open: () => openPreferences('Global', 'OSC/WebAPI'),
        field: '[data-testid="pref-web_api_port"]',
        keys: '8123',
        dialog: 'preferences-modal',
        untouched: async () => (await result('get_preferences')).web_api_port !== 8123,
      },
      {
        what: 'the audit retention',
        open: () => openPreferences('Global', 'Advanced'),
        field: '[data-testid="pref-audit_retention_limit"]',
        keys: '4321',
        dialog: 'preferences-modal',
        untouched: async () => (await result('get_preferences')).audit_retention_limit !== 4321,
      },
      {
        what: 'a MIDI mapping being added',
        open: () => openPreferences('Project', 'Triggers'),
        field: '[data-testid="midi-add-number"]',
        keys: '99',
        dialog: 'preferences-modal',
        untouched: async () => (await result('get_midi_mappings')).length === 0,
      },
      {
        what: 'a new grid name',
        open: () => openPreferences('Project', 'Layout'),
        field: '[data-testid="pref-new-grid-name"]',
        dialog: 'preferences-modal',
        untouched: async () => !(await session()).custom_layouts.some((g) => g.name.includes('Unsaved')),
      },
      {
        what: "a clip's typed name",
        open: async () => {
          await withClip();
          await page.locator('[data-slot="0"]').click({ button: 'right', position: { x: 40, y: 70 } });
          await page.getByRole('menuitem', { name: 'Edit Clip', exact: true }).click();
          await page.waitForSelector('[data-testid="clip-settings"]');
          await page.locator('[data-tab-label="General"]').click();
        },
        field: '[data-testid="clip-name"]',
        dialog: 'clip-settings',
        untouched: async () => (await result('get_buttons')).find((b) => b.index === 0)?.name === 'Bed',
      },
      {
        // Left for another field and another tab before Escape: the half colour is still there.
        what: "a clip's half-typed colour",
        open: async () => {
          await withClip();
          await page.locator('[data-slot="0"]').click({ button: 'right', position: { x: 40, y: 70 } });
          await page.getByRole('menuitem', { name: 'Edit Clip', exact: true }).click();
          await page.waitForSelector('[data-testid="clip-settings"]');
          await page.locator('[data-tab-label="General"]').click();
        },
        field: '[data-testid="tab-clip"] input[placeholder="#rrggbb"]',
        keys: '#12ab',
        leave: async () => {
          await page.locator('[data-testid="clip-name"]').click();
          await page.locator('[data-tab-label="Triggers"]').click();
          await page.locator('[data-tab-label="General"]').click();
        },
        dialog: 'clip-settings',
        untouched: async () => !((await result('get_buttons')).find((b) => b.index === 0)?.custom_color_hex ?? '').startsWith('#12ab'),
      },
      {
        what: 'a timecode cue time',
        open: openCueTimes,
        field: '[data-testid="cue-time"]',
        keys: '1234',
        // The question takes the focus, and a time field takes its text when it lets go of it.
        kept: /^00:00:12\.34$/,
        dialog: 'clip-settings',
        untouched: async () => (await result('get_button_timecode_cues', { slot: 0 })).length === 0,
      },
    ];
    const question = '[data-testid="discard-edits-confirm"]';
    // The three ways out a person did not choose to discard by: each asks, with the real key or
    // mouse. The backdrop is clicked in the window's bottom left corner, outside every card.
    const WAYS = {
      Escape: () => page.keyboard.press('Escape'),
      'the Close button': (c) => page.locator(`[data-testid="${c.dialog}"] button[title^="Close"]`).first().click(),
      'the backdrop': async () => {
        const { height } = page.viewportSize();
        await page.mouse.click(4, height - 4);
      },
    };
    for (const c of CASES) {
      for (const [way, leaveBy] of Object.entries(WAYS)) {
        await c.open();
        const field = page.locator(c.field);
        await field.click();
        await page.keyboard.press('Control+A');
        const keys = c.keys ?? 'Unsaved';
        await page.keyboard.type(keys);
        await c.leave?.();
        await leaveBy(c);
        await page
          .waitForSelector(question, { timeout: 30_000 })
          .catch(() => assert.fail(`${way} asked nothing before dropping ${c.what}`));
        // Escape on the question keeps the edits: the dialog and the text stay.
        await page.keyboard.press('Escape');
        await page.waitForSelector(question, { state: 'detached' });
        assert.equal(await page.locator(`[data-testid="${c.dialog}"]`).count(), 1, `the dialog of ${c.what} stays after ${way}`);
        if (c.kept) assert.match(await field.inputValue(), c.kept, `${c.what} kept`);
        else assert.equal(await field.inputValue(), keys, `${c.what} kept`);
        // Asked again the same way and answered Discard: the dialog closes and nothing was stored.
        await leaveBy(c);
        await page.locator(question).getByRole('button', { name: 'Discard' }).click();
        await closed(c.dialog);
        assert.ok(await c.untouched(), `${c.what} was stored (${way})`);
      }
    }
  });

  it('a number out of its range is shown as such at once and never stored', async () => {
    const prefs = () => result('get_preferences');
    const CASES = [
      {
        what: 'the Web API port 205009',
        tab: ['Global', 'OSC/WebAPI'],
        field: '[data-testid="pref-web_api_port"]',
        keys: '205009',
        commit: () => page.getByRole('button', { name: 'Save Ports' }).click(),
        stored: async () => (await prefs()).web_api_port,
      },
      {
        what: 'the OSC port 0',
        tab: ['Global', 'OSC/WebAPI'],
        field: '[data-testid="pref-osc_port"]',
        keys: '0',
        commit: () => page.getByRole('button', { name: 'Save Ports' }).click(),
        stored: async () => (await prefs()).osc_port,
      },
      {
        what: 'an audit retention of 50',
        tab: ['Global', 'Advanced'],
        field: '[data-testid="pref-audit_retention_limit"]',
        keys: '50',
        commit: () => page.keyboard.press('Enter'),
        stored: async () => (await prefs()).audit_retention_limit,
      },
      {
        // Each text on the way (1, 13, 130) is out of range too: a frame rate is stored as it is
        // typed while it is in range.
        what: 'a frame rate of 130',
        tab: ['Global', 'Timecode'],
        field: 'input[type="number"][min="23"]',
        keys: '130',
        commit: () => page.keyboard.press('Tab'),
        stored: async () => (await prefs()).timecode_frame_rate,
      },
      {
        what: 'MIDI channel 16',
        tab: ['Project', 'Triggers'],
        field: '[data-testid="midi-add-channel"]',
        keys: '16',
        commit: () => page.getByRole('button', { name: 'Add MIDI mapping' }).click(),
        stored: async () => JSON.stringify(await result('get_midi_mappings')),
        mended: '1',
      },
    ];
    for (const c of CASES) {
      const before = await c.stored();
      await openPreferences(...c.tab);
      const field = page.locator(c.field);
      await field.click();
      await page.keyboard.press('Control+A');
      await page.keyboard.type(c.keys);
      // At once: the warning, beside the field, with the field still holding the keys.
      const warning = page.locator('[data-testid="preferences-modal"] [data-role="range-warning"]');
      await warning.waitFor({ timeout: 30_000 }).catch(() => assert.fail(`no warning for ${c.what}`));
      await c.commit();
      assert.equal(await field.inputValue(), c.keys, `${c.what} still shown`);
      assert.ok(await warning.isVisible(), `${c.what}: the warning stays`);
      // Nothing is stored, then or a moment later.
      await page.waitForTimeout(300);
      assert.deepEqual(await c.stored(), before, `${c.what} was stored`);
      // Mended, the warning goes.
      await field.click();
      await page.keyboard.press('Control+A');
      await page.keyboard.type(c.mended ?? String(before));
      await warning.waitFor({ state: 'detached', timeout: 30_000 });
      await page.getByRole('button', { name: 'Done' }).click();
      // The dialog closes, or (a mended field that differs from the stored value is an unsaved
      // edit) asks first: whichever comes, however long a loaded machine takes to show it.
      const modal = page.locator('[data-testid="preferences-modal"]');
      const discard = page.locator('[data-testid="discard-edits-confirm"]');
      await until(async () => (await modal.count()) === 0 || (await discard.count()) > 0, `${c.what}: the dialog closes or asks`, 30_000);
      if ((await discard.count()) > 0) {
        await discard.getByRole('button', { name: 'Discard' }).click();
        await closed('preferences-modal');
      }
    }
    // The ports' hint says what the button does.
    await openPreferences('Global', 'OSC/WebAPI');
    const text = await page.locator('[data-testid="pref-tab-osc_webapi"]').textContent();
    assert.doesNotMatch(text, /saved immediately/);
    assert.match(text, /Save Ports/);
    await page.keyboard.press('Escape');
    await closed('preferences-modal');
  });

  it('a ranged number typed key by key is stored only when committed, and only in range', async () => {
    const prefs = () => result('get_preferences');
    // `over`: typed key by key, every prefix but the whole in range (typing 500 passes 50); never
    // stored, not even when committed. `fine`: in range, stored only once Enter commits it.
    const CASES = [
      { what: 'the frame rate', tab: ['Global', 'Timecode'], field: 'input[type="number"][min="23"]', key: 'timecode_frame_rate', over: '500', fine: '48' },
      {
        what: 'the timecode offset',
        tab: ['Global', 'Timecode'],
        field: 'input[type="number"][min="-8640000"]',
        key: 'timecode_offset_hundredths',
        over: '9999999',
        fine: '1234',
      },
      {
        what: 'the audit retention',
        tab: ['Global', 'Advanced'],
        field: '[data-testid="pref-audit_retention_limit"]',
        key: 'audit_retention_limit',
        over: '1000000',
        fine: '4400',
      },
    ];
    for (const c of CASES) {
      const before = (await prefs())[c.key];
      await openPreferences(...c.tab);
      const field = page.locator(c.field);
      const warning = page.locator('[data-testid="preferences-modal"] [data-role="range-warning"]');
      for (const [keys, commit] of [
        [c.over, 'Tab'],
        [c.over, 'Enter'],
      ]) {
        await field.click();
        await page.keyboard.press('Control+A');
        for (const k of keys) await page.keyboard.press(k);
        await warning.waitFor({ timeout: 30_000 }).catch(() => assert.fail(`no warning for ${c.what} ${keys}`));
        await page.keyboard.press(commit);
        await page.waitForTimeout(300);
        assert.equal((await prefs())[c.key], before, `${c.what}: a part of ${keys} was stored (${commit})`);
        assert.equal(await field.inputValue(), keys, `${c.what}: ${keys} still shown`);
      }
      await field.click();
      await page.keyboard.press('Control+A');
      for (const k of c.fine) await page.keyboard.press(k);
      await warning.waitFor({ state: 'detached', timeout: 30_000 });
      await page.waitForTimeout(300);
      assert.equal((await prefs())[c.key], before, `${c.what}: ${c.fine} stored before it was committed`);
      await page.keyboard.press('Enter');
      await until(async () => (await prefs())[c.key] === Number(c.fine), `${c.what} stored by Enter`, 10_000);
      // Stored, nothing is left to ask about.
      await page.keyboard.press('Escape');
      await closed('preferences-modal');
    }
  });

  it('Enter commits in every single-line field that has a button to commit it', async () => {
    const prefs = () => result('get_preferences');
    const CASES = [
      {
        what: 'the Web API port ("Save Ports")',
        open: () => openPreferences('Global', 'OSC/WebAPI'),
        field: '[data-testid="pref-web_api_port"]',
        keys: '8123',
        stored: async () => (await prefs()).web_api_port === 8123,
        dialog: 'preferences-modal',
      },
      {
        what: 'the OSC port ("Save Ports")',
        open: () => openPreferences('Global', 'OSC/WebAPI'),
        field: '[data-testid="pref-osc_port"]',
        keys: '9123',
        stored: async () => (await prefs()).osc_port === 9123,
        dialog: 'preferences-modal',
      },
      {
        what: 'the MIDI mapping form ("Add MIDI mapping")',
        open: () => openPreferences('Project', 'Triggers'),
        field: '[data-testid="midi-add-number"]',
        keys: '99',
        stored: async () => (await result('get_midi_mappings')).length > 0,
        dialog: 'preferences-modal',
      },
      {
        what: "the clip editor's Name (Save)",
        open: async () => {
          await withClip();
          await page.locator('[data-slot="0"]').click({ button: 'right', position: { x: 40, y: 70 } });
          await page.getByRole('menuitem', { name: 'Edit Clip', exact: true }).click();
          await page.waitForSelector('[data-testid="clip-settings"]');
          await page.locator('[data-tab-label="General"]').click();
        },
        field: '[data-testid="clip-name"]',
        keys: 'Bed Renamed',
        stored: async () => (await result('get_buttons')).find((b) => b.index === 0)?.name === 'Bed Renamed',
        dialog: 'clip-settings',
        closes: true,
      },
    ];
    for (const c of CASES) {
      await c.open();
      await page.locator(c.field).click();
      await page.keyboard.press('Control+A');
      await page.keyboard.type(c.keys);
      await page.keyboard.press('Enter');
      await until(c.stored, `${c.what} committed by Enter`, 10_000);
      // Committed, nothing is left to ask about.
      if (!c.closes) await page.keyboard.press('Escape');
      await closed(c.dialog);
    }
  });

  it('a number out of its range in the clip editor is shown as such at once and never stored', async () => {
    // A project without playlists: a Fire Playlist action takes its id typed into a number field.
    await result('create_project', { name: 'Ranges' });
    await until(async () => (await session()).playlists.length === 0, 'the new project open', 10_000);
    await withClip();
    const stored = async () => {
      const draft = await result('get_clip_editor_draft', { slot: 0 });
      return JSON.stringify({ actions: draft.pre_post_actions.before, cues: await result('get_button_timecode_cues', { slot: 0 }) });
    };
    const openTriggers = async () => {
      await page.locator('[data-slot="0"]').click({ button: 'right', position: { x: 40, y: 70 } });
      await page.getByRole('menuitem', { name: 'Edit Clip', exact: true }).click();
      await page.waitForSelector('[data-testid="clip-settings"]');
      await page.locator('[data-tab-label="Triggers"]').click();
    };
    const CASES = [
      {
        what: 'a playlist id past 32 bits',
        setup: async () => {
          await page.locator('[data-testid="pre-actions"]').getByRole('button', { name: '+ Add Action' }).click();
          await page.locator('[data-testid="pre-actions"] [data-role="action-kind"]').selectOption('fire_playlist');
        },
        field: '[data-testid="pre-actions"] [data-role="action-param"]',
        keys: '4294967296',
        mended: '7',
        saved: (s) => JSON.parse(s).actions[0]?.fire_playlist === 7,
      },
      {
        // The digits fill the time from the right: 99:99:99.99 is past midnight.
        what: 'a cue time past midnight',
        setup: () => page.getByRole('button', { name: '+ Add Timecode Trigger' }).click(),
        field: '[data-testid="cue-time"]',
        keys: '99999999',
        mended: '1234',
        saved: (s) => JSON.parse(s).cues[0]?.timecode_hundredths === 1234,
      },
      {
        what: "a cue's repeat end at midnight",
        field: '[data-testid="cue-until"]',
        keys: '24000000',
        mended: '23595999',
        saved: (s) => JSON.parse(s).cues[0]?.repeat_until_hundredths === 8639999,
      },
    ];
    const warning = page.locator('[data-testid="clip-settings"] [data-role="range-warning"]');
    for (const c of CASES) {
      const before = await stored();
      await openTriggers();
      await c.setup?.();
      const field = page.locator(c.field);
      await field.click();
      await page.keyboard.press('Control+A');
      await page.keyboard.type(c.keys);
      // At once, while it is typed: the warning beside the field.
      await warning.waitFor({ timeout: 30_000 }).catch(() => assert.fail(`no warning for ${c.what}`));
      // Save stores nothing while it stands, and says why; the dialog and the warning stay.
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      await page
        .locator('[data-testid="clip-settings-save-refused"]')
        .waitFor({ timeout: 30_000 })
        .catch(() => assert.fail(`Save said nothing about ${c.what}`));
      assert.equal(await page.locator('[data-testid="clip-settings"]').count(), 1, `${c.what}: the dialog stays`);
      assert.ok(await warning.isVisible(), `${c.what}: the warning stays`);
      await page.waitForTimeout(300);
      assert.equal(await stored(), before, `${c.what} was stored`);
      // Mended, the warning goes and Save stores the mended number.
      await field.click();
      await page.keyboard.press('Control+A');
      await page.keyboard.type(c.mended);
      await warning.waitFor({ state: 'detached', timeout: 30_000 });
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      await closed('clip-settings');
      await until(async () => c.saved(await stored()), `${c.what} mended and stored`, 10_000);
    }
  });

  it('deleting a playlist asks first', async () => {
    const made = (await result('create_playlist')).playlists.at(-1);
    await result('rename_playlist', { playlist_id: made.id, name: 'Keep Me' });
    await openPlaylists();
    await page.getByRole('tab', { name: 'Keep Me', exact: true }).click();
    const exists = async () => (await session()).playlists.some((p) => p.id === made.id);
    const question = page.locator('[data-testid="playlist-delete-confirm"]');
    // Asked, and answered by Escape and by Cancel: the playlist stays.
    for (const answer of ['Escape', 'Cancel']) {
      await page.getByRole('button', { name: 'Delete', exact: true }).click();
      await question.waitFor({ timeout: 30_000 }).catch(() => assert.fail('the playlist went without a question'));
      assert.match(await question.textContent(), /Keep Me/);
      if (answer === 'Escape') await page.keyboard.press('Escape');
      else await question.getByRole('button', { name: 'Cancel' }).click();
      await question.waitFor({ state: 'detached' });
      assert.ok(await exists(), `the playlist went after ${answer}`);
      assert.equal(await page.locator('[data-testid="playlist-panel"]').count(), 1);
    }
    await page.getByRole('button', { name: 'Delete', exact: true }).click();
    await question.getByRole('button', { name: 'Delete' }).click();
    await until(async () => !(await exists()), 'the playlist deleted', 10_000);
    await page.keyboard.press('Escape');
    await closed('playlist-panel');
  });
});
