import { signal } from '@preact/signals';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Bridge, type LinkSign } from '../src/bridge';
import { LinkNotice, RETRY_MS, watchLink } from '../src/components/window/link_notice';
import { EARLIER_START_TEXT, FIRST_LINK, nextLink, STOPPED_TEXT, type Link, type LinkEvent } from '../src/link';

const live = (stream: boolean): Link => ({ kind: 'live', stream });
const STOPPED: Link = { kind: 'stopped' };
const EARLIER: Link = { kind: 'earlier_start' };
const BACK: Link = { kind: 'back' };

describe('whether the program is there', () => {
  it.each<[string, Link, LinkEvent[], Link]>([
    ['a first call that cannot reach the program, before any stream', FIRST_LINK, ['unreachable'], STOPPED],
    ['a failed call while the stream is open waits for the stream', live(false), ['stream_open', 'unreachable'], live(true)],
    ['the stream drops and its retry cannot reach the program', live(true), ['stream_closed', 'unreachable'], STOPPED],
    ['the stream drops and comes back at once', live(true), ['stream_closed', 'stream_open'], live(true)],
    ['an answer while the stream is down is no return', live(true), ['stream_closed', 'answered'], live(false)],
    ['a token the bridge does not know, while live', live(true), ['unknown_token'], EARLIER],
    ['a new token at the old address after a stop', STOPPED, ['unknown_token'], EARLIER],
    ['stopped: still away', STOPPED, ['unreachable', 'stream_closed'], STOPPED],
    // Sent before the program was known to be gone, these may come from it on its way out.
    ['stopped, then an answer to an earlier request', STOPPED, ['answered', 'stream_open'], STOPPED],
    ['stopped, then a question asked since is answered: back', STOPPED, ['asked_and_answered'], BACK],
    ['earlier start, then the program at that address stops', EARLIER, ['unreachable'], STOPPED],
    ['earlier start, then the token is known again', EARLIER, ['answered', 'asked_and_answered'], BACK],
    ['back stays back until the reload', BACK, ['unreachable', 'unknown_token'], BACK],
  ])('%s', (_, from, signs, to) => {
    expect(signs.reduce(nextLink, from)).toEqual(to);
  });

  it('keeps the same object when a sign changes nothing (no redraw)', () => {
    for (const [link, sign] of [
      [live(true), 'stream_open'],
      [live(true), 'unreachable'],
      [live(false), 'answered'],
      [live(true), 'asked_and_answered'],
      [STOPPED, 'unreachable'],
      [EARLIER, 'unknown_token'],
    ] as [Link, LinkEvent][])
      expect(nextLink(link, sign)).toBe(link);
  });
});

