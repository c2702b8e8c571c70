// The clip grid's geometry, page bar and drag-and-drop rules as plain functions.
import type { SessionView } from '../view_format';

export const GAP = 8;

const FIXED_SHAPES: Record<string, readonly [number, number]> = {
  Desktop: [6, 3],
  Desktop43: [6, 4],
  DesktopPortrait: [3, 6],
  Desktop43Portrait: [4, 6],
  StreamDeckXL: [8, 4],
  StreamDeckXLPortrait: [4, 8],
  StreamDeckStandard: [5, 3],
  StreamDeckStandardPortrait: [3, 5],
  StreamDeckMini: [3, 2],
  StreamDeckMiniPortrait: [2, 3],
  StreamDeckPlus: [2, 4],
  StreamDeckPlusPortrait: [4, 2],
};

const clampCustom = (n: number) => Math.min(Math.max(n, 1), 12);

// Columns and rows of a layout key; an unknown key is the desktop grid.
export function gridShape(s: Pick<SessionView, 'layout' | 'custom_layout_cols' | 'custom_layout_rows'>): { cols: number; rows: number } {
  if (s.layout === 'Custom') return { cols: clampCustom(s.custom_layout_cols), rows: clampCustom(s.custom_layout_rows) };
  const shape = Object.prototype.hasOwnProperty.call(FIXED_SHAPES, s.layout) ? FIXED_SHAPES[s.layout] : FIXED_SHAPES.Desktop;
  return { cols: shape[0], rows: shape[1] };
}

export interface GridSizing {
  cols: number;
  rows: number;
  cell: string;
  column: string;
  style: string;
  fill: boolean;
}

// Square cells of the smaller of the width and height shares; with `fill` the columns share
// the whole width while the rows keep the square height.
export function gridSizing(s: SessionView): GridSizing {
  const { cols, rows } = gridShape(s);
  const w = `calc((100cqw - ${(cols - 1) * GAP}px) / ${cols})`;
  const h = `calc((100cqh - ${(rows - 1) * GAP}px) / ${rows})`;
  const cell = `var(--cell-size, min(${w}, ${h}))`;
  const column = s.clips_fill_area ? `var(--cell-w, ${w})` : cell;
  return {
    cols,
    rows,
    cell,
    column,
    fill: s.clips_fill_area,
    style: `position:relative;display:grid;grid-template-columns:repeat(${cols},${column});grid-template-rows:repeat(${rows},${cell});gap:${GAP}px;`,
  };
}

export interface GridLine {
  key: string;
  style: string;
}

// The lines through the middle of the gaps and the dots where they cross.
export function gridLines(g: Pick<GridSizing, 'cols' | 'rows' | 'column' | 'cell'>): GridLine[] {
  const at = (i: number, track: string) => `calc(${i}*(${track}) + ${GAP * i - 4}px)`;
  const out: GridLine[] = [];
  for (let i = 1; i < g.cols; i++)
    out.push({
      key: `v${i}`,
      style: `position:absolute;top:0;bottom:0;width:2px;background:rgba(45,212,191,0.28);left:calc(${at(i, g.column)} - 1px);`,
    });
  for (let j = 1; j < g.rows; j++)
    out.push({
      key: `h${j}`,
      style: `position:absolute;left:0;right:0;height:2px;background:rgba(45,212,191,0.28);top:calc(${at(j, g.cell)} - 1px);`,
    });
  for (let j = 1; j < g.rows; j++)
    for (let i = 1; i < g.cols; i++)
      out.push({
        key: `d${i}-${j}`,
        style: `position:absolute;width:4px;height:4px;border-radius:50%;background:rgba(45,212,191,0.55);left:calc(${at(i, g.column)} - 2px);top:calc(${at(j, g.cell)} - 2px);`,
      });
  return out;
}

export const showPageBar = (current: number, total: number) => total >= 2 || current + 1 === total;

const ARMED = 'background:conic-gradient(rgba(45,212,191,0.55) var(--p,0%),rgba(255,255,255,0.07) 0%);';
const RESTING = 'background:rgba(255,255,255,0.07);';

export function arrowStyle(armed: boolean, enabled: boolean): string {
  return `position:relative;width:28px;height:28px;display:flex;align-items:center;justify-content:center;border-radius:6px;${armed ? ARMED : RESTING}border:none;cursor:pointer;color:#888890;opacity:${enabled ? '1' : '0.3'};transition:background 0.05s;`;
}

