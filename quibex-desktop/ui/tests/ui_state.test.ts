import { describe, expect, it } from 'vitest';
import {
  alertCloses,
  applyAlertEvent,
  applyAlerts,
  applyCloseRequest,
  applyVolumeFix,
  applySnapshot,
  dismissSaveDialog,
  raiseSaveDialog,
  applyStatus,
  anyOverlayOpen,
  backdropShown,
  dataModalOpen,
  initialUiState,
  lockOutFrameStyle,
  missingDevicesText,
  shownClock,
  type EngineSnapshot,
  type UiState,
} from '../src/ui_state';
import { signal } from '@preact/signals';
import { readView, type CallCommand } from '../src/components/view_commands';

const base = () => initialUiState();

describe('initial state', () => {
  it('copies the recovery notice, the updates flag and the display preferences; everything else starts closed', () => {
    const s = initialUiState({ notice_message: 'Restored from backup', updates_unavailable: true, large_menus: true });
    expect(s.notice_message).toBe('Restored from backup');
    expect(s.updates_unavailable).toBe(true);
    expect(s.large_menus).toBe(true);
    expect(s.lock_out_mode).toBe('NoLockOut');
    const flags = Object.entries(s).filter(([, v]) => v === true).map(([k]) => k);
    expect(flags.sort()).toEqual(['large_menus', 'updates_unavailable']);
  });
});

describe('data-modal-open', () => {
  it.each<[string, Partial<UiState>, boolean]>([
    ['nothing open', {}, false],
    ['live output view', { show_live_output: true }, true],
    ['record dialog', { record_slot: 4 }, true],
    ['close confirmation', { show_close_confirm: true }, true],
    ['pack import target', { pending_pack_import: '/x.qpack' }, true],
    ['missing-media alert only', { show_missing_media_alert: true }, false],
    ['recovery dialog only', { db_recovery_notice: 'x' }, false],
    ['context menu only', { context_menu: [0, 1, 1] }, false],
    ['closing', { closing: true }, false],
  ])('%s', (_n, patch, expected) => {
    expect(dataModalOpen({ ...base(), ...patch })).toBe(expected);
  });
});

// The menu bar and the header drop below every backdrop while one is shown (styles.css).
describe('backdrop shown', () => {
  it.each<[string, Partial<UiState>, boolean, boolean]>([
    ['nothing open', {}, false, false],
    ['live output view (the work area)', { show_live_output: true }, false, false],
    ['projects dialog', { show_projects: true }, false, true],
    ['record dialog', { record_slot: 4 }, false, true],
    ['recovery dialog', { db_recovery_notice: 'x' }, false, true],
    ['context menu', { context_menu: [0, 1, 1] }, false, true],
    ['file picker', { file_picker: { id: 1 } as unknown as UiState['file_picker'] }, false, true],
    ['about', {}, true, true],
    ['closing screen', { closing: true }, false, true],
  ])('%s', (_n, patch, about, expected) => {
    expect(backdropShown({ ...base(), ...patch }, about)).toBe(expected);
  });
});

describe('close request', () => {
  it('opens one confirmation however many requests arrive, and none while closing', () => {
    const once = applyCloseRequest(base());
    expect(once.show_close_confirm).toBe(true);
    expect(applyCloseRequest(once)).toBe(once);
    const closing = { ...base(), closing: true };
    expect(applyCloseRequest(closing)).toBe(closing);
    const cancelled = { ...once, show_close_confirm: false };
    expect(applyCloseRequest(cancelled).show_close_confirm).toBe(true);
  });
});

