// The right-click menu of a clip slot: the quick actions of the slot on the left, the rows of
// its kind (empty, action or clip slot) on the right, with flyouts for actions, gangs and
// playlists. Every row acts through the command layer and closes the menu; changes that would
// replace a clip ask first.
import { useSignal, type Signal } from '@preact/signals';
import type { ComponentChildren } from 'preact';
import { useContext, useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import type { UiState } from '../../ui_state';
import { guardOpen } from '../../pending_views';
import {
  confirmKind,
  fadesFor,
  FADE_PRESETS,
  flyoutRows,
  gainValueText,
  kindCommand,
  levelText,
  outputOptionRows,
  parseLevel,
  presetSelected,
  presetTitle,
  RETRIGGER_OPTIONS,
  retriggerMode,
  sectionRows,
  slotFacts,
  slotMenuSize,
  stopOutputRows,
  type FlyoutEntry,
  type Row,
  type RowAction,
  type SlotFacts,
  type SubmenuKey,
} from './context_menu_logic';
import { BOX_LOOK, EmptyLine, MenuItem, MenuLayer, SubmenuItem } from './menu_rows';
import { applyImportOutcome, pickAndImport, refreshButtons, revealFile } from './slot_actions';
import { PickerContext, type Picker } from '../dialogs/picker';
import { quietRead, performWith, perform, useCommands, type CallCommand } from '../view_commands';
import { showRefusal } from '../../page_notes';
import { sessionView, type ButtonView, type SessionView } from '../view_format';

export interface ContextMenuProps {
  ui: Signal<UiState>;
  index: number;
  x: number;
  y: number;
}

const write = (ui: Signal<UiState>, patch: Partial<UiState>) => {
  ui.value = { ...ui.value, ...patch };
};

const FLYOUT =
  'position:absolute;top:-4px;z-index:51;background:#1a1a1e;border:1px solid rgba(255,255,255,0.10);border-radius:8px;box-shadow:0 8px 32px rgba(0,0,0,0.60);padding:4px 0;';
const FLYOUT_WIDTH = 170;

export function ContextMenu(props: ContextMenuProps) {
  const { ui, index } = props;
  const call = useCommands();
  const picker = useContext(PickerContext);
  const open_submenu = useSignal<SubmenuKey | null>(null);
  const output_submenu_open = useSignal(false);
  // Flyouts open to the left when the window has no room for them on the right.
  const flyout_left = useSignal(false);
  const s = ui.value;
  if (s.lock_out_mode !== 'NoLockOut') return <div />;

  const session = sessionView(s.session_info);
  const buttons = s.buttons as ButtonView[];
  const f = slotFacts(buttons, index, session);
  const large = s.large_menus;
  const [w, h] = slotMenuSize(large);
  const close = () => write(ui, { context_menu: null });

  const act = (a: RowAction) => {
    const kind = f.hasContent ? confirmKind(a) : null;
    if (kind) {
      write(ui, { confirm_gang_replace: { slot_name: f.slotName, gang_name: f.gangName, kind, slot: index }, context_menu: null });
      return;
    }
    void runRow(a, call, ui, index, f, picker);
  };

  const rowView = (r: Row, key: string | number) => {
    if (r.kind === 'item')
      return <MenuItem key={key} label={r.label} icon={r.icon} danger={r.danger} disabled={r.disabled} large={large} onclick={() => act(r.action)} />;
    if (r.kind === 'note')
      return (
        <div key={key} style={`font-size:10px;color:${r.text.startsWith('⚠') ? '#f59e0b' : '#2dd4bf'};padding:4px 12px;border-top:1px solid rgba(255,255,255,0.07);`}>
          {r.text}
        </div>
      );
    if (r.kind === 'separator') return <div key={key} style="height:1px;background:rgba(255,255,255,0.07);margin:3px 8px;" />;
    return (
      <SubmenuWrapper key={key} row={r} open_submenu={open_submenu} output_open={output_submenu_open} flyout_left={flyout_left} large={large}>
        {flyoutRows(r.key, f, session).map((e, i) => flyoutView(e, i))}
      </SubmenuWrapper>
    );
  };

  const flyoutView = (e: FlyoutEntry, i: number) => {
    if (e.kind === 'empty') return <EmptyLine key={i} text={e.text} large={large} />;
    if (e.kind === 'stop_output')
      return (
        <div
          key={i}
          style="position:relative;"
          onMouseEnter={() => (output_submenu_open.value = true)}
          onMouseLeave={() => (output_submenu_open.value = false)}
        >
          <SubmenuItem label="Stop Output" icon="stop_circle" danger open={output_submenu_open.value} large={large} onclick={() => (output_submenu_open.value = true)} />
          {output_submenu_open.value ? (
            <Flyout testid="flyout-stop-output" style={`${FLYOUT}${flyoutSide(flyout_left.value)}min-width:100px;`}>
              {stopOutputRows(session).map((r, j) => rowView(r, j))}
            </Flyout>
          ) : null}
        </div>
      );
    return rowView(e, i);
  };

  const panel = f.hasContent ? (
    <QuickActionsPanel ui={ui} slot={index} record={f.record!} session={session} />
  ) : f.record && (f.record.button_function === 'stop_all' || f.record.button_function === 'stop_gang') ? (
    <QuickEventMidiPanel ui={ui} event_ref={f.record.event_ref ?? ''} />
  ) : null;

  return (
    <MenuLayer
      testid="slot-menu"
      onClose={close}
      at={[props.x, props.y, w, h]}
      style={`z-index:50;display:flex;flex-direction:row;${BOX_LOOK}overflow:visible;`}
    >
      {panel}
      {panel ? <div style="width:1px;background:rgba(255,255,255,0.07);margin:4px 0;align-self:stretch;" /> : null}
      <div style="padding:4px 0;min-width:180px;">{sectionRows(f, menuContext(s, session)).map((r, i) => rowView(r, i))}</div>
    </MenuLayer>
  );
}

// A flyout beside its row that stays inside the window: it opens on the other side when the
// side it was given has no room, and moves up (to at most the window's top margin) when it would
// run off the bottom (a submenu of the bottom row of cards). Measured before it is painted, again
// on every redraw.
const EDGE = 8;
function Flyout(props: { testid: string; style: string; children: ComponentChildren }) {
  const el = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const d = el.current;
    if (!d) return;
    d.style.transform = '';
    let r = d.getBoundingClientRect();
    if (r.right > window.innerWidth - EDGE) {
      d.style.left = 'auto';
      d.style.right = 'calc(100% - 2px)';
      r = d.getBoundingClientRect();
    } else if (r.left < EDGE) {
      d.style.right = 'auto';
      d.style.left = 'calc(100% - 2px)';
      r = d.getBoundingClientRect();
    }
    const up = Math.min(r.bottom - (window.innerHeight - EDGE), r.top - EDGE);
    if (up > 0) d.style.transform = `translateY(${-up}px)`;
  });
  return (
    <div ref={el} data-testid={props.testid} style={props.style}>
      {props.children}
    </div>
  );
}

