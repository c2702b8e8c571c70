// The Editor tab: readouts, the waveform timeline with its overlays and drag handles, the
// toolbar, zoom and preview, and the side column of loops, skips and markers. Everything edits
// the dialog's working copy; only the preview acts on the show.
import type { JSX } from 'preact';
import { useEffect, useMemo, useRef } from 'preact/hooks';
import { quietRead, perform, type CallCommand } from '../view_commands';
import { fixed } from '../view_format';
import {
  EXIT_OPTIONS,
  afterRemoval,
  creationSource,
  exitActionFor,
  exitOption,
  exitRowText,
  exitTarget,
  loopBoundary,
  loopName,
  loopUnder,
  makeLoop,
  makeMarker,
  makeSkip,
  newRange,
  skipBoundary,
  skipName,
  skipUnder,
  type LoopBlock,
  type MarkerKind,
  type SkipBlock,
} from './clip_model';
import { pointsOf, readPreview, type Handle, type SlotInfo, type Store } from './dialog_store';
import {
  HintText,
  OPTION_STYLE,
  SectionLabel,
  exitLoopOptions,
  exitMarkerOptions,
  jumpMarkerCards,
  keepKeys,
  markerFlag,
  regionBands,
  skipTargetOptions,
} from './small';
import { drawWindow, f32Text, maxZoom, percentOf, pointerTime, timelineLength, viewSpan, visibleWindow, zoomStep } from './waveform';

// Pointer work applied at most once per this many milliseconds.
const FRAME_MS = 16;
const now = () => performance.now();

const secs3 = (v: number | null) => (v === null ? '--' : `${fixed(v, 3)}s`);
const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

// What the tab derives from the dialog state at each render.
export function editorView(s: Store, info: SlotInfo, slot: number) {
  const d = info.duration_secs !== null && info.duration_secs > 0 ? info.duration_secs : 0;
  const length = timelineLength(info.duration_secs);
  const maxZ = maxZoom(info.duration_secs);
  const p = s.preview.value;
  const previewing = p.button === slot && p.playing;
  const play = clamp(previewing ? p.elapsed_secs : s.cursor.value, 0, length);
  const n = s.peaks.value.length;
  const w = visibleWindow(n, s.zoom.value, maxZ, s.scroll.value);
  const v = viewSpan(n, w.start, w.end, d);
  return { d, length, maxZ, previewing, play, n, w, ...v };
}
export type EditorView = ReturnType<typeof editorView>;

// ---- handlers shared with the dialog's keys ---------------------------------------------------------------

const HANDLE_POINT: Record<Handle, (s: Store) => { value: number | null }> = {
  in: (s) => s.in_point,
  out: (s) => s.out_point,
  loop_in: (s) => s.loop_in,
  loop_out: (s) => s.loop_out,
  skip_in: (s) => s.skip_in,
  skip_out: (s) => s.skip_out,
};

export function setPoint(s: Store, which: Handle, t: number, length: number) {
  s.save_error.value = null;
  HANDLE_POINT[which](s).value = clamp(t, 0, length);
}

export const KEY_POINTS: Record<string, Handle> = { I: 'in', O: 'out', K: 'loop_in', L: 'loop_out', U: 'skip_in', P: 'skip_out' };

export async function togglePreview(s: Store, slot: number, call: CallCommand) {
  await perform(call, 'set_editor_preview_draft', {
    slot,
    in_secs: s.in_point.value,
    out_secs: s.out_point.value,
    loop_start_secs: s.loop_in.value,
    loop_end_secs: s.loop_out.value,
    start_secs: s.cursor.value,
  });
  const st = readPreview(await quietRead(call, 'get_editor_preview_status'));
  const wanted = !(st.button === slot && st.playing);
  await perform(call, 'set_editor_preview_playing', { slot, playing: wanted });
  s.preview.value = readPreview(await quietRead(call, 'get_editor_preview_status'));
}

