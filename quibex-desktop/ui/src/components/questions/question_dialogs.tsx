// The questions that finish what a menu row or a copy drop starts: copy into the media
// library, import a file that is not WAV, replace a clip (and leave its gang), rebind a MIDI
// note, the paste options and the overwrite question, and "Clear All Clips". Each is shown
// while its field of the UI state is set and clears that field when it closes.
import { useSignal, type Signal } from '@preact/signals';
import { useContext, useEffect, useRef } from 'preact/hooks';
import type { ConfirmGangReplace, OverwriteConfirmData, PendingPaste, UiState } from '../../ui_state';
import { kindCommand } from '../menus/context_menu_logic';
import { BODY_STYLE, BUTTON_ROW_STYLE, DialogButton, DialogFrame, RememberRow } from '../dialogs/dialog_frame';
import { clearAllText, gangReplaceText, libraryCopyText, nonWavText, overwriteText, pasteStep, pasteText, rebindText } from './dialog_texts';
import { applyImportOutcome, importCall, pickAndImport, refreshButtons, showImportError } from '../menus/slot_actions';
import { PickerContext } from '../dialogs/picker';
import { quietRead, performWith, perform, useCommands } from '../view_commands';
import type { ButtonView } from '../view_format';

type Ui = Signal<UiState>;

const write = (ui: Ui, patch: Partial<UiState>) => {
  ui.value = { ...ui.value, ...patch };
};

// A task that belongs to the dialog: once the dialog is gone, its remaining steps do not run.
function useAlive() {
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  return alive;
}

export function LibraryCopyAskModal(props: { ui: Ui }) {
  const { ui } = props;
  const call = useCommands();
  const remember = useSignal(false);
  const library = useSignal('');
  const alive = useAlive();
  const ask = ui.value.library_copy_ask;
  useEffect(() => {
    void quietRead(call, 'get_media_library_dir').then((dir) => {
      if (typeof dir === 'string') library.value = dir;
    });
  }, []);
  if (!ask) return <div />;
  const dismiss = () => write(ui, { library_copy_ask: null });
  const answer = async (copy: boolean) => {
    if (remember.value) await perform(call, 'set_import_copy_mode', { mode: copy ? 'always_copy' : 'never' });
    if (!alive.current) return;
    const r = await importCall(call, 'import_audio_file_with_library_choice', { slot: ask.slot, path: ask.path, copy });
    if (!alive.current) return;
    if (r.kind === 'loaded') await refreshButtons(call, ui);
    write(ui, { library_copy_ask: null });
    showImportError(ui, r);
  };
  return (
    <DialogFrame testid="library-copy-ask" icon="library_add" iconColour="#14b8a6" title="Copy to Media Library?" width={460} onDismiss={dismiss}>
      {/* A long path wraps anywhere; the sentences around it wrap between words. */}
      <div style={`${BODY_STYLE}white-space:pre-line;overflow-wrap:anywhere;`}>{libraryCopyText(ask.file_name, library.value)}</div>
      <RememberRow id="remember-library-copy-choice" label="Remember my choice" checked={remember.value} onChange={(on) => (remember.value = on)} />
      <div style={BUTTON_ROW_STYLE}>
        <DialogButton look="neutral" label="Cancel" onClick={dismiss} />
        <DialogButton look="neutral" label="Don't Copy" onClick={() => void answer(false)} />
        <DialogButton look="primary" label="Copy to Library" onClick={() => void answer(true)} />
      </div>
    </DialogFrame>
  );
}

export function NonWavImportAskModal(props: { ui: Ui }) {
  const { ui } = props;
  const call = useCommands();
  const remember = useSignal(false);
  const alive = useAlive();
  const ask = ui.value.non_wav_import_ask;
  if (!ask) return <div />;
  const dismiss = () => write(ui, { non_wav_import_ask: null });
  const answer = async (action: 'always_convert' | 'leave_as_native') => {
    if (remember.value) await perform(call, 'set_non_wav_import_action', { action });
    if (!alive.current) return;
    const r = await importCall(call, 'import_audio_file_with_action', { slot: ask.slot, path: ask.path, action });
    if (!alive.current) return;
    if (r.kind === 'loaded') await refreshButtons(call, ui);
    else if (r.kind === 'ask_library') write(ui, { library_copy_ask: { file_name: r.file_name, path: r.path, slot: ask.slot } });
    write(ui, { non_wav_import_ask: null });
    showImportError(ui, r);
  };
  return (
    <DialogFrame testid="non-wav-ask" icon="audio_file" iconColour="#14b8a6" title="Import Non-WAV Audio" width={460} onDismiss={dismiss}>
      <div style={`${BODY_STYLE}white-space:pre-line;`}>{nonWavText(ask.file_name)}</div>
      <RememberRow id="remember-non-wav-choice" label="Remember this choice for this project" checked={remember.value} onChange={(on) => (remember.value = on)} />
      <div style={BUTTON_ROW_STYLE}>
        <DialogButton look="neutral" label="Cancel" onClick={dismiss} />
        <DialogButton look="neutral" label="Leave as Native" onClick={() => void answer('leave_as_native')} />
        <DialogButton look="primary" label="Convert to WAV" onClick={() => void answer('always_convert')} />
      </div>
    </DialogFrame>
  );
}