const flyoutSide = (left: boolean) => (left ? 'right:calc(100% - 2px);' : 'left:calc(100% - 2px);');

function menuContext(s: UiState, session: SessionView) {
  return { recording: s.recording_status != null, copied: s.copied_clip !== null, gangs: session.gangs, playlists: session.playlists };
}

function SubmenuWrapper(props: {
  row: Extract<Row, { kind: 'submenu' }>;
  open_submenu: Signal<SubmenuKey | null>;
  output_open: Signal<boolean>;
  flyout_left: Signal<boolean>;
  large: boolean;
  children: ComponentChildren;
}) {
  const { row, open_submenu } = props;
  const open = open_submenu.value === row.key;
  const openHere = (el: HTMLElement) => {
    const r = el.getBoundingClientRect();
    props.flyout_left.value = r.right + FLYOUT_WIDTH > window.innerWidth && r.left > FLYOUT_WIDTH;
    open_submenu.value = row.key;
  };
  // Lists without a nested flyout scroll when they are longer than the window.
  const scroll = row.key !== 'action' ? 'max-height:calc(100vh - 24px);overflow-y:auto;' : '';
  return (
    <div
      style="position:relative;"
      data-submenu={row.key}
      onMouseEnter={(e) => openHere(e.currentTarget as HTMLElement)}
      onMouseLeave={() => {
        open_submenu.value = null;
        if (row.key === 'action') props.output_open.value = false;
      }}
    >
      <SubmenuItem
        label={row.label}
        icon={row.icon}
        open={open}
        large={props.large}
        onclick={() => (open_submenu.value = row.key)}
      />
      {open ? (
        <Flyout testid={`flyout-${row.key}`} style={`${FLYOUT}${flyoutSide(props.flyout_left.value)}min-width:170px;${scroll}`}>
          {props.children}
        </Flyout>
      ) : null}
    </div>
  );
}

