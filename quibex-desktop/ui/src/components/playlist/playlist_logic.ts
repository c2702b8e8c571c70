// What the playlist dialog shows, worked out from the records: tab and option looks, track rows,
// the track count and the total running time, the crossfade texts and the selection rules.
import { signal } from '@preact/signals';
import type { Rgb } from '../controls/color_picker';
import { fixed, formatDurationMillis, secsToMillis } from '../view_format';

export interface PlaylistRecord {
  id: number;
  name: string;
  tracks: string[];
  mode: 'Sequential' | 'Random' | string;
  crossfade_secs: number;
  on_replay: 'Stop' | 'Skip' | string;
  color: Rgb;
  custom_color_hex: string | null;
}

// One track as the program answers get_playlist_rows.
export interface TrackRow {
  path: string;
  duration_secs: number | null;
  missing: boolean;
}

export interface RowsAnswer {
  rows: TrackRow[];
  total_duration_secs: number | null;
}

// The playlists of a project summary, in project order; none when it holds no list.
export function playlistsOf(session: unknown): PlaylistRecord[] {
  const list = (session as { playlists?: unknown } | null)?.playlists;
  return Array.isArray(list) ? (list as PlaylistRecord[]) : [];
}

export function readRows(r: unknown): RowsAnswer | null {
  if (!r || typeof r !== 'object' || !Array.isArray((r as RowsAnswer).rows)) return null;
  const a = r as RowsAnswer;
  return { rows: a.rows, total_duration_secs: typeof a.total_duration_secs === 'number' ? a.total_duration_secs : null };
}

// The selection after the list changed: kept while its playlist is there, else the first
// playlist, else none.
export function repairSelection(selected: number | null, list: readonly PlaylistRecord[]): number | null {
  if (selected !== null && list.some((p) => p.id === selected)) return selected;
  return list.length > 0 ? list[0].id : null;
}

// The rows to draw for the playlist's tracks: the loaded answer while it lists exactly these
// tracks, else the tracks without durations until the next answer comes.
export function rowsFor(tracks: readonly string[], loaded: RowsAnswer | null): TrackRow[] {
  if (loaded && loaded.rows.length === tracks.length && loaded.rows.every((r, i) => r.path === tracks[i])) return loaded.rows;
  return tracks.map((path) => ({ path, duration_secs: null, missing: false }));
}

export const countText = (n: number) => `${n} track${n === 1 ? '' : 's'}`;

// "TRT 01:15.500": the 32-bit sum of the present tracks' durations when above zero, else the
// show's total for the playlist, else "--:--".
export function trtText(rows: readonly TrackRow[], total: number | null, resolution: number): string {
  let sum = 0;
  for (const r of rows) if (!r.missing && r.duration_secs !== null) sum = Math.fround(sum + Math.fround(r.duration_secs));
  const secs = sum > 0 ? sum : total;
  return `TRT ${secs === null ? '--:--' : formatDurationMillis(secsToMillis(secs), resolution)}`;
}

// The part of a path after its last "/" or "\".
export function fileName(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut < 0 ? path : path.slice(cut + 1);
}

export interface TrackRowView {
  icon: string;
  iconColour: string;
  nameColour: string;
  name: string;
  secondary: string;
}

export function trackRowView(row: TrackRow, resolution: number): TrackRowView {
  const name = fileName(row.path);
  if (row.missing) return { icon: 'broken_image', iconColour: '#f87171', nameColour: '#f87171', name, secondary: 'missing' };
  return {
    icon: 'music_note',
    iconColour: '#d05d28',
    nameColour: '#d0d0e8',
    name,
    secondary: row.duration_secs === null ? '--:--' : formatDurationMillis(secsToMillis(row.duration_secs), resolution),
  };
}

export const tabStyle = (active: boolean) =>
  `padding:4px 10px;font-size:12px;font-weight:${active ? '600' : '400'};background:${active ? 'rgba(20,184,166,0.15)' : 'rgba(255,255,255,0.05)'};border:${active ? '1px solid rgba(20,184,166,0.38)' : '1px solid rgba(255,255,255,0.08)'};border-radius:8px;color:${active ? '#2dd4bf' : '#606068'};white-space:nowrap;cursor:pointer;flex-shrink:0;max-width:180px;overflow:hidden;text-overflow:ellipsis;`;

export const segmentedStyle = (selected: boolean) =>
  `padding:5px 12px;font-size:12px;font-weight:500;background:${selected ? 'rgba(20,184,166,0.20)' : 'rgba(255,255,255,0.05)'};border:${selected ? '1px solid rgba(20,184,166,0.45)' : '1px solid rgba(255,255,255,0.08)'};border-radius:8px;color:${selected ? '#2dd4bf' : '#808088'};cursor:pointer;`;

// The shortest decimal text that reads back as the same 32-bit float ("0", "2.5").
export function f32Text(value: number): string {
  const f = Math.fround(value);
  for (let p = 1; p <= 9; p++) {
    const t = Number(f.toPrecision(p));
    if (Math.fround(t) === f) return String(t);
  }
  return String(f);
}

// "2.5s": one decimal, an exact tie rounding to even as everywhere else.
export const crossfadeLabel = (secs: number) => `${fixed(Math.fround(secs), 1)}s`;

// The range input's value as the number to send; null when it does not parse.
export function parseCrossfade(text: string): number | null {
  if (text.trim() === '') return null;
  const v = Number(text);
  return Number.isNaN(v) ? null : Math.fround(v);
}

// Counts the media checks that ended (durations measured, presence refreshed): the dialog reads
// its rows again after each, since their durations and missing marks may have changed.
export const mediaChecks = signal(0);

const MEDIA_JOBS = new Set(['scan_missing_durations', 'refresh_media_presence']);

// The program's background sweep found files gone or back: the rows' missing marks changed.
export function noteMediaPresenceChanged() {
  mediaChecks.value++;
}

// A job-progress event of the program: a media check that reached its last item ends.
export function noteJobProgress(payload: unknown) {
  const p = payload as { job?: unknown; done?: unknown; total?: unknown } | null;
  if (!p || typeof p.job !== 'string' || !MEDIA_JOBS.has(p.job)) return;
  if (typeof p.done === 'number' && typeof p.total === 'number' && p.done >= p.total) mediaChecks.value++;
}