// One drag step: the point follows the pointer within its bounds (at most every 16 ms).
export function dragStep(s: Store, v: EditorView, x: number, t: number) {
  const target = s.drag_target.value;
  if (target === null || t - s.drag_time.value < FRAME_MS) return;
  let value = clamp(pointerTime(x, s.tl_left.value, s.tl_width.value, v.viewStart, v.viewEnd), 0, v.length);
  const loop = s.loops.value.find((l) => l.id === s.selected_loop.value) ?? null;
  const skip = s.skips.value.find((k) => k.id === s.selected_skip.value) ?? null;
  const atMost = (b: number | null | undefined) => (b !== null && b !== undefined ? Math.min(value, b) : value);
  const atLeast = (b: number | null | undefined) => (b !== null && b !== undefined ? Math.max(value, b) : value);
  switch (target) {
    case 'in':
      value = atMost(s.out_point.value);
      s.in_point.value = value;
      break;
    case 'out':
      value = atLeast(s.in_point.value);
      s.out_point.value = value;
      break;
    case 'loop_in':
      value = atMost(loop?.end_secs);
      s.loop_in.value = value;
      if (loop) s.loops.value = s.loops.value.map((l) => (l === loop ? { ...l, start_secs: value } : l));
      break;
    case 'loop_out':
      value = atLeast(loop?.start_secs);
      s.loop_out.value = value;
      if (loop) s.loops.value = s.loops.value.map((l) => (l === loop ? { ...l, end_secs: value } : l));
      break;
    case 'skip_in':
      value = atMost(skip?.end_secs);
      s.skip_in.value = value;
      if (skip) s.skips.value = s.skips.value.map((k) => (k === skip ? { ...k, start_secs: value } : k));
      break;
    case 'skip_out':
      value = atLeast(skip?.start_secs);
      s.skip_out.value = value;
      if (skip) s.skips.value = s.skips.value.map((k) => (k === skip ? { ...k, end_secs: value } : k));
      break;
  }
  s.drag_time.value = t;
}

function startDrag(s: Store, which: Handle) {
  if (HANDLE_POINT[which](s).value === null) return;
  s.drag_target.value = which;
  s.drag_time.value = now();
}

// ---- loops, skips and markers ----------------------------------------------------------------------------

function selectLoop(s: Store, l: LoopBlock) {
  s.selected_loop.value = l.id;
  s.loop_in.value = l.start_secs;
  s.loop_out.value = l.end_secs;
}
function selectSkip(s: Store, k: SkipBlock) {
  s.selected_skip.value = k.id;
  s.skip_in.value = k.start_secs;
  s.skip_out.value = k.end_secs;
}

export function addLoop(s: Store, v: EditorView, range?: [number, number]) {
  const [a, b] = range ?? newRange('loop', pointsOf(s), v.play, v.length);
  const loop = makeLoop(s.loops.value, a, b);
  s.loops.value = [...s.loops.value, loop];
  selectLoop(s, loop);
}
export function addSkip(s: Store, v: EditorView, range?: [number, number]) {
  const [a, b] = range ?? newRange('skip', pointsOf(s), v.play, v.length);
  const skip = makeSkip(s.skips.value, a, b);
  s.skips.value = [...s.skips.value, skip];
  selectSkip(s, skip);
}

function createFromSelection(s: Store, v: EditorView, kind: 'loop' | 'skip') {
  const src = creationSource(kind, { exists: s.sel_exists.value, a: s.sel_a.value, b: s.sel_b.value }, pointsOf(s));
  if (!src) return;
  if (kind === 'loop') addLoop(s, v, src);
  else addSkip(s, v, src);
  s.sel_exists.value = false;
}

function removeLoop(s: Store, id: string) {
  const r = afterRemoval(s.loops.value, id, s.selected_loop.value);
  s.loops.value = r.items;
  if (r.changed) {
    s.selected_loop.value = r.selected;
    s.loop_in.value = r.a;
    s.loop_out.value = r.b;
  }
}
function removeSkip(s: Store, id: string) {
  const r = afterRemoval(s.skips.value, id, s.selected_skip.value);
  s.skips.value = r.items;
  if (r.changed) {
    s.selected_skip.value = r.selected;
    s.skip_in.value = r.a;
    s.skip_out.value = r.b;
  }
}

// ---- the main column -------------------------------------------------------------------------------------

const BOX = 'padding:10px;border-radius:10px;background:rgba(255,255,255,0.03);border:1px solid rgba(255,255,255,0.08);display:flex;flex-direction:column;gap:4px;min-width:0;';
const BOX_LABEL = 'font-size:10px;font-weight:600;color:#606068;letter-spacing:0.06em;white-space:nowrap;';
const BOX_VALUE = "font-size:13px;color:#f0f0f8;font-family:'Roboto Mono',monospace;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;";

// Nine equal boxes do not hold the window's two times in the dialog's width: the boxes wrap
// onto a second row as the width needs, each wide enough for a time of three figures, and the
// window's box is two wide.
const READOUT_GRID = 'display:grid;grid-template-columns:repeat(auto-fill, minmax(92px, 1fr));gap:8px;';

