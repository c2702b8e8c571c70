// The clip settings dialog's own state for one opening: every value it edits or shows, each a
// signal created from the slot's values when the dialog opens and dropped when it closes, and
// the draft that Save hands the program.
import { signal, type Signal } from '@preact/signals';
import type {
  LoopBlock,
  MarkerTriggerRule,
  MidiLearnStatus,
  MidiMapping,
  PlaybackMarker,
  Points,
  PrePostAction,
  Rgb,
  SkipBlock,
  StoredClip,
  TimecodeCue,
} from './clip_model';
import { editsText } from '../dialogs/discard_question';
import type { ModelStatus } from './stems_logic';
import { timelineLength } from './waveform';

// The slot's record as the engine pass sends it (the fields the dialog reads).
export interface SlotInfo {
  index: number;
  name: string;
  file_path: string | null;
  color: Rgb;
  custom_color_hex: string | null;
  gradient_end_color: Rgb | null;
  fade_in_secs: number;
  fade_out_secs: number;
  shortcut: string | null;
  gain: number;
  speed: number;
  duration_secs: number | null;
  output_letter: number | null;
  output_number: number | null;
  retrigger_mode: string;
  quick_fire: boolean;
  protected_from_stop_all: boolean;
}

export interface PreviewStatus {
  button: number | null;
  playing: boolean;
  elapsed_secs: number;
  length_secs: number | null;
  boundary_kind: string | null;
}

export const IDLE_PREVIEW: PreviewStatus = { button: null, playing: false, elapsed_secs: 0, length_secs: null, boundary_kind: null };

export function readPreview(v: unknown): PreviewStatus {
  const o = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>;
  const n = (x: unknown) => (typeof x === 'number' ? x : typeof x === 'bigint' ? Number(x) : null);
  return {
    button: n(o.button),
    playing: o.playing === true,
    elapsed_secs: n(o.elapsed_secs) ?? 0,
    length_secs: n(o.length_secs),
    boundary_kind: typeof o.boundary_kind === 'string' ? o.boundary_kind : null,
  };
}

export type TabId = 'clip' | 'playback_audio' | 'editor' | 'triggers' | 'stems';
export type Handle = 'in' | 'out' | 'loop_in' | 'loop_out' | 'skip_in' | 'skip_out';

export interface Store {
  tab: Signal<TabId>;
  name: Signal<string>;
  color: Signal<Rgb>;
  custom_hex: Signal<string | null>;
  // A colour half typed into the custom colour field (no colour yet), kept while the tab is
  // away; null when the field holds none.
  hex_typed: Signal<string | null>;
  gradient_end: Signal<Rgb | null>;
  gain: Signal<number>;
  speed: Signal<number>;
  fade_in: Signal<number>;
  fade_out: Signal<number>;
  quick_fire: Signal<boolean>;
  protected_: Signal<boolean>;
  shortcut: Signal<string>;
  output: Signal<number | null>;
  output_position: Signal<number | null>;
  retrigger: Signal<string>;
  prefs: Signal<Record<string, unknown> | null>;
  in_point: Signal<number | null>;
  out_point: Signal<number | null>;
  loops: Signal<LoopBlock[]>;
  selected_loop: Signal<string | null>;
  markers: Signal<PlaybackMarker[]>;
  loop_in: Signal<number | null>;
  loop_out: Signal<number | null>;
  skips: Signal<SkipBlock[]>;
  selected_skip: Signal<string | null>;
  skip_in: Signal<number | null>;
  skip_out: Signal<number | null>;
  pre: Signal<PrePostAction[]>;
  post: Signal<PrePostAction[]>;
  marker_rules: Signal<MarkerTriggerRule[]>;
  cues: Signal<TimecodeCue[]>;
  // The cue load: resolves true once the slot's cues are in `cues`, false when the read failed.
  cues_loaded: Promise<boolean>;
  mappings: Signal<MidiMapping[]>;
  learn: Signal<MidiLearnStatus | null>;
  playlists: Signal<[number, string][]>;
  gangs: Signal<[string, string][]>;
  event_refs: Signal<string[]>;
  cursor: Signal<number>;
  zoom: Signal<number>;
  scroll: Signal<number>;
  tl_width: Signal<number>;
  tl_left: Signal<number>;
  save_error: Signal<string | null>;
  saving: Signal<boolean>;
  normalising: Signal<boolean>;
  normalise_result: Signal<string | null>;
  peaks: Signal<number[]>;
  peaks_loading: Signal<boolean>;
  peaks_error: Signal<string | null>;
  preview: Signal<PreviewStatus>;
  surface_pressed: Signal<boolean>;
  drag_target: Signal<Handle | null>;
  drag_time: Signal<number>;
  surface_time: Signal<number>;
  sel_a: Signal<number>;
  sel_b: Signal<number>;
  press_value: Signal<number>;
  sel_exists: Signal<boolean>;
  // The Stems tab: the last model check's answer (null while none is known), whether a check
  // runs, whether a split request is on its way, and that request's error.
  stem_status: Signal<ModelStatus | null>;
  stem_checking: Signal<boolean>;
  splitting: Signal<boolean>;
  split_message: Signal<string | null>;
  // The stored editing data read at opening (the General tab's counts).
  stored: StoredClip;
}

