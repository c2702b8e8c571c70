// The Stems tab: the stem metadata card of a clip that is itself a stem, the separation model's
// status with its refresh, the stem count choice and the split button, which queues a split of
// the clip's file and shows the running job's progress while the queue separates this clip.
// The count is stored at once; nothing here waits for Save or is undone by Cancel.
import type { Signal } from '@preact/signals';
import type { UiState } from '../../ui_state';
import { perform, type CallCommand } from '../view_commands';
import type { SlotInfo, Store } from './dialog_store';
import { HintText, SectionLabel } from './small';
import {
  MODEL_CHECK_TIMEOUT_MESSAGE,
  MODEL_CHECK_TIMEOUT_MS,
  STEM_COUNTS,
  STEM_KINDS,
  busyLabel,
  isThisClipsJob,
  readModelStatus,
  readRunningJob,
  readStemMetadata,
  splitButtonLook,
  splitHint,
  statusRowLook,
  stemCountShown,
  stemSourceName,
  tealClip,
  type StemMetadata,
} from './stems_logic';

// Starts a model check unless one runs. Its answer (or the time-out's status) is dropped once
// the dialog has closed.
export function startModelCheck(s: Store, call: CallCommand, live: () => boolean): void {
  if (s.stem_checking.peek()) return;
  s.stem_checking.value = true;
  s.stem_status.value = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<'timeout'>((r) => (timer = setTimeout(() => r('timeout'), MODEL_CHECK_TIMEOUT_MS)));
  const answer = call('get_vocal_separation_status').then(
    (v) => readModelStatus(v),
    (err: unknown) => ({ ready: false, message: `Status check failed: ${err instanceof Error ? err.message : String(err)}` }),
  );
  void Promise.race([answer, timeout]).then((r) => {
    clearTimeout(timer);
    if (!live()) return;
    s.stem_status.value = r === 'timeout' ? { ready: false, message: MODEL_CHECK_TIMEOUT_MESSAGE } : r;
    s.stem_checking.value = false;
  });
}

const CARD = 'background:rgba(255,255,255,0.03);border:1px solid rgba(255,255,255,0.07);';
const GRID_LABEL = 'font-size:11px;font-weight:600;color:#505068;';
const GRID_VALUE = 'font-size:12px;color:#a0a0b8;';

function MetadataCard(props: { meta: StemMetadata }) {
  const { meta } = props;
  const kind = STEM_KINDS[meta.stem_type];
  const rows: [string, string][] = [
    ['MODEL', meta.model_used],
    ['SPLIT DATE', meta.separation_date],
    ['SOURCE', stemSourceName(meta.source_file)],
  ];
  return (
    <div data-testid="stem-metadata" style={`display:flex;flex-direction:column;gap:10px;padding:14px;${CARD}border-radius:12px;`}>
      <div style="display:flex;gap:8px;align-items:center;">
        <span class="ms ms-outline" style={`font-size:22px;color:${kind.colour};`}>
          {kind.icon}
        </span>
        <span style={`font-size:15px;font-weight:700;color:${kind.colour};`}>{kind.label}</span>
        <span style="font-size:10px;color:#50505a;background:rgba(255,255,255,0.06);padding:2px 8px;border-radius:999px;">Stem</span>
      </div>
      <div style="display:grid;grid-template-columns:auto 1fr;gap:5px 12px;align-items:baseline;">
        {rows.map(([label, value]) => [
          <span key={`${label}-l`} style={GRID_LABEL}>
            {label}
          </span>,
          <span
            key={`${label}-v`}
            style={label === 'SOURCE' ? `${GRID_VALUE}white-space:nowrap;overflow:hidden;text-overflow:ellipsis;` : GRID_VALUE}
          >
            {value}
          </span>,
        ])}
      </div>
    </div>
  );
}

function SplitButton(props: { busy: boolean; enabled: boolean; label: string; percent: number; onClick: () => void }) {
  const look = splitButtonLook(props.busy, props.enabled);
  const content = (colour: string) => (
    <>
      <span class="ms ms-outline" style={`font-size:16px;color:${colour};`}>
        graphic_eq
      </span>
      <span>{props.label}</span>
    </>
  );
  return (
    <button
      type="button"
      data-testid="split-stems"
      aria-disabled={!props.enabled}
      style={`width:100%;position:relative;overflow:hidden;display:flex;align-items:center;justify-content:center;gap:8px;padding:10px 20px;font-size:13px;font-weight:600;border-radius:10px;cursor:${look.cursor};background:${look.background};border:${look.border};color:${look.colour};`}
      onClick={props.onClick}
    >
      {props.busy ? (
        <>
          <div
            data-role="split-fill"
            style={`position:absolute;left:0;top:0;bottom:0;width:${props.percent}%;background:rgba(20,184,166,0.40);border-radius:10px;transition:width 0.2s ease;`}
          />
          <div style="position:absolute;inset:0;display:flex;align-items:center;justify-content:center;gap:8px;color:rgba(255,255,255,0.90);pointer-events:none;">
            {content('rgba(255,255,255,0.90)')}
          </div>
          <div
            aria-hidden="true"
            style={`position:absolute;inset:0;display:flex;align-items:center;justify-content:center;gap:8px;color:#5eead4;pointer-events:none;clip-path:inset(0 ${tealClip(props.percent)}% 0 0);transition:clip-path 0.2s ease;`}
          >
            {content('#5eead4')}
          </div>
        </>
      ) : (
        <div style="display:flex;align-items:center;gap:8px;">
          <span class="ms ms-outline" style="font-size:16px;">
            graphic_eq
          </span>
          <span>Split into Stems</span>
        </div>
      )}
    </button>
  );
}