describe("a slot's menu follows its page", () => {
  const page = (current_page: number, layout = 'Desktop') => ({ project_name: 'Gala', current_page, layout, custom_layout_cols: 6, custom_layout_rows: 3 });
  const empty = (index: number) => ({ index, button_function: 'clip', file_path: null, playlist_id: null, gain: 1 });
  const open = (): UiState => ({ ...base(), buttons: [empty(17)], session_info: page(0), context_menu: [17, 40, 40] });
  it.each<[string, EngineSnapshot, boolean]>([
    ['a snapshot of the clock only', { cart_statuses: [] }, true],
    ['the same page and slot sent again', { buttons: [empty(17)], session_info: page(0) }, true],
    ["the slot's level changed", { buttons: [{ ...empty(17), gain: 0.5 }] }, true],
    ['the page turned from the API', { buttons: [empty(18)], session_info: page(1) }, false],
    ['the page turned, the slot list not sent yet', { session_info: page(1) }, false],
    ['another layout', { session_info: page(0, 'Desktop43') }, false],
    ['a clip loaded into the slot', { buttons: [{ ...empty(17), file_path: '/m/a.wav' }] }, false],
    ['the slot made a playlist', { buttons: [{ ...empty(17), playlist_id: 3 }] }, false],
    ['the slot made an action', { buttons: [{ ...empty(17), button_function: 'stop_all' }] }, false],
  ])('%s: open %s', (_what, snap, stays) => {
    expect(applySnapshot(open(), snap).state.context_menu !== null).toBe(stays);
  });
});

