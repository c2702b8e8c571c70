// The Preferences dialog: a Global/Project switch, a navigation column, the active tab, and
// "Done". Every control writes the dialog's copy at once (so the view follows) and then one
// command that stores the value, clamped, and saves; closing saves nothing.
import { useSignal, type Signal } from '@preact/signals';
import type { ComponentChildren } from 'preact';
import { useContext, useEffect, useRef } from 'preact/hooks';
import { CheckRow } from '../../theme';
import type { UiState } from '../../ui_state';
import { useEscapeLayer, useFocusReturn } from '../dialogs/layers';
import { fixed } from '../view_format';
import { PickerContext } from '../menus/slot_actions';
import { choiceOf, type Choice, type CommandArgs, type CommandName, type CommandsTaking } from '../../bridge';
import { errorText, quietly, useCommands, type CallCommand } from '../view_commands';
import { Field } from '../controls/text_field';
import {
  BUFFER_ROWS,
  COPY_ROWS,
  LAYOUT_ROWS,
  NON_WAV_ROWS,
  NORMALIZATION_ROWS,
  normalizationMethod,
  ORIENTATION_ROWS,
  RESOLUTION_ROWS,
  firstTab,
  lastPathComponent,
  learnText,
  mappingFromForm,
  mappingText,
  navEntries,
  defaultDeviceText,
  devicePresent,
  twelve,
  twelveOffsets,
  channelPairOptions,
  channelPairText,
  unofferedPair,
  unavailableText,
  outputCountOf,
  parseF32,
  parseU16,
  parseUnsigned,
  parseU8,
  parseU64,
  parseI32,
  shortest,
  CLOCK_COLOURS,
  TIMECODE_SOURCES,
  type MidiMappingRecord,
  type RadioRow,
} from './preferences_logic';

// The dialog's copy of the settings (get_preferences), keyed as stored.
export type Prefs = Record<string, unknown>;

const BACKDROP = 'position:fixed;inset:0;z-index:60;display:flex;align-items:center;justify-content:center;background:rgba(0,0,0,0.65);';
const CARD =
  'display:flex;flex-direction:column;border-radius:16px;overflow:hidden;width:860px;max-width:92vw;height:620px;background:#1a1a1c;border:1px solid rgba(255,255,255,0.10);box-shadow:0 24px 64px rgba(0,0,0,0.7);outline:none;';
const HEADER = 'height:52px;padding:0 20px;display:flex;align-items:center;justify-content:space-between;border-bottom:1px solid rgba(255,255,255,0.07);flex-shrink:0;';
const SCOPE_BUTTON = (on: boolean) =>
  `min-width:90px;padding:6px 14px;font-size:12px;font-weight:600;border-radius:8px;cursor:pointer;background:${
    on ? 'rgba(20,184,166,0.18)' : 'rgba(255,255,255,0.03)'
  };border:${on ? '1px solid rgba(20,184,166,0.45)' : '1px solid rgba(255,255,255,0.08)'};color:${on ? '#5eead4' : '#a0a0b8'};`;
const NAV =
  'width:210px;padding:12px;display:flex;flex-direction:column;gap:6px;overflow-y:auto;border-right:1px solid rgba(255,255,255,0.07);background:rgba(0,0,0,0.14);flex-shrink:0;box-sizing:border-box;';
const CONTENT = 'flex:1;overflow-y:auto;padding:20px;min-width:0;';
const FOOTER = 'height:52px;padding:0 20px;display:flex;align-items:center;justify-content:flex-end;border-top:1px solid rgba(255,255,255,0.07);flex-shrink:0;';
const DONE =
  'padding:8px 20px;border-radius:10px;font-size:13px;font-weight:600;background:rgba(20,184,166,0.15);border:1px solid rgba(20,184,166,0.35);color:#f8fafc;cursor:pointer;';
const COLUMN = 'display:flex;flex-direction:column;gap:16px;';
const ROWS = 'display:flex;flex-direction:column;gap:8px;margin-top:8px;';
const FIELD =
  'background:#111118;border:1px solid rgba(255,255,255,0.10);border-radius:8px;color:#c0c0c8;font-size:12px;padding:8px 10px;';
const SLIDER = 'width:100%;accent-color:#14b8a6;';
const SMALL_BUTTON =
  'padding:7px 14px;border-radius:8px;font-size:12px;font-weight:600;background:rgba(20,184,166,0.15);border:1px solid rgba(20,184,166,0.35);color:#f8fafc;cursor:pointer;';

// ---- building blocks ---------------------------------------------------------------------------

export function PreferencesNavItem(props: { label: string; icon: string; badge?: string; active: boolean; onclick: (e: MouseEvent) => void }) {
  const a = props.active;
  return (
    <button
      type="button"
      data-testid={`pref-nav-${props.label}`}
      style={`width:100%;display:flex;align-items:center;gap:8px;padding:8px 10px;border-radius:10px;background:${
        a ? 'rgba(20,184,166,0.14)' : 'rgba(255,255,255,0.03)'
      };border:${a ? '1px solid rgba(20,184,166,0.36)' : '1px solid rgba(255,255,255,0.08)'};cursor:pointer;text-align:left;`}
      onClick={props.onclick}
    >
      <span class="ms ms-outline" style={`font-size:16px;color:${a ? '#f8fafc' : '#d0d0d8'};`}>
        {props.icon}
      </span>
      <span style={`font-size:12px;font-weight:600;color:${a ? '#f8fafc' : '#f0f0f2'};flex:1;`}>{props.label}</span>
      {props.badge !== undefined ? (
        <span style="font-size:10px;font-weight:700;color:#f8fafc;background:rgba(255,255,255,0.08);border:1px solid rgba(255,255,255,0.20);border-radius:999px;padding:2px 7px;">
          {props.badge}
        </span>
      ) : null}
    </button>
  );
}

export function PrefRadioOption(props: { label: string; subtitle?: string; selected: boolean; onclick: (e: MouseEvent) => void }) {
  const s = props.selected;
  return (
    <button
      type="button"
      role="radio"
      aria-checked={s}
      style={`width:100%;display:flex;align-items:flex-start;gap:10px;padding:10px 12px;border-radius:12px;background:${
        s ? 'rgba(20,184,166,0.14)' : 'rgba(255,255,255,0.03)'
      };border:${s ? '1px solid rgba(20,184,166,0.45)' : '1px solid rgba(255,255,255,0.10)'};cursor:pointer;text-align:left;`}
      onClick={props.onclick}
    >
      <div
        style={`width:16px;height:16px;border-radius:999px;flex-shrink:0;margin-top:2px;border:${s ? '2px solid #f8fafc' : '2px solid #565b66'};background:${
          s ? '#f8fafc' : 'transparent'
        };`}
      />
      <div style="display:flex;flex-direction:column;gap:2px;min-width:0;">
        <span style={`font-size:13px;font-weight:600;color:${s ? '#f8fafc' : '#cfd4de'};`}>{props.label}</span>
        {props.subtitle !== undefined ? <span style={`font-size:12px;color:${s ? '#f8fafc' : '#d0d5de'};`}>{props.subtitle}</span> : null}
      </div>
    </button>
  );
}

export const PrefSectionLabel = (props: { text: string }) => (
  <p style="font-size:12px;font-weight:700;color:#f8fafc;letter-spacing:0.08em;text-transform:uppercase;margin:0;padding:4px 0;">{props.text}</p>
);

export const PrefHintText = (props: { text: string }) => <p style="font-size:11px;color:#aeb6c2;line-height:1.4;margin:4px 0 0 0;">{props.text}</p>;

function Section(props: { label: string; hint?: string; children?: ComponentChildren }) {
  return (
    <div>
      <PrefSectionLabel text={props.label} />
      {props.hint !== undefined ? <PrefHintText text={props.hint} /> : null}
      {props.children}
    </div>
  );
}

function Radios<V extends string>(props: { rows: readonly RadioRow<V>[]; selected: string; onpick: (value: V) => void }) {
  return (
    <div style={ROWS}>
      {props.rows.map((r) => (
        <PrefRadioOption key={r.value} label={r.label} subtitle={r.subtitle} selected={r.value === props.selected} onclick={() => props.onpick(r.value)} />
      ))}
    </div>
  );
}

// A preference slider: the input's text is read with the setting's own reader; text it refuses
// changes nothing.
function RangeInput(props: {
  min: number;
  max: number;
  step: number;
  value: number | string;
  disabled?: boolean;
  testid?: string;
  parse: (text: string) => number | null;
  onValue: (v: number) => void;
}) {
  return (
    <input
      type="range"
      data-testid={props.testid}
      min={props.min}
      max={props.max}
      step={props.step}
      value={props.value}
      disabled={props.disabled}
      style={SLIDER}
      onInput={(e) => {
        const v = props.parse((e.currentTarget as HTMLInputElement).value);
        if (v !== null) props.onValue(v);
      }}
    />
  );
}

