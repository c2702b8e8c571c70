// The projects dialog: lists the database's projects with their media usage, creates, renames,
// opens and deletes them. Its state lives only while it is open, so each opening starts at the
// list with a freshly read list and no messages.
import type { Signal } from '@preact/signals';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { UiState } from '../../ui_state';
import { useEscapeLayer, useFocusReturn } from '../dialogs/layers';
import { DiscardEditsQuestion } from '../dialogs/discard_question';
import { MediaReportView } from './media_report';
import {
  activeProjectId,
  CONSOLIDATE_UNVERIFIED,
  consolidateNotice,
  orphanDeleteNotice,
  orphanRefusedText,
  initialOrphanChoice,
  type OrphanRemoval,
  type ConsolidateResult,
  type MediaScanReport,
  deleteFilesLabel,
  deleteNotice,
  deleteTitle,
  repairedText,
  type SlotLoss,
  projectCountText,
  usageText,
  type DeleteProjectResult,
  type ProjectEntry,
} from './projects_logic';
import { errorText, useCommands, type CallCommand } from '../view_commands';

type Mode =
  | { kind: 'List' }
  | { kind: 'NewProject' }
  | { kind: 'Rename' }
  | { kind: 'MediaMaintenance' }
  | { kind: 'ConfirmDelete'; name: string; project_ref: string; id: number; exclusive_count: number; exclusive_bytes: number };

const BACKDROP = 'position:fixed;inset:0;z-index:50;display:flex;align-items:center;justify-content:center;background:rgba(0,0,0,0.65);';
const CARD =
  'display:flex;flex-direction:column;width:480px;max-width:90vw;max-height:80vh;border-radius:16px;background:#18181c;border:1px solid rgba(255,255,255,0.10);box-shadow:0 24px 64px rgba(0,0,0,0.6);overflow:hidden;outline:none;';
const HEADER = 'display:flex;align-items:center;justify-content:space-between;padding:18px 20px 14px;border-bottom:1px solid rgba(255,255,255,0.07);flex-shrink:0;';
const BODY = 'padding:10px 16px;overflow-y:auto;flex:1;min-height:0;';
const FOOTER = 'padding:12px 16px;border-top:1px solid rgba(255,255,255,0.07);flex-shrink:0;';
const BTN = 'display:flex;align-items:center;justify-content:center;gap:6px;padding:8px 12px;border-radius:8px;cursor:pointer;';
export const TEAL = `${BTN}font-size:13px;color:#2dd4bf;background:rgba(47,126,137,0.2);border:1px solid rgba(47,126,137,0.45);`;
export const NEUTRAL = `${BTN}font-size:13px;color:#888;background:rgba(255,255,255,0.05);border:1px solid rgba(255,255,255,0.09);`;
const RED = `${BTN}font-size:13px;color:#f87171;background:rgba(239,68,68,0.15);border:1px solid rgba(239,68,68,0.45);`;
const FAINT = `${BTN}font-size:11px;color:#666;background:transparent;border:1px solid rgba(255,255,255,0.05);`;
const ICON_BUTTON = 'background:none;border:none;padding:2px;cursor:pointer;display:flex;align-items:center;';


export interface ProjectRowProps {
  id: number;
  project_ref: string;
  name: string;
  is_active: boolean;
  can_delete: boolean;
  asset_file_count: number;
  asset_bytes: number;
  on_open: () => void;
  on_rename: () => void;
  on_delete: () => void;
}