// What a row does once it does not ask first.
async function runRow(a: RowAction, call: CallCommand, ui: Signal<UiState>, slot: number, f: SlotFacts, picker: Picker) {
  const close = () => write(ui, { context_menu: null });
  switch (a.do) {
    case 'add_clip':
    case 'load': {
      // The menu closes before the file dialog opens: nothing is left standing behind it.
      close();
      const outcome = await pickAndImport(call, picker, slot);
      await applyImportOutcome(call, ui, slot, outcome);
      return;
    }
    case 'record':
      write(ui, guardOpen({ record_slot: slot }));
      close();
      return;
    case 'edit':
      close();
      write(ui, guardOpen({ clip_settings_slot: slot, context_menu: null, cart_context_menu: null, output_context_menu: null }));
      return;
    case 'reveal':
      close();
      if (f.record?.file_path) await revealFile(call, ui, f.record.file_path);
      return;
    case 'copy': {
      close();
      const data = await perform(call, 'copy_button_data', { slot });
      if (data === undefined || data === null) return;
      write(ui, { copied_clip: { button: data, duration_secs: f.record?.duration_secs ?? null } });
      return;
    }
    case 'paste': {
      close();
      const copied = ui.value.copied_clip;
      if (!copied) return;
      try {
        await call('can_paste_to_slot', { slot });
      } catch (e) {
        showRefusal(e); // a target that takes no paste says why
        return;
      }
      write(ui, { paste_options: { clip: structuredClone(copied), target: slot } });
      return;
    }
    case 'convert':
      close();
      await perform(call, 'convert_to_clip', { slot });
      await refreshButtons(call, ui);
      return;
    case 'gang':
      close();
      await perform(call, 'set_button_gang_id', { slot, gang_id: a.gang_id });
      await refreshButtons(call, ui);
      return;
    case 'playlist':
      close();
      await perform(call, 'set_button_playlist_id', { slot, playlist_id: a.playlist_id });
      await refreshButtons(call, ui);
      return;
    default: {
      const kind = confirmKind(a);
      const cmd = kind ? kindCommand(slot, kind) : null;
      close();
      if (cmd) await performWith(call, cmd);
      await refreshButtons(call, ui);
    }
  }
}

// ---- quick actions -----------------------------------------------------------------------------

const PANEL = 'display:flex;flex-direction:column;gap:12px;padding:10px;min-width:150px;background:rgba(0,0,0,0.14);border-radius:8px 0 0 8px;';
const HEADING = 'font-size:10px;font-weight:600;text-transform:uppercase;letter-spacing:0.5px;color:#2dd4bf;';
const SELECTED = 'background:rgba(20,184,166,0.14);border:1px solid rgba(20,184,166,0.36);color:#2dd4bf;';
const UNSELECTED = 'background:rgba(255,255,255,0.06);border:1px solid rgba(255,255,255,0.10);color:#c0c0c0;';
const TEAL_BUTTON =
  'display:flex;align-items:center;justify-content:center;gap:6px;padding:6px 10px;font-size:12px;font-weight:600;border-radius:8px;background:rgba(20,184,166,0.14);border:1px solid rgba(20,184,166,0.36);color:#2dd4bf;cursor:pointer;';
const RED_BUTTON =
  'display:flex;align-items:center;justify-content:center;gap:6px;padding:6px 10px;font-size:12px;font-weight:600;border-radius:8px;background:rgba(239,68,68,0.14);border:1px solid rgba(239,68,68,0.36);color:#f87171;cursor:pointer;';

interface QuickMidi {
  port_selected: boolean;
  bound_label: string | null;
}

// The MIDI port flag and an event's bound note, read once when the panel opens.
function useQuickMidi(event_ref: string): QuickMidi | null {
  const call = useCommands();
  const state = useSignal<QuickMidi | null>(null);
  useEffect(() => {
    let live = true;
    void quietRead(call, 'get_quick_midi_state', event_ref ? { event_ref } : {}).then((r) => {
      if (live && r && typeof r === 'object') state.value = r as QuickMidi;
    });
    return () => {
      live = false;
    };
  }, [event_ref]);
  return state.value;
}

export function QuickActionsPanel(props: { ui: Signal<UiState>; slot: number; record: ButtonView; session: SessionView }) {
  const { ui, slot, record, session } = props;
  const midi = useQuickMidi('');
  const playlist = record.playlist_id != null;
  return (
    <div data-testid="quick-actions" style={PANEL}>
      {playlist ? null : <QuickLevelSlider ui={ui} slot={slot} gain={record.gain} />}
      {playlist ? null : <QuickFadeButtons ui={ui} slot={slot} fade_in={record.fade_in_secs} fade_out={record.fade_out_secs} />}
      <QuickRetriggerPanel ui={ui} slot={slot} mode={record.retrigger_mode} />
      {session.cart_mode === 'SingleOutput' ? null : <QuickCartGrid ui={ui} slot={slot} output={record.output_letter} session={session} />}
      <QuickProtectButton ui={ui} slot={slot} protected={record.protected_from_stop_all} />
      {midi?.port_selected ? <QuickMidiLearnButton ui={ui} slot={slot} /> : null}
    </div>
  );
}