function SliderRow(props: { caption: string; value: string; children: ComponentChildren }) {
  return (
    <div style="margin-top:8px;">
      <div style="display:flex;justify-content:space-between;">
        <span style="font-size:12px;color:#f8fafc;">{props.caption}</span>
        <span style="font-size:12px;font-weight:600;color:#f8fafc;">{props.value}</span>
      </div>
      {props.children}
    </div>
  );
}

// ---- the dialog ----------------------------------------------------------------------------------

interface TabProps {
  ui: Signal<UiState>;
  prefs: Signal<Prefs | null>;
  call: CallCommand;
}

// The dialog's copy changes at once; the command follows.
function change(p: Signal<Prefs | null>, patch: Prefs) {
  if (p.value) p.value = { ...p.value, ...patch };
}

async function refreshSession(props: TabProps, withButtons: boolean) {
  const info = await quietly(props.call, 'get_session_info');
  if (info !== undefined) props.ui.value = { ...props.ui.value, session_info: info };
  if (withButtons) {
    const buttons = await quietly(props.call, 'get_buttons');
    if (Array.isArray(buttons)) props.ui.value = { ...props.ui.value, buttons };
  }
}

const sessionOf = (ui: Signal<UiState>) => (ui.value.session_info ?? {}) as Record<string, unknown>;

export function PreferencesModal(props: { ui: Signal<UiState> }) {
  const call = useCommands();
  const tab = useSignal('interface');
  const scope = useSignal('global');
  const prefs = useSignal<Prefs | null>(null);
  const midi_ports = useSignal<string[]>([]);
  const serial_ports = useSignal<string[]>([]);
  const audio: AudioSignals = {
    loading: useSignal(true),
    outputs: useSignal<DeviceInfo[]>([]),
    inputs: useSignal<DeviceInfo[]>([]),
    mc_devices: useSignal<DeviceInfo[]>([]),
    global_device: useSignal<string | null>(null),
    output_type: useSignal<Choice<'set_audio_backend', 'mode'>>('device_per_output'),
    mc_device: useSignal<string | null>(null),
    device_names: useSignal<(string | null)[]>(twelve([])),
    test_tone_output: useSignal<number | null>(null),
    mc_names: useSignal<(string | null)[]>(twelve([])),
    offsets: useSignal<number[]>(twelveOffsets([])),
  };
  const card = useRef<HTMLDivElement>(null);

  const close = () => {
    props.ui.value = { ...props.ui.value, show_preferences: false };
  };
  useEscapeLayer(close);
  useFocusReturn(card);

  // Loaded once per opening; a reply that comes after the dialog closed is dropped.
  useEffect(() => {
    let live = true;
    void (async () => {
      const p = await quietly(call, 'get_preferences');
      if (live && p && typeof p === 'object') prefs.value = p as Prefs;
      const config = (await quietly(call, 'get_device_config')) as Record<string, unknown> | undefined;
      if (live && config) {
        audio.global_device.value = (config.selected_device_name as string | null) ?? null;
        audio.device_names.value = twelve(config.cart_device_names as (string | null)[]);
        audio.output_type.value = config.mode === 'multi_channel' ? 'multi_channel' : 'device_per_output';
        audio.mc_device.value = (config.asio_device_name as string | null) ?? null;
        audio.mc_names.value = twelve(config.cart_mc_device_names as (string | null)[]);
        audio.offsets.value = twelveOffsets(config.cart_asio_channel_offsets as (number | null)[]);
      }
      const list = async (name: 'get_audio_devices' | 'get_audio_input_devices' | 'get_multichannel_devices') => {
        const l = await quietly(call, name);
        return Array.isArray(l) ? (l as DeviceInfo[]) : [];
      };
      const outputs = await list('get_audio_devices');
      const inputs = await list('get_audio_input_devices');
      const mc = await list('get_multichannel_devices');
      const ports = await quietly(call, 'list_midi_input_ports');
      const serial = await quietly(call, 'get_serial_ports');
      if (!live) return;
      audio.outputs.value = outputs;
      if (audio.global_device.value === null) audio.global_device.value = outputs.find((d) => d.is_default)?.name ?? null;
      audio.inputs.value = inputs;
      audio.mc_devices.value = mc;
      midi_ports.value = Array.isArray(ports) ? (ports as string[]) : [];
      serial_ports.value = Array.isArray(serial) ? (serial as string[]) : [];
      audio.loading.value = false;
    })();
    return () => {
      live = false;
    };
  }, []);

  const setScope = (s: string) => {
    scope.value = s;
    tab.value = firstTab(s);
  };
  const tp: TabProps = { ui: props.ui, prefs, call };
  const t = tab.value;

  return (
    <div data-testid="preferences-modal" style={BACKDROP} onClick={close}>
      <div
        ref={card}
        role="dialog"
        aria-modal="true"
        aria-label="Preferences"
        tabIndex={-1}
        data-role="dialog-card"
        style={CARD}
        onClick={(e) => e.stopPropagation()}
      >
        <div style={HEADER}>
          <span style="font-size:14px;font-weight:700;color:#d0d0e8;">Preferences</span>
          <div style="display:flex;gap:6px;background:rgba(0,0,0,0.25);padding:3px;border-radius:10px;">
            <button type="button" style={SCOPE_BUTTON(scope.value === 'global')} onClick={() => setScope('global')}>
              Global
            </button>
            <button type="button" style={SCOPE_BUTTON(scope.value === 'project')} onClick={() => setScope('project')}>
              Project
            </button>
          </div>
          <button type="button" title="Close preferences" style="background:none;border:none;color:#606068;padding:4px;cursor:pointer;" onClick={close}>
            <span class="ms" style="font-size:20px;">
              close
            </span>
          </button>
        </div>
        <div style="display:flex;flex:1;min-height:0;">
          <div style={NAV}>
            {navEntries(scope.value).map((e) => (
              <PreferencesNavItem key={e.id} label={e.label} icon={e.icon} active={t === e.id} onclick={() => (tab.value = e.id)} />
            ))}
          </div>
          <div style={CONTENT} data-testid={`pref-tab-${t}`}>
            {t === 'import' ? <ImportTab {...tp} /> : null}
            {t === 'interface' ? <InterfaceTab {...tp} /> : null}
            {t === 'osc_webapi' ? <PortsTab {...tp} /> : null}
            {t === 'advanced' ? <AdvancedTab {...tp} /> : null}
            {t === 'layout' ? <LayoutTab {...tp} /> : null}
            {t === 'carts' ? <PlayModeTab {...tp} /> : null}
            {t === 'streamdeck' ? <StreamDeckTab {...tp} /> : null}
            {t === 'triggers' ? <TriggersTab {...tp} ports={midi_ports} /> : null}
            {t === 'audio' ? <AudioTab {...tp} audio={audio} /> : null}
            {t === 'library' ? <LibraryTab {...tp} /> : null}
            {t === 'timecode' ? <TimecodeTab {...tp} audio={audio} ports={midi_ports} serial={serial_ports} /> : null}
          </div>
        </div>
        <div style={FOOTER}>
          <button type="button" style={DONE} onClick={close}>
            Done
          </button>
        </div>
      </div>
    </div>
  );
}


// ---- Interface -------------------------------------------------------------------------------------

