import { signal } from '@preact/signals';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Header } from '../src/components/header/header';
import {
  clockColours,
  headerBarStyle,
  headerIsPortrait,
  lockOutLook,
  nextLockOutMode,
  readAiSplitStatus,
  readConversionStatus,
  readSession,
  splitTimecode,
  stemPillClass,
  stemPillStep,
  stemPillText,
  toggleWrite,
} from '../src/components/header/header_logic';
import { initialUiState, type UiState } from '../src/ui_state';
import { recordingBridge, settle, uiWith } from './view_fixture';

let root: HTMLElement;
beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
  root = document.getElementById('root')!;
});
afterEach(() => {
  render(null, root);
  vi.useRealTimers();
});

const q = (sel: string) => root.querySelector(sel) as HTMLElement | null;
const byTitle = (t: string) => root.querySelector(`[title="${t}"]`) as HTMLElement;
const click = (el: Element, init: MouseEventInit = {}) =>
  act(() => {
    el.dispatchEvent(new MouseEvent('click', { bubbles: true, ...init }));
  });

describe('header layout', () => {
  it.each([
    ['Auto', true, true],
    ['Auto', false, false],
    ['Portrait', false, true],
    ['Landscape', true, false],
    ['', true, false],
    ['portrait', true, false],
  ])('orientation %j with a portrait monitor %s: portrait header %s', (orientation, monitor, portrait) => {
    expect(headerIsPortrait(orientation, monitor)).toBe(portrait);
    const style = headerBarStyle(portrait, 'NoLockOut');
    expect(style).toContain(portrait ? 'flex-direction:column;height:96px;padding:0;' : 'flex-direction:row;height:52px;padding:0 16px;');
  });

  it.each([
    ['FullLockOut', '950'],
    ['PartialLockOut', '950'],
    ['NoLockOut', '950'],
    ['', '950'],
  ])('lock-out %j stacks the bar at %s', (mode, z) => {
    expect(headerBarStyle(false, mode)).toMatch(new RegExp(`^position:relative;z-index:${z};`));
  });

  it('reads a partial or mistyped summary as empty values', () => {
    const s = readSession({ project_name: 7, custom_layouts: [{ name: 'Studio', cols: 4, rows: 2 }, null, 'x'], ltc_locked: 'yes' });
    expect(s.project_name).toBe('');
    expect(s.ltc_locked).toBe(false);
    expect(s.custom_layouts).toEqual([{ name: 'Studio', cols: 4, rows: 2 }]);
    expect(readSession(null).timecode_display).toBe('');
  });

  it('draws the two-row header for a portrait monitor with the clock in the first row', async () => {
    const ui = uiWith({}, { ui_orientation: 'Auto', monitor_is_portrait: true });
    await act(() => render(<Header ui={ui} show_about={signal(false)} bridge={recordingBridge().bridge} />, root));
    const bar = q('[data-testid="header"]')!;
    expect(bar.style.height).toBe('96px');
    const rows = bar.children;
    expect(rows.length).toBe(2);
    expect(rows[0].querySelector('[data-testid="timecode"]')).not.toBeNull();
    expect(rows[1].querySelector('[data-testid="header-right"]')).not.toBeNull();
  });
});

