// File ▸ Import SpotOn Package…: the package is picked (the page's own picker headless, the
// program's native dialog with a window), the dialog indexes it and shows what it holds with
// the import options, and the import then builds a new project from it. A failed import
// reopens the dialog with its error.
import { useSignal, type Signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import type { Bridge } from '../../bridge';
import type { UiState } from '../../ui_state';
import { BUTTON, BUTTON_ROW_STYLE, DialogButton, DialogFrame } from '../dialogs/dialog_frame';
import { readImportAnswer } from './pack_dialogs';
import type { FilePickRequest, Picker } from '../dialogs/picker';

type Ui = Signal<UiState>;

export const SPOTON_OPEN: FilePickRequest = { title: 'Import SpotOn Package', filterName: 'SpotOn Package', extensions: ['pkg'] };

export interface SuspectedStopAllInfo {
  title: string;
  cart_number: number;
  level_db: number;
  duration_secs: number;
}

export interface SpotonPkgSummary {
  suspected_stop_alls: SuspectedStopAllInfo[];
  cart_count: number;
  audio_file_count: number;
  linked_cart_count: number;
  stop_all_count: number;
  loop_enabled_count: number;
  audio_bytes: number;
  clip_slot_count: number;
  package_bytes: number;
}

export interface SpotonImportOptionsPayload {
  stop_all_carts: number[];
  import_colors: boolean;
  import_loops: boolean;
  import_in_out: boolean;
  import_stop_all: boolean;
  apply_default_fade_out: boolean;
}

type IndexState = { kind: 'indexing' } | { kind: 'summary'; summary: SpotonPkgSummary } | { kind: 'error'; text: string };

const write = (ui: Ui, patch: Partial<UiState>) => {
  ui.value = { ...ui.value, ...patch };
};
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function sizeText(n: number): string {
  if (n >= 1073741824) return `${(n / 1073741824).toFixed(1)} GB`;
  if (n >= 1048576) return `${(n / 1048576).toFixed(0)} MB`;
  if (n >= 1024) return `${(n / 1024).toFixed(0)} KB`;
  return `${n} bytes`;
}

// The last component of the path when it is a plain name, else "package.pkg".
export function packageFileName(path: string): string {
  const last = path.split('/').pop() ?? '';
  return last === '' || last === '.' || last === '..' || last.includes('\uFFFD') ? 'package.pkg' : last;
}

// Picks the package; the dialog opens on it.
export async function pickSpotonPackage(ui: Ui, bridge: Bridge, picker: Picker) {
  let path: string | null = null;
  if (picker.headless) {
    const chosen = await picker.pick(SPOTON_OPEN);
    path = chosen && chosen.length > 0 ? chosen[0] : null;
  } else {
    try {
      const r = await bridge.call('pick_spoton_pkg_file');
      path = typeof r === 'string' ? r : null;
    } catch (e) {
      write(ui, { notice_message: `Import SpotOn Package failed: ${errorText(e)}` });
    }
  }
  if (path !== null) write(ui, { pending_spoton_import: path, spoton_import_error: null });
}

// The root component's import: the dialog closes, the import runs with its progress shown in
// the header, and a failure reopens the dialog on the same package with the error.
export async function importSpoton(ui: Ui, bridge: Bridge, path: string, options: SpotonImportOptionsPayload) {
  write(ui, { pending_spoton_import: null, spoton_import_error: null, importing: true, import_progress: 0 });
  try {
    const answer = readImportAnswer(await bridge.call('import_spoton_pkg', { path, ...options }));
    const buttons = await bridge.call('get_buttons');
    write(ui, { ...answer, ...(Array.isArray(buttons) ? { buttons } : {}) });
  } catch (e) {
    write(ui, { spoton_import_error: errorText(e), pending_spoton_import: path });
  } finally {
    write(ui, { importing: false, import_progress: 0 });
  }
}

const BOX = 'padding:12px;border-radius:8px;background:rgba(255,255,255,0.04);border:1px solid rgba(255,255,255,0.08);';
const ERROR_BOX = 'font-size:13px;color:#fca5a5;padding:12px;border-radius:8px;background:rgba(239,68,68,0.10);border:1px solid rgba(239,68,68,0.35);line-height:1.5;';
const HEADING = 'font-size:12px;font-weight:600;text-transform:uppercase;letter-spacing:0.06em;';

function OptionRow(props: { id: string; label: string; checked: Signal<boolean>; accent?: string }) {
  return (
    <div style="display:flex;align-items:center;gap:8px;">
      <input
        type="checkbox"
        id={props.id}
        checked={props.checked.value}
        style={`width:16px;height:16px;accent-color:${props.accent ?? '#3b82f6'};cursor:pointer;`}
        onChange={(e) => (props.checked.value = (e.currentTarget as HTMLInputElement).checked)}
      />
      <label for={props.id} style="font-size:13px;color:#c0c0c8;cursor:pointer;line-height:1.4;">
        {props.label}
      </label>
    </div>
  );
}

function SummaryRow(props: { label: string; value: string }) {
  return (
    <div style="display:flex;justify-content:space-between;gap:16px;">
      <span style="color:#8a8a92;">{props.label}</span>
      <span style="font-weight:600;color:#f0f0f8;">{props.value}</span>
    </div>
  );
}

const OPTIONS = [
  ['spoton-opt-colors', 'Import colours'],
  ['spoton-opt-loop', 'Import loop settings'],
  ['spoton-opt-in-point', 'Import In/Out trim settings'],
  ['spoton-opt-stop-all', 'Import Stop All buttons (STOP-titled carts become Stop All buttons)'],
  ['spoton-opt-fade-out', 'Apply SpotOn default fade out (3 s)'],
] as const;

export function SpotonImportModal(props: { ui_state: Ui; bridge: Bridge; on_import: (path: string, options: SpotonImportOptionsPayload) => void }) {
  const { ui_state, bridge } = props;
  const path = ui_state.value.pending_spoton_import;
  const error = ui_state.value.spoton_import_error;
  const state = useSignal<IndexState>({ kind: 'indexing' });
  const options = [useSignal(true), useSignal(true), useSignal(true), useSignal(true), useSignal(true)];
  const selected = useSignal<number[]>([]);

  // One indexing per opening; a result that arrives after the dialog closed is dropped.
  useEffect(() => {
    if (path === null) return;
    let live = true;
    bridge
      .call('index_spoton_pkg', { path })
      .then((summary) => {
        if (live) state.value = { kind: 'summary', summary: summary as SpotonPkgSummary };
      })
      .catch((e) => {
        if (live) state.value = { kind: 'error', text: errorText(e) };
      });
    return () => {
      live = false;
    };
  }, []);

  if (path === null) return <div />;
  const close = () => write(ui_state, { pending_spoton_import: null, spoton_import_error: null });
  const s = state.value;
  const ready = s.kind === 'summary';
  const doImport = () => {
    if (!ready) return;
    const [c, l, i, st, f] = options.map((o) => o.value);
    props.on_import(path, {
      stop_all_carts: [...selected.value],
      import_colors: c,
      import_loops: l,
      import_in_out: i,
      import_stop_all: st,
      apply_default_fade_out: f,
    });
  };
  const toggle = (cart: number, on: boolean) => {
    const rest = selected.value.filter((n) => n !== cart);
    selected.value = on ? [...rest, cart] : rest;
  };

  return (
    <DialogFrame testid="spoton-import" icon="drive_file_move" iconColour="#3b82f6" title="Import SpotOn Package" width={520} cardExtra="gap:14px;" onDismiss={close}>
      <div style="font-size:13px;color:#c0c0c8;line-height:1.5;word-break:break-all;">
        <span style="font-weight:600;color:#f0f0f8;">{packageFileName(path)}</span>
      </div>
      {s.kind === 'indexing' ? (
        <div class="progress-pulse" style={`font-size:13px;color:#c0c0c8;${BOX}text-align:center;`}>
          Indexing package…
        </div>
      ) : s.kind === 'error' ? (
        <div style={ERROR_BOX}>{`Couldn't read this package: ${s.text}`}</div>
      ) : (
        <div style="display:flex;flex-direction:column;gap:14px;max-height:55vh;overflow-y:auto;padding-right:4px;">
          <div data-testid="spoton-summary" style={`display:flex;flex-direction:column;gap:6px;${BOX}font-size:13px;color:#c0c0c8;`}>
            <SummaryRow label="Carts" value={String(s.summary.cart_count)} />
            <SummaryRow label="Audio files" value={`${s.summary.audio_file_count} (${sizeText(s.summary.audio_bytes)})`} />
            <SummaryRow label="Linked carts" value={String(s.summary.linked_cart_count)} />
            <SummaryRow label="Loop-enabled carts" value={String(s.summary.loop_enabled_count)} />
            <SummaryRow label="Stop-all buttons" value={String(s.summary.stop_all_count)} />
            <SummaryRow label="Clip slots" value={String(s.summary.clip_slot_count)} />
          </div>
          <div style={`display:flex;flex-direction:column;gap:8px;${BOX}`}>
            <div style={`${HEADING}color:#8a8a92;`}>Import options</div>
            {OPTIONS.map(([id, label], k) => (
              <OptionRow key={id} id={id} label={label} checked={options[k]} />
            ))}
          </div>
          {s.summary.suspected_stop_alls.length > 0 ? (
            <div
              data-testid="spoton-suspects"
              style="display:flex;flex-direction:column;gap:8px;padding:12px;border-radius:8px;background:rgba(234,179,8,0.08);border:1px solid rgba(234,179,8,0.30);"
            >
              <div style={`${HEADING}color:#eab308;`}>Possible Stop All buttons</div>
              <div style="font-size:12px;color:#c0c0c8;line-height:1.5;">
                SpotOn has no Stop All button, so operators fake one with a short near-silent recording. These carts look like that trick — tick any
                that should import as Stop All.
              </div>
              {s.summary.suspected_stop_alls.map((x) => (
                <div key={x.cart_number} style="display:flex;align-items:center;gap:8px;">
                  <input
                    type="checkbox"
                    id={`spoton-suspect-${x.cart_number}`}
                    checked={selected.value.includes(x.cart_number)}
                    style="width:16px;height:16px;accent-color:#eab308;cursor:pointer;"
                    onChange={(e) => toggle(x.cart_number, (e.currentTarget as HTMLInputElement).checked)}
                  />
                  <label for={`spoton-suspect-${x.cart_number}`} style="font-size:13px;color:#c0c0c8;cursor:pointer;line-height:1.4;">
                    {`Cart ${x.cart_number + 1} · "${x.title}" · near-silent (${x.duration_secs.toFixed(1)}s, ${x.level_db.toFixed(0)} dB)`}
                  </label>
                </div>
              ))}
            </div>
          ) : null}
          <div style="font-size:12px;color:#8a8a92;line-height:1.5;">
            Linked carts share audio with their source cart. Loop-enabled carts import with a loop from their In point to the end of the track. A new
            project will be created.
          </div>
        </div>
      )}
      {error !== null ? <div style={ERROR_BOX}>{`Import failed: ${error}`}</div> : null}
      <div style={BUTTON_ROW_STYLE}>
        <DialogButton look="neutral" label="Cancel" onClick={close} />
        <button type="button" disabled={!ready} style={ready ? BUTTON.primaryBlue : BUTTON.disabled} onClick={doImport}>
          Import into New Project
        </button>
      </div>
    </DialogFrame>
  );
}