function InterfaceTab(props: TabProps) {
  const p = props.prefs.value;
  if (!p) return <div />;
  const { call, ui } = props;
  const setSwitch = (key: string, command: CommandsTaking<{ value: boolean }>, value: boolean, uiKey?: keyof UiState) => {
    change(props.prefs, { [key]: value });
    if (uiKey) ui.value = { ...ui.value, [uiKey]: value };
    void quietly(call, command, { value });
  };
  const truncate = (on: boolean) => {
    change(props.prefs, { truncate_button_names: on });
    ui.value = { ...ui.value, truncate_button_names: on };
    void quietly(call, 'set_truncate_button_names', { enabled: on });
  };
  const debounce = Number(p.debounce_ms ?? 0);
  return (
    <div style={COLUMN}>
      <Section label="Orientation" hint="Choose whether Quibex should use portrait or landscape grid layouts. Auto detects the monitor orientation at launch.">
        <Radios
          rows={ORIENTATION_ROWS}
          selected={String(p.ui_orientation ?? 'Auto')}
          onpick={async (v) => {
            change(props.prefs, { ui_orientation: v === 'Landscape' || v === 'Portrait' ? v : 'Auto' });
            await quietly(call, 'set_ui_orientation', { orientation: v });
            await refreshSession(props, true);
          }}
        />
      </Section>
      <Section label="Grid Layout" hint="Device or template the grid is shaped for. Named custom grids are managed per-project on the Layout tab.">
        <Radios
          rows={LAYOUT_ROWS}
          selected={String(sessionOf(ui).layout ?? '')}
          onpick={async (v) => {
            await quietly(call, 'set_layout', { layout: v });
            await refreshSession(props, true);
          }}
        />
      </Section>
      <Section label="Text Display">
        <div style={ROWS}>
          <PrefRadioOption label="Word wrap" subtitle="Button names wrap to multiple lines." selected={p.truncate_button_names !== true} onclick={() => truncate(false)} />
          <PrefRadioOption label="Truncate" subtitle="Button names are truncated to fit on one line." selected={p.truncate_button_names === true} onclick={() => truncate(true)} />
        </div>
      </Section>
      <Section label="Accessibility" hint="Larger text and bigger click targets in popup and dropdown menus, for easier pointing.">
        <div style="margin-top:8px;">
          <CheckRow label="Large menus" checked={p.large_menus === true} onchange={(v) => setSwitch('large_menus', 'set_large_menus', v, 'large_menus')} />
        </div>
      </Section>
      <Section label="Window">
        <CheckRow label="Always open fullscreen" checked={p.always_fullscreen_on_load === true} onchange={(v) => setSwitch('always_fullscreen_on_load', 'set_always_fullscreen_on_load', v)} />
      </Section>
      <Section label="Gangs" hint="When enabled, clips in a gang use the gang colour; when disabled, they keep their own colour.">
        <CheckRow
          label="Gang members use gang colour"
          checked={p.gang_members_use_gang_color === true}
          onchange={(v) => setSwitch('gang_members_use_gang_color', 'set_gang_members_use_gang_color', v, 'gang_members_use_gang_color')}
        />
      </Section>
      <Section label="Time Display Resolution" hint="Choose how precisely TRT and countdowns are shown.">
        <Radios
          rows={RESOLUTION_ROWS}
          selected={String(p.time_display_resolution ?? '')}
          onpick={(v) => {
            change(props.prefs, { time_display_resolution: v });
            void quietly(call, 'set_time_display_resolution', { resolution: v });
          }}
        />
      </Section>
      <Section label="Input Debounce" hint="Ignore rapid repeat triggers/stops from touch, keyboard, MIDI, OSC and Stream Deck. Set to 0 to disable.">
        <SliderRow caption="Debounce time" value={`${debounce} ms`}>
          <RangeInput
            min={0}
            max={500}
            step={10}
            value={debounce}
            parse={parseU16}
            onValue={(v) => {
              change(props.prefs, { debounce_ms: v });
              void quietly(call, 'set_debounce_ms', { ms: v });
            }}
          />
        </SliderRow>
      </Section>
    </div>
  );
}

// ---- Import ---------------------------------------------------------------------------------------

function ImportTab(props: TabProps) {
  const p = props.prefs.value;
  if (!p) return <div />;
  const send = (next: Prefs) =>
    void quietly(
      props.call,
      'set_import_settings',
      {
        auto_apply_default_fades: next.auto_apply_default_fades === true,
        default_fade_in_secs: Number(next.default_fade_in_secs ?? 0),
        default_fade_out_secs: Number(next.default_fade_out_secs ?? 0),
        auto_apply_normalization: next.auto_apply_normalization === true,
        normalization_method: normalizationMethod(next.normalization_method),
      },
    );
  const set = (patch: Prefs) => {
    change(props.prefs, patch);
    if (props.prefs.value) send(props.prefs.value);
  };
  const fades = p.auto_apply_default_fades === true;
  const slider = (key: string, caption: string) => {
    const v = Number(p[key] ?? 0);
    return (
      <SliderRow caption={caption} value={`${fixed(v, 2)}s`}>
        <RangeInput
          testid={`pref-${key}`}
          min={0}
          max={10}
          step={0.1}
          value={String(v)}
          disabled={!fades}
          parse={parseF32}
          onValue={(n) => set({ [key]: n })}
        />
      </SliderRow>
    );
  };
  const norm = p.auto_apply_normalization === true;
  const divider = 'border-top:1px solid rgba(255,255,255,0.07);padding-top:16px;';
  return (
    <div style={COLUMN}>
      <div>
        <PrefSectionLabel text="Default Fades For New Clips" />
        <CheckRow label="Apply default fades when adding clips" checked={fades} onchange={(v) => set({ auto_apply_default_fades: v })} />
        <div style={`display:flex;flex-direction:column;gap:12px;margin-top:4px;opacity:${fades ? 1 : 0.4};`}>
          {slider('default_fade_in_secs', 'Default Fade In')}
          {slider('default_fade_out_secs', 'Default Fade Out')}
        </div>
        <PrefHintText text="These values are only applied to newly added clips." />
      </div>
      <div style={divider}>
        <PrefSectionLabel text="Audio Normalization For New Clips" />
        <CheckRow label="Auto-normalize clips when adding" checked={norm} onchange={(v) => set({ auto_apply_normalization: v })} />
        <div style={`margin-top:4px;opacity:${norm ? 1 : 0.4};`}>
          <span style="font-size:11px;color:#aeb6c2;">Method</span>
          <div style={ROWS}>
            {NORMALIZATION_ROWS.map((r) => (
              <PrefRadioOption key={r.value} label={r.label} subtitle={r.subtitle} selected={p.normalization_method === r.value} onclick={() => set({ normalization_method: r.value })} />
            ))}
          </div>
        </div>
      </div>
      <div style={divider}>
        <PrefSectionLabel text="Non-WAV Imports" />
        <span style="font-size:11px;color:#aeb6c2;">When importing audio that is not already a WAV file</span>
        <Radios
          rows={NON_WAV_ROWS}
          selected={String(p.non_wav_import_action ?? '')}
          onpick={(v) => {
            change(props.prefs, { non_wav_import_action: v });
            void quietly(props.call, 'set_non_wav_import_action', { action: v });
          }}
        />
      </div>
    </div>
  );
}

// ---- OSC/WebAPI -------------------------------------------------------------------------------------

function PortsTab(props: TabProps) {
  const saved = useSignal(false);
  const error = useSignal<string | null>(null);
  const p = props.prefs.value;
  if (!p) return <div />;
  const field = (key: string, caption: string) => (
    <label style="flex:1;display:flex;flex-direction:column;gap:4px;">
      <span style="font-size:12px;color:#f8fafc;">{caption}</span>
      <Field
        type="number"
        data-testid={`pref-${key}`}
        min={1}
        max={65535}
        style={FIELD}
        value={String(p[key] ?? '')}
        onInput={(e) => {
          const v = parseU16((e.currentTarget as HTMLInputElement).value);
          if (v === null) return;
          change(props.prefs, { [key]: v });
          saved.value = false;
          error.value = null;
        }}
      />
    </label>
  );
  const save = async () => {
    const now = props.prefs.value;
    if (!now) return;
    try {
      await props.call('save_control_ports', { web_api_port: Number(now.web_api_port), osc_port: Number(now.osc_port) });
      const fresh = await quietly(props.call, 'get_preferences');
      if (fresh && typeof fresh === 'object') props.prefs.value = fresh as Prefs;
      error.value = null;
      saved.value = true;
    } catch (e) {
      saved.value = false;
      error.value = e instanceof Error ? e.message : String(e);
    }
  };
  return (
    <div style={COLUMN}>
      <div>
        <PrefSectionLabel text="External Control Ports" />
        <PrefHintText text="Configure local ports for Web API and OSC. Ports must be different. Default values are Web API 8000 and OSC 9000." />
        <div style="display:flex;gap:10px;margin-top:8px;">
          {field('web_api_port', 'Web API Port')}
          {field('osc_port', 'OSC Port')}
        </div>
        <div style="display:flex;gap:10px;margin-top:10px;align-items:center;">
          <button type="button" style={SMALL_BUTTON} onClick={() => void save()}>
            Save Ports
          </button>
          {saved.value ? <span style="font-size:12px;color:#86efac;">Saved. Restart Quibex to apply.</span> : null}
        </div>
        {error.value !== null ? (
          <p data-testid="pref-port-error" style="font-size:12px;color:#fca5a5;margin:6px 0 0 0;">
            {error.value}
          </p>
        ) : (
          <PrefHintText text="Port changes are saved immediately and applied on next app launch." />
        )}
      </div>
    </div>
  );
}

// ---- Advanced ---------------------------------------------------------------------------------------

function AdvancedTab(props: TabProps) {
  const p = props.prefs.value;
  if (!p) return <div />;
  return (
    <div style={COLUMN}>
      <div>
        <PrefSectionLabel text="Audit Log" />
        <PrefHintText text="Maximum number of audit log entries kept per project (100–100,000). Oldest entries are dropped first." />
        <div style="display:flex;gap:10px;margin-top:8px;align-items:center;">
          <span style="font-size:12px;color:#f8fafc;">Retention limit</span>
          <Field
            type="number"
            data-testid="pref-audit_retention_limit"
            min={100}
            max={100000}
            step={100}
            style={`${FIELD}width:120px;`}
            value={String(p.audit_retention_limit ?? '')}
            onChange={(e) => {
              const v = parseU64((e.currentTarget as HTMLInputElement).value);
              if (v === null) return;
              const limit = Math.min(100000, Math.max(100, v));
              change(props.prefs, { audit_retention_limit: limit });
              void quietly(props.call, 'set_audit_retention_limit', { limit });
            }}
          />
        </div>
      </div>
      <div style="border-top:1px solid rgba(255,255,255,0.07);padding-top:16px;">
        <PrefSectionLabel text="Audio Buffer" />
        <PrefHintText text="Larger buffers prevent glitches when the output device is busy or shared with other software, at the cost of higher latency. Applies immediately; playback stops briefly. Ignored for JACK (server-controlled)." />
        <div style={ROWS}>
          {BUFFER_ROWS.map((r) => (
            <PrefRadioOption
              key={r.value}
              label={r.label}
              subtitle={r.subtitle}
              selected={Number(p.audio_buffer_ms ?? 0) === Number(r.value)}
              onclick={() => {
                change(props.prefs, { audio_buffer_ms: Number(r.value) });
                void quietly(props.call, 'set_audio_buffer_ms', { ms: Number(r.value) });
              }}
            />
          ))}
        </div>
      </div>
    </div>
  );
}

