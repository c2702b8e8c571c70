// Every menu and dialog of the window, opened the way an operator opens it, closes by Escape
// and by its backdrop, and afterwards a shortcut key reaches the program again.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it } from 'vitest';
import { App, type AppInfo } from '../src/app';
import type { Bridge, BridgeEvent } from '../src/bridge';
import { SNAPSHOT_FRAME_MS } from '../src/snapshot_batch';
import { checkCall } from './contract_fixture';
import { cart, slot } from './view_fixtures';

const SESSION = {
  project_name: 'Show',
  layout: 'Desktop',
  current_page: 0,
  total_pages: 1,
  gangs: [],
  playlists: [],
  cart_mode: 'Default',
  output_count: 'Six',
  show_cart_strip: true,
};
const BUTTONS = [slot(0, { name: 'Intro', file_path: '/m/intro.wav' }), slot(1), slot(2, { name: 'Bed', file_path: '/m/bed.wav' })];

function fakeBridge() {
  const calls: [string, Record<string, unknown>][] = [];
  let push: (e: BridgeEvent) => void = () => {};
  const answers: Record<string, unknown> = {
    get_buttons: BUTTONS,
    get_audit_log_view: { total: 0, matched: 0, sources: [], rows: [] },
    list_projects: [{ id: 1, slot: 1, project_ref: 'PRJ:001', name: 'Show', asset_file_count: 0, asset_bytes: 0 }],
    get_quick_midi_state: { port_selected: false, bound_label: null },
    get_alerts: { show_missing_media_alert: false, patch_mode_alert_slot: null },
    get_missing_media: [{ path: '/m/gone.wav', used_by: ['Clip "Intro"'] }],
    get_media_library_dir: '/home/op/Documents/Quibex/library',
    list_folder: { path: '/home/op', parent: '/home', entries: [{ name: 'a.mp3', folder: false }], truncated: false },
    import_audio_file: { AskNonWavAction: { path: '/home/op/a.mp3', file_name: 'a.mp3' } },
    copy_button_data: { name: 'Intro' },
    can_paste_to_slot: null,
    count_filled_slots: 2,
    play_by_shortcut: false,
    get_clip_editor_draft: { editor: null, stem_metadata: null, pre_post_actions: { before: [], after: [], marker_rules: [] } },
    get_editor_preview_status: { button: null, playing: false, elapsed_secs: 0 },
    get_preferences: {},
    get_button_timecode_cues: [],
    get_button_midi_mappings_and_learn_status: [[], null],
    get_clip_editor_options: [[], [], ['EVN:000']],
    get_button_waveform: [0.1, 0.5, 0.2],
    stop_editor_preview_for_button: null,
    clear_editor_preview_draft: null,
    get_ai_queue: { running: null, queued: [{ source_slot: 0, target_slots: [1], status_text: 'Queued', error: null, status: 0, progress: 0, source_name: 'Intro' }], history: [] },
  };
  const bridge = {
    token: 'x',
    async call(name: string, args: Record<string, unknown> = {}) {
      checkCall(name, args);
      calls.push([name, args]);
      if (name in answers) return answers[name];
      if (name.startsWith('close_') || name === 'cancel_midi_learn_rebind') return null;
      throw new Error(`Unknown command: ${name}`);
    },
    listen(onEvent: (e: BridgeEvent) => void, _signal: AbortSignal, _d?: () => void, onConnect?: () => void) {
      push = onEvent;
      onConnect?.();
      return new Promise<void>(() => {});
    },
  };
  return {
    bridge: bridge as unknown as Bridge,
    calls,
    answers,
    // As from a program whose passes are a frame apart or more: each push is taken as it comes.
    send: async (e: BridgeEvent) => {
      await act(() => push(e));
      await act(() => new Promise((r) => setTimeout(r, SNAPSHOT_FRAME_MS + 1)));
    },
  };
}

const info: AppInfo = { title: 't', version: '0.7.6', headless: true, initial: {} };
const settle = async () => {
  for (let i = 0; i < 4; i++) await act(() => new Promise((r) => setTimeout(r, 0)));
};
const q = (sel: string) => document.querySelector(sel) as HTMLElement | null;
const byText = (sel: string, text: string) => [...document.querySelectorAll(sel)].find((e) => e.textContent?.trim().endsWith(text)) as HTMLElement;
const contextMenu = (el: Element) => act(() => {
  el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 40, clientY: 40 }));
});
const click = (el: Element) => act(() => {
  el.dispatchEvent(new MouseEvent('click', { bubbles: true }));
});