export function pillStyle(current: boolean): string {
  return current
    ? 'display:flex;align-items:center;justify-content:center;min-width:22px;height:22px;padding:0 7px;border-radius:999px;border:1px solid rgba(45,212,191,0.5);background:rgba(45,212,191,0.20);color:#f8fafc;font-size:11px;font-weight:700;'
    : 'display:flex;align-items:center;justify-content:center;min-width:22px;height:22px;padding:0 7px;border-radius:999px;border:1px solid rgba(255,255,255,0.12);background:rgba(255,255,255,0.05);color:#f8fafc;font-size:11px;font-weight:600;cursor:pointer;';
}

export function ghostStyle(x: number, y: number): string {
  return `position:fixed;left:${x}px;top:${y}px;transform:translate(-50%,-55%) scale(1.06);pointer-events:none;z-index:9999;padding:8px 10px;max-width:200px;border-radius:10px;border:1px solid rgba(45,212,191,0.55);background:rgba(20,24,36,0.82);box-shadow:0 12px 28px rgba(0,0,0,0.35);color:#dffaf4;font-size:12px;font-weight:600;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;`;
}

interface DragButton {
  index: number;
  name: string;
  button_function: string;
  duration_secs: number | null;
}

// The label that follows the pointer: the source's name, or "Clip" when it came from another page.
export function ghostText(buttons: readonly DragButton[], source: number, copy: boolean): string {
  const b = buttons.find((x) => x.index === source);
  return `${copy ? 'Copy: ' : ''}${b ? b.name : 'Clip'}`;
}

// What a mouse-up does with the drag state.
export type DropPlan =
  | { kind: 'none' }
  | { kind: 'swap'; from: number; to: number }
  | { kind: 'paste_action'; from: number; to: number }
  | { kind: 'ask_paste'; from: number; to: number; duration_secs: number | null };

export function planDrop(
  locked: boolean,
  source: number | null,
  target: number | null,
  copy: boolean,
  buttons: readonly DragButton[],
): DropPlan {
  if (locked || source === null || target === null || source === target) return { kind: 'none' };
  if (!copy) return { kind: 'swap', from: source, to: target };
  const b = buttons.find((x) => x.index === source);
  if (b && b.button_function !== 'clip') return { kind: 'paste_action', from: source, to: target };
  return { kind: 'ask_paste', from: source, to: target, duration_secs: b ? b.duration_secs : null };
}

// The drop target a card's hover gives: none over the dragged card itself.
export const hoverTarget = (source: number | null, index: number): number | null =>
  source !== null && source !== index ? index : null;

// The card under the pointer: the slot of the nearest card around `target` inside `grid`, and
// whether that card is reserved; null over no card (a gap, the page bar, the ghost's page).
export function cardUnder(target: EventTarget | null, grid: Element | null): { slot: number; reserved: boolean } | null {
  const el = target instanceof Element ? target.closest('[data-slot]') : null;
  if (!el || !grid || !grid.contains(el)) return null;
  const slot = Number(el.getAttribute('data-slot'));
  if (!Number.isInteger(slot) || slot < 0) return null;
  return { slot, reserved: el.getAttribute('data-reserved') === 'true' };
}

// Whether the main button is still down during a move. A move with it up means its release
// never reached the page (let go outside the window while another program had the focus).
export const primaryHeld = (e: Pick<MouseEvent, 'buttons'>) => (e.buttons & 1) !== 0;

// What a drag's pointer is over: the event's element inside the window, nothing outside it (a
// browser may still aim the moves and the release of a press begun in the page at the element
// the pointer last crossed).
export function releaseTarget(e: Pick<MouseEvent, 'clientX' | 'clientY' | 'target'>): EventTarget | null {
  const w = typeof window !== 'undefined' ? window : null;
  if (w && (e.clientX < 0 || e.clientY < 0 || e.clientX >= w.innerWidth || e.clientY >= w.innerHeight)) return null;
  return e.target;
}

export const EDGE_DELAY_MS = 500;
export type EdgeZone = '' | 'prev' | 'next';

// Whether an edge button may arm: only during a drag and when its neighbouring page exists.
export function edgeArms(zone: 'prev' | 'next', dragging: boolean, current: number, total: number): boolean {
  if (!dragging) return false;
  return zone === 'prev' ? current !== 0 : current + 1 < total;
}