describe('engine snapshot', () => {
  it('keeps the last slot list and project summary while snapshots leave them out', () => {
    const buttons = [{ name: 'Walk-in' }];
    const session_info = { project_name: 'Gala' };
    let s = applySnapshot(base(), { buttons, session_info, cart_statuses: [] }).state;
    s = applySnapshot(s, { cart_statuses: [{ slot: 1 }] }).state;
    expect(s.buttons).toEqual(buttons);
    expect(s.session_info).toEqual(session_info);
    expect(s.cart_statuses).toEqual([{ slot: 1 }]);
    s = applySnapshot(s, { buttons: [] }).state;
    expect(s.buttons).toEqual([]);
    expect(s.session_info).toEqual(session_info);
  });

  // The clock comes in every snapshot on its own; the summary only when it changed. The clock's
  // text is held apart from the state (the page draws it alone): a snapshot that brings only a
  // new second, the other members as they were, leaves the state itself as it is.
  it('a snapshot with nothing new but the clock leaves the state as it is', () => {
    const session_info = { project_name: 'Gala', timecode_display: '10:00:00.00', gangs: [{ id: 1 }] };
    const light = { pending_save_error: null, save_failures: 0, lock_out_mode: 'Off', large_menus: false, recording_status: null };
    const s = applySnapshot(base(), { session_info, ...light, timecode_display: '10:00:00.00' }).state;
    expect(applySnapshot(s, { ...light, timecode_display: '10:00:01.00' }).state).toBe(s);
    expect(applySnapshot(s, { timecode_display: '10:00:02.00' }).state).toBe(s);
    expect(s.session_info).toBe(session_info);
    // Anything else that changes is a new state.
    expect(applySnapshot(s, { ...light, large_menus: true, timecode_display: '10:00:03.00' }).state.large_menus).toBe(true);
    expect(applySnapshot(s, { cart_statuses: [] }).state).not.toBe(s);
  });

  it.each([
    ['the stream', '10:00:05.00', { timecode_display: '10:00:00.00' }, '10:00:05.00'],
    ['the summary, before the stream said any', null, { timecode_display: '10:00:00.00' }, '10:00:00.00'],
    ['nothing', null, null, ''],
  ])('the clock shows what %s says', (_, streamed, session, shown) => {
    expect(shownClock(streamed, session)).toBe(shown);
  });

  it('a failed save opens the recovery dialog once and never replaces a shown text', () => {
    let s = applySnapshot(base(), { pending_save_error: 'disk full', save_failures: 1 }, 0).state;
    expect(s.db_recovery_notice).toBe('disk full');
    s = applySnapshot(s, { pending_save_error: 'newer', save_failures: 2 }, 1000).state;
    expect(s.db_recovery_notice).toBe('disk full');
    s = applySnapshot(dismissSaveDialog(s, 20_000), { pending_save_error: 'newer', save_failures: 3 }, 30_000).state;
    expect(s.db_recovery_notice).toBe('newer');
  });

  // While saves fail the header keeps its mark; the dialog comes back for each new failure, but
  // not sooner than ten seconds after it last closed (a failure within that time waits for it).
  it('the recovery dialog comes back for each new failure, at most once in ten seconds', () => {
    const text = 'Project could not be saved: no such table: buttons';
    let s = applySnapshot(base(), { pending_save_error: text, save_failures: 1 }, 0).state;
    expect(s.db_recovery_notice).toBe(text);
    expect(s.unsaved_error).toBe(text);
    s = dismissSaveDialog(s, 2_000);
    // The same failure, seen again by later passes: stays closed; the mark stays.
    s = applySnapshot(s, { pending_save_error: text, save_failures: 1 }, 20_000).state;
    expect(s.db_recovery_notice).toBeNull();
    expect(s.unsaved_error).toBe(text);
    // A new failure with the same text, 3 s after the close: held back, then shown at 12 s.
    s = applySnapshot(s, { pending_save_error: text, save_failures: 2 }, 5_000).state;
    expect(s.db_recovery_notice).toBeNull();
    expect(raiseSaveDialog(s, 11_999)).toBe(s);
    s = raiseSaveDialog(s, 12_000);
    expect(s.db_recovery_notice).toBe(text);
    // Closed again; two more failures within the quiet time open it once.
    s = dismissSaveDialog(s, 13_000);
    s = applySnapshot(s, { pending_save_error: text, save_failures: 4 }, 14_000).state;
    s = raiseSaveDialog(s, 23_000);
    expect(s.db_recovery_notice).toBe(text);
    s = dismissSaveDialog(s, 24_000);
    expect(raiseSaveDialog(s, 60_000).db_recovery_notice).toBeNull();
    // A save that succeeds ends the mark.
    s = applySnapshot(s, { pending_save_error: null, save_failures: 4 }, 61_000).state;
    expect(s.unsaved_error).toBeNull();
  });

  it('a successful save clears the failed save\'s dialog, and a closed one stays closed', () => {
    let s = applySnapshot(base(), { pending_save_error: 'Project could not be saved: disk full' }).state;
    expect(s.db_recovery_notice).toBe('Project could not be saved: disk full');
    // Passes that carry no save state change nothing.
    s = applySnapshot(s, {}).state;
    expect(s.db_recovery_notice).toBe('Project could not be saved: disk full');
    s = applySnapshot(s, { pending_save_error: null }).state;
    expect(s.db_recovery_notice).toBeNull();
    // Closed by the operator while the fault lasts: the same failure does not reopen it.
    s = applySnapshot(s, { pending_save_error: 'Project could not be saved: disk full' }).state;
    s = applySnapshot({ ...s, db_recovery_notice: null }, { pending_save_error: 'Project could not be saved: disk full' })
      .state;
    expect(s.db_recovery_notice).toBeNull();
    // Another failure after a successful save opens it again.
    s = applySnapshot(s, { pending_save_error: null }).state;
    s = applySnapshot(s, { pending_save_error: 'Settings could not be saved: locked' }).state;
    expect(s.db_recovery_notice).toBe('Settings could not be saved: locked');
    // A recovery text that did not come from a failed save is never cleared by a save.
    const recovered = applySnapshot({ ...base(), db_recovery_notice: 'Database was corrupted (x).' }, {
      pending_save_error: null,
    }).state;
    expect(recovered.db_recovery_notice).toBe('Database was corrupted (x).');
  });

  it('the app-closing flag sets closing for good', () => {
    const s = applySnapshot(base(), { app_closing: true }).state;
    expect(s.closing).toBe(true);
    expect(applySnapshot(s, { app_closing: false }).state.closing).toBe(true);
  });

  it.each(['PartialLockOut', 'FullLockOut'])('%s closes dialogs and menus, keeps the alerts and the close confirmation', (mode) => {
    const open: UiState = {
      ...base(),
      show_preferences: true,
      show_projects: true,
      clip_settings_slot: 2,
      record_slot: 1,
      context_menu: [1, 10, 10],
      pending_spoton_import: '/a.pkg',
      spoton_import_error: 'bad',
      show_audit_log: true,
      show_missing_media_alert: true,
      patch_mode_alert_slot: 5,
      show_close_confirm: true,
      copied_clip: { button: {}, duration_secs: 1 },
    };
    const { state, cancelRecording } = applySnapshot(open, { lock_out_mode: mode });
    expect(cancelRecording).toBe(true);
    expect(state).toMatchObject({
      show_preferences: false,
      show_projects: false,
      clip_settings_slot: null,
      record_slot: null,
      context_menu: null,
      pending_spoton_import: null,
      spoton_import_error: null,
      show_audit_log: true,
      show_missing_media_alert: true,
      patch_mode_alert_slot: 5,
      show_close_confirm: true,
      lock_out_mode: mode,
    });
    expect(state.copied_clip).not.toBeNull();
  });

  it('without lock-out nothing is closed', () => {
    const open = { ...base(), show_preferences: true, record_slot: 1 };
    const r = applySnapshot(open, { lock_out_mode: 'NoLockOut' });
    expect(r.state.show_preferences).toBe(true);
    expect(r.cancelRecording).toBe(false);
  });
});

