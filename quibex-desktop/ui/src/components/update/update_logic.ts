// The update window's texts: the status record the program pushes, the byte counts, the
// download's fill and its time left.
import { fixed } from '../view_format';

export type UpdateStatusName = 'Idle' | 'Checking' | 'Available' | 'UpToDate' | 'CheckFailed' | 'InProgress' | 'Installed' | 'InstallFailed';

export interface UpdateProgress {
  phase: number; // 0 Preparing, 1 Downloading, 2 Verifying, 3 Installing
  downloaded: number;
  total: number | null;
  elapsed: { secs: number; nanos: number } | null;
}

export interface UpdateView {
  status: UpdateStatusName;
  show_window: boolean;
  version?: string;
  pub_date?: string | null;
  notes?: string | null;
  error?: string;
  progress?: UpdateProgress;
}

const NAMES: UpdateStatusName[] = ['Idle', 'Checking', 'Available', 'UpToDate', 'CheckFailed', 'InProgress', 'Installed', 'InstallFailed'];

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);
const text = (v: unknown) => (typeof v === 'string' ? v : null);

// The pushed record as the window reads it; null when it is not one.
export function readUpdateStatus(raw: unknown): UpdateView | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  if (!NAMES.includes(r.status as UpdateStatusName)) return null;
  const view: UpdateView = { status: r.status as UpdateStatusName, show_window: r.show_window === true };
  if (view.status === 'Available') {
    view.version = text(r.version) ?? '';
    view.pub_date = text(r.pub_date);
    view.notes = text(r.notes);
  } else if (view.status === 'CheckFailed' || view.status === 'InstallFailed') {
    view.error = text(r.error) ?? '';
  } else if (view.status === 'InProgress') {
    const e = r.elapsed as { secs?: unknown; nanos?: unknown } | null | undefined;
    view.progress = {
      phase: Math.min(3, Math.max(0, Math.trunc(num(r.phase)))),
      downloaded: num(r.downloaded),
      total: typeof r.total === 'number' ? num(r.total) : null,
      elapsed: e && typeof e === 'object' ? { secs: num(e.secs), nanos: num(e.nanos) } : null,
    };
  }
  return view;
}

export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${fixed(bytes / 1024, 1)} KB`;
  if (bytes < 1073741824) return `${fixed(bytes / 1048576, 1)} MB`;
  return `${fixed(bytes / 1073741824, 2)} GB`;
}

// The fill of the bar in whole percent: the quotient in 32-bit floating point, at most 100.
export function fillPercent(p: UpdateProgress): number {
  if (p.phase !== 1 || p.total === null || p.total === 0) return 0;
  const fraction = Math.min(1, Math.fround(Math.fround(p.downloaded) / Math.fround(p.total)));
  return Math.trunc(Math.min(100, Math.fround(fraction * 100)));
}

const CALCULATING = 'Time left: calculating...';

function durationText(s: number): string {
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  if (s >= 3600) return `${h}h ${m}m`;
  if (s >= 60) return `${m}m ${r}s`;
  return `${r}s`;
}

// "Time left: …" of a download whose size is known.
export function timeLeftText(downloaded: number, total: number, elapsed: UpdateProgress['elapsed']): string {
  if (downloaded >= total) return `Time left: ${durationText(0)}`;
  if (elapsed === null) return CALCULATING;
  const secs = elapsed.secs + elapsed.nanos / 1e9;
  if (!(secs > 0)) return CALCULATING;
  const rate = downloaded / secs;
  if (!(rate > 0) || !Number.isFinite(rate)) return CALCULATING;
  const remaining = (total - downloaded) / rate;
  // Beyond what a duration of 64-bit seconds holds there is no sensible text either.
  if (!Number.isFinite(remaining) || remaining >= 2 ** 64) return CALCULATING;
  const whole = Math.floor(Math.round(remaining * 1e9) / 1e9);
  return `Time left: ${durationText(whole)}`;
}

// Title, bar label and sub line of the progress view.
export function progressTexts(p: UpdateProgress): { title: string; label: string; sub: string } {
  switch (p.phase) {
    case 1:
      return p.total !== null
        ? {
            title: 'Downloading update...',
            label: `${formatBytes(p.downloaded)} / ${formatBytes(p.total)}`,
            sub: timeLeftText(p.downloaded, p.total, p.elapsed),
          }
        : { title: 'Downloading update...', label: `${formatBytes(p.downloaded)} downloaded`, sub: CALCULATING };
    case 2:
      return { title: 'Verifying update...', label: 'Verifying package...', sub: 'Checking update integrity...' };
    case 3:
      return { title: 'Installing update...', label: 'Installing files...', sub: 'Applying update...' };
    default:
      return { title: 'Preparing update...', label: 'Preparing download...', sub: 'Waiting for download to begin...' };
  }
}
