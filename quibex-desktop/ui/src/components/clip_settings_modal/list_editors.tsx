// The list editors of the Triggers tab: pre- and post-actions, marker triggers and timecode
// cues, with the time fields and the repeat interval picker. Each edits only the list signal
// the dialog hands it, one whole-list write per user event; Save takes the lists from there.
import type { Signal } from '@preact/signals';
import { useState } from 'preact/hooks';
import {
  ACTION_KINDS,
  actionForKind,
  actionFromParameter,
  actionKind,
  actionProblem,
  removeAt,
  replaceAt,
  type ActionChoices,
  type MarkerTriggerRule,
  type PrePostAction,
  type TimecodeCue,
} from './clip_model';
import { Field } from '../controls/text_field';
import { rangeProblem, type NumberRange } from '../preferences/preferences_logic';
import { RangeWarning, WARN_BORDER } from '../preferences/rows';
import { HintText, OPTION_STYLE, SectionLabel, keepKeys, outputLetterText } from './small';
import {
  HOUR,
  MINUTE,
  SECOND,
  commitOptional,
  commitRequired,
  displayTimecode,
  intervalParts,
  newCueId,
  stepInterval,
  stepperText,
  timeOfDayProblem,
} from './timecode_text';

const SELECT =
  'background:#1e1e24;color:#f0f0f8;font-size:12px;padding:4px 6px;border:1px solid rgba(255,255,255,0.15);border-radius:6px;cursor:pointer;';
const PARAM_SELECT = `${SELECT}min-width:120px;`;
const TEXT_INPUT =
  'flex:1;min-width:80px;padding:4px 8px;font-size:12px;background:rgba(0,0,0,0.2);border:1px solid rgba(255,255,255,0.10);border-radius:6px;color:#f0f0f8;outline:none;';
const NUMBER_INPUT =
  'width:70px;padding:4px 6px;font-size:12px;background:rgba(0,0,0,0.2);border:1px solid rgba(255,255,255,0.10);border-radius:6px;color:#f0f0f8;outline:none;';
const ROW =
  'display:flex;align-items:center;gap:8px;padding:8px;border-radius:8px;background:rgba(255,255,255,0.03);border:1px solid rgba(255,255,255,0.08);';
export const ADD_BUTTON =
  'align-self:flex-start;padding:6px 14px;font-size:12px;border-radius:8px;background:rgba(20,184,166,0.12);border:1px solid rgba(20,184,166,0.35);color:#2dd4bf;cursor:pointer;';
const REMOVE_BUTTON =
  'padding:4px 8px;font-size:11px;border-radius:6px;background:rgba(239,68,68,0.12);border:1px solid rgba(239,68,68,0.35);color:#f87171;cursor:pointer;';

const valueOf = (e: Event) => (e.currentTarget as HTMLInputElement | HTMLSelectElement).value;

// ---- one action: the kind select and the parameter input ------------------------------------------------

function KindSelect(props: { action: PrePostAction; onKind: (id: string) => void }) {
  return (
    <select data-role="action-kind" style={SELECT} value={actionKind(props.action)} onKeyDown={keepKeys} onChange={(e) => props.onKind(valueOf(e))}>
      {ACTION_KINDS.map(([id, label]) => (
        <option key={id} value={id} style={OPTION_STYLE}>
          {label}
        </option>
      ))}
    </select>
  );
}

// The number input of an action where there is no list to choose from. What is typed is stored
// as it is typed; a number out of its range is shown as such beside the field at once, and so
// is a text that is no whole number while it is being typed (the action keeps its number).
function NumberParameter(props: {
  value: string;
  problem: string | null;
  range: NumberRange;
  min: string;
  max?: string;
  placeholder?: string;
  onText: (text: string) => void;
}) {
  const [typed, setTyped] = useState<string | null>(null);
  const problem = typed !== null && /^[+-]?[0-9]+$/.test(typed) === false ? rangeProblem(typed, props.range) : props.problem;
  return (
    <span style="display:flex;align-items:center;gap:8px;flex-wrap:wrap;min-width:0;">
      <Field
        data-role="action-param"
        type="number"
        min={props.min}
        max={props.max}
        placeholder={props.placeholder}
        style={`${NUMBER_INPUT}${problem !== null ? WARN_BORDER : ''}`}
        aria-invalid={problem !== null ? 'true' : undefined}
        value={props.value}
        onInput={(e) => {
          setTyped(valueOf(e));
          props.onText(valueOf(e));
        }}
        onChange={() => setTyped(null)}
        onBlur={() => setTyped(null)}
      />
      <RangeWarning text={problem} />
    </span>
  );
}

