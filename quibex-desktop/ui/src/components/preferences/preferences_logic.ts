// The Preferences dialog's fixed tables and the small pure rules its controls follow: the
// navigation, the option tables, how typed numbers are read, and the option texts of the
// device lists.
import type { Choice } from '../../bridge';

export interface NavEntry {
  id: string;
  label: string;
  icon: string;
}

// Project entries first, then the global ones.
export const PREF_NAV: readonly NavEntry[] = [
  { id: 'import', label: 'Import', icon: 'download' },
  { id: 'carts', label: 'Play Mode', icon: 'queue_music' },
  { id: 'layout', label: 'Layout', icon: 'grid_view' },
  { id: 'triggers', label: 'Triggers', icon: 'keyboard' },
  { id: 'interface', label: 'Interface', icon: 'tune' },
  { id: 'library', label: 'Library', icon: 'library_books' },
  { id: 'audio', label: 'Audio', icon: 'speaker' },
  { id: 'timecode', label: 'Timecode', icon: 'schedule' },
  { id: 'streamdeck', label: 'Stream Deck', icon: 'gamepad' },
  { id: 'osc_webapi', label: 'OSC/WebAPI', icon: 'lan' },
  { id: 'advanced', label: 'Advanced', icon: 'settings_suggest' },
];

export const navEntries = (scope: string): readonly NavEntry[] => (scope === 'global' ? PREF_NAV.slice(4) : PREF_NAV.slice(0, 4));
export const firstTab = (scope: string) => (scope === 'global' ? 'interface' : 'import');

export interface RadioRow<V extends string = string> {
  value: V;
  label: string;
  subtitle: string;
}

export const ORIENTATION_ROWS: readonly RadioRow<Choice<'set_ui_orientation', 'orientation'>>[] = [
  { value: 'Auto', label: 'Auto', subtitle: 'Detect portrait or landscape from the monitor' },
  { value: 'Landscape', label: 'Landscape', subtitle: 'Always use landscape grid layouts' },
  { value: 'Portrait', label: 'Portrait', subtitle: 'Always use portrait grid layouts' },
];

export const LAYOUT_ROWS: readonly RadioRow<Choice<'set_layout', 'layout'>>[] = [
  { value: 'Desktop', label: 'Desktop', subtitle: '6×3 grid (18 buttons/page)' },
  { value: 'Desktop43', label: 'Desktop 4:3', subtitle: '6×4 grid (24 buttons/page)' },
  { value: 'DesktopPortrait', label: 'Desktop Portrait', subtitle: '3×6 grid (18 buttons/page)' },
  { value: 'Desktop43Portrait', label: 'Desktop 4:3 Portrait', subtitle: '4×6 grid (24 buttons/page)' },
  { value: 'StreamDeckXL', label: 'Stream Deck XL', subtitle: '8×4 grid (32 buttons/page)' },
  { value: 'StreamDeckXLPortrait', label: 'Stream Deck XL Portrait', subtitle: '4×8 grid (32 buttons/page)' },
  { value: 'StreamDeckStandard', label: 'Stream Deck', subtitle: '5×3 grid (15 buttons/page)' },
  { value: 'StreamDeckStandardPortrait', label: 'Stream Deck Portrait', subtitle: '3×5 grid (15 buttons/page)' },
  { value: 'StreamDeckMini', label: 'Stream Deck Mini', subtitle: '3×2 grid (6 buttons/page)' },
  { value: 'StreamDeckMiniPortrait', label: 'Stream Deck Mini Portrait', subtitle: '2×3 grid (6 buttons/page)' },
  { value: 'StreamDeckPlus', label: 'Stream Deck+', subtitle: '2×4 grid (8 buttons/page)' },
  { value: 'StreamDeckPlusPortrait', label: 'Stream Deck+ Portrait', subtitle: '4×2 grid (8 buttons/page)' },
  { value: 'Custom', label: 'Custom', subtitle: 'Named grids with your own rows and columns' },
];