export function GangReplaceConfirmModal(props: { ui: Ui }) {
  const { ui } = props;
  const call = useCommands();
  const picker = useContext(PickerContext);
  const alive = useAlive();
  const busy = useSignal(false);
  const c: ConfirmGangReplace | null = ui.value.confirm_gang_replace;
  if (!c) return <div />;
  const dismiss = () => {
    if (!busy.value) write(ui, { confirm_gang_replace: null });
  };
  const proceed = async () => {
    if (busy.value) return;
    busy.value = true;
    const slot = c.slot;
    if (c.gang_name !== null) await perform(call, 'set_button_gang_id', { slot, gang_id: null });
    if (c.kind.kind === 'LoadAudio') {
      // The dialog stays while the file is picked and imported.
      const outcome = await pickAndImport(call, picker, slot);
      if (!alive.current) return;
      await applyImportOutcome(call, ui, slot, outcome);
      write(ui, { confirm_gang_replace: null });
      return;
    }
    const cmd = kindCommand(slot, c.kind);
    if (cmd) await performWith(call, cmd);
    await refreshButtons(call, ui);
    write(ui, { confirm_gang_replace: null });
  };
  return (
    <DialogFrame testid="gang-replace-confirm" icon="warning" iconColour="#f59e0b" title="Replace clip?" onDismiss={dismiss}>
      <div style={BODY_STYLE}>{gangReplaceText(c)}</div>
      <div style={BUTTON_ROW_STYLE}>
        <DialogButton look="neutral" label="Cancel" onClick={dismiss} />
        <DialogButton look="danger" label="Continue" onClick={() => void proceed()} />
      </div>
    </DialogFrame>
  );
}

export function MidiLearnRebindModal(props: { ui: Ui }) {
  const { ui } = props;
  const call = useCommands();
  const alive = useAlive();
  const r = ui.value.midi_learn_rebind_confirm;
  if (!r) return <div />;
  const cancel = async () => {
    await perform(call, 'cancel_midi_learn_rebind');
    write(ui, { midi_learn_rebind_confirm: null });
  };
  const rebind = async () => {
    await perform(call, 'confirm_midi_learn_rebind');
    if (!alive.current) return;
    await refreshButtons(call, ui);
    write(ui, { midi_learn_rebind_confirm: null });
  };
  return (
    <DialogFrame testid="midi-rebind-confirm" icon="warning" iconColour="#f59e0b" title="Rebind MIDI note?" onDismiss={() => void cancel()}>
      <div style={BODY_STYLE}>{rebindText(r)}</div>
      <div style={BUTTON_ROW_STYLE}>
        <DialogButton look="neutral" label="Cancel" onClick={() => void cancel()} />
        <button
          type="button"
          class="qx-dialog-button"
          style="padding:7px 16px;font-size:13px;font-weight:600;border-radius:8px;background:rgba(20,184,166,0.18);border:1px solid rgba(20,184,166,0.45);color:#f8fafc;cursor:pointer;"
          onClick={() => void rebind()}
        >
          Rebind
        </button>
      </div>
    </DialogFrame>
  );
}

// The copied record's name, for the question.
const copiedName = (p: PendingPaste) => (p.clip.button as { name?: string } | null)?.name;

// Pastes and then, whatever the paste answered, refreshes the slots and empties the clipboard.
async function paste(call: ReturnType<typeof useCommands>, ui: Ui, target: number, clip: PendingPaste['clip'], clip_only: boolean) {
  const data = clip.button;
  if (data !== null && typeof data === 'object' && !Array.isArray(data))
    await perform(call, 'paste_button_data', { slot: target, data: data as Record<string, unknown>, clip_only, duration_secs: clip.duration_secs });
  await refreshButtons(call, ui);
  write(ui, { copied_clip: null });
}