function ParameterInput(props: { action: PrePostAction; c: ActionChoices; onAction: (a: PrePostAction) => void }) {
  const { action: a, c } = props;
  const kind = actionKind(a);
  const put = (value: string, fromSelect: boolean) => {
    const next = actionFromParameter(kind, value, c, fromSelect);
    if (next !== null) props.onAction(next);
  };
  const select = (value: string, options: [string, string][]) => (
    <select data-role="action-param" style={PARAM_SELECT} value={value} onKeyDown={keepKeys} onChange={(e) => put(valueOf(e), true)}>
      {options.map(([v, label]) => (
        <option key={v} value={v} selected={v === value} style={OPTION_STYLE}>
          {label}
        </option>
      ))}
    </select>
  );
  const text = (value: string, placeholder: string) => (
    <Field data-role="action-param" type="text" style={TEXT_INPUT} placeholder={placeholder} value={value} onInput={(e) => put(valueOf(e), false)} />
  );
  if (typeof a === 'string') return null;
  if ('fire_button' in a) {
    if (c.button_choices.length > 0)
      return select(
        a.fire_button.toString(),
        c.button_choices.map(([i, label]) => [String(i), label]),
      );
    return (
      <NumberParameter
        min="1"
        max={String(c.button_count)}
        range={{ min: 1, max: c.button_count > 0 ? c.button_count : Number.MAX_SAFE_INTEGER, whole: true }}
        value={(a.fire_button + 1n).toString()}
        problem={actionProblem(a, c.button_count)}
        onText={(text) => put(text, false)}
      />
    );
  }
  if ('stop_output' in a) {
    const opts: [string, string][] = [];
    for (let i = 0; i <= c.max_output_index; i++) opts.push([String(i), outputLetterText(i)]);
    return select(a.stop_output.toString(), opts);
  }
  if ('stop_gang' in a || 'fire_gang' in a) {
    const v = 'stop_gang' in a ? a.stop_gang : a.fire_gang;
    return c.gang_choices.length > 0 ? select(v, c.gang_choices.map(([id, name]) => [id, name])) : text(v, 'Gang ID');
  }
  if ('trigger_event' in a)
    return c.event_choices.length > 0 ? select(a.trigger_event, c.event_choices.map((r) => [r, r])) : text(a.trigger_event, 'EVN:000');
  if ('fire_playlist' in a) {
    if (c.playlist_choices.length > 0)
      return select(
        String(a.fire_playlist),
        c.playlist_choices.map(([id, name]) => [String(id), name]),
      );
    return (
      <NumberParameter
        min="0"
        placeholder="ID"
        range={{ min: 0, max: 4294967295, whole: true }}
        value={String(a.fire_playlist)}
        problem={actionProblem(a, c.button_count)}
        onText={(text) => put(text, false)}
      />
    );
  }
  const marker = 'jump_to_marker' in a ? a.jump_to_marker : a.jump_to_marker_and_pause;
  return c.marker_choices.length > 0 ? select(marker, c.marker_choices.map(([id, label]) => [id, label])) : text(marker, 'Marker ID');
}

// ---- pre- and post-actions ----------------------------------------------------------------------------

