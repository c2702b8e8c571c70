// Shared pieces of the clip grid and output views: the records they read from the engine
// snapshot, the fixed output colours, and the number and time texts.

export type Rgb = readonly [number, number, number];

export interface GangInfo {
  id: string;
  name: string;
  color: Rgb;
  members?: readonly unknown[];
}

export interface PlaylistInfo {
  id: number;
  name: string;
}

export interface SessionView {
  layout: string;
  current_page: number;
  total_pages: number;
  custom_layout_cols: number;
  custom_layout_rows: number;
  clips_fill_area: boolean;
  show_grid_lines: boolean;
  show_cart_strip: boolean;
  ui_orientation: string;
  monitor_is_portrait: boolean;
  cart_mode: string;
  output_count: string;
  single_output_quick_fire_all: boolean;
  gangs: GangInfo[];
  playlists: PlaylistInfo[];
}

export interface ButtonView {
  index: number;
  clip_ref: string;
  event_ref: string | null;
  name: string;
  file_path: string | null;
  button_function: string;
  color: Rgb;
  gradient_end_color: Rgb | null;
  shortcut: string | null;
  gain: number;
  fade_in_secs: number;
  fade_out_secs: number;
  retrigger_mode: string;
  speed: number;
  duration_secs: number | null;
  output_letter: number | null;
  stop_output_letter: number | null;
  playlist_id: number | null;
  has_loop: boolean;
  quick_fire: boolean;
  has_timecode_trigger: boolean;
  gang_id: string | null;
  fire_gang_id: string | null;
  stop_gang_id: string | null;
  stem_label: string | null;
  reserved_for_stem: boolean;
  reserved_for_conversion: boolean;
  midi_note_label: string | null;
  is_previewing: boolean;
  protected_from_stop_all: boolean;
  media_missing: boolean;
}

export interface CartStatus {
  letter: string;
  is_active: boolean;
  is_iding: boolean;
  button_index: number | null;
  button_name: string;
  color: Rgb;
  elapsed_secs: number;
  duration_secs: number | null;
  remaining_secs: number | null;
  is_warning: boolean;
  is_paused: boolean;
  in_loop: boolean;
  phase_label: string;
  phase_countdown_secs: number | null;
  is_playlist: boolean;
  playlist_name: string | null;
  track_number: number | null;
  track_total: number | null;
  current_track_name: string | null;
  playlist_remaining_secs: number | null;
  loop_label: string | null;
  stack_count: number;
  description: string;
}

export interface OutputView {
  letter: string;
  levels: number[];
  carts: CartStatus[];
  index: number;
  peak: number;
  momentary_lufs: number | null;
  integrated_lufs: number | null;
  tone_active: boolean;
}

// The session summary as the views read it; a missing record reads as an empty one-page grid.
export function sessionView(raw: unknown): SessionView {
  const s = (raw && typeof raw === 'object' ? raw : {}) as Partial<SessionView>;
  return {
    layout: s.layout ?? 'Desktop',
    current_page: s.current_page ?? 0,
    total_pages: s.total_pages ?? 1,
    custom_layout_cols: s.custom_layout_cols ?? 6,
    custom_layout_rows: s.custom_layout_rows ?? 3,
    clips_fill_area: s.clips_fill_area ?? false,
    show_grid_lines: s.show_grid_lines ?? false,
    show_cart_strip: s.show_cart_strip ?? false,
    ui_orientation: s.ui_orientation ?? 'Auto',
    monitor_is_portrait: s.monitor_is_portrait ?? false,
    cart_mode: s.cart_mode ?? 'Default',
    output_count: s.output_count ?? 'Six',
    single_output_quick_fire_all: s.single_output_quick_fire_all ?? false,
    gangs: s.gangs ?? [],
    playlists: s.playlists ?? [],
  };
}

const OUTPUT_COLOURS: Record<string, Rgb> = {
  A: [230, 82, 82],
  B: [80, 210, 80],
  C: [80, 140, 240],
  D: [70, 195, 215],
  E: [230, 80, 230],
  F: [240, 230, 0],
  G: [168, 85, 247],
  H: [236, 72, 153],
  I: [20, 184, 166],
  J: [249, 115, 22],
  K: [132, 204, 22],
  L: [6, 182, 212],
};
export const GREY: Rgb = [128, 128, 128];

// The fixed colour of an output letter; grey for anything that is not one of A to L.
export function outputColour(letter: string): Rgb {
  return Object.prototype.hasOwnProperty.call(OUTPUT_COLOURS, letter) ? OUTPUT_COLOURS[letter] : GREY;
}

// The letter of a zero-based output index.
export const outputLetter = (index: number): string => String.fromCharCode(65 + index);