describe('the recorder as part of the show', () => {
  const status = (phase: number, button_idx = 4) => ({ device_name: 'Mic', phase, button_idx, level: 0, elapsed_secs: 0, sample_rate: 48000, channels: 1 });

  it('opens the record dialog on the recorder’s slot in a page that did not arm it (a reload, another tab)', () => {
    for (const phase of [0, 1, 2, 3]) {
      const { state, cancelRecording } = applySnapshot(base(), { recording_status: status(phase) });
      expect(state.record_slot).toBe(4);
      expect(cancelRecording).toBe(false);
    }
    // A page showing it already keeps its dialog; without a recorder nothing opens; a closing
    // window opens nothing.
    expect(applySnapshot({ ...base(), record_slot: 4 }, { recording_status: status(2) }).state.record_slot).toBe(4);
    expect(applySnapshot(base(), { recording_status: null }).state.record_slot).toBeNull();
    expect(applySnapshot({ ...base(), closing: true }, { recording_status: status(2) }).state.record_slot).toBeNull();
  });

  it('under a lock-out lets go only of an armed recorder; a count-in or a take is never thrown away', () => {
    for (const [phase, cancels] of [
      [0, true],
      [1, false],
      [2, false],
      [3, false],
    ] as const) {
      const open = { ...base(), record_slot: 4, recording_status: status(phase) };
      const r = applySnapshot(open, { lock_out_mode: 'FullLockOut' });
      expect(r.state.record_slot).toBeNull();
      expect(r.cancelRecording).toBe(cancels);
      // The dialog does not come back while the lock-out lasts, and returns after it.
      expect(applySnapshot(r.state, { recording_status: status(phase) }).state.record_slot).toBeNull();
      expect(applySnapshot({ ...r.state, lock_out_mode: 'NoLockOut' }, { recording_status: status(phase) }).state.record_slot).toBe(4);
    }
  });
});

describe('MIDI rebind question', () => {
  const question = { note_label: 'C#4 (ch10)', target_label: 'Intro', current_label: 'Stop Band' };
  const other = { note_label: 'C4 (ch1)', target_label: 'Outro', current_label: 'Button 9' };

  it('is asked when none shows, and a newer pending rebind never replaces a shown one', () => {
    let s = applySnapshot(base(), { pending_midi_rebind: question }).state;
    expect(s.midi_learn_rebind_confirm).toEqual(question);
    s = applySnapshot(s, { pending_midi_rebind: other }).state;
    expect(s.midi_learn_rebind_confirm).toEqual(question);
    // Nothing pending leaves a shown question to its dialog.
    expect(applySnapshot(s, { pending_midi_rebind: null }).state.midi_learn_rebind_confirm).toEqual(question);
  });

  it.each(['PartialLockOut', 'FullLockOut'])('is not asked under %s, and is asked once the lock-out ends', (mode) => {
    const shown = { ...base(), midi_learn_rebind_confirm: question };
    expect(applySnapshot(shown, { lock_out_mode: mode, pending_midi_rebind: question }).state.midi_learn_rebind_confirm).toBeNull();
    const locked = applySnapshot(base(), { lock_out_mode: mode, pending_midi_rebind: question }).state;
    expect(locked.midi_learn_rebind_confirm).toBeNull();
    expect(applySnapshot(locked, { lock_out_mode: 'NoLockOut', pending_midi_rebind: question }).state.midi_learn_rebind_confirm).toEqual(question);
  });
});