export function PrePostActionList(props: { label: string; actions: Signal<PrePostAction[]>; choices: ActionChoices; testid?: string }) {
  const list = props.actions.value;
  const set = (i: number, a: PrePostAction) => {
    props.actions.value = replaceAt(props.actions.value, i, a);
  };
  return (
    <div data-testid={props.testid} style="display:flex;flex-direction:column;gap:8px;">
      <SectionLabel text={props.label} />
      <div style="display:flex;flex-direction:column;gap:6px;">
        {list.map((a, i) => (
          <div key={String(i)} data-role="action-row" style={ROW}>
            <KindSelect
              action={a}
              onKind={(id) => {
                const next = actionForKind(id, props.choices);
                if (next !== null) set(i, next);
              }}
            />
            <ParameterInput action={a} c={props.choices} onAction={(next) => set(i, next)} />
            <span style="flex:1;" />
            <button type="button" style={REMOVE_BUTTON} onClick={() => (props.actions.value = removeAt(props.actions.value, i))}>
              Remove
            </button>
          </div>
        ))}
      </div>
      <button type="button" style={ADD_BUTTON} onClick={() => (props.actions.value = [...props.actions.value, 'stop_all'])}>
        + Add Action
      </button>
    </div>
  );
}

// ---- marker triggers --------------------------------------------------------------------------------------

export function MarkerTriggerList(props: { label: string; rules: Signal<MarkerTriggerRule[]>; choices: ActionChoices; markerChoices: readonly (readonly [string, string])[] }) {
  const list = props.rules.value;
  const set = (i: number, r: MarkerTriggerRule) => {
    props.rules.value = replaceAt(props.rules.value, i, r);
  };
  // The jump kinds of a rule offer the same markers as its marker choice.
  const c: ActionChoices = { ...props.choices, marker_choices: props.markerChoices };
  return (
    <div data-testid="marker-trigger-list" style="display:flex;flex-direction:column;gap:8px;">
      <SectionLabel text={props.label} />
      <div style="display:flex;flex-direction:column;gap:6px;">
        {list.map((r, i) => (
          <div key={String(i)} data-role="marker-rule-row" style={`${ROW}flex-wrap:wrap;`}>
            <select
              data-role="rule-marker"
              style={PARAM_SELECT}
              value={r.marker_id}
              onKeyDown={keepKeys}
              onChange={(e) => set(i, { ...props.rules.value[i], marker_id: valueOf(e) })}
            >
              {props.markerChoices.map(([id, label]) => (
                <option key={id} value={id} selected={id === r.marker_id} style={OPTION_STYLE}>
                  {label}
                </option>
              ))}
            </select>
            <span style="font-size:12px;color:#aeb6c2;">{'\u2192'}</span>
            <KindSelect
              action={r.action}
              onKind={(id) => {
                const next = actionForKind(id, c);
                const cur = props.rules.value[i];
                if (cur) set(i, next === null ? { ...cur } : { ...cur, action: next });
              }}
            />
            <ParameterInput action={r.action} c={c} onAction={(a) => props.rules.value[i] && set(i, { ...props.rules.value[i], action: a })} />
            <span style="flex:1;" />
            <button type="button" style={REMOVE_BUTTON} onClick={() => (props.rules.value = removeAt(props.rules.value, i))}>
              Remove
            </button>
          </div>
        ))}
      </div>
      {list.length === 0 ? <HintText text="No marker triggers. Add one to perform an action when playback reaches a marker." /> : null}
      <button
        type="button"
        style={ADD_BUTTON}
        onClick={() => (props.rules.value = [...props.rules.value, { marker_id: props.markerChoices[0]?.[0] ?? '', action: 'stop_all' }])}
      >
        + Add Marker Trigger
      </button>
    </div>
  );
}

// ---- time fields ------------------------------------------------------------------------------------------

const TIME_INPUT =
  'width:120px;padding:5px 8px;font-size:12px;text-align:right;background:rgba(0,0,0,0.2);border:1px solid rgba(255,255,255,0.10);border-radius:6px;color:#f0f0f8;outline:none;';

// A time field's text as it is typed, for its warning: a time at or past midnight is shown as
// out of range at once, while it is typed, and after it is committed (Save then stores nothing
// while it stands).
function useTimeWarning(text: string) {
  const [typed, setTyped] = useState<string | null>(null);
  const problem = timeOfDayProblem(typed ?? text);
  return {
    problem,
    style: `${TIME_INPUT}${problem !== null ? WARN_BORDER : ''}`,
    onInput: (e: Event) => setTyped(valueOf(e)),
    done: () => setTyped(null),
  };
}

