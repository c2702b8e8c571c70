// The records the clip settings dialog edits, in their stored JSON forms (64-bit integers as
// BigInt), and the pure operations of its lists: the action kinds, ids of new entries, loops,
// skips and markers, and what the dialog hands the list editors.
import { rangeProblem } from '../preferences/preferences_logic';
import { toBig, type Exact } from './exact_json';

export type Rgb = readonly [number, number, number];

export type MarkerKind = 'in' | 'out' | 'loop_start' | 'loop_end' | 'skip_start' | 'skip_end' | 'jump';

export interface PlaybackMarker {
  id: string;
  kind: MarkerKind;
  position_secs: number;
  label: string | null;
}

// "play_tail" | "cut" | "stop_in_loop" | "stop_at_fade_end" | {jump_to_marker: id} |
// {jump_to_marker_and_pause: id} | {jump_to_loop: id}
export type LoopExitAction =
  | 'play_tail'
  | 'cut'
  | 'stop_in_loop'
  | 'stop_at_fade_end'
  | { jump_to_marker: string }
  | { jump_to_marker_and_pause: string }
  | { jump_to_loop: string };

export interface LoopBlock {
  id: string;
  start_secs: number;
  end_secs: number;
  loop_count: number;
  exit_action: LoopExitAction;
  crossfade_secs: number;
}

export interface SkipBlock {
  id: string;
  start_secs: number;
  end_secs: number;
  jump_marker_id: string | null;
}

export type PrePostAction =
  | 'stop_all'
  | 'stop_all_crash'
  | { stop_gang: string }
  | { stop_output: bigint }
  | { fire_button: bigint }
  | { fire_playlist: number }
  | { fire_gang: string }
  | { trigger_event: string }
  | { jump_to_marker: string }
  | { jump_to_marker_and_pause: string };

export interface MarkerTriggerRule {
  marker_id: string;
  action: PrePostAction;
}

export interface TimecodeCue {
  id: string;
  enabled: boolean;
  timecode_hundredths: bigint;
  offset_hundredths: bigint;
  // Kept as read (Save makes it fire this slot).
  action: Exact;
  repeat_interval_hundredths: bigint | null;
  repeat_until_hundredths: bigint | null;
}

export interface MidiMapping {
  id: string;
  enabled: boolean;
  filter: { kind: string; channel: number | null; number: number | null };
  action: unknown;
}

export interface MidiLearnStatus {
  button_idx: number | null;
  event_ref: string | null;
  remaining_secs: number;
}

// ---- reading the stored forms -------------------------------------------------------------------

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const text = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : fallback);
const optText = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const num = (v: unknown, fallback = 0): number => (typeof v === 'number' ? v : typeof v === 'bigint' ? Number(v) : fallback);
const big = (v: unknown): bigint => toBig(v) ?? 0n;
const optBig = (v: unknown): bigint | null => toBig(v);

const MARKER_KINDS: readonly MarkerKind[] = ['in', 'out', 'loop_start', 'loop_end', 'skip_start', 'skip_end', 'jump'];

export function readMarker(v: unknown): PlaybackMarker {
  const o = obj(v);
  const kind = MARKER_KINDS.includes(o.kind as MarkerKind) ? (o.kind as MarkerKind) : 'jump';
  return { id: text(o.id), kind, position_secs: num(o.position_secs), label: optText(o.label) };
}

export function readExitAction(v: unknown): LoopExitAction {
  if (v === 'cut' || v === 'stop_in_loop' || v === 'stop_at_fade_end' || v === 'play_tail') return v;
  const o = obj(v);
  if (typeof o.jump_to_marker === 'string') return { jump_to_marker: o.jump_to_marker };
  if (typeof o.jump_to_marker_and_pause === 'string') return { jump_to_marker_and_pause: o.jump_to_marker_and_pause };
  if (typeof o.jump_to_loop === 'string') return { jump_to_loop: o.jump_to_loop };
  return 'play_tail';
}