// ---- Layout -------------------------------------------------------------------------------------------

function LayoutTab(props: TabProps) {
  const newName = useSignal('');
  const renaming = useSignal<number | null>(null);
  const renameText = useSignal('');
  const s = sessionOf(props.ui);
  const { call } = props;
  const p = props.prefs.value;
  const grids = (Array.isArray(s.custom_layouts) ? s.custom_layouts : []) as { name: string; cols: number; rows: number }[];
  const selected = Number(s.active_custom_layout ?? 0);
  const orientation = p?.ui_orientation;
  const portrait = orientation === 'Portrait' || (orientation === 'Auto' && s.monitor_is_portrait === true);
  const cols = Number(s.custom_layout_cols ?? 1);
  const rows = Number(s.custom_layout_rows ?? 1);
  const run = async <K extends CommandName>(name: K, args: CommandArgs[K], withButtons = true) => {
    await quietly(call, name, args);
    await refreshSession(props, withButtons);
  };
  const iconButton = 'background:none;border:none;color:#909098;cursor:pointer;padding:2px;';
  return (
    <div style={COLUMN}>
      <div>
        <PrefSectionLabel text="Clip Shape" />
        <CheckRow label="Stretch clips to fill area" checked={s.clips_fill_area === true} onchange={(v) => void run('set_clips_fill_area', { value: v }, false)} />
        <PrefHintText text="Let clips widen into rectangles to fill the width of the clip area, eliminating empty space beside the grid. The padding between clips is unchanged." />
      </div>
      <div>
        <PrefSectionLabel text="Grid Lines" />
        <CheckRow label="Show grid lines between clips" checked={s.show_grid_lines === true} onchange={(v) => void run('set_show_grid_lines', { value: v }, false)} />
        <PrefHintText text="Draw subtle teal guide lines in the gaps between clips, with a dot at each crossing. The lines are strongest at the centre of the grid and fade toward the edges." />
      </div>
      {s.layout !== 'Custom' ? (
        <PrefHintText text="Select the Custom grid layout on the Interface tab to edit named grids." />
      ) : (
        <div style="margin-top:10px;padding:12px;border-radius:10px;background:rgba(255,255,255,0.03);border:1px solid rgba(255,255,255,0.08);display:flex;flex-direction:column;gap:10px;">
          <div>
            <PrefSectionLabel text="Custom Grids" />
            <PrefHintText text="Create named custom grids and switch between them. The sliders below resize the selected grid." />
          </div>
          {grids.map((g, i) =>
            renaming.value === i ? (
              <div key={`rename-${i}`} style="display:flex;gap:8px;align-items:center;">
                <input
                  style={`${FIELD}flex:1;height:34px;box-sizing:border-box;border:1px solid rgba(20,184,166,0.45);`}
                  value={renameText.value}
                  onInput={(e) => (renameText.value = (e.currentTarget as HTMLInputElement).value)}
                />
                <button
                  type="button"
                  title="Confirm rename"
                  style={iconButton}
                  onClick={async () => {
                    await run('rename_custom_layout', { index: i, name: renameText.value }, false);
                    renaming.value = null;
                  }}
                >
                  <span class="ms">check</span>
                </button>
                <button type="button" title="Cancel rename" style={iconButton} onClick={() => (renaming.value = null)}>
                  <span class="ms">close</span>
                </button>
              </div>
            ) : (
              <div
                key={`cl-${i}`}
                role="radio"
                aria-checked={i === selected}
                style={`display:flex;align-items:center;gap:10px;padding:8px 12px;border-radius:12px;cursor:pointer;text-align:left;background:${
                  i === selected ? 'rgba(20,184,166,0.14)' : 'rgba(255,255,255,0.03)'
                };border:${i === selected ? '1px solid rgba(20,184,166,0.45)' : '1px solid rgba(255,255,255,0.10)'};`}
                onClick={() => void run('select_custom_layout', { index: i })}
              >
                <span
                  style={`width:16px;height:16px;border-radius:999px;flex-shrink:0;background:${i === selected ? '#f8fafc' : 'transparent'};border:${
                    i === selected ? '2px solid #f8fafc' : '2px solid #565b66'
                  };box-sizing:border-box;`}
                />
                <div style="flex:1;display:flex;flex-direction:column;">
                  <span style={`font-size:13px;font-weight:600;color:${i === selected ? '#f8fafc' : '#cfd4de'};`}>{g.name}</span>
                  <span style="font-size:12px;color:#d0d5de;">{`${g.cols}×${g.rows} grid (${g.cols * g.rows} buttons/page)`}</span>
                </div>
                <button
                  type="button"
                  title={`Rename "${g.name}"`}
                  style={iconButton}
                  onClick={(e) => {
                    e.stopPropagation();
                    renaming.value = i;
                    renameText.value = g.name;
                  }}
                >
                  <span class="ms" style="font-size:16px;">
                    edit
                  </span>
                </button>
              </div>
            ),
          )}
          <div style="display:flex;gap:8px;align-items:center;">
            <input
              data-testid="pref-new-grid-name"
              placeholder="New grid name (optional)"
              style={`${FIELD}flex:1;`}
              value={newName.value}
              onInput={(e) => (newName.value = (e.currentTarget as HTMLInputElement).value)}
            />
            <button
              type="button"
              style={`${SMALL_BUTTON}display:flex;align-items:center;gap:4px;`}
              onClick={async () => {
                await run('add_custom_layout', { name: newName.value });
                newName.value = '';
                renaming.value = null;
              }}
            >
              <span class="ms" style="font-size:16px;">
                add
              </span>
              Add
            </button>
            {grids.length > 1 ? (
              <button
                type="button"
                title="Delete the selected grid"
                style="background:rgba(239,68,68,0.12);border:1px solid rgba(239,68,68,0.40);border-radius:8px;padding:5px 8px;cursor:pointer;"
                onClick={async () => {
                  await run('delete_custom_layout', { index: selected });
                  renaming.value = null;
                }}
              >
                <span class="ms" style="font-size:16px;color:#fca5a5;">
                  delete
                </span>
              </button>
            ) : null}
          </div>
          <div>
            <PrefSectionLabel text="Grid Size" />
            <PrefHintText text={`Adjust clips per row and number of rows. Maximum is ${portrait ? '5×10' : '10×5'}.`} />
          </div>
          <SliderRow caption="Clips per row" value={String(cols)}>
            <RangeInput
              min={1}
              max={portrait ? 5 : 10}
              step={1}
              value={cols}
              parse={(text) => parseUnsigned(text, 4294967295)}
              onValue={(v) => void run('set_custom_layout', { cols: v, rows })}
            />
          </SliderRow>
          <SliderRow caption="Rows" value={String(rows)}>
            <RangeInput
              min={1}
              max={portrait ? 10 : 5}
              step={1}
              value={rows}
              parse={(text) => parseUnsigned(text, 4294967295)}
              onValue={(v) => void run('set_custom_layout', { cols, rows: v })}
            />
          </SliderRow>
          <span style="font-size:12px;color:#f8fafc;">{`Buttons per page: ${cols * rows}`}</span>
        </div>
      )}
    </div>
  );
}

const LETTER_COLOURS: Record<string, string> = {
  A: '#e65252', B: '#50d250', C: '#508cf0', D: '#46c3d7', E: '#d97706', F: '#f0e600',
  G: '#a855f7', H: '#ec4899', I: '#14b8a6', J: '#f97316', K: '#84cc16', L: '#06b6d4',
};
export const letterColour = (letter: string) => LETTER_COLOURS[letter] ?? '#888';

