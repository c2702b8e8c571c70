// The root UI state: one record held in one signal by the root component. Every child gets
// the signal and reads and writes the fields it needs. The records of the show (slots, carts,
// project summary, meters) arrive from the engine pass over the bridge; their shapes are
// defined where their views land, so they are carried opaquely here.
import type { FilePickRequest } from './components/dialogs/picker';

export type MenuRequest = readonly [index: number, x: number, y: number];
export type LockOutMode = 'NoLockOut' | 'PartialLockOut' | 'FullLockOut' | string;

export interface MissingDevice {
  label: string;
  name: string;
}

export interface MidiLearnRebindConfirm {
  note_label: string;
  target_label: string;
  current_label: string;
}

export interface LibraryCopyAskData {
  file_name: string;
  path: string;
  slot: number;
}

export type ConfirmGangReplaceKind =
  | { kind: 'LoadAudio' }
  | { kind: 'Clear' }
  | { kind: 'StopAll' }
  | { kind: 'FireGang'; gang_id: string; gang_name: string }
  | { kind: 'StopGang'; gang_id: string; gang_name: string }
  | { kind: 'StopOutput'; output: number }
  | { kind: 'Playlist'; playlist_id: number };

export interface ConfirmGangReplace {
  slot_name: string;
  gang_name: string | null;
  kind: ConfirmGangReplaceKind;
  slot: number;
}

export interface CopiedClip {
  button: unknown;
  duration_secs: number | null;
}

export interface PendingPaste {
  clip: CopiedClip;
  target: number;
}

export interface OverwriteConfirmData {
  clip: CopiedClip;
  target: number;
  target_name: string;
  // The paste kind chosen before: only the clip, or every attribute.
  clip_only: boolean;
}

// The page's file picker while it is open: what it asks for, and where its answer goes (the
// chosen paths, or null when it closes without a choice).
export interface FilePickerOpen {
  request: FilePickRequest;
  resolve: (paths: string[] | null) => void;
}

export interface UiState {
  // Dialogs, panels and menus.
  clip_settings_slot: number | null;
  context_menu: MenuRequest | null;
  cart_context_menu: MenuRequest | null;
  output_context_menu: MenuRequest | null;
  record_slot: number | null;
  patch_mode_alert_slot: number | null;
  show_playlist_panel: boolean;
  show_preferences: boolean;
  show_audit_log: boolean;
  show_projects: boolean;
  show_stem_queue: boolean;
  show_live_output: boolean;
  show_gang_editor: boolean;
  editing_gang_id: string | null;
  show_missing_media_alert: boolean;
  show_close_confirm: boolean;
  closing: boolean;
  // Pending questions and clipboard.
  copied_clip: CopiedClip | null;
  paste_options: PendingPaste | null;
  overwrite_confirm: OverwriteConfirmData | null;
  // A file the desktop could not show in a file manager: its full path, shown to copy.
  reveal_path: string | null;
  confirm_gang_replace: ConfirmGangReplace | null;
  midi_learn_rebind_confirm: MidiLearnRebindConfirm | null;
  non_wav_import_ask: LibraryCopyAskData | null;
  library_copy_ask: LibraryCopyAskData | null;
  pending_pack_import: string | null;
  pending_spoton_import: string | null;
  spoton_import_error: string | null;
  // What the last pack or package import had to change or leave out, until it is read.
  import_summary: string[] | null;
  // "Clear All Clips" asks first, naming how many slots it empties.
  clear_all_confirm: number | null;
  file_picker: FilePickerOpen | null;
  // Snapshots of the show.
  session_info: unknown;
  buttons: unknown[];
  cart_statuses: unknown[];
  active_carts: unknown[];
  output_levels: unknown[];
  output_views: unknown[];
  // Which device streams are open, failing or missing, and the outputs with nowhere to play.
  audio_outputs: unknown;
  lock_out_mode: LockOutMode;
  // The time display resolution of the settings: 0 milliseconds, 1 hundredths, 2 tenths.
  time_display_resolution: number;
  missing_devices: MissingDevice[];
  ai_split_status: unknown;
  conversion_status: unknown;
  recording_status: unknown | null;
  recording_error: string | null;
  streamdeck_connected: boolean;
  streamdeck_app_running: boolean;
  updates_unavailable: boolean;
  // Notices and display preferences.
  notice_message: string | null;
  // A change that went well and says so (a repaired database), in the success banner.
  success_message: string | null;
  db_recovery_notice: string | null;
  // Copies of the show newer than the database the program opened (newest first), offered to
  // go on with until one is chosen or the offer is closed.
  newer_copies: string[];
  // The failed save's text that the recovery dialog was opened with, until a save succeeds.
  shown_save_error: string | null;
  // While saves fail: the program's notice (the header's lasting mark), the failures it has
  // counted, how many of them the operator has been shown, and when the dialog last opened or
  // closed for one (it comes back for a new failure at most once in SAVE_DIALOG_QUIET_MS).
  unsaved_error: string | null;
  save_failures: number;
  save_failures_shown: number;
  save_dialog_at: number;
  volume_warning: boolean;
  volume_warning_ignored: boolean;
  missing_devices_dismissed: boolean;
  // The sound-system notice this page's user closed (shown again when another one comes).
  sound_system_notice_dismissed: string | null;
  truncate_button_names: boolean;
  gang_members_use_gang_color: boolean;
  large_menus: boolean;
  pack_export_busy: boolean;
  importing: boolean;
  import_progress: number;
  // A manual update check asked for from a menu; the update manager takes and clears it.
  update_check_requested: boolean;
}

