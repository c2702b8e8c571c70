import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App, type AppInfo } from '../src/app';
import type { Bridge, BridgeEvent } from '../src/bridge';
import { SNAPSHOT_FRAME_MS } from '../src/snapshot_batch';
import { checkCall } from './contract_fixture';

// A bridge whose commands are recorded and whose pushes the test sends.
function fakeBridge(results: Record<string, unknown> = {}, connect = false) {
  const calls: [string, Record<string, unknown>][] = [];
  let push: (e: BridgeEvent) => void = () => {};
  const bridge = {
    token: 'x',
    async call(name: string, args: Record<string, unknown> = {}) {
      checkCall(name, args);
      calls.push([name, args]);
      if (name in results) {
        if (results[name] instanceof Error) throw results[name];
        return results[name];
      }
      throw new Error(`Unknown command: ${name}`);
    },
    listen(onEvent: (e: BridgeEvent) => void, _signal: AbortSignal, _onDisconnect?: () => void, onConnect?: () => void) {
      push = onEvent;
      if (connect) onConnect?.();
      return new Promise<void>(() => {});
    },
  };
  return {
    bridge: bridge as unknown as Bridge,
    calls,
    // As from a program whose passes are a frame apart or more: each push is taken as it comes.
    send: async (e: BridgeEvent) => {
      await act(() => push(e));
      await act(() => new Promise((r) => setTimeout(r, SNAPSHOT_FRAME_MS + 1)));
    },
    // Pushed at once, however soon after the one before.
    push: (e: BridgeEvent) => act(() => push(e)),
  };
}

const info: AppInfo = { title: 't', version: '0.7.6', headless: true, initial: { notice_message: 'Recovered from backup' } };
const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));
const q = (sel: string) => document.querySelector(sel);

let root: HTMLElement;
beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
  root = document.getElementById('root')!;
});