describe('alerts', () => {
  it('the missing-media event opens the alert; unknown events and bad payloads change nothing', () => {
    const s = base();
    expect(applyAlertEvent(s, 'missing_media_alert', {}).show_missing_media_alert).toBe(true);
    expect(applyAlertEvent(s, 'something_else', { slot: 1 })).toBe(s);
    expect(applyAlertEvent(s, 'no_output_alert', { slot: '3' })).toBe(s);
    expect(applyAlertEvent(s, 'no_output_alert', null)).toBe(s);
  });

  it('the latest no-output slot replaces one still shown, slot 0 included', () => {
    let s = applyAlertEvent(base(), 'no_output_alert', { slot: 4 });
    expect(s.patch_mode_alert_slot).toBe(4);
    s = applyAlertEvent(s, 'no_output_alert', { slot: 0 });
    expect(s.patch_mode_alert_slot).toBe(0);
  });

  it('the pair read at connect opens what the program holds and never closes a shown alert', () => {
    const s = applyAlerts(base(), { show_missing_media_alert: true, patch_mode_alert_slot: 2 });
    expect(s).toMatchObject({ show_missing_media_alert: true, patch_mode_alert_slot: 2 });
    expect(applyAlerts(s, { show_missing_media_alert: false, patch_mode_alert_slot: null })).toBe(s);
    const idle = base();
    expect(applyAlerts(idle, { show_missing_media_alert: false, patch_mode_alert_slot: null })).toBe(idle);
  });

  it.each<[string, Partial<UiState>, Partial<UiState>, string[]]>([
    ['missing-media alert closed', { show_missing_media_alert: true }, {}, ['close_missing_media_alert']],
    ['no-output alert closed', { patch_mode_alert_slot: 0 }, {}, ['close_patch_mode_alert']],
    ['both closed', { show_missing_media_alert: true, patch_mode_alert_slot: 3 }, {}, ['close_missing_media_alert', 'close_patch_mode_alert']],
    ['no-output slot replaced', { patch_mode_alert_slot: 3 }, { patch_mode_alert_slot: 5 }, []],
    ['alerts opened', {}, { show_missing_media_alert: true, patch_mode_alert_slot: 1 }, []],
    ['nothing changed', { show_missing_media_alert: true }, { show_missing_media_alert: true }, []],
  ])('reports closes to the program: %s', (_n, prev, next, commands) => {
    expect(alertCloses({ ...base(), ...prev }, { ...base(), ...next })).toEqual(commands);
  });
});

describe('status poll', () => {
  const a = { label: 'A', name: 'X' };
  const b = { label: 'B', name: 'Y' };
  it('keeps a dismissed device banner hidden for the same list and shows it again for a new one', () => {
    let s = applyStatus(base(), { missing_devices: [a] });
    s = { ...s, missing_devices_dismissed: true };
    s = applyStatus(s, { missing_devices: [{ ...a }] });
    expect(s.missing_devices_dismissed).toBe(true);
    s = applyStatus(s, { missing_devices: [a, b] });
    expect(s.missing_devices_dismissed).toBe(false);
  });

  it('a status that says what the page holds leaves the state as it is', () => {
    const status = { streamdeck_connected: false, volume_warning: false, missing_devices: [a], ai_split_status: { is_running: false }, conversion_status: { is_converting: false } };
    const s = applyStatus(base(), status);
    expect(applyStatus(s, JSON.parse(JSON.stringify(status)))).toBe(s);
    expect(applyStatus(s, { ...status, ai_split_status: { is_running: true } }).ai_split_status).toEqual({ is_running: true });
    expect(applyStatus(s, { ...status, missing_devices: [] }).missing_devices).toEqual([]);
  });

  it('an ignored volume warning stays hidden', () => {
    expect(applyStatus(base(), { volume_warning: true }).volume_warning).toBe(true);
    expect(applyStatus({ ...base(), volume_warning_ignored: true }, { volume_warning: true }).volume_warning).toBe(false);
    expect(applyStatus({ ...base(), volume_warning: true }, { volume_warning: false }).volume_warning).toBe(false);
  });

  it('"Fix it" shows the banner only while the new check still warns, and forgets an earlier ignore', () => {
    const shown = { ...base(), volume_warning: true };
    expect(applyVolumeFix(shown, false)).toMatchObject({ volume_warning: false, volume_warning_ignored: false });
    const fixedButStill = applyVolumeFix({ ...shown, volume_warning_ignored: true }, true);
    expect(fixedButStill).toMatchObject({ volume_warning: true, volume_warning_ignored: false });
    // The next poll keeps showing a problem that is still there.
    expect(applyStatus(fixedButStill, { volume_warning: true }).volume_warning).toBe(true);
  });

  it('writes the device banner text', () => {
    expect(missingDevicesText([a, b])).toBe("Missing devices: A 'X', B 'Y'");
    expect(missingDevicesText([a])).toBe("Missing devices: A 'X'");
  });
});