describe('the watch on the program', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // A bridge whose probes are counted and answered by the test.
  function watched() {
    const bridge = new Bridge('t');
    const answers: ((sign: LinkSign) => void)[] = [];
    bridge.probe = () => new Promise<LinkSign>((resolve) => answers.push(resolve));
    // Answers the n-th question and lets the watch take the answer in.
    const probes = Object.assign(answers, {
      answer: async (n: number, sign: LinkSign) => {
        answers[n](sign);
        await vi.advanceTimersByTimeAsync(0);
      },
    });
    const reload = vi.fn();
    const watch = watchLink(bridge, reload);
    return { bridge, probes, reload, watch };
  }

  it('asks nothing while the program is there', async () => {
    const w = watched();
    w.bridge.onSign('stream_open');
    await vi.advanceTimersByTimeAsync(5 * RETRY_MS);
    expect(w.probes).toHaveLength(0);
    w.watch.stop();
  });

  it('asks at once when the stream ends; an answer there keeps the page as it is', async () => {
    const w = watched();
    w.bridge.onSign('stream_open');
    w.bridge.onSign('stream_closed');
    expect(w.probes).toHaveLength(1);
    await w.probes.answer(0, 'answered');
    expect(w.watch.link.value).toEqual(live(false));
    await vi.advanceTimersByTimeAsync(3 * RETRY_MS);
    expect(w.probes).toHaveLength(1);
    expect(w.reload).not.toHaveBeenCalled();
    w.watch.stop();
  });

  it('an answer to a question asked before the program was known to be gone brings nothing back', async () => {
    const w = watched();
    w.bridge.onSign('stream_open');
    w.bridge.onSign('stream_closed');
    // While that question is out, another request finds nothing.
    w.bridge.onSign('unreachable');
    expect(w.watch.link.value).toEqual(STOPPED);
    await w.probes.answer(0, 'answered');
    expect(w.watch.link.value).toEqual(STOPPED);
    expect(w.reload).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(RETRY_MS);
    await w.probes.answer(1, 'answered');
    expect(w.reload).toHaveBeenCalledTimes(1);
    w.watch.stop();
  });

  it('once stopped, asks every second, one question at a time, and reloads when the program answers', async () => {
    const w = watched();
    w.bridge.onSign('stream_open');
    w.bridge.onSign('stream_closed');
    await w.probes.answer(0, 'unreachable');
    expect(w.watch.link.value).toEqual(STOPPED);
    await vi.advanceTimersByTimeAsync(RETRY_MS);
    expect(w.probes).toHaveLength(2);
    // An unanswered question is not asked again over it.
    await vi.advanceTimersByTimeAsync(3 * RETRY_MS);
    expect(w.probes).toHaveLength(2);
    await w.probes.answer(1, 'unreachable');
    await vi.advanceTimersByTimeAsync(RETRY_MS);
    expect(w.probes).toHaveLength(3);
    expect(w.reload).not.toHaveBeenCalled();
    await w.probes.answer(2, 'answered');
    expect(w.reload).toHaveBeenCalledTimes(1);
    // Back: no more questions, no second reload.
    w.bridge.onSign('stream_open');
    await vi.advanceTimersByTimeAsync(3 * RETRY_MS);
    expect(w.probes).toHaveLength(3);
    expect(w.reload).toHaveBeenCalledTimes(1);
    w.watch.stop();
  });

  it('keeps asking while the address is from an earlier start', async () => {
    const w = watched();
    w.bridge.onSign('unknown_token');
    expect(w.watch.link.value).toEqual(EARLIER);
    await vi.advanceTimersByTimeAsync(RETRY_MS);
    await w.probes.answer(0, 'unknown_token');
    await vi.advanceTimersByTimeAsync(RETRY_MS);
    expect(w.probes).toHaveLength(2);
    expect(w.reload).not.toHaveBeenCalled();
    w.watch.stop();
  });
});

describe('the notice', () => {
  let page: HTMLElement;
  let notice: HTMLElement;
  beforeEach(() => {
    document.body.innerHTML = '<div id="root"><button id="under">Under</button></div><div id="notice"></div>';
    page = document.getElementById('root')!;
    notice = document.getElementById('notice')!;
  });
  afterEach(() => render(null, notice));

  const dialog = () => notice.querySelector('[role="alertdialog"]');

  it('while away, covers the page, makes it inert and keeps keys from it; gone once the program is there', async () => {
    const link = signal<Link>(live(true));
    await act(() => render(<LinkNotice link={link} page={page} />, notice));
    expect(dialog()).toBeNull();
    const heard: string[] = [];
    const hear = (e: KeyboardEvent) => heard.push(e.key);
    document.addEventListener('keydown', hear);
    const press = (key: string) => document.body.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));

    press('a');
    expect(heard).toEqual(['a']);
    await act(() => {
      link.value = STOPPED;
    });
    // Named by its text for assistive tools.
    const title = () => document.getElementById(dialog()?.getAttribute('aria-labelledby') ?? '')?.textContent;
    expect(title()).toBe(STOPPED_TEXT);
    expect(page.hasAttribute('inert')).toBe(true);
    press('k');
    press('Escape');
    expect(heard).toEqual(['a']);

    await act(() => {
      link.value = EARLIER;
    });
    expect(title()).toBe(EARLIER_START_TEXT);
    expect(page.hasAttribute('inert')).toBe(true);

    // Until the reload takes the page, it stays covered.
    await act(() => {
      link.value = BACK;
    });
    expect(dialog()).not.toBeNull();
    expect(page.hasAttribute('inert')).toBe(true);

    await act(() => render(null, notice));
    expect(page.hasAttribute('inert')).toBe(false);
    press('b');
    expect(heard).toEqual(['a', 'b']);
    document.removeEventListener('keydown', hear);
  });
});
