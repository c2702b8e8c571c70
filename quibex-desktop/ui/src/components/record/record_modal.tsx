// The record dialog: arms a recorder on an input for one empty slot, records after an optional
// count-in, and closes itself once the engine has loaded the finished file into the slot. What
// it shows about the recording comes from the engine snapshots; it has no timer of its own.
// The recorder belongs to the show, not to a page: every page shows this dialog for it, and a
// dialog opened on a recorder that exists already shows that one.
import type { Signal } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';
import { recorderSlot, type UiState } from '../../ui_state';
import { DialogButton, DialogFrame } from '../dialogs/dialog_frame';
import { useEscapeLayer, useFocusReturn } from '../dialogs/layers';
import { actionButton, armedInput, armSaveError, countInDigit, gainText, levelColour, recordPhase, recordTimeText, type RecordingStatus } from './record_logic';
import { useCommands } from '../view_commands';
import { showRefusal } from '../../page_notes';

const BTN = 'padding:7px 16px;font-size:13px;border-radius:8px;';
const NEUTRAL = `${BTN}background:rgba(255,255,255,0.05);border:1px solid rgba(255,255,255,0.09);color:#f0f0f8;cursor:pointer;`;
const ACTION: Record<string, string> = {
  record: `${BTN}font-weight:600;background:rgba(239,68,68,0.18);border:1px solid rgba(239,68,68,0.45);color:#fca5a5;cursor:pointer;`,
  counting: `${BTN}font-weight:600;background:rgba(239,68,68,0.12);border:1px solid rgba(239,68,68,0.35);color:#fca5a5;cursor:default;`,
  stop: `${BTN}font-weight:600;background:rgba(20,184,166,0.18);border:1px solid rgba(20,184,166,0.45);color:#5eead4;cursor:pointer;`,
  saving: `${BTN}font-weight:600;background:rgba(255,255,255,0.05);border:1px solid rgba(255,255,255,0.09);color:#8b8b96;cursor:default;`,
};
const NOTE_BOX = 'font-size:12px;color:#fbbf24;line-height:1.5;padding:8px 10px;border-radius:8px;background:rgba(251,191,36,0.08);border:1px solid rgba(251,191,36,0.30);';
const ERROR_BOX = 'font-size:13px;color:#fca5a5;line-height:1.5;padding:10px;border-radius:8px;background:rgba(239,68,68,0.10);border:1px solid rgba(239,68,68,0.35);';

// The input select in the dialogs' dark look; while it is held (counting in, recording, saving)
// it keeps its text readable on the same dark ground, only quieter, instead of the page's light
// greyed-out box.
const DEVICE_SELECT =
  'width:100%;box-sizing:border-box;padding:7px 10px;font-size:13px;font-family:inherit;border-radius:8px;background:#111118;border:1px solid rgba(255,255,255,0.10);color:#f0f0f8;outline:none;';
const DEVICE_SELECT_HELD = 'color:#b8b8c4;border-color:rgba(255,255,255,0.06);cursor:default;opacity:1;';
const DEVICE_OPTION = 'background:#1e1e24;color:#f0f0f8;';

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const ownsRecorder = (status: unknown, slot: number) => recorderSlot(status) === slot;