type F = ReturnType<typeof fakeBridge>;
// How each menu or dialog is opened, and the test id it shows.
const OPENERS: [string, string, (f: F) => Promise<void>][] = [
  ['slot menu', 'slot-menu', async () => contextMenu(q('[data-slot="0"]')!)],
  ['cart menu', 'cart-menu', async () => contextMenu(q('[data-testid="cart-strip"] [data-output="A"]')!)],
  [
    'gang-replace confirmation',
    'gang-replace-confirm',
    async () => {
      await contextMenu(q('[data-slot="0"]')!);
      await click(byText('[role="menuitem"]', 'Clear Clip'));
    },
  ],
  [
    'file picker',
    'file-picker',
    async () => {
      await contextMenu(q('[data-slot="1"]')!);
      await click(byText('[role="menuitem"]', 'Add Clip'));
    },
  ],
  [
    'non-WAV question',
    'non-wav-ask',
    async () => {
      await contextMenu(q('[data-slot="1"]')!);
      await click(byText('[role="menuitem"]', 'Add Clip'));
      await settle();
      await click(q('[data-entry="a.mp3"]')!);
      await click(byText('button', 'Open'));
    },
  ],
  [
    'library-copy question',
    'library-copy-ask',
    async (f) => {
      await contextMenu(q('[data-slot="1"]')!);
      await click(byText('[role="menuitem"]', 'Add Clip'));
      await settle();
      await click(q('[data-entry="a.mp3"]')!);
      await click(byText('button', 'Open'));
      await settle();
      // "Leave as Native" leads on to the library question.
      f.answers.import_audio_file_with_action = { AskLibraryCopy: { path: '/home/op/a.mp3', file_name: 'a.mp3' } };
      await click(byText('button', 'Leave as Native'));
    },
  ],
  [
    'paste options',
    'paste-options',
    async () => {
      await contextMenu(q('[data-slot="0"]')!);
      await click(byText('[role="menuitem"]', 'Copy Clip'));
      await settle();
      await contextMenu(q('[data-slot="1"]')!);
      await click(byText('[role="menuitem"]', 'Paste Clip'));
    },
  ],
  [
    'overwrite confirmation',
    'overwrite-confirm',
    async (f) => {
      await contextMenu(q('[data-slot="0"]')!);
      await click(byText('[role="menuitem"]', 'Copy Clip'));
      await settle();
      await contextMenu(q('[data-slot="1"]')!);
      await click(byText('[role="menuitem"]', 'Paste Clip'));
      await settle();
      // Meanwhile the target got a clip: the chosen paste asks before overwriting it.
      await f.send({ event: 'snapshot', data: { buttons: [BUTTONS[0], slot(1, { name: 'Jingle', file_path: '/m/j.wav' }), BUTTONS[2]] } });
      await click(byText('button', 'Only the clip, no attributes'));
    },
  ],
  [
    'MIDI rebind question',
    'midi-rebind-confirm',
    async (f) =>
      f.send({ event: 'snapshot', data: { pending_midi_rebind: { note_label: 'C4 (ch1)', target_label: 'Intro', current_label: 'Bed' } } }),
  ],
  [
    'Clear All Clips confirmation',
    'clear-all-confirm',
    async () => {
      await click(q('[data-menu="clips"]')!);
      await click(byText('[role="menuitem"]', 'Clear All Clips'));
    },
  ],
  ['missing-media alert', 'missing-media-alert', async (f) => f.send({ event: 'event', data: { name: 'missing_media_alert', payload: {} } })],
  ['no-output alert', 'patch-mode-alert', async (f) => f.send({ event: 'event', data: { name: 'no_output_alert', payload: { slot: 4 } } })],
  ['projects dialog', 'projects-modal', async () => click(q('[data-testid="project-switcher"]')!)],
  ['audit log viewer', 'audit-modal', async () => click(q('[title="Audit log viewer"]')!)],
  [
    'record dialog',
    'record-modal',
    async () => {
      await contextMenu(q('[data-slot="1"]')!);
      await click(byText('[role="menuitem"]', 'Record Clip…'));
    },
  ],
  ['playlist panel', 'playlist-panel', async () => click(byText('button', 'Playlist'))],
  ['gang editor', 'gang-editor', async () => click(byText('button', 'Gangs'))],
  [
    'clip settings dialog',
    'clip-settings',
    async () => {
      await contextMenu(q('[data-slot="0"]')!);
      await click(byText('[role="menuitem"]', 'Edit Clip'));
    },
  ],
  [
    'stem queue dialog',
    'stem-queue',
    async (f) => {
      await f.send({ event: 'status', data: { ai_split_status: { is_running: false, slot_index: null, status_text: 'Queue idle', queued_count: 1, progress_percent: 0 } } });
      await click(q('[data-testid="stem-pill"]')!);
    },
  ],
  [
    'menu bar dropdown',
    'menu-dropdown',
    async () => click(q('[data-menu="file"]')!),
  ],
];

let root: HTMLElement;
beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
  root = document.getElementById('root')!;
});