export function ProjectRow(p: ProjectRowProps) {
  const rowStyle = `display:flex;align-items:center;gap:8px;padding:8px 12px;border-radius:8px;margin-bottom:4px;cursor:pointer;${
    p.is_active ? 'background:rgba(47,126,137,0.15);border:1px solid rgba(47,126,137,0.35);' : 'background:transparent;border:1px solid transparent;'
  }`;
  return (
    <div data-testid="project-row" data-project-id={String(p.id)} data-active={p.is_active ? 'true' : 'false'} style={rowStyle} onClick={p.on_open}>
      <span class="ms" style={`font-size:16px;color:${p.is_active ? '#2f7e89' : '#444'};`}>
        {p.is_active ? 'radio_button_checked' : 'radio_button_unchecked'}
      </span>
      <div style="display:flex;flex-direction:column;gap:2px;flex:1;min-width:0;">
        <span data-role="project-name" style={`font-size:13px;${p.is_active ? 'font-weight:600;color:#e0e0e0;' : 'font-weight:400;color:#a0a0a0;'}`}>
          {p.name}
        </span>
        <span data-role="project-ref" style="font-size:10px;font-weight:600;color:#d05d28;letter-spacing:0.02em;">
          {p.project_ref}
        </span>
        <span data-role="project-usage" style="font-size:10px;color:#666;">
          {usageText(p.asset_file_count, p.asset_bytes)}
        </span>
      </div>
      <button
        type="button"
        title="Rename"
        style={ICON_BUTTON}
        onClick={(e) => {
          e.stopPropagation();
          p.on_rename();
        }}
      >
        <span class="ms ms-outline" style="font-size:15px;color:#555;">
          edit
        </span>
      </button>
      {p.can_delete ? (
        <button
          type="button"
          title="Delete"
          style={ICON_BUTTON}
          onClick={(e) => {
            e.stopPropagation();
            p.on_delete();
          }}
        >
          <span class="ms ms-outline" style="font-size:15px;color:#664;">
            delete
          </span>
        </button>
      ) : null}
    </div>
  );
}

async function listProjects(call: CallCommand): Promise<ProjectEntry[] | null> {
  try {
    const list = await call('list_projects');
    return Array.isArray(list) ? (list as ProjectEntry[]) : null;
  } catch {
    return null;
  }
}