describe('App', () => {
  it('shows the recovery notice from the first frame; its close forgets it in the program too', async () => {
    const f = fakeBridge({ dismiss_notice: null });
    await act(() => render(<App bridge={f.bridge} info={info} />, root));
    expect(q('[data-testid="notice-banner"]')?.textContent).toContain('Recovered from backup');
    await act(() => (q('[data-testid="notice-banner"] button') as HTMLElement).click());
    await settle();
    expect(q('[data-testid="notice-banner"]')).toBeNull();
    expect(f.calls).toContainEqual(['dismiss_notice', {}]);
  });

  it('a restored database is reported in the green banner with a check mark, not as a warning', async () => {
    const f = fakeBridge({ recover_database: 'Database repaired successfully.', get_buttons: [], get_session_info: {} });
    await act(() => render(<App bridge={f.bridge} info={{ ...info, initial: {} }} />, root));
    await f.send({ event: 'snapshot', data: { pending_save_error: 'Project could not be saved: disk I/O error', save_failures: 1 } });
    const restore = [...document.querySelectorAll('button')].find((b) => b.textContent === 'Restore Database')!;
    await act(() => restore.click());
    await settle();
    expect(q('[data-testid="notice-banner"]')).toBeNull();
    const banner = q('[data-testid="success-banner"]') as HTMLElement;
    expect(banner.textContent).toContain('Database repaired successfully.');
    expect(banner.getAttribute('style')).toContain('#15803d');
    expect(banner.querySelector('.ms')!.textContent!.trim()).toBe('check_circle');
    await act(() => (banner.querySelector('button') as HTMLElement).click());
    expect(q('[data-testid="success-banner"]')).toBeNull();
  });

  it('offers each newer copy of the show; the chosen one is answered in the success banner, a refusal in its own banner', async () => {
    const copies = ['/home/u/Quibex/quibex-recovered-20260101-120000.db', '/home/u/Quibex/quibex.db.bak.20251231_090000'];
    const answer = 'Quibex opens /home/u/Quibex/quibex-recovered-20260101-120000.db at its next start.';
    const f = fakeBridge({ use_newer_copy: new Error('The copy could not be chosen: disk full') });
    await act(() => render(<App bridge={f.bridge} info={{ ...info, initial: { newer_copies: copies } }} />, root));
    const offers = () => [...document.querySelectorAll('[data-testid="newer-copy-offer"]')] as HTMLElement[];
    const useButton = (offer: HTMLElement) => [...offer.querySelectorAll('button')].find((b) => b.textContent === 'Use this copy')!;
    expect(offers().map((o) => o.textContent)).toEqual([expect.stringContaining(copies[0]), expect.stringContaining(copies[1])]);

    // Refused: said in the banner of the copy that was chosen, and the offer stays.
    await act(() => useButton(offers()[1]).click());
    await settle();
    expect(f.calls).toContainEqual(['use_newer_copy', { path: copies[1] }]);
    expect(offers()[1].textContent).toContain('disk full');
    expect(offers()[0].textContent).not.toContain('disk full');

    // Taken: the offer goes and the answer says what happens next.
    const g = fakeBridge({ use_newer_copy: answer });
    render(null, root);
    await act(() => render(<App bridge={g.bridge} info={{ ...info, initial: { newer_copies: copies } }} />, root));
    await act(() => useButton(offers()[0]).click());
    await settle();
    expect(g.calls).toContainEqual(['use_newer_copy', { path: copies[0] }]);
    expect(offers()).toEqual([]);
    expect(q('[data-testid="success-banner"]')?.textContent).toContain(answer);
  });

  it('a dismissed copy is no longer offered; a refused dismissal is said in its banner', async () => {
    const copies = ['/home/u/Quibex/quibex-recovered-20260101-120000.db', '/home/u/Quibex/quibex-recovered-20260102-120000.db'];
    const f = fakeBridge({ dismiss_newer_copy: new Error('The copy could not be dismissed: read-only') });
    await act(() => render(<App bridge={f.bridge} info={{ ...info, initial: { newer_copies: copies } }} />, root));
    const offers = () => [...document.querySelectorAll('[data-testid="newer-copy-offer"]')] as HTMLElement[];
    const dismissButton = (offer: HTMLElement) => [...offer.querySelectorAll('button')].find((b) => b.textContent === 'Dismiss')!;
    await act(() => dismissButton(offers()[0]).click());
    await settle();
    expect(f.calls).toContainEqual(['dismiss_newer_copy', { path: copies[0] }]);
    expect(offers()).toHaveLength(2);
    expect(offers()[0].textContent).toContain('read-only');

    const g = fakeBridge({ dismiss_newer_copy: 'Quibex no longer offers it.' });
    render(null, root);
    await act(() => render(<App bridge={g.bridge} info={{ ...info, initial: { newer_copies: copies } }} />, root));
    await act(() => dismissButton(offers()[1]).click());
    await settle();
    expect(g.calls).toContainEqual(['dismiss_newer_copy', { path: copies[1] }]);
    expect(offers().map((o) => o.textContent)).toEqual([expect.stringContaining(copies[0])]);
  });

  it('a close request opens one confirmation; confirming finalises and shows the closing screen', async () => {
    const f = fakeBridge({ confirm_close: null });
    await act(() => render(<App bridge={f.bridge} info={{ ...info, initial: {} }} />, root));
    const closeEvent = { event: 'event', data: { name: 'close_requested', payload: {} } };
    await f.send(closeEvent);
    await f.send(closeEvent);
    expect(document.querySelectorAll('[data-testid="close-confirm"]').length).toBe(1);
    expect(q('#quibex-app')?.getAttribute('data-modal-open')).toBe('true');
    const confirm = [...document.querySelectorAll('button')].find((b) => b.textContent === 'Close Quibex')!;
    await act(() => confirm.click());
    await settle();
    expect(f.calls.map((c) => c[0])).toEqual(['confirm_close']);
    expect(q('[data-testid="close-confirm"]')).toBeNull();
    expect(q('[data-testid="closing-screen"]')?.textContent).toContain('Saving Database…');
    await f.send(closeEvent);
    expect(q('[data-testid="close-confirm"]')).toBeNull();
  });

  it('the engine snapshot draws the lock-out frame and, in full lock-out, the shield', async () => {
    const f = fakeBridge();
    await act(() => render(<App bridge={f.bridge} info={{ ...info, initial: {} }} />, root));
    await f.send({ event: 'snapshot', data: { lock_out_mode: 'PartialLockOut' } });
    expect(q('[data-testid="lock-out-frame"]')?.getAttribute('style')).toContain('#f97316');
    expect(q('[data-testid="lock-out-shield"]')).toBeNull();
    await f.send({ event: 'snapshot', data: { lock_out_mode: 'FullLockOut' } });
    expect(q('[data-testid="lock-out-frame"]')?.getAttribute('style')).toContain('#dc2626');
    expect(q('[data-testid="lock-out-shield"]')).not.toBeNull();
    await f.send({ event: 'snapshot', data: { lock_out_mode: 'NoLockOut' } });
    expect(q('[data-testid="lock-out-frame"]')).toBeNull();
  });

  it('typed keys reach the shortcut and reference commands', async () => {
    const f = fakeBridge({ play_by_shortcut: false, switch_project_ref: { name: 'Show B' }, get_buttons: [], get_cart_status: [], get_all_active_carts: [] });
    await act(() => render(<App bridge={f.bridge} info={{ ...info, initial: {} }} />, root));
    const rootEl = q('#quibex-app')!;
    for (const key of ['p', 'r', 'j', '0', '0', '3']) {
      await act(() => {
        rootEl.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
      });
      await settle();
    }
    const names = f.calls.map((c) => c[0]);
    expect(names.filter((n) => n === 'play_by_shortcut').length).toBe(5);
    expect(f.calls).toContainEqual(['switch_project_ref', { reference: 'PRJ:003' }]);
    expect(names.slice(-3)).toEqual(['get_buttons', 'get_cart_status', 'get_all_active_carts']);
  });

  it('a key typed into a field of the window is the field\'s: no shortcut acts on it, whatever the field lets through', async () => {
    const f = fakeBridge({ play_by_shortcut: false });
    await act(() => render(<App bridge={f.bridge} info={{ ...info, initial: {} }} />, root));
    const rootEl = q('#quibex-app')!;
    // Fields that do not keep their keys to themselves, placed in the window as a view would.
    const fields = ['<input type="text">', '<input type="number">', '<input>', '<textarea></textarea>', '<select></select>', '<div contenteditable="true"></div>'];
    for (const html of fields) {
      const holder = document.createElement('div');
      holder.innerHTML = html;
      rootEl.appendChild(holder);
      await act(() => {
        holder.firstElementChild!.dispatchEvent(new KeyboardEvent('keydown', { key: '1', bubbles: true }));
      });
      await settle();
      holder.remove();
    }
    expect(f.calls.map((c) => c[0])).not.toContain('play_by_shortcut');
    // A check box holds no text: the window's keys go on working from it.
    const box = document.createElement('input');
    box.type = 'checkbox';
    rootEl.appendChild(box);
    await act(() => {
      box.dispatchEvent(new KeyboardEvent('keydown', { key: '1', bubbles: true }));
    });
    await settle();
    box.remove();
    expect(f.calls).toContainEqual(['play_by_shortcut', { key: '1' }]);
  });

  it('native menu items arrive as events: About opens the about dialog, Quit the confirmation', async () => {
    const f = fakeBridge();
    await act(() => render(<App bridge={f.bridge} info={{ ...info, initial: {} }} />, root));
    await f.send({ event: 'event', data: { name: 'menu', payload: { id: 'mac_about' } } });
    await settle();
    expect(q('[data-testid="about"]')).not.toBeNull();
    await f.send({ event: 'event', data: { name: 'menu', payload: { id: 'mac_quit' } } });
    await settle();
    expect(q('[data-testid="close-confirm"]')).not.toBeNull();
  });

  it('the header draws the snapshot\'s project and clock; the menu bar\'s About and the header\'s lock reach their places', async () => {
    const f = fakeBridge({ set_lock_out_mode: null });
    await act(() => render(<App bridge={f.bridge} info={{ ...info, initial: {} }} />, root));
    await f.send({
      event: 'snapshot',
      data: { session_info: { project_name: 'Evening News', timecode_display: '01:02:03.04', timecode_source: 'SYS', timecode_effective_source: 'SYS' } },
    });
    expect(q('[data-testid="project-switcher"]')?.textContent).toContain('Evening News');
    // The page runs the hundredths on by itself between snapshots.
    expect(q('[data-testid="timecode"]')?.textContent).toMatch(/^01:02:03\.\d\d$/);
    await act(() => (q('[data-menu="help"]') as HTMLElement).click());
    const about = [...document.querySelectorAll('[role="menuitem"]')].find((e) => e.textContent === 'About Quibex') as HTMLElement;
    await act(() => about.click());
    await settle();
    expect(q('[data-testid="about"]')).not.toBeNull();
    await act(() => (q('[data-testid="lock-out"]') as HTMLElement).click());
    await settle();
    expect(f.calls).toContainEqual(['set_lock_out_mode', { mode: 'PartialLockOut' }]);
    expect(q('[data-testid="lock-out-frame"]')).not.toBeNull();
  });

  it('closing the last overlay gives the keyboard focus back to the root; the record dialog does not count', async () => {
    const f = fakeBridge();
    await act(() => render(<App bridge={f.bridge} info={{ ...info, initial: {} }} />, root));
    const rootEl = q('#quibex-app') as HTMLElement;
    const other = document.createElement('button');
    document.body.appendChild(other);
    await f.send({ event: 'event', data: { name: 'menu', payload: { id: 'mac_live_output_view' } } });
    await settle();
    other.focus();
    expect(document.activeElement).toBe(other);
    await f.send({ event: 'event', data: { name: 'menu', payload: { id: 'mac_live_output_view' } } });
    await settle();
    await settle();
    expect(document.activeElement).toBe(rootEl);
  });

  it('alerts raised before the page listened are read at connect; alert events open their places; closes are reported', async () => {
    const missing = [{ path: '/m/gone.wav', used_by: ['Clip "Intro"'] }];
    const f = fakeBridge(
      { get_alerts: { show_missing_media_alert: true, patch_mode_alert_slot: null }, get_missing_media: missing, close_missing_media_alert: null, close_patch_mode_alert: null },
      true,
    );
    await act(() => render(<App bridge={f.bridge} info={{ ...info, initial: {} }} />, root));
    await settle();
    expect(f.calls).toContainEqual(['get_alerts', {}]);
    await settle();
    expect(q('[data-testid="missing-media-alert"]')?.textContent).toContain('1 media file referenced by this project is missing:');
    expect(q('[data-testid="missing-media-alert"]')?.textContent).toContain('Used by: Clip "Intro"');
    await f.send({ event: 'event', data: { name: 'no_output_alert', payload: { slot: 3 } } });
    await f.send({ event: 'event', data: { name: 'no_output_alert', payload: { slot: 7 } } });
    expect(q('[data-testid="patch-mode-alert"]')?.textContent).toContain('Assign an output to clip ID:8 (for example');
    // Opening alerts reports nothing back; their OK closes them and tells the program.
    expect(f.calls.some((c) => c[0].startsWith('close_'))).toBe(false);
    const ok = (id: string) => [...document.querySelectorAll(`[data-testid="${id}"] button`)].find((b) => b.textContent === 'OK') as HTMLElement;
    await act(() => ok('patch-mode-alert').click());
    await act(() => ok('missing-media-alert').click());
    await settle();
    expect(q('[data-testid="patch-mode-alert"]')).toBeNull();
    expect(q('[data-testid="missing-media-alert"]')).toBeNull();
    expect(f.calls.map((c) => c[0]).filter((n) => n.startsWith('close_')).sort()).toEqual(['close_missing_media_alert', 'close_patch_mode_alert']);
  });

  it('says on a banner that another sound system plays than the JACK server that runs, until closed or JACK is used', async () => {
    const f = fakeBridge();
    await act(() => render(<App bridge={f.bridge} info={{ ...info, initial: {} }} />, root));
    const outputs = (notice: string | null) => ({ streams: [], silent_outputs: [], sound_system_notice: notice });
    const fallback = 'The JACK server is running but did not answer within 10 s when Quibex started: Quibex plays through ALSA instead.';
    await f.send({ event: 'snapshot', data: { audio_outputs: outputs(fallback) } });
    expect(q('[data-testid="sound-system-banner"]')?.textContent).toContain('plays through ALSA');
    // Gone once JACK is used.
    await f.send({ event: 'snapshot', data: { audio_outputs: outputs(null) } });
    expect(q('[data-testid="sound-system-banner"]')).toBeNull();
    // Closed, it stays closed for that notice, and comes back for another.
    await f.send({ event: 'snapshot', data: { audio_outputs: outputs(fallback) } });
    await act(() => (q('[data-testid="sound-system-banner"] button') as HTMLElement).click());
    expect(q('[data-testid="sound-system-banner"]')).toBeNull();
    await f.send({ event: 'snapshot', data: { audio_outputs: { ...outputs(fallback), silent_outputs: ['A'] } } });
    expect(q('[data-testid="sound-system-banner"]')).toBeNull();
    await f.send({ event: 'snapshot', data: { audio_outputs: outputs(fallback.replace('ALSA', 'PulseAudio')) } });
    expect(q('[data-testid="sound-system-banner"]')?.textContent).toContain('plays through PulseAudio');
  });

  it('with a menu of the menu bar open, one click on a banner\'s button acts and closes the menu', async () => {
    const f = fakeBridge();
    await act(() => render(<App bridge={f.bridge} info={{ ...info, initial: {} }} />, root));
    await f.send({ event: 'status', data: { missing_devices: [{ label: 'LTC input', name: '/dev/none' }] } });
    const banner = q('[data-testid="devices-banner"]')!;
    expect(banner.closest('[data-testid="banners"]')).not.toBeNull();
    await act(() => (q('[data-menu="file"]') as HTMLElement).click());
    expect(q('[data-testid="menu-dropdown"]')).not.toBeNull();
    const open = [...banner.querySelectorAll('button')].find((b) => b.textContent === 'Open Settings') as HTMLElement;
    await act(() => {
      open.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
      open.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));
      open.click();
    });
    await settle();
    expect(q('[data-testid="menu-dropdown"]')).toBeNull();
    expect(q('[data-testid="preferences-modal"]')).not.toBeNull();
  });

  it('"Fix it" asks the program to raise the devices and keeps the banner only while the problem stays', async () => {
    for (const [answer, shown] of [[false, false], [true, true]] as const) {
      document.body.innerHTML = '<div id="root"></div>';
      root = document.getElementById('root')!;
      const f = fakeBridge({ fix_output_volume: answer });
      await act(() => render(<App bridge={f.bridge} info={{ ...info, initial: {} }} />, root));
      await f.send({ event: 'status', data: { volume_warning: true } });
      const fix = [...document.querySelectorAll('[data-testid="volume-banner"] button')].find((b) => b.textContent === 'Fix it') as HTMLElement;
      await act(() => fix.click());
      await settle();
      expect(f.calls).toContainEqual(['fix_output_volume', {}]);
      expect(q('[data-testid="volume-banner"]') !== null).toBe(shown);
      await act(() => render(null, root));
    }
  });
});

