import { describe, expect, it } from 'vitest';
import {
  applyCloseRequest,
  applySnapshot,
  applyStatus,
  anyOverlayOpen,
  dataModalOpen,
  initialUiState,
  lockOutFrameStyle,
  missingDevicesText,
  type UiState,
} from '../src/ui_state';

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

describe('engine snapshot', () => {
  it('a failed save opens the recovery dialog once and never replaces a shown text', () => {
    let s = applySnapshot(base(), { pending_save_error: 'disk full' }).state;
    expect(s.db_recovery_notice).toBe('disk full');
    s = applySnapshot(s, { pending_save_error: 'newer' }).state;
    expect(s.db_recovery_notice).toBe('disk full');
    s = applySnapshot({ ...s, db_recovery_notice: null }, { pending_save_error: 'newer' }).state;
    expect(s.db_recovery_notice).toBe('newer');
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

  it('an ignored volume warning stays hidden', () => {
    expect(applyStatus(base(), { volume_warning: true }).volume_warning).toBe(true);
    expect(applyStatus({ ...base(), volume_warning_ignored: true }, { volume_warning: true }).volume_warning).toBe(false);
    expect(applyStatus({ ...base(), volume_warning: true }, { volume_warning: false }).volume_warning).toBe(false);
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