export const RESOLUTION_ROWS: readonly RadioRow<Choice<'set_time_display_resolution', 'resolution'>>[] = [
  { value: 'Milliseconds', label: 'Milliseconds', subtitle: '3 decimal places — e.g. 12:34.567' },
  { value: 'Hundredths', label: 'Hundredths', subtitle: '2 decimal places — e.g. 12:34.56' },
  { value: 'Tenths', label: 'Tenths', subtitle: '1 decimal place — e.g. 12:34.5' },
];

export const NON_WAV_ROWS: readonly RadioRow<Choice<'set_non_wav_import_action', 'action'>>[] = [
  { value: 'ask', label: 'Ask me each time', subtitle: 'Show a dialog whenever a non-WAV file is imported.' },
  { value: 'always_convert', label: 'Always Convert', subtitle: 'Automatically convert non-WAV files to Broadcast WAV.' },
  { value: 'leave_as_native', label: 'Leave as Native', subtitle: 'Import the original file without conversion.' },
];

export const NORMALIZATION_ROWS: readonly RadioRow<Choice<'set_import_settings', 'normalization_method'>>[] = [
  { value: 'Peak', label: 'Peak (-1 dB)', subtitle: 'Normalize to peak amplitude — fast, consistent loudness ceiling.' },
  { value: 'Rms', label: 'RMS (-12 dB)', subtitle: 'Normalize to average loudness — better for speech and music mix.' },
];

// The method a stored normalisation text stands for: "peak" in any letter case is peak
// amplitude; any other text, the empty one included, average loudness.
export const normalizationMethod = (stored: unknown): Choice<'set_import_settings', 'normalization_method'> =>
  typeof stored === 'string' && stored.toLowerCase() === 'peak' ? 'Peak' : 'Rms';

// The buffer sizes offered, in ms (0: the host's own default).
export const BUFFER_ROWS: readonly RadioRow[] = [
  { value: '0', label: 'Auto', subtitle: 'Host default — about 50 ms per output; the device default in multi-channel mode.' },
  { value: '50', label: '50 ms', subtitle: 'Low latency; fine on a dedicated device.' },
  { value: '100', label: '100 ms', subtitle: 'Modest headroom for busy systems.' },
  { value: '200', label: '200 ms', subtitle: 'Recommended when the device is shared with other software.' },
  { value: '500', label: '500 ms', subtitle: 'Maximum glitch resistance; noticeable latency.' },
];

export const COPY_ROWS: readonly RadioRow<Choice<'set_import_copy_mode', 'mode'>>[] = [
  { value: 'never', label: 'Never', subtitle: "Reference imported files where they are; don't copy them." },
  { value: 'ask_each_time', label: 'Ask Each Time', subtitle: 'Show a dialog whenever a file is imported.' },
  { value: 'always_copy', label: 'Always Copy', subtitle: 'Copy every imported file into the media library.' },
];

// An unsigned decimal of at most `max`: an optional leading "+", then digits only ("007" is
// 7); an empty text, a lone sign, "-0", a space or any other character does not read.
export function parseUnsigned(text: string, max: number): number | null {
  const m = /^\+?([0-9]+)$/.exec(text);
  if (!m) return null;
  const v = Number(m[1]);
  return Number.isSafeInteger(v) && v <= max ? v : null;
}

export const parseU8 = (text: string) => parseUnsigned(text, 255);
export const parseU16 = (text: string) => parseUnsigned(text, 65535);
export const parseU64 = (text: string) => parseUnsigned(text, Number.MAX_SAFE_INTEGER);

// A signed 32-bit decimal: an optional sign, then digits only.
export function parseI32(text: string): number | null {
  if (!/^[+-]?[0-9]+$/.test(text)) return null;
  const v = Number(text);
  return v >= -2147483648 && v <= 2147483647 ? v : null;
}

// The range of a typed number field: its least and greatest value, whether only whole numbers
// read, and whether an empty field is a value of its own (a filter that matches any).
export interface NumberRange {
  min: number;
  max: number;
  whole: boolean;
  emptyMeansAny?: boolean;
}