describe('timecode clock', () => {
  it('splits at the first dot only', () => {
    expect(splitTimecode('12:34:56.78')).toEqual({ main: '12:34:56', fraction: '78' });
    expect(splitTimecode('1.2.3')).toEqual({ main: '1', fraction: '2.3' });
    expect(splitTimecode('--:--:--')).toBeNull();
  });

  const base = { timecode_faulty: false, timecode_source: 'SYS', ltc_locked: false, timecode_color_hex: '#abcdef' };
  it.each([
    [{ timecode_faulty: true, timecode_source: 'LTC', ltc_locked: true }, '#ff3b30', '#ef4444'],
    [{ timecode_source: 'LTC', ltc_locked: true }, '#22c55e', '#22c55e'],
    [{ timecode_source: 'LTC', ltc_locked: false }, '#ff3b30', '#ef4444'],
    [{ timecode_source: 'MIDI', ltc_locked: true }, '#abcdef', '#8a8f99'],
    [{ timecode_source: 'SYS' }, '#abcdef', '#8a8f99'],
    [{ timecode_source: 'ltc', ltc_locked: true }, '#abcdef', '#8a8f99'],
  ])('%j gives clock %s and label %s', (patch, clock, label) => {
    expect(clockColours({ ...base, ...patch })).toEqual({ clock, label });
  });

  it('shows the time in three spans, the source in use, and blinks the label while faulty', async () => {
    const ui = uiWith({}, { timecode_faulty: true, timecode_source: 'LTC', timecode_effective_source: 'SYS' });
    const bridge = recordingBridge().bridge;
    await act(() => render(<Header ui={ui} show_about={signal(false)} bridge={bridge} />, root));
    const time = q('[data-testid="timecode"]')!;
    expect([...time.children].map((c) => c.textContent)).toEqual(['12:34:56', '.', '78']);
    expect(time.className).toBe('quibex-timecode-font');
    expect(time.getAttribute('style')).toMatch(/(^|;)\s*color: ?#ff3b30;/);
    const label = q('[data-testid="timecode-source"]')!;
    expect(label.textContent).toBe('SYS');
    expect(label.className).toBe('timecode-faulty');

    await act(() => {
      ui.value = { ...ui.value, session_info: { ...(ui.value.session_info as object), timecode_display: '--', timecode_faulty: false } };
    });
    expect([...q('[data-testid="timecode"]')!.children].map((c) => c.textContent)).toEqual(['--']);
    expect(q('[data-testid="timecode-source"]')!.className).toBe('');
  });

  // At rest the program sends only new seconds: the clock ticks once a second and is drawn only
  // when a new text comes, on any source; the newest text from the stream is shown first.
  it.each(['SYS', 'LTC'])('on %s, shows the program\'s text and draws nothing between its pushes', async (source) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'performance', 'requestAnimationFrame'] });
    try {
      const ui = uiWith({}, { timecode_display: '10:20:30.25', timecode_source: source, timecode_effective_source: source });
      const streamed = signal<string | null>(null);
      await act(() => render(<Header ui={ui} show_about={signal(false)} bridge={recordingBridge().bridge} clock={streamed} />, root));
      const text = () => q('[data-testid="timecode"]')!.textContent;
      expect(text()).toBe('10:20:30.25');
      // Nothing of the clock is drawn again until the program sends a new text.
      const watch = new MutationObserver(() => undefined);
      watch.observe(q('[data-testid="timecode"]')!, { subtree: true, characterData: true, childList: true });
      await act(() => {
        vi.advanceTimersByTime(2000);
      });
      expect(text()).toBe('10:20:30.25');
      expect(watch.takeRecords()).toEqual([]);

      await act(() => {
        streamed.value = '10:20:31.00';
      });
      await act(() => {
        vi.advanceTimersByTime(2000);
      });
      expect(text()).toBe('10:20:31.00');
      // The summary's older copy of the time does not take the clock back.
      await act(() => {
        ui.value = { ...ui.value, session_info: { ...(ui.value.session_info as object), project_name: 'Late' } };
      });
      expect(text()).toBe('10:20:31.00');
      watch.disconnect();
    } finally {
      vi.useRealTimers();
    }
  });

  it("draws the face's unlit segments behind the figures, in the same cell and spans", async () => {
    const ui = uiWith({}, { timecode_display: '16:51:06.41' });
    await act(() => render(<Header ui={ui} show_about={signal(false)} bridge={recordingBridge().bridge} />, root));
    const segments = q('[data-role="clock-segments"]')!;
    expect(segments.getAttribute('aria-hidden')).toBe('true');
    expect([...segments.children].map((c) => c.textContent)).toEqual(['88:88:88', '.', '88']);
    expect(segments.parentElement).toBe(q('[data-testid="timecode"]')!.parentElement);
    for (const el of [segments, q('[data-testid="timecode"]')!]) expect(el.getAttribute('style')).toMatch(/grid-area:\s*1\s*\/\s*1/);
    expect(q('[data-testid="timecode"]')!.getAttribute('style')).toMatch(/font-variant-numeric:\s*tabular-nums/);
  });
});