export function CartLabelRow(props: {
  index: number;
  letter: string;
  label: string;
  description: string;
  prefs: Signal<Prefs | null>;
  exclusive: boolean;
  crash_stop: boolean;
  call: CallCommand;
  onchanged: () => void;
}) {
  const c = letterColour(props.letter);
  const cs = props.crash_stop;
  const ex = props.exclusive;
  return (
    <div style="display:flex;align-items:center;gap:10px;" data-testid={`output-row-${props.letter}`}>
      <div
        style={`width:40px;height:40px;border-radius:12px;flex-shrink:0;display:flex;align-items:center;justify-content:center;font-size:16px;font-weight:700;color:${c};background:${c}22;border:1px solid ${c}66;`}
      >
        {props.letter}
      </div>
      <input
        style="flex:1;background:#111118;border:1px solid rgba(255,255,255,0.10);border-radius:12px;color:#c0c0c8;font-size:12px;padding:6px 10px;outline:none;height:40px;box-sizing:border-box;"
        placeholder={`${props.label} ${props.letter} description…`}
        value={props.description}
        onInput={(e) => {
          const p = props.prefs.value;
          if (!p) return;
          const list = [...((p.cart_descriptions as string[] | undefined) ?? [])];
          while (list.length < props.index + 1) list.push('');
          list[props.index] = (e.currentTarget as HTMLInputElement).value;
          props.prefs.value = { ...p, cart_descriptions: list };
        }}
        onBlur={() => {
          const list = (props.prefs.value?.cart_descriptions as string[] | undefined) ?? [];
          void quietly(props.call, 'set_output_description', { index: props.index, description: list[props.index] ?? '' });
        }}
      />
      <div style="flex:0 0 auto;">
        <CheckRow
          label="Exclusive"
          checked={ex}
          onchange={async (v) => {
            await quietly(props.call, 'set_output_exclusive', { index: props.index, value: v });
            props.onchanged();
          }}
        />
      </div>
      <button
        type="button"
        disabled={!ex}
        style={`width:70px;height:40px;padding:0;border-radius:12px;font-size:11px;font-weight:600;text-align:center;background:${
          cs ? 'rgba(239,68,68,0.18)' : 'rgba(20,184,166,0.12)'
        };border:1px solid ${cs ? 'rgba(239,68,68,0.45)' : 'rgba(20,184,166,0.35)'};color:${cs ? '#fca5a5' : '#2dd4bf'};opacity:${ex ? '1' : '0.35'};cursor:${
          ex ? 'pointer' : 'not-allowed'
        };transition:opacity 0.15s;flex-shrink:0;box-sizing:border-box;display:flex;align-items:center;justify-content:center;`}
        onClick={async () => {
          await quietly(props.call, 'set_output_exclusive_mode', { index: props.index, mode: cs ? 'Stop' : 'CrashStop' });
          props.onchanged();
        }}
      >
        {cs ? 'Crash stop' : 'Stop'}
      </button>
    </div>
  );
}

const PLAY_MODES: readonly RadioRow<Choice<'set_play_mode', 'mode'>>[] = [
  { value: 'Default', label: 'Default', subtitle: 'Multi-output mode. Unassigned clips auto-distribute; assigned clips route to their output.' },
  { value: 'SingleOutput', label: 'Single Output', subtitle: 'Every clip routes to Output A.' },
];
const OUTPUT_COUNTS: readonly [Choice<'set_output_count', 'count'>, string][] = [
  ['Three', '3 outputs (A–C)'],
  ['Six', '6 outputs (A–F)'],
  ['Nine', '9 outputs (A–I)'],
  ['Twelve', '12 outputs (A–L)'],
];

function PlayModeTab(props: TabProps) {
  const s = sessionOf(props.ui);
  const p = props.prefs.value;
  const run = async <K extends CommandName>(name: K, args: CommandArgs[K], withButtons = false) => {
    await quietly(props.call, name, args);
    await refreshSession(props, withButtons);
  };
  const mode = String(s.cart_mode ?? '');
  const multi = mode === 'Default';
  const single = mode === 'SingleOutput';
  const exclusive = (Array.isArray(s.output_exclusive) ? s.output_exclusive : []) as boolean[];
  const modes = (Array.isArray(s.output_exclusive_mode) ? s.output_exclusive_mode : []) as string[];
  const descriptions = ((p?.cart_descriptions as string[] | undefined) ?? []) as string[];
  const n = outputCountOf(String(s.output_count ?? ''));
  const block = 'border-top:1px solid rgba(255,255,255,0.07);padding-top:16px;display:flex;flex-direction:column;gap:8px;';
  return (
    <div style={COLUMN}>
      <div style="display:flex;flex-direction:column;gap:8px;">
        <PrefSectionLabel text="Mode" />
        {PLAY_MODES.map((r) => (
          <PrefRadioOption key={r.value} label={r.label} subtitle={r.subtitle} selected={mode === r.value} onclick={() => void run('set_play_mode', { mode: r.value }, true)} />
        ))}
      </div>
      {multi ? (
        <>
          <div style={block}>
            <PrefSectionLabel text="Cart Options" />
            <PrefHintText text="General cart display and assignment options." />
            <div style="display:flex;flex-direction:column;gap:8px;margin-top:8px;">
              <CheckRow label="Show cart strip" checked={s.show_cart_strip === true} onchange={(v) => void run('set_show_cart_strip', { value: v })} />
              <CheckRow label="Require output assignment" checked={s.require_output_assignment === true} onchange={(v) => void run('set_require_output_assignment', { value: v })} />
            </div>
          </div>
          <div style={block}>
            <PrefSectionLabel text="Output Count" />
            {OUTPUT_COUNTS.map(([id, label]) => (
              <PrefRadioOption key={id} label={label} selected={String(s.output_count ?? '') === id} onclick={() => void run('set_output_count', { count: id })} />
            ))}
          </div>
          {p ? (
            <div style={block}>
              <PrefSectionLabel text="Outputs" />
              <PrefHintText text="Give each output a description, and enable exclusivity so new clips replace the current clip. 'Stop' fades out; 'Crash stop' cuts immediately." />
              <div style="display:flex;flex-direction:column;gap:8px;margin-top:10px;">
                {Array.from({ length: n }, (_, i) => {
                  const letter = String.fromCharCode(65 + i);
                  return (
                    <CartLabelRow
                      key={letter}
                      index={i}
                      letter={letter}
                      label="Output"
                      description={descriptions[i] ?? ''}
                      prefs={props.prefs}
                      exclusive={exclusive[i] === true}
                      crash_stop={modes[i] === 'CrashStop'}
                      call={props.call}
                      onchanged={() => void refreshSession(props, false)}
                    />
                  );
                })}
              </div>
            </div>
          ) : null}
        </>
      ) : null}
      {single ? (
        <div style={block}>
          <PrefSectionLabel text="Single Output Options" />
          <CheckRow label="Quick-fire all" checked={s.single_output_quick_fire_all === true} onchange={(v) => void run('set_single_output_quick_fire_all', { value: v })} />
          <PrefHintText text="Force zero fade-in on every trigger." />
          <div style="margin-top:4px;">
            <CheckRow label="One at a time" checked={s.single_output_one_at_a_time === true} onchange={(v) => void run('set_single_output_one_at_a_time', { value: v })} />
          </div>
          <PrefHintText text="Stop all playback before each trigger." />
        </div>
      ) : null}
    </div>
  );
}

// ---- Stream Deck -------------------------------------------------------------------------------------

const TEXT_EFFECTS: readonly RadioRow<Choice<'set_streamdeck_text_effect', 'effect'>>[] = [
  { value: 'truncate', label: 'Truncate', subtitle: 'Cut text to fit the button label area.' },
  { value: 'scroll', label: 'Scroll', subtitle: 'Continuously scroll names that are 9+ characters.' },
  { value: 'bounce', label: 'Bounce', subtitle: 'Ping-pong text left and right for names that are 9+ characters.' },
];
const BLOCK = 'border-top:1px solid rgba(255,255,255,0.07);padding-top:16px;';