export const PORT_RANGE: NumberRange = { min: 1, max: 65535, whole: true };
export const RETENTION_RANGE: NumberRange = { min: 100, max: 100000, whole: true };
export const FRAME_RATE_RANGE: NumberRange = { min: 23, max: 120, whole: false };
export const OFFSET_RANGE: NumberRange = { min: -8640000, max: 8640000, whole: true };
export const MIDI_CHANNEL_RANGE: NumberRange = { min: 0, max: 15, whole: true, emptyMeansAny: true };
export const MIDI_NUMBER_RANGE: NumberRange = { min: 0, max: 127, whole: true, emptyMeansAny: true };
export const SLOT_INDEX_RANGE: NumberRange = { min: 0, max: 9999, whole: true };

const grouped = (n: number) => n.toLocaleString('en-US');

// What a typed number field says about its text: null when the text reads as a number of the
// range, else the warning shown beside the field at once. Such a text is never stored.
export function rangeProblem(text: string, r: NumberRange): string | null {
  const t = text.trim();
  if (t === '' && r.emptyMeansAny) return null;
  const what = r.whole ? 'a whole number' : 'a number';
  const wanted = `Enter ${what} from ${grouped(r.min)} to ${grouped(r.max)}`;
  const v = r.whole ? (/^[+-]?[0-9]+$/.test(t) ? Number(t) : null) : parseF32(t);
  if (v === null || !Number.isFinite(v)) return `${wanted}.`;
  if (v < r.min || v > r.max) return `${grouped(v)} is out of range. ${wanted}.`;
  return null;
}

// A float's shortest decimal form (30 gives "30", 29.97 as a 32-bit float "29.97").
export function shortest(v: number): string {
  if (!Number.isFinite(v)) return String(v);
  for (let digits = 1; digits <= 9; digits++) {
    const text = String(Number(v.toPrecision(digits)));
    if (Math.fround(Number(text)) === Math.fround(v)) return text;
  }
  return String(v);
}

export const TIMECODE_SOURCES: readonly [string, string][] = [
  ['SystemClock', 'System Clock'],
  ['Midi', 'MIDI Timecode (MTC)'],
  ['Ltc', 'Linear Timecode (LTC)'],
];

export const CLOCK_COLOURS: readonly [string, string][] = [
  ['Red', '#ff3b30'],
  ['Green', '#22c55e'],
  ['Blue', '#3b82f6'],
  ['Teal', '#2dd4bf'],
  ['Orange', '#d05d28'],
  ['White', '#f8fafc'],
];

// A decimal number as a 32-bit float reads it; anything else does not read.
export function parseF32(text: string): number | null {
  if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(text.trim())) return null;
  const v = Math.fround(Number(text));
  return Number.isFinite(v) ? v : null;
}

// Option texts of the device selects and the channel-pair rows.
export const channelPairText = (pair: number, first: number) => `Channels ${pair} (${first}-${first + 1})`;
// The stereo pairs up to the highest first channel: [offset, pair number] for 0, 2, 4, ...
export function channelPairOptions(highest: number): [number, number][] {
  const out: [number, number][] = [];
  for (let offset = 0; offset <= highest; offset += 2) out.push([offset, offset / 2 + 1]);
  return out;
}
export const defaultDeviceText = (name: string) => `${name} (default)`;
export const unavailableText = (name: string) => `${name} (unavailable)`;

// The stored pair of an output when the device offers no such pair (an odd first channel, or
// one beyond the device's last pair): listed and chosen as unavailable, as a saved device that
// is not connected is, rather than leaving the select blank. Null when the pair is offered.
export function unofferedPair(current: number, highest: number): [string, string] | null {
  if (current % 2 === 0 && current <= highest) return null;
  return [String(current), unavailableText(channelPairText(Math.floor(current / 2) + 1, current))];
}

// Whether a saved device is among the listed ones (exact, case-sensitive).
export const devicePresent = (list: readonly { name: string }[], name: string) => list.some((d) => d.name === name);

