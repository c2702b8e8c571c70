// The root component: holds the UI state, listens to the program's pushes, owns the keyboard,
// and lays out the main window with the places the views fill.
import { signal, useComputed, useSignal, useSignalEffect, type Signal } from '@preact/signals';
import { useEffect, useMemo, useRef } from 'preact/hooks';
import { Bridge } from './bridge';
import { Banner, BannerBand, VolumeBanner, SOLID_BUTTON } from './components/window/banners';
import { CartStrip } from './components/outputs/cart_strip';
import { ClipGrid } from './components/grid/clip_grid';
import { LiveOutputView, OutputContextMenu } from './components/outputs/live_output_view';
import { CommandContext, perform, performWith, quietRead, type CallCommand } from './components/view_commands';
import { SAVED_NOTE, showNote, showRefusal } from './page_notes';
import { snapshotBatch } from './snapshot_batch';
import { snapshotParts } from './snapshot_patch';
import { useSteadyState } from './steady_state';
import { PageNotes } from './components/window/page_notes_view';
import { AboutModal, CloseConfirmModal, ClosingScreen } from './components/window/dialogs';
import { MissingMediaAlertModal, PatchModeOutputAlertModal } from './components/questions/alerts';
import { CartContextMenu } from './components/menus/cart_context_menu';
import { ContextMenu } from './components/menus/context_menu';
import { ClipSettingsModal } from './components/clip_settings_modal/clip_settings_modal';
import { FilePickerDialog } from './components/dialogs/file_picker';
import { PreferencesModal } from './components/preferences/preferences';
import { GangEditorBanner } from './components/gangs/gang_editor';
import { PlaylistPanel } from './components/playlist/playlist_panel';
import { noteJobProgress, noteMediaPresenceChanged } from './components/playlist/playlist_logic';
import {
  ClearAllClipsConfirmModal,
  GangReplaceConfirmModal,
  LibraryCopyAskModal,
  MidiLearnRebindModal,
  NonWavImportAskModal,
  OverwriteConfirmModal,
  RevealPathModal,
  PasteOptionsModal,
} from './components/questions/question_dialogs';
import { PickerContext, type FilePickRequest, type Picker } from './components/dialogs/picker';
import { readUpdateStatus, type UpdateView } from './components/update/update_logic';
import { UpdateManagerWindow } from './components/update/update_window';
import { ProjectsModal } from './components/projects/projects_modal';
import { DbRecoveryModal } from './components/projects/db_recovery_modal';
import { NewerCopiesOffer } from './components/projects/newer_copies_offer';
import { RecordModal } from './components/record/record_modal';
import { AuditModal } from './components/audit/audit_modal';
import { StemQueueModal } from './components/stems/stem_queue_modal';
import { guardOpen } from './pending_views';
import { Header } from './components/header/header';
import { readAudioOutputs, unheardNoticeOver } from './components/header/output_status_pill';
import { MenuBar } from './components/menus/menu_bar';
import { exportPack, ImportSummaryDialog, PackImportDialog, pickPackToImport } from './components/packs/pack_dialogs';
import { importSpoton, pickSpotonPackage, SpotonImportModal } from './components/packs/spoton_import_modal';
import { aimedAtField, handleKey } from './keyboard';
import { dispatchMenu } from './native_menu';
import { THEME, ThemeProvider } from './theme';
import {
  alertCloses,
  applyAlertEvent,
  applyAlerts,
  applyCloseRequest,
  applySnapshot,
  raiseSaveDialog,
  applyVolumeFix,
  anyOverlayOpen,
  backdropShown,
  applyStatus,
  dataModalOpen,
  initialUiState,
  lockOutFrameStyle,
  missingDevicesText,
  type AlertsSnapshot,
  type EngineSnapshot,
  type InitialValues,
  type StatusSnapshot,
  type UiState,
} from './ui_state';

export type { UiState } from './ui_state';