const BTN = 'display:inline-flex;align-items:center;gap:4px;height:36px;padding:0 12px;border-radius:8px;cursor:pointer;font-size:13px;font-weight:600;';
const LOOKS = {
  neutral: `${BTN}background:rgba(255,255,255,0.08);border:1px solid rgba(255,255,255,0.12);color:#e0e0e8;font-family:'Roboto Mono',monospace;font-size:15px;font-weight:700;`,
  icon: 'width:36px;height:36px;display:inline-flex;align-items:center;justify-content:center;padding:0;border-radius:8px;background:rgba(255,255,255,0.08);border:1px solid rgba(255,255,255,0.12);color:#e0e0e8;cursor:pointer;',
  loop: `${BTN}background:rgba(250,204,21,0.16);border:1px solid rgba(250,204,21,0.40);color:#fef3c7;`,
  skip: `${BTN}background:rgba(248,113,113,0.16);border:1px solid rgba(248,113,113,0.40);color:#fee2e2;`,
  play: `${BTN}background:rgba(20,184,166,0.20);border:1px solid rgba(20,184,166,0.45);color:#5eead4;`,
  loopPreview: `${BTN}background:rgba(250,204,21,0.18);border:1px solid rgba(250,204,21,0.50);color:#facc15;`,
  skipPreview: `${BTN}background:rgba(248,113,113,0.16);border:1px solid rgba(248,113,113,0.45);color:#fca5a5;`,
};
const Icon = (p: { name: string; size?: number }) => (
  <span class="ms ms-outline" style={`font-size:${p.size ?? 18}px;`}>
    {p.name}
  </span>
);

const HANDLE_LOOK: Record<Handle, string> = {
  in: 'background:#93c5fd;box-shadow:0 0 0 1px rgba(147,197,253,0.35);',
  out: 'background:#f87171;box-shadow:0 0 0 1px rgba(248,113,113,0.35);',
  loop_in: 'background:#facc15;',
  loop_out: 'background:#4ade80;',
  skip_in: 'background:#f87171;',
  skip_out: 'background:#f87171;',
};

const MARKER_LOOK: Partial<Record<MarkerKind, [string, string]>> = {
  skip_start: ['#fb923c', 'S'],
  skip_end: ['#fb923c', 'E'],
  jump: ['#a78bfa', 'J'],
};

// The timeline element measures itself once, when it is mounted.
function Timeline(props: { s: Store; children: JSX.Element[]; onDown: (e: MouseEvent) => void; onMove: (e: MouseEvent) => void; onEnd: () => void }) {
  const el = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const rect = el.current?.getBoundingClientRect();
    if (rect && rect.width > 0) {
      props.s.tl_width.value = rect.width;
      props.s.tl_left.value = rect.left;
    }
  }, []);
  return (
    <div
      ref={el}
      id="waveform-editor-container"
      data-testid="timeline"
      style="position:relative;height:260px;padding:10px;border-radius:12px;background:linear-gradient(180deg, rgba(255,255,255,0.04), rgba(255,255,255,0.02));border:1px solid rgba(255,255,255,0.09);overflow:hidden;cursor:crosshair;box-sizing:border-box;user-select:none;"
      onMouseDown={(e) => props.onDown(e as unknown as MouseEvent)}
      onMouseMove={(e) => props.onMove(e as unknown as MouseEvent)}
      onMouseUp={() => props.onEnd()}
      onMouseLeave={() => props.onEnd()}
    >
      <div style="position:absolute;inset:10px;overflow:hidden;">{props.children}</div>
    </div>
  );
}