// The parts of the state that every snapshot brings anew while clips play; the state without
// them is what the window's frame, its header and its menu bar show (steady_state.ts).
export type BusyPart = 'buttons' | 'active_carts' | 'cart_statuses' | 'output_levels' | 'output_views';
export type SteadyState = Omit<UiState, BusyPart>;

// What the program hands the root component at mount.
export interface InitialValues {
  session_info?: unknown;
  buttons?: unknown[];
  streamdeck_connected?: boolean;
  streamdeck_app_running?: boolean;
  notice_message?: string | null;
  newer_copies?: string[];
  updates_unavailable?: boolean;
  ai_split_status?: unknown;
  conversion_status?: unknown;
  lock_out_mode?: string;
  truncate_button_names?: boolean;
  gang_members_use_gang_color?: boolean;
  large_menus?: boolean;
}

export function initialUiState(init: InitialValues = {}): UiState {
  return {
    clip_settings_slot: null,
    context_menu: null,
    cart_context_menu: null,
    output_context_menu: null,
    record_slot: null,
    patch_mode_alert_slot: null,
    show_playlist_panel: false,
    show_preferences: false,
    show_audit_log: false,
    show_projects: false,
    show_stem_queue: false,
    show_live_output: false,
    show_gang_editor: false,
    editing_gang_id: null,
    show_missing_media_alert: false,
    show_close_confirm: false,
    closing: false,
    copied_clip: null,
    paste_options: null,
    overwrite_confirm: null,
    reveal_path: null,
    confirm_gang_replace: null,
    midi_learn_rebind_confirm: null,
    non_wav_import_ask: null,
    library_copy_ask: null,
    pending_pack_import: null,
    pending_spoton_import: null,
    spoton_import_error: null,
    import_summary: null,
    clear_all_confirm: null,
    file_picker: null,
    session_info: init.session_info ?? null,
    buttons: init.buttons ?? [],
    cart_statuses: [],
    active_carts: [],
    output_levels: [],
    output_views: [],
    audio_outputs: null,
    lock_out_mode: init.lock_out_mode ?? 'NoLockOut',
    time_display_resolution: 0,
    missing_devices: [],
    ai_split_status: init.ai_split_status ?? null,
    conversion_status: init.conversion_status ?? null,
    recording_status: null,
    recording_error: null,
    streamdeck_connected: init.streamdeck_connected ?? false,
    streamdeck_app_running: init.streamdeck_app_running ?? false,
    updates_unavailable: init.updates_unavailable ?? false,
    notice_message: init.notice_message ?? null,
    success_message: null,
    db_recovery_notice: null,
    newer_copies: Array.isArray(init.newer_copies) ? init.newer_copies.filter((p) => typeof p === 'string') : [],
    shown_save_error: null,
    unsaved_error: null,
    save_failures: 0,
    save_failures_shown: 0,
    save_dialog_at: -Infinity,
    volume_warning: false,
    volume_warning_ignored: false,
    missing_devices_dismissed: false,
    sound_system_notice_dismissed: null,
    truncate_button_names: init.truncate_button_names ?? false,
    gang_members_use_gang_color: init.gang_members_use_gang_color ?? false,
    large_menus: init.large_menus ?? false,
    pack_export_busy: false,
    importing: false,
    import_progress: 0,
    update_check_requested: false,
  };
}