async function start() {
  const f = fakeBridge();
  await act(() => render(<App bridge={f.bridge} info={info} />, root));
  await f.send({
    event: 'snapshot',
    data: { session_info: SESSION, buttons: BUTTONS, lock_out_mode: 'NoLockOut', cart_statuses: [cart({ letter: 'A', is_active: false })] },
  });
  return f;
}

// A shortcut typed at the window: does it reach the program?
async function shortcutReaches(f: F): Promise<boolean> {
  const before = f.calls.filter((c) => c[0] === 'play_by_shortcut').length;
  const target = (document.activeElement as HTMLElement | null) ?? q('#quibex-app')!;
  await act(() => {
  target.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', bubbles: true }));
});
  await settle();
  return f.calls.filter((c) => c[0] === 'play_by_shortcut').length > before;
}

const pressEscape = () =>
  act(() => {
  ((document.activeElement as HTMLElement | null) ?? document.body).dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
});

describe('no dead ends', () => {
  it.each(OPENERS)('the %s closes on Escape and the keyboard works again', async (_what, testid, open) => {
    const f = await start();
    expect(await shortcutReaches(f)).toBe(true);
    await open(f);
    await settle();
    expect(q(`[data-testid="${testid}"]`)).not.toBeNull();
    await pressEscape();
    await settle();
    expect(q(`[data-testid="${testid}"]`)).toBeNull();
    expect(q('[data-testid$="-backdrop"], [role="dialog"]')).toBeNull();
    expect(await shortcutReaches(f)).toBe(true);
    await act(() => render(null, root));
  });

  it.each(OPENERS.filter(([, id]) => id !== 'menu-dropdown'))('the %s closes on a click of its backdrop', async (_what, testid, open) => {
    const f = await start();
    await open(f);
    await settle();
    const shown = q(`[data-testid="${testid}"]`)!;
    // A menu's backdrop is its sibling; a dialog's backdrop is the dialog's outer element.
    const backdrop = q(`[data-testid="${testid}-backdrop"]`) ?? shown;
    await click(backdrop);
    await settle();
    expect(q(`[data-testid="${testid}"]`)).toBeNull();
    expect(await shortcutReaches(f)).toBe(true);
    await act(() => render(null, root));
  });

  // A handle or slider dragged past the card's edge ends in a click on the backdrop.
  it('a press that began in a dialog card and ended over the backdrop keeps the dialog open', async () => {
    await start();
    await OPENERS.find(([, id]) => id === 'clip-settings')![2](undefined as unknown as F);
    await settle();
    const shown = q('[data-testid="clip-settings"]')!;
    await act(() => {
      q('[data-role="dialog-card"]')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    });
    await click(shown);
    await settle();
    expect(q('[data-testid="clip-settings"]')).not.toBeNull();
    // The next press and click on the backdrop itself cancels as ever.
    await act(() => {
      shown.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    });
    await click(shown);
    await settle();
    expect(q('[data-testid="clip-settings"]')).toBeNull();
    await act(() => render(null, root));
  });

  // The window hears its keys on its root element. A dialog that took the focus gives it back
  // as it goes, not a moment later: a key pressed in between would find no one listening.
  it.each(OPENERS.filter(([, id]) => !['slot-menu', 'cart-menu', 'menu-dropdown'].includes(id)))('the %s hands the keyboard back the moment it closes', async (_what, testid, open) => {
    const f = await start();
    await open(f);
    await settle();
    const inCard = q(`[data-testid="${testid}"] [role="dialog"] button`) ?? q(`[data-testid="${testid}"] [role="dialog"]`)!;
    inCard.focus();
    await pressEscape();
    // Some close after their command answers: promises settle, but no timer has run yet.
    await act(async () => {
      for (let i = 0; i < 20; i++) await Promise.resolve();
    });
    expect(q(`[data-testid="${testid}"]`)).toBeNull();
    expect(document.activeElement).toBe(q('#quibex-app'));
    // The window's own timers end here, not in the next test.
    await settle();
    await act(() => render(null, root));
  });

  // Including a question that follows another in the same moment: the first one's going must
  // not take the focus from the second.
  it.each(OPENERS.filter(([, id]) => !['slot-menu', 'cart-menu', 'menu-dropdown'].includes(id)))('the %s holds the keyboard once open', async (_what, testid, open) => {
    const f = await start();
    await open(f);
    await settle();
    expect(q(`[data-testid="${testid}"] [role="dialog"]`)!.contains(document.activeElement)).toBe(true);
    await act(() => render(null, root));
  });

  it('a key pressed while no element holds the focus still reaches the program', async () => {
    const f = await start();
    (document.activeElement as HTMLElement | null)?.blur();
    expect(document.activeElement).toBe(document.body);
    const before = f.calls.filter((c) => c[0] === 'play_by_shortcut').length;
    await act(() => {
      document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', bubbles: true }));
    });
    expect(f.calls.filter((c) => c[0] === 'play_by_shortcut').length).toBe(before + 1);
    await act(() => render(null, root));
  });
});