export function EditorMain(props: { s: Store; info: SlotInfo; slot: number; call: CallCommand }) {
  const { s, slot, call } = props;
  const v = editorView(s, props.info, slot);
  const svg = useMemo(
    () => drawWindow(s.peaks.value, s.zoom.value, v.maxZ, s.scroll.value, s.tl_width.value),
    [s.peaks.value, s.zoom.value, v.maxZ, s.scroll.value, s.tl_width.value],
  );
  const pct = (t: number) => f32Text(percentOf(t, v.viewStart, v.span));
  const inView = (t: number | null): t is number => t !== null && v.viewStart <= t && t <= v.viewEnd;
  const pts = pointsOf(s);
  const loopHere = loopUnder(s.loops.value, s.selected_loop.value, v.play);
  const skipHere = skipUnder(s.skips.value, v.play);
  const boundaryKind = s.preview.value.boundary_kind;
  const loopActive = v.previewing && boundaryKind === 'loop';
  const skipActive = v.previewing && boundaryKind === 'skip';
  const sel = { exists: s.sel_exists.value, a: s.sel_a.value, b: s.sel_b.value };

  const band = (id: string, a: number, b: number, look: string): [string, string, string, string] => {
    const left = percentOf(a, v.viewStart, v.span);
    return [id, f32Text(left), f32Text(Math.max(percentOf(b, v.viewStart, v.span) - left, 0)), look];
  };
  const loopBands = s.loops.value
    .filter((l) => l.end_secs > v.viewStart && l.start_secs < v.viewEnd)
    .map((l) =>
      band(
        `loop:${l.id}`,
        l.start_secs,
        l.end_secs,
        l.id === s.selected_loop.value
          ? 'background:rgba(250,204,21,0.12);border:1px solid rgba(250,204,21,0.28);'
          : 'background:rgba(250,204,21,0.06);border:1px solid rgba(250,204,21,0.14);',
      ),
    );
  const skipBands = s.skips.value
    .filter((k) => k.end_secs > v.viewStart && k.start_secs < v.viewEnd)
    .map((k) =>
      band(
        `skip:${k.id}`,
        k.start_secs,
        k.end_secs,
        k.id === s.selected_skip.value
          ? 'background:rgba(248,113,113,0.14);border:1px solid rgba(248,113,113,0.32);'
          : 'background:rgba(248,113,113,0.07);border:1px solid rgba(248,113,113,0.16);',
      ),
    );
  const selLo = Math.min(sel.a, sel.b);
  const selHi = Math.max(sel.a, sel.b);

  const timeAt = (x: number) => clamp(pointerTime(x, s.tl_left.value, s.tl_width.value, v.viewStart, v.viewEnd), 0, v.length);
  const onDown = (e: MouseEvent) => {
    const t = timeAt(e.clientX);
    s.surface_pressed.value = true;
    s.sel_exists.value = false;
    s.press_value.value = e.clientX;
    s.sel_a.value = t;
    s.sel_b.value = t;
    s.cursor.value = t;
  };
  const onMove = (e: MouseEvent) => {
    const t0 = now();
    dragStep(s, v, e.clientX, t0);
    if (!s.surface_pressed.value) return;
    const t = timeAt(e.clientX);
    if (s.sel_exists.value) {
      if (t0 - s.surface_time.value >= FRAME_MS) {
        s.sel_b.value = t;
        s.surface_time.value = t0;
      }
    } else if (Math.abs(e.clientX - s.press_value.value) > 2) {
      s.sel_exists.value = true;
      s.sel_b.value = t;
      s.surface_time.value = t0;
    } else {
      s.cursor.value = t;
    }
  };
  const onEnd = () => {
    if (s.sel_exists.value && Math.abs(s.sel_b.value - s.sel_a.value) <= 0.05) s.sel_exists.value = false;
    s.surface_pressed.value = false;
    s.drag_target.value = null;
  };

  const zoom = (dir: 'in' | 'out') => {
    const z = zoomStep(dir, s.zoom.value, v.maxZ, s.scroll.value, v.n, v.d, v.play);
    if (!z) return;
    s.zoom.value = z.zoom;
    s.scroll.value = z.scroll;
  };

  const boundary = async (kind: 'loop' | 'skip') => {
    const active = kind === 'loop' ? loopActive : skipActive;
    if (active) await perform(call, 'stop_editor_preview_for_button', { slot });
    else {
      const range = kind === 'loop' ? (loopHere ? loopBoundary(loopHere, v.length) : null) : skipHere ? skipBoundary(skipHere, v.length) : null;
      if (!range) return;
      await perform(call, 'play_editor_preview_boundary', {
        slot,
        lead_in_start_secs: range[0],
        boundary_secs: range[1],
        jump_target_secs: range[2],
        lead_out_end_secs: range[3],
        kind,
      });
    }
    s.preview.value = readPreview(await quietRead(call, 'get_editor_preview_status'));
  };

  const handles = (['in', 'out', 'loop_in', 'loop_out', 'skip_in', 'skip_out'] as Handle[])
    .map((h) => [h, (pts as unknown as Record<string, number | null>)[h]] as const)
    .filter((e): e is readonly [Handle, number] => inView(e[1]))
    .map(([h, t]) => (
      <div
        key={`handle-${h}`}
        data-handle={h}
        style={`position:absolute;top:0;bottom:0;left:calc(${pct(t)}% - 6px);width:12px;cursor:ew-resize;pointer-events:auto;z-index:5;`}
        onMouseDown={(e) => {
          e.stopPropagation();
          startDrag(s, h);
        }}
      >
        <div style={`position:absolute;left:5px;top:0;bottom:0;width:2px;pointer-events:none;${HANDLE_LOOK[h]}`} />
      </div>
    ));

  const markers = s.markers.value
    .filter((m) => v.viewStart <= m.position_secs && m.position_secs <= v.viewEnd)
    .flatMap((m) => {
      const [colour, text] = MARKER_LOOK[m.kind] ?? ['#a1a1aa', '?'];
      return markerFlag(m.id, colour, pct(m.position_secs), m.label ?? text);
    });

  const readouts: [string, string, Handle | null][] = [
    ['CURSOR', secs3(v.play), null],
    ['IN', secs3(pts.in), 'in'],
    ['OUT', secs3(pts.out), 'out'],
    ['LOOP IN', secs3(pts.loop_in), 'loop_in'],
    ['LOOP OUT', secs3(pts.loop_out), 'loop_out'],
    ['SKIP IN', secs3(pts.skip_in), 'skip_in'],
    ['SKIP OUT', secs3(pts.skip_out), 'skip_out'],
    ['ZOOM', `${v.w.zoom}x`, null],
    ['WINDOW', `${fixed(v.viewStart, 3)}s - ${fixed(v.viewEnd, 3)}s`, null],
  ];
  const canLoop = creationSource('loop', sel, pts, true) !== null;
  const canSkip = creationSource('skip', sel, pts, true) !== null;
  const dim = (on: boolean) => (on ? '' : 'opacity:0.35;cursor:not-allowed;');

  return (
    <div data-testid="tab-editor" style="display:flex;flex-direction:column;gap:14px;">
      <div style="display:flex;align-items:center;gap:16px;">
        <SectionLabel text="Clip Editor" />
        <span style="font-size:12px;color:#9090a8;">Space = Play/Stop, I/O = set in/out, K/L = set loop in/out, U/P = set skip in/out.</span>
      </div>
      <div
        data-testid="readouts"
        style={READOUT_GRID}
        onMouseMove={(e) => dragStep(s, v, e.clientX, now())}
        onMouseUp={() => (s.drag_target.value = null)}
        onMouseLeave={() => (s.drag_target.value = null)}
      >
        {readouts.map(([label, value, h]) => (
          <div
            key={label}
            data-readout={label}
            style={`${BOX}${label === 'WINDOW' ? 'grid-column:span 2;' : ''}${h !== null && HANDLE_POINT[h](s).value !== null ? 'cursor:ew-resize;' : ''}`}
            onMouseDown={h !== null ? () => startDrag(s, h) : undefined}
          >
            <span style={BOX_LABEL}>{label}</span>
            <span style={BOX_VALUE} title={value}>
              {value}
            </span>
          </div>
        ))}
      </div>
      <div style="display:flex;flex-direction:column;gap:8px;">
        <span style="font-size:11px;font-weight:600;color:#606068;letter-spacing:0.06em;">WAVEFORM</span>
        {s.peaks_loading.value ? (
          <div data-testid="waveform-loading" style="display:flex;align-items:center;gap:10px;height:260px;justify-content:center;border-radius:12px;border:1px dashed rgba(255,255,255,0.09);">
            <span class="qx-spinner" />
            <HintText text="Generating waveform preview..." />
          </div>
        ) : s.peaks_error.value !== null ? (
          <p data-testid="waveform-error" style="font-size:12px;color:#fca5a5;margin:0;">
            {s.peaks_error.value}
          </p>
        ) : v.n > 0 ? (
          <div style="display:flex;gap:8px;align-items:stretch;">
            <div style="flex:1;display:flex;flex-direction:column;gap:8px;min-width:0;">
              <Timeline s={s} onDown={onDown} onMove={onMove} onEnd={onEnd}>
                {[
                  <div key="svg" style="position:absolute;inset:0;pointer-events:none;" dangerouslySetInnerHTML={{ __html: svg }} />,
                  ...regionBands(loopBands),
                  ...regionBands(skipBands),
                  ...(sel.exists && selHi > selLo
                    ? regionBands([band('selection', selLo, selHi, 'background:rgba(147,197,253,0.28);border:1px solid rgba(147,197,253,0.55);')])
                    : []),
                  ...handles,
                  ...(v.viewStart <= v.play && v.play <= v.viewEnd
                    ? [
                        <div
                          key="play"
                          data-testid="play-position"
                          style={`position:absolute;top:0;bottom:0;left:calc(${pct(v.play)}% - 1px);width:2px;background:#ffffff;box-shadow:0 0 0 1px rgba(255,255,255,0.35);pointer-events:none;`}
                        />,
                      ]
                    : []),
                  ...markers,
                ]}
              </Timeline>
              <input
                data-testid="window-scroll"
                type="range"
                min="0"
                max={String(Math.max(v.w.maxScroll, 1))}
                step="1"
                value={String(v.w.start)}
                style="width:100%;accent-color:#14b8a6;"
                onKeyDown={keepKeys}
                onInput={(e) => {
                  const m = /^\+?([0-9]+)$/.exec((e.currentTarget as HTMLInputElement).value);
                  if (m) s.scroll.value = Number(m[1]);
                }}
              />
              <div data-testid="editor-toolbar" style="display:flex;flex-wrap:wrap;justify-content:center;gap:10px;">
                <button type="button" title="Set In (I)" style={LOOKS.neutral} onClick={() => setPoint(s, 'in', v.play, v.length)}>
                  [
                </button>
                <button
                  type="button"
                  title="Clear In/Out"
                  style={LOOKS.icon}
                  onClick={() => {
                    s.save_error.value = null;
                    s.in_point.value = null;
                    s.out_point.value = null;
                  }}
                >
                  <Icon name="clear" />
                </button>
                <button type="button" title="Set Out (O)" style={LOOKS.neutral} onClick={() => setPoint(s, 'out', v.play, v.length)}>
                  ]
                </button>
                <button type="button" title="Set Loop In (K)" style={LOOKS.loop} onClick={() => setPoint(s, 'loop_in', v.play, v.length)}>
                  <Icon name="repeat" />[
                </button>
                <button type="button" title="Create Loop from selection or bounds" style={`${LOOKS.loop}${dim(canLoop)}`} onClick={() => createFromSelection(s, v, 'loop')}>
                  <Icon name="edit" />
                  Loop
                </button>
                <button type="button" title="Set Loop Out (L)" style={LOOKS.loop} onClick={() => setPoint(s, 'loop_out', v.play, v.length)}>
                  <Icon name="repeat" />]
                </button>
                <button type="button" title="Set Skip In (U)" style={LOOKS.skip} onClick={() => setPoint(s, 'skip_in', v.play, v.length)}>
                  <Icon name="block" />[
                </button>
                <button type="button" title="Create Skip from selection or bounds" style={`${LOOKS.skip}${dim(canSkip)}`} onClick={() => createFromSelection(s, v, 'skip')}>
                  <Icon name="edit" />
                  Skip
                </button>
                <button type="button" title="Set Skip Out (P)" style={LOOKS.skip} onClick={() => setPoint(s, 'skip_out', v.play, v.length)}>
                  <Icon name="block" />]
                </button>
                <button type="button" data-testid="preview-toggle" title="Play/Stop (Space)" style={LOOKS.play} onClick={() => void togglePreview(s, slot, call)}>
                  <Icon name={v.previewing ? 'stop' : 'play_arrow'} />
                  {v.previewing ? 'Stop' : 'Play'}
                </button>
                {loopHere || loopActive ? (
                  <button
                    type="button"
                    title={loopActive ? 'Stop loop boundary preview' : 'Preview loop boundary (wrap around Out)'}
                    style={LOOKS.loopPreview}
                    onClick={() => void boundary('loop')}
                  >
                    <Icon name={loopActive ? 'stop' : 'hearing'} />
                    {loopActive ? 'Stop' : 'Preview'}
                  </button>
                ) : null}
                {skipHere || skipActive ? (
                  <button
                    type="button"
                    title={skipActive ? 'Stop skip boundary preview' : 'Preview skip boundary (jump over block)'}
                    style={LOOKS.skipPreview}
                    onClick={() => void boundary('skip')}
                  >
                    <Icon name={skipActive ? 'stop' : 'hearing'} />
                    {skipActive ? 'Stop' : 'Preview Skip'}
                  </button>
                ) : null}
              </div>
            </div>
            <div style="display:flex;flex-direction:column;gap:8px;align-items:center;">
              <button type="button" data-testid="zoom-in" style={LOOKS.icon} onClick={() => zoom('in')}>
                <Icon name="zoom_in" />
              </button>
              <button type="button" data-testid="zoom-out" style={LOOKS.icon} onClick={() => zoom('out')}>
                <Icon name="zoom_out" />
              </button>
            </div>
          </div>
        ) : (
          <HintText text="No waveform available for this clip yet." />
        )}
      </div>
      {s.save_error.value !== null ? (
        <p data-testid="save-error" style="font-size:12px;color:#fca5a5;margin:0;">
          {s.save_error.value}
        </p>
      ) : null}
    </div>
  );
}

