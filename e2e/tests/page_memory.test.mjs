import assert from 'node:assert/strict';
import { request } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, it } from '../lib/suite.mjs';
import { openWindow, startShowWithSound, writeWav } from '../lib/program.mjs';

// A busy show does not make the page grow: 20 actions a second (starts and stops of short
// clips from the page's bridge and the HTTP API) while the page draws every pass. After a
// warm-up, the script heap (after a collection), the page's DOM nodes, its event listeners and
// the requests the browser keeps alive stay where they were. QUIBEX_E2E_BUSY_SECONDS runs a
// longer form by hand.

const BUSY_SECONDS = Number(process.env.QUIBEX_E2E_BUSY_SECONDS ?? 20);
const WARM_UP_SECONDS = 8;
const SLOTS = 8;
// Generous: the heap of a page that keeps nothing per snapshot moves by well under a megabyte.
const HEAP_GROWTH_BOUND = 4 * 1024 * 1024;
const NODE_GROWTH_BOUND = 300;
const LISTENER_GROWTH_BOUND = 50;
// The browser's count of loaded resources: a request whose answer is never read stays alive,
// with its loader and buffers, outside the script heap (several a second in a busy show).
const RESOURCE_GROWTH_BOUND = 20;

describe('the page in a busy show', () => {
  let show;
  let program;
  let browser;
  let dir;

  before(async () => {
    show = await startShowWithSound('quibex-e2e-memory-');
    ({ program, browser, dir } = show);
  });

  after(() => show?.stop());

  const post = (name, args) =>
    new Promise((resolve, reject) => {
      const body = JSON.stringify(args);
      const url = new URL(`${program.base}/bridge/${name}`);
      const req = request(
        {
          host: url.hostname,
          port: url.port,
          path: url.pathname,
          method: 'POST',
          headers: { 'X-Quibex-Token': program.token, 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) },
        },
        (res) => {
          let text = '';
          res.on('data', (d) => (text += d));
          res.on('end', () => resolve(JSON.parse(text)));
        },
      );
      req.on('error', reject);
      req.end(body);
    });

  it('keeps its heap, nodes and listeners flat after the warm-up', async () => {
    for (let slot = 0; slot < SLOTS; slot++) {
      const wav = join(dir, `clip-${slot}.wav`);
      writeWav(wav, { secs: 0.5 + slot * 0.25, sample: (i) => Math.sin((2 * Math.PI * (220 + 55 * slot) * i) / 44100) * 2000 });
      const empty = await post('copy_button_data', { slot });
      const pasted = await post('paste_button_data', { slot, data: { ...empty.result, file_path: wav, name: `Clip ${slot}` }, clip_only: false });
      assert.equal(pasted.ok, true, JSON.stringify(pasted));
    }
    const page = await openWindow(browser, program);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('HeapProfiler.enable');
    await cdp.send('Performance.enable');
    const measure = async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      const heap = await cdp.send('Runtime.getHeapUsage');
      const dom = await cdp.send('Memory.getDOMCounters');
      const { metrics } = await cdp.send('Performance.getMetrics');
      const resources = metrics.find((m) => m.name === 'Resources')?.value;
      return { heap: heap.usedSize, nodes: dom.nodes, listeners: dom.jsEventListeners, resources };
    };

    const api = await program.webApi();
    let stop = false;
    let actions = 0;
    let failures = 0;
    const busy = (async () => {
      for (let n = 0; !stop; n++) {
        const slot = n % SLOTS;
        const sent = Date.now();
        const done =
          n % 4 === 3
            ? fetch(`${api}/api/v1/trigger/ID:${String(slot + 1).padStart(3, '0')}`, { method: 'POST' }).then((r) => r.ok)
            : post('play_or_stop_nonblocking_with_source', { slot, source: 'ui' }).then((r) => r.ok);
        if (!(await done.catch(() => false))) failures++;
        actions++;
        await new Promise((r) => setTimeout(r, Math.max(0, 50 - (Date.now() - sent))));
      }
    })();
    try {
      await new Promise((r) => setTimeout(r, WARM_UP_SECONDS * 1000));
      const warm = await measure();
      // The long form says where the page stands every five minutes, to show the curve.
      for (let left = BUSY_SECONDS; left > 0; left -= 300) {
        await new Promise((r) => setTimeout(r, Math.min(left, 300) * 1000));
        if (left > 300) console.log(`page memory after ${BUSY_SECONDS - left + 300} s: ${JSON.stringify({ ...(await measure()), actions, failures })}`);
      }
      const end = await measure();
      const detail = JSON.stringify({ warm, end, actions, failures });
      assert.ok(actions >= (WARM_UP_SECONDS + BUSY_SECONDS) * 10, `too few actions: ${detail}`);
      assert.ok(end.heap - warm.heap < HEAP_GROWTH_BOUND, `the script heap grew: ${detail}`);
      assert.ok(end.nodes - warm.nodes < NODE_GROWTH_BOUND, `the page's nodes grew: ${detail}`);
      assert.ok(end.listeners - warm.listeners < LISTENER_GROWTH_BOUND, `the page's listeners grew: ${detail}`);
      assert.ok(end.resources - warm.resources < RESOURCE_GROWTH_BOUND, `the page's requests stayed alive: ${detail}`);
      console.log(`page memory: ${detail}`);
    } finally {
      stop = true;
      await busy;
      await page.close();
    }
  });
});
