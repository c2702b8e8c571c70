// The web controller page as a phone would use it: served by the program's HTTP API on its own
// port, it shows the slots of the current page, fires what is tapped and follows page changes
// made elsewhere.
import assert from 'node:assert/strict';
import { after, before, describe, it } from '../lib/suite.mjs';
import { startBrowser, startProgram, until, within } from '../lib/program.mjs';

describe('the web controller page', () => {
  let program;
  let browser;
  let api;

  const get = async (path) => (await fetch(api + path)).json();
  const post = async (path) => (await fetch(api + path, { method: 'POST' })).json();
  // Edits the show the way the desktop UI does, through the token-guarded bridge.
  const bridge = async (name, args) => {
    const r = await fetch(`${program.base}/bridge/${name}`, {
      method: 'POST',
      body: JSON.stringify(args),
      headers: { 'X-Quibex-Token': program.token },
    });
    return r.json();
  };

  before(async () => {
    // The API listens on the port it was given when it bound, which it names.
    program = await startProgram();
    api = await program.webApi();
    await until(async () => (await get('/api/v1/session')).ok === true, 'the HTTP API');
    browser = await startBrowser();
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  it('shows the slots, fires a tapped slot and follows a page change', async () => {
    // A small layout so the default clips span several pages; slot 0 a stop-all action and a
    // gang whose name is markup, which must come out as text.
    assert.equal((await bridge('set_layout', { layout: 'StreamDeckMini' })).ok, true);
    assert.equal((await bridge('set_button_action_stop_all', { slot: 0 })).ok, true);
    const gangName = '<img src=x onerror="window.__injected=1">';
    assert.equal((await bridge('create_gang', { name: gangName, members: [] })).ok, true);
    const session = (await get('/api/v1/session')).session;
    assert.ok(session.total_pages >= 2, `expected several pages, got ${session.total_pages}`);
    const firstPage = (await get('/api/v1/buttons')).buttons;

    const page = await browser.context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    const offsite = [];
    page.on('request', (r) => {
      if (!r.url().startsWith(api)) offsite.push(r.url());
    });
    await page.goto(api + '/');
    await page.waitForFunction((n) => document.querySelectorAll('#grid .card').length === n, firstPage.length, {
      timeout: 15_000,
    });
    assert.equal(await page.title(), 'Velko | Quibex - Web Controller');

    // One card per slot, in order, keyed by the slot's reference.
    const refs = await page.$$eval('#grid .card', (cs) => cs.map((c) => c.dataset.ref));
    assert.deepEqual(refs, firstPage.map((b) => b.clip_ref));
    assert.match(await page.locator('.card[data-index="0"] .big').innerText(), /STOP\s+ALL/);
    assert.equal(await page.locator('.card[data-index="1"]').innerText().then((t) => t.includes('Add')), true);

    // The gang's stop button carries its name as text; nothing was run from it.
    const stopText = await page.locator('#gang-stops button').first().innerText();
    assert.ok(stopText.includes('Stop ' + gangName), stopText);
    assert.equal(await page.evaluate(() => window.__injected), undefined);

    // The faces are the bundled ones, loaded from the program.
    const fonts = await page.evaluate(async () => {
      await document.fonts.load("24px 'DigitalNumbers'");
      await document.fonts.load("16px 'Material Symbols Rounded'");
      return [document.fonts.check("24px 'DigitalNumbers'"), document.fonts.check("16px 'Material Symbols Rounded'")];
    });
    assert.deepEqual(fonts, [true, true]);

    // A tap fires the slot through the API, which answers for the stop-all event.
    const answer = page.waitForResponse((r) => r.url().includes('/api/v1/trigger/') && r.request().method() === 'POST');
    await page.locator('.card[data-index="0"]').click({ position: { x: 10, y: 30 } });
    const res = await within(answer, 30_000, 'the trigger request');
    assert.equal(res.url(), api + '/api/v1/trigger/EVN%3A000');
    const body = await res.json();
    assert.equal(body.ok, true, JSON.stringify(body));
    assert.equal(body.triggered, 'EVN:000');
    assert.equal(await page.locator('#banner').isHidden(), true);

    // A tap on an empty slot sends nothing: the next tap's trigger is the only one that leaves,
    // and a request from the first tap would have left before it.
    const triggers = [];
    const watch = (r) => {
      if (r.url().includes('/api/v1/trigger/')) triggers.push(r.url());
    };
    page.on('request', watch);
    await page.locator('.card[data-index="1"]').click();
    const again = page.waitForResponse((r) => r.url().includes('/api/v1/trigger/') && r.request().method() === 'POST');
    await page.locator('.card[data-index="0"]').click({ position: { x: 10, y: 30 } });
    await within(again, 30_000, 'the second trigger request');
    page.off('request', watch);
    assert.deepEqual(triggers, [api + '/api/v1/trigger/EVN%3A000']);

    // A page change made through the API reaches the page with the next polls.
    assert.equal((await post('/api/v1/page/1')).ok, true);
    const secondPage = (await get('/api/v1/buttons')).buttons;
    assert.notDeepEqual(secondPage.map((b) => b.clip_ref), refs);
    await page.waitForFunction(
      (want) => [...document.querySelectorAll('#grid .card')].map((c) => c.dataset.ref).join() === want,
      secondPage.map((b) => b.clip_ref).join(),
      { timeout: 30_000 },
    );
    // The page bar comes from a poll of its own.
    await page.waitForFunction(() => document.querySelector('#pages button.current')?.innerText === '2', null, { timeout: 30_000 });

    assert.deepEqual(errors, []);
    assert.deepEqual(offsite, []);
    await page.close();
  });

  it('keeps two controller pages connected at once', async () => {
    // A second browser, so that the two pages share no connection: each page polls three
    // routes twice a second and its browser keeps those connections alive between polls.
    const other = await startBrowser();
    try {
      const pages = [await browser.context.newPage(), await other.context.newPage()];
      for (const page of pages) {
        await page.goto(api + '/');
        await page.waitForFunction(() => document.querySelectorAll('#grid .card').length > 0, null, { timeout: 15_000 });
        // Every failed request is counted by its kind. A poll the page itself gives up after its
        // 1 s (an abort: the program was slow to answer on a loaded machine) shows the banner
        // rightly; a connection refused or dropped (a failure of the fetch itself) or an error
        // answer is what two pages at once must never see.
        await page.evaluate(() => {
          window.__failures = [];
          const plain = window.fetch.bind(window);
          window.fetch = async (...args) => {
            try {
              const res = await plain(...args);
              if (!res.ok) window.__failures.push(`HTTP ${res.status}`);
              return res;
            } catch (e) {
              if (e?.name !== 'AbortError') window.__failures.push(`${e?.name}: ${e?.message}`);
              throw e;
            }
          };
        });
      }
      await new Promise((r) => setTimeout(r, 30_000));
      for (const page of pages) {
        assert.deepEqual(await page.evaluate(() => window.__failures), []);
        // Whatever showed for a slow poll went with the next one answered.
        await page.waitForFunction(() => document.getElementById('banner').hidden, null, { timeout: 30_000 });
        assert.ok((await page.$$('#grid .card')).length > 0);
      }
      for (const page of pages) await page.close();
    } finally {
      await other.close();
    }
  });
});