// ---- the side column ---------------------------------------------------------------------------------------

const ROW_NEUTRAL = 'background:rgba(255,255,255,0.03);border:1px solid rgba(255,255,255,0.08);';
const ROW = 'position:relative;padding:8px 28px 8px 10px;border-radius:8px;display:flex;flex-direction:column;gap:2px;';
const ROW_NAME = 'font-size:11px;font-weight:600;color:#f0f0f8;';
const ROW_TIMES = 'font-size:10px;color:#9090a8;';
const ROW_EXTRA = 'font-size:10px;color:#707088;';
const EMPTY = 'font-size:11px;color:#505068;margin:0;';
const SIDE_SELECT =
  'width:100%;background:#1e1e24;color:#f0f0f8;font-size:12px;padding:4px 6px;border:1px solid rgba(255,255,255,0.15);border-radius:6px;cursor:pointer;';
const PANEL = `${ROW_NEUTRAL}padding:10px;border-radius:8px;display:flex;flex-direction:column;gap:6px;`;
const PANEL_LABEL = 'font-size:10px;font-weight:600;color:#606068;letter-spacing:0.06em;';
const ADD = (teal: boolean) =>
  `padding:6px 10px;font-size:12px;border-radius:8px;cursor:pointer;${
    teal
      ? 'background:rgba(20,184,166,0.12);border:1px solid rgba(20,184,166,0.35);color:#2dd4bf;'
      : 'background:rgba(239,68,68,0.12);border:1px solid rgba(239,68,68,0.35);color:#f87171;'
  }`;