const TimeWarning = (props: { text: string | null }) =>
  props.text === null ? null : (
    <div style="max-width:220px;margin-top:2px;">
      <RangeWarning text={props.text} />
    </div>
  );

// A time of day, reported when the field is committed (Enter or leaving it). Until then the
// typed text stays in the field, however often the dialog is drawn meanwhile. `commit` turns
// the typed text into the shown text and the reported time.
function TimeField<T extends bigint | null>(props: {
  value: T;
  commit: (typed: string) => { text: string; time: T };
  onchange: (v: T) => void;
  testid?: string;
}) {
  const [text, setText] = useState(() => (props.value === null ? '' : displayTimecode(props.value)));
  const w = useTimeWarning(text);
  return (
    <>
      <Field
        type="text"
        data-testid={props.testid}
        placeholder="HH:MM:SS.FF"
        selectOnFocus
        style={w.style}
        aria-invalid={w.problem !== null ? 'true' : undefined}
        value={text}
        onInput={w.onInput}
        onBlur={w.done}
        onChange={(e) => {
          const c = props.commit(valueOf(e));
          // The field shows the normalised text even when it equals the state already held.
          (e.currentTarget as HTMLInputElement).value = c.text;
          setText(c.text);
          w.done();
          props.onchange(c.time);
        }}
      />
      <TimeWarning text={w.problem} />
    </>
  );
}

// A required time: an empty field reads as zero.
export function TimecodeInput(props: { value: bigint; onchange: (v: bigint) => void; testid?: string }) {
  return <TimeField<bigint> {...props} commit={commitRequired} />;
}

// An optional time: a field without digits means none.
export function OptionalTimecodeInput(props: { value: bigint | null; onchange: (v: bigint | null) => void; testid?: string }) {
  return <TimeField<bigint | null> {...props} commit={commitOptional} />;
}

const STEP_BUTTON =
  'width:24px;height:18px;display:flex;align-items:center;justify-content:center;padding:0;font-size:11px;border-radius:4px;background:rgba(255,255,255,0.06);border:1px solid rgba(255,255,255,0.10);color:#d0d0d8;cursor:pointer;';

export function Stepper(props: { label: string; show_label: boolean; value: bigint; on_increment: () => void; on_decrement: () => void }) {
  return (
    <div data-stepper={props.label} style="display:flex;flex-direction:column;align-items:center;gap:2px;min-width:40px;">
      <button type="button" title={`${props.label} up`} style={STEP_BUTTON} onClick={() => props.on_increment()}>
        <span class="ms ms-outline" style="font-size:12px;">
          keyboard_arrow_up
        </span>
      </button>
      <span style="font-size:13px;font-weight:600;color:#f0f0f8;min-width:24px;text-align:center;">{stepperText(props.value)}</span>
      <button type="button" title={`${props.label} down`} style={STEP_BUTTON} onClick={() => props.on_decrement()}>
        <span class="ms ms-outline" style="font-size:12px;">
          keyboard_arrow_down
        </span>
      </button>
      {props.show_label ? <span style="font-size:9px;font-weight:600;color:#606068;letter-spacing:0.06em;">{props.label}</span> : null}
    </div>
  );
}

// Hours, minutes and seconds steppers of a repeat interval; it keeps its own interval.
export function RepeatIntervalPicker(props: { value: bigint | null; onchange: (v: bigint | null) => void }) {
  const [interval, setInterval] = useState(() => props.value ?? 0n);
  const step = (delta: bigint) => {
    const r = stepInterval(interval, delta);
    setInterval(r.interval);
    props.onchange(r.reported);
  };
  const p = intervalParts(interval);
  return (
    <div data-role="repeat-picker" style="display:flex;align-items:center;gap:4px;">
      <Stepper label="H" show_label={false} value={p.h} on_increment={() => step(HOUR)} on_decrement={() => step(-HOUR)} />
      <Stepper label="M" show_label={false} value={p.m} on_increment={() => step(MINUTE)} on_decrement={() => step(-MINUTE)} />
      <Stepper label="S" show_label={false} value={p.s} on_increment={() => step(SECOND)} on_decrement={() => step(-SECOND)} />
    </div>
  );
}

