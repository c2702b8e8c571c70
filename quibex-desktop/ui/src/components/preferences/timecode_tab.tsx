// Preferences ▸ Timecode: the clock's reference source, the LTC and MTC inputs with the LTC
// level and lock, frame rate, offset, fallback and the clock's colour.
import type { Signal } from '@preact/signals';
import { choiceOf } from '../../bridge';
import { CheckRow } from '../../theme';
import { NumberField } from '../controls/number_field';
import { perform } from '../view_commands';
import { fixed } from '../view_format';
import { CLOCK_COLOURS, FRAME_RATE_RANGE, OFFSET_RANGE, TIMECODE_SOURCES, parseF32, parseI32, shortest, type NumberRange } from './preferences_logic';
import {
  FIELD,
  PrefHintText,
  PrefRadioOption,
  PrefSectionLabel,
  StoredSlider,
  change,
  draftOf,
  setDraft,
  type Prefs,
  type SliderSetting,
  type TabProps,
} from './rows';
import type { AudioSignals } from './audio_tab';
import { FpsText, LevelMeter, LockLight, useDiagnostics } from './ltc_diagnostics';

const LTC_GAIN: SliderSetting = {
  key: 'ltc_input_gain', caption: 'Input Gain', min: 0.1, max: 4.0, step: 0.1, fallback: 1, text: (v) => `${fixed(v, 2)}x`, parse: parseF32,
  command: (gain) => ({ name: 'set_ltc_input_gain', args: { gain } }),
};