export function readLoop(v: unknown): LoopBlock {
  const o = obj(v);
  return {
    id: text(o.id),
    start_secs: num(o.start_secs),
    end_secs: num(o.end_secs),
    loop_count: num(o.loop_count, 1),
    exit_action: readExitAction(o.exit_action),
    crossfade_secs: num(o.crossfade_secs),
  };
}

export function readSkip(v: unknown): SkipBlock {
  const o = obj(v);
  return { id: text(o.id), start_secs: num(o.start_secs), end_secs: num(o.end_secs), jump_marker_id: optText(o.jump_marker_id) };
}

// An action in its stored form; anything unreadable reads as stop_all.
export function readAction(v: unknown): PrePostAction {
  if (v === 'stop_all' || v === 'stop_all_crash') return v;
  const o = obj(v);
  if ('stop_gang' in o) return { stop_gang: text(o.stop_gang) };
  if ('stop_output' in o) return { stop_output: big(o.stop_output) };
  if ('fire_button' in o) return { fire_button: big(o.fire_button) };
  if ('fire_playlist' in o) return { fire_playlist: num(o.fire_playlist) };
  if ('fire_gang' in o) return { fire_gang: text(o.fire_gang) };
  if ('trigger_event' in o) return { trigger_event: text(o.trigger_event) };
  if ('jump_to_marker' in o) return { jump_to_marker: text(o.jump_to_marker) };
  if ('jump_to_marker_and_pause' in o) return { jump_to_marker_and_pause: text(o.jump_to_marker_and_pause) };
  return 'stop_all';
}

export function readMarkerRule(v: unknown): MarkerTriggerRule {
  const o = obj(v);
  return { marker_id: text(o.marker_id), action: readAction(o.action) };
}

export function readCue(v: unknown): TimecodeCue {
  const o = obj(v);
  return {
    id: text(o.id),
    enabled: o.enabled === true,
    timecode_hundredths: big(o.timecode_hundredths),
    offset_hundredths: big(o.offset_hundredths),
    action: (o.action ?? 'stop_all') as Exact,
    repeat_interval_hundredths: optBig(o.repeat_interval_hundredths),
    repeat_until_hundredths: optBig(o.repeat_until_hundredths),
  };
}

export function readMapping(v: unknown): MidiMapping {
  const o = obj(v);
  const f = obj(o.filter);
  const n = (x: unknown) => (typeof x === 'number' ? x : null);
  return { id: text(o.id), enabled: o.enabled !== false, filter: { kind: text(f.kind), channel: n(f.channel), number: n(f.number) }, action: o.action };
}

const list = <T>(v: unknown, read: (x: unknown) => T): T[] => (Array.isArray(v) ? v.map(read) : []);

// The slot as the dialog opens on it (get_clip_editor_draft).
export interface StoredClip {
  editor: {
    in_marker_secs: number | null;
    out_marker_secs: number | null;
    markers: PlaybackMarker[];
    loop_blocks: LoopBlock[];
    skip_blocks: SkipBlock[];
  } | null;
  stem_metadata: unknown;
  before: PrePostAction[];
  after: PrePostAction[];
  marker_rules: MarkerTriggerRule[];
  // The length of the slot's whole file in seconds, when known.
  file_secs: number | null;
}

export function readStoredClip(v: unknown): StoredClip {
  const o = obj(v);
  const e = o.editor && typeof o.editor === 'object' ? obj(o.editor) : null;
  const pp = obj(o.pre_post_actions);
  const optNum = (x: unknown) => (typeof x === 'number' ? x : null);
  return {
    editor: e
      ? {
          in_marker_secs: optNum(e.in_marker_secs),
          out_marker_secs: optNum(e.out_marker_secs),
          markers: list(e.markers, readMarker),
          loop_blocks: list(e.loop_blocks, readLoop),
          skip_blocks: list(e.skip_blocks, readSkip),
        }
      : null,
    stem_metadata: o.stem_metadata ?? null,
    before: list(pp.before, readAction),
    after: list(pp.after, readAction),
    marker_rules: list(pp.marker_rules, readMarkerRule),
    file_secs: optNum(o.file_duration_secs),
  };
}