export const isLockOut = (mode: string) => mode === 'PartialLockOut' || mode === 'FullLockOut';

// The root element's "data-modal-open": true while a dialog that keeps the keyboard focus is open.
export function dataModalOpen(s: SteadyState): boolean {
  return (
    s.show_preferences ||
    s.show_projects ||
    s.show_audit_log ||
    s.show_playlist_panel ||
    s.show_gang_editor ||
    s.show_live_output ||
    s.show_stem_queue ||
    s.show_close_confirm ||
    s.clip_settings_slot !== null ||
    s.record_slot !== null ||
    s.confirm_gang_replace !== null ||
    s.midi_learn_rebind_confirm !== null ||
    s.non_wav_import_ask !== null ||
    s.library_copy_ask !== null ||
    s.paste_options !== null ||
    s.overwrite_confirm !== null ||
    s.reveal_path !== null ||
    s.pending_pack_import !== null ||
    s.pending_spoton_import !== null ||
    s.import_summary !== null ||
    s.clear_all_confirm !== null ||
    s.file_picker !== null
  );
}

// The slot of the program's recorder, as the snapshot carries it; null without one.
export function recorderSlot(status: unknown): number | null {
  const slot = status && typeof status === 'object' ? (status as { button_idx?: unknown }).button_idx : undefined;
  return typeof slot === 'number' && Number.isInteger(slot) && slot >= 0 ? slot : null;
}

// A count-in, a take or its save is under way (phase 1 to 3).
export function recordingUnderWay(status: unknown): boolean {
  const phase = status && typeof status === 'object' ? (status as { phase?: unknown }).phase : undefined;
  return typeof phase === 'number' && phase >= 1 && phase <= 3;
}

// While a lock-out mode is on, every pass closes these dialogs, menus and questions; the audit
// viewer, the alerts, the recovery dialog and the close confirmation stay. `cancelRecording`
// tells that a record dialog was open (its recording is to be stopped).
export function lockOutSweep(s: UiState): { state: UiState; cancelRecording: boolean } {
  return {
    // Only an armed recorder is let go: a count-in or a take under way is never thrown away
    // without the operator's word; it goes on and its dialog comes back once the lock-out ends.
    cancelRecording: s.record_slot !== null && !recordingUnderWay(s.recording_status),
    state: {
      ...s,
      show_preferences: false,
      show_projects: false,
      clip_settings_slot: null,
      show_playlist_panel: false,
      show_gang_editor: false,
      show_live_output: false,
      context_menu: null,
      cart_context_menu: null,
      output_context_menu: null,
      show_stem_queue: false,
      confirm_gang_replace: null,
      midi_learn_rebind_confirm: null,
      non_wav_import_ask: null,
      library_copy_ask: null,
      paste_options: null,
      overwrite_confirm: null,
      reveal_path: null,
      pending_pack_import: null,
      pending_spoton_import: null,
      spoton_import_error: null,
      record_slot: null,
      clear_all_confirm: null,
      file_picker: null,
    },
  };
}

// A close request consumed by the engine pass: the confirmation opens unless it shows already
// or the close was confirmed. Returns the same record when nothing changes.
export function applyCloseRequest(s: UiState): UiState {
  if (s.closing || s.show_close_confirm) return s;
  return { ...s, show_close_confirm: true };
}

// What one engine pass sends.
export interface EngineSnapshot {
  // Its number on the page's event stream, for the page to say it has applied it.
  snapshot_seq?: number;
  lock_out_mode?: string;
  time_display_resolution?: number;
  truncate_button_names?: boolean;
  gang_members_use_gang_color?: boolean;
  large_menus?: boolean;
  app_closing?: boolean;
  session_info?: unknown;
  // The header clock's text, in every snapshot; the summary's copy of it is sent only with
  // the summary, which changes seldom.
  timecode_display?: string;
  buttons?: unknown[];
  cart_statuses?: unknown[];
  active_carts?: unknown[];
  output_levels?: unknown[];
  output_views?: unknown[];
  audio_outputs?: unknown;
  recording_status?: unknown | null;
  recording_error?: string | null;
  pending_save_error?: string | null;
  save_failures?: number;
  // A learned MIDI note that is already bound elsewhere, as the rebind question; the program
  // keeps it until the question's answer settles it.
  pending_midi_rebind?: MidiLearnRebindConfirm | null;
}