export function TimecodeTab(props: TabProps & { audio: AudioSignals; ports: Signal<string[]>; serial: Signal<string[]> }) {
  const { call } = props;
  const p = props.prefs.value;
  const ltcAudio = p?.timecode_source === 'Ltc' && p?.ltc_input_mode === 'Audio';
  const diag = useDiagnostics(call, 250, ltcAudio);
  if (!p) return <div />;
  const sendPrefs = () => {
    const q = props.prefs.value;
    if (!q) return;
    void perform(
      call,
      'set_timecode_preferences',
      {
        source: choiceOf('set_timecode_preferences', 'source', q.timecode_source) ?? 'SystemClock',
        offset_hundredths: Number(q.timecode_offset_hundredths ?? 0),
        fallback_to_system: q.timecode_fallback_to_system === true,
        color_hex: String(q.timecode_color_hex ?? ''),
        frame_rate: Number(q.timecode_frame_rate ?? 0),
      },
    );
  };
  const sendDevices = () => {
    const q = props.prefs.value;
    if (!q) return;
    void perform(call, 'set_timecode_device_config', {
      ltc_device_name: typeof q.selected_ltc_device_name === 'string' ? q.selected_ltc_device_name : null,
      ltc_input_mode: choiceOf('set_timecode_device_config', 'ltc_input_mode', q.ltc_input_mode) ?? 'Audio',
      mtc_port_name: typeof q.selected_mtc_port_name === 'string' ? q.selected_mtc_port_name : null,
    });
  };
  const set = (patch: Prefs, send: () => void) => {
    change(props.prefs, patch);
    send();
  };
  const label = (text: string) => <span style="font-size:12px;color:#f8fafc;">{text}</span>;
  // A number stored when it is committed (Enter, or leaving the field) and only in its range; a
  // text that is not stays in the field, with its warning, and is never stored.
  const numberField = (key: string, stored: string, range: NumberRange, read: (t: string) => number | null, attrs: Record<string, unknown>) => (
    <NumberField
      {...attrs}
      data-testid={`pref-${key}`}
      style={FIELD}
      stored={stored}
      typed={draftOf(props, key)}
      range={range}
      read={read}
      held={props.held}
      onTyped={(text) => setDraft(props, key, text, stored)}
      onCommit={(v) => set({ [key]: v }, sendPrefs)}
    />
  );
  const selectStyle = FIELD;
  const serialMode = p.ltc_input_mode !== 'Audio';
  const d = diag.value;
  const level = d?.ltc_input_level ?? 0;
  return (
    <div style="display:flex;flex-direction:column;gap:12px;">
      <div>
        <PrefSectionLabel text="Timecode Clock" />
        <PrefHintText text="Displayed as HH:MM:SS.hh (hundredths). Source, frame-rate conversion, and color can be changed here." />
      </div>
      <label style="display:flex;flex-direction:column;gap:6px;">
        {label('Reference Source')}
        <select style={selectStyle} value={String(p.timecode_source ?? '')} onChange={(e) => set({ timecode_source: (e.currentTarget as HTMLSelectElement).value }, sendPrefs)}>
          {TIMECODE_SOURCES.map(([v, text]) => (
            <option key={v} value={v}>
              {text}
            </option>
          ))}
        </select>
      </label>
      {p.timecode_source === 'Ltc' ? (
        <div style="display:flex;flex-direction:column;gap:8px;">
          <PrefSectionLabel text="LTC Input Mode" />
          <PrefRadioOption
            label="Audio Input"
            subtitle="Capture LTC from a soundcard input (e.g. microphone, Dante)."
            selected={p.ltc_input_mode === 'Audio'}
            onclick={() => set({ ltc_input_mode: 'Audio' }, sendDevices)}
          />
          <PrefRadioOption
            label="Serial COM"
            subtitle="Read LTC from a serial port (e.g. Teensy decoder)."
            selected={p.ltc_input_mode === 'Serial'}
            onclick={() => set({ ltc_input_mode: 'Serial' }, sendDevices)}
          />
          <label style="display:flex;flex-direction:column;gap:6px;">
            {label(serialMode ? 'Serial Port' : 'Audio Input Device')}
            <select
              style={selectStyle}
              value={(p.selected_ltc_device_name as string | null) ?? ''}
              onChange={(e) => {
                const v = (e.currentTarget as HTMLSelectElement).value;
                set({ selected_ltc_device_name: v === '' ? null : v }, sendDevices);
              }}
            >
              <option value="">— Select device —</option>
              {serialMode
                ? props.serial.value.map((port) => (
                    <option key={`ltc-serial-${port}`} value={port}>
                      {port}
                    </option>
                  ))
                : props.audio.inputs.value.map((dev) => (
                    <option key={`ltc-audio-${dev.name}`} value={dev.name}>
                      {dev.name}
                    </option>
                  ))}
            </select>
          </label>
          {!serialMode ? (
            <div>
              <StoredSlider tab={props} setting={LTC_GAIN} />
              <PrefHintText text="Reduce gain if the signal is too hot and clipping." />
              <div style="display:flex;align-items:center;gap:8px;margin-top:8px;">
                {label('Input Level')}
                <LevelMeter level={level} />
              </div>
              <div style="display:flex;align-items:center;gap:6px;margin-top:8px;">
                {label('Lock Status')}
                <LockLight locked={d?.ltc_locked} />
              </div>
              {(d?.ltc_detected_fps ?? 0) > 20 ? (
                <div style="display:flex;gap:6px;margin-top:8px;">
                  {label('Detected FPS')}
                  <FpsText fps={d!.ltc_detected_fps} />
                </div>
              ) : null}
            </div>
          ) : null}
        </div>
      ) : null}
      {p.timecode_source === 'Midi' ? (
        <label style="display:flex;flex-direction:column;gap:6px;">
          {label('MIDI Input Port')}
          <select
            style={selectStyle}
            value={(p.selected_mtc_port_name as string | null) ?? ''}
            onChange={(e) => {
              const v = (e.currentTarget as HTMLSelectElement).value;
              set({ selected_mtc_port_name: v === '' ? null : v }, sendDevices);
            }}
          >
            <option value="">— Select MIDI port —</option>
            {props.ports.value.map((port) => (
              <option key={`mtc-${port}`} value={port}>
                {port}
              </option>
            ))}
          </select>
        </label>
      ) : null}
      <div style="display:grid;grid-template-columns:1fr 1fr;gap:10px;">
        <label style="display:flex;flex-direction:column;gap:6px;">
          {label('Frame Rate (for external reference conversion)')}
          {numberField('timecode_frame_rate', shortest(Number(p.timecode_frame_rate ?? 30)), FRAME_RATE_RANGE, parseF32, { min: 23, max: 120, step: 0.01 })}
        </label>
        <label style="display:flex;flex-direction:column;gap:6px;">
          {label('Offset (hundredths)')}
          {numberField('timecode_offset_hundredths', String(p.timecode_offset_hundredths ?? 0), OFFSET_RANGE, parseI32, { min: '-8640000', max: '8640000', step: 1 })}
        </label>
      </div>
      <CheckRow
        label="Fallback to system clock if external source is absent"
        checked={p.timecode_fallback_to_system === true}
        onchange={(v) => set({ timecode_fallback_to_system: v }, sendPrefs)}
      />
      <div>
        {label('Clock Color')}
        <div style="display:grid;grid-template-columns:1fr 1fr;gap:8px;margin-top:6px;">
          {CLOCK_COLOURS.map(([name, hex], i) => (
            <button
              key={`tc-color-${i}`}
              type="button"
              style={`display:flex;align-items:center;gap:8px;padding:8px 10px;border-radius:10px;background:rgba(255,255,255,0.03);color:#cfd4de;font-size:12px;cursor:pointer;border:${
                p.timecode_color_hex === hex ? '1px solid rgba(20,184,166,0.45)' : '1px solid rgba(255,255,255,0.08)'
              };`}
              onClick={() => set({ timecode_color_hex: hex }, sendPrefs)}
            >
              <span style={`width:14px;height:14px;border-radius:50%;background:${hex};border:1px solid rgba(255,255,255,0.25);`} />
              {name}
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}

