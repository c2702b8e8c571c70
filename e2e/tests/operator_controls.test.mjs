import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, beforeEach, describe, it } from '../lib/suite.mjs';
import { bridgeCall, openWindow, startShowWithSound, until, windowIsIdle, writeSineWav } from '../lib/program.mjs';

// The controls an operator reaches for on air, with the page busy: the header's Stop All takes
// one click whatever menu, panel or dialog is open, a banner's button acts with a menu open, a
// drag drops where it is released, and Escape asks before typed edits are thrown away. Real
// mouse clicks at the control's place (never a click that waits for the control to be free).
describe('the operator controls with the page busy', () => {
  let show;
  let program;
  let page;
  let dir;

  const call = (name, args = {}) => bridgeCall(page, program.token, name, args);
  const result = async (name, args = {}) => {
    const r = await call(name, args);
    assert.equal(r.ok, true, `${name}: ${JSON.stringify(r)}`);
    return r.result;
  };
  const slotName = async (index) => (await result('get_buttons')).find((b) => b.index === index)?.name ?? '';
  const put = async (slot, file, name) => {
    const empty = await result('copy_button_data', { slot });
    await result('paste_button_data', { slot, data: { ...empty, file_path: join(dir, file), name }, clip_only: false });
    await page.waitForFunction(([s, n]) => document.querySelector(`[data-slot="${s}"]`)?.textContent?.includes(n), [slot, name]);
  };
  const centre = async (selector) => {
    const box = await page.locator(selector).first().boundingBox();
    assert.ok(box, `${selector} is on the page`);
    return [box.x + box.width / 2, box.y + box.height / 2];
  };
  // A click where the control is drawn, whatever lies over it.
  const clickAt = async (selector, options = {}) => {
    const [x, y] = await centre(selector);
    await page.mouse.click(x, y, options);
  };
  const playing = () => page.evaluate(() => document.querySelectorAll('.clip-playing').length);
  const play = async (slot) => {
    await result('play_or_stop_nonblocking_with_source', { slot, source: 'ui' });
    await page.waitForFunction((s) => document.querySelector(`[data-slot="${s}"]`)?.classList.contains('clip-playing'), slot, { timeout: 30_000 });
  };
  // Presses Escape until nothing is open over the window.
  const closeAll = async () => {
    for (let i = 0; i < 5; i++) {
      const open = await page.evaluate(
        () =>
          document.getElementById('quibex-app')?.getAttribute('data-modal-open') === 'true' ||
          ['slot-menu', 'cart-menu', 'menu-dropdown'].some((id) => document.querySelector(`[data-testid="${id}"]`)),
      );
      if (!open) break;
      await page.keyboard.press('Escape');
      await page.waitForTimeout(50);
    }
    await windowIsIdle(page);
  };

  before(async () => {
    show = await startShowWithSound('quibex-e2e-operator-');
    ({ program, dir } = show);
    for (const f of ['Bed.wav', 'Source.wav', 'Crossed.wav']) writeSineWav(join(dir, f), 60);
    page = await openWindow(show.browser, program);
    await put(0, 'Bed.wav', 'Bed');
    await put(2, 'Source.wav', 'Source');
    await put(7, 'Crossed.wav', 'Crossed');
  });

  after(() => show?.stop());

  beforeEach(() => closeAll());

  // What opens each overlay with real clicks, and the element that shows it is open.
  const OVERLAYS = [
    ['the slot menu', () => clickAt('[data-slot="4"]', { button: 'right' }), 'slot-menu'],
    ['the cart menu', () => clickAt('[data-testid="cart-strip"] [data-output="A"]', { button: 'right' }), 'cart-menu'],
    ['a menu of the menu bar', () => clickAt('[data-menu="file"]'), 'menu-dropdown'],
    ['the playlist panel', () => clickAt('[title="Show playlist"]'), 'playlist-panel'],
    ['the gang editor', () => clickAt('[title="Show gangs editor"]'), 'gang-editor'],
    [
      'the clip settings dialog',
      async () => {
        await clickAt('[data-slot="7"]', { button: 'right' });
        await page.getByRole('menuitem', { name: 'Edit Clip', exact: true }).click();
      },
      'clip-settings',
    ],
  ];

  it('STOP ALL in the header stops playback with one click whatever menu, panel or dialog is open', async () => {
    for (const [what, open, testid] of OVERLAYS) {
      await play(0);
      await open();
      await page.waitForSelector(`[data-testid="${testid}"]`);
      await clickAt('[data-testid="stop-all"]');
      await page
        .waitForFunction(() => document.querySelectorAll('.clip-playing').length === 0, null, { timeout: 10_000 })
        .catch(async () => assert.fail(`one click on STOP ALL with ${what} open left ${await playing()} clip(s) playing`));
      await closeAll();
    }
  });

  it('the lock-out button and the missing-devices banner take one click with a menu open', async () => {
    // The lock-out button, with the slot menu open: one click turns it on.
    await clickAt('[data-slot="4"]', { button: 'right' });
    await page.waitForSelector('[data-testid="slot-menu"]');
    await clickAt('[data-testid="lock-out"]');
    await page.waitForSelector('[data-testid="lock-out-frame"]');
    for (let i = 0; i < 2; i++) await clickAt('[data-testid="lock-out"]');
    await page.waitForSelector('[data-testid="lock-out-frame"]', { state: 'detached' });
    await until(async () => (await result('get_preferences')).lock_out_mode === 'NoLockOut', 'lock-out off');
    await closeAll();

    // A serial LTC reader that is not there: the banner names it.
    const prefs = await result('get_preferences');
    await result('set_timecode_device_config', { ltc_device_name: '/dev/quibex-no-such-port', ltc_input_mode: 'Serial', mtc_port_name: null });
    const timecode = (source) => ({
      source,
      offset_hundredths: prefs.timecode_offset_hundredths ?? 0,
      fallback_to_system: prefs.timecode_fallback_to_system ?? true,
      color_hex: prefs.timecode_color_hex ?? '#2dd4bf',
      frame_rate: prefs.timecode_frame_rate ?? 25,
    });
    await result('set_timecode_preferences', timecode('Ltc'));
    try {
      await page.waitForSelector('[data-testid="devices-banner"]', { timeout: 30_000 });
      // STOP ALL with the banner shown and a slot menu open.
      await play(0);
      await clickAt('[data-slot="4"]', { button: 'right' });
      await page.waitForSelector('[data-testid="slot-menu"]');
      await clickAt('[data-testid="stop-all"]');
      await page.waitForFunction(() => document.querySelectorAll('.clip-playing').length === 0, null, { timeout: 10_000 });
      // "Open Settings" on the banner, with the slot menu open: one click opens the settings.
      await page.waitForSelector('[data-testid="slot-menu"]');
      await clickAt('[data-testid="devices-banner"] button:has-text("Open Settings")');
      await page.waitForSelector('[data-testid="preferences-modal"]', { timeout: 10_000 });
      assert.equal(await page.locator('[data-testid="slot-menu"]').count(), 0);
      await closeAll();
      // And with each menu of the menu bar open: one click opens the settings, and the menu closes.
      for (const menu of ['file', 'projects', 'clips', 'playlists', 'view', 'layouts', 'help']) {
        await clickAt(`[data-menu="${menu}"]`);
        await page.waitForSelector('[data-testid="menu-dropdown"]');
        await clickAt('[data-testid="devices-banner"] button:has-text("Open Settings")');
        await page
          .waitForSelector('[data-testid="preferences-modal"]', { timeout: 10_000 })
          .catch(() => assert.fail(`one click on "Open Settings" with the ${menu} menu open did not open the settings`));
        assert.equal(await page.locator('[data-testid="menu-dropdown"]').count(), 0, `the ${menu} menu stayed open`);
        await closeAll();
      }
    } finally {
      await result('set_timecode_preferences', timecode(prefs.timecode_source ?? 'SystemClock'));
      await result('set_timecode_device_config', { ltc_device_name: prefs.ltc_device_name ?? null, ltc_input_mode: 'Audio', mtc_port_name: prefs.mtc_port_name ?? null });
    }
    // The banner goes by itself once the reader is no longer asked for; one that stays (another
    // device missing on this machine) is dismissed. A click can meet the banner as it goes.
    const banner = page.locator('[data-testid="devices-banner"]');
    await until(async () => {
      if ((await banner.count()) === 0) return true;
      await banner.locator('button', { hasText: '✕' }).click({ timeout: 1_000 }).catch(() => {});
      return false;
    }, 'the missing-devices banner gone');
  });

  it('a drop lands on the card under the pointer: a reserved card refuses, a release over no card cancels', async () => {
    // Slot 13 waits for a conversion behind a long one: reserved ("Converting…") meanwhile.
    const long = join(dir, 'Long.flac');
    assert.equal(spawnSync('sox', ['-n', '-r', '8000', '-c', '1', long, 'synth', '1800', 'sine', '440']).status, 0);
    const sweep = join(dir, 'Sweep.flac');
    assert.equal(spawnSync('sox', ['-n', '-r', '8000', '-c', '1', sweep, 'synth', '2', 'sine', '440']).status, 0);
    await result('queue_conversion', { slot: 16, path: long });
    await result('queue_conversion', { slot: 12, path: sweep });
    const converting = () => page.evaluate(() => document.querySelector('[data-slot="12"]')?.textContent?.includes('Converting') ?? false);
    await until(converting, 'ID:013 converting');

    const refusals = () => (program.stderr().match(/\[quibex\] Refused to swap reserved slot\(s\)/g) ?? []).length;
    const refusedBefore = refusals();
    // Pressed on a card, moved across others at a hand's pace, released over `release`.
    const drag = async (from, across, release) => {
      const [x0, y0] = await centre(`[data-slot="${from}"]`);
      await page.mouse.move(x0, y0);
      await page.mouse.down();
      for (const [x, y] of [...(await Promise.all(across.map((s) => centre(`[data-slot="${s}"]`)))), await centre(release)])
        await page.mouse.move(x, y, { steps: 8 });
      await page.mouse.up();
    };

    // Across ID:008, released on the converting ID:013: refused with its log line.
    await drag(2, [7], '[data-slot="12"]');
    await until(() => refusals() > refusedBefore, 'the refusal in the log');
    assert.ok(await converting(), 'the conversion still waits');
    // Across ID:008, released over the page bar: nothing.
    await drag(2, [7], 'button[title="Next page"]');
    // Then across the empty ID:010, released on ID:011: the drop lands there. Drops are carried
    // out in order, so once this one shows, the ones before it have been too.
    await drag(7, [9], '[data-slot="10"]');
    await page.waitForFunction(() => document.querySelector('[data-slot="10"]')?.textContent?.includes('Crossed'), null, { timeout: 10_000 });
    assert.equal(await slotName(2), 'Source');
    assert.equal(await slotName(7), '');
    assert.equal(await slotName(9), '');
    assert.equal(await slotName(10), 'Crossed');
    assert.equal(refusals(), refusedBefore + 1);
    // Back where it was, for the tests after this one.
    await drag(10, [], '[data-slot="7"]');
    await page.waitForFunction(() => document.querySelector('[data-slot="7"]')?.textContent?.includes('Crossed'), null, { timeout: 10_000 });
  });

  // A drag ends where its button is let go, wherever that is, and a click after it is a click:
  // Source (ID:003) is pressed, carried across Crossed (ID:008) and let go off the grid, then Bed
  // (ID:001) is clicked. Real mouse moves, at a hand's pace and at a machine's.
  it('a drag let go off the grid ends there: nothing moves, and the next click plays only the card clicked', async () => {
    const ghost = '[data-testid="drag-ghost"]';
    const names = async () => {
      const b = await result('get_buttons');
      return [0, 2, 7].map((i) => b.find((x) => x.index === i)?.name ?? '');
    };
    const SHOW = ['Bed', 'Source', 'Crossed'];
    assert.deepEqual(await names(), SHOW);
    const PACES = [
      ["a person's pace", { steps: 16, pause: 150 }],
      ["a machine's pace", { steps: 1, pause: 0 }],
    ];
    // Pressed on Source, moved off it, across Crossed and on to [x, y]; the button stays down.
    const carry = async ([x, y], { steps, pause }) => {
      const [x0, y0] = await centre('[data-slot="2"]');
      await page.mouse.move(x0, y0);
      await page.mouse.down();
      await page.mouse.move(x0 + 12, y0, { steps: Math.max(2, steps / 4) });
      for (const [tx, ty] of [await centre('[data-slot="7"]'), [x, y]]) {
        await page.mouse.move(tx, ty, { steps });
        if (pause) await page.waitForTimeout(pause);
      }
    };
    const dragShown = (what) => page.waitForSelector(ghost, { timeout: 5_000 }).catch(() => assert.fail(`no drag ${what}`));
    const dragGone = (what) =>
      page.waitForSelector(ghost, { state: 'detached', timeout: 5_000 }).catch(() => assert.fail(`the drag goes on ${what}: its label follows the pointer`));
    // A plain click on Bed plays Bed, and nothing else plays or moves.
    const clickPlaysBedOnly = async (what) => {
      await clickAt('[data-slot="0"]');
      await page
        .waitForFunction(() => document.querySelector('[data-slot="0"]')?.classList.contains('clip-playing'), null, { timeout: 10_000 })
        .catch(async () => assert.fail(`the click on Bed ${what} did not play it; slots now ${JSON.stringify(await names())}`));
      assert.deepEqual(await names(), SHOW, `the click on Bed ${what} moved clips`);
      assert.equal(await playing(), 1, `the click on Bed ${what} started another clip`);
      await clickAt('[data-testid="stop-all"]');
      await page.waitForFunction(() => document.querySelectorAll('.clip-playing').length === 0, null, { timeout: 10_000 });
    };

    const RELEASES = [
      ['over the cart strip', () => centre('[data-testid="cart-strip"] [data-output="A"]')],
      ['over the header', () => centre('[data-testid="header"]')],
      ['over a title of the menu bar', () => centre('[data-menu="clips"]')],
      ['outside the window', async () => [640, -40]],
    ];
    for (const [where, at] of RELEASES)
      for (const [pace, how] of PACES) {
        const what = `after a release ${where} at ${pace}`;
        await carry(await at(), how);
        await dragShown(`${where} at ${pace}`);
        await page.mouse.up();
        await dragGone(what);
        assert.equal(await page.locator('[data-testid="menu-dropdown"]').count(), 0, `a menu opened ${what}`);
        if (how.pause) await page.waitForTimeout(how.pause);
        await clickPlaysBedOnly(what);
      }

    // The window loses the focus in mid-drag (another program takes it, and the release with it):
    // the drag ends then, and the release that comes later over Bed drops nothing.
    for (const [pace, how] of PACES) {
      const what = `after the window lost the focus at ${pace}`;
      await carry(await centre('[data-slot="0"]'), how);
      await dragShown(`over Bed at ${pace}`);
      await page.evaluate(() => window.dispatchEvent(new FocusEvent('blur')));
      await dragGone(what);
      await page.mouse.up();
      await clickPlaysBedOnly(what);
    }

    // Let go over "Next page" before it turns the page (half a second of rest): the page stays.
    // The page notes when the pointer came onto the arrow and when the button went up; a release
    // that a loaded machine delivered late is tried again.
    const turns = [];
    const onRequest = (r) => {
      if (r.url().endsWith('/bridge/set_page')) turns.push(r.url());
    };
    page.on('request', onRequest);
    try {
      for (let attempt = 0; ; attempt++) {
        await page.evaluate(() => {
          const arrow = document.querySelector('button[title="Next page"]');
          window.__arrow = { entered: null, released: null };
          arrow.addEventListener('mouseenter', () => (window.__arrow.entered ??= performance.now()));
          window.addEventListener('mouseup', () => (window.__arrow.released ??= performance.now()), { capture: true, once: true });
        });
        await carry(await centre('button[title="Next page"]'), { steps: 6, pause: 0 });
        await dragShown('over "Next page"');
        await page.mouse.up();
        await dragGone('after a release over "Next page"');
        const { entered, released } = await page.evaluate(() => window.__arrow);
        assert.ok(entered !== null && released !== null, 'the pointer reached the arrow and let go there');
        // Twice the half second by the page's own clock: a turn armed by the drag is due before.
        await page.evaluate(() => new Promise((r) => setTimeout(r, 1000)));
        if (released - entered >= 400 && attempt < 4) {
          await result('set_page', { page: 0 });
          await page.waitForSelector('[data-slot="0"]');
          turns.length = 0;
          continue;
        }
        assert.ok(released - entered < 500, `the release came ${released - entered} ms after the arrow was reached`);
        break;
      }
      assert.deepEqual(turns, [], 'the page turned after the drag had ended');
      assert.equal((await result('get_session_info')).current_page, 0);
      await clickPlaysBedOnly('after a release over "Next page"');
    } finally {
      page.off('request', onRequest);
    }
  });

  it('a nested menu of a card on the bottom row stays inside the window', async () => {
    // The bottom row's last card: the menu, its "Add Action" list and that list's "Stop Output" list.
    const last = await page.evaluate(() => Math.max(...[...document.querySelectorAll('[data-slot]')].map((c) => Number(c.getAttribute('data-slot')))));
    await clickAt(`[data-slot="${last}"]`, { button: 'right' });
    await page.waitForSelector('[data-testid="slot-menu"]');
    const hover = async (selector) => {
      const [x, y] = await centre(selector);
      await page.mouse.move(x, y);
    };
    await hover('[data-submenu="action"] [role="menuitem"]');
    await page.waitForSelector('[data-testid="flyout-action"]');
    await hover('[data-testid="flyout-action"] [role="menuitem"]:has-text("Stop Output")');
    await page.waitForSelector('[data-testid="flyout-stop-output"]');
    const size = page.viewportSize();
    for (const id of ['flyout-action', 'flyout-stop-output']) {
      const box = await page.locator(`[data-testid="${id}"]`).boundingBox();
      assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= size.width && box.y + box.height <= size.height, `${id} at ${JSON.stringify(box)} in ${JSON.stringify(size)}`);
    }
  });

  it('the open playlist dialog shows a track deleted meanwhile as missing', async () => {
    writeSineWav(join(dir, 'Doomed.wav'), 2);
    const session = await result('create_playlist');
    const list = session.playlists[session.playlists.length - 1];
    await result('add_tracks_to_playlist', { playlist_id: list.id, paths: [join(dir, 'Doomed.wav')] });
    await clickAt('[title="Show playlist"]');
    await page.waitForSelector('[data-testid="playlist-panel"]');
    await page.getByRole('tab', { name: list.name, exact: true }).click();
    await page.waitForFunction(() => document.querySelector('[data-role="track-row"]')?.textContent?.includes('Doomed.wav'));
    assert.doesNotMatch(await page.locator('[data-role="track-row"]').textContent(), /missing/);
    // The program looks at its media every 5 s; the dialog follows what it finds.
    rmSync(join(dir, 'Doomed.wav'));
    await page.waitForFunction(() => /missing/.test(document.querySelector('[data-role="track-row"]')?.textContent ?? ''), null, { timeout: 30_000 });
    // The project now misses a file: its alert comes once, over the dialog; it is closed here so
    // that it does not come up in a later test.
    await page.waitForSelector('[data-testid="missing-media-alert"]', { timeout: 30_000 });
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="missing-media-alert"]', { state: 'detached' });
  });

  it('Escape in the gang editor asks before a typed name is dropped, and never stores it', async () => {
    const gang = await result('create_gang', { name: 'Band', members: [] });
    await clickAt('[title="Show gangs editor"]');
    await page.waitForSelector('[data-testid="gang-editor"]');
    const select = page.getByLabel('Gang', { exact: true });
    await select.selectOption(gang.id);
    const name = page.getByLabel('Gang name', { exact: true });
    await page.waitForFunction(() => document.querySelector('#gang-name-input')?.value === 'Band');
    await name.click();
    await page.keyboard.press('End');
    await page.keyboard.type(' Brass', { delay: 30 });
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="discard-edits-confirm"]');
    // Escape on the question keeps editing: the typed text is still there.
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="discard-edits-confirm"]', { state: 'detached' });
    assert.equal(await name.inputValue(), 'Band Brass');
    await page.keyboard.press('Escape');
    await page.locator('[data-testid="discard-edits-confirm"]').getByRole('button', { name: 'Discard' }).click();
    await page.waitForSelector('[data-testid="gang-editor"]', { state: 'detached' });
    // Nothing was stored, then or afterwards.
    await page.waitForTimeout(300);
    assert.equal((await result('get_session_info')).gangs.find((g) => g.id === gang.id)?.name, 'Band');
  });
});