// The least time between two openings of the recovery dialog for failed saves, counted from
// when it last opened or was closed.
export const SAVE_DIALOG_QUIET_MS = 10_000;

// Opens the recovery dialog for a failed save the operator has not been shown yet: the first
// failure at once, each later one once the dialog has been closed for the quiet time. Returns
// the same state when nothing opens.
export function raiseSaveDialog(s: UiState, now: number): UiState {
  if (s.unsaved_error === null || s.db_recovery_notice !== null) return s;
  const unseen = s.unsaved_error !== s.shown_save_error || s.save_failures > s.save_failures_shown;
  if (!unseen || now - s.save_dialog_at < SAVE_DIALOG_QUIET_MS) return s;
  return {
    ...s,
    db_recovery_notice: s.unsaved_error,
    shown_save_error: s.unsaved_error,
    save_failures_shown: s.save_failures,
    save_dialog_at: now,
  };
}

// Closing the dialog (Dismiss, the backdrop, Escape): every failure so far has been shown.
export function dismissSaveDialog(s: UiState, now: number): UiState {
  return { ...s, db_recovery_notice: null, save_failures_shown: s.save_failures, save_dialog_at: now };
}

// One engine pass's writes, in the pass's order: snapshots, the recovery dialog for a failed
// save, the closing flag, and the lock-out sweep.
// A slot's menu belongs to the slot it was opened on, as the page showed it. When the page
// turns under it (from the API, a controller, another window) or that slot changes (loaded,
// cleared, made an action from elsewhere), its rows would act on what is no longer shown: the
// menu closes. A change of the slot's level, fades or other settings keeps it open.
const pageOf = (info: unknown) => {
  const o = (info ?? {}) as { current_page?: unknown; layout?: unknown; custom_layout_cols?: unknown; custom_layout_rows?: unknown };
  return `${String(o.current_page)}|${String(o.layout)}|${String(o.custom_layout_cols)}|${String(o.custom_layout_rows)}`;
};
const slotOf = (buttons: readonly unknown[], index: number) => {
  const b = buttons.find((x) => (x as { index?: unknown } | null)?.index === index) as
    | { button_function?: unknown; file_path?: unknown; playlist_id?: unknown }
    | undefined;
  return b === undefined ? 'absent' : `${String(b.button_function)}|${String(b.file_path)}|${String(b.playlist_id)}`;
};
export function slotMenuMoved(before: UiState, after: UiState): boolean {
  const menu = after.context_menu;
  if (menu === null) return false;
  return pageOf(before.session_info) !== pageOf(after.session_info) || slotOf(before.buttons, menu[0]) !== slotOf(after.buttons, menu[0]);
}

