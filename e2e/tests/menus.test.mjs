import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, beforeEach, describe, it } from '../lib/suite.mjs';
import { bridgeCall, shortcutReaches, startBrowser, startProgram, until, windowIsIdle, writeWav } from '../lib/program.mjs';

// A mono 16-bit WAV of `secs` seconds of a quiet tone.
const writeSineWav = (path, secs) =>
  writeWav(path, { secs, sample: (i) => Math.sin((2 * Math.PI * 440 * i) / 44100) * 2000 });

describe('the slot menu, its questions and the page file picker in a browser', () => {
  let program;
  let browser;
  let page;
  let dir;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quibex-e2e-menus-'));
    mkdirSync(join(dir, 'Beds'));
    writeSineWav(join(dir, 'Jingle.wav'), 2.3);
    writeFileSync(join(dir, 'notes.txt'), 'not audio');
    program = await startProgram();
    browser = await startBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(program.url);
    await page.waitForSelector('.clip-grid');
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  const call = (name, args = {}) => bridgeCall(page, program.token, name, args);
  const slotRecord = async (index) => (await call('get_buttons')).result.find((b) => b.index === index);
  const row = (label) => page.getByRole('menuitem', { name: label, exact: true });
  const openMenu = async (slot) => {
    await page.locator(`[data-slot="${slot}"]`).click({ button: 'right', position: { x: 40, y: 70 } });
    await page.waitForSelector('[data-testid="slot-menu"]');
  };
  // A shortcut key reaches the program again once nothing is open.
  const shortcutWorks = (what) => shortcutReaches(page, what);
  // Each test starts on the window itself: no menu, question or dialog left open by the one before.
  beforeEach(() => windowIsIdle(page));

  it('loads a WAV through the menu and the page picker, asks the library question, and fills the card', async () => {
    await shortcutWorks('start');
    await openMenu(0);
    await row('Add Clip').click();
    await page.waitForSelector('[data-testid="file-picker"]');
    // The menu went before the file dialog came: nothing stands behind it.
    assert.equal(await page.locator('[data-testid="slot-menu"]').count(), 0, 'the slot menu behind the file dialog');
    await page.locator('[data-testid="picker-path"]').fill(dir);
    await page.locator('[data-testid="picker-path"]').press('Enter');
    await page.waitForSelector('[data-entry="Jingle.wav"]');
    // Folders and matching files only.
    assert.deepEqual(await page.locator('[data-entry]').evaluateAll((els) => els.map((e) => e.getAttribute('data-entry'))), ['Beds', 'Jingle.wav']);
    await page.locator('[data-entry="Jingle.wav"]').click();
    await page.getByRole('button', { name: 'Open', exact: true }).click();
    await page.waitForSelector('[data-testid="library-copy-ask"]');
    assert.match(await page.locator('[data-testid="library-copy-ask"]').textContent(), /Copy Jingle\.wav into the media library\?/);
    await page.getByRole('button', { name: "Don't Copy" }).click();
    // A snapshot taken just before the load may still arrive after it: wait for the card to settle.
    // 2.3 s, measured as a 32-bit float, shows without losing a millisecond.
    await page.waitForFunction(() => {
      const text = document.querySelector('[data-slot="0"]')?.textContent ?? '';
      return text.includes('Jingle') && text.includes('00:02.300');
    });
    assert.equal(await page.locator('[data-testid="slot-menu"]').count(), 0);
    assert.equal((await slotRecord(0)).file_path, join(dir, 'Jingle.wav'));
    await shortcutWorks('the load');
  });

  it('copies a clip and pastes it with the paste options, asking before overwriting a clip', async () => {
    await openMenu(0);
    await row('Copy Clip').click();
    await openMenu(1);
    await row('Paste Clip').click();
    await page.waitForSelector('[data-testid="paste-options"]');
    assert.match(await page.locator('[data-testid="paste-options"]').textContent(), /Paste 'Jingle' into slot 2\?/);
    await page.getByRole('button', { name: 'Copy all attributes of the clip' }).click();
    await page.waitForFunction(() => document.querySelector('[data-slot="1"]')?.textContent?.includes('Jingle'));
    assert.equal((await slotRecord(1)).file_path, join(dir, 'Jingle.wav'));
    await shortcutWorks('the paste');

    // A copy drag onto a clip asks the paste options, then the overwrite question.
    const from = await page.locator('[data-slot="0"]').boundingBox();
    const to = await page.locator('[data-slot="1"]').boundingBox();
    await page.keyboard.down('Shift');
    await page.mouse.move(from.x + 40, from.y + 70);
    await page.mouse.down();
    await page.mouse.move(from.x + 60, from.y + 70, { steps: 4 });
    await page.mouse.move(to.x + 40, to.y + 70, { steps: 8 });
    await page.mouse.up();
    await page.keyboard.up('Shift');
    await page.waitForSelector('[data-testid="paste-options"]');
    await page.getByRole('button', { name: 'Only the clip, no attributes' }).click();
    await page.waitForSelector('[data-testid="overwrite-confirm"]');
    assert.match(await page.locator('[data-testid="overwrite-confirm"]').textContent(), /'Jingle' in slot 2 already contains a clip/);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="overwrite-confirm"]', { state: 'detached' });
    await shortcutWorks('the overwrite question');
  });

  it('turns a clip into a Stop All button after the replace question', async () => {
    await openMenu(1);
    await page.locator('[data-submenu="action"]').hover();
    await row('Stop All').click();
    await page.waitForSelector('[data-testid="gang-replace-confirm"]');
    assert.match(await page.locator('[data-testid="gang-replace-confirm"]').textContent(), /"Jingle" already has audio loaded\. Continuing will change this clip to Stop All\./);
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.waitForFunction(() => document.querySelector('[data-slot="1"]')?.textContent?.includes('STOP'));
    const b = await slotRecord(1);
    assert.equal(b.button_function, 'stop_all');
    assert.equal(b.file_path ?? null, null);
    await shortcutWorks('the replace question');
  });

  it('changes a clip’s level from the quick panel; the engine snapshot carries it', async () => {
    await openMenu(0);
    const input = page.locator('[data-testid="level-input"]');
    await input.evaluate((el) => {
      el.value = '2';
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await page.waitForFunction(() => document.querySelector('[data-testid="level-readout"]')?.textContent === '6.0 dB');
    await until(async () => (await slotRecord(0)).gain === 2, 'the gain in the engine snapshot');
    // The menu stays open for more changes; Escape closes it and the keyboard is back.
    assert.equal(await page.locator('[data-testid="slot-menu"]').count(), 1);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="slot-menu"]', { state: 'detached' });
    await shortcutWorks('the quick panel');
  });

  it('places the slot menu inside the window by its drawn height; a clip\'s Gang list is empty without gangs', async () => {
    // A clip in the grid's bottom row: with a MIDI input chosen, its menu carries the quick
    // actions down to the MIDI learn button, which make it taller than the nominal 420 px.
    const slot = 13;
    await call('set_midi_input_port', { port: 'Studio Keys' });
    const copied = await call('copy_button_data', { slot: 0 });
    assert.equal((await call('paste_button_data', { slot, data: copied.result, clip_only: false, duration_secs: 2.3 })).ok, true);
    await page.waitForFunction((n) => document.querySelector(`[data-slot="${n}"]`)?.textContent?.includes('Jingle'), slot);
    const card = await page.locator(`[data-slot="${slot}"]`).boundingBox();
    await page.mouse.click(card.x + 40, card.y + card.height - 10, { button: 'right' });
    const learnButton = page.locator('[data-testid="slot-menu"] button:has-text("Learn")').last();
    await learnButton.waitFor();
    // Placed once its size is known (the next frame at the latest).
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const menu = await page.locator('[data-testid="slot-menu"]').boundingBox();
    const learn = await learnButton.boundingBox();
    assert.ok(menu.height > 420, `the menu is ${menu.height} px high`);
    assert.ok(menu.y >= 8 && menu.y + menu.height <= 800 - 8 + 0.5, `the menu spans ${menu.y}..${menu.y + menu.height} of 800 px`);
    assert.ok(learn.y + learn.height <= 800, `Learn ends at ${learn.y + learn.height}`);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="slot-menu"]', { state: 'detached' });
    await call('clear_button', { slot });
    await call('set_midi_input_port', { port: null });

    // The Gang list of a clip slot in a project without gangs: an empty panel.
    assert.deepEqual((await call('get_session_info')).result.gangs, []);
    await openMenu(0);
    await page.locator('[data-submenu="gang"]').hover();
    await page.waitForSelector('[data-testid="flyout-gang"]');
    assert.equal((await page.locator('[data-testid="flyout-gang"]').textContent()).trim(), '');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="slot-menu"]', { state: 'detached' });
    await shortcutWorks('the menus');
  });

  it('keeps a card\'s pills apart in the narrow cards of the largest grid: reference, gang and MIDI', async () => {
    const gang = (await call('create_gang', { name: 'Openers', members: [{ button_idx: 0, output_letter: 0 }] })).result;
    await call('set_button_output_letter', { slot: 0, output: 0 });
    const mappings = [
      { id: 'mapping-1', enabled: true, name: null, filter: { kind: 'note_on', channel: 0, number: 60, value: null }, action: { fire_button: 0 } },
    ];
    assert.equal((await call('set_midi_mappings', { mappings })).ok, true);
    try {
      assert.equal((await call('set_layout', { layout: 'StreamDeckXL' })).ok, true);
      const card = page.locator('[data-slot="0"]');
      // Measured once the largest grid is drawn: the pills can show before the cards narrow.
      const narrowed = await page.waitForFunction(() => {
        const el = document.querySelector('[data-slot="0"]');
        return el && el.querySelector('[data-role="midi-pill"]') && el.querySelector('[data-role="gang-pill"]') &&
          el.getBoundingClientRect().width < 170;
      }, undefined, { timeout: 10000 }).then(() => true, () => false);
      const width = (await card.boundingBox()).width;
      assert.ok(narrowed, `a narrow card: ${width} px`);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const ref = await card.locator('[data-role="ref-pill"]').boundingBox();
      const pill = await card.locator('[data-role="gang-pill"]').boundingBox();
      assert.ok(ref.x + ref.width <= pill.x, `the gang pill (${pill.x}) reaches into the reference pill (ends ${ref.x + ref.width})`);
      assert.match(await card.locator('[data-role="gang-pill"]').textContent(), new RegExp(`^${gang.id}$`));
      // A click on the reference pill is the reference pill's.
      const hit = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('[data-role]')?.getAttribute('data-role'), [ref.x + ref.width - 3, ref.y + ref.height / 2]);
      assert.equal(hit, 'ref-pill');
      // The MIDI pill's label is one line.
      const midi = card.locator('[data-role="midi-pill"]');
      assert.match(await midi.textContent(), /C4 · 60/);
      assert.equal(await midi.evaluate((el) => el.querySelectorAll('span')[1].getClientRects().length), 1);
    } finally {
      await call('set_layout', { layout: 'Desktop' });
      await call('set_midi_mappings', { mappings: [] });
      await call('delete_gang', { gang_id: gang.id });
    }
  });

  it('lays the header out without overlap from 1024 px up', async () => {
    for (const width of [1024, 1280, 1600]) {
      await page.setViewportSize({ width, height: 800 });
      // The layout is read once the page has the new width and has drawn a frame with it.
      await page.waitForFunction((w) => window.innerWidth === w, width);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const clock = await page.locator('[data-testid="clock-holder"]').boundingBox();
      const right = await page.locator('[data-testid="header-right"]').boundingBox();
      const left = await page.locator('[data-testid="project-switcher"]').boundingBox();
      assert.ok(clock.x + clock.width <= right.x, `clock overlaps the buttons at ${width} px`);
      assert.ok(left.x + left.width <= clock.x, `project name overlaps the clock at ${width} px`);
      assert.ok(right.x + right.width <= width, `buttons leave the window at ${width} px`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  it('the cart menu and Clear All Clips close by Escape and by their backdrops', async () => {
    await page.locator('[data-testid="cart-strip"] [data-output="B"]').click({ button: 'right' });
    await page.waitForSelector('[data-testid="cart-menu"]');
    assert.match(await page.locator('[data-testid="cart-menu"]').textContent(), /Output B.*ID Output/);
    await page.locator('[data-testid="cart-menu-backdrop"]').click({ position: { x: 5, y: 300 } });
    await page.waitForSelector('[data-testid="cart-menu"]', { state: 'detached' });
    await shortcutWorks('the cart menu');

    await page.locator('[data-menu="clips"]').click();
    await page.getByRole('menuitem', { name: 'Clear All Clips' }).click();
    await page.waitForSelector('[data-testid="clear-all-confirm"]');
    assert.match(await page.locator('[data-testid="clear-all-confirm"]').textContent(), /This empties 2 slots/);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="clear-all-confirm"]', { state: 'detached' });
    assert.equal((await slotRecord(0)).file_path, join(dir, 'Jingle.wav'));
    await shortcutWorks('the Clear All question');
  });
});
