// The Stems tab's pure parts: the stem count choice, the stem kinds of the metadata card, the
// model status row, and the split button's look, label and percent.

// ---- stem count -----------------------------------------------------------------------------------

export const STEM_COUNTS: readonly (readonly [number, string, string])[] = [
  [1, 'Instrumental', 'Splits into a single Instrumental/Accompaniment track and loads it into an adjacent empty slot.'],
  [2, '2 Stems', 'Splits into Vocals + Accompaniment and loads them into adjacent empty slots.'],
  [4, '4 Stems', 'Splits into Vocals, Drums, Bass, Other and loads them into adjacent empty slots.'],
];

// The count the preferences snapshot holds; 4 while there is none. A stored yes/no (an older
// program's form) reads as 4 or 2.
export function stemCountShown(prefs: Record<string, unknown> | null): number {
  const v = prefs?.vocal_separation_stems;
  if (typeof v === 'number' && Number.isInteger(v) && v >= 0 && v <= 255) return v;
  if (typeof v === 'boolean') return v ? 4 : 2;
  return 4;
}

// Any count but 1 and 2 splits into four.
export const stemCountDescription = (count: number): string => STEM_COUNTS[count === 1 ? 0 : count === 2 ? 1 : 2][2];

// ---- stem metadata ---------------------------------------------------------------------------------

export type StemType = 'Original' | 'Vocals' | 'NoVocals' | 'Drums' | 'Bass' | 'Other';

export const STEM_KINDS: Record<StemType, { label: string; icon: string; colour: string }> = {
  Original: { label: 'Original', icon: 'audio_file', colour: '#94a3b8' },
  Vocals: { label: 'Vocals', icon: 'mic', colour: '#d05d28' },
  NoVocals: { label: 'No Vocals (Instrumental)', icon: 'music_note', colour: '#60a5fa' },
  Drums: { label: 'Drums', icon: 'straighten', colour: '#fb923c' },
  Bass: { label: 'Bass', icon: 'piano', colour: '#f59e0b' },
  Other: { label: 'Other', icon: 'graphic_eq', colour: '#4ade80' },
};

export interface StemMetadata {
  source_file: string;
  stem_type: StemType;
  separation_date: string;
  model_used: string;
}

// The kind in its stored form: the name, or an object whose only key is the name.
function readStemType(v: unknown): StemType | null {
  let name: unknown = v;
  if (v && typeof v === 'object' && !Array.isArray(v)) {
    const keys = Object.keys(v);
    if (keys.length !== 1) return null;
    name = keys[0];
  }
  return typeof name === 'string' && Object.prototype.hasOwnProperty.call(STEM_KINDS, name) ? (name as StemType) : null;
}

// The slot's stem record as the draft read carries it; null for none or one that does not read.
export function readStemMetadata(v: unknown): StemMetadata | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  const stem_type = readStemType(o.stem_type);
  if (stem_type === null) return null;
  if (typeof o.source_file !== 'string' || typeof o.separation_date !== 'string' || typeof o.model_used !== 'string') return null;
  return { source_file: o.source_file, stem_type, separation_date: o.separation_date, model_used: o.model_used };
}

// The source's file name: the path's last component when that is a plain name, else "...".
// A trailing separator or "." component is no component of its own.
export function stemSourceName(path: string): string {
  const parts = path.split('/');
  while (parts.length > 1 && (parts[parts.length - 1] === '' || parts[parts.length - 1] === '.')) parts.pop();
  const last = parts[parts.length - 1];
  return last === '' || last === '.' || last === '..' ? '...' : last;
}

// ---- model status ----------------------------------------------------------------------------------

export interface ModelStatus {
  ready: boolean;
  message: string;
}

// The status check's answer; an answer that does not read is a status that is not ready.
export function readModelStatus(v: unknown): ModelStatus {
  const o = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>;
  return { ready: o.available === true, message: typeof o.message === 'string' ? o.message : '' };
}

export const MODEL_CHECK_TIMEOUT_MS = 30_000;

