import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, beforeEach, describe, it } from '../lib/suite.mjs';
import { bridgeCall, openWindow, startBrowser, startProgram, until, windowIsIdle, writeSineWav } from '../lib/program.mjs';

// What the window shows fits it: the Live Output View holds every output inside the window
// with readable labels and the same colours as Preferences, the clock keeps its width while it
// runs, a name too long for its card ends with an ellipsis, and the playlist tabs reach every
// playlist with the selected one in view.
describe('what the window shows fits', () => {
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

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quibex-e2e-fit-'));
    writeSineWav(join(dir, 'Bed.wav'), 4);
    program = await startProgram();
    browser = await startBrowser();
    page = await openWindow(browser, program);
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  beforeEach(async () => {
    await page.setViewportSize({ width: 1280, height: 800 });
    await windowIsIdle(page);
  });

  it('the Live Output View shows every output inside the window, with readable labels and the colours of Preferences', async () => {
    const CASES = [
      ['Six', 6, 1280, 800],
      ['Twelve', 12, 1280, 800],
      ['Six', 6, 1920, 1080],
      ['Twelve', 12, 1600, 900],
    ];
    for (const [count, n, width, height] of CASES) {
      const what = `${n} outputs at ${width}×${height}`;
      await result('set_output_count', { count });
      await page.setViewportSize({ width, height });
      await page.getByTitle('Show Live Output View').click();
      const view = page.locator('[data-testid="live-output-view"]');
      await view.waitFor();
      await page.waitForFunction((k) => document.querySelectorAll('[data-testid="live-output-view"] [data-output]').length === k, n);
      const boxes = await page.evaluate(() =>
        [...document.querySelectorAll('[data-testid="live-output-view"] [data-output]')].map((el) => {
          const r = el.getBoundingClientRect();
          return { letter: el.getAttribute('data-output'), left: r.left, top: r.top, right: r.right, bottom: r.bottom };
        }),
      );
      for (const b of boxes) {
        assert.ok(b.left >= 0 && b.top >= 0 && b.right <= width + 0.5 && b.bottom <= height + 0.5, `${what}: output ${b.letter} at ${JSON.stringify(b)}`);
        assert.ok(b.right - b.left >= 120, `${what}: output ${b.letter} only ${b.right - b.left}px wide`);
      }
      // The meters' channel labels and the loudness figures are large enough to read.
      const sizes = await page.evaluate(() =>
        [...document.querySelectorAll('[data-testid="live-output-view"] [data-role="meter-label"], [data-testid="live-output-view"] [data-role="lufs"] span')].map((el) =>
          parseFloat(getComputedStyle(el).fontSize),
        ),
      );
      assert.ok(sizes.length >= n, `${what}: labels found`);
      assert.ok(Math.min(...sizes) >= 11, `${what}: a label of ${Math.min(...sizes)}px`);
      await page.getByTitle('Hide Live Output View').click();
      await view.waitFor({ state: 'detached' });
    }
    await page.setViewportSize({ width: 1280, height: 800 });

    // Each output letter has one colour: the view's badge and the Preferences' badge agree.
    const viewColours = {};
    await page.getByTitle('Show Live Output View').click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="live-output-view"] [data-output]').length === 12);
    for (const letter of 'ABCDEFGHIJKL') {
      viewColours[letter] = await page.locator(`[data-testid="live-output-view"] [data-output="${letter}"] [data-role="output-letter"]`).evaluate((el) => getComputedStyle(el).color);
    }
    await page.getByTitle('Hide Live Output View').click();
    await page.getByTitle('Settings').click();
    await page.getByRole('button', { name: 'Project', exact: true }).click();
    await page.locator('[data-testid="pref-nav-Play Mode"]').click();
    for (const letter of 'ABCDEFGHIJKL') {
      const colour = await page.locator(`[data-testid="output-row-${letter}"] [data-role="output-letter"]`).evaluate((el) => getComputedStyle(el).color);
      assert.equal(colour, viewColours[letter], `output ${letter}: ${viewColours[letter]} in the Live Output View, ${colour} in Preferences`);
    }
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="preferences-modal"]', { state: 'detached' });
    await result('set_output_count', { count: 'Six' });
  });

  it('the clock keeps its width and its figures their places while it runs for ten seconds', async () => {
    await page.evaluate(() => document.fonts.ready);
    const seen = new Map();
    const end = Date.now() + 10_000;
    let samples = 0;
    while (Date.now() < end) {
      const s = await page.evaluate(() => {
        const clock = document.querySelector('[data-testid="timecode"]');
        const r = clock.getBoundingClientRect();
        // The place of each figure: a range over each character of the clock's text.
        const places = [];
        const walker = document.createTreeWalker(clock, NodeFilter.SHOW_TEXT);
        for (let t = walker.nextNode(); t; t = walker.nextNode()) {
          for (let i = 0; i < t.length; i++) {
            const range = document.createRange();
            range.setStart(t, i);
            range.setEnd(t, i + 1);
            const b = range.getBoundingClientRect();
            places.push(`${b.left.toFixed(1)}+${b.width.toFixed(1)}`);
          }
        }
        return { key: `${r.left.toFixed(1)} ${r.width.toFixed(1)} ${places.join(',')}`, text: clock.textContent };
      });
      if (!seen.has(s.key)) seen.set(s.key, s.text);
      samples++;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(samples > 20, 'the clock was read');
    assert.equal(seen.size, 1, `the clock moved: ${JSON.stringify([...seen])}`);
    // Every figure of the running times is a tabular one.
    const fonts = await page.evaluate(() => getComputedStyle(document.querySelector('[data-testid="timecode"]')).fontVariantNumeric);
    assert.match(fonts, /tabular-nums/);
  });

  it('a name too long for its card ends with an ellipsis and is whole in the tooltip', async () => {
    const long = 'Supercalifragilisticexpialidocious_Extended_Stadium_Mix_Final_Version_Two';
    const spaced = 'The Very Long Opening Theme Of The Evening Show With The Full Orchestra And Choir Reprise Extended';
    const empty = await result('copy_button_data', { slot: 1 });
    const CASES = [
      ['one long word, names wrapped', long, false],
      ['many words, names wrapped', spaced, false],
      ['one long word, names on one line', long, true],
    ];
    for (const [what, name, truncate] of CASES) {
      await result('set_truncate_button_names', { enabled: truncate });
      await result('paste_button_data', { slot: 1, data: { ...empty, file_path: join(dir, 'Bed.wav'), name }, clip_only: false, duration_secs: 4 });
      await page.waitForFunction((n) => document.querySelector('[data-slot="1"]')?.textContent?.includes(n.slice(0, 10)), name);
      await until(async () => (await page.evaluate(() => document.querySelector('[data-slot="1"] [data-role="clip-name"]') !== null)), `${what}: the name shown`, 30_000);
      const fit = await page.evaluate(() => {
        const label = document.querySelector('[data-slot="1"] [data-role="clip-name"]');
        const card = document.querySelector('[data-slot="1"]');
        const s = getComputedStyle(label);
        return {
          cutSideways: label.scrollWidth > label.clientWidth + 1,
          overflowing: label.scrollHeight > label.clientHeight + 1 || label.scrollWidth > label.clientWidth + 1,
          ellipsis: s.textOverflow === 'ellipsis' || (s.webkitLineClamp !== 'none' && s.webkitLineClamp !== '' && label.scrollHeight > label.clientHeight + 1),
          wrapsOnly: s.whiteSpace !== 'nowrap',
          title: card.getAttribute('title'),
        };
      });
      assert.ok(fit.overflowing, `${what}: the name fits, so nothing shows the case`);
      if (fit.wrapsOnly) assert.ok(!fit.cutSideways, `${what}: the name is cut at the card's side`);
      assert.ok(fit.ellipsis, `${what}: no ellipsis`);
      assert.ok(fit.title.includes(name), `${what}: the tooltip "${fit.title}"`);
    }
    await result('set_truncate_button_names', { enabled: false });
    await result('clear_button', { slot: 1 });
  });

  it('the playlist tabs keep the selected one in view and reach every playlist', async () => {
    for (let i = 0; i < 24; i++) await result('create_playlist');
    const names = (await result('get_session_info')).playlists.map((p) => p.name);
    await page.getByTitle('Show playlist').click();
    await page.waitForSelector('[data-testid="playlist-panel"]');
    const inView = (name) =>
      page.evaluate((n) => {
        const tab = [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent === n);
        const list = tab?.closest('[role="tablist"]');
        if (!tab || !list) return false;
        const a = tab.getBoundingClientRect();
        const b = list.getBoundingClientRect();
        return a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
      }, name);
    const selected = () => page.locator('[role="tab"][aria-selected="true"]').textContent();

    // A new playlist at the end: selected and in view.
    await page.getByRole('button', { name: 'New', exact: true }).click();
    await until(async () => (await page.locator('[role="tab"]').count()) === names.length + 1, 'the new tab');
    const made = (await result('get_session_info')).playlists.at(-1).name;
    await until(async () => (await selected()) === made, 'the new tab selected', 30_000);
    await until(() => inView(made), `the new tab "${made}" in view`, 30_000);

    // The first and then the last tab reached with the mouse wheel over the tabs, and clicked.
    const list = page.locator('[role="tablist"]');
    const box = await list.boundingBox();
    for (const [name, dy] of [
      [names[0], -4000],
      [made, 4000],
      [names[11], -1200],
    ]) {
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      for (let i = 0; i < 40 && !(await inView(name)); i++) {
        await page.mouse.wheel(0, Math.sign(dy) * 100);
        await page.waitForTimeout(30);
      }
      assert.ok(await inView(name), `the tab "${name}" reached`);
      await page.getByRole('tab', { name, exact: true }).click();
      await until(async () => (await selected()) === name, `"${name}" selected`, 30_000);
      assert.ok(await inView(name), `the selected tab "${name}" in view`);
    }
    // The arrow keys on the tabs move the selection, which stays in view.
    await page.getByRole('tab', { name: names[11], exact: true }).focus();
    for (let i = 0; i < 12; i++) await page.keyboard.press('ArrowRight');
    await until(async () => (await selected()) === names[23], 'twelve tabs on', 30_000);
    assert.ok(await inView(names[23]), 'the tab reached by the keys in view');

    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="playlist-panel"]', { state: 'detached' });
    for (const p of (await result('get_session_info')).playlists) await result('delete_playlist', { playlist_id: p.id });
  });
});