// ---- the action kinds -------------------------------------------------------------------------------

export const ACTION_KINDS: readonly (readonly [string, string])[] = [
  ['stop_all', 'Stop All'],
  ['stop_all_crash', 'Stop All Crash'],
  ['stop_gang', 'Stop Gang'],
  ['stop_output', 'Stop Output'],
  ['fire_button', 'Fire Button'],
  ['fire_playlist', 'Fire Playlist'],
  ['fire_gang', 'Fire Gang'],
  ['trigger_event', 'Trigger Event'],
  ['jump_to_marker', 'Jump to Marker'],
  ['jump_to_marker_and_pause', 'Jump to Marker and Pause'],
];

export const actionKind = (a: PrePostAction): string => (typeof a === 'string' ? a : Object.keys(a)[0]);

// The choices the list editors offer.
export interface ActionChoices {
  button_count: number;
  button_choices: readonly (readonly [number, string])[];
  playlist_choices: readonly (readonly [number, string])[];
  gang_choices: readonly (readonly [string, string])[];
  event_choices: readonly string[];
  marker_choices: readonly (readonly [string, string])[];
  max_output_index: number;
}

// The action a change of kind stores: the kind with its default parameter (never the old one);
// null for a text that names no kind.
export function actionForKind(id: string, c: ActionChoices): PrePostAction | null {
  switch (id) {
    case 'stop_all':
    case 'stop_all_crash':
      return id;
    case 'stop_gang':
      return { stop_gang: c.gang_choices.length > 0 && c.gang_choices[0][0] !== '' ? c.gang_choices[0][0] : '' };
    case 'fire_gang':
      return { fire_gang: '' };
    case 'stop_output':
      return { stop_output: 0n };
    case 'fire_button':
      return { fire_button: 0n };
    case 'fire_playlist':
      return { fire_playlist: 0 };
    case 'trigger_event':
      return { trigger_event: '' };
    case 'jump_to_marker':
    case 'jump_to_marker_and_pause': {
      const m = c.marker_choices.length > 0 && c.marker_choices[0][0] !== '' ? c.marker_choices[0][0] : '';
      return id === 'jump_to_marker' ? { jump_to_marker: m } : { jump_to_marker_and_pause: m };
    }
    default:
      return null;
  }
}

const U64_MAX = (1n << 64n) - 1n;
const U32_MAX = 4294967295n;

// An unsigned decimal with an optional "+", within `max`; null otherwise.
export function parseCount(t: string, max: bigint): bigint | null {
  const m = /^\+?([0-9]+)$/.exec(t);
  if (!m) return null;
  const n = BigInt(m[1]);
  return n <= max ? n : null;
}

// A whole number as typed into a number input, with its sign; null for any other text.
const typedWhole = (t: string): bigint | null => (/^[+-]?[0-9]+$/.test(t) ? BigInt(t) : null);

// What a parameter input stores for the typed or chosen text; null leaves the action as it is.
// A number typed where there is no list to choose from is kept as it is typed, in range or
// not: one out of range is shown as such beside its field (actionProblem) and Save stores
// nothing while it stands, rather than storing another number than the one shown.
export function actionFromParameter(kind: string, value: string, c: ActionChoices, fromSelect: boolean): PrePostAction | null {
  switch (kind) {
    case 'fire_button': {
      if (fromSelect) {
        const n = parseCount(value, U64_MAX);
        return n === null ? null : { fire_button: n };
      }
      // The number input is one-based.
      const n = typedWhole(value);
      return n === null ? null : { fire_button: n - 1n };
    }
    case 'stop_output': {
      const n = parseCount(value, U64_MAX);
      if (n === null) return null;
      const max = BigInt(c.max_output_index);
      return { stop_output: n < max ? n : max };
    }
    case 'fire_playlist': {
      const n = fromSelect ? parseCount(value, U32_MAX) : typedWhole(value);
      return n === null ? null : { fire_playlist: Number(n) };
    }
    case 'stop_gang':
      return { stop_gang: value };
    case 'fire_gang':
      return { fire_gang: value };
    case 'trigger_event':
      return { trigger_event: value };
    case 'jump_to_marker':
      return { jump_to_marker: value };
    case 'jump_to_marker_and_pause':
      return { jump_to_marker_and_pause: value };
    default:
      return null;
  }
}