// ---- timecode cues -----------------------------------------------------------------------------------------

const HEAD = 'font-size:10px;font-weight:600;color:#606068;letter-spacing:0.06em;';
const CAPTION = 'font-size:9px;font-weight:600;color:#606068;letter-spacing:0.06em;min-width:40px;text-align:center;';

export function TimecodeCueList(props: { cues: Signal<TimecodeCue[]>; button_idx: number }) {
  const list = props.cues.value;
  // Each handler finds its cue by the row's place when it was drawn.
  const edit = (i: number, patch: Partial<TimecodeCue>) => {
    const cur = props.cues.value[i];
    if (cur) props.cues.value = replaceAt(props.cues.value, i, { ...cur, ...patch });
  };
  return (
    <div data-testid="timecode-cue-list" style="display:flex;flex-direction:column;gap:8px;">
      <SectionLabel text="Timecode Triggers" />
      <div style="display:flex;flex-direction:column;gap:6px;">
        {list.map((cue, i) => (
          <div
            key={cue.id}
            data-role="cue-row"
            style="display:grid;grid-template-columns:repeat(5, auto);row-gap:4px;column-gap:8px;padding:10px;border-radius:8px;background:rgba(255,255,255,0.03);border:1px solid rgba(255,255,255,0.08);align-items:center;justify-items:start;"
          >
            <span style={`${HEAD}grid-row:1;grid-column:2;`}>TIME</span>
            <span style={`${HEAD}text-align:center;grid-row:1;grid-column:3;justify-self:center;`}>REPEAT</span>
            <span style={`${HEAD}grid-row:1;grid-column:4;`}>UNTIL</span>
            <input
              type="checkbox"
              title="Enabled"
              style="grid-row:2;grid-column:1;width:16px;height:16px;align-self:center;accent-color:#14b8a6;cursor:pointer;"
              checked={cue.enabled}
              onKeyDown={keepKeys}
              onChange={(e) => edit(i, { enabled: (e.currentTarget as HTMLInputElement).checked })}
            />
            <div style="grid-row:2;grid-column:2;display:flex;flex-direction:column;">
              <TimecodeInput testid="cue-time" value={cue.timecode_hundredths} onchange={(v) => edit(i, { timecode_hundredths: v })} />
            </div>
            <div style="grid-row:2;grid-column:3;display:flex;justify-content:center;">
              <RepeatIntervalPicker value={cue.repeat_interval_hundredths} onchange={(v) => edit(i, { repeat_interval_hundredths: v })} />
            </div>
            <div style="grid-row:2;grid-column:4;display:flex;flex-direction:column;">
              <OptionalTimecodeInput testid="cue-until" value={cue.repeat_until_hundredths} onchange={(v) => edit(i, { repeat_until_hundredths: v })} />
            </div>
            <button type="button" style={`${REMOVE_BUTTON}grid-row:2;grid-column:5;`} onClick={() => (props.cues.value = removeAt(props.cues.value, i))}>
              Remove
            </button>
            <div style="grid-row:3;grid-column:3;display:flex;justify-content:center;gap:4px;justify-self:center;">
              <span style={CAPTION}>H</span>
              <span style={CAPTION}>M</span>
              <span style={CAPTION}>S</span>
            </div>
            <span style="grid-row:3;grid-column:4;font-size:11px;color:#aeb6c2;">Leave blank to repeat indefinitely.</span>
          </div>
        ))}
      </div>
      {list.length === 0 ? <HintText text="No timecode triggers. Add one to fire this clip automatically at a specific time of day." /> : null}
      <button
        type="button"
        style={ADD_BUTTON}
        onClick={() =>
          (props.cues.value = [
            ...props.cues.value,
            {
              id: newCueId(),
              enabled: true,
              timecode_hundredths: 0n,
              offset_hundredths: 0n,
              action: { fire_button: BigInt(props.button_idx) },
              repeat_interval_hundredths: null,
              repeat_until_hundredths: null,
            },
          ])
        }
      >
        + Add Timecode Trigger
      </button>
    </div>
  );
}