describe('lock-out', () => {
  it('cycles through the three modes and the looks follow', () => {
    const seen: string[] = [];
    let mode = 'NoLockOut';
    for (let i = 0; i < 3; i++) {
      mode = nextLockOutMode(mode);
      seen.push(mode);
    }
    expect(seen).toEqual(['PartialLockOut', 'FullLockOut', 'NoLockOut']);
    expect(nextLockOutMode('')).toBe('PartialLockOut');
    expect(['NoLockOut', 'PartialLockOut', 'FullLockOut', ''].map((m) => [lockOutLook(m).icon, lockOutLook(m).title])).toEqual([
      ['lock_open', 'Lock Out — click to cycle modes'],
      ['lock', 'Partial Lock Out — click to unlock'],
      ['lock', 'Full Lock Out — click to unlock'],
      ['lock', 'Partial Lock Out — click to unlock'],
    ]);
  });

  it('each click writes the next mode and stores it in the program', async () => {
    const ui = uiWith();
    const f = recordingBridge({ set_lock_out_mode: null });
    await act(() => render(<Header ui={ui} show_about={signal(false)} bridge={f.bridge} />, root));
    for (const expected of ['PartialLockOut', 'FullLockOut', 'NoLockOut']) {
      await click(q('[data-testid="lock-out"]')!);
      expect(ui.value.lock_out_mode).toBe(expected);
    }
    await settle();
    expect(f.calls).toEqual([
      ['set_lock_out_mode', { mode: 'PartialLockOut' }],
      ['set_lock_out_mode', { mode: 'FullLockOut' }],
      ['set_lock_out_mode', { mode: 'NoLockOut' }],
    ]);
  });

  it('a pass from before a click that arrives after its answer does not turn the next click back', async () => {
    const ui = uiWith();
    const f = recordingBridge({ set_lock_out_mode: null });
    await act(() => render(<Header ui={ui} show_about={signal(false)} bridge={f.bridge} />, root));
    await click(q('[data-testid="lock-out"]')!);
    await settle();
    // Answered; then the late pass shows the old mode.
    await act(() => {
      ui.value = { ...ui.value, lock_out_mode: 'NoLockOut' };
    });
    await click(q('[data-testid="lock-out"]')!);
    expect(ui.value.lock_out_mode).toBe('FullLockOut');
    await click(q('[data-testid="lock-out"]')!);
    expect(ui.value.lock_out_mode).toBe('NoLockOut');
    await settle();
    expect(f.calls.map((c) => (c[1] as { mode: string }).mode)).toEqual(['PartialLockOut', 'FullLockOut', 'NoLockOut']);

    // Long after an answer, what a pass shows is the program's mode (changed from elsewhere).
    const now = Date.now();
    const later = vi.spyOn(Date, 'now').mockReturnValue(now + 2500);
    try {
      await act(() => {
        ui.value = { ...ui.value, lock_out_mode: 'FullLockOut' };
      });
      await click(q('[data-testid="lock-out"]')!);
      expect(ui.value.lock_out_mode).toBe('NoLockOut');
    } finally {
      later.mockRestore();
    }
    await settle();
  });

  it('clicks made before the program has taken the first go on from the mode clicked, and arrive in order', async () => {
    const ui = uiWith();
    const held: (() => void)[] = [];
    const sent: string[] = [];
    const f = recordingBridge({
      set_lock_out_mode: (a: Record<string, unknown>) =>
        new Promise<null>((res) => {
          sent.push(String(a.mode));
          held.push(() => res(null));
        }),
    });
    await act(() => render(<Header ui={ui} show_about={signal(false)} bridge={f.bridge} />, root));
    await click(q('[data-testid="lock-out"]')!);
    // A pass from before the click arrives and shows the old mode again.
    await act(() => {
      ui.value = { ...ui.value, lock_out_mode: 'NoLockOut' };
    });
    await click(q('[data-testid="lock-out"]')!);
    expect(ui.value.lock_out_mode).toBe('FullLockOut');
    await settle();
    expect(sent).toEqual(['PartialLockOut']);
    held.shift()!();
    await settle();
    await settle();
    expect(sent).toEqual(['PartialLockOut', 'FullLockOut']);
    held.shift()!();
    await settle();
    // Taken: the next click goes on from what the program shows.
    await click(q('[data-testid="lock-out"]')!);
    expect(ui.value.lock_out_mode).toBe('NoLockOut');
    await settle();
    held.shift()!();
  });

  it.each(['PartialLockOut', 'FullLockOut', ''])(
    'under %j the opening controls do nothing while Stop All, fullscreen and the lock still act',
    async (mode) => {
      const menu = [3, 10, 20] as const;
      const ui = uiWith({ lock_out_mode: mode, context_menu: menu });
      const about = signal(false);
      const f = recordingBridge({ stop_all: null, set_lock_out_mode: null });
      await act(() => render(<Header ui={ui} show_about={about} bridge={f.bridge} />, root));
      const before = ui.value;
      for (const title of ['Switch project', 'Show Live Output View', 'Show playlist', 'Show gangs editor', 'Settings', 'About', 'Audit log viewer'])
        await click(byTitle(title));
      expect(ui.value).toBe(before);
      expect(about.value).toBe(false);

      await click(byTitle('Stop all playing clips (Shift+click force stop)'));
      await click(q('[data-testid="lock-out"]')!);
      expect(f.names()).toEqual(['stop_all', 'set_lock_out_mode']);
    },
  );
});