// What is wrong with the number of an action that fires a slot or a playlist: null when it is
// in range, else the warning shown beside its field. Slots are numbered from 1 to the project's
// slot count (from 1 up while that count is not known); a playlist id fits 32 bits.
export function actionProblem(a: PrePostAction, buttonCount: number): string | null {
  if (typeof a === 'string') return null;
  if ('fire_button' in a)
    return rangeProblem((a.fire_button + 1n).toString(), { min: 1, max: buttonCount > 0 ? buttonCount : Number.MAX_SAFE_INTEGER, whole: true });
  if ('fire_playlist' in a) return rangeProblem(String(a.fire_playlist), { min: 0, max: Number(U32_MAX), whole: true });
  return null;
}

// A copy of the list with entry i replaced (an index no longer in the list changes nothing).
export function replaceAt<T>(items: readonly T[], i: number, v: T): T[] {
  if (i < 0 || i >= items.length) return [...items];
  const out = [...items];
  out[i] = v;
  return out;
}

export const removeAt = <T>(items: readonly T[], i: number): T[] => items.filter((_, k) => k !== i);

// ---- ids and names -------------------------------------------------------------------------------------

// "prefix-n" with n one past both the entries counted and the highest number in use with that
// prefix, so that a removal never makes two entries share an id.
export function nextId(prefix: string, counted: number, used: readonly string[]): { id: string; n: number } {
  let n = counted;
  for (const id of used) {
    const m = id.startsWith(prefix) ? /^[0-9]{1,9}$/.exec(id.slice(prefix.length)) : null;
    if (m) n = Math.max(n, Number(m[0]));
  }
  n += 1;
  while (used.includes(`${prefix}${n}`)) n++;
  return { id: `${prefix}${n}`, n };
}

const strip = (id: string, prefix: string) => (id.startsWith(prefix) ? id.slice(prefix.length) : id);
export const loopName = (id: string) => `Loop ${strip(id, 'loop-')}`;
export const skipName = (id: string) => `Skip ${strip(id, 'skip-')}`;
export const markerName = (m: PlaybackMarker) => m.label ?? m.id;

// ---- loops, skips and markers -------------------------------------------------------------------------