export function PasteOptionsModal(props: { ui: Ui }) {
  const { ui } = props;
  const call = useCommands();
  const p = ui.value.paste_options;
  if (!p) return <div />;
  const dismiss = () => write(ui, { paste_options: null });
  const choose = async (clip_only: boolean) => {
    const step = pasteStep(ui.value.buttons as ButtonView[], p.target);
    if (step.kind === 'ask') {
      const o: OverwriteConfirmData = { clip: p.clip, target: p.target, target_name: step.existing_name, clip_only };
      write(ui, { overwrite_confirm: o, paste_options: null });
      return;
    }
    write(ui, { paste_options: null });
    await paste(call, ui, p.target, p.clip, clip_only);
  };
  return (
    <DialogFrame testid="paste-options" icon="content_paste" iconColour="#14b8a6" title="Paste Clip" width={460} onDismiss={dismiss}>
      <div style={BODY_STYLE}>{pasteText(copiedName(p), p.target)}</div>
      <div style={BUTTON_ROW_STYLE}>
        <DialogButton look="neutral" label="Cancel" onClick={dismiss} />
        <DialogButton look="neutral" label="Only the clip, no attributes" onClick={() => void choose(true)} />
        <DialogButton look="primary" label="Copy all attributes of the clip" onClick={() => void choose(false)} />
      </div>
    </DialogFrame>
  );
}

export function OverwriteConfirmModal(props: { ui: Ui }) {
  const { ui } = props;
  const call = useCommands();
  const o = ui.value.overwrite_confirm;
  if (!o) return <div />;
  const dismiss = () => write(ui, { overwrite_confirm: null });
  const overwrite = async () => {
    write(ui, { overwrite_confirm: null });
    await paste(call, ui, o.target, o.clip, o.clip_only);
  };
  return (
    <DialogFrame testid="overwrite-confirm" icon="warning" iconColour="#f59e0b" title="Overwrite clip?" onDismiss={dismiss}>
      <div style={BODY_STYLE}>{overwriteText(o.target_name, o.target)}</div>
      <div style={BUTTON_ROW_STYLE}>
        <DialogButton look="neutral" label="Cancel" onClick={dismiss} />
        <DialogButton look="danger" label="Overwrite" onClick={() => void overwrite()} />
      </div>
    </DialogFrame>
  );
}

// "Clear All Clips" empties every slot of the project: one stray click must not lose a
// prepared show, so it asks first and names how many slots it empties.
export function ClearAllClipsConfirmModal(props: { ui: Ui }) {
  const { ui } = props;
  const call = useCommands();
  const n = ui.value.clear_all_confirm;
  if (n === null) return <div />;
  const dismiss = () => write(ui, { clear_all_confirm: null });
  const clear = async () => {
    write(ui, { clear_all_confirm: null });
    await perform(call, 'clear_all_clips');
    await refreshButtons(call, ui);
  };
  return (
    <DialogFrame testid="clear-all-confirm" icon="delete_sweep" iconColour="#f87171" title="Clear All Clips?" onDismiss={dismiss}>
      <div style={BODY_STYLE}>{clearAllText(n)}</div>
      <div style={BUTTON_ROW_STYLE}>
        <DialogButton look="neutral" label="Cancel" onClick={dismiss} />
        {n > 0 ? <DialogButton look="danger" label={n === 1 ? 'Clear 1 Slot' : `Clear ${n} Slots`} onClick={() => void clear()} /> : null}
      </div>
    </DialogFrame>
  );
}

// Reveal File where the desktop has no file manager to show it in: the file's full path, to
// select or copy.
export function RevealPathModal(props: { ui: Ui }) {
  const { ui } = props;
  const path = ui.value.reveal_path;
  const copied = useSignal(false);
  const field = useRef<HTMLInputElement>(null);
  if (path === null) return <div />;
  const dismiss = () => write(ui, { reveal_path: null });
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(path);
    } catch {
      // Without the clipboard interface the selected text is copied the older way.
      field.current?.select();
      document.execCommand('copy');
    }
    copied.value = true;
  };
  return (
    <DialogFrame testid="reveal-path" icon="folder_open" iconColour="#2dd4bf" title="File location" width={520} onDismiss={dismiss}>
      <div style={BODY_STYLE}>No file manager could show this file. Its full path:</div>
      <input
        ref={field}
        data-testid="reveal-path-text"
        readOnly
        value={path}
        onFocus={(e) => (e.currentTarget as HTMLInputElement).select()}
        style="width:100%;box-sizing:border-box;padding:8px 10px;font-size:12px;font-family:monospace;background:rgba(255,255,255,0.05);border:1px solid rgba(255,255,255,0.10);border-radius:8px;color:#f0f0f8;"
      />
      <div style={BUTTON_ROW_STYLE}>
        <DialogButton look="neutral" label="Close" onClick={dismiss} />
        <DialogButton look="primary" label={copied.value ? 'Copied' : 'Copy'} onClick={() => void copy()} />
      </div>
    </DialogFrame>
  );
}