export function StemsTab(props: { s: Store; info: SlotInfo; ui: Signal<UiState>; slot: number; call: CallCommand; live: () => boolean }) {
  const { s, info, slot, call, live } = props;
  const meta = readStemMetadata(s.stored.stem_metadata);
  const status = s.stem_status.value;
  const checking = s.stem_checking.value;
  const prefs = s.prefs.value;
  const job = readRunningJob(props.ui.value.ai_split_status);
  const ready = status !== null && status.ready;
  const hasFile = info.file_path !== null && info.file_path !== '';
  const busy = s.splitting.value || isThisClipsJob(job, slot);
  const enabled = !busy && ready && hasFile && meta === null;
  const count = stemCountShown(prefs);
  // The tab holds no split text of its own: a request in flight reads "Splitting".
  const { label, percent } = busyLabel(job, slot, '', '');
  const row = statusRowLook(status);

  const chooseCount = (v: number) => {
    if (s.prefs.peek() !== null) s.prefs.value = { ...s.prefs.peek(), vocal_separation_stems: v };
    void perform(call, 'set_vocal_separation_stems', { stems: v });
  };

  const split = (enabledWhenDrawn: boolean) => {
    if (!enabledWhenDrawn) return;
    s.splitting.value = true;
    s.split_message.value = null;
    call('split_button_into_stems', { slot }).then(
      () => {
        if (live()) s.splitting.value = false;
      },
      (err: unknown) => {
        if (!live()) return;
        s.splitting.value = false;
        s.split_message.value = `Error: ${err instanceof Error ? err.message : String(err)}`;
      },
    );
  };

  return (
    <div data-testid="tab-stems" style="display:flex;flex-direction:column;gap:18px;">
      {meta !== null ? <MetadataCard meta={meta} /> : null}
      <div style="display:flex;flex-direction:column;gap:8px;">
        <SectionLabel text="Engine Status" />
        <div data-testid="stem-status" style={`display:flex;gap:10px;align-items:center;padding:10px 12px;${CARD}border-radius:10px;`}>
          <span style={`width:8px;height:8px;border-radius:50%;flex-shrink:0;background:${row.dot};box-shadow:0 0 6px ${row.glow};`} />
          <span data-role="status-text" style={`font-size:12px;flex:1;color:${row.colour};`}>
            {row.text}
          </span>
          {!checking ? (
            <button
              type="button"
              title="Check again"
              aria-label="Check again"
              style="background:none;border:none;cursor:pointer;color:#888;padding:4px;display:flex;align-items:center;"
              onClick={() => startModelCheck(s, call, live)}
            >
              <span class="ms ms-outline" style="font-size:14px;">
                refresh
              </span>
            </button>
          ) : null}
        </div>
      </div>
      {prefs !== null ? (
        <div data-testid="stem-engine" style={`display:grid;grid-template-columns:auto 1fr;gap:6px 14px;align-items:baseline;padding:12px;${CARD}border-radius:10px;`}>
          <span style={GRID_LABEL}>ENGINE</span>
          <span style={GRID_VALUE}>StemSplitter</span>
          <span style={GRID_LABEL}>MODEL</span>
          <span style={GRID_VALUE}>Default ONNX Model</span>
        </div>
      ) : null}
      {meta === null ? (
        <div style="display:flex;flex-direction:column;gap:8px;">
          <SectionLabel text="Split Stems" />
          <div style="display:flex;gap:8px;">
            {STEM_COUNTS.map(([v, text]) => {
              const on = count === v;
              const look = on
                ? 'border:1px solid rgba(20,184,166,0.45);color:#5eead4;background:rgba(20,184,166,0.18);'
                : 'border:1px solid rgba(255,255,255,0.08);color:#a0a0b8;background:rgba(255,255,255,0.03);';
              return (
                <button
                  key={String(v)}
                  type="button"
                  data-stem-count={String(v)}
                  aria-pressed={on}
                  style={`flex:1;padding:7px 0;font-size:12px;font-weight:600;border-radius:8px;cursor:pointer;${look}`}
                  onClick={() => chooseCount(v)}
                >
                  {text}
                </button>
              );
            })}
          </div>
          <SplitButton busy={busy} enabled={enabled} label={label} percent={percent} onClick={() => split(enabled)} />
          {s.split_message.value !== null ? (
            <span data-testid="split-message" style="font-size:12px;color:#d05d28;">
              {s.split_message.value}
            </span>
          ) : null}
          <HintText text={splitHint(hasFile, status, count)} />
        </div>
      ) : (
        <HintText text="This clip is already a stem. Configure the engine in Preferences." />
      )}
    </div>
  );
}
