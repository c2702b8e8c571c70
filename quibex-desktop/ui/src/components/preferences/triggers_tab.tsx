// Preferences ▸ Triggers: the MIDI input port, the trigger diagnostics (polled while the tab is
// open), and the MIDI mappings with the add form and MIDI learn.
import { useSignal, type Signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { quietRead, perform } from '../view_commands';
import { FpsText, LevelMeter, LockLight, useDiagnostics } from './ltc_diagnostics';
import {
  MIDI_CHANNEL_RANGE,
  MIDI_NUMBER_RANGE,
  SLOT_INDEX_RANGE,
  learnText,
  mappingFromForm,
  mappingText,
  parseU64,
  rangeProblem,
  type MidiMappingRecord,
  type NumberRange,
} from './preferences_logic';
import { NumberField } from '../controls/number_field';
import { FIELD, RangeWarning, draftOf, setDraft, store, type TabProps } from './rows';

const BOX = 'padding:10px;border-radius:10px;background:rgba(255,255,255,0.03);border:1px solid rgba(255,255,255,0.08);display:flex;flex-direction:column;gap:8px;';
const HEADING = 'font-size:12px;font-weight:700;color:#f8fafc;letter-spacing:0.08em;text-transform:uppercase;margin:0;';
const LABEL = 'font-size:12px;color:#f8fafc;';
const TEAL_BUTTON =
  'background:rgba(20,184,166,0.18);border:1px solid rgba(20,184,166,0.45);color:#f8fafc;font-size:12px;font-weight:600;border-radius:8px;padding:8px 12px;cursor:pointer;';
const RED_BUTTON =
  'background:rgba(239,68,68,0.15);border:1px solid rgba(239,68,68,0.35);color:#fca5a5;font-size:11px;border-radius:6px;padding:4px 10px;cursor:pointer;';

// The add form's fields: what each shows before anything is typed, and its range.
const FORM: Record<'channel' | 'number' | 'slot' | 'learn', { initial: string; range: NumberRange }> = {
  channel: { initial: '0', range: MIDI_CHANNEL_RANGE },
  number: { initial: '60', range: MIDI_NUMBER_RANGE },
  slot: { initial: '0', range: SLOT_INDEX_RANGE },
  learn: { initial: '0', range: SLOT_INDEX_RANGE },
};

export function TriggersTab(props: TabProps & { ports: Signal<string[]> }) {
  const { call } = props;
  const mappings = useSignal<MidiMappingRecord[]>([]);
  const kind = useSignal('note_on');

  useEffect(() => {
    let live = true;
    void quietRead(call, 'get_midi_mappings').then((list) => {
      if (live) mappings.value = Array.isArray(list) ? (list as MidiMappingRecord[]) : [];
    });
    return () => {
      live = false;
    };
  }, []);
  const diag = useDiagnostics(call, 100, true);

  const p = props.prefs.value;
  if (!p) return <p style="font-size:12px;color:#aeb6c2;">Loading preferences…</p>;
  const storeMappings = (list: MidiMappingRecord[]) => {
    mappings.value = list;
    void perform(call, 'set_midi_mappings', { mappings: list });
  };
  const d = diag.value;
  const level = d?.ltc_input_level ?? 0;
  // The add form's numbers are typed text until a mapping is added (or learning starts); a
  // number out of its range says so at once, and the form adds nothing while one does.
  const text = (key: keyof typeof FORM) => draftOf(props, `midi:${key}`) ?? FORM[key].initial;
  const problem = (key: keyof typeof FORM) => rangeProblem(text(key), FORM[key].range);
  // Enter in a field of the form is its button: "Add MIDI mapping", or "Learn" beside its index.
  const input = (key: keyof typeof FORM, attrs: Record<string, unknown>, onEnter: () => void, extra = '') => (
    <NumberField
      {...attrs}
      style={`${FIELD}${extra}`}
      stored={FORM[key].initial}
      typed={draftOf(props, `midi:${key}`)}
      range={FORM[key].range}
      read={parseU64}
      warning="none"
      onTyped={(typed) => setDraft(props, `midi:${key}`, typed, FORM[key].initial)}
      onEnter={onEnter}
    />
  );
  const field = (label: string, key: keyof typeof FORM, attrs: Record<string, unknown>, testid: string) => (
    <label style="display:flex;flex-direction:column;gap:6px;">
      <span style={LABEL}>{label}</span>
      {input(key, { 'data-testid': testid, ...attrs }, addMapping)}
      <RangeWarning text={problem(key)} />
    </label>
  );
  const learn = () => {
    if (problem('learn') !== null) return;
    const v = parseU64(text('learn'));
    if (v === null) return;
    setDraft(props, 'midi:learn', null);
    void perform(call, 'start_midi_learn_button', { slot: v });
  };
  const formKeys = ['channel', 'number', 'slot'] as const;
  function addMapping() {
    if (formKeys.some((k) => problem(k) !== null)) return;
    storeMappings([...mappings.value, mappingFromForm(kind.value, text('channel'), text('number'), text('slot'), BigInt(Date.now()) * 1000000n)]);
    for (const k of formKeys) setDraft(props, `midi:${k}`, null);
  }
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
            store(props, 'selected_midi_input_port', v === '' ? null : v, { name: 'set_midi_input_port', args: { port: v === '' ? null : v } });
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
            <LockLight locked={d?.ltc_locked} />
          </span>
        </div>
        {level > 0 ? (
          <div style="display:flex;align-items:center;gap:8px;">
            <span style={LABEL}>LTC Level</span>
            <LevelMeter level={level} />
          </div>
        ) : null}
        {(d?.ltc_detected_fps ?? 0) > 20 ? (
          <div style="display:flex;justify-content:space-between;">
            <span style={LABEL}>Detected FPS</span>
            <FpsText fps={d!.ltc_detected_fps} />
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
            <button type="button" style={RED_BUTTON} onClick={() => storeMappings(mappings.value.filter((_, j) => j !== i))}>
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
          {field('Channel (0–15)', 'channel', { min: 0, max: 15, step: 1 }, 'midi-add-channel')}
          {field('Note/CC/PC Number', 'number', { min: 0, max: 127, step: 1 }, 'midi-add-number')}
          {field('Fire Button Index', 'slot', { min: 0, max: 9999, step: 1 }, 'midi-add-slot')}
        </div>
        {d?.learn ? (
          <div style="display:flex;align-items:center;gap:8px;">
            <span style="font-size:12px;color:#2dd4bf;">{learnText(d.learn)}</span>
            <button type="button" style={RED_BUTTON} onClick={() => void perform(call, 'cancel_midi_learn')}>
              Cancel
            </button>
          </div>
        ) : (
          <div style="display:flex;align-items:center;gap:8px;flex-wrap:wrap;">
            {input('learn', { min: 0, max: 9999, step: 1, 'aria-label': 'Button index to learn' }, learn, 'width:80px;')}
            <button type="button" style={TEAL_BUTTON} onClick={learn}>
              Learn
            </button>
            <RangeWarning text={problem('learn')} />
          </div>
        )}
        <button
          type="button"
          style={TEAL_BUTTON}
          onClick={addMapping}
        >
          Add MIDI mapping
        </button>
      </div>
    </div>
  );
}

