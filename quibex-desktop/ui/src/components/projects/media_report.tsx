// The projects dialog's media view: the scan report with its duplicate groups, each with a
// Consolidate button, and the orphaned files, each with its choice, with the two-click button
// that moves the chosen ones to the Trash.
import {
  countsLine,
  duplicatesHeading,
  formatBytes,
  groupLine,
  orphanDeleteLabel,
  orphansHeading,
  RECOVERY_ORPHANS_WARNING,
  type MediaScanReport,
} from './projects_logic';

const PATH = "font-size:11px;color:#c0c0c0;font-family:'Roboto Mono',monospace;word-break:break-all;";
const HEADING = 'font-size:12px;font-weight:600;color:#e0e0e0;';
const FAINT = 'font-size:11px;color:#666;';
const WARNING = 'font-size:11px;color:#fbbf24;border:1px solid rgba(251,191,36,0.35);border-radius:6px;padding:6px 8px;';

export function MediaReportView(props: {
  report: MediaScanReport;
  orphanArmed: boolean;
  // The orphaned files chosen for the Trash.
  chosen: readonly string[];
  onChoose: (path: string, on: boolean) => void;
  onConsolidate: (paths: string[]) => void;
  onDeleteOrphans: () => void;
}) {
  const r = props.report;
  const chosen = r.orphaned_files.filter((o) => props.chosen.includes(o.path));
  const chosenBytes = chosen.reduce((sum, o) => sum + o.size_bytes, 0);
  return (
    <div data-testid="media-report" style="display:flex;flex-direction:column;gap:6px;">
      <div style={FAINT}>{countsLine(r)}</div>
      <div style={`${HEADING}margin-top:4px;`}>{duplicatesHeading(r)}</div>
      {r.duplicate_groups.length === 0 ? <div style={FAINT}>No duplicate media found.</div> : null}
      {r.duplicate_groups.map((g) => (
        <div key={g.hash} data-testid="duplicate-group" style="display:flex;flex-direction:column;gap:6px;border:1px solid rgba(255,255,255,0.08);border-radius:8px;padding:8px 10px;">
          <div style="display:flex;align-items:center;justify-content:space-between;gap:8px;">
            <span style="font-size:11px;color:#2dd4bf;">{groupLine(g)}</span>
            <button
              type="button"
              style="font-size:11px;font-weight:500;color:#2dd4bf;background:rgba(47,126,137,0.2);border:1px solid rgba(47,126,137,0.45);border-radius:6px;padding:4px 10px;cursor:pointer;"
              onClick={() => props.onConsolidate(g.files.map((f) => f.path))}
            >
              Consolidate
            </button>
          </div>
          {g.files.map((f) => (
            <div key={f.path}>
              <div style={PATH}>{f.path}</div>
              <div style="font-size:10px;color:#666;">used by: {f.projects.join(', ')}</div>
            </div>
          ))}
        </div>
      ))}
      <div style={`${HEADING}margin-top:8px;`}>{orphansHeading(r)}</div>
      {r.orphans_withheld ? (
        <div data-testid="orphans-withheld" style={WARNING}>
          {r.orphans_withheld}
        </div>
      ) : r.orphaned_files.length === 0 ? (
        <div style={FAINT}>No orphaned media found.</div>
      ) : null}
      {r.recovery_lost_rows && r.orphaned_files.length > 0 ? (
        <div data-testid="orphans-recovery-warning" style={WARNING}>
          {RECOVERY_ORPHANS_WARNING}
        </div>
      ) : null}
      {r.orphaned_files.map((o) => (
        <label key={o.path} data-testid="orphan-row" style="display:flex;align-items:center;gap:8px;padding:4px 0;cursor:pointer;">
          <input
            type="checkbox"
            data-testid="orphan-choice"
            checked={props.chosen.includes(o.path)}
            onChange={(e) => props.onChoose(o.path, (e.currentTarget as HTMLInputElement).checked)}
          />
          <span style={`${PATH}flex:1;min-width:0;`}>{o.path}</span>
          {o.in_orphaned_folder ? (
            <span style="font-size:9px;color:#d05d28;border:1px solid rgba(208,93,40,0.4);border-radius:4px;padding:1px 4px;">orphaned</span>
          ) : null}
          <span style="font-size:10px;color:#666;">{formatBytes(o.size_bytes)}</span>
        </label>
      ))}
      {r.orphaned_files.length > 0 ? (
        <button
          type="button"
          data-testid="orphan-delete"
          disabled={chosen.length === 0}
          style={`align-self:flex-start;margin-top:4px;font-size:12px;font-weight:500;color:#f87171;background:rgba(239,68,68,0.15);border:1px solid rgba(239,68,68,0.45);border-radius:8px;padding:6px 12px;cursor:pointer;${chosen.length === 0 ? 'opacity:0.5;cursor:default;' : ''}`}
          onClick={props.onDeleteOrphans}
        >
          {orphanDeleteLabel(chosen.length, chosenBytes, props.orphanArmed)}
        </button>
      ) : null}
    </div>
  );
}
