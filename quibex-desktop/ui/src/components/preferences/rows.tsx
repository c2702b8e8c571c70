// What every Preferences tab is made of: the dialog's copy of the settings and the tab's
// props, the row pieces (section label, hint, radio option, slider), and the settings that are
// one control bound to one stored field and one command, written once as data: adding such a
// setting is one line in its tab's table.
import type { Signal } from '@preact/signals';
import type { ComponentChildren } from 'preact';
import { useRef, useState } from 'preact/hooks';
import type { CommandCall, CommandsTaking } from '../../bridge';
import { CheckRow } from '../../theme';
import type { UiState } from '../../ui_state';
import { performWith, perform, readView, type CallCommand } from '../view_commands';
import { outputColour, hexOf } from '../view_format';
import type { RadioRow } from './preferences_logic';

// The dialog's copy of the settings (get_preferences), keyed as stored.
export type Prefs = Record<string, unknown>;

export const COLUMN = 'display:flex;flex-direction:column;gap:16px;';
export const ROWS = 'display:flex;flex-direction:column;gap:8px;margin-top:8px;';
export const FIELD =
  'background:#111118;border:1px solid rgba(255,255,255,0.10);border-radius:8px;color:#c0c0c8;font-size:12px;padding:8px 10px;';
const SLIDER = 'width:100%;accent-color:#14b8a6;';
export const SMALL_BUTTON =
  'padding:7px 14px;border-radius:8px;font-size:12px;font-weight:600;background:rgba(20,184,166,0.15);border:1px solid rgba(20,184,166,0.35);color:#f8fafc;cursor:pointer;';

// ---- building blocks ---------------------------------------------------------------------------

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

export function Section(props: { label: string; hint?: string; children?: ComponentChildren }) {
  return (
    <div>
      <PrefSectionLabel text={props.label} />
      {props.hint !== undefined ? <PrefHintText text={props.hint} /> : null}
      {props.children}
    </div>
  );
}

export function Radios<V extends string>(props: { rows: readonly RadioRow<V>[]; selected: string; onpick: (value: V) => void }) {
  return (
    <div style={ROWS}>
      {props.rows.map((r) => (
        <PrefRadioOption key={r.value} label={r.label} subtitle={r.subtitle} selected={r.value === props.selected} onclick={() => props.onpick(r.value)} />
      ))}
    </div>
  );
}

// A preference slider: the input's text is read with the setting's own reader; text it refuses
// changes nothing. While the slider holds the focus it shows where the keys or the pointer put
// it: a redraw from an answer or an engine pass that left before the last step would move it
// back, and the next arrow key would step from there (a step lost). Once it lets go it shows
// the stored value again.
export function RangeInput(props: {
  min: number;
  max: number;
  step: number;
  value: number | string;
  disabled?: boolean;
  testid?: string;
  parse: (text: string) => number | null;
  onValue: (v: number) => void;
}) {
  const held = useRef<string | null>(null);
  const [, redraw] = useState(0);
  return (
    <input
      type="range"
      data-testid={props.testid}
      min={props.min}
      max={props.max}
      step={props.step}
      value={held.current ?? props.value}
      disabled={props.disabled}
      style={SLIDER}
      onInput={(e) => {
        const text = (e.currentTarget as HTMLInputElement).value;
        held.current = text;
        const v = props.parse(text);
        if (v !== null) props.onValue(v);
      }}
      onBlur={() => {
        held.current = null;
        redraw((n) => n + 1);
      }}
    />
  );
}

