// "Playback Audit Log": the open project's audit log, newest first, narrowed by kind, source,
// cart and a search text, with the text and CSV exports of the whole log. The program filters
// the stored log and sends one page of rows at a time; scrolling down fetches the page after
// the last one shown.
import type { Signal } from '@preact/signals';
import { useContext, useEffect, useRef, useState } from 'preact/hooks';
import { choiceOf, type Choice } from '../../bridge';
import type { UiState } from '../../ui_state';
import { AUDIT_KINDS, auditCells, counterText, exportFailedText, exportedText, type AuditEntry } from './audit_logic';
import { useEscapeLayer, useFocusReturn } from '../dialogs/layers';
import { PickerContext } from '../dialogs/picker';
import { useCommands } from '../view_commands';

const WINDOW = 200;
const HEAD_CELL = 'text-align:left;font-size:10px;color:#8a8f99;font-weight:600;padding:0 8px;white-space:nowrap;';
const CELL =
  'background:#111215;border-top:1px solid rgba(255,255,255,0.05);border-bottom:1px solid rgba(255,255,255,0.05);padding:7px 8px;font-size:11px;color:#e5e7eb;vertical-align:top;';
const CONTROL = 'height:30px;border-radius:8px;background:#101114;border:1px solid rgba(255,255,255,0.14);color:#e5e7eb;font-size:12px;padding:0 8px;';
const LABEL = 'font-size:11px;color:#8a8f99;';
const EXPORT =
  'display:flex;align-items:center;gap:4px;height:30px;padding:0 10px;border-radius:8px;border:1px solid rgba(45,212,191,0.35);background:rgba(45,212,191,0.14);color:#5eead4;font-size:12px;font-weight:600;cursor:pointer;';

interface View {
  total: number;
  matched: number;
  sources: string[];
  rows: AuditEntry[];
  // Where the next page begins; null at the end.
  next?: number | null;
}