export const rgb = (c: Rgb) => `rgb(${c[0]},${c[1]},${c[2]})`;
export const hexOf = (c: Rgb) => `#${c.map((v) => v.toString(16).padStart(2, '0')).join('')}`;
export const rgba = (c: Rgb, a: number | string) => `rgba(${c[0]},${c[1]},${c[2]},${a})`;

// A number with `digits` decimals, an exact tie on the binary value rounding to even (as C's
// printf does: 1.25 gives "1.2", 0.125 gives "0.12").
export function fixed(value: number, digits: number): string {
  if (!Number.isFinite(value)) return String(value);
  const negative = value < 0 || Object.is(value, -0);
  const exact = Math.abs(value).toFixed(Math.min(100, digits + 60));
  const [whole, frac = ''] = exact.split('.');
  const kept = BigInt(whole + frac.slice(0, digits));
  const rest = frac.slice(digits);
  let up = false;
  if (rest.length > 0) {
    if (rest[0] > '5') up = true;
    else if (rest[0] === '5') up = /[1-9]/.test(rest.slice(1)) || kept % 2n === 1n;
  }
  const digitsText = (up ? kept + 1n : kept).toString().padStart(digits + 1, '0');
  const text = digits > 0 ? `${digitsText.slice(0, -digits)}.${digitsText.slice(-digits)}` : digitsText;
  return negative && /[1-9]/.test(text) ? `-${text}` : text;
}

const pad2 = (n: number) => String(n).padStart(2, '0');

// Seconds as whole milliseconds, the fraction dropped; negative and not-a-number values give
// 0, infinity the largest count. The seconds are a 32-bit float and the product is taken in
// 32-bit arithmetic as well, so a 2.3 s clip (2.2999999523… as a float) reads 2300 ms.
export function secsToMillis(secs: number | null | undefined): number {
  if (secs === null || secs === undefined || Number.isNaN(secs)) return 0;
  const ms = Math.fround(Math.max(Math.fround(secs), 0) * 1000);
  return Number.isFinite(ms) ? Math.floor(ms) : Number.MAX_SAFE_INTEGER;
}

// "MM:SS.fff" (resolution 0), "MM:SS.ff" (1) or "MM:SS.f" (2); minutes are not capped at 59.
export function formatDurationMillis(ms: number, resolution: number): string {
  const minutes = Math.floor(ms / 60000);
  const seconds = Math.floor((ms % 60000) / 1000);
  return `${pad2(minutes)}:${pad2(seconds)}.${fraction(ms, resolution)}`;
}

function fraction(ms: number, resolution: number): string {
  const f = ms % 1000;
  if (resolution === 1) return pad2(Math.floor(f / 10));
  if (resolution === 2) return String(Math.floor(f / 100));
  return String(f).padStart(3, '0');
}

// The duration text of a time in seconds at the given resolution.
export const durationText = (secs: number | null | undefined, resolution: number) =>
  formatDurationMillis(secsToMillis(secs), resolution);

// The remaining time of a playlist: with hours from one hour on.
export function playlistRemainingText(secs: number, resolution: number): string {
  const t = secsToMillis(secs);
  const h = Math.floor(t / 3600000);
  const m = Math.floor((t % 3600000) / 60000);
  const s = Math.floor((t % 60000) / 1000);
  const f = fraction(t, resolution);
  return t >= 3600000 ? `${pad2(h)}:${pad2(m)}:${pad2(s)}.${f}` : `${pad2(m)}:${pad2(s)}.${f}`;
}

// Whole seconds as "MM:SS", or "HH:MM:SS" from one hour on; "--:--" for no usable time.
export function fmtTimeShort(secs: number | null | undefined): string {
  if (secs === null || secs === undefined || !Number.isFinite(secs) || secs < 0) return '--:--';
  const t = Math.min(Math.trunc(secs), 4294967295);
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = t % 60;
  return t >= 3600 ? `${pad2(h)}:${pad2(m)}:${pad2(s)}` : `${pad2(m)}:${pad2(s)}`;
}

// A number in its plain decimal form (no trailing ".0" for whole values).
export const plain = (n: number) => String(n);

// Field-by-field equality of plain records (numbers compared as numbers, so NaN never equals).
export function sameRecord(a: unknown, b: unknown): boolean {
  if (a === b) return typeof a !== 'number' || !Number.isNaN(a);
  if (typeof a === 'number' && typeof b === 'number') return a === b;
  if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((x, i) => sameRecord(x, b[i]));
  if (a && b && typeof a === 'object' && typeof b === 'object') {
    const ka = Object.keys(a);
    const kb = Object.keys(b);
    return ka.length === kb.length && ka.every((k) => sameRecord((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
  }
  return false;
}
