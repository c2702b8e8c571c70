// Preferences ▸ Play Mode: multi-output or single output, the cart options, the output count,
// and each output's description and exclusivity.
import type { Signal } from '@preact/signals';
import type { Choice, CommandArgs, CommandName } from '../../bridge';
import { CheckRow } from '../../theme';
import { perform, type CallCommand } from '../view_commands';
import { outputCountOf, type RadioRow } from './preferences_logic';
import {
  COLUMN,
  PrefHintText,
  PrefRadioOption,
  PrefSectionLabel,
  SessionSwitch,
  draftOf,
  letterColour,
  setDraft,
  refreshSession,
  sessionOf,
  type Prefs,
  type SessionSwitchSetting,
  type TabProps,
} from './rows';

// The dialog's copy of the descriptions with one of them replaced.
function writeDescription(prefs: Signal<Prefs | null>, index: number, text: string) {
  const p = prefs.value;
  if (!p) return;
  const list = [...((p.cart_descriptions as string[] | undefined) ?? [])];
  while (list.length < index + 1) list.push('');
  list[index] = text;
  prefs.value = { ...p, cart_descriptions: list };
}

// One output: its letter, its description (stored when the field is left), exclusivity and the
// exclusive stop.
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
  // The dialog's typed texts (the description while it is typed) and its question's hold.
  tab?: Pick<TabProps, 'drafts' | 'held'>;
}) {
  const c = letterColour(props.letter);
  const key = `description:${props.index}`;
  const typed = props.tab ? draftOf(props.tab, key) : undefined;
  const cs = props.crash_stop;
  const ex = props.exclusive;
  return (
    <div style="display:flex;align-items:center;gap:10px;" data-testid={`output-row-${props.letter}`}>
      <div
        data-role="output-letter"
        style={`width:40px;height:40px;border-radius:12px;flex-shrink:0;display:flex;align-items:center;justify-content:center;font-size:16px;font-weight:700;color:${c};background:${c}22;border:1px solid ${c}66;`}
      >
        {props.letter}
      </div>
      <input
        style="flex:1;background:#111118;border:1px solid rgba(255,255,255,0.10);border-radius:12px;color:#c0c0c8;font-size:12px;padding:6px 10px;outline:none;height:40px;box-sizing:border-box;"
        placeholder={`${props.label} ${props.letter} description…`}
        value={typed ?? props.description}
        onInput={(e) => {
          const text = (e.currentTarget as HTMLInputElement).value;
          if (props.tab) {
            setDraft(props.tab, key, text, props.description);
            return;
          }
          writeDescription(props.prefs, props.index, text);
        }}
        onKeyDown={(e) => e.stopPropagation()}
        onBlur={() => {
          // The question about typed text takes the focus: its answer decides, not the blur.
          if (props.tab?.held()) return;
          if (props.tab) {
            const text = draftOf(props.tab, key);
            if (text === undefined) return;
            writeDescription(props.prefs, props.index, text);
            setDraft(props.tab, key, null);
          }
          const list = (props.prefs.value?.cart_descriptions as string[] | undefined) ?? [];
          void perform(props.call, 'set_output_description', { index: props.index, description: list[props.index] ?? '' });
        }}
      />
      <div style="flex:0 0 auto;">
        <CheckRow
          label="Exclusive"
          checked={ex}
          onchange={async (v) => {
            await perform(props.call, 'set_output_exclusive', { index: props.index, value: v });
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
          await perform(props.call, 'set_output_exclusive_mode', { index: props.index, mode: cs ? 'Stop' : 'CrashStop' });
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
const CART_SWITCHES: readonly SessionSwitchSetting[] = [
  { key: 'show_cart_strip', label: 'Show cart strip', command: 'set_show_cart_strip' },
  { key: 'require_output_assignment', label: 'Require output assignment', command: 'set_require_output_assignment' },
];
const QUICK_FIRE_ALL: SessionSwitchSetting = { key: 'single_output_quick_fire_all', label: 'Quick-fire all', command: 'set_single_output_quick_fire_all' };
const ONE_AT_A_TIME: SessionSwitchSetting = { key: 'single_output_one_at_a_time', label: 'One at a time', command: 'set_single_output_one_at_a_time' };

export function PlayModeTab(props: TabProps) {
  const s = sessionOf(props.ui);
  const p = props.prefs.value;
  const run = async <K extends CommandName>(name: K, args: CommandArgs[K], withButtons = false) => {
    await perform(props.call, name, args);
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
              {CART_SWITCHES.map((c) => (
                <SessionSwitch key={c.key} tab={props} setting={c} />
              ))}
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
                      tab={props}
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
          <SessionSwitch tab={props} setting={QUICK_FIRE_ALL} />
          <PrefHintText text="Force zero fade-in on every trigger." />
          <div style="margin-top:4px;">
            <SessionSwitch tab={props} setting={ONE_AT_A_TIME} />
          </div>
          <PrefHintText text="Stop all playback before each trigger." />
        </div>
      ) : null}
    </div>
  );
}