function RemoveButton(props: { onClick: () => void; title: string }) {
  return (
    <button
      type="button"
      title={props.title}
      style="position:absolute;top:6px;right:6px;width:18px;height:18px;display:flex;align-items:center;justify-content:center;padding:0;background:none;border:none;cursor:pointer;color:#606068;"
      onClick={(e) => {
        e.stopPropagation();
        props.onClick();
      }}
    >
      <span class="ms ms-outline" style="font-size:14px;">
        close
      </span>
    </button>
  );
}

export function EditorSide(props: { s: Store; info: SlotInfo; slot: number }) {
  const { s } = props;
  const v = editorView(s, props.info, props.slot);
  const loops = s.loops.value;
  const skips = s.skips.value;
  const markers = s.markers.value;
  const loop = loops.find((l) => l.id === s.selected_loop.value) ?? null;
  const skip = skips.find((k) => k.id === s.selected_skip.value) ?? null;
  const setLoop = (id: string, patch: Partial<LoopBlock>) => {
    const i = s.loops.value.findIndex((l) => l.id === id);
    if (i < 0) return;
    const next = [...s.loops.value];
    next[i] = { ...next[i], ...patch };
    s.loops.value = next;
  };
  const option = loop ? exitOption(loop.exit_action) : 'play_tail';
  const target = loop ? exitTarget(loop.exit_action) : null;
  return (
    <div data-testid="editor-side" style="display:flex;flex-direction:column;gap:10px;">
      <SectionLabel text="LOOPS" />
      <div style="display:flex;flex-direction:column;gap:6px;">
        {loops.length === 0 ? <p style={EMPTY}>No loops defined</p> : null}
        {loops.map((l) => {
          const selected = l.id === s.selected_loop.value;
          return (
            <div
              key={l.id}
              data-loop-row={l.id}
              style={`${ROW}cursor:pointer;${selected ? 'background:rgba(20,184,166,0.14);border:1px solid rgba(20,184,166,0.36);' : ROW_NEUTRAL}`}
              onClick={() => selectLoop(s, l)}
            >
              <span style={ROW_NAME}>{loopName(l.id)}</span>
              <span style={ROW_TIMES}>{`${fixed(l.start_secs, 2)}s - ${fixed(l.end_secs, 2)}s`}</span>
              <span style={ROW_EXTRA}>{exitRowText(l.exit_action)}</span>
              <RemoveButton title="Remove loop" onClick={() => removeLoop(s, l.id)} />
            </div>
          );
        })}
        <button type="button" style={ADD(true)} onClick={() => addLoop(s, v)}>
          + Add Loop
        </button>
      </div>
      {loop ? (
        <div data-testid="loop-panel" style={PANEL}>
          <span style={PANEL_LABEL}>EXIT ACTION</span>
          <select
            data-testid="exit-action"
            style={SIDE_SELECT}
            value={option}
            onKeyDown={keepKeys}
            onChange={(e) => setLoop(loop.id, { exit_action: exitActionFor((e.currentTarget as HTMLSelectElement).value, loop.id, s.loops.value, s.markers.value) })}
          >
            {EXIT_OPTIONS.map(([value, label]) => (
              <option key={value} value={value} selected={value === option} style={OPTION_STYLE}>
                {label}
              </option>
            ))}
          </select>
          <span style={PANEL_LABEL}>CROSSFADE</span>
          <div style="display:flex;align-items:center;gap:8px;">
            <input
              type="range"
              min="0"
              max="10"
              step="0.1"
              style="flex:1;accent-color:#14b8a6;"
              value={String(loop.crossfade_secs)}
              onKeyDown={keepKeys}
              onInput={(e) => {
                const x = Math.fround(Number((e.currentTarget as HTMLInputElement).value));
                if (Number.isFinite(x)) setLoop(loop.id, { crossfade_secs: x });
              }}
            />
            <span style="font-size:11px;color:#c0c0c8;min-width:34px;">{`${fixed(loop.crossfade_secs, 1)}s`}</span>
          </div>
          <HintText text="Fades the loop tail into the head so the boundary is seamless (0 = off)." />
          {option === 'jump_marker' || option === 'jump_marker_and_pause' ? (
            <select
              data-testid="exit-target"
              style={SIDE_SELECT}
              value={target ?? ''}
              onKeyDown={keepKeys}
              onChange={(e) => {
                const id = (e.currentTarget as HTMLSelectElement).value;
                setLoop(loop.id, { exit_action: option === 'jump_marker' ? { jump_to_marker: id } : { jump_to_marker_and_pause: id } });
              }}
            >
              {exitMarkerOptions(markers, target)}
            </select>
          ) : null}
          {option === 'jump_loop' ? (
            <select
              data-testid="exit-target"
              style={SIDE_SELECT}
              value={target ?? ''}
              onKeyDown={keepKeys}
              onChange={(e) => setLoop(loop.id, { exit_action: { jump_to_loop: (e.currentTarget as HTMLSelectElement).value } })}
            >
              {exitLoopOptions(loops, loop.id, target)}
            </select>
          ) : null}
        </div>
      ) : null}

      <SectionLabel text="SKIPS" />
      <div style="display:flex;flex-direction:column;gap:6px;">
        {skips.length === 0 ? <p style={EMPTY}>No skips defined</p> : null}
        {skips.map((k) => {
          const selected = k.id === s.selected_skip.value;
          return (
            <div
              key={k.id}
              data-skip-row={k.id}
              style={`${ROW}cursor:pointer;${selected ? 'background:rgba(220,50,50,0.14);border:1px solid rgba(220,50,50,0.36);' : ROW_NEUTRAL}`}
              onClick={() => selectSkip(s, k)}
            >
              <span style={ROW_NAME}>{skipName(k.id)}</span>
              <span style={ROW_TIMES}>{`${fixed(k.start_secs, 2)}s - ${fixed(k.end_secs, 2)}s`}</span>
              <RemoveButton title="Remove skip" onClick={() => removeSkip(s, k.id)} />
            </div>
          );
        })}
        <button type="button" style={ADD(false)} onClick={() => addSkip(s, v)}>
          + Add Skip
        </button>
      </div>
      {skip ? (
        <div data-testid="skip-panel" style={PANEL}>
          <span style={PANEL_LABEL}>JUMP TARGET</span>
          <select
            style={SIDE_SELECT}
            value={skip.jump_marker_id ?? ''}
            onKeyDown={keepKeys}
            onChange={(e) => {
              const id = (e.currentTarget as HTMLSelectElement).value;
              const i = s.skips.value.findIndex((k) => k.id === skip.id);
              if (i < 0) return;
              const next = [...s.skips.value];
              next[i] = { ...next[i], jump_marker_id: id === '' ? null : id };
              s.skips.value = next;
            }}
          >
            <option value="" selected={skip.jump_marker_id === null} style={OPTION_STYLE}>
              End of skip
            </option>
            {skipTargetOptions(markers, skip.jump_marker_id)}
          </select>
        </div>
      ) : null}

      <SectionLabel text="MARKERS" />
      <div style="display:flex;flex-direction:column;gap:6px;">
        {markers.some((m) => m.kind === 'jump') ? (
          jumpMarkerCards(markers, (id) => (s.markers.value = s.markers.value.filter((m) => m.id !== id)))
        ) : (
          <p style={EMPTY}>No markers</p>
        )}
        <button
          type="button"
          style={ADD(true)}
          onClick={() => (s.markers.value = [...s.markers.value, makeMarker(s.markers.value, clamp(v.play, 0, v.length))])}
        >
          + Add Marker
        </button>
      </div>
    </div>
  );
}

export type { SkipBlock };