export const MODEL_CHECK_TIMEOUT_MESSAGE =
  'Model check timed out after 30 seconds. The model may still be downloading, your connection may be slow, or a required runtime may be missing (Windows: Visual C++ Redistributable; macOS: Xcode Command Line Tools; Linux: libgomp1 / libstdc++6).';

// The status row's dot, glow and text for the model status (null while none is known).
export function statusRowLook(st: ModelStatus | null): { dot: string; glow: string; colour: string; text: string } {
  if (st === null) return { dot: '#808080', glow: 'rgba(128,128,128,0.5)', colour: '#808080', text: 'Checking...' };
  if (st.ready) return { dot: '#22c55e', glow: 'rgba(34,197,94,0.7)', colour: '#86efac', text: st.message };
  return { dot: '#ef4444', glow: 'rgba(239,68,68,0.7)', colour: '#fca5a5', text: st.message };
}

// ---- the running job and the split button ----------------------------------------------------------

export interface RunningJob {
  running: boolean;
  slot_index: number | null;
  status_text: string;
  progress: number;
}

// The queue status figures the tab reads, as the program sends them.
export function readRunningJob(raw: unknown): RunningJob {
  const o = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  const n = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : null);
  const p = n(o.progress_percent) ?? 0;
  return {
    running: o.is_running === true,
    slot_index: n(o.slot_index),
    status_text: typeof o.status_text === 'string' ? o.status_text : '',
    progress: Math.min(Math.max(Math.trunc(p), 0), 255),
  };
}

export const isThisClipsJob = (job: RunningJob, slot: number): boolean => job.running && job.slot_index === slot;

// The percent in a progress text: the number between its first "(" and the next "%", clamped
// to 0..100 without its fraction; 0 when there is none.
export function percentFromText(t: string): number {
  const open = t.indexOf('(');
  if (open < 0) return 0;
  const pct = t.indexOf('%', open + 1);
  if (pct < 0) return 0;
  const inner = t.slice(open + 1, pct).trim();
  if (!/^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/.test(inner)) return 0;
  const v = Number(inner);
  return Number.isFinite(v) ? Math.trunc(Math.min(Math.max(v, 0), 100)) : 0;
}

// The busy button's label and fill: this clip's running job gives both; otherwise the split
// text does.
export function busyLabel(job: RunningJob, slot: number, splitText: string, splitProgressText: string): { label: string; percent: number } {
  const mine = isThisClipsJob(job, slot);
  const t = mine ? job.status_text : splitText;
  const percent = mine ? job.progress : percentFromText(t);
  const label = t === '' ? `Splitting${splitProgressText}` : t.includes('%') ? t : `${t}${splitProgressText}`;
  return { label, percent };
}

// The teal copy's clip from the right: what lies beyond the fill.
export const tealClip = (percent: number): number => (percent > 100 ? 0 : 100 - percent);

export function splitButtonLook(busy: boolean, enabled: boolean): { cursor: string; background: string; border: string; colour: string } {
  if (busy) return { cursor: 'default', background: 'rgba(20,184,166,0.18)', border: '1px solid rgba(20,184,166,0.45)', colour: '#5eead4' };
  if (enabled) return { cursor: 'pointer', background: 'rgba(20,184,166,0.18)', border: '1px solid rgba(20,184,166,0.45)', colour: '#5eead4' };
  return { cursor: 'not-allowed', background: 'rgba(255,255,255,0.04)', border: '1px solid rgba(255,255,255,0.08)', colour: '#404050' };
}

// The hint under the split button. While the model is not ready it only points at the status
// above, which says why: the two never tell different stories (a failed download beside "may
// still be downloading").
export function splitHint(hasFile: boolean, status: ModelStatus | null, count: number): string {
  if (!hasFile) return 'Load a file into this clip before splitting into stems.';
  if (status === null) return 'Checking whether the StemSplitter model is ready…';
  if (status.ready) return stemCountDescription(count);
  return 'Splitting into stems needs the StemSplitter model, which is not ready (see Engine Status above).';
}
