// The window in a busy show: while clips play, every snapshot brings new figures for the playing
// clips and the outputs' meters. The page draws again the cards whose slot or clip changed, and
// nothing of the rest: not the other cards, not the header, not the menu bar.
import { options, render, type VNode } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { App, type AppInfo } from '../src/app';
import type { Bridge, BridgeEvent } from '../src/bridge';
import { SNAPSHOT_FRAME_MS } from '../src/snapshot_batch';
import type { CartStatus } from '../src/components/view_format';
import { cart, slot } from './view_fixtures';

// Every component drawn, by name, while the test counts; and the slots of the cards drawn.
const drawn = new Map<string, number>();
const cardsDrawn: number[] = [];
let counting = false;
const before = options.diffed;
options.diffed = (vnode: VNode) => {
  if (counting && typeof vnode.type === 'function') {
    const name = vnode.type.name || 'anonymous';
    drawn.set(name, (drawn.get(name) ?? 0) + 1);
    if (name === 'ClipCard') cardsDrawn.push((vnode.props as { slot?: { index: number } }).slot?.index ?? -1);
  }
  before?.(vnode);
};

function showBridge() {
  let push: (e: BridgeEvent) => void = () => {};
  const bridge = {
    token: 'x',
    async call() {
      return null;
    },
    applied() {},
    listen(onEvent: (e: BridgeEvent) => void) {
      push = onEvent;
      return new Promise<void>(() => {});
    },
  };
  return {
    bridge: bridge as unknown as Bridge,
    send: async (data: Record<string, unknown>) => {
      await act(() => push({ event: 'snapshot', data } as BridgeEvent));
      await act(() => new Promise((r) => setTimeout(r, SNAPSHOT_FRAME_MS + 1)));
    },
  };
}

const info: AppInfo = { title: 't', version: '0.7.6', headless: true, initial: {} };
const session = { project_name: 'Show', current_page: 0, total_pages: 1, gangs: [], playlists: [], timecode_display: '10:20:30.00' };
const buttons = () => Array.from({ length: 24 }, (_, i) => slot(i, { name: `Clip ${i + 1}`, file_path: `/m/${i}.wav`, duration_secs: 10, output_letter: 0 }));
const playing = (index: number, left: number): CartStatus =>
  cart({ button_index: index, button_name: `Clip ${index + 1}`, elapsed_secs: 10 - left, remaining_secs: left, phase_countdown_secs: left });
const levels = (v: number) => [{ peak: v, rms: v / 2 }, { peak: v, rms: v / 2 }];
// A patch that moves one playing clip (item `item` of the playing list) on to `left` seconds.
const moveCart = (item: number, count: number, left: number) => ({
  a: [[item, { o: { elapsed_secs: [10 - left], remaining_secs: [left], phase_countdown_secs: [left] } }]],
  n: count,
});

const cardText = (index: number) => document.querySelector(`[data-slot="${index}"]`)!.textContent ?? '';
const cardClass = (index: number) => document.querySelector(`[data-slot="${index}"]`)!.getAttribute('class') ?? '';

let root: HTMLElement;
beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
  root = document.getElementById('root')!;
});
afterEach(() => {
  counting = false;
  drawn.clear();
  cardsDrawn.length = 0;
  render(null, root);
});

async function busyShow() {
  const f = showBridge();
  await act(() => render(<App bridge={f.bridge} info={info} />, root));
  await f.send({
    session_info: session,
    buttons: buttons(),
    active_carts: [playing(2, 8), playing(5, 4)],
    cart_statuses: [],
    output_levels: levels(0.5),
    output_views: [],
    timecode_display: '10:20:30.00',
    snapshot_seq: 1,
  });
  expect(document.querySelectorAll('[data-slot]')).toHaveLength(24);
  expect(cardText(2)).toContain('00:08');
  expect(cardText(5)).toContain('00:04');
  return f;
}

describe('the window in a busy show', () => {
  it('a snapshot that moves one playing clip draws that card alone, and neither header nor menu bar', async () => {
    const f = await busyShow();
    counting = true; (globalThis as any).__trace = true;
    await f.send({ patches: { active_carts: moveCart(0, 2, 7), output_levels: { a: [[0, { o: { peak: [0.7] } }]], n: 2 } }, snapshot_seq: 2 });
    counting = false;

    expect(cardText(2)).toContain('00:07');
    expect(cardText(5)).toContain('00:04');
    expect(cardsDrawn).toEqual([2]);
    for (const name of ['App', 'Header', 'HeaderRightContent', 'ProjectSwitcher', 'MenuBar', 'NewerCopiesOffer', 'EmptyContent']) expect(drawn.get(name), name).toBeUndefined();
  });

  it("a playing card's time keeps moving, while a clip starts and another ends", async () => {
    const f = await busyShow();
    counting = true;
    for (const left of [7, 6, 5]) {
      cardsDrawn.length = 0;
      await f.send({ patches: { active_carts: moveCart(0, 2, left) }, snapshot_seq: 10 - left });
      expect(cardText(2)).toContain(`00:0${left}`);
      expect(cardsDrawn).toEqual([2]);
    }
    expect(cardText(5)).toContain('00:04');

    // Slot 9 starts; slot 5 ends: the list is sent whole again, with new records for every clip.
    cardsDrawn.length = 0;
    await f.send({ active_carts: [playing(2, 5), playing(9, 10)], snapshot_seq: 20 });
    expect(cardClass(9)).toContain('clip-playing');
    expect(cardText(9)).toContain('00:10');
    expect(cardClass(5)).not.toContain('clip-playing');
    expect(cardText(5)).toContain('00:10'); // its duration again
    expect([...cardsDrawn].sort((a, b) => a - b)).toEqual([5, 9]);
  });

  it('slots read again with the same content draw no card; a changed slot or setting draws what it changes', async () => {
    const f = await busyShow();
    counting = true;
    // The page's slots as a read brings them: new records, the same content.
    await f.send({ buttons: buttons(), snapshot_seq: 2 });
    expect(cardsDrawn).toEqual([]);

    const renamed = buttons();
    renamed[7] = { ...renamed[7], name: 'Walk-in' };
    await f.send({ buttons: renamed, snapshot_seq: 3 });
    expect(cardText(7)).toContain('Walk-in');
    expect(cardsDrawn).toEqual([7]);

    // A setting that every card shows reaches every card.
    cardsDrawn.length = 0;
    expect(cardText(0)).toContain('00:10.000');
    await f.send({ time_display_resolution: 2, snapshot_seq: 4 });
    expect(cardText(0)).toContain('00:10.0');
    expect(cardText(0)).not.toContain('00:10.00');
    expect(cardsDrawn).toHaveLength(24);
  });
});