export function QuickLevelSlider(props: { ui: Signal<UiState>; slot: number; gain: number }) {
  const call = useCommands();
  const send = async (gain: number) => {
    await perform(call, 'set_active_clip_gain', { slot: props.slot, gain });
    await refreshButtons(call, props.ui);
  };
  return (
    <div style="display:flex;flex-direction:column;gap:4px;">
      <div style={HEADING}>Level</div>
      <div data-testid="level-readout" style="font-size:11px;color:#c0c0c0;">
        {levelText(props.gain)}
      </div>
      <input
        type="range"
        data-testid="level-input"
        min="0.1"
        max="4.0"
        step="0.01"
        value={gainValueText(props.gain)}
        style="width:100%;accent-color:#14b8a6;"
        onInput={(e) => {
          const gain = parseLevel((e.currentTarget as HTMLInputElement).value);
          if (gain !== null) void send(gain);
        }}
        onDblClick={() => void send(1.0)}
      />
    </div>
  );
}

export function QuickFadeButtons(props: { ui: Signal<UiState>; slot: number; fade_in: number; fade_out: number }) {
  return (
    <div style="display:flex;flex-direction:column;gap:6px;">
      <FadePresetRow {...props} label="Fade In" fadeIn />
      <FadePresetRow {...props} label="Fade Out" fadeIn={false} />
    </div>
  );
}

function FadePresetRow(props: { ui: Signal<UiState>; slot: number; fade_in: number; fade_out: number; label: string; fadeIn: boolean }) {
  const call = useCommands();
  const current = props.fadeIn ? props.fade_in : props.fade_out;
  const choose = async (secs: number) => {
    await perform(call, 'set_button_fades', { slot: props.slot, ...fadesFor(props.fadeIn, secs, props.fade_in, props.fade_out) });
    await refreshButtons(call, props.ui);
  };
  return (
    <div style="display:flex;flex-direction:column;gap:4px;">
      <div style={HEADING}>{props.label}</div>
      <div style="display:grid;grid-template-columns:repeat(3,1fr);gap:4px;">
        {FADE_PRESETS.map((p) => (
          <button
            key={p.label}
            type="button"
            title={presetTitle(props.label, p)}
            data-selected={presetSelected(current, p.secs) ? 'true' : 'false'}
            style={`font-size:10px;font-weight:600;padding:3px 0;border-radius:6px;cursor:pointer;${presetSelected(current, p.secs) ? SELECTED : UNSELECTED}`}
            onClick={() => void choose(p.secs)}
          >
            {p.label}
          </button>
        ))}
      </div>
    </div>
  );
}

export function QuickRetriggerPanel(props: { ui: Signal<UiState>; slot: number; mode: string }) {
  const call = useCommands();
  const choose = async (key: string) => {
    await perform(call, 'set_button_retrigger_mode', { slot: props.slot, mode: retriggerMode(key) });
    await refreshButtons(call, props.ui);
  };
  return (
    <div style="display:flex;flex-direction:column;gap:4px;">
      <div style={HEADING}>Retrigger</div>
      <div style="display:flex;gap:6px;">
        {RETRIGGER_OPTIONS.map((o) => (
          <button
            key={o.key}
            type="button"
            title={o.title}
            aria-label={o.title}
            data-selected={props.mode === o.key ? 'true' : 'false'}
            style={`width:28px;height:28px;display:flex;align-items:center;justify-content:center;border-radius:6px;cursor:pointer;padding:0;${props.mode === o.key ? SELECTED : UNSELECTED}`}
            onClick={() => void choose(o.key)}
          >
            <span class="ms ms-outline" style="font-size:16px;">
              {o.icon}
            </span>
          </button>
        ))}
      </div>
    </div>
  );
}