function StreamDeckTab(props: TabProps) {
  const { call } = props;
  const picker = useContext(PickerContext);
  const p = props.prefs.value;
  if (!p) return <div />;
  const sw = (key: 'streamdeck_latch_pages' | 'streamdeck_show_page_turn_buttons' | 'streamdeck_match_layout_on_connect', label: string, hint: string) => (
    <div>
      <CheckRow
        label={label}
        checked={p[key] === true}
        onchange={(v) => {
          change(props.prefs, { [key]: v });
          void quietly(call, `set_${key}`, { value: v });
        }}
      />
      <PrefHintText text={hint} />
    </div>
  );
  const brightness = Number(p.streamdeck_brightness ?? 75);
  const speed = Number(p.streamdeck_text_animation_ms ?? 800);
  const effect = String(p.streamdeck_text_effect ?? '');
  const logo = (p.streamdeck_exit_logo_path as string | null) ?? null;
  // The root's 3-second status poll keeps this current.
  const on = props.ui.value.streamdeck_connected;
  return (
    <div style={COLUMN}>
      <div>
        <PrefSectionLabel text="Connection" />
        <div style="display:flex;align-items:center;gap:12px;border-radius:12px;padding:10px 14px;background:rgba(255,255,255,0.03);border:1px solid rgba(255,255,255,0.07);">
          <span
            style={`width:10px;height:10px;border-radius:50%;background:${on ? '#22c55e' : '#ef4444'};box-shadow:0 0 6px ${on ? 'rgba(34,197,94,0.7)' : 'rgba(239,68,68,0.7)'};`}
          />
          <span style="font-size:13px;color:#f8fafc;">Status:</span>
          <span style="font-size:13px;font-weight:600;color:#c0c0c8;">{on ? 'Connected' : 'Not connected'}</span>
        </div>
      </div>
      <div style={BLOCK}>
        <PrefSectionLabel text="Settings" />
        <div style="display:flex;flex-direction:column;gap:12px;">
          {sw('streamdeck_latch_pages', 'Latch UI page to Stream Deck', 'When enabled, the Stream Deck follows the UI page, and turning pages on the deck also moves the UI to the same page.')}
          {sw(
            'streamdeck_show_page_turn_buttons',
            'Show page-turn buttons',
            'Show PREV/NEXT navigation buttons on the Stream Deck. Holding a bottom-corner button still turns the page even when these are hidden.',
          )}
          {sw('streamdeck_match_layout_on_connect', 'Match GUI layout on connect', 'Switch the GUI layout to match a Stream Deck when one is plugged in.')}
          <div style="margin-top:6px;display:flex;flex-direction:column;gap:6px;">
            <PrefSectionLabel text="Orientation" />
            <PrefHintText text="Rotate the Stream Deck image when the device is mounted vertically or upside-down." />
            <select
              style="width:100%;padding:8px 10px;border-radius:8px;border:1px solid rgba(255,255,255,0.12);background:rgba(255,255,255,0.05);color:#f8fafc;font-size:13px;"
              value={String(p.streamdeck_orientation_degrees ?? 0)}
              onChange={(e) => {
                const v = parseU16((e.currentTarget as HTMLSelectElement).value);
                if (v === null) return;
                change(props.prefs, { streamdeck_orientation_degrees: v });
                void quietly(call, 'set_streamdeck_orientation', { degrees: v });
              }}
            >
              {[
                ['0', '0° (landscape)'],
                ['90', '90°'],
                ['180', '180°'],
                ['270', '270°'],
              ].map(([v, t]) => (
                <option key={v} value={v} style="background:#1e1e24;color:#f0f0f8;">
                  {t}
                </option>
              ))}
            </select>
          </div>
          <div style="margin-top:6px;display:flex;flex-direction:column;gap:8px;">
            <PrefSectionLabel text="Text Effect" />
            {TEXT_EFFECTS.map((r) => (
              <PrefRadioOption
                key={r.value}
                label={r.label}
                subtitle={r.subtitle}
                selected={effect === r.value}
                onclick={() => {
                  change(props.prefs, { streamdeck_text_effect: r.value });
                  void quietly(call, 'set_streamdeck_text_effect', { effect: r.value });
                }}
              />
            ))}
          </div>
          <SliderRow caption="Text Animation Speed" value={`${speed} ms/step`}>
            <RangeInput
              min={120}
              max={900}
              step={10}
              value={speed}
              disabled={effect === 'truncate'}
              parse={parseU16}
              onValue={(v) => {
                change(props.prefs, { streamdeck_text_animation_ms: v });
                void quietly(call, 'set_streamdeck_text_animation_ms', { ms: v });
              }}
            />
          </SliderRow>
          <PrefHintText text="Higher values animate more slowly. Applies to Scroll and Bounce." />
          <SliderRow caption="Brightness" value={`${brightness}%`}>
            <RangeInput
              min={20}
              max={100}
              step={1}
              value={brightness}
              parse={parseU8}
              onValue={(v) => {
                change(props.prefs, { streamdeck_brightness: v });
                void quietly(call, 'set_streamdeck_brightness', { percent: v });
              }}
            />
          </SliderRow>
        </div>
      </div>
      <div style={BLOCK}>
        <PrefSectionLabel text="Button Display" />
        <button
          type="button"
          style="display:flex;align-items:center;gap:6px;border-radius:12px;padding:9px 16px;background:rgba(255,255,255,0.05);border:1px solid rgba(255,255,255,0.10);color:#c0c0c8;font-size:13px;font-weight:600;cursor:pointer;"
          onClick={() => void quietly(call, 'clear_streamdeck_buttons')}
        >
          <span class="ms ms-outline" style="font-size:18px;">
            close
          </span>
          Clear All Buttons
        </button>
        <PrefHintText text="Clears all button displays on the Stream Deck hardware." />
      </div>
      <div style={BLOCK}>
        <PrefSectionLabel text="Exit Logo" />
        <p style="font-size:11px;color:#aeb6c2;margin:0 0 10px 0;">Displays the default logo when idle — upload a custom image to override.</p>
        <div style="display:flex;gap:12px;align-items:center;">
          <button
            type="button"
            style="display:flex;align-items:center;gap:6px;border-radius:12px;padding:9px 16px;background:rgba(20,184,166,0.12);border:1px solid rgba(20,184,166,0.30);color:#f8fafc;font-size:13px;font-weight:600;cursor:pointer;"
            onClick={async () => {
              const chosen = await picker.pick({ title: 'Choose Logo Image', filterName: 'Images', extensions: ['png', 'jpg', 'jpeg', 'bmp', 'gif'] });
              if (!chosen || chosen.length === 0) return;
              change(props.prefs, { streamdeck_exit_logo_path: chosen[0] });
              void quietly(call, 'set_streamdeck_exit_logo', { path: chosen[0] });
            }}
          >
            <span class="ms ms-outline" style="font-size:18px;">
              image
            </span>
            Choose Logo Image…
          </button>
          {logo !== null ? (
            <button
              type="button"
              style="background:none;border:none;color:#aeb6c2;font-size:12px;cursor:pointer;"
              onClick={() => {
                change(props.prefs, { streamdeck_exit_logo_path: null });
                void quietly(call, 'set_streamdeck_exit_logo', { path: null });
              }}
            >
              Clear
            </button>
          ) : null}
        </div>
        {logo === null ? <PrefHintText text="Using default Quibex logo." /> : <p style="font-size:11px;color:#aeb6c2;margin:6px 0 0 0;word-break:break-all;">{`Custom: ${lastPathComponent(logo) ?? 'unknown'}`}</p>}
      </div>
    </div>
  );
}

// ---- Triggers ----------------------------------------------------------------------------------------

const BOX = 'padding:10px;border-radius:10px;background:rgba(255,255,255,0.03);border:1px solid rgba(255,255,255,0.08);display:flex;flex-direction:column;gap:8px;';
const HEADING = 'font-size:12px;font-weight:700;color:#f8fafc;letter-spacing:0.08em;text-transform:uppercase;margin:0;';
const LABEL = 'font-size:12px;color:#f8fafc;';
const TEAL_BUTTON =
  'background:rgba(20,184,166,0.18);border:1px solid rgba(20,184,166,0.45);color:#f8fafc;font-size:12px;font-weight:600;border-radius:8px;padding:8px 12px;cursor:pointer;';
const RED_BUTTON =
  'background:rgba(239,68,68,0.15);border:1px solid rgba(239,68,68,0.35);color:#fca5a5;font-size:11px;border-radius:6px;padding:4px 10px;cursor:pointer;';

interface Diagnostics {
  message_count: number;
  last_message: string | null;
  learn: { button_idx: number | null; event_ref: string | null; remaining_secs: number } | null;
  ltc_locked: boolean;
  ltc_detected_fps: number;
  ltc_input_level: number;
}