export function AuditModal(props: { ui: Signal<UiState> }) {
  const call = useCommands();
  const picker = useContext(PickerContext);
  const card = useRef<HTMLDivElement>(null);
  const [kind, setKind] = useState<Choice<'get_audit_log_view', 'kind'>>('all');
  const [source, setSource] = useState('all');
  const [cart, setCart] = useState('');
  const [search, setSearch] = useState('');
  const [view, setView] = useState<View>({ total: 0, matched: 0, sources: [], rows: [], next: null });
  const [exported, setExported] = useState<{ ok: boolean; text: string } | null>(null);
  const asked = useRef(0);
  // The page being fetched, so that scrolling asks for each page once.
  const fetching = useRef<number | null>(null);

  const close = () => {
    props.ui.value = { ...props.ui.value, show_audit_log: false };
  };
  useEscapeLayer(close);
  useFocusReturn(card);

  const filters = { kind, source, cart, search };
  // Only the answer to the latest question is kept, so a slow answer never overwrites a newer one.
  // The first page (with the counts and the sources), or the page after entry `before`.
  const load = async (before?: number) => {
    const n = ++asked.current;
    try {
      const args = before === undefined ? { ...filters, count: WINDOW } : { ...filters, before, count: WINDOW };
      const v = (await call('get_audit_log_view', args)) as View;
      if (n !== asked.current) return;
      setView((old) => (before === undefined ? v : { ...old, rows: [...old.rows, ...v.rows], next: v.next ?? null }));
    } catch {
      // the table stays as it was
    } finally {
      if (n === asked.current) fetching.current = null;
    }
  };
  useEffect(() => {
    fetching.current = null;
    void load();
  }, [kind, source, cart, search]);

  const onScroll = (e: Event) => {
    const el = e.currentTarget as HTMLElement;
    const next = view.next;
    if (el.scrollTop + el.clientHeight < el.scrollHeight - 200 || next === undefined || next === null) return;
    if (fetching.current === next) return;
    fetching.current = next;
    void load(next);
  };

  const exportLog = async (csv: boolean) => {
    const chosen = await picker.pick({
      title: 'Export Audit Log',
      mode: 'save',
      filterName: csv ? 'CSV' : 'Text',
      extensions: [csv ? 'csv' : 'txt'],
      suggestedName: csv ? 'quibex-audit-log.csv' : 'quibex-audit-log.txt',
    });
    if (!chosen || chosen.length === 0) return;
    // The viewer says where the file went, or why it did not.
    setExported(null);
    try {
      await call(csv ? 'export_audit_log_csv' : 'export_audit_log_text', { path: chosen[0] });
      setExported({ ok: true, text: exportedText(chosen[0]) });
    } catch (e) {
      const why = e instanceof Error ? e.message : String(e);
      if (why !== 'cancelled') setExported({ ok: false, text: exportFailedText(why) });
    }
  };

  return (
    <div
      data-testid="audit-modal"
      class="qx-backdrop"
      style="position:fixed;inset:0;z-index:62;display:flex;align-items:center;justify-content:center;background:rgba(0,0,0,0.7);"
      onClick={close}
    >
      <div
        ref={card}
        role="dialog"
        aria-modal="true"
        aria-label="Playback Audit Log"
        tabIndex={-1}
        style="display:flex;flex-direction:column;width:min(1100px,96vw);height:min(760px,92vh);background:#17171a;border:1px solid rgba(255,255,255,0.12);border-radius:14px;box-shadow:0 24px 72px rgba(0,0,0,0.72);outline:none;overflow:hidden;"
        onClick={(e) => e.stopPropagation()}
      >
        <div style="display:flex;align-items:center;gap:10px;padding:12px 14px;border-bottom:1px solid rgba(255,255,255,0.08);">
          <span class="ms" style="font-size:18px;color:#2dd4bf;">
            description
          </span>
          <span style="font-size:14px;font-weight:700;color:#f3f4f6;letter-spacing:0.01em;">Playback Audit Log</span>
          <span data-testid="audit-counter" style="font-size:11px;color:#8a8f99;">
            {counterText(view.matched, view.total)}
          </span>
          <span style="flex:1;" />
          {exported !== null ? (
            <span
              data-testid="audit-export-status"
              role="status"
              title={exported.text}
              style={`font-size:11px;color:${exported.ok ? '#2dd4bf' : '#f87171'};min-width:0;overflow:hidden;text-overflow:ellipsis;white-space:nowrap;max-width:40%;`}
            >
              {exported.text}
            </span>
          ) : null}
          <button type="button" style={EXPORT} onClick={() => void exportLog(false)}>
            <span class="ms ms-outline">download</span>Export .txt
          </button>
          <button type="button" style={EXPORT} onClick={() => void exportLog(true)}>
            <span class="ms ms-outline">download</span>Export .csv
          </button>
          <button
            type="button"
            title="Close"
            style="width:30px;height:30px;display:flex;align-items:center;justify-content:center;border-radius:8px;border:1px solid rgba(255,255,255,0.16);background:rgba(255,255,255,0.05);cursor:pointer;"
            onClick={close}
          >
            <span class="ms ms-outline" style="color:#d1d5db;">
              close
            </span>
          </button>
        </div>
        <div style="display:flex;flex-wrap:wrap;align-items:center;gap:8px;padding:10px 14px;border-bottom:1px solid rgba(255,255,255,0.06);">
          <span style={LABEL}>Kind</span>
          <select data-testid="audit-kind" style={CONTROL} value={kind} onChange={(e) => setKind(choiceOf('get_audit_log_view', 'kind', (e.currentTarget as HTMLSelectElement).value) ?? 'all')}>
            <option value="all">All</option>
            {AUDIT_KINDS.map(([value, text]) => (
              <option key={value} value={value}>
                {text}
              </option>
            ))}
          </select>
          <span style={LABEL}>Source</span>
          <select data-testid="audit-source" style={CONTROL} value={source} onChange={(e) => setSource((e.currentTarget as HTMLSelectElement).value)}>
            <option value="all">All</option>
            {view.sources.map((s) => (
              <option key={s} value={s}>
                {s}
              </option>
            ))}
          </select>
          <span style={LABEL}>Cart</span>
          <input
            data-testid="audit-cart"
            type="text"
            placeholder="A / B / C"
            style={`${CONTROL}width:78px;`}
            value={cart}
            onInput={(e) => setCart((e.currentTarget as HTMLInputElement).value)}
          />
          <span style={LABEL}>Search</span>
          <input
            data-testid="audit-search"
            type="text"
            placeholder="clip, event ref, playlist id, gang"
            style={`${CONTROL}min-width:260px;flex:1;`}
            value={search}
            onInput={(e) => setSearch((e.currentTarget as HTMLInputElement).value)}
          />
        </div>
        <div data-testid="audit-body" style="flex:1;min-height:0;overflow:auto;padding:8px 14px 14px 14px;" onScroll={onScroll}>
          {view.matched === 0 ? (
            <div style="height:100%;display:flex;align-items:center;justify-content:center;font-size:13px;color:#8a8f99;">
              No audit entries match current filters.
            </div>
          ) : (
            <table style="width:100%;border-collapse:separate;border-spacing:0 6px;">
              <thead>
                <tr>
                  {['Time', 'Kind', 'Source', 'Clip / Event', 'Cart', 'Playlist', 'Loop', 'Gangs', 'Message'].map((h) => (
                    <th key={h} style={HEAD_CELL}>
                      {h}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {view.rows.map((e, i) => (
                  <tr key={i} data-testid="audit-row">
                    {auditCells(e).map((c, j) => (
                      <td key={j} style={CELL}>
                        {c}
                      </td>
                    ))}
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </div>
      </div>
    </div>
  );
}
