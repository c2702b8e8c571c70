// The projects dialog's texts and figures: the one size format, the notice after a deletion,
// the subtitle and a row's usage line.

// Rounds to `decimals` places, an exact tie going to the even digit (2.5 KB shows as 2 KB).
export function roundHalfEven(x: number, decimals: number): number {
  const f = 10 ** decimals;
  const v = x * f;
  const down = Math.floor(v);
  const diff = v - down;
  if (diff === 0.5) return (down % 2 === 0 ? down : down + 1) / f;
  return Math.round(v) / f;
}

export function formatBytes(bytes: number): string {
  if (bytes === 0) return '0 MB';
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${roundHalfEven(bytes / 1024, 0).toFixed(0)} KB`;
  if (bytes < 1073741824) return `${roundHalfEven(bytes / 1048576, 1).toFixed(1)} MB`;
  return `${roundHalfEven(bytes / 1073741824, 2).toFixed(2)} GB`;
}

const plural = (n: number) => (n === 1 ? '' : 's');

export interface DeleteProjectResult {
  session: unknown;
  deleted_files: number;
  freed_bytes: number;
  kept_shared_files: number;
}

export function deleteNotice(r: DeleteProjectResult): string | null {
  if (r.deleted_files === 0 && r.kept_shared_files === 0) return null;
  const parts: string[] = [];
  if (r.deleted_files > 0)
    parts.push(`Deleted ${r.deleted_files} asset file${plural(r.deleted_files)} from disk, freeing ${formatBytes(r.freed_bytes)}.`);
  if (r.kept_shared_files > 0) parts.push(`Kept ${r.kept_shared_files} file${plural(r.kept_shared_files)} still used by other projects.`);
  return parts.join(' ');
}

export const projectCountText = (n: number) => `${n} project${plural(n)}`;

export const usageText = (count: number, bytes: number) =>
  count === 0 ? 'no assets on disk' : `${count} file${plural(count)} · ${formatBytes(bytes)}`;

export const deleteFilesLabel = (count: number, bytes: number) =>
  `Also delete ${count} audio file${plural(count)} from disk (${formatBytes(bytes)})`;

export const deleteTitle = (projectRef: string, name: string) => `Delete ${projectRef} — "${name}"?`;

export interface ProjectEntry {
  id: number;
  slot: number;
  project_ref: string;
  name: string;
  asset_file_count: number;
  asset_bytes: number;
}

// The open project is found by its name, which the database keeps unique.
export function activeProjectId(projects: ProjectEntry[], openName: string | undefined): number | null {
  return projects.find((p) => p.name === openName)?.id ?? null;
}

// The media scan report as the scan command sends it.
export interface MediaScanReport {
  duplicate_groups: { hash: string; files: { path: string; projects: string[] }[]; file_size: number; wasted_bytes: number }[];
  orphaned_files: { path: string; size_bytes: number; in_orphaned_folder: boolean }[];
  referenced_count: number;
  hashed_count: number;
  duplicate_bytes: number;
  orphaned_bytes: number;
  // Why no orphaned files are sought (the data folder belongs to another database).
  orphans_withheld?: string | null;
  // The database was rebuilt at start-up and may have lost rows: nothing is chosen for the user.
  recovery_lost_rows?: boolean;
}

// What an orphan clean-up did: the files moved to the Trash, and each path that stayed with why.
export interface OrphanRemoval {
  moved_to_trash: number;
  bytes: number;
  refused: { path: string; reason: string }[];
}

// The orphans chosen when a report arrives: all of them, unless the database lost rows at
// start-up (then a listed file may be a lost slot's, and the user chooses).
export const initialOrphanChoice = (r: MediaScanReport): string[] => (r.recovery_lost_rows ? [] : r.orphaned_files.map((o) => o.path));

export const RECOVERY_ORPHANS_WARNING =
  'The database was rebuilt at start-up and some of its rows could not be read: a file listed here may belong to a slot that was lost. Nothing is selected; choose the files to move to the Trash.';

export interface ConsolidateResult {
  consolidated_path: string;
  buttons_relinked: number;
  tracks_relinked: number;
  paths_relinked: number;
  moved_to_orphaned: number;
  verified: boolean;
}

export const countsLine = (r: MediaScanReport) => `${r.referenced_count} referenced files · ${r.hashed_count} content-hashed`;
export const duplicatesHeading = (r: MediaScanReport) =>
  `Duplicate media (${r.duplicate_groups.length}) · ${formatBytes(r.duplicate_bytes)} reclaimable`;
export const groupLine = (g: MediaScanReport['duplicate_groups'][number]) =>
  `${g.files.length} copies · ${formatBytes(g.file_size)} each · ${formatBytes(g.wasted_bytes)} reclaimable`;
export const orphansHeading = (r: MediaScanReport) => `Orphaned media (${r.orphaned_files.length}) · ${formatBytes(r.orphaned_bytes)}`;

export function orphanDeleteLabel(count: number, bytes: number, armed: boolean): string {
  return armed
    ? `Really move ${count} file${plural(count)} to the Trash? Click again to confirm`
    : `Move ${count} file${plural(count)} (${formatBytes(bytes)}) to the Trash`;
}

export function consolidateNotice(r: ConsolidateResult): string {
  const refs = r.buttons_relinked + r.tracks_relinked;
  return `Consolidated ${refs} reference${plural(refs)} into ${r.consolidated_path}; ${r.moved_to_orphaned} leftover ${
    r.moved_to_orphaned === 1 ? 'copy' : 'copies'
  } moved to the orphaned folder.`;
}

export const CONSOLIDATE_UNVERIFIED = 'Consolidation verification failed — check project links.';

export const orphanDeleteNotice = (count: number, bytes: number) =>
  `${count} orphaned file${plural(count)} (${formatBytes(bytes)}) moved to the Trash.`;

// The files that stayed, each with its reason; null when none did.
export const orphanRefusedText = (refused: OrphanRemoval['refused']): string | null =>
  refused.length === 0
    ? null
    : `${refused.length} file${plural(refused.length)} not moved: ${refused.map((r) => `${r.path} (${r.reason})`).join('; ')}`;

// A project the repair gave back with fewer slots than the old file listed.
export interface SlotLoss {
  project: string;
  before: number;
  after: number;
}

// The repair's outcome: that nothing needed repair (the file was whole), or the projects
// restored and every project that lost slots with how many.
export function repairedText(n: number, losses: SlotLoss[] = [], nothingToRepair = false): string {
  const projects = `${n} project${plural(n)}`;
  if (nothingToRepair && losses.length === 0) return `Nothing needed repair: no damage was found in the database (${projects} checked).`;
  const head = `Database repaired. ${projects} restored.`;
  if (losses.length === 0) return head;
  const named = losses.map((l) => `\u201c${l.project}\u201d ${l.before - l.after} of ${l.before} (${l.before} \u2192 ${l.after})`);
  return `${head} Slots lost: ${named.join('; ')}.`;
}

// The repair's own word when it went well with nothing to report.
export const DATABASE_REPAIRED = 'Database repaired successfully.';
export const RECOVERY_BODY_HEAD = 'The project could not be saved because the database is damaged:';
export const RECOVERY_BODY_TAIL =
  'Quibex can try to repair the database by backing up the damaged file and creating a fresh one. Any projects that can still be read will be restored.';
export const recoveryFailedText = (why: string) => `Database recovery failed: ${why}\n\nPlease close Quibex and restore a backup manually.`;