export function QuickCartGrid(props: { ui: Signal<UiState>; slot: number; output: number | null; session: SessionView }) {
  const call = useCommands();
  const choose = async (output: number | null) => {
    await perform(call, 'set_button_output_letter', { slot: props.slot, output });
    await refreshButtons(call, props.ui);
  };
  return (
    <div style="display:flex;flex-direction:column;gap:4px;">
      <div style={HEADING}>Output</div>
      <div style="display:flex;flex-direction:column;gap:6px;">
        {outputOptionRows(props.session).map((row, i) => (
          <div key={i} style="display:flex;flex-wrap:wrap;gap:6px;">
            {row.map((o) => {
              const selected = o.value === null ? props.output == null : props.output === o.value;
              return (
                <button
                  key={o.label}
                  type="button"
                  data-selected={selected ? 'true' : 'false'}
                  style={`min-width:28px;padding:4px 8px;font-size:12px;font-weight:600;border-radius:6px;cursor:pointer;${selected ? SELECTED : UNSELECTED}`}
                  onClick={() => void choose(o.value)}
                >
                  {o.label}
                </button>
              );
            })}
          </div>
        ))}
      </div>
    </div>
  );
}

export function QuickProtectButton(props: { ui: Signal<UiState>; slot: number; protected: boolean }) {
  const call = useCommands();
  const p = props.protected;
  const look = p
    ? { label: 'Unprotect', icon: 'lock_open', bg: 'rgba(250,204,21,0.14)', border: 'rgba(250,204,21,0.36)', colour: '#facc15' }
    : { label: 'Protect', icon: 'lock', bg: 'rgba(255,255,255,0.08)', border: 'rgba(255,255,255,0.12)', colour: '#c0c0c0' };
  const toggle = async () => {
    await perform(call, 'set_button_protected_from_stop_all', { slot: props.slot, protected: !p });
    await refreshButtons(call, props.ui);
    write(props.ui, { context_menu: null });
  };
  return (
    <div style="display:flex;flex-direction:column;gap:6px;">
      <div style="font-size:10px;font-weight:600;color:#facc15;text-transform:uppercase;letter-spacing:0.5px;">Stop All Protect</div>
      <button
        type="button"
        style={`display:flex;align-items:center;justify-content:center;gap:6px;padding:6px 10px;font-size:12px;font-weight:600;border-radius:8px;background:${look.bg};border:1px solid ${look.border};color:${look.colour};cursor:pointer;`}
        onClick={() => void toggle()}
      >
        <span class="ms ms-outline" style="font-size:14px;">
          {look.icon}
        </span>
        {look.label}
      </button>
    </div>
  );
}

export function QuickMidiLearnButton(props: { ui: Signal<UiState>; slot: number }) {
  const call = useCommands();
  return (
    <div style="display:flex;flex-direction:column;gap:6px;">
      <div style={HEADING}>MIDI</div>
      <button
        type="button"
        style={TEAL_BUTTON}
        onClick={() => {
          void perform(call, 'start_midi_learn_button', { slot: props.slot }).then(() => write(props.ui, { context_menu: null }));
        }}
      >
        <span class="ms ms-outline" style="font-size:14px;">
          music_note
        </span>
        Learn
      </button>
    </div>
  );
}

export function QuickEventMidiPanel(props: { ui: Signal<UiState>; event_ref: string }) {
  const call = useCommands();
  const midi = useQuickMidi(props.event_ref);
  const close = () => write(props.ui, { context_menu: null });
  if (!midi) return <div data-testid="event-midi" style={PANEL} />;
  if (!midi.port_selected)
    return (
      <div data-testid="event-midi" style={PANEL}>
        <div style="font-size:11px;color:#aeb6c2;line-height:1.3;">No MIDI input port selected.</div>
      </div>
    );
  return (
    <div data-testid="event-midi" style={PANEL}>
      <div style={HEADING}>MIDI</div>
      {midi.bound_label !== null ? (
        <div style="display:flex;flex-direction:column;gap:6px;">
          <div style="display:flex;align-items:center;gap:6px;font-size:12px;color:#f8fafc;">
            <span class="ms ms-outline" style="font-size:14px;color:#2dd4bf;">
              music_note
            </span>
            {midi.bound_label}
          </div>
          <button
            type="button"
            style={RED_BUTTON}
            onClick={() => void perform(call, 'remove_event_midi_mappings', { event_ref: props.event_ref }).then(close)}
          >
            <span class="ms ms-outline" style="font-size:14px;">
              link_off
            </span>
            Remove
          </button>
        </div>
      ) : (
        <button
          type="button"
          style={TEAL_BUTTON}
          onClick={() => void perform(call, 'start_midi_learn_event', { event_ref: props.event_ref }).then(close)}
        >
          <span class="ms ms-outline" style="font-size:14px;">
            music_note
          </span>
          Learn
        </button>
      )}
    </div>
  );
}