export function SliderRow(props: { caption: string; value: string; children: ComponentChildren }) {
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


// ---- what a tab is given -----------------------------------------------------------------------

export interface TabProps {
  ui: Signal<UiState>;
  prefs: Signal<Prefs | null>;
  call: CallCommand;
  // The texts typed into the dialog's fields and not stored yet, by field: what Escape, Done,
  // the close button and the backdrop ask about before they drop it. A field with no entry
  // shows what is stored.
  drafts: Signal<Record<string, string>>;
  // True while the question about dropping typed text is open (or its answer closing the
  // dialog): a field that stores when it lets go of the focus stores nothing then, since the
  // question takes the focus.
  held: () => boolean;
  // Wraps a save whose answer clears typed text: the ways out wait for it before they ask.
  saving: <T>(save: Promise<T>) => Promise<T>;
}

// The typed text of a field, or undefined when it shows what is stored.
export const draftOf = (tab: Pick<TabProps, 'drafts'>, key: string): string | undefined => tab.drafts.value[key];

// Keeps the typed text of a field as unsaved; null, or a text equal to the stored one, drops it.
export function setDraft(tab: Pick<TabProps, 'drafts'>, key: string, text: string | null, stored?: string) {
  const now = tab.drafts.peek();
  if (text === null || text === stored) {
    if (!(key in now)) return;
    const { [key]: _dropped, ...rest } = now;
    tab.drafts.value = rest;
  } else if (now[key] !== text) tab.drafts.value = { ...now, [key]: text };
}

// A field's border and the warning while its text is out of range (the committed-number field's).
export { RangeWarning, WARN_BORDER } from '../controls/number_field';

// The dialog's copy changes at once; the command follows.
export function change(p: Signal<Prefs | null>, patch: Prefs) {
  if (p.value) p.value = { ...p.value, ...patch };
}

// One stored field set: the dialog's copy first, then the command that stores it.
export function store(props: TabProps, key: string, value: unknown, command: CommandCall) {
  change(props.prefs, { [key]: value });
  void performWith(props.call, command);
}

export async function refreshSession(props: TabProps, withButtons: boolean) {
  await readView(props.ui, props.call, 'get_session_info');
  if (withButtons) {
    await readView(props.ui, props.call, 'get_buttons');
  }
}

export const sessionOf = (ui: Signal<UiState>) => (ui.value.session_info ?? {}) as Record<string, unknown>;

// ---- settings as data ----------------------------------------------------------------------------

// A stored number set with a slider. `command` is given the value and the dialog's copy with
// the value in it (a setting stored together with others sends them all).
export interface SliderSetting {
  key: string;
  caption: string;
  min: number;
  max: number;
  step: number;
  // Shown while the field is not stored.
  fallback: number;
  text: (v: number) => string;
  parse: (text: string) => number | null;
  command: (v: number, now: Prefs) => CommandCall;
  testid?: string;
}

export function StoredSlider(props: { tab: TabProps; setting: SliderSetting; disabled?: boolean }) {
  const { tab, setting: s } = props;
  const v = Number(tab.prefs.value?.[s.key] ?? s.fallback);
  return (
    <SliderRow caption={s.caption} value={s.text(v)}>
      <RangeInput
        testid={s.testid}
        min={s.min}
        max={s.max}
        step={s.step}
        value={v}
        disabled={props.disabled}
        parse={s.parse}
        onValue={(n) => {
          change(tab.prefs, { [s.key]: n });
          const now = tab.prefs.value;
          if (now) void performWith(tab.call, s.command(n, now));
        }}
      />
    </SliderRow>
  );
}

// A stored on/off setting whose command takes `value`. `mirror`: the root UI state's copy,
// where the window follows the setting at once.
export interface SwitchSetting {
  key: string;
  label: string;
  command: CommandsTaking<{ value: boolean }>;
  mirror?: keyof UiState;
}

export function StoredSwitch(props: { tab: TabProps; setting: SwitchSetting }) {
  const { tab, setting: s } = props;
  return (
    <CheckRow
      label={s.label}
      checked={tab.prefs.value?.[s.key] === true}
      onchange={(value) => {
        change(tab.prefs, { [s.key]: value });
        if (s.mirror) tab.ui.value = { ...tab.ui.value, [s.mirror]: value };
        void perform(tab.call, s.command, { value });
      }}
    />
  );
}

// An on/off setting of the open project, read from the session; the session is read again
// after the command.
export interface SessionSwitchSetting {
  key: string;
  label: string;
  command: CommandsTaking<{ value: boolean }>;
}

export function SessionSwitch(props: { tab: TabProps; setting: SessionSwitchSetting }) {
  const { tab, setting: s } = props;
  return (
    <CheckRow
      label={s.label}
      checked={sessionOf(tab.ui)[s.key] === true}
      onchange={async (value) => {
        await perform(tab.call, s.command, { value });
        await refreshSession(tab, false);
      }}
    />
  );
}

// A stored choice among radio rows.
export function StoredRadios<V extends string>(props: { tab: TabProps; rows: readonly RadioRow<V>[]; field: string; command: (v: V) => CommandCall }) {
  const { tab } = props;
  return (
    <Radios rows={props.rows} selected={String(tab.prefs.value?.[props.field] ?? '')} onpick={(v) => store(tab, props.field, v, props.command(v))} />
  );
}

// The letter colour of an output's badge: the one palette of the window (the clip cards, the
// cart strip and the Live Output View use it too), "#rrggbb"; #888 for anything else.
export const letterColour = (letter: string) => (/^[A-L]$/.test(letter) ? hexOf(outputColour(letter)) : '#888');
