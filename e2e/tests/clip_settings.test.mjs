import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, beforeEach, describe, it } from '../lib/suite.mjs';
import { bridgeCall, shortcutReaches, startBrowser, startProgram, until, windowIsIdle, writeWav } from '../lib/program.mjs';
import { startSoundServer } from '../lib/sound_server.mjs';

// A mono 16-bit WAV of a sine whose level swells, so that the waveform has a shape.
const writeSwellWav = (path, secs) =>
  writeWav(path, {
    secs,
    rate: 22050,
    sample: (i) => Math.sin((2 * Math.PI * 330 * i) / 22050) * 30000 * (0.2 + 0.7 * Math.abs(Math.sin((Math.PI * i) / (22050 * 4)))),
  });

describe('the clip settings dialog in a browser', () => {
  let program;
  let browser;
  let sound;
  let dir;
  let page;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quibex-e2e-clip-'));
    writeSwellWav(join(dir, 'Bed.wav'), 20);
    sound = await startSoundServer();
    program = await startProgram({ env: sound.env });
    browser = await startBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.goto(program.url);
    await page.waitForSelector('.clip-grid');
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    await sound?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  const call = (name, args = {}) => bridgeCall(page, program.token, name, args);
  const readout = async (label) => (await page.locator(`[data-readout="${label}"] span`).nth(1).textContent()).trim();
  const secs = async (label) => Number((await readout(label)).replace('s', ''));
  const openEditor = async () => {
    await page.locator('[data-slot="0"]').click({ button: 'right', position: { x: 40, y: 70 } });
    await page.getByRole('menuitem', { name: 'Edit Clip', exact: true }).click();
    await page.waitForSelector('[data-testid="timeline"]');
  };
  // A shortcut key reaches the program again once nothing is open.
  const shortcutWorks = (what) => shortcutReaches(page, what);
  beforeEach(() => windowIsIdle(page));
  // Two frames drawn since now: what the page did with the input before is on screen.
  const framesDrawn = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  // The timeline's x for a time, inside its 10 px padding and 1 px border.
  const xAt = async (t, length) => {
    const box = await page.locator('[data-testid="timeline"]').boundingBox();
    return box.x + 11 + ((box.width - 22) * t) / length;
  };

  it('edits points, a loop, a marker trigger and a cue, previews, saves and shows them all again', async () => {
    const empty = await call('copy_button_data', { slot: 0 });
    const pasted = await call('paste_button_data', {
      slot: 0,
      data: { ...empty.result, file_path: join(dir, 'Bed.wav'), name: 'Bed' },
      clip_only: false,
      duration_secs: 20,
    });
    assert.equal(pasted.ok, true, JSON.stringify(pasted));
    await page.waitForFunction(() => document.querySelector('[data-slot="0"]')?.textContent?.includes('Bed'));

    await openEditor();
    assert.equal(await page.locator('[data-testid="clip-settings-title"]').textContent(), 'Edit Clip | ID:001 | Bed');
    const box = await page.locator('[data-testid="timeline"]').boundingBox();
    const y = box.y + box.height / 2;

    // A click puts the cursor; I and O take it as the in and out points.
    await page.mouse.click(await xAt(2, 20), y);
    await page.keyboard.press('i');
    await page.mouse.click(await xAt(16, 20), y);
    await page.keyboard.press('o');
    // A key takes the cursor at its press and shows the point once the program has it.
    await until(async () => Math.abs((await secs('IN')) - 2) < 0.1, 'IN at 2 s');
    await until(async () => Math.abs((await secs('OUT')) - 16) < 0.1, 'OUT at 16 s');
    // Dragging the handles moves the points along the waveform.
    for (const [handle, from, to] of [
      ['in', 2, 3],
      ['out', 16, 14],
    ]) {
      await page.mouse.move(await xAt(from, 20), y);
      await page.mouse.down();
      await page.mouse.move(await xAt((from + to) / 2, 20), y, { steps: 3 });
      await page.mouse.move(await xAt(to, 20), y, { steps: 3 });
      await framesDrawn();
      await page.mouse.move(await xAt(to, 20) + 0.5, y);
      await page.mouse.up();
      assert.ok(Math.abs((await secs(handle.toUpperCase())) - to) < 0.1, `${handle}: ${await readout(handle.toUpperCase())}`);
    }
    const inPoint = await readout('IN');
    const outPoint = await readout('OUT');

    // A selection dragged on the waveform becomes a loop.
    await page.mouse.move(await xAt(6, 20), y);
    await page.mouse.down();
    await page.mouse.move(await xAt(7, 20), y, { steps: 3 });
    await page.mouse.move(await xAt(9, 20), y, { steps: 5 });
    await framesDrawn();
    await page.mouse.move(await xAt(9, 20) + 0.5, y);
    await page.mouse.up();
    await page.getByTitle('Create Loop from selection or bounds').click();
    await page.waitForSelector('[data-loop-row="loop-1"]');
    // Within a pixel of the dragged range (the timeline's scale is about 0.02 s a pixel here).
    const loopText = await page.locator('[data-loop-row="loop-1"]').textContent();
    const range = loopText.match(/^Loop 1(\d+\.\d\d)s - (\d+\.\d\d)s/);
    assert.ok(range && Math.abs(range[1] - 6) < 0.05 && Math.abs(range[2] - 9) < 0.05, loopText);
    await page.locator('[data-testid="exit-action"]').selectOption('cut');
    await page.getByRole('button', { name: '+ Add Marker' }).click();
    await page.waitForSelector('[data-marker-row="marker-1"]');

    // The preview plays (the engine's snapshot shows the slot previewing) and stops.
    await page.getByTitle('Play/Stop (Space)').click();
    await page.waitForFunction(() => document.querySelector('[data-slot="0"]')?.classList.contains('clip-previewing'), null, { timeout: 30_000 });
    await page.waitForFunction(() => document.querySelector('[data-testid="preview-toggle"]')?.textContent?.includes('Stop'));
    await page.getByTitle('Play/Stop (Space)').click();
    await page.waitForFunction(() => !document.querySelector('[data-slot="0"]')?.classList.contains('clip-previewing'), null, { timeout: 30_000 });

    // Triggers: a marker trigger and a timecode cue.
    await page.locator('[data-tab-label="Triggers"]').click();
    await page.getByRole('button', { name: '+ Add Marker Trigger' }).click();
    await page.locator('[data-role="marker-rule-row"] [data-role="rule-marker"]').selectOption('marker-1');
    await page.locator('[data-role="marker-rule-row"] [data-role="action-kind"]').selectOption('stop_all_crash');
    await page.getByRole('button', { name: '+ Add Timecode Trigger' }).click();
    const time = page.locator('[data-testid="cue-time"]');
    await time.fill('123456');
    await time.press('Enter');
    assert.equal(await time.inputValue(), '00:12:34.56');
    // A space typed in a field stays there: it starts no preview. A preview's first command
    // would have left before the Save button's.
    const previews = [];
    const watch = (r) => {
      if (r.url().includes('/bridge/set_editor_preview')) previews.push(r.url());
    };
    page.on('request', watch);
    await page.locator('[data-testid="cue-until"]').press('Space');
    const saved = page.waitForRequest((r) => r.url().endsWith('/bridge/save_clip_settings'));
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await saved;
    page.off('request', watch);
    assert.deepEqual(previews, []);
    await page.waitForSelector('[data-testid="clip-settings"]', { state: 'detached' });

    // Reopened, the dialog shows every value from the slot.
    await openEditor();
    assert.equal(await readout('IN'), inPoint);
    assert.equal(await readout('OUT'), outPoint);
    assert.match(await page.locator('[data-loop-row="loop-1"]').textContent(), /Crash Stop/);
    assert.equal(await page.locator('[data-marker-row="marker-1"]').count(), 1);
    await page.locator('[data-tab-label="Triggers"]').click();
    assert.equal(await page.locator('[data-role="marker-rule-row"] [data-role="rule-marker"]').inputValue(), 'marker-1');
    assert.equal(await page.locator('[data-role="marker-rule-row"] [data-role="action-kind"]').inputValue(), 'stop_all_crash');
    assert.equal(await page.locator('[data-testid="cue-time"]').inputValue(), '00:12:34.56');
    await page.locator('[data-tab-label="General"]').click();
    assert.equal(await page.locator('[data-count="LOOPS"] span').nth(1).textContent(), '1');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="clip-settings"]', { state: 'detached' });
    await shortcutWorks('Escape on the dialog');

    const draft = (await call('get_clip_editor_draft', { slot: 0 })).result;
    assert.equal(draft.editor.loop_blocks[0].exit_action, 'cut');
    assert.deepEqual(draft.pre_post_actions.marker_rules, [{ action: 'stop_all_crash', marker_id: 'marker-1' }]);
    const cues = (await call('get_button_timecode_cues', { slot: 0 })).result;
    assert.equal(cues.length, 1);
    assert.equal(cues[0].timecode_hundredths, 75456);
    assert.match(cues[0].id, /^tc-\d{19}$/);
  });

  it('keys and clicks with no pause between them set the points in the order they came, and Save stores them', async () => {
    // The preview's position comes back slowly, as on a loaded machine: a click that follows
    // a key before the answer must not move the point the key set.
    const slow = async (route) => {
      await new Promise((r) => setTimeout(r, 150));
      await route.continue().catch(() => undefined);
    };
    await page.route('**/bridge/get_editor_preview_status', slow);
    try {
      const rounds = [
        { slot: 1, steps: [['click', 1], ['i'], ['click', 3], ['o']], in: 1, out: 3 },
        { slot: 2, steps: [['click', 6], ['i'], ['click', 17], ['o']], in: 6, out: 17 },
        { slot: 3, steps: [['click', 2], ['i'], ['click', 4], ['i'], ['click', 8], ['o']], in: 4, out: 8 },
      ];
      for (const r of rounds) {
        const empty = await call('copy_button_data', { slot: r.slot });
        const pasted = await call('paste_button_data', {
          slot: r.slot,
          data: { ...empty.result, file_path: join(dir, 'Bed.wav'), name: `Bed ${r.slot}` },
          clip_only: false,
          duration_secs: 20,
        });
        assert.equal(pasted.ok, true, JSON.stringify(pasted));
        await page.waitForFunction((n) => document.querySelector(`[data-slot="${n}"]`)?.textContent?.includes('Bed'), r.slot);
        await page.locator(`[data-slot="${r.slot}"]`).click({ button: 'right', position: { x: 40, y: 70 } });
        await page.getByRole('menuitem', { name: 'Edit Clip', exact: true }).click();
        await page.waitForSelector('[data-testid="timeline"]');
        const box = await page.locator('[data-testid="timeline"]').boundingBox();
        const y = box.y + box.height / 2;
        const xs = await Promise.all(r.steps.map((s) => (s[0] === 'click' ? xAt(s[1], 20) : null)));
        for (const [i, s] of r.steps.entries()) {
          if (s[0] === 'click') await page.mouse.click(xs[i], y);
          else await page.keyboard.press(s[0]);
        }
        const saved = page.waitForResponse((res) => res.url().endsWith('/bridge/save_clip_settings'));
        await page.getByRole('button', { name: 'Save', exact: true }).click();
        await saved;
        await page.waitForSelector('[data-testid="clip-settings"]', { state: 'detached' });
        const editor = (await call('get_clip_editor_draft', { slot: r.slot })).result.editor;
        assert.ok(Math.abs(editor.in_marker_secs - r.in) < 0.1, `slot ${r.slot} in: ${editor.in_marker_secs}`);
        assert.ok(Math.abs(editor.out_marker_secs - r.out) < 0.1, `slot ${r.slot} out: ${editor.out_marker_secs}`);
      }
    } finally {
      await page.unroute('**/bridge/get_editor_preview_status', slow);
    }
  });

  it('a trimmed clip opens on its whole file again, and its Out point goes out to the end of the file', async () => {
    writeSwellWav(join(dir, 'Short.wav'), 8);
    const slot = 4;
    const empty = await call('copy_button_data', { slot });
    const pasted = await call('paste_button_data', {
      slot,
      data: { ...empty.result, file_path: join(dir, 'Short.wav'), name: 'Short' },
      clip_only: false,
      duration_secs: 8,
    });
    assert.equal(pasted.ok, true, JSON.stringify(pasted));
    await page.waitForFunction((n) => document.querySelector(`[data-slot="${n}"]`)?.textContent?.includes('Short'), slot);
    const open = async () => {
      await page.locator(`[data-slot="${slot}"]`).click({ button: 'right', position: { x: 40, y: 70 } });
      await page.getByRole('menuitem', { name: 'Edit Clip', exact: true }).click();
      await page.waitForSelector('[data-testid="timeline"]');
      const box = await page.locator('[data-testid="timeline"]').boundingBox();
      return box.y + box.height / 2;
    };
    const save = async () => {
      const saved = page.waitForResponse((res) => res.url().endsWith('/bridge/save_clip_settings'));
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      await saved;
      await page.waitForSelector('[data-testid="clip-settings"]', { state: 'detached' });
    };
    const playable = async () => (await call('get_buttons')).result.find((b) => b.index === slot).duration_secs;
    try {
      // In at 1 s and Out at 4.99 s, with a skip over the same range: the slot plays 0.01 s.
      let y = await open();
      assert.equal(await readout('WINDOW'), '0.000s - 8.000s');
      await page.mouse.click(await xAt(1, 8), y);
      await page.keyboard.press('i');
      await page.keyboard.press('u');
      await page.mouse.click(await xAt(4.99, 8), y);
      await page.keyboard.press('o');
      await page.keyboard.press('p');
      await save();
      assert.ok(Math.abs((await playable()) - 0.01) < 0.005, String(await playable()));

      // Opened again, at the window sizes operators use, the timeline is the whole file and
      // every readout shows its whole text.
      for (const [width, height] of [
        [1280, 800],
        [1920, 1080],
      ]) {
        await page.setViewportSize({ width, height });
        y = await open();
        assert.equal(await readout('WINDOW'), '0.000s - 8.000s');
        const cut = await page.$$eval('[data-readout] span:nth-child(2)', (els) => els.filter((e) => e.scrollWidth > e.clientWidth).map((e) => e.textContent));
        assert.deepEqual(cut, [], `cut readouts at ${width} px`);
        // The toolbar (In, Out, Loop, Play) is whole in the tab's visible part, without
        // scrolling, and the card lies below the header.
        const place = await page.evaluate(() => {
          const rect = (sel) => document.querySelector(sel).getBoundingClientRect();
          const bar = rect('[data-testid="editor-toolbar"]');
          const view = rect('[data-testid="clip-settings-content"]');
          return { bar: [bar.top, bar.bottom], view: [view.top, view.bottom], card: rect('[data-testid="clip-settings"] [role="dialog"]').top, header: rect('[data-testid="header"]').bottom };
        });
        assert.ok(place.bar[0] >= place.view[0] && place.bar[1] <= place.view[1], `the toolbar at ${width}×${height}: ${JSON.stringify(place)}`);
        assert.ok(place.card >= place.header, `the card below the header at ${width}×${height}: ${JSON.stringify(place)}`);
        if (width === 1920) break;
        await page.keyboard.press('Escape');
        await page.waitForSelector('[data-testid="clip-settings"]', { state: 'detached' });
      }
      assert.ok(Math.abs((await secs('OUT')) - 4.99) < 0.02, await readout('OUT'));
      // The Out handle is dragged out to the file's end (into the timeline's padding, past the
      // waveform's last pixel).
      const outX = await xAt(await secs('OUT'), 8);
      const endX = (await xAt(8, 8)) + 6;
      await page.mouse.move(outX, y);
      await page.mouse.down();
      await page.mouse.move(outX + 20, y, { steps: 3 });
      await page.mouse.move(endX, y, { steps: 5 });
      await framesDrawn();
      await page.mouse.move(endX + 1, y);
      await page.mouse.up();
      assert.equal(await readout('OUT'), '8.000s');
      await save();
      const editor = (await call('get_clip_editor_draft', { slot })).result.editor;
      assert.equal(editor.out_marker_secs, 8);
      assert.ok(Math.abs((await playable()) - (8 - 1 - 3.99)) < 0.02, String(await playable()));
    } finally {
      await page.setViewportSize({ width: 1400, height: 900 });
    }
  });

  it('closes by Escape from a field and by the backdrop, not by a drag released over it, and the keyboard works after', async () => {
    // Escape typed inside a field with an unsaved edit asks first (it used to drop the edit at
    // once); Escape on the question keeps editing, and Discard drops the edit.
    await openEditor();
    await page.locator('[data-tab-label="General"]').click();
    const name = page.locator('[data-testid="clip-name"]');
    await name.click();
    await page.keyboard.press('End');
    await page.keyboard.type(' Changed', { delay: 30 });
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="discard-edits-confirm"]');
    assert.equal(await page.locator('[data-testid="clip-settings"]').count(), 1);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="discard-edits-confirm"]', { state: 'detached' });
    assert.equal(await name.inputValue(), 'Bed Changed');
    await page.keyboard.press('Escape');
    await page.locator('[data-testid="discard-edits-confirm"]').getByRole('button', { name: 'Discard' }).click();
    await page.waitForSelector('[data-testid="clip-settings"]', { state: 'detached' });
    await shortcutWorks('Escape in the name field');
    assert.equal((await call('get_buttons')).result.find((b) => b.index === 0).name, 'Bed');

    // A handle dragged past the card's edge and released over the backdrop keeps the dialog.
    await openEditor();
    const box = await page.locator('[data-testid="timeline"]').boundingBox();
    const y = box.y + box.height / 2;
    const inX = await xAt(await secs('IN'), 20);
    await page.mouse.move(inX, y);
    await page.mouse.down();
    await page.mouse.move(inX + 20, y, { steps: 3 });
    await page.mouse.move(40, 450, { steps: 5 });
    await page.mouse.up();
    // What the release did is drawn within two frames.
    await framesDrawn();
    assert.equal(await page.locator('[data-testid="clip-settings"]').count(), 1);
    // A click on the backdrop itself is a way out (left of the card: the menu bar stays above
    // it): as Escape, it asks first when the drag moved a point, and Discard closes.
    await page.mouse.click(40, 450);
    const question = page.locator('[data-testid="discard-edits-confirm"]');
    const closedOrAsked = await Promise.race([
      page.waitForSelector('[data-testid="clip-settings"]', { state: 'detached' }).then(() => 'closed'),
      question.waitFor().then(() => 'asked'),
    ]);
    if (closedOrAsked === 'asked') {
      await question.getByRole('button', { name: 'Discard' }).click();
      await page.waitForSelector('[data-testid="clip-settings"]', { state: 'detached' });
    }
    await shortcutWorks('the backdrop');
  });

  it('two pages editing one clip at once: each Save keeps what the other saved, whatever the typing speed', async () => {
    const slot = 2;
    const empty = await call('copy_button_data', { slot });
    const pasted = await call('paste_button_data', {
      slot,
      data: { ...empty.result, file_path: join(dir, 'Bed.wav'), name: 'Jingle' },
      clip_only: false,
      duration_secs: 20,
    });
    assert.equal(pasted.ok, true, JSON.stringify(pasted));
    const other = await browser.context.newPage();
    try {
      await other.setViewportSize({ width: 1400, height: 900 });
      await other.goto(program.url);
      await other.waitForSelector('.clip-grid');
      const open = async (p) => {
        await p.waitForFunction((i) => document.querySelector(`[data-slot="${i}"]`)?.textContent?.includes('Jingle'), slot);
        await p.locator(`[data-slot="${slot}"]`).click({ button: 'right', position: { x: 40, y: 70 } });
        await p.getByRole('menuitem', { name: 'Edit Clip', exact: true }).click();
        await p.waitForSelector('[data-testid="clip-settings"]');
      };
      const saveIn = async (p) => {
        const saved = p.waitForResponse((r) => r.url().endsWith('/bridge/save_clip_settings'));
        await p.locator('[data-testid="clip-settings-save"]').click();
        assert.equal((await (await saved).json()).ok, true);
        await p.waitForSelector('[data-testid="clip-settings"]', { state: 'detached' });
      };
      // Both pages open the dialog on the same clip before either saves.
      await open(page);
      await open(other);

      // This page renames the clip as a person types, and saves.
      await page.bringToFront();
      await page.locator('[data-tab-label="General"]').click();
      await page.locator('[data-testid="clip-name"]').fill('');
      await page.locator('[data-testid="clip-name"]').pressSequentially('Jingle Two', { delay: 120 });
      await saveIn(page);
      // The other page's grid shows the new name while its dialog is still open.
      await other.waitForFunction((i) => document.querySelector(`[data-slot="${i}"]`)?.textContent?.includes('Jingle Two'), slot);

      // The other page, opened before that Save, gives the clip a key as a macro types, and saves.
      await other.bringToFront();
      await other.locator('[data-tab-label="Playback & Audio"]').click();
      await other.locator('[data-testid="shortcut"]').pressSequentially('q', { delay: 0 });
      await saveIn(other);

      // Both edits stand: the second Save did not put back the name its dialog opened with.
      const stored = (await call('get_buttons')).result.find((b) => b.index === slot);
      assert.equal(stored.name, 'Jingle Two');
      assert.equal(stored.shortcut, 'Q');
      await page.waitForFunction((i) => document.querySelector(`[data-slot="${i}"]`)?.textContent?.includes('Jingle Two'), slot);
    } finally {
      await other.close();
    }
  });
});
