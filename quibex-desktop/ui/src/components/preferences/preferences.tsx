// The Preferences dialog: a Global/Project switch, a navigation column, the active tab, and
// "Done". Every control writes the dialog's copy at once (so the view follows) and then one
// command that stores the value, clamped, and saves; closing saves nothing. Each tab is a file
// of this folder; what they share is in rows.tsx.
import { useSignal, type Signal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';
import type { Choice } from '../../bridge';
import type { UiState } from '../../ui_state';
import { useEscapeLayer, useFocusReturn } from '../dialogs/layers';
import { DiscardEditsQuestion, useLeaveAfterSaves, useSavesInFlight } from '../dialogs/discard_question';
import { quietRead, perform, useCommands } from '../view_commands';
import { AdvancedTab } from './advanced_tab';
import { AudioTab, type AudioSignals, type DeviceInfo } from './audio_tab';
import { ImportTab } from './import_tab';
import { InterfaceTab } from './interface_tab';
import { LayoutTab } from './layout_tab';
import { LibraryTab } from './library_tab';
import { PortsTab } from './osc_webapi_tab';
import { PlayModeTab } from './play_mode_tab';
import { firstTab, navEntries, twelve, twelveOffsets } from './preferences_logic';
import type { Prefs, TabProps } from './rows';
import { StreamDeckTab } from './stream_deck_tab';
import { TimecodeTab } from './timecode_tab';
import { TriggersTab } from './triggers_tab';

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
  // Text typed and not stored yet (a port before "Save Ports", a number out of its range, a
  // name not added): Escape, Done, the close button and the backdrop ask before it is dropped.
  const drafts = useSignal<Record<string, string>>({});
  const asking = useSignal(false);
  const held = useRef(false);
  // Saves on their way (ports, a grid's name): what they send is not unsaved, so a way out taken
  // before their answer waits for it and asks only if a save left its text unstored.
  const saves = useSavesInFlight();
  const afterSaves = useLeaveAfterSaves(saves);
  const leave = () =>
    afterSaves(() => {
      if (Object.keys(drafts.peek()).length === 0) {
        close();
        return;
      }
      held.current = true;
      asking.value = true;
    });
  useEscapeLayer(leave);
  useFocusReturn(card);
  // A press on the backdrop, the close button or Done takes the focus from a field before its
  // click asks: the field that stores when it lets go of the focus must not store then, so that
  // these ways out ask as Escape does. Held until the click has asked (or closed at once).
  const holdForLeaving = (e: MouseEvent) => {
    if (e.button !== 0) return;
    held.current = true;
    window.addEventListener(
      'mouseup',
      () =>
        setTimeout(() => {
          if (!asking.peek()) held.current = false;
        }, 0),
      { once: true },
    );
  };

  // Loaded once per opening; a reply that comes after the dialog closed is dropped.
  useEffect(() => {
    let live = true;
    void (async () => {
      const p = await quietRead(call, 'get_preferences');
      if (live && p && typeof p === 'object') prefs.value = p as Prefs;
      const config = (await quietRead(call, 'get_device_config')) as Record<string, unknown> | undefined;
      if (live && config) {
        audio.global_device.value = (config.selected_device_name as string | null) ?? null;
        audio.device_names.value = twelve(config.cart_device_names as (string | null)[]);
        audio.output_type.value = config.mode === 'multi_channel' ? 'multi_channel' : 'device_per_output';
        audio.mc_device.value = (config.asio_device_name as string | null) ?? null;
        audio.mc_names.value = twelve(config.cart_mc_device_names as (string | null)[]);
        audio.offsets.value = twelveOffsets(config.cart_asio_channel_offsets as (number | null)[]);
      }
      const list = async (name: 'get_audio_devices' | 'get_audio_input_devices' | 'get_multichannel_devices') => {
        const l = await perform(call, name);
        return Array.isArray(l) ? (l as DeviceInfo[]) : [];
      };
      const outputs = await list('get_audio_devices');
      const inputs = await list('get_audio_input_devices');
      const mc = await list('get_multichannel_devices');
      const ports = await quietRead(call, 'list_midi_input_ports');
      const serial = await quietRead(call, 'get_serial_ports');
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

  // The output list follows the sound server: when what can be heard changes (a server that
  // came after the program, or went), the devices are listed again while the dialog is open.
  const heard = JSON.stringify(props.ui.value.audio_outputs ?? null);
  const firstHeard = useRef(heard);
  useEffect(() => {
    if (heard === firstHeard.current) return;
    firstHeard.current = heard;
    let live = true;
    void (async () => {
      const l = await quietRead(call, 'get_audio_devices');
      if (live && Array.isArray(l)) audio.outputs.value = l as DeviceInfo[];
    })();
    return () => {
      live = false;
    };
  }, [heard]);

  const setScope = (s: string) => {
    scope.value = s;
    tab.value = firstTab(s);
  };
  const tp: TabProps = { ui: props.ui, prefs, call, drafts, held: () => held.current, saving: saves.track };
  const t = tab.value;

  return (
    <>
      <div
        data-testid="preferences-modal"
        class="qx-backdrop"
        style={BACKDROP}
        onMouseDown={(e) => {
          if (e.target === e.currentTarget) holdForLeaving(e);
        }}
        onClick={leave}
      >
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
            <button
              type="button"
              title="Close preferences"
              style="background:none;border:none;color:#606068;padding:4px;cursor:pointer;"
              onMouseDown={holdForLeaving}
              onClick={leave}
            >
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
            <button type="button" style={DONE} onMouseDown={holdForLeaving} onClick={leave}>
              Done
            </button>
          </div>
        </div>
      </div>
      {asking.value ? (
        <DiscardEditsQuestion
          what="the preferences"
          onKeep={() => {
            asking.value = false;
            held.current = false;
          }}
          onDiscard={() => {
            asking.value = false;
            close();
          }}
        />
      ) : null}
    </>
  );
}