// The number of outputs from the output-count text of the project.
export function outputCountOf(text: string | undefined): number {
  switch (text) {
    case '3':
    case 'Three':
      return 3;
    case '9':
    case 'Nine':
      return 9;
    case '12':
    case 'Twelve':
      return 12;
    default:
      return 6;
  }
}

// A stored list of per-output entries as the dialog keeps it: exactly 12 entries.
export function twelve<T>(list: readonly (T | null | undefined)[] | undefined): (T | null)[] {
  const out: (T | null)[] = [];
  for (let i = 0; i < 12; i++) out.push(list?.[i] ?? null);
  return out;
}

export function twelveOffsets(list: readonly (number | null | undefined)[] | undefined): number[] {
  return twelve(list).map((v, i) => (v === null ? 2 * i : v));
}

// ---- MIDI mappings -------------------------------------------------------------------------------

export interface MidiMappingRecord {
  id: string;
  enabled: boolean;
  name: string | null;
  filter: { kind: string; channel: number | null; number: number | null; value: number | null };
  action: unknown;
}

const KIND_LABELS: Record<string, string> = { note_on: 'Note On', note_off: 'Note Off', cc: 'CC', program_change: 'Program Change' };

export function actionText(action: unknown): string {
  if (action === 'stop_all') return 'Stop all';
  if (action && typeof action === 'object') {
    const [[key, v]] = Object.entries(action as Record<string, unknown>);
    if (key === 'fire_button') return `Fire button ${v}`;
    if (key === 'stop_button') return `Stop button ${v}`;
    if (key === 'fire_gang') return `Fire gang ${v}`;
    if (key === 'trigger_event') return `Trigger event ${v}`;
    if (key === 'stop_all') return 'Stop all';
  }
  return String(action);
}

// "Note On ch1 #60 → Fire button 3"
export function mappingText(m: MidiMappingRecord): string {
  const f = m.filter;
  const ch = f.channel === null || f.channel === undefined ? 'any ch' : `ch${f.channel + 1}`;
  const num = f.number === null || f.number === undefined ? '*' : `#${f.number}`;
  const val = f.value === null || f.value === undefined ? '' : `=${f.value}`;
  return `${KIND_LABELS[f.kind] ?? f.kind} ${ch} ${num}${val} → ${actionText(m.action)}`;
}

// The add form's texts as one new mapping that fires a slot; unreadable texts fall back to
// Note On, any channel, any number and slot 0.
export function mappingFromForm(kind: string, channel: string, number: string, slot: string, nowNanos: bigint): MidiMappingRecord {
  const k = kind === 'cc' || kind === 'program_change' || kind === 'note_off' ? kind : 'note_on';
  const ch = parseU8(channel);
  const num = parseU8(number);
  const idx = parseU64(slot) ?? 0;
  return {
    id: `mapping-${nowNanos < 0n ? 0n : nowNanos}`,
    enabled: true,
    name: null,
    filter: { kind: k, channel: ch === null ? null : Math.min(ch, 15), number: num === null ? null : Math.min(num, 127), value: null },
    action: { fire_button: idx },
  };
}

// "Listening for …" with the seconds left.
export function learnText(status: { button_idx: number | null; event_ref: string | null; remaining_secs: number }): string {
  if (status.event_ref !== null && status.event_ref !== undefined) return `Listening for ${status.event_ref}… ${status.remaining_secs}s`;
  if (status.button_idx !== null && status.button_idx !== undefined) return `Listening for button ${status.button_idx}… ${status.remaining_secs}s`;
  return `Listening for MIDI note… ${status.remaining_secs}s`;
}

// The file name at the end of a path, a trailing separator ignored; null when the path does
// not end in one (empty, the root folder, "." or a parent-folder step).
export function lastPathComponent(path: string): string | null {
  const parts = path.split('/').filter((p) => p !== '' && p !== '.');
  const last = parts[parts.length - 1];
  return last === undefined || last === '..' ? null : last;
}