export function createStore(
  info: SlotInfo,
  stored: StoredClip,
  preview: PreviewStatus,
  cues_loaded: Promise<boolean>,
  now: number,
): Store {
  const ed = stored.editor;
  const length = timelineLength(info.duration_secs);
  const inPoint = ed?.in_marker_secs ?? null;
  return {
    tab: signal<TabId>('editor'),
    name: signal(info.name),
    color: signal(info.color),
    custom_hex: signal(info.custom_color_hex),
    hex_typed: signal(null),
    gradient_end: signal(info.gradient_end_color),
    gain: signal(info.gain),
    speed: signal(info.speed),
    fade_in: signal(info.fade_in_secs),
    fade_out: signal(info.fade_out_secs),
    quick_fire: signal(info.quick_fire),
    protected_: signal(info.protected_from_stop_all),
    shortcut: signal(info.shortcut ?? ''),
    output: signal(info.output_letter),
    output_position: signal(info.output_number),
    retrigger: signal(info.retrigger_mode),
    prefs: signal(null),
    in_point: signal(inPoint),
    out_point: signal(ed?.out_marker_secs ?? null),
    loops: signal(ed?.loop_blocks ?? []),
    selected_loop: signal(ed?.loop_blocks[0]?.id ?? null),
    markers: signal(ed?.markers ?? []),
    loop_in: signal(null),
    loop_out: signal(null),
    skips: signal(ed?.skip_blocks ?? []),
    selected_skip: signal(ed?.skip_blocks[0]?.id ?? null),
    skip_in: signal(null),
    skip_out: signal(null),
    pre: signal(stored.before),
    post: signal(stored.after),
    marker_rules: signal(stored.marker_rules),
    cues: signal([]),
    cues_loaded,
    mappings: signal([]),
    learn: signal(null),
    playlists: signal([]),
    gangs: signal([]),
    event_refs: signal([]),
    cursor: signal(Math.min(Math.max(inPoint ?? 0, 0), length)),
    zoom: signal(1),
    scroll: signal(0),
    tl_width: signal(760),
    tl_left: signal(0),
    save_error: signal(null),
    saving: signal(false),
    normalising: signal(false),
    normalise_result: signal(null),
    peaks: signal([]),
    peaks_loading: signal(false),
    peaks_error: signal(null),
    preview: signal(preview),
    surface_pressed: signal(false),
    drag_target: signal(null),
    drag_time: signal(now),
    surface_time: signal(now),
    sel_a: signal(0),
    sel_b: signal(0),
    press_value: signal(0),
    sel_exists: signal(false),
    stem_status: signal(null),
    stem_checking: signal(false),
    splitting: signal(false),
    split_message: signal(null),
    stored,
  };
}

export const pointsOf = (s: Store): Points => ({
  in: s.in_point.value,
  out: s.out_point.value,
  loop_in: s.loop_in.value,
  loop_out: s.loop_out.value,
  skip_in: s.skip_in.value,
  skip_out: s.skip_out.value,
});

// The draft Save sends, read from the signals at the moment of the click. `cues` is null while
// the slot's cues are not loaded: the program then leaves the project's cues as they are.
export function draftOf(s: Store, cuesLoaded: boolean): Record<string, unknown> {
  return {
    name: s.name.value,
    color: s.color.value,
    custom_color_hex: s.custom_hex.value,
    gradient_end_color: s.gradient_end.value,
    quick_fire: s.quick_fire.value,
    protected_from_stop_all: s.protected_.value,
    gain: s.gain.value,
    speed: s.speed.value,
    fade_in_secs: s.fade_in.value,
    fade_out_secs: s.fade_out.value,
    shortcut: s.shortcut.value,
    output: s.output.value,
    retrigger_mode: s.retrigger.value,
    in_secs: s.in_point.value,
    out_secs: s.out_point.value,
    loop_in_secs: s.loop_in.value,
    loop_out_secs: s.loop_out.value,
    selected_loop: s.selected_loop.value,
    loops: s.loops.value,
    skip_in_secs: s.skip_in.value,
    skip_out_secs: s.skip_out.value,
    selected_skip: s.selected_skip.value,
    skips: s.skips.value,
    markers: s.markers.value,
    pre_actions: s.pre.value,
    post_actions: s.post.value,
    marker_rules: s.marker_rules.value,
    timecode_cues: cuesLoaded ? s.cues.value : null,
  };
}

// The draft to save when the slot may have been changed elsewhere since the dialog opened (a
// second page, the web controller, a remote): each value the dialog changed is its own, every
// other is the slot's value now. `base` is the draft the dialog held when it opened, `mine` the
// one it holds at Save, `now` the one the slot's stored values make at Save.
export function mergeDraft(
  base: Record<string, unknown>,
  mine: Record<string, unknown>,
  now: Record<string, unknown>,
): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const k of Object.keys(mine)) out[k] = editsText(mine[k]) !== editsText(base[k]) || !(k in now) ? mine[k] : now[k];
  return out;
}
