// File ▸ Export/Import Quibex Pack: the destination and the pack are picked by the page's own
// picker when headless and by the program's native dialog with a window; the import then asks
// whether the pack goes into the current project or a new one. Errors are shown as notices;
// what an import had to change or leave out is shown in the import summary afterwards.
import type { Signal } from '@preact/signals';
import type { Bridge } from '../../bridge';
import type { UiState } from '../../ui_state';
import { BODY_STYLE, BUTTON_ROW_STYLE, DialogButton, DialogFrame } from '../dialogs/dialog_frame';
import type { FilePickRequest, Picker } from '../dialogs/picker';

type Ui = Signal<UiState>;

export const PACK_SAVE: FilePickRequest = {
  title: 'Export Quibex Pack',
  filterName: 'Quibex Pack',
  extensions: ['qpack'],
  mode: 'save',
  defaultExtension: 'qpack',
};
// A pack is known by its content, whatever its name: "All files" lets any file be chosen.
export const PACK_OPEN: FilePickRequest = { title: 'Import Quibex Pack', filterName: 'Quibex Pack', extensions: ['qpack', 'tovmar'], allFiles: true };

const write = (ui: Ui, patch: Partial<UiState>) => {
  ui.value = { ...ui.value, ...patch };
};
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

// An export's answer: the texts naming the slots and tracks whose audio it could not pack.
export function readExportSummary(r: unknown): string[] {
  const lines = r && typeof r === 'object' ? (r as Record<string, unknown>).export_summary : null;
  return Array.isArray(lines) ? lines.filter((l): l is string => typeof l === 'string') : [];
}

// The file name a pack of the project is offered under (as the program's own save dialog offers
// it): the project's name as one safe file name, with ".qpack".
export function packFileName(projectName: unknown): string {
  const name = (typeof projectName === 'string' ? projectName : '')
    .replace(/[/\u0000-\u001f\u007f]/g, '-')
    .replace(/^[ .]+/, '')
    .replace(/ +$/, '');
  return `${name === '' ? 'Quibex Pack' : name}.qpack`;
}

export async function exportPack(ui: Ui, bridge: Bridge, picker: Picker) {
  const args: Record<string, unknown> = {};
  if (picker.headless) {
    const project = (ui.value.session_info as { project_name?: unknown } | null)?.project_name;
    const chosen = await picker.pick({ ...PACK_SAVE, suggestedName: packFileName(project) });
    if (!chosen || chosen.length === 0) return;
    args.path = chosen[0];
  }
  write(ui, { pack_export_busy: true });
  try {
    const missing = readExportSummary(await bridge.call('export_quibex_pack', args));
    // The pack is written, but without some audio: the operator hears of each slot it lacks.
    if (missing.length > 0) write(ui, { notice_message: `Pack exported without some audio. ${missing.join(' ')}` });
  } catch (e) {
    const text = errorText(e);
    if (text !== 'cancelled') write(ui, { notice_message: `Pack export failed: ${text}` });
  } finally {
    write(ui, { pack_export_busy: false });
  }
}

// Picks the pack; the dialog opens on it.
export async function pickPackToImport(ui: Ui, bridge: Bridge, picker: Picker) {
  let path: string | null = null;
  if (picker.headless) {
    const chosen = await picker.pick(PACK_OPEN);
    path = chosen && chosen.length > 0 ? chosen[0] : null;
  } else {
    try {
      const r = await bridge.call('pick_quibex_pack_file');
      path = typeof r === 'string' ? r : null;
    } catch (e) {
      write(ui, { notice_message: `Pack import failed: ${errorText(e)}` });
    }
  }
  if (path !== null) write(ui, { pending_pack_import: path });
}

// An import's answer: the project summary, and the import summary's texts beside it.
export function readImportAnswer(r: unknown): { session_info: unknown; import_summary: string[] | null } {
  if (!r || typeof r !== 'object') return { session_info: r, import_summary: null };
  const { import_summary, ...session_info } = r as Record<string, unknown>;
  const lines = Array.isArray(import_summary) ? import_summary.filter((l): l is string => typeof l === 'string') : [];
  return { session_info, import_summary: lines.length > 0 ? lines : null };
}

export async function importPack(ui: Ui, bridge: Bridge, path: string, target: 'current' | 'new') {
  write(ui, { pending_pack_import: null, importing: true, import_progress: 0 });
  try {
    const answer = readImportAnswer(await bridge.call('import_quibex_pack', { path, target }));
    const buttons = await bridge.call('get_buttons');
    write(ui, { ...answer, ...(Array.isArray(buttons) ? { buttons } : {}) });
  } catch (e) {
    write(ui, { notice_message: `Pack import failed: ${errorText(e)}` });
  } finally {
    write(ui, { importing: false });
  }
}

// The pack's name in the question: the path's last part when it is an ordinary name (a
// trailing "/" is no part of its own), else "pack".
export function packDisplayName(path: string): string {
  const last = path.replace(/\/+$/, '').split('/').pop() ?? '';
  return last === '' || last === '.' || last === '..' ? 'pack' : last;
}

export function PackImportDialog(props: { ui: Ui; bridge: Bridge }) {
  const { ui, bridge } = props;
  const path = ui.value.pending_pack_import;
  if (path === null) return <div />;
  const dismiss = () => write(ui, { pending_pack_import: null });
  return (
    <DialogFrame testid="pack-import" icon="drive_file_move" iconColour="#3b82f6" title="Import Quibex Pack" width={460} onDismiss={dismiss}>
      <div style={BODY_STYLE}>
        Import <span style="font-weight:600;color:#f0f0f8;">{packDisplayName(path)}</span> into the current project, or create a new project from it?
      </div>
      <div style={BUTTON_ROW_STYLE}>
        <DialogButton look="neutral" label="Cancel" onClick={dismiss} />
        <DialogButton look="neutral" label="Current Project" onClick={() => void importPack(ui, bridge, path, 'current')} />
        <DialogButton look="primaryBlue" label="New Project" onClick={() => void importPack(ui, bridge, path, 'new')} />
      </div>
    </DialogFrame>
  );
}

// What the last import had to change or leave out, one paragraph per kind; OK, Escape or the
// backdrop close it.
export function ImportSummaryDialog(props: { ui: Ui }) {
  const { ui } = props;
  const lines = ui.value.import_summary;
  if (lines === null) return <div />;
  const dismiss = () => write(ui, { import_summary: null });
  return (
    <DialogFrame testid="import-summary" icon="fact_check" iconColour="#eab308" title="Import Summary" width={520} onDismiss={dismiss}>
      <div style={`${BODY_STYLE}display:flex;flex-direction:column;gap:8px;max-height:50vh;overflow-y:auto;word-break:break-word;`}>
        {lines.map((line, i) => (
          <div key={i} data-role="summary-line">
            {line}
          </div>
        ))}
      </div>
      <div style={BUTTON_ROW_STYLE}>
        <DialogButton look="primary" label="OK" onClick={dismiss} />
      </div>
    </DialogFrame>
  );
}