export function RecordModal(props: { ui: Signal<UiState>; slot: number }) {
  const call = useCommands();
  const card = useRef<HTMLDivElement>(null);
  const [devices, setDevices] = useState<{ name: string }[]>([]);
  const [startError, setStartError] = useState<string | null>(null);
  // Armed, but the input chosen is not in the database file: said, and the dialog works on.
  const [saveNote, setSaveNote] = useState<string | null>(null);
  const [gain, setGain] = useState(1);
  const [countIn, setCountIn] = useState(true);
  const [selected, setSelected] = useState<string | null>(null);
  const seen = useRef(false);
  // The armed input the program's passes last told (see below).
  const toldInput = useRef<string | null | undefined>(undefined);

  const status = (props.ui.value.recording_status ?? null) as RecordingStatus | null;
  const lastError = props.ui.value.recording_error;
  const phase = recordPhase(status);

  const close = async () => {
    try {
      // Only this slot's recorder: a page that could not arm never ends one armed elsewhere.
      await call('cancel_recording', { slot: props.slot });
      await call('clear_recording_error');
    } catch (e) {
      // Closing goes on; what was refused is said.
      showRefusal(e);
    }
    props.ui.value = { ...props.ui.value, record_slot: null };
  };
  // Every way out while a take is being recorded (Escape, Cancel, the backdrop) asks first:
  // closing stops the recording and throws the take away.
  const [askDiscard, setAskDiscard] = useState(false);
  const latest = useRef(phase);
  latest.current = phase;
  const requestClose = () => {
    if (latest.current.saving) return;
    if (latest.current.recording) setAskDiscard(true);
    else void close();
  };
  // Escape is Cancel: it closes whenever Cancel can (not while the file is being saved).
  useEscapeLayer(requestClose);
  useFocusReturn(card);

  useEffect(() => {
    void (async () => {
      try {
        const g = await call('get_record_input_gain');
        if (typeof g === 'number') setGain(g);
        const c = await call('get_record_count_in');
        if (typeof c === 'boolean') setCountIn(c);
        const d = await call('get_record_input_device');
        // Unless the program's passes have told the armed input meanwhile: that is newer.
        if (typeof d === 'string' && toldInput.current === undefined) setSelected(d);
      } catch {
        // defaults stay
      }
    })();
    void (async () => {
      try {
        const list = await call('get_audio_input_devices');
        if (Array.isArray(list)) setDevices(list as { name: string }[]);
      } catch {
        // only the system default
      }
    })();
    // The recorder is the show's: a dialog opened on a recorder that is there already (armed
    // or recording from another page, or before a reload) shows it and arms nothing.
    if (ownsRecorder(props.ui.value.recording_status, props.slot)) return;
    void call('start_recording_monitor', { slot: props.slot }).then((r) => setSaveNote(armSaveError(r)), (e) => {
      // Armed for this slot from another page meanwhile: that recorder is the one to show.
      if (!ownsRecorder(props.ui.value.recording_status, props.slot)) setStartError(errorText(e));
    });
  }, []);

  // The select shows the input the recorder is armed on, as the program's passes tell it (the
  // stored choice, which every arming and switch uses). A switch made on another page reaches
  // this one with the next pass: whenever the told input changes, the select follows it.
  const programInput = armedInput(status);
  useEffect(() => {
    if (programInput === undefined || programInput === toldInput.current) return;
    toldInput.current = programInput;
    setSelected(programInput);
  }, [programInput]);

  // A saved recording: the engine took the recorder out, so the status is gone; close. Not
  // while the input is being switched: its answer says whether a new recorder came.
  const switching = useRef(false);
  if (status) seen.current = true;
  useEffect(() => {
    if (seen.current && !switching.current && !status && lastError === null && startError === null)
      props.ui.value = { ...props.ui.value, record_slot: null };
  });

  // The program ends the armed recorder and arms the new input in one step: the dialog stays,
  // and no recorder is left behind.
  const changeDevice = async (value: string) => {
    const name = value === '' ? null : value;
    setSelected(name);
    switching.current = true;
    try {
      // "System default" is the system's default input, not the input stored before: the stored
      // choice goes first, so that the recorder, the settings and every page show the default.
      if (name === null) await call('set_record_input_device', { device: null });
      const r = await call('switch_recording_input', name === null ? { slot: props.slot } : { slot: props.slot, input_device: name });
      setSaveNote(armSaveError(r));
    } catch (e) {
      setStartError(errorText(e));
    } finally {
      switching.current = false;
    }
  };
  const act = async (name: 'start_recording' | 'stop_recording') => {
    try {
      await call(name);
    } catch (e) {
      setStartError(errorText(e));
    }
  };

  const action = actionButton(status);
  const level = status?.level ?? 0;
  const time = recordTimeText(status?.elapsed_secs ?? 0);
  const showClose = startError !== null || (lastError !== null && !status);
  return (
    <div data-testid="record-modal" style="position:fixed;inset:0;z-index:50;display:flex;align-items:center;justify-content:center;background:rgba(0,0,0,0.65);" onClick={() => (phase.recording ? requestClose() : (phase.idle || showClose) && void close())}>
      <div
        ref={card}
        role="dialog"
        aria-modal="true"
        aria-label="Record Clip"
        tabIndex={-1}
        style="display:flex;flex-direction:column;gap:16px;width:480px;max-width:90vw;padding:20px;border-radius:16px;background:#1a1a1c;border:1px solid rgba(255,255,255,0.10);box-shadow:0 24px 64px rgba(0,0,0,0.7);outline:none;"
        onClick={(e) => e.stopPropagation()}
      >
        <div style="display:flex;align-items:center;gap:10px;">
          <span class="ms ms-outline" style={`font-size:22px;color:${phase.counting || phase.recording ? '#ef4444' : '#14b8a6'};`}>
            mic
          </span>
          <span style="font-size:16px;font-weight:700;color:#e0e0e0;">Record Clip — Slot {props.slot + 1}</span>
        </div>
        {startError !== null ? (
          <div data-testid="record-error" style={ERROR_BOX}>Could not start recording: {startError}</div>
        ) : lastError !== null ? (
          <div data-testid="record-error" style={ERROR_BOX}>Recording failed: {lastError}</div>
        ) : (
          <>
            <label style="display:flex;flex-direction:column;gap:6px;font-size:12px;color:#f8fafc;">
              Input Device
              <select
                data-testid="record-device"
                style={`${DEVICE_SELECT}${phase.idle ? 'cursor:pointer;' : DEVICE_SELECT_HELD}`}
                value={selected ?? ''}
                disabled={!phase.idle}
                onChange={(e) => void changeDevice((e.currentTarget as HTMLSelectElement).value)}
              >
                <option value="" style={DEVICE_OPTION}>
                  — System default —
                </option>
                {devices.map((d) => (
                  <option key={`rec-dev-${d.name}`} value={d.name} style={DEVICE_OPTION}>
                    {d.name}
                  </option>
                ))}
              </select>
            </label>
            {saveNote !== null ? (
              <div data-testid="record-save-note" style={NOTE_BOX}>
                Armed, but the input choice is not saved: {saveNote}
              </div>
            ) : null}
            <div style="display:flex;flex-direction:column;gap:6px;">
              <div style="display:flex;justify-content:space-between;font-size:12px;color:#f8fafc;">
                <span>Input Gain</span>
                <span data-testid="record-gain" style="font-weight:600;">{gainText(gain)}</span>
              </div>
              <input
                type="range"
                aria-label="Input Gain"
                min="0.0"
                max="2.0"
                step="0.05"
                value={String(gain)}
                style="width:100%;accent-color:#14b8a6;"
                onInput={(e) => {
                  const v = parseFloat((e.currentTarget as HTMLInputElement).value);
                  if (Number.isNaN(v)) return;
                  setGain(v);
                  void call('set_record_input_gain', { gain: v }).catch(showRefusal);
                }}
              />
            </div>
            <label style="display:flex;align-items:center;gap:8px;">
              <input
                type="checkbox"
                data-testid="record-count-in"
                checked={countIn}
                disabled={!phase.idle}
                onChange={(e) => {
                  const on = (e.currentTarget as HTMLInputElement).checked;
                  setCountIn(on);
                  void call('set_record_count_in', { on }).catch(showRefusal);
                }}
              />
              <span style="font-size:12px;color:#f8fafc;">Count-in (3 s)</span>
              <span style="font-size:11px;color:#8b8b96;">— untick to crash record</span>
            </label>
            <div style="display:flex;flex-direction:column;gap:8px;padding:12px;border-radius:10px;background:rgba(255,255,255,0.03);border:1px solid rgba(255,255,255,0.08);">
              <div style="display:flex;align-items:center;gap:8px;font-size:12px;color:#f8fafc;">
                <span>Input Level</span>
                <div style="flex:1;height:8px;border-radius:4px;background:rgba(255,255,255,0.08);overflow:hidden;">
                  <div style={`width:${Math.min(level * 100, 100)}%;height:100%;border-radius:4px;background:${levelColour(level)};transition:width 0.1s;`} />
                </div>
                <span style="font-size:11px;color:#aeb6c2;width:36px;text-align:right;">{(level * 100).toFixed(0)}%</span>
              </div>
              <div style="display:flex;justify-content:space-between;align-items:center;">
                <span data-testid="record-format" style="font-size:12px;color:#aeb6c2;">
                  {status ? `${status.sample_rate} Hz · ${status.channels} ch · ${status.device_name}` : 'Starting…'}
                </span>
                {phase.counting ? (
                  <span style="font-size:26px;font-weight:800;color:#ef4444;font-variant-numeric:tabular-nums;">{countInDigit(status)}</span>
                ) : (
                  <span data-testid="record-time" style={`font-size:14px;font-weight:700;font-variant-numeric:tabular-nums;color:${phase.recording ? '#ef4444' : '#e0e0e0'};`}>
                    {phase.recording ? `● ${time}` : time}
                  </span>
                )}
              </div>
              {status?.notice ? <div style="font-size:11px;color:#fbbf24;">{status.notice}</div> : null}
            </div>
            <div style="display:flex;justify-content:flex-end;gap:10px;">
              <button type="button" style={NEUTRAL} disabled={phase.saving} onClick={requestClose}>
                Cancel
              </button>
              <button
                type="button"
                data-testid="record-action"
                style={ACTION[action.kind]}
                disabled={!action.enabled}
                onClick={() => void act(action.kind === 'record' ? 'start_recording' : 'stop_recording')}
              >
                {action.label}
              </button>
            </div>
          </>
        )}
        {showClose ? (
          <div style="display:flex;justify-content:flex-end;">
            <button type="button" style={NEUTRAL} onClick={() => void close()}>
              Close
            </button>
          </div>
        ) : null}
      </div>
      {askDiscard && phase.recording ? <DiscardTakeQuestion onKeep={() => setAskDiscard(false)} onDiscard={() => void close()} /> : null}
    </div>
  );
}

// Asked before a take that is being recorded is thrown away. Keeping is the answer of Escape and
// of the backdrop: only the button discards.
function DiscardTakeQuestion(props: { onKeep: () => void; onDiscard: () => void }) {
  return (
    <div onClick={(e) => e.stopPropagation()}>
      <DialogFrame testid="record-discard-confirm" icon="mic_off" iconColour="#ef4444" title="Discard Recording?" zIndex={70} onDismiss={props.onKeep}>
        <div style="font-size:13px;color:#c0c0c8;line-height:1.5;">A recording is in progress. Closing now stops it and throws the take away.</div>
        <div style="display:flex;justify-content:flex-end;gap:10px;">
          <DialogButton look="neutral" label="Keep Recording" onClick={props.onKeep} />
          <DialogButton look="danger" label="Discard Take" onClick={props.onDiscard} />
        </div>
      </DialogFrame>
    </div>
  );
}
