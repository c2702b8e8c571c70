// The stem queue dialog's pure parts: the queue as the program sends it, each job's title,
// subtitle and status look, and the order the dialog draws the blocks in.

export type JobStatus = 0 | 1 | 2 | 3;

export interface StemJob {
  source_slot: number;
  target_slots: number[];
  status_text: string;
  error: string | null;
  status: JobStatus;
  progress: number;
  // The source slot's name as the program read it for this copy; null when the slot lies
  // beyond the slot list.
  source_name: string | null;
}

export interface QueueSnapshot {
  running: StemJob | null;
  queued: StemJob[];
  history: StemJob[];
}

export const EMPTY_QUEUE: QueueSnapshot = { running: null, queued: [], history: [] };

export const JOB_STATUS: Record<JobStatus, { label: string; colour: string }> = {
  0: { label: 'Queued', colour: '#a0a0b8' },
  1: { label: 'Running', colour: '#5eead4' },
  2: { label: 'Complete', colour: '#22c55e' },
  3: { label: 'Failed', colour: '#ef4444' },
};

const index = (v: unknown): number | null => (typeof v === 'number' && Number.isInteger(v) && v >= 0 ? v : null);

// One job; null for a record without a readable source slot.
export function readJob(v: unknown): StemJob | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  const source_slot = index(o.source_slot);
  if (source_slot === null) return null;
  const status = o.status === 1 || o.status === 2 || o.status === 3 ? o.status : 0;
  const p = typeof o.progress === 'number' && Number.isFinite(o.progress) ? Math.trunc(o.progress) : 0;
  return {
    source_slot,
    target_slots: Array.isArray(o.target_slots) ? o.target_slots.map(index).filter((n): n is number => n !== null) : [],
    status_text: typeof o.status_text === 'string' ? o.status_text : '',
    error: typeof o.error === 'string' ? o.error : null,
    status,
    progress: Math.min(Math.max(p, 0), 100),
    source_name: typeof o.source_name === 'string' ? o.source_name : null,
  };
}

const jobs = (v: unknown): StemJob[] => (Array.isArray(v) ? v.map(readJob).filter((j): j is StemJob => j !== null) : []);

export function readQueue(v: unknown): QueueSnapshot {
  const o = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>;
  return { running: readJob(o.running), queued: jobs(o.queued), history: jobs(o.history) };
}

export const jobTitle = (j: StemJob): string => j.source_name ?? `Clip ${j.source_slot + 1}`;

export const jobSubtitle = (j: StemJob): string => `Slot ${j.source_slot + 1} \u2192 slots ${j.target_slots.map((t) => t + 1).join(', ')}`;

// The finished jobs as the dialog lists them: newest first.
export const historyNewestFirst = (h: readonly StemJob[]): StemJob[] => [...h].reverse();

// Whether a card's job is unchanged: every field the program keeps for the job (the slot's
// name, which is no field of the job, is read again only when the card is drawn again).
export function sameJob(a: StemJob, b: StemJob): boolean {
  return (
    a.source_slot === b.source_slot &&
    a.status === b.status &&
    a.progress === b.progress &&
    a.status_text === b.status_text &&
    a.error === b.error &&
    a.target_slots.length === b.target_slots.length &&
    a.target_slots.every((t, i) => t === b.target_slots[i])
  );
}