export const ROOT_STYLE =
  "display:flex;flex-direction:column;height:100vh;overflow:hidden;background:#111113;color:#f0f0f2;font-family:'Outfit',sans-serif;outline:none;";

const FULL_LOCK_OUT_SHIELD = 'position:fixed;top:28px;left:0;right:0;bottom:0;z-index:300;background:transparent;';

export interface AppInfo {
  title: string;
  version: string;
  headless: boolean;
  initial: InitialValues;
}

export function App(props: { bridge: Bridge; info: AppInfo }) {
  const { bridge } = props;
  const ui_state = useMemo(() => signal<UiState>(initialUiState(props.info.initial)), []);
  const show_about = useSignal(false);
  // The clock's newest text from the stream, apart from the state: at rest it is all that
  // changes, and only the clock is drawn again for it.
  const clock = useMemo(() => signal<string | null>(null), []);
  // The program's update manager as last pushed; its window draws from it.
  const update = useMemo(() => signal<UpdateView | null>(null), []);
  const noteUpdate = (raw: unknown) => {
    const v = readUpdateStatus(raw);
    if (v) update.value = v;
  };
  const typed = useRef('');

  // The views' road to the command layer (UI context).
  const callCommand = useMemo<CallCommand>(() => (name, ...rest) => bridge.call(name, ...rest), [bridge]);

  // Headless there is no native picker: the page's own picker opens in its place. A second
  // request closes an earlier one unanswered.
  const picker = useMemo<Picker>(
    () => ({
      headless: props.info.headless,
      pick: (request: FilePickRequest) =>
        new Promise<string[] | null>((resolve) => {
          ui_state.value.file_picker?.resolve(null);
          ui_state.value = { ...ui_state.value, file_picker: { request, resolve } };
        }),
    }),
    [],
  );

  const write = (patch: Partial<UiState>) => {
    ui_state.value = { ...ui_state.value, ...patch };
  };

  const refreshViews = async (withButtons: boolean) => {
    if (withButtons) {
      const buttons = await quietRead(callCommand, 'get_buttons');
      if (Array.isArray(buttons)) write({ buttons });
    }
    const cart_statuses = await quietRead(callCommand, 'get_cart_status');
    if (Array.isArray(cart_statuses)) write({ cart_statuses });
    const active_carts = await quietRead(callCommand, 'get_all_active_carts');
    if (Array.isArray(active_carts)) write({ active_carts });
  };

  const runMenu = async (id: string) => {
    const outcome = dispatchMenu(ui_state.value, id);
    if (outcome.state !== ui_state.value) ui_state.value = outcome.state;
    if (outcome.showAbout) show_about.value = true;
    if (outcome.pack === 'export') await exportPack(ui_state, bridge, picker);
    else if (outcome.pack === 'import') await pickPackToImport(ui_state, bridge, picker);
    else if (outcome.pack === 'spoton') await pickSpotonPackage(ui_state, bridge, picker);
    if (outcome.askClearAll) {
      const n = await quietRead(callCommand, 'count_filled_slots');
      if (typeof n === 'number') write({ clear_all_confirm: n });
    }
    for (const c of outcome.commands) {
      const view = c.name === 'get_buttons' ? 'buttons' : c.name === 'get_session_info' ? 'session_info' : null;
      const before = view === null ? undefined : ui_state.value[view];
      const result = await performWith(callCommand, c);
      if (c.name === 'save_session' && result !== undefined) showNote('done', SAVED_NOTE);
      // A read overtaken by a newer copy on its way is dropped (see readView).
      if (view !== null && ui_state.value[view] !== before) continue;
      if (c.name === 'get_buttons' && Array.isArray(result)) write({ buttons: result });
      if (c.name === 'get_session_info' && result !== undefined) write({ session_info: result });
    }
  };

  // A failed save that came while the recovery dialog was closed less than the quiet time ago
  // is shown once that time is over, with or without another snapshot.
  useEffect(() => {
    const timer = setInterval(() => {
      const next = raiseSaveDialog(ui_state.value, Date.now());
      if (next !== ui_state.value) ui_state.value = next;
    }, 1000);
    return () => clearInterval(timer);
  }, []);

  // The program's pushes: engine snapshots, statuses and one-shot events. Snapshots that come
  // faster than the page draws are merged (snapshot_batch.ts); one still waiting is applied
  // before anything that came after it.
  useEffect(() => {
    const abort = new AbortController();
    const snapshots = snapshotBatch((snap) => {
      const before = ui_state.value.record_slot;
      if (typeof snap.timecode_display === 'string') clock.value = snap.timecode_display;
      const { state, cancelRecording } = applySnapshot(ui_state.value, snap);
      if (state !== ui_state.value) ui_state.value = state;
      if (cancelRecording && before !== null) void perform(callCommand, 'cancel_recording', { slot: before });
      // The program sends more once it knows the page has taken these.
      if (typeof snap.snapshot_seq === 'number') bridge.applied(snap.snapshot_seq);
    });
    // Parts sent as patches are made whole as they come, before any merging.
    const whole = snapshotParts();
    void bridge.listen((e) => {
      if (e.event === 'snapshot') {
        snapshots.push(whole(e.data as EngineSnapshot));
        return;
      }
      snapshots.flush();
      if (e.event === 'status') {
        const next = applyStatus(ui_state.value, e.data as StatusSnapshot);
        if (next !== ui_state.value) ui_state.value = next;
      } else if (e.event === 'event') {
        const { name, payload } = e.data as { name: string; payload: Record<string, unknown> };
        if (name === 'close_requested') ui_state.value = applyCloseRequest(ui_state.value);
        else if (name === 'closing') write({ closing: true });
        else if (name === 'menu' && typeof payload?.id === 'string') void runMenu(payload.id);
        else if (name === 'notice' && typeof payload?.text === 'string') write({ notice_message: payload.text });
        else if (name === 'job_progress' && (payload?.job === 'pack_import' || payload?.job === 'spoton_import') && typeof payload.done === 'number')
          write({ import_progress: payload.done });
        else if (name === 'job_progress') noteJobProgress(payload);
        else if (name === 'media_presence_changed') noteMediaPresenceChanged();
        else if (name === 'update_status') noteUpdate(payload);
        else if (name === 'missing_media_alert' || name === 'no_output_alert')
          ui_state.value = applyAlertEvent(ui_state.value, name, payload);
      }
    }, abort.signal, undefined, () => {
      // An alert raised before this page listened is read here.
      void quietRead(callCommand, 'get_alerts').then((a) => {
        if (a) ui_state.value = applyAlerts(ui_state.value, a as AlertsSnapshot);
      });
      void quietRead(callCommand, 'get_update_status').then(noteUpdate);
    });
    return () => {
      abort.abort();
      snapshots.stop();
    };
  }, []);

  // An alert the operator closed is reported to the program, whose checks then see it closed.
  // Read without subscribing: the window's frame is not drawn again for every new state.
  const alerts_seen = useRef(ui_state.peek());
  useSignalEffect(() => {
    const next = ui_state.value;
    for (const name of alertCloses(alerts_seen.current, next)) void perform(callCommand, name);
    alerts_seen.current = next;
  });

  // "Fix it": the program raises the devices and checks again; a refused call counts as no warning
  // (and is shown).
  const fixVolume = async () => {
    const stillWarning = await perform(callCommand, 'fix_output_volume');
    ui_state.value = applyVolumeFix(ui_state.value, stillWarning === true);
  };

  // Keyboard focus stays on the root while no dialog holds it.
  useEffect(() => {
    const root = document.getElementById('quibex-app');
    if (!root) return;
    root.focus();
    const onClick = (e: MouseEvent) => {
      if (root.getAttribute('data-modal-open') === 'true') return;
      const target = e.target as Element | null;
      if (target?.closest?.('input,textarea,select,[contenteditable]')) return;
      // Not when the click has opened a dialog meanwhile: the dialog holds the focus.
      setTimeout(() => {
        if (root.getAttribute('data-modal-open') !== 'true') root.focus();
      }, 0);
    };
    document.addEventListener('click', onClick, true);
    return () => document.removeEventListener('click', onClick, true);
  }, []);

  // When the playlist panel, or the last open dialog, panel or menu, closes, the keyboard focus
  // goes back to the root element so that the next shortcut works without a click.
  const playlist_panel_open = useComputed(() => ui_state.value.show_playlist_panel);
  // The record dialog counts here too: going from the slot menu to it is no closing, and
  // handing the focus to the root then would take it from the dialog.
  const any_overlay_open = useComputed(() => anyOverlayOpen(ui_state.value) || ui_state.value.record_slot !== null);
  const playlist_panel_was_open = useRef(false);
  const overlay_was_open = useRef(false);
  // Not when a dialog has opened meanwhile: the dialog holds the focus.
  const focusRoot = () =>
    setTimeout(() => {
      const root = document.getElementById('quibex-app');
      if (root?.getAttribute('data-modal-open') !== 'true') root?.focus();
    }, 0);
  useSignalEffect(() => {
    const open = playlist_panel_open.value;
    const was = playlist_panel_was_open.current;
    if (open !== was) playlist_panel_was_open.current = open;
    if (!open && was) focusRoot();
  });
  useSignalEffect(() => {
    const open = any_overlay_open.value;
    const was = overlay_was_open.current;
    if (open !== was) overlay_was_open.current = open;
    if (!open && was) focusRoot();
  });

  const onKeyDown = async (e: KeyboardEvent) => {
    if (e.key !== 'Escape' && aimedAtField(e.target)) return;
    const { buffer, action } = handleKey(ui_state.value, typed.current, e.key);
    typed.current = buffer;
    switch (action.kind) {
      case 'escape':
        if (action.closeLiveOutput) write({ show_live_output: false });
        break;
      case 'project': {
        const info = await perform(callCommand, 'switch_project_ref', { reference: action.reference });
        if (info !== undefined) {
          write({ session_info: info });
          await refreshViews(true);
        }
        break;
      }
      case 'event':
        if ((await perform(callCommand, 'trigger_event_ref_with_source', { reference: action.reference, source: 'reference' })) !== undefined)
          await refreshViews(false);
        break;
      case 'clip':
        if ((await perform(callCommand, 'trigger_clip_ref_with_source', { reference: action.reference, source: 'reference' })) !== undefined)
          await refreshViews(true);
        break;
      case 'shortcut':
        if ((await perform(callCommand, 'play_by_shortcut', { key: action.key })) === true) await refreshViews(true);
        break;
    }
  };

  // A key pressed while no element holds the focus (the focused one has just been removed, and
  // the root has not taken the focus yet) lands on the body, outside the root: it is the
  // window's key all the same.
  const keyHandler = useRef(onKeyDown);
  keyHandler.current = onKeyDown;
  useEffect(() => {
    const onBodyKey = (e: KeyboardEvent) => {
      if (e.target === document.body || e.target === document.documentElement) void keyHandler.current(e);
    };
    document.addEventListener('keydown', onBodyKey);
    return () => document.removeEventListener('keydown', onBodyKey);
  }, []);

  const confirmClose = async () => {
    try {
      await bridge.call('confirm_close');
    } catch (err) {
      // The road goes on whatever the finalisation reported; what it reported is shown.
      showRefusal(err);
    }
    write({ show_close_confirm: false });
    write({ closing: true });
  };

  // The window's frame shows none of the parts that move while clips play: it is drawn again
  // when something else changes (the views inside read what they show themselves).
  const s = useSteadyState(ui_state);
  // The banner of a start that found no output clears once that output can be heard again.
  useEffect(() => {
    const now = ui_state.peek();
    if (now.notice_message !== null && unheardNoticeOver(now.notice_message, now.audio_outputs)) write({ notice_message: null });
  }, [s.notice_message, s.audio_outputs]);
  const frame = lockOutFrameStyle(s.lock_out_mode);
  const session = s.session_info as { show_cart_strip?: boolean } | null;
  const showDevices = s.missing_devices.length > 0 && !s.missing_devices_dismissed;
  const soundSystemNotice = readAudioOutputs(s.audio_outputs).sound_system_notice;
  const showSoundSystem = soundSystemNotice !== null && s.sound_system_notice_dismissed !== soundSystemNotice;

  return (
    <ThemeProvider theme={THEME}>
      <CommandContext.Provider value={callCommand}>
      <PickerContext.Provider value={picker}>
      <div
        id="quibex-app"
        tabIndex={0}
        data-modal-open={dataModalOpen(s) ? 'true' : 'false'}
        data-backdrop={backdropShown(s, show_about.value) ? 'true' : 'false'}
        style={ROOT_STYLE}
        onContextMenu={(e) => e.preventDefault()}
        onKeyDown={(e) => void onKeyDown(e)}
      >
        {/* 1 MenuBar (in-window menus) */}
        <MenuBar ui_state={ui_state} show_about={show_about} bridge={bridge} />
        {/* 2 Header */}
        <Header ui={ui_state} show_about={show_about} bridge={bridge} clock={clock} />
        {s.lock_out_mode === 'FullLockOut' ? <div data-testid="lock-out-shield" style={FULL_LOCK_OUT_SHIELD} /> : null}
        <BannerBand>
          {s.notice_message !== null ? (
            <Banner
              testid="notice-banner"
              color="#b91c1c"
              text={s.notice_message}
              onClose={() => {
                write({ notice_message: null });
                void perform(callCommand, 'dismiss_notice');
              }}
            />
          ) : null}
          <NewerCopiesOffer ui={ui_state} />
          {s.success_message !== null ? (
            <Banner testid="success-banner" color="#15803d" icon="check_circle" text={s.success_message} onClose={() => write({ success_message: null })} />
          ) : null}
          {s.volume_warning ? (
            <VolumeBanner
              onFix={() => void fixVolume()}
              onIgnore={() => write({ volume_warning: false, volume_warning_ignored: true })}
            />
          ) : null}
          {showSoundSystem ? (
            <Banner
              testid="sound-system-banner"
              color="#b45309"
              icon="volume_off"
              text={soundSystemNotice}
              onClose={() => write({ sound_system_notice_dismissed: soundSystemNotice })}
            />
          ) : null}
          {showDevices ? (
            <Banner testid="devices-banner" color="#b45309" text={missingDevicesText(s.missing_devices)} onClose={() => write({ missing_devices_dismissed: true })}>
              <button
                type="button"
                style={SOLID_BUTTON}
                onClick={() => write(guardOpen({ context_menu: null, cart_context_menu: null, output_context_menu: null, show_preferences: true }))}
              >
                Open Settings
              </button>
            </Banner>
          ) : null}
        </BannerBand>
        {/* 7 work area: ClipGrid, or LiveOutputView while show_live_output */}
        <div style="display:flex;flex:1;overflow:hidden;min-height:0;">
          {s.show_live_output ? <LiveOutputView ui_state={ui_state} /> : <ClipGrid ui_state={ui_state} />}
        </div>
        {/* 8 CartStrip */}
        {session?.show_cart_strip && !s.show_live_output ? <CartStrip ui_state={ui_state} /> : null}
        {s.output_context_menu !== null ? (
          <OutputContextMenu
            ui_state={ui_state}
            output_index={s.output_context_menu[0]}
            x={s.output_context_menu[1]}
            y={s.output_context_menu[2]}
          />
        ) : null}
        {/* 9-15: the gang banner, the clip settings dialog, the panels and the larger dialogs
            take their places as they land; until then their controls show a notice. */}
        {s.show_projects ? <ProjectsModal ui={ui_state} /> : null}
        {s.record_slot !== null ? <RecordModal ui={ui_state} slot={s.record_slot} /> : null}
        {s.show_audit_log ? <AuditModal ui={ui_state} /> : null}
        {s.show_preferences ? <PreferencesModal ui={ui_state} /> : null}
        {s.show_gang_editor ? <GangEditorBanner ui_state={ui_state} /> : null}
        {s.clip_settings_slot !== null ? <ClipSettingsModal key={s.clip_settings_slot} ui={ui_state} slot={s.clip_settings_slot} /> : null}
        {s.show_playlist_panel ? <PlaylistPanel ui_state={ui_state} /> : null}
        {s.show_stem_queue ? <StemQueueModal ui={ui_state} /> : null}
        {/* 16-18: the right-click menus */}
        {s.context_menu !== null ? <ContextMenu ui={ui_state} index={s.context_menu[0]} x={s.context_menu[1]} y={s.context_menu[2]} /> : null}
        {s.cart_context_menu !== null ? (
          <CartContextMenu ui={ui_state} index={s.cart_context_menu[0]} x={s.cart_context_menu[1]} y={s.cart_context_menu[2]} />
        ) : null}
        {/* 19-29: the questions and the alerts */}
        {s.confirm_gang_replace !== null ? <GangReplaceConfirmModal ui={ui_state} /> : null}
        {s.midi_learn_rebind_confirm !== null ? <MidiLearnRebindModal ui={ui_state} /> : null}
        {s.non_wav_import_ask !== null ? <NonWavImportAskModal ui={ui_state} /> : null}
        {s.pending_pack_import !== null ? <PackImportDialog ui={ui_state} bridge={bridge} /> : null}
        {s.pending_spoton_import !== null ? (
          <SpotonImportModal ui_state={ui_state} bridge={bridge} on_import={(path, options) => void importSpoton(ui_state, bridge, path, options)} />
        ) : null}
        {s.import_summary !== null ? <ImportSummaryDialog ui={ui_state} /> : null}
        {s.library_copy_ask !== null ? <LibraryCopyAskModal ui={ui_state} /> : null}
        {s.paste_options !== null ? <PasteOptionsModal ui={ui_state} /> : null}
        {s.overwrite_confirm !== null ? <OverwriteConfirmModal ui={ui_state} /> : null}
        {s.reveal_path !== null ? <RevealPathModal ui={ui_state} /> : null}
        {s.clear_all_confirm !== null ? <ClearAllClipsConfirmModal ui={ui_state} /> : null}
        {s.patch_mode_alert_slot !== null ? <PatchModeOutputAlertModal ui={ui_state} /> : null}
        {s.show_missing_media_alert ? <MissingMediaAlertModal ui={ui_state} /> : null}
        {s.file_picker !== null ? <FilePickerDialog ui={ui_state} /> : null}
        {s.db_recovery_notice !== null ? <DbRecoveryModal ui={ui_state} /> : null}
        <AboutModal show={show_about} />
        <UpdateManagerWindow update={update} />
        {s.show_close_confirm ? <CloseConfirmModal ui_state={ui_state} onConfirm={() => void confirmClose()} /> : null}
        <PageNotes />
        {s.closing ? <ClosingScreen /> : null}
        {frame ? <div data-testid="lock-out-frame" style={frame} /> : null}
      </div>
      </PickerContext.Provider>
      </CommandContext.Provider>
    </ThemeProvider>
  );
}

// Shown when the page was opened without its launch token: the bridge refuses it.
export function NoToken() {
  return (
    <div data-testid="no-token" style={`${ROOT_STYLE}align-items:center;justify-content:center;`}>
      <p style="font-size:14px;color:#c0c0c8;">Open Quibex with the address it printed at start: this page has no launch token.</p>
    </div>
  );
}

export type { Signal };
