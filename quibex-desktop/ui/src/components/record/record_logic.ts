// The record dialog's figures: phase flags, the count-in digit, the elapsed time, the gain and
// the level colour.

export interface RecordingStatus {
  device_name: string;
  count_in_remaining: number | null;
  elapsed_secs: number;
  level: number;
  sample_rate: number;
  channels: number;
  phase: number; // 0 armed, 1 counting in, 2 recording, 3 saving
  button_idx?: number; // the slot it records into
  input_device?: string | null; // the input chosen for it; null: the system's default input
  notice?: string | null;
}

export function recordPhase(s: RecordingStatus | null) {
  return {
    idle: s !== null && s.phase === 0,
    counting: s !== null && s.phase === 1,
    recording: s !== null && s.phase === 2,
    saving: s !== null && s.phase === 3,
  };
}

export function countInDigit(s: RecordingStatus | null): number {
  if (!s || s.count_in_remaining === null || s.count_in_remaining === undefined) return 0;
  return Math.min(3, Math.max(1, Math.ceil(s.count_in_remaining)));
}

const two = (n: number) => String(n).padStart(2, '0');

export function recordTimeText(elapsedSecs: number): string {
  const ms = Math.trunc(Math.max(elapsedSecs, 0) * 1000);
  return `${two(Math.trunc(ms / 60000))}:${two(Math.trunc((ms % 60000) / 1000))}.${two(Math.trunc((ms % 1000) / 10))}`;
}

export function gainText(gain: number): string {
  if (gain <= 0.001) return 'Muted';
  const db = 20 * Math.log10(gain);
  const text = db.toFixed(1);
  return `${db >= 0 || text === '-0.0' ? '+' : ''}${text === '-0.0' ? '0.0' : text} dB`;
}

export const levelColour = (level: number) => (level > 0.7 ? '#ef4444' : level > 0.3 ? '#eab308' : '#22c55e');

export function actionButton(s: RecordingStatus | null): { label: string; enabled: boolean; kind: 'record' | 'counting' | 'stop' | 'saving' } {
  const p = recordPhase(s);
  if (p.idle) return { label: '● Record', enabled: true, kind: 'record' };
  if (p.counting) return { label: `● Starting in ${countInDigit(s)}…`, enabled: false, kind: 'counting' };
  if (p.recording) return { label: '■ Stop & Save', enabled: true, kind: 'stop' };
  return { label: 'Saving…', enabled: false, kind: 'saving' };
}

// The input the program's recorder is armed on, as the snapshot tells it: a name, null for the
// system's default input, or undefined while no recorder (or an older program) tells none.
export function armedInput(s: RecordingStatus | null): string | null | undefined {
  if (!s || s.input_device === undefined) return undefined;
  return typeof s.input_device === 'string' && s.input_device !== '' ? s.input_device : null;
}

// The arm's answer: the recorder is armed, and the save that keeps the chosen input may have
// failed. Why it failed, or null when it did not (or the answer says nothing of it).
export function armSaveError(answer: unknown): string | null {
  if (typeof answer !== 'object' || answer === null) return null;
  const e = (answer as { save_error?: unknown }).save_error;
  return typeof e === 'string' && e !== '' ? e : null;
}
