// The audit viewer's cell texts. Filtering and the window of rows are the program's
// (get_audit_log_view), so a long log never crosses the bridge per keystroke.

export interface AuditEntry {
  timestamp_unix_ms: number;
  kind: string;
  source: string;
  message: string;
  button_idx?: number | null;
  clip_ref?: string | null;
  button_name?: string | null;
  cart?: string | null;
  playlist_id?: number | null;
  event_ref?: string | null;
  gang_names?: string[];
  loop_count?: number | null;
  loop_entry_secs?: number | null;
  loop_exit_secs?: number | null;
  stop_reason?: string | null;
}

export const AUDIT_KINDS: [string, string, string][] = [
  ['session_start', 'Session Start', 'Session Start'],
  ['session_close', 'Session Close', 'Session Close'],
  ['clip_start', 'Clip Start', 'Clip Start'],
  ['clip_stop', 'Clip Stop', 'Clip Stop'],
  ['loop_pass', 'Loop Pass', 'Loop Pass'],
  ['loop_exit', 'Loop Exit', 'Loop Exit'],
  ['event_triggered', 'Event Triggered', 'Event'],
  ['error', 'Error', 'Error'],
];

export const kindLabel = (kind: string) => AUDIT_KINDS.find((k) => k[0] === kind)?.[2] ?? kind;

const two = (n: number) => String(n).padStart(2, '0');

export function timeOfDay(ms: number): string {
  const h = Math.floor(ms / 10) % 8640000;
  return `${two(Math.floor(h / 360000))}:${two(Math.floor(h / 6000) % 60)}:${two(Math.floor(h / 100) % 60)}.${two(h % 100)}`;
}

const present = <T,>(v: T | null | undefined): v is T => v !== null && v !== undefined;

export function auditCells(e: AuditEntry): string[] {
  const clip = [e.clip_ref, e.event_ref, e.button_name].filter(present).join(' | ');
  const loop: string[] = [];
  if (present(e.loop_count)) loop.push(`#${e.loop_count}`);
  if (present(e.loop_entry_secs) && present(e.loop_exit_secs)) loop.push(`${e.loop_entry_secs.toFixed(2)}->${e.loop_exit_secs.toFixed(2)}`);
  const message = present(e.stop_reason) ? (e.message === '' ? e.stop_reason : `${e.message} (${e.stop_reason})`) : e.message;
  return [
    timeOfDay(e.timestamp_unix_ms),
    kindLabel(e.kind),
    e.source,
    clip,
    e.cart ?? '',
    present(e.playlist_id) ? String(e.playlist_id) : '',
    loop.join(' '),
    (e.gang_names ?? []).join(', '),
    message,
  ];
}

export const counterText = (matched: number, total: number) => `${matched} / ${total} entries`;
// What an export came to: the file written, or the reason it was not.
export const exportedText = (path: string) => `Audit log written to ${path}`;
export const exportFailedText = (why: string) => `Export failed: ${why}`;