export function applySnapshot(s: UiState, snap: EngineSnapshot, now = Date.now()): { state: UiState; cancelRecording: boolean } {
  let next: UiState = { ...s };
  if (snap.cart_statuses) next.cart_statuses = snap.cart_statuses;
  if (snap.active_carts) next.active_carts = snap.active_carts;
  if (snap.buttons) next.buttons = snap.buttons;
  if (snap.session_info !== undefined) next.session_info = snap.session_info;
  // The clock's text is not kept here: it changes every second even at rest, and each new state
  // draws the whole window again. The page holds it apart (`shownClock`), for the clock alone.
  if (snap.lock_out_mode !== undefined) next.lock_out_mode = snap.lock_out_mode;
  if (snap.time_display_resolution !== undefined) next.time_display_resolution = snap.time_display_resolution;
  if (snap.truncate_button_names !== undefined) next.truncate_button_names = snap.truncate_button_names;
  if (snap.gang_members_use_gang_color !== undefined) next.gang_members_use_gang_color = snap.gang_members_use_gang_color;
  if (snap.large_menus !== undefined) next.large_menus = snap.large_menus;
  if (snap.output_levels) next.output_levels = snap.output_levels;
  if (snap.output_views) next.output_views = snap.output_views;
  if (snap.audio_outputs !== undefined) next.audio_outputs = snap.audio_outputs;
  if (snap.recording_status !== undefined) next.recording_status = snap.recording_status;
  if (snap.recording_error !== undefined) next.recording_error = snap.recording_error;
  if (snap.save_failures !== undefined) next.save_failures = snap.save_failures;
  if (snap.pending_save_error === null) {
    // The program has saved since: a dialog that only reported the failed save is out of date.
    if (next.shown_save_error !== null && next.db_recovery_notice === next.shown_save_error) next.db_recovery_notice = null;
    next.shown_save_error = null;
    next.unsaved_error = null;
    next.save_failures_shown = next.save_failures;
    // The fault is over: a later one is news at once.
    next.save_dialog_at = -Infinity;
  } else if (snap.pending_save_error) {
    // Opened for each new failure: closing it holds until another save fails.
    next.unsaved_error = snap.pending_save_error;
    next = raiseSaveDialog(next, now);
  }
  if (snap.app_closing && !next.closing) next.closing = true;
  if (slotMenuMoved(s, next)) next.context_menu = null;
  let cancelRecording = false;
  if (isLockOut(next.lock_out_mode)) {
    const swept = lockOutSweep(next);
    next = swept.state;
    cancelRecording = swept.cancelRecording;
  } else {
    if (next.midi_learn_rebind_confirm === null && snap.pending_midi_rebind) {
      // Asked only while no question shows, and not under a lock-out, whose sweep would close
      // it again at once; the program keeps the rebind pending until it is answered.
      next.midi_learn_rebind_confirm = snap.pending_midi_rebind;
    }
    if (next.record_slot === null && !next.closing && recorderSlot(next.recording_status) !== null) {
      // Recording is one state of the show: whichever page armed it, every page (a reload, a
      // new tab, another browser) shows the recorder's dialog on its slot, with its Stop.
      next.record_slot = recorderSlot(next.recording_status);
    }
  }
  // A snapshot that changes nothing the views show (at rest: the clock's new second, the light
  // members as they were) leaves the state as it is, and nothing is drawn again.
  return { state: sameState(s, next) ? s : next, cancelRecording };
}

// Whether two states hold the same members (each the same value, or the very same object).
function sameState(a: UiState, b: UiState): boolean {
  const keys = Object.keys(b) as (keyof UiState)[];
  return keys.length === Object.keys(a).length && keys.every((k) => Object.is(a[k], b[k]));
}

// The clock's text to show: the newest the stream brought, else the project summary's (before
// the first snapshot, or from a page with no stream).
export function shownClock(streamed: string | null, session_info: unknown): string {
  if (streamed !== null) return streamed;
  const info = session_info as { timecode_display?: unknown } | null;
  return info !== null && typeof info === 'object' && typeof info.timecode_display === 'string' ? info.timecode_display : '';
}

// The program's alerts. It raises them as one-shot events and holds the current pair, which
// the UI reads whenever it (re)connects.
export interface AlertsSnapshot {
  show_missing_media_alert?: boolean;
  patch_mode_alert_slot?: number | null;
}

// The pair as the program holds it; a shown alert is never closed from here (only its own
// dialog closes it).
export function applyAlerts(s: UiState, a: AlertsSnapshot): UiState {
  let next = s;
  if (a.show_missing_media_alert && !s.show_missing_media_alert) next = { ...next, show_missing_media_alert: true };
  if (typeof a.patch_mode_alert_slot === 'number' && a.patch_mode_alert_slot !== s.patch_mode_alert_slot)
    next = { ...next, patch_mode_alert_slot: a.patch_mode_alert_slot };
  return next;
}

// One alert event: "missing_media_alert" opens the missing-media alert; "no_output_alert"
// shows the no-output alert for its slot, replacing one still shown. Others change nothing.
export function applyAlertEvent(s: UiState, name: string, payload: unknown): UiState {
  if (name === 'missing_media_alert') return applyAlerts(s, { show_missing_media_alert: true });
  if (name === 'no_output_alert') {
    const slot = (payload as { slot?: unknown } | null)?.slot;
    if (typeof slot === 'number') return applyAlerts(s, { patch_mode_alert_slot: slot });
  }
  return s;
}

// The commands that tell the program which alerts the operator closed between two states, so
// that its checks see what the operator sees.
export function alertCloses(prev: UiState, next: UiState): ('close_missing_media_alert' | 'close_patch_mode_alert')[] {
  const out: ('close_missing_media_alert' | 'close_patch_mode_alert')[] = [];
  if (prev.show_missing_media_alert && !next.show_missing_media_alert) out.push('close_missing_media_alert');
  if (prev.patch_mode_alert_slot !== null && next.patch_mode_alert_slot === null) out.push('close_patch_mode_alert');
  return out;
}

