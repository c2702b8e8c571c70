/// <reference types="vite/client" />
// The window at rest: the program sends the clock's new second and, now and then, a status that
// says what it said before. The page then draws the clock's figures and nothing else.
import { options, render, type VNode } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { App, type AppInfo } from '../src/app';
import type { Bridge, BridgeEvent } from '../src/bridge';
import { SNAPSHOT_FRAME_MS } from '../src/snapshot_batch';
import { slot } from './view_fixtures';
import css from '../src/styles.css?raw';

// Every component drawn, by name, while the test counts.
const drawn = new Map<string, number>();
let counting = false;
const before = options.diffed;
options.diffed = (vnode: VNode) => {
  if (counting && typeof vnode.type === 'function') {
    const name = vnode.type.name || 'anonymous';
    drawn.set(name, (drawn.get(name) ?? 0) + 1);
  }
  before?.(vnode);
};

function restingBridge() {
  let push: (e: BridgeEvent) => void = () => {};
  const applied: number[] = [];
  const bridge = {
    token: 'x',
    async call() {
      return null;
    },
    applied(seq: number) {
      applied.push(seq);
    },
    listen(onEvent: (e: BridgeEvent) => void) {
      push = onEvent;
      return new Promise<void>(() => {});
    },
  };
  return {
    bridge: bridge as unknown as Bridge,
    applied,
    send: async (e: BridgeEvent) => {
      await act(() => push(e));
      await act(() => new Promise((r) => setTimeout(r, SNAPSHOT_FRAME_MS + 1)));
    },
  };
}

const info: AppInfo = { title: 't', version: '0.7.6', headless: true, initial: {} };
const status = {
  streamdeck_connected: false,
  streamdeck_app_running: false,
  volume_warning: false,
  missing_devices: [],
  ai_split_status: { slot_index: null, output_slots: [], status_text: '', queued_count: 0, finished_count: 0, is_running: false, progress_percent: 0 },
  conversion_status: { slot_index: null, file_name: '', queued_count: 0, finished_count: 0, is_converting: false, progress_percent: 0 },
};

let root: HTMLElement;
beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
  root = document.getElementById('root')!;
});
afterEach(() => {
  counting = false;
  drawn.clear();
  render(null, root);
});

describe('the window at rest', () => {
  it.each([
    ['an external clock', 'LTC'],
    ['the system clock', 'SYS'],
  ])('with %s, a new second and an unchanged status draw the clock alone', async (_, source) => {
    const f = restingBridge();
    await act(() => render(<App bridge={f.bridge} info={info} />, root));
    const buttons = Array.from({ length: 24 }, (_, i) => slot(i, { name: `Clip ${i + 1}`, file_path: `/m/${i}.wav`, duration_secs: 2 }));
    const session = { project_name: 'Show', timecode_display: '10:20:30.00', timecode_source: source, timecode_effective_source: source };
    await f.send({ event: 'snapshot', data: { session_info: session, buttons, timecode_display: '10:20:30.00', snapshot_seq: 1 } });
    await f.send({ event: 'status', data: status });
    expect(document.querySelectorAll('[data-testid="timecode"]')).toHaveLength(1);

    counting = true;
    for (let n = 1; n <= 5; n++) {
      await f.send({ event: 'snapshot', data: { timecode_display: `10:20:3${n}.00`, snapshot_seq: n + 1 } });
      if (n % 2 === 0) await f.send({ event: 'status', data: status });
    }
    counting = false;

    expect(document.querySelector('[data-testid="timecode"]')!.textContent).toBe('10:20:35.00');
    // Taken: the program may send more.
    expect(f.applied.at(-1)).toBe(6);
    const others = [...drawn.keys()].filter((name) => !['TimecodeClock', 'ClockFigures', 'Fragment'].includes(name));
    expect(others).toEqual([]);
    expect(drawn.get('TimecodeClock')).toBeGreaterThan(0);
    expect(drawn.get('TimecodeClock')).toBeLessThanOrEqual(5);
  });

  it('a snapshot that changes something besides the clock is still drawn', async () => {
    const f = restingBridge();
    await act(() => render(<App bridge={f.bridge} info={info} />, root));
    const session = { project_name: 'Show', timecode_display: '10:20:30.00', timecode_source: 'LTC', timecode_effective_source: 'LTC' };
    await f.send({ event: 'snapshot', data: { session_info: session, buttons: [slot(0, { name: 'Intro', file_path: '/m/a.wav', duration_secs: 2 })], timecode_display: '10:20:30.00', snapshot_seq: 1 } });
    await f.send({ event: 'snapshot', data: { buttons: [slot(0, { name: 'Outro', file_path: '/m/a.wav', duration_secs: 2 })], timecode_display: '10:20:31.00', snapshot_seq: 2 } });
    expect(document.body.textContent).toContain('Outro');
    expect(document.querySelector('[data-testid="timecode"]')!.textContent).toBe('10:20:31.00');
    await f.send({ event: 'status', data: { ...status, streamdeck_app_running: true } });
    expect(document.querySelector('[data-testid="streamdeck-app-warning"]')).not.toBeNull();
  });
});


// An endless animation is drawn for as long as it runs, at rest too (a gradient card, a missing
// file's pulse, a fire-gang's shimmer): each moves in steps, about ten a second at most, so the
// web view draws only when a step changes what is shown.
describe('the endless animations of the stylesheet', () => {
  const keyframes = new Map<string, number>();
  for (const m of css.matchAll(/@keyframes\s+([\w-]+)\s*\{((?:[^{}]*\{[^{}]*\})*)[^{}]*\}/g))
    // The keyframes: each selector of a block ("0%, 100%", "from", "to").
    keyframes.set(m[1], new Set([...m[2].matchAll(/([^{}]+)\{[^{}]*\}/g)].flatMap((k) => k[1].split(',').map((t) => t.trim()))).size);
  const endless = [...css.matchAll(/animation:\s*([\w-]+)\s+([\d.]+)s\s+([^;]*)infinite/g)];

  it('are found', () => {
    expect(endless.length).toBeGreaterThanOrEqual(10);
  });

  it.each(endless.map((m) => [m[1], Number(m[2]), m[3].trim()] as const))('%s (%s s, %s) steps at most ten times a second', (name, secs, timing) => {
    const steps = /^steps\((\d+)(?:,\s*([\w-]+))?\)$/.exec(timing);
    expect(steps, `${name} moves smoothly`).not.toBeNull();
    // Each interval between keyframes takes the steps anew.
    const intervals = Math.max(1, (keyframes.get(name) ?? 2) - 1);
    const changes = intervals * (steps![2] === 'jump-none' ? Number(steps![1]) - 1 : Number(steps![1]));
    expect(changes / secs).toBeLessThanOrEqual(10.5);
  });
});