describe('lock-out frame', () => {
  it.each([
    ['PartialLockOut', 'position:fixed;inset:0;pointer-events:none;z-index:9999;border:2px solid #f97316;box-sizing:border-box;'],
    ['FullLockOut', 'position:fixed;inset:0;pointer-events:none;z-index:9999;border:2px solid #dc2626;box-sizing:border-box;'],
    ['NoLockOut', null],
    ['', null],
    ['fulllockout', null],
  ])('%s', (mode, style) => {
    expect(lockOutFrameStyle(mode)).toBe(style);
  });
});

describe('overlays that hand the focus back', () => {
  it.each<[string, Partial<UiState>, boolean]>([
    ['nothing', {}, false],
    ['recovery dialog', { db_recovery_notice: 'x' }, true],
    ['no-output alert', { patch_mode_alert_slot: 2 }, true],
    ['cart menu', { cart_context_menu: [0, 1, 1] }, true],
    ['record dialog only', { record_slot: 1 }, false],
    ['closing screen only', { closing: true }, false],
  ])('%s', (_n, patch, expected) => {
    expect(anyOverlayOpen({ ...initialUiState(), ...patch })).toBe(expected);
  });
});

describe('a read of the summary or the slots', () => {
  // A caller whose answers the test releases, with the engine's snapshot able to land first.
  const held = () => {
    const answers: Array<(v: unknown) => void> = [];
    const call = ((_name: string) => new Promise((resolve) => answers.push(resolve))) as unknown as CallCommand;
    return { call, answer: (v: unknown) => answers.shift()!(v) };
  };
  const cases = [
    { what: 'is written when nothing newer came', name: 'get_session_info' as const, key: 'session_info' as const, newer: false, answer: { playlists: [] } },
    { what: 'is dropped when a snapshot overtook it', name: 'get_session_info' as const, key: 'session_info' as const, newer: true, answer: { playlists: [] } },
    { what: 'of the slots is written when nothing newer came', name: 'get_buttons' as const, key: 'buttons' as const, newer: false, answer: [] },
    { what: 'of the slots is dropped when a snapshot overtook it', name: 'get_buttons' as const, key: 'buttons' as const, newer: true, answer: [] },
  ];
  for (const c of cases) {
    it(c.what, async () => {
      const ui = signal(initialUiState());
      const { call, answer } = held();
      const reading = readView(ui, call, c.name);
      // The program made a playlist meanwhile: its snapshot carries the new summary and slots.
      const fresh = { session_info: { playlists: [{ id: 1, name: 'Playlist 1' }] }, buttons: [{ index: 0 }] };
      if (c.newer) ui.value = applySnapshot(ui.value, fresh as EngineSnapshot).state;
      answer(c.answer);
      await reading;
      expect(ui.value[c.key]).toEqual(c.newer ? fresh[c.key] : c.answer);
    });
  }
  it('that fails leaves what the page holds', async () => {
    const ui = signal(initialUiState({ session_info: { playlists: [] } }));
    const call = (() => Promise.reject(new Error('gone'))) as unknown as CallCommand;
    await readView(ui, call, 'get_session_info');
    expect(ui.value.session_info).toEqual({ playlists: [] });
  });
});