export function ProjectsModal(props: { ui: Signal<UiState> }) {
  const call = useCommands();
  const card = useRef<HTMLDivElement>(null);
  const [projects, setProjects] = useState<ProjectEntry[]>([]);
  const [mode, setMode] = useState<Mode>({ kind: 'List' });
  const [editingId, setEditingId] = useState<number | null>(null);
  const [nameInput, setNameInput] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [deleteFiles, setDeleteFiles] = useState(false);
  const [mediaScanning, setMediaScanning] = useState(false);
  const [mediaReport, setMediaReport] = useState<MediaScanReport | null>(null);
  const [orphanArmed, setOrphanArmed] = useState(false);
  const [orphanChoice, setOrphanChoice] = useState<string[]>([]);
  const mounted = useRef(true);
  useEffect(() => () => void (mounted.current = false), []);

  const close = () => {
    props.ui.value = { ...props.ui.value, show_projects: false };
  };
  // The name field: it takes the keyboard with its text selected as it appears (before any key
  // can come between), Enter stores it, and a name typed and not stored is asked about before
  // Escape, the close button or the backdrop drop it.
  const nameField = useRef<HTMLInputElement>(null);
  const nameStart = useRef('');
  const naming = mode.kind === 'NewProject' || mode.kind === 'Rename';
  useLayoutEffect(() => {
    const el = nameField.current;
    if (!naming || !el) return;
    el.focus();
    el.select();
  }, [mode.kind, editingId]);
  const [asking, setAsking] = useState(false);
  const leave = () => {
    if (naming && nameInput !== nameStart.current) setAsking(true);
    else close();
  };
  useEscapeLayer(leave);
  useFocusReturn(card);

  useEffect(() => {
    void listProjects(call).then((l) => {
      if (l) setProjects(l);
    });
  }, []);

  const session = props.ui.value.session_info as { project_name?: string } | null;
  const activeId = activeProjectId(projects, session?.project_name);
  const setSession = (info: unknown) => {
    props.ui.value = { ...props.ui.value, session_info: info };
  };
  const refreshButtons = async () => {
    try {
      const buttons = await call('get_buttons');
      if (Array.isArray(buttons)) props.ui.value = { ...props.ui.value, buttons };
    } catch {
      // the next snapshot brings them
    }
  };
  const refreshList = async () => {
    const l = await listProjects(call);
    if (l) setProjects(l);
  };

  const open = async (p: ProjectEntry) => {
    if (p.id === activeId) return;
    try {
      setSession(await call('switch_project', { project_id: p.id }));
      setError(null);
      await refreshButtons();
    } catch (e) {
      setError(errorText(e));
    }
  };

  // A name that is stored clears the error line of an earlier attempt.
  const save = async () => {
    if (mode.kind === 'NewProject') {
      try {
        setSession(await call('create_project', { name: nameInput }));
      } catch (e) {
        setError(errorText(e));
        return;
      }
      setError(null);
      await refreshList();
      await refreshButtons();
      setMode({ kind: 'List' });
      setNameInput('');
    } else if (mode.kind === 'Rename') {
      if (editingId === null) return;
      try {
        setSession(await call('rename_project', { project_id: editingId, name: nameInput }));
      } catch (e) {
        setError(errorText(e));
        return;
      }
      setError(null);
      await refreshList();
      setMode({ kind: 'List' });
      setEditingId(null);
      setNameInput('');
    }
  };

  const startDelete = async (p: ProjectEntry) => {
    let stats: { exclusive_count?: number; exclusive_bytes?: number } = {};
    let failure: string | null = null;
    try {
      stats = ((await call('get_project_asset_stats', { project_id: p.id })) ?? {}) as typeof stats;
    } catch (e) {
      // No figures: no check box, and the reason on the error line.
      failure = errorText(e);
    }
    if (failure !== null) setError(failure);
    setDeleteFiles(false);
    setNotice(null);
    setMode({
      kind: 'ConfirmDelete',
      name: p.name,
      project_ref: p.project_ref,
      id: p.id,
      exclusive_count: stats.exclusive_count ?? 0,
      exclusive_bytes: stats.exclusive_bytes ?? 0,
    });
  };

  const remove = async (shift: boolean) => {
    if (mode.kind !== 'ConfirmDelete') return;
    let r: DeleteProjectResult;
    try {
      r = (await call('delete_project', { project_id: mode.id, renumber: shift, delete_media: deleteFiles })) as DeleteProjectResult;
    } catch (e) {
      setError(errorText(e));
      return;
    }
    setError(null);
    await refreshList();
    setSession(r.session);
    setNotice(deleteNotice(r));
    setMode({ kind: 'List' });
    await refreshButtons();
  };

  // Each scan writes its own report when it ends, so the one shown is the one that ended last.
  const runMediaScan = () => {
    setMediaScanning(true);
    setMediaReport(null);
    setOrphanArmed(false);
    setError(null);
    setNotice(null);
    void (async () => {
      let report: MediaScanReport | null = null;
      try {
        report = (await call('scan_media_library')) as MediaScanReport;
      } catch (e) {
        if (mounted.current) setError(errorText(e));
      }
      if (!mounted.current) return;
      setMediaReport(report);
      setOrphanChoice(report ? initialOrphanChoice(report) : []);
      setMediaScanning(false);
    })();
  };

  const consolidate = async (paths: string[]) => {
    let result: ConsolidateResult | null = null;
    let failure: string | null = null;
    try {
      result = (await call('consolidate_duplicate_group', { paths })) as ConsolidateResult;
    } catch (e) {
      failure = errorText(e);
    }
    if (!mounted.current) return;
    runMediaScan();
    if (failure !== null) setError(failure);
    if (result) {
      setNotice(consolidateNotice(result));
      if (!result.verified) setError(CONSOLIDATE_UNVERIFIED);
    }
  };

  const deleteOrphans = async () => {
    if (!orphanArmed) {
      setOrphanArmed(true);
      return;
    }
    setOrphanArmed(false);
    const paths = (mediaReport?.orphaned_files ?? []).map((o) => o.path).filter((p) => orphanChoice.includes(p));
    if (paths.length === 0) return;
    let count = 0;
    let bytes = 0;
    let failure: string | null = null;
    try {
      const r = (await call('delete_orphaned_files', { paths })) as OrphanRemoval;
      count = r.moved_to_trash;
      bytes = r.bytes;
      failure = orphanRefusedText(r.refused);
    } catch (e) {
      // Nothing moved; the reason stays on the error line through the rescan.
      failure = errorText(e);
    }
    if (!mounted.current) return;
    runMediaScan();
    setNotice(orphanDeleteNotice(count, bytes));
    if (failure !== null) setError(failure);
  };

  // Runs at once, without a question; a failure goes to the red line, a success to the notice.
  const repair = async () => {
    let r: { restored: string[]; slot_losses?: SlotLoss[]; nothing_to_repair?: boolean; session: unknown };
    try {
      r = (await call('repair_database')) as typeof r;
    } catch (e) {
      setError(errorText(e));
      return;
    }
    setError(null);
    await refreshList();
    setSession(r.session);
    setError(null);
    setNotice(repairedText(r.restored.length, r.slot_losses ?? [], r.nothing_to_repair === true));
    await refreshButtons();
  };

  const canDelete = projects.length >= 2;
  return (
    <>
      <div data-testid="projects-modal" class="qx-backdrop" style={BACKDROP} onClick={leave}>
        <div ref={card} role="dialog" aria-modal="true" aria-label="Projects" tabIndex={-1} style={CARD} onClick={(e) => e.stopPropagation()}>
          <div style={HEADER}>
            <div style="display:flex;flex-direction:column;">
              <span style="font-size:16px;font-weight:700;color:#e0e0e0;">Projects</span>
              <span data-testid="projects-count" style="font-size:12px;color:#666;">
                {projectCountText(projects.length)}
              </span>
            </div>
            <button type="button" title="Close" data-testid="projects-close" style={`${ICON_BUTTON}width:28px;height:28px;justify-content:center;`} onClick={leave}>
              <span class="ms" style="font-size:18px;color:#888;">
                close
              </span>
            </button>
          </div>
          <div style={BODY}>
            {mode.kind === 'MediaMaintenance' ? (
              mediaScanning ? (
                <div data-testid="media-scanning" style="font-size:12px;color:#888;padding:12px 4px;">
                  Scanning media library… hashing audio files
                </div>
              ) : mediaReport ? (
                <MediaReportView
                  report={mediaReport}
                  orphanArmed={orphanArmed}
                  chosen={orphanChoice}
                  onChoose={(path, on) => {
                    setOrphanArmed(false);
                    setOrphanChoice((was) => (on ? (was.includes(path) ? was : [...was, path]) : was.filter((p) => p !== path)));
                  }}
                  onConsolidate={(paths) => void consolidate(paths)}
                  onDeleteOrphans={() => void deleteOrphans()}
                />
              ) : null
            ) : projects.map((p) => (
                  <ProjectRow
                    key={String(p.id)}
                    id={p.id}
                    project_ref={p.project_ref}
                    name={p.name}
                    is_active={p.id === activeId}
                    can_delete={canDelete}
                    asset_file_count={p.asset_file_count}
                    asset_bytes={p.asset_bytes}
                    on_open={() => void open(p)}
                    on_rename={() => {
                      setEditingId(p.id);
                      nameStart.current = p.name;
                      setNameInput(p.name);
                      setError(null);
                      setMode({ kind: 'Rename' });
                    }}
                    on_delete={() => void startDelete(p)}
                  />
                ))}
            {error !== null ? (
              <div data-testid="projects-error" style="font-size:12px;color:#e05050;padding:6px 4px;">
                {error}
              </div>
            ) : null}
            {notice !== null ? (
              <div data-testid="projects-notice" style="font-size:12px;color:#2dd4bf;padding:6px 4px;">
                {notice}
              </div>
            ) : null}
          </div>
          <div style={FOOTER}>
            {mode.kind === 'List' ? (
              <div style="display:flex;flex-direction:column;gap:8px;">
                <button
                  type="button"
                  style={NEUTRAL}
                  onClick={() => {
                    nameStart.current = '';
                    setNameInput('');
                    setError(null);
                    setMode({ kind: 'NewProject' });
                  }}
                >
                  <span class="ms">add</span>New Project
                </button>
                <button
                  type="button"
                  style={NEUTRAL}
                  onClick={() => {
                    setMode({ kind: 'MediaMaintenance' });
                    runMediaScan();
                  }}
                >
                  <span class="ms">manage_search</span>Scan Media Library…
                </button>
                <button type="button" style={FAINT} onClick={() => void repair()}>
                  <span class="ms">build</span>Repair Database
                </button>
              </div>
            ) : null}
            {mode.kind === 'NewProject' || mode.kind === 'Rename' ? (
              <div style="display:flex;flex-direction:column;gap:8px;">
                <label for="project-name-input" style="font-size:12px;font-weight:500;color:#999;">
                  {mode.kind === 'NewProject' ? 'New project name' : 'Rename project'}
                </label>
                <div style="display:flex;gap:8px;">
                  <input
                    ref={nameField}
                    id="project-name-input"
                    data-testid="project-name-input"
                    type="text"
                    placeholder="Project name..."
                    value={nameInput}
                    style="flex:1;min-width:0;font-size:13px;color:#e0e0e0;background:rgba(255,255,255,0.06);border:1px solid rgba(255,255,255,0.12);border-radius:8px;padding:6px 10px;outline:none;"
                    onInput={(e) => setNameInput((e.currentTarget as HTMLInputElement).value)}
                    onKeyDown={(e) => {
                      e.stopPropagation();
                      if (e.key === 'Enter') void save();
                    }}
                  />
                  <button type="button" style={TEAL} onClick={() => void save()}>
                    Save
                  </button>
                  <button
                    type="button"
                    style={NEUTRAL}
                    onClick={() => {
                      setMode({ kind: 'List' });
                      setEditingId(null);
                      setNameInput('');
                      setError(null);
                    }}
                  >
                    Cancel
                  </button>
                </div>
              </div>
            ) : null}
            {mode.kind === 'MediaMaintenance' ? (
              <div style="display:flex;gap:8px;">
                <button type="button" style={`${TEAL}flex:1;`} onClick={runMediaScan}>
                  <span class="ms">refresh</span>Rescan
                </button>
                <button type="button" style={`${NEUTRAL}flex:1;`} onClick={() => setMode({ kind: 'List' })}>
                  Back to projects
                </button>
              </div>
            ) : null}
            {mode.kind === 'ConfirmDelete' ? (
              <div data-testid="project-delete-confirm" style="display:flex;flex-direction:column;gap:12px;">
                <div style="font-size:13px;font-weight:500;color:#e0e0e0;">{deleteTitle(mode.project_ref, mode.name)}</div>
                <div style="font-size:12px;color:#999;">Other project numbers can shift down to close the gap, or stay as they are.</div>
                {mode.exclusive_count > 0 ? (
                  <label style="display:flex;align-items:center;gap:8px;font-size:12px;color:#c0c0c0;cursor:pointer;">
                    <input
                      type="checkbox"
                      data-testid="project-delete-files"
                      style="accent-color:#ef4444;"
                      checked={deleteFiles}
                      onChange={(e) => setDeleteFiles((e.currentTarget as HTMLInputElement).checked)}
                    />
                    {deleteFilesLabel(mode.exclusive_count, mode.exclusive_bytes)}
                  </label>
                ) : null}
                {mode.exclusive_count > 0 && deleteFiles ? (
                  <div style="font-size:11px;color:#d05d28;">Files still used by other projects are kept. This cannot be undone.</div>
                ) : null}
                <div style="display:flex;gap:8px;">
                  <button type="button" style={`${RED}flex:1;`} onClick={() => void remove(true)}>
                    Shift remaining down
                  </button>
                  <button type="button" style={`${NEUTRAL}flex:1;`} onClick={() => void remove(false)}>
                    Keep numbers
                  </button>
                </div>
                <button type="button" style={NEUTRAL} onClick={() => setMode({ kind: 'List' })}>
                  Cancel
                </button>
              </div>
            ) : null}
          </div>
        </div>
      </div>
      {asking ? (
        <DiscardEditsQuestion
          what="the project name"
          onKeep={() => setAsking(false)}
          onDiscard={() => {
            setAsking(false);
            close();
          }}
        />
      ) : null}
    </>
  );
}