// The engine pass sends about sixty snapshots a second. A page that drew each of them fell
// behind whenever drawing took longer than a pass, and the unread stream piled up in the web
// view without bound.
describe('snapshots that come faster than the page draws', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it('are merged and applied once a frame, the newest of each member winning; a push after them is taken after them', async () => {
    vi.useFakeTimers();
    const f = fakeBridge();
    await act(() => render(<App bridge={f.bridge} info={{ ...info, initial: {} }} />, root));
    const time = (n: number) => `00:00:${String(Math.floor(n / 100)).padStart(2, '0')}.${String(n % 100).padStart(2, '0')}`;
    const summary = (name: string, n: number) => ({ project_name: name, timecode_display: time(n), timecode_source: 'LTC', timecode_effective_source: 'LTC' });
    const clock = () => q('[data-testid="timecode"]')?.textContent;
    const project = () => q('[data-testid="project-switcher"]')?.textContent;

    // The first is applied as it comes.
    await f.push({ event: 'snapshot', data: { session_info: summary('Morning Show', 0), buttons: [] } });
    expect(clock()).toBe(time(0));

    // A burst, a millisecond apart (a stream read after the page fell behind): the summary
    // comes once, in the sixth; the others carry only the clock.
    const shown = new Set<string | null | undefined>();
    const BURST = 48;
    for (let n = 1; n <= BURST; n++) {
      await f.push({ event: 'snapshot', data: n === 6 ? { session_info: summary('Evening Show', n) } : { timecode_display: time(n) } });
      shown.add(clock());
      await act(() => {
        vi.advanceTimersByTime(1);
      });
    }
    // About one state a frame was drawn, never one a snapshot.
    expect(shown.size).toBeLessThanOrEqual(Math.ceil(BURST / SNAPSHOT_FRAME_MS) + 1);

    // The last ones wait for the frame's end; a status pushed meanwhile is taken after them.
    await f.push({ event: 'status', data: {} });
    expect(clock()).toBe(time(BURST));
    expect(project()).toContain('Evening Show');
    await act(() => {
      vi.advanceTimersByTime(SNAPSHOT_FRAME_MS * 2);
    });
    expect(clock()).toBe(time(BURST));
    expect(project()).toContain('Evening Show');
  });
});