describe('header buttons', () => {
  it('Playlist leaves an open slot menu open; Live and Gangs close it; the flags toggle', () => {
    const s: UiState = { ...initialUiState(), context_menu: [1, 2, 3], cart_context_menu: [0, 1, 1] };
    expect(toggleWrite(s, 'playlist', false)).toEqual({ show_playlist_panel: true });
    expect(toggleWrite(s, 'live', false)).toEqual({ context_menu: null, cart_context_menu: null, output_context_menu: null, show_live_output: true });
    expect(toggleWrite({ ...s, show_gang_editor: true }, 'gangs', false)).toMatchObject({ context_menu: null, show_gang_editor: false });
    expect(toggleWrite(s, 'live', true)).toBeNull();
  });

  it('opens the dialogs with the menus closed, About through its own flag', async () => {
    const ui = uiWith({ context_menu: [1, 2, 3], output_context_menu: [0, 5, 5] });
    const about = signal(false);
    await act(() => render(<Header ui={ui} show_about={about} bridge={recordingBridge().bridge} />, root));
    await click(byTitle('Settings'));
    expect(ui.value).toMatchObject({ show_preferences: true, notice_message: null, context_menu: null, output_context_menu: null });
    ui.value = { ...ui.value, show_preferences: false };
    // Views this build lacks: a notice instead of a flag that nothing draws.
    ui.value = { ...ui.value, context_menu: [1, 2, 3] };
    await click(byTitle('About'));
    expect(about.value).toBe(true);
    expect(ui.value.context_menu).toBeNull();
    await click(byTitle('Audit log viewer'));
    expect(ui.value.show_audit_log).toBe(true);
    await click(q('[data-testid="project-switcher"]')!);
    expect(ui.value.show_projects).toBe(true);
    await click(byTitle('Show Live Output View'));
    expect(byTitle('Hide Live Output View').getAttribute('style')).toMatch(/(^|;)\s*color: ?#2dd4bf;/);
  });

  it('Stop All stops without force; Shift-click forces', async () => {
    const f = recordingBridge({ stop_all: null, stop_all_force_nonblocking: null });
    await act(() => render(<Header ui={uiWith()} show_about={signal(false)} bridge={f.bridge} />, root));
    const stop = q('[data-testid="stop-all"]')!;
    await click(stop);
    await click(stop, { shiftKey: true });
    expect(f.names()).toEqual(['stop_all', 'stop_all_force_nonblocking']);
  });
});

describe('Stream Deck notice', () => {
  it.each([
    [true, false],
    [false, true],
  ])('"Close it" with the application gone=%s: strip stays=%s', async (gone, stays) => {
    const ui = uiWith({ streamdeck_app_running: true });
    const f = recordingBridge({ kill_elgato: gone });
    await act(() => render(<Header ui={ui} show_about={signal(false)} bridge={f.bridge} />, root));
    const strip = q('[data-testid="streamdeck-app-warning"]')!;
    expect(strip.textContent).toContain('Elgato Stream Deck software is running — close it to let Quibex control the Stream Deck.');
    await click([...strip.querySelectorAll('button')].find((b) => b.textContent?.includes('Close it'))!);
    await act(settle);
    expect(f.names()).toEqual(['kill_elgato']);
    expect(ui.value.streamdeck_app_running).toBe(stays);
    expect(q('[data-testid="streamdeck-app-warning"]') !== null).toBe(stays);
  });

  it('the status square follows the connection', async () => {
    const ui = uiWith({ streamdeck_connected: true });
    await act(() => render(<Header ui={ui} show_about={signal(false)} bridge={recordingBridge().bridge} />, root));
    expect(q('[data-testid="streamdeck-status"]')!.title).toBe('Stream Deck connected');
    await act(() => {
      ui.value = { ...ui.value, streamdeck_connected: false };
    });
    expect(q('[data-testid="streamdeck-status"]')!.title).toBe('Stream Deck disconnected');
  });
});

describe('status pills', () => {
  it('reads the queues as the program sends them', () => {
    expect(readAiSplitStatus({ is_running: true, progress_percent: 40, queued_count: 2, status_text: 'x' })).toEqual({ running: true, percent: 40, queued: 2 });
    expect(readConversionStatus({ is_converting: false, queued_count: 3, progress_percent: 0 })).toEqual({ converting: false, queue_length: 3, percent: 0 });
    expect(readAiSplitStatus(null)).toEqual({ running: false, percent: 0, queued: 0 });
  });

  it.each([
    [{ running: true, percent: 40, queued: 2 }, false, 'Stem 40% +2', 'progress-pulse '],
    [{ running: false, percent: 0, queued: 1 }, false, 'Stem 0% +1', ' '],
    [{ running: true, percent: 75, queued: 0 }, false, 'Stem 75%', 'progress-pulse '],
    [{ running: true, percent: 100, queued: 0 }, true, 'Stem 100%', ' progress-fade'],
  ])('%j fading=%s reads %j with class %j', (a, fading, text, cls) => {
    expect(stemPillText(a)).toBe(text);
    expect(stemPillClass(a.running, fading)).toBe(cls);
  });

  it.each([
    // active, visible, fading → visible, fading, startFade
    [true, false, false, true, false, false],
    [true, true, true, true, false, false],
    [false, false, false, false, false, false],
    [false, true, false, true, true, true],
    [false, true, true, true, true, false],
  ])('step active=%s visible=%s fading=%s', (active, visible, fading, v, f, start) => {
    expect(stemPillStep(active, visible, fading)).toEqual({ visible: v, fading: f, startFade: start });
  });

  it('the Stem pill fades out for 500 ms after the work ends, and new work keeps it', async () => {
    vi.useFakeTimers();
    const ui = uiWith({ ai_split_status: { is_running: true, progress_percent: 40, queued_count: 0 } });
    await act(() => render(<Header ui={ui} show_about={signal(false)} bridge={recordingBridge().bridge} />, root));
    const pill = () => q('[data-testid="stem-pill"]');
    expect(pill()!.className).toBe('progress-pulse ');
    const status = (running: boolean, queued: number) =>
      act(() => {
        ui.value = { ...ui.value, ai_split_status: { is_running: running, progress_percent: 100, queued_count: queued } };
      });
    await status(false, 0);
    expect(pill()!.className).toBe(' progress-fade');
    await act(() => {
      vi.advanceTimersByTime(300);
    });
    await status(false, 1);
    expect(pill()!.className).toBe(' ');
    await act(() => {
      vi.advanceTimersByTime(1000);
    });
    expect(pill()).not.toBeNull();
    await status(false, 0);
    await act(() => {
      vi.advanceTimersByTime(499);
    });
    expect(pill()).not.toBeNull();
    await act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(pill()).toBeNull();
  });

  it('the Stem pill opens the queue unless locked out; the other pills follow their flags', async () => {
    const ui = uiWith({
      ai_split_status: { is_running: false, progress_percent: 0, queued_count: 1 },
      conversion_status: { is_converting: false, queued_count: 3, progress_percent: 0 },
      importing: true,
      import_progress: 42,
      lock_out_mode: 'PartialLockOut',
      context_menu: [1, 1, 1],
    });
    await act(() => render(<Header ui={ui} show_about={signal(false)} bridge={recordingBridge().bridge} />, root));
    expect(q('[data-testid="convert-pill"]')!.textContent).toContain('Converting 0%');
    expect(q('[data-testid="import-pill"]')!.textContent).toContain('Importing Pack 42%');
    expect(q('[data-testid="export-pill"]')).toBeNull();
    await click(q('[data-testid="stem-pill"]')!);
    expect(ui.value.show_stem_queue).toBe(false);
    expect(ui.value.context_menu).not.toBeNull();
    await act(() => {
      ui.value = { ...ui.value, lock_out_mode: 'NoLockOut' };
    });
    await click(q('[data-testid="stem-pill"]')!);
    expect(ui.value).toMatchObject({ show_stem_queue: true, notice_message: null, context_menu: null });
  });
});