// The volume banner's "Fix it" after the program raised the devices: the banner stays only
// when the new check still finds a problem, and the operator's earlier "ignore" is forgotten.
export function applyVolumeFix(s: UiState, stillWarning: boolean): UiState {
  return { ...s, volume_warning: stillWarning, volume_warning_ignored: false };
}

// The 3-second status poll's write.
export interface StatusSnapshot {
  streamdeck_connected?: boolean;
  streamdeck_app_running?: boolean;
  volume_warning?: boolean;
  missing_devices?: MissingDevice[];
  ai_split_status?: unknown;
  conversion_status?: unknown;
}

// The program sends its status every few seconds whether it changed or not; one that says what
// the page holds already leaves the state as it is.
export function applyStatus(s: UiState, st: StatusSnapshot): UiState {
  const next = { ...s };
  if (st.streamdeck_connected !== undefined) next.streamdeck_connected = st.streamdeck_connected;
  if (st.streamdeck_app_running !== undefined) next.streamdeck_app_running = st.streamdeck_app_running;
  if (st.volume_warning !== undefined) next.volume_warning = st.volume_warning && !s.volume_warning_ignored;
  if (st.missing_devices) {
    const a = s.missing_devices;
    const b = st.missing_devices;
    const differs = a.length !== b.length || a.some((d, i) => d.label !== b[i].label || d.name !== b[i].name);
    if (differs) next.missing_devices_dismissed = false;
    if (!sameJson(a, b)) next.missing_devices = b;
  }
  if (st.ai_split_status !== undefined && !sameJson(st.ai_split_status, s.ai_split_status)) next.ai_split_status = st.ai_split_status;
  if (st.conversion_status !== undefined && !sameJson(st.conversion_status, s.conversion_status))
    next.conversion_status = st.conversion_status;
  return sameState(s, next) ? s : next;
}

// Small records read from the stream, compared by what they say.
const sameJson = (a: unknown, b: unknown) => a === b || JSON.stringify(a) === JSON.stringify(b);

// "Missing devices: A 'X', B 'Y'".
export function missingDevicesText(list: readonly MissingDevice[]): string {
  return `Missing devices: ${list.map((d) => `${d.label} '${d.name}'`).join(', ')}`;
}

// The frame drawn over the whole window while a lock-out mode is on; null for none.
export function lockOutFrameStyle(mode: string): string | null {
  const frame = mode === 'PartialLockOut' ? '2px solid #f97316' : mode === 'FullLockOut' ? '2px solid #dc2626' : null;
  if (!frame) return null;
  return `position:fixed;inset:0;pointer-events:none;z-index:9999;border:${frame};box-sizing:border-box;`;
}

// Whether a full-window backdrop (a dialog's, a panel's, an alert's or a right-click menu's) lies
// over the window: the menu bar and the header then drop below it (styles.css), since their own
// stacking levels (200 to 401, for their drop-downs) lie above every backdrop's and would take
// the clicks meant for it. The live output view is the work area, not an overlay.
export function backdropShown(s: SteadyState, about_open: boolean): boolean {
  return anyOverlayOpen({ ...s, show_live_output: false }) || s.record_slot !== null || s.closing || about_open;
}

// Whether a dialog, panel, editing mode or menu is open whose closing gives the keyboard focus
// back to the root element.
export function anyOverlayOpen(s: SteadyState): boolean {
  return (
    s.show_preferences ||
    s.show_projects ||
    s.show_audit_log ||
    s.clip_settings_slot !== null ||
    s.show_gang_editor ||
    s.show_playlist_panel ||
    s.show_stem_queue ||
    s.show_live_output ||
    s.confirm_gang_replace !== null ||
    s.midi_learn_rebind_confirm !== null ||
    s.non_wav_import_ask !== null ||
    s.library_copy_ask !== null ||
    s.paste_options !== null ||
    s.overwrite_confirm !== null ||
    s.reveal_path !== null ||
    s.pending_pack_import !== null ||
    s.pending_spoton_import !== null ||
    s.import_summary !== null ||
    s.clear_all_confirm !== null ||
    s.file_picker !== null ||
    s.patch_mode_alert_slot !== null ||
    s.show_missing_media_alert ||
    s.show_close_confirm ||
    s.db_recovery_notice !== null ||
    s.context_menu !== null ||
    s.cart_context_menu !== null ||
    s.output_context_menu !== null
  );
}
