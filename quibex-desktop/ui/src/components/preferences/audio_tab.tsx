// Preferences ▸ Audio: the global output device, the output type, each output's device or
// channel pair with its test tone, and the recording input.
import { useSignal, type Signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { choiceOf, type Choice, type CommandCall } from '../../bridge';
import { quietRead, performWith, perform, type CallCommand } from '../view_commands';
import { channelPairOptions, channelPairText, defaultDeviceText, devicePresent, outputCountOf, parseU64, unavailableText, unofferedPair } from './preferences_logic';
import { PrefHintText, PrefSectionLabel, letterColour, sessionOf, type TabProps } from './rows';

export interface DeviceInfo {
  name: string;
  host_name: string;
  max_channels: number | null;
  is_default: boolean;
}

// The dialog's device state, read once per opening; the Timecode tab lists the inputs too.
export interface AudioSignals {
  loading: Signal<boolean>;
  outputs: Signal<DeviceInfo[]>;
  inputs: Signal<DeviceInfo[]>;
  mc_devices: Signal<DeviceInfo[]>;
  global_device: Signal<string | null>;
  output_type: Signal<Choice<'set_audio_backend', 'mode'>>;
  mc_device: Signal<string | null>;
  device_names: Signal<(string | null)[]>;
  test_tone_output: Signal<number | null>;
  mc_names: Signal<(string | null)[]>;
  offsets: Signal<number[]>;
}

const AUDIO_SELECT = 'padding:8px 10px;border-radius:8px;background:#252528;border:1px solid rgba(255,255,255,0.10);color:#f8fafc;font-size:13px;';
const SEPARATOR = 'height:1px;background:rgba(255,255,255,0.10);margin:8px 0;';
const LOADING = <p style="font-size:12px;color:#aeb6c2;margin:0;">Loading devices…</p>;
const notAsio = (d: DeviceInfo) => d.host_name.toLowerCase() !== 'asio';

// An output's letter in its colour, at the head of its routing row.
function LetterBadge(props: { letter: string }) {
  const c = letterColour(props.letter);
  return (
    <div
      style={`width:28px;height:28px;border-radius:6px;flex-shrink:0;display:flex;align-items:center;justify-content:center;font-size:12px;font-weight:700;color:${c};background:${c}22;border:1px solid ${c}66;`}
    >
      {props.letter}
    </div>
  );
}

// An output's own device: "Follow global", a stored device that is not connected, and the
// devices listed. A choice shows at once and is sent.
function OutputDeviceSelect(props: {
  style: string;
  index: number;
  names: Signal<(string | null)[]>;
  devices: DeviceInfo[];
  keyPrefix: string;
  text: (d: DeviceInfo) => string;
  command: (device: string | null) => CommandCall;
  call: CallCommand;
}) {
  const current = props.names.value[props.index] ?? null;
  return (
    <select
      style={props.style}
      value={current ?? ''}
      onChange={(e) => {
        const v = (e.currentTarget as HTMLSelectElement).value;
        const next = v === '' ? null : v;
        const names = [...props.names.value];
        if (props.index < names.length) names[props.index] = next;
        props.names.value = names;
        void performWith(props.call, props.command(next));
      }}
    >
      <option value="">Follow global</option>
      {current !== null && !devicePresent(props.devices, current) ? <option value={current}>{unavailableText(current)}</option> : null}
      {props.devices.map((d, i) => (
        <option key={`${props.keyPrefix}-${props.index}-${i}`} value={d.name}>
          {props.text(d)}
        </option>
      ))}
    </select>
  );
}

const channelsText = (d: DeviceInfo) => (d.max_channels !== null ? `${d.name} (${d.max_channels}ch)` : d.name);

export function CartDeviceRow(props: { letter: string; index: number; devices: Signal<DeviceInfo[]>; device_names: Signal<(string | null)[]>; test_tone_output: Signal<number | null>; call: CallCommand }) {
  const list = props.devices.value.filter(notAsio);
  return (
    <div style="display:flex;align-items:center;gap:12px;margin-bottom:4px;" data-testid={`device-row-${props.letter}`}>
      <LetterBadge letter={props.letter} />
      <OutputDeviceSelect
        style="flex:1;background:#111118;border:1px solid rgba(255,255,255,0.10);border-radius:8px;color:#c0c0c8;font-size:12px;padding:6px 10px;cursor:pointer;"
        index={props.index}
        names={props.device_names}
        devices={list}
        keyPrefix="dev-opt"
        text={(d) => (d.is_default ? defaultDeviceText(d.name) : d.name)}
        command={(device) => ({ name: 'set_output_device', args: { index: props.index, device } })}
        call={props.call}
      />
      <ToneButton index={props.index} test_tone_output={props.test_tone_output} call={props.call} />
    </div>
  );
}

function ToneButton(props: { index: number; test_tone_output: Signal<number | null>; call: CallCommand }) {
  const tone = props.test_tone_output.value === props.index;
  return (
    <button
      type="button"
      title={tone ? 'Stop tone' : 'Play tone'}
      style={`display:flex;align-items:center;justify-content:center;width:28px;height:28px;border-radius:6px;background:${
        tone ? 'rgba(239,68,68,0.15)' : 'rgba(20,184,166,0.15)'
      };border:1px solid ${tone ? 'rgba(239,68,68,0.45)' : 'rgba(20,184,166,0.45)'};color:${tone ? '#f87171' : '#2dd4bf'};cursor:pointer;`}
      onClick={(e) => {
        if (tone) {
          void perform(props.call, 'stop_test_tone');
          props.test_tone_output.value = null;
        } else {
          void perform(props.call, e.shiftKey ? 'play_bark' : 'play_test_tone', { output: props.index });
          props.test_tone_output.value = props.index;
        }
      }}
    >
      <span class="ms" style="font-size:16px;">
        {tone ? 'stop' : 'graphic_eq'}
      </span>
    </button>
  );
}

export function CartMcChannelRow(props: {
  letter: string;
  index: number;
  audio: AudioSignals;
  routeChannels: number | null;
  call: CallCommand;
}) {
  const a = props.audio;
  const override = a.mc_names.value[props.index] ?? null;
  const effective = override ?? a.mc_device.value;
  const dev = effective !== null ? a.mc_devices.value.find((d) => d.name === effective) : undefined;
  const count = props.routeChannels ?? dev?.max_channels ?? 0;
  const highest = Math.max(count - 2, 0);
  const current = a.offsets.value[props.index] ?? 2 * props.index;
  const unoffered = unofferedPair(current, highest);
  const select = 'flex:1;min-width:0;background:#111118;border:1px solid rgba(255,255,255,0.10);border-radius:8px;color:#c0c0c8;font-size:12px;padding:6px 10px;cursor:pointer;';
  return (
    <div style="display:flex;align-items:center;gap:12px;margin-bottom:4px;">
      <LetterBadge letter={props.letter} />
      <OutputDeviceSelect
        style={select}
        index={props.index}
        names={a.mc_names}
        devices={a.mc_devices.value}
        keyPrefix="mc-dev-opt"
        text={channelsText}
        command={(device) => ({ name: 'set_output_mc_device', args: { index: props.index, device } })}
        call={props.call}
      />
      <select
        style={select}
        value={String(current)}
        onChange={(e) => {
          const v = parseU64((e.currentTarget as HTMLSelectElement).value);
          if (v === null) return;
          const offsets = [...a.offsets.value];
          if (props.index < offsets.length) offsets[props.index] = v;
          a.offsets.value = offsets;
          void perform(props.call, 'set_cart_asio_channel_offset', { output: props.index, offset: v });
        }}
      >
        {unoffered !== null ? <option value={unoffered[0]}>{unoffered[1]}</option> : null}
        {channelPairOptions(highest).map(([offset, pair]) => (
          <option key={`mc-ch-opt-${props.index}-${offset}`} value={String(offset)}>
            {channelPairText(pair, offset)}
          </option>
        ))}
      </select>
      <ToneButton index={props.index} test_tone_output={a.test_tone_output} call={props.call} />
    </div>
  );
}

export function AudioTab(props: TabProps & { audio: AudioSignals }) {
  const a = props.audio;
  const { call } = props;
  const record = useSignal<string | null>(null);
  const routes = useSignal<(number | null)[]>([]);
  useEffect(() => {
    void quietRead(call, 'get_record_input_device').then((r) => (record.value = typeof r === 'string' ? r : null));
    void quietRead(call, 'get_output_routes').then((r) => (routes.value = Array.isArray(r) ? (r as (number | null)[]) : []));
  }, []);
  const s = sessionOf(props.ui);
  const n = outputCountOf(String(s.output_count ?? ''));
  const outputs = a.outputs.value.filter(notAsio);
  const mc = a.mc_devices.value;
  const stored = (value: string | null, list: DeviceInfo[]) =>
    value !== null && !devicePresent(list, value) ? <option value={value}>{unavailableText(value)}</option> : null;
  return (
    <div style="display:flex;flex-direction:column;gap:12px;">
      <div>
        <PrefSectionLabel text="Global Output Device" />
        <PrefHintText text="Used for clip previews and settings. Always a device of the system's sound server (PulseAudio, JACK or ALSA)." />
      </div>
      {a.loading.value ? (
        LOADING
      ) : (
        <select
          data-testid="pref-global-device"
          style={AUDIO_SELECT}
          disabled={outputs.length === 0}
          value={a.global_device.value ?? ''}
          onChange={(e) => {
            const v = (e.currentTarget as HTMLSelectElement).value;
            a.global_device.value = v === '' ? null : v;
            void perform(call, 'set_global_output_device', { device: v === '' ? null : v });
          }}
        >
          <option value="">{outputs.length === 0 ? 'No output devices found' : 'System default'}</option>
          {stored(a.global_device.value, outputs)}
          {outputs.map((d, i) => (
            <option key={`global-dev-opt-${i}`} value={d.name}>
              {d.is_default ? `${d.name} (${d.host_name}) (default)` : `${d.name} (${d.host_name})`}
            </option>
          ))}
        </select>
      )}
      <div style={SEPARATOR} />
      <PrefSectionLabel text="Output Type" />
      <select
        style={AUDIO_SELECT}
        value={a.output_type.value}
        onChange={(e) => {
          const v = choiceOf('set_audio_backend', 'mode', (e.currentTarget as HTMLSelectElement).value);
          if (v === null) return;
          a.output_type.value = v;
          void perform(call, 'set_audio_backend', { mode: v, device_name: a.mc_device.value });
        }}
      >
        <optgroup label="Output Type">
          <option value="device_per_output">Native (PulseAudio/JACK/ALSA)</option>
          <option value="multi_channel">Multi-channel device (e.g. Dante Virtual Soundcard)</option>
        </optgroup>
      </select>
      {a.output_type.value === 'multi_channel' ? (
        <div style="margin-top:8px;">
          <PrefSectionLabel text="Multi-channel Device" />
          <PrefHintText text="One device carrying every output on its own channel pair, e.g. Dante Virtual Soundcard." />
          {a.loading.value ? (
            LOADING
          ) : (
            <select
              style={AUDIO_SELECT}
              disabled={mc.length === 0}
              value={a.mc_device.value ?? ''}
              onChange={(e) => {
                const v = (e.currentTarget as HTMLSelectElement).value;
                a.mc_device.value = v === '' ? null : v;
                a.output_type.value = 'multi_channel';
                void perform(call, 'set_audio_backend', { mode: 'multi_channel', device_name: v === '' ? null : v });
              }}
            >
              <option value="">{mc.length === 0 ? 'No output devices found' : '— Select device —'}</option>
              {stored(a.mc_device.value, mc)}
              {mc.map((d, i) => (
                <option key={`mc-dev-opt-${i}`} value={d.name}>
                  {channelsText(d)}
                </option>
              ))}
            </select>
          )}
        </div>
      ) : null}
      {s.cart_mode === 'Default' && a.output_type.value === 'device_per_output' ? (
        <div>
          <PrefSectionLabel text="Per-Output Routing" />
          <PrefHintText text='Route each output to a different soundcard. Leave at "Follow global" to use the output above.' />
          <div style="margin-top:8px;">
            {Array.from({ length: n }, (_, i) => (
              <CartDeviceRow
                key={i}
                letter={String.fromCharCode(65 + i)}
                index={i}
                devices={a.outputs}
                device_names={a.device_names}
                test_tone_output={a.test_tone_output}
                call={call}
              />
            ))}
          </div>
        </div>
      ) : null}
      {s.cart_mode === 'Default' && a.output_type.value === 'multi_channel' ? (
        <div>
          <PrefSectionLabel text="Channel Routing" />
          <PrefHintText text="Route each output to a stereo pair on the multi-channel device, or send an output to a different device." />
          <div style="margin-top:8px;">
            {a.mc_device.value === null && a.mc_names.value.every((v) => v === null) ? (
              <p style="font-size:12px;color:#aeb6c2;margin:0;">Select a device above to configure channel routing.</p>
            ) : (
              Array.from({ length: n }, (_, i) => (
                <CartMcChannelRow key={i} letter={String.fromCharCode(65 + i)} index={i} audio={a} routeChannels={routes.value[i] ?? null} call={call} />
              ))
            )}
          </div>
        </div>
      ) : null}
      <div style={SEPARATOR} />
      <PrefSectionLabel text="Recording Input Device" />
      <PrefHintText text="Default input for recording clips into slots (right-click an empty slot → Record Clip…)." />
      <select
        style={AUDIO_SELECT}
        value={record.value ?? ''}
        onChange={(e) => {
          const v = (e.currentTarget as HTMLSelectElement).value;
          record.value = v === '' ? null : v;
          void perform(call, 'set_record_input_device', { device: v === '' ? null : v });
        }}
      >
        <option value="">System default</option>
        {stored(record.value, a.inputs.value)}
        {a.inputs.value.map((d, i) => (
          <option key={`rec-input-opt-${i}`} value={d.name}>{`${d.name} (${d.host_name})`}</option>
        ))}
      </select>
    </div>
  );
}