function TriggersTab(props: TabProps & { ports: Signal<string[]> }) {
  const { call } = props;
  const mappings = useSignal<MidiMappingRecord[]>([]);
  const kind = useSignal('note_on');
  const channel = useSignal('0');
  const number = useSignal('60');
  const slot = useSignal('0');
  const learnSlot = useSignal('0');
  const diag = useSignal<Diagnostics | null>(null);

  useEffect(() => {
    let live = true;
    void quietly(call, 'get_midi_mappings').then((list) => {
      if (live) mappings.value = Array.isArray(list) ? (list as MidiMappingRecord[]) : [];
    });
    const poll = async () => {
      const d = await quietly(call, 'get_trigger_diagnostics');
      if (live && d && typeof d === 'object') diag.value = d as Diagnostics;
    };
    void poll();
    const timer = setInterval(() => void poll(), 100);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  const p = props.prefs.value;
  if (!p) return <p style="font-size:12px;color:#aeb6c2;">Loading preferences…</p>;
  const store = (list: MidiMappingRecord[]) => {
    mappings.value = list;
    void quietly(call, 'set_midi_mappings', { mappings: list });
  };
  const d = diag.value;
  const level = d?.ltc_input_level ?? 0;
  const field = (label: string, sig: Signal<string>, attrs: Record<string, unknown>, testid: string) => (
    <label style="display:flex;flex-direction:column;gap:6px;">
      <span style={LABEL}>{label}</span>
      <input type="number" data-testid={testid} style={FIELD} value={sig.value} {...attrs} onInput={(e) => (sig.value = (e.currentTarget as HTMLInputElement).value)} />
    </label>
  );
  return (
    <div style="display:flex;flex-direction:column;gap:12px;">
      <p style={HEADING}>MIDI Trigger Input</p>
      <label style="display:flex;flex-direction:column;gap:6px;">
        <span style={LABEL}>MIDI Input Port</span>
        <select
          style={FIELD}
          value={(p.selected_midi_input_port as string | null) ?? ''}
          onChange={(e) => {
            const v = (e.currentTarget as HTMLSelectElement).value;
            change(props.prefs, { selected_midi_input_port: v === '' ? null : v });
            void quietly(call, 'set_midi_input_port', { port: v === '' ? null : v });
          }}
        >
          <option value="">— Select MIDI port —</option>
          {props.ports.value.map((name) => (
            <option key={`midi-trigger-${name}`} value={name}>
              {name}
            </option>
          ))}
        </select>
      </label>
      <p style={HEADING}>Diagnostics</p>
      <div style={BOX}>
        <div style="display:flex;justify-content:space-between;">
          <span style={LABEL}>MIDI messages received</span>
          <span data-testid="midi-message-count" style="font-size:12px;font-weight:600;color:#2dd4bf;">
            {String(d?.message_count ?? 0)}
          </span>
        </div>
        {d?.last_message ? (
          <div style="display:flex;justify-content:space-between;">
            <span style={LABEL}>Last MIDI message</span>
            <span style="font-size:12px;font-weight:600;color:#f8fafc;">{d.last_message}</span>
          </div>
        ) : null}
        <div style="display:flex;justify-content:space-between;align-items:center;">
          <span style={LABEL}>LTC Lock</span>
          <span style="display:flex;align-items:center;gap:6px;">
            <span
              style={`width:8px;height:8px;border-radius:50%;background:${d?.ltc_locked ? '#22c55e' : '#ef4444'};box-shadow:0 0 6px ${
                d?.ltc_locked ? 'rgba(34,197,94,0.6)' : 'rgba(239,68,68,0.6)'
              };`}
            />
            <span style={`font-size:12px;font-weight:600;color:${d?.ltc_locked ? '#86efac' : '#fca5a5'};`}>{d?.ltc_locked ? 'Locked' : 'No Signal'}</span>
          </span>
        </div>
        {level > 0 ? (
          <div style="display:flex;align-items:center;gap:8px;">
            <span style={LABEL}>LTC Level</span>
            <div style="flex:1;height:8px;border-radius:4px;background:rgba(255,255,255,0.08);overflow:hidden;">
              <div
                style={`height:100%;border-radius:4px;width:${Math.min(level * 100, 100)}%;transition:width 0.15s;background:${
                  level > 0.7 ? '#ef4444' : level > 0.3 ? '#eab308' : '#22c55e'
                };`}
              />
            </div>
            <span style="font-size:11px;color:#aeb6c2;width:36px;text-align:right;">{`${fixed(level * 100, 0)}%`}</span>
          </div>
        ) : null}
        {(d?.ltc_detected_fps ?? 0) > 20 ? (
          <div style="display:flex;justify-content:space-between;">
            <span style={LABEL}>Detected FPS</span>
            <span style="font-size:12px;font-weight:600;color:#2dd4bf;">{fixed(d!.ltc_detected_fps, 2)}</span>
          </div>
        ) : null}
      </div>
      <p style={HEADING}>MIDI Mappings</p>
      <div data-testid="midi-mapping-list" style="display:flex;flex-direction:column;gap:6px;">
        {mappings.value.length === 0 ? (
          <p style="font-size:11px;color:#aeb6c2;margin:0;">No MIDI mappings configured. Add a mapping below to fire a button from a MIDI message.</p>
        ) : null}
        {mappings.value.map((m, i) => (
          <div key={m.id} style="display:flex;justify-content:space-between;align-items:center;gap:8px;">
            <span style="font-size:12px;color:#c0c0c8;">{mappingText(m)}</span>
            <button type="button" style={RED_BUTTON} onClick={() => store(mappings.value.filter((_, j) => j !== i))}>
              Delete
            </button>
          </div>
        ))}
      </div>
      <div style={`${BOX}gap:10px;`}>
        <p style={HEADING}>Add Mapping</p>
        <div style="display:grid;grid-template-columns:1fr 1fr;gap:10px;">
          <label style="display:flex;flex-direction:column;gap:6px;">
            <span style={LABEL}>Message Type</span>
            <select data-testid="midi-add-kind" style={FIELD} value={kind.value} onChange={(e) => (kind.value = (e.currentTarget as HTMLSelectElement).value)}>
              <option value="note_on">Note On</option>
              <option value="note_off">Note Off</option>
              <option value="cc">Control Change</option>
              <option value="program_change">Program Change</option>
            </select>
          </label>
          {field('Channel (0–15)', channel, { min: 0, max: 15, step: 1 }, 'midi-add-channel')}
          {field('Note/CC/PC Number', number, { min: 0, max: 127, step: 1 }, 'midi-add-number')}
          {field('Fire Button Index', slot, { min: 0, step: 1 }, 'midi-add-slot')}
        </div>
        {d?.learn ? (
          <div style="display:flex;align-items:center;gap:8px;">
            <span style="font-size:12px;color:#2dd4bf;">{learnText(d.learn)}</span>
            <button type="button" style={RED_BUTTON} onClick={() => void quietly(call, 'cancel_midi_learn')}>
              Cancel
            </button>
          </div>
        ) : (
          <div style="display:flex;align-items:center;gap:8px;">
            <input type="number" min={0} step={1} style={`${FIELD}width:80px;`} value={learnSlot.value} onInput={(e) => (learnSlot.value = (e.currentTarget as HTMLInputElement).value)} />
            <button
              type="button"
              style={TEAL_BUTTON}
              onClick={() => {
                const v = parseU64(learnSlot.value);
                if (v !== null) void quietly(call, 'start_midi_learn_button', { slot: v });
              }}
            >
              Learn
            </button>
          </div>
        )}
        <button
          type="button"
          style={TEAL_BUTTON}
          onClick={() => store([...mappings.value, mappingFromForm(kind.value, channel.value, number.value, slot.value, BigInt(Date.now()) * 1000000n)])}
        >
          Add MIDI mapping
        </button>
      </div>
    </div>
  );
}

// ---- Audio -------------------------------------------------------------------------------------------

export interface DeviceInfo {
  name: string;
  host_name: string;
  max_channels: number | null;
  is_default: boolean;
}

interface AudioSignals {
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

export function CartDeviceRow(props: { letter: string; index: number; devices: Signal<DeviceInfo[]>; device_names: Signal<(string | null)[]>; test_tone_output: Signal<number | null>; call: CallCommand }) {
  const c = letterColour(props.letter);
  const list = props.devices.value.filter(notAsio);
  const current = props.device_names.value[props.index] ?? null;
  return (
    <div style="display:flex;align-items:center;gap:12px;margin-bottom:4px;" data-testid={`device-row-${props.letter}`}>
      <div
        style={`width:28px;height:28px;border-radius:6px;flex-shrink:0;display:flex;align-items:center;justify-content:center;font-size:12px;font-weight:700;color:${c};background:${c}22;border:1px solid ${c}66;`}
      >
        {props.letter}
      </div>
      <select
        style="flex:1;background:#111118;border:1px solid rgba(255,255,255,0.10);border-radius:8px;color:#c0c0c8;font-size:12px;padding:6px 10px;cursor:pointer;"
        value={current ?? ''}
        onChange={(e) => {
          const v = (e.currentTarget as HTMLSelectElement).value;
          const next = v === '' ? null : v;
          const names = [...props.device_names.value];
          if (props.index < names.length) names[props.index] = next;
          props.device_names.value = names;
          void quietly(props.call, 'set_output_device', { index: props.index, device: next });
        }}
      >
        <option value="">Follow global</option>
        {current !== null && !devicePresent(list, current) ? <option value={current}>{unavailableText(current)}</option> : null}
        {list.map((d, i) => (
          <option key={`dev-opt-${props.index}-${i}`} value={d.name}>
            {d.is_default ? defaultDeviceText(d.name) : d.name}
          </option>
        ))}
      </select>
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
          void quietly(props.call, 'stop_test_tone');
          props.test_tone_output.value = null;
        } else {
          void quietly(props.call, e.shiftKey ? 'play_bark' : 'play_test_tone', { output: props.index });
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
  const c = letterColour(props.letter);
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
      <div
        style={`width:28px;height:28px;border-radius:6px;flex-shrink:0;display:flex;align-items:center;justify-content:center;font-size:12px;font-weight:700;color:${c};background:${c}22;border:1px solid ${c}66;`}
      >
        {props.letter}
      </div>
      <select
        style={select}
        value={override ?? ''}
        onChange={(e) => {
          const v = (e.currentTarget as HTMLSelectElement).value;
          const next = v === '' ? null : v;
          const names = [...a.mc_names.value];
          if (props.index < names.length) names[props.index] = next;
          a.mc_names.value = names;
          void quietly(props.call, 'set_output_mc_device', { index: props.index, device: next });
        }}
      >
        <option value="">Follow global</option>
        {override !== null && !devicePresent(a.mc_devices.value, override) ? <option value={override}>{unavailableText(override)}</option> : null}
        {a.mc_devices.value.map((d, i) => (
          <option key={`mc-dev-opt-${props.index}-${i}`} value={d.name}>
            {d.max_channels !== null ? `${d.name} (${d.max_channels}ch)` : d.name}
          </option>
        ))}
      </select>
      <select
        style={select}
        value={String(current)}
        onChange={(e) => {
          const v = parseU64((e.currentTarget as HTMLSelectElement).value);
          if (v === null) return;
          const offsets = [...a.offsets.value];
          if (props.index < offsets.length) offsets[props.index] = v;
          a.offsets.value = offsets;
          void quietly(props.call, 'set_cart_asio_channel_offset', { output: props.index, offset: v });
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

function AudioTab(props: TabProps & { audio: AudioSignals }) {
  const a = props.audio;
  const { call } = props;
  const record = useSignal<string | null>(null);
  const routes = useSignal<(number | null)[]>([]);
  useEffect(() => {
    void quietly(call, 'get_record_input_device').then((r) => (record.value = typeof r === 'string' ? r : null));
    void quietly(call, 'get_output_routes').then((r) => (routes.value = Array.isArray(r) ? (r as (number | null)[]) : []));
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
            void quietly(call, 'set_global_output_device', { device: v === '' ? null : v });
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
          void quietly(call, 'set_audio_backend', { mode: v, device_name: a.mc_device.value });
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
                void quietly(call, 'set_audio_backend', { mode: 'multi_channel', device_name: v === '' ? null : v });
              }}
            >
              <option value="">{mc.length === 0 ? 'No output devices found' : '— Select device —'}</option>
              {stored(a.mc_device.value, mc)}
              {mc.map((d, i) => (
                <option key={`mc-dev-opt-${i}`} value={d.name}>
                  {d.max_channels !== null ? `${d.name} (${d.max_channels}ch)` : d.name}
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
          void quietly(call, 'set_record_input_device', { device: v === '' ? null : v });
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

// ---- Library -----------------------------------------------------------------------------------------

const LIBRARY_BUTTON =
  'border-radius:6px;padding:6px 12px;font-size:12px;font-weight:600;background:rgba(255,255,255,0.08);border:1px solid rgba(255,255,255,0.12);color:#f0f0f2;cursor:pointer;';

function LibraryTab(props: TabProps) {
  const { call } = props;
  const picker = useContext(PickerContext);
  const copy = useSignal<string | null>(null);
  // What went wrong with the user's last action on this tab (a refused folder, say).
  const error = useSignal<string | null>(null);
  useEffect(() => {
    void quietly(call, 'get_import_copy_mode').then((m) => (copy.value = typeof m === 'string' ? m : null));
  }, []);
  const p = props.prefs.value;
  if (!p) return <div />;
  const attempt = async (action: () => Promise<void>) => {
    try {
      await action();
      error.value = null;
    } catch (e) {
      error.value = errorText(e);
    }
  };
  const apply = async (folder: string) => {
    const r = await call('set_app_data_dir', { folder });
    if (typeof r === 'string') change(props.prefs, { app_data_dir: r });
  };
  return (
    <div style={COLUMN}>
      <div>
        <PrefSectionLabel text="Media Library" />
        <p style="font-size:11px;color:#aeb6c2;margin:0 0 8px 0;">
          When importing audio, copy files into the media library so every project references one managed location
        </p>
        <div style="display:flex;flex-direction:column;gap:8px;">
          {COPY_ROWS.map((r) => (
            <PrefRadioOption
              key={r.value}
              label={r.label}
              subtitle={r.subtitle}
              selected={copy.value === r.value}
              onclick={() => {
                const before = copy.value;
                copy.value = r.value;
                void attempt(async () => {
                  try {
                    await call('set_import_copy_mode', { mode: r.value });
                  } catch (e) {
                    copy.value = before;
                    throw e;
                  }
                });
              }}
            />
          ))}
        </div>
      </div>
      <div style="border-top:1px solid rgba(255,255,255,0.07);padding-top:16px;">
        <PrefSectionLabel text="Library Location" />
        <div style="display:flex;flex-direction:column;gap:8px;">
          <p data-testid="pref-data-dir" style="font-size:12px;color:#f8fafc;word-break:break-all;margin:0;">
            {String(p.app_data_dir ?? '')}
          </p>
          <PrefHintText text="Imported Quibex Pack archives, stems, and the media library are stored here. The database stays in ~/Documents/Quibex." />
          <div style="display:flex;gap:8px;margin-top:4px;">
            <button
              type="button"
              style={LIBRARY_BUTTON}
              onClick={async () => {
                const chosen = await picker.pick({ title: '', filterName: '', extensions: [], mode: 'folder' });
                if (chosen && chosen.length > 0) await attempt(() => apply(chosen[0]));
              }}
            >
              Browse
            </button>
            <button
              type="button"
              style={LIBRARY_BUTTON}
              onClick={() =>
                attempt(async () => {
                  const d = await call('get_default_app_data_dir');
                  if (typeof d === 'string') await apply(d);
                })
              }
            >
              Reset to Default
            </button>
          </div>
          {error.value !== null ? (
            <p data-testid="pref-library-error" role="alert" style="font-size:12px;color:#fca5a5;margin:0;word-break:break-all;">
              {error.value}
            </p>
          ) : null}
        </div>
      </div>
    </div>
  );
}

// ---- Timecode ----------------------------------------------------------------------------------------

function TimecodeTab(props: TabProps & { audio: AudioSignals; ports: Signal<string[]>; serial: Signal<string[]> }) {
  const { call } = props;
  const diag = useSignal<Diagnostics | null>(null);
  const p = props.prefs.value;
  const ltcAudio = p?.timecode_source === 'Ltc' && p?.ltc_input_mode === 'Audio';
  useEffect(() => {
    if (!ltcAudio) return;
    let live = true;
    const poll = async () => {
      const d = await quietly(call, 'get_trigger_diagnostics');
      if (live && d && typeof d === 'object') diag.value = d as Diagnostics;
    };
    void poll();
    const timer = setInterval(() => void poll(), 250);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [ltcAudio]);
  if (!p) return <div />;
  const sendPrefs = () => {
    const q = props.prefs.value;
    if (!q) return;
    void quietly(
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
    void quietly(call, 'set_timecode_device_config', {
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
  const selectStyle = FIELD;
  const serialMode = p.ltc_input_mode !== 'Audio';
  const gain = Number(p.ltc_input_gain ?? 1);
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
              <SliderRow caption="Input Gain" value={`${fixed(gain, 2)}x`}>
                <RangeInput
                  min={0.1}
                  max={4.0}
                  step={0.1}
                  value={String(gain)}
                  parse={parseF32}
                  onValue={(v) => {
                    change(props.prefs, { ltc_input_gain: v });
                    void quietly(call, 'set_ltc_input_gain', { gain: v });
                  }}
                />
              </SliderRow>
              <PrefHintText text="Reduce gain if the signal is too hot and clipping." />
              <div style="display:flex;align-items:center;gap:8px;margin-top:8px;">
                {label('Input Level')}
                <div style="flex:1;height:8px;border-radius:4px;background:rgba(255,255,255,0.08);overflow:hidden;">
                  <div
                    style={`height:100%;border-radius:4px;width:${Math.min(level * 100, 100)}%;transition:width 0.15s;background:${
                      level > 0.7 ? '#ef4444' : level > 0.3 ? '#eab308' : '#22c55e'
                    };`}
                  />
                </div>
                <span style="font-size:11px;color:#aeb6c2;width:36px;text-align:right;">{`${fixed(level * 100, 0)}%`}</span>
              </div>
              <div style="display:flex;align-items:center;gap:6px;margin-top:8px;">
                {label('Lock Status')}
                <span
                  style={`width:8px;height:8px;border-radius:50%;background:${d?.ltc_locked ? '#22c55e' : '#ef4444'};box-shadow:0 0 6px ${
                    d?.ltc_locked ? 'rgba(34,197,94,0.6)' : 'rgba(239,68,68,0.6)'
                  };`}
                />
                <span style={`font-size:12px;font-weight:600;color:${d?.ltc_locked ? '#86efac' : '#fca5a5'};`}>{d?.ltc_locked ? 'Locked' : 'No Signal'}</span>
              </div>
              {(d?.ltc_detected_fps ?? 0) > 20 ? (
                <div style="display:flex;gap:6px;margin-top:8px;">
                  {label('Detected FPS')}
                  <span style="font-size:12px;font-weight:600;color:#2dd4bf;">{fixed(d!.ltc_detected_fps, 2)}</span>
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
          <Field
            type="number"
            min={23}
            max={120}
            step={0.01}
            style={FIELD}
            value={shortest(Number(p.timecode_frame_rate ?? 30))}
            onInput={(e) => {
              const v = parseF32((e.currentTarget as HTMLInputElement).value);
              if (v !== null) set({ timecode_frame_rate: v }, sendPrefs);
            }}
          />
        </label>
        <label style="display:flex;flex-direction:column;gap:6px;">
          {label('Offset (hundredths)')}
          <Field
            type="number"
            min="-8640000"
            max="8640000"
            step={1}
            style={FIELD}
            value={String(p.timecode_offset_hundredths ?? 0)}
            onInput={(e) => {
              const v = parseI32((e.currentTarget as HTMLInputElement).value);
              if (v !== null) set({ timecode_offset_hundredths: v }, sendPrefs);
            }}
          />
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