export interface Points {
  in: number | null;
  out: number | null;
  loop_in: number | null;
  loop_out: number | null;
  skip_in: number | null;
  skip_out: number | null;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

// The range a new loop or skip takes without a selection: its own pending points, then the in
// and out points, then from the play position (a loop 2 s long at most, a skip to the end).
export function newRange(kind: 'loop' | 'skip', p: Points, play: number, length: number): [number, number] {
  const a = kind === 'loop' ? p.loop_in : p.skip_in;
  const b = kind === 'loop' ? p.loop_out : p.skip_out;
  if (a !== null && b !== null && b > a) return [a, b];
  if (p.in !== null && p.out !== null && p.out > p.in) return [p.in, p.out];
  const start = clamp(play, 0, length);
  return [start, kind === 'loop' ? Math.min(length, start + 2.0) : length];
}

export function makeLoop(loops: readonly LoopBlock[], start: number, end: number): LoopBlock {
  const { id } = nextId('loop-', loops.length, loops.map((l) => l.id));
  return { id, start_secs: start, end_secs: end, loop_count: 1, exit_action: 'play_tail', crossfade_secs: 0 };
}

export function makeSkip(skips: readonly SkipBlock[], start: number, end: number): SkipBlock {
  const { id } = nextId('skip-', skips.length, skips.map((s) => s.id));
  return { id, start_secs: start, end_secs: end, jump_marker_id: null };
}

export function makeMarker(markers: readonly PlaybackMarker[], position: number): PlaybackMarker {
  const jumps = markers.filter((m) => m.kind === 'jump').length;
  const { id, n } = nextId('marker-', jumps, markers.map((m) => m.id));
  return { id, kind: 'jump', position_secs: position, label: `Marker ${n}` };
}

// The source of "create from the selection or bounds": the selection (only when longer than
// zero; a zero-length one creates nothing), then the kind's own points, then in and out.
// `forLook` skips the length test, as the button's look does.
export function creationSource(
  kind: 'loop' | 'skip',
  sel: { exists: boolean; a: number; b: number },
  p: Points,
  forLook = false,
): [number, number] | null {
  if (sel.exists) {
    const a = Number.isNaN(sel.a) ? sel.b : sel.a;
    const b = Number.isNaN(sel.b) ? sel.a : sel.b;
    const start = Math.min(a, b);
    const end = Math.max(a, b);
    if (forLook || end - start > 0) return [start, end];
    return null;
  }
  const a = kind === 'loop' ? p.loop_in : p.skip_in;
  const b = kind === 'loop' ? p.loop_out : p.skip_out;
  if (a !== null && b !== null && b > a) return [a, b];
  if (p.in !== null && p.out !== null && p.out > p.in) return [p.in, p.out];
  return null;
}

// The loop (or skip) whose range holds the play position; a selected loop first.
export function loopUnder(loops: readonly LoopBlock[], selected: string | null, play: number): LoopBlock | null {
  const sel = loops.find((l) => l.id === selected);
  if (sel && sel.start_secs <= play && play <= sel.end_secs) return sel;
  return loops.find((l) => l.start_secs <= play && play <= l.end_secs) ?? null;
}

// A skip counts from 5 s before its start to its end.
export function skipUnder(skips: readonly SkipBlock[], play: number): SkipBlock | null {
  return skips.find((s) => (s.start_secs - 5 <= play && play <= s.start_secs) || (s.start_secs <= play && play <= s.end_secs)) ?? null;
}

// The four times of a boundary audition: start, jump, jump target, end.
export const loopBoundary = (l: LoopBlock, length: number): [number, number, number, number] => [
  Math.max(l.end_secs - 1, 0),
  l.end_secs,
  l.start_secs,
  Math.min(l.start_secs + 1, length),
];
export const skipBoundary = (s: SkipBlock, length: number): [number, number, number, number] => [
  Math.max(s.start_secs - 1, 0),
  s.start_secs,
  s.end_secs,
  Math.min(s.end_secs + 1, length),
];

// After removing entries with this id: the new selection (the first left, when the removed one
// was selected) and its points.
export function afterRemoval<T extends { id: string; start_secs: number; end_secs: number }>(
  items: readonly T[],
  id: string,
  selected: string | null,
): { items: T[]; selected: string | null; a: number | null; b: number | null; changed: boolean } {
  const rest = items.filter((x) => x.id !== id);
  if (selected !== id) return { items: rest, selected, a: null, b: null, changed: false };
  const first = rest[0];
  return first
    ? { items: rest, selected: first.id, a: first.start_secs, b: first.end_secs, changed: true }
    : { items: rest, selected: null, a: null, b: null, changed: true };
}

// The exit action an option value of the select stores, with the default targets.
export function exitActionFor(option: string, loopId: string, loops: readonly LoopBlock[], markers: readonly PlaybackMarker[]): LoopExitAction {
  const marker = markers.find((m) => m.kind === 'jump')?.id ?? '';
  const loop = loops.find((l) => l.id !== loopId)?.id ?? '';
  switch (option) {
    case 'cut':
    case 'stop_in_loop':
    case 'stop_at_fade_end':
      return option;
    case 'jump_marker':
      return { jump_to_marker: marker };
    case 'jump_marker_and_pause':
      return { jump_to_marker_and_pause: marker };
    case 'jump_loop':
      return { jump_to_loop: loop };
    default:
      return 'play_tail';
  }
}

// The option value, the option label and the row text of an exit action.
export const EXIT_OPTIONS: readonly (readonly [string, string])[] = [
  ['play_tail', 'Continue'],
  ['cut', 'Crash Stop'],
  ['stop_in_loop', 'Stop in Loop'],
  ['stop_at_fade_end', 'Stop'],
  ['jump_marker', 'Jump to Marker'],
  ['jump_marker_and_pause', 'Jump to Marker & Pause'],
  ['jump_loop', 'Jump to Loop'],
];

export function exitOption(a: LoopExitAction): string {
  if (typeof a === 'string') return a;
  if ('jump_to_marker' in a) return 'jump_marker';
  if ('jump_to_marker_and_pause' in a) return 'jump_marker_and_pause';
  return 'jump_loop';
}

export function exitTarget(a: LoopExitAction): string | null {
  if (typeof a === 'string') return null;
  if ('jump_to_marker' in a) return a.jump_to_marker;
  if ('jump_to_marker_and_pause' in a) return a.jump_to_marker_and_pause;
  return a.jump_to_loop;
}

export function exitRowText(a: LoopExitAction): string {
  if (typeof a === 'string') return EXIT_OPTIONS.find(([v]) => v === a)?.[1] ?? 'Continue';
  if ('jump_to_marker' in a) return `Jump \u2192 ${a.jump_to_marker}`;
  if ('jump_to_marker_and_pause' in a) return `Jump & Pause \u2192 ${a.jump_to_marker_and_pause}`;
  return `Loop \u2192 ${a.jump_to_loop}`;
}

// ---- the dialog's derived values -------------------------------------------------------------------------

// Outputs of the project from its output count text.
export function outputCount(text: string): number {
  if (text === '3' || text === 'Three') return 3;
  if (text === '9' || text === 'Nine') return 9;
  if (text === '12' || text === 'Twelve') return 12;
  return 6;
}

// "Edit Clip | ID:007 | Name".
export function dialogTitle(index: number, name: string): string {
  const trimmed = name.trim();
  return `Edit Clip | ID:${String(index + 1).padStart(3, '0')} | ${trimmed === '' ? 'Untitled Clip' : trimmed}`;
}

// The page's slots that hold a file: (index, "005 - Name").
export function slotChoices(buttons: readonly { index: number; name: string; file_path: string | null }[]): [number, string][] {
  return buttons
    .filter((b) => b.file_path !== null && b.file_path !== undefined)
    .map((b) => [b.index, `${String(b.index + 1).padStart(3, '0')} - ${b.name.trim() === '' ? 'Untitled' : b.name.trim()}`]);
}

// The last component of a path when it is an ordinary name; "No file loaded" otherwise. A
// path ending in a separator names its last folder.
export function fileNameOf(path: string | null): string {
  if (path === null) return 'No file loaded';
  const parts = path.split('/').filter((p) => p !== '' && p !== '.');
  const last = parts[parts.length - 1];
  if (last === undefined || last === '..') return 'No file loaded';
  return last;
}

// "Note On ch1 · C4 (60)", or "Note On" without a channel or number; null for other kinds.
const NOTE_NAMES = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];
export const noteName = (n: number) => `${NOTE_NAMES[n % 12]}${Math.floor(n / 12) - 1}`;
export function bindingText(m: MidiMapping): string | null {
  if (m.filter.kind !== 'note_on') return null;
  if (m.filter.channel === null || m.filter.number === null) return 'Note On';
  return `Note On ch${m.filter.channel + 1} \u00b7 ${noteName(m.filter.number)} (${m.filter.number})`;
}
