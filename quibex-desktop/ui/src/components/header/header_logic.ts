// The window header's rules, kept apart from its markup: the layout choice, the clock's text
// and colours, the lock-out cycle and looks, the status pills and the toggles.
import type { Choice } from '../../bridge';
import type { UiState } from '../../ui_state';

// Lock-out is on for every mode text but exactly "NoLockOut" (an empty text counts as on).
export const lockOutActive = (mode: string): boolean => mode !== 'NoLockOut';

// The request fields that close every open right-click menu, written together with the change
// that follows them.
export const NO_CONTEXT_MENUS = { context_menu: null, cart_context_menu: null, output_context_menu: null } as const;

// ---- the project summary as the header reads it ---------------------------------------------

export interface CustomLayoutInfo {
  name: string;
  cols: number;
  rows: number;
}

export interface HeaderSession {
  project_name: string;
  ui_orientation: string;
  monitor_is_portrait: boolean;
  timecode_display: string;
  timecode_faulty: boolean;
  timecode_source: string;
  timecode_effective_source: string;
  timecode_color_hex: string;
  ltc_locked: boolean;
  layout: string;
  custom_layouts: CustomLayoutInfo[];
  active_custom_layout: number;
}

const text = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : fallback);
const flag = (v: unknown): boolean => v === true;
const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? Math.floor(v) : 0);

// The fields of `session_info` that the header and the menu bar use; an absent or mistyped
// field reads as its empty value, so a partial snapshot never breaks the header.
export function readSession(raw: unknown): HeaderSession {
  const s = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  const layouts = Array.isArray(s.custom_layouts) ? s.custom_layouts : [];
  return {
    project_name: text(s.project_name),
    ui_orientation: text(s.ui_orientation),
    monitor_is_portrait: flag(s.monitor_is_portrait),
    timecode_display: text(s.timecode_display),
    timecode_faulty: flag(s.timecode_faulty),
    timecode_source: text(s.timecode_source),
    timecode_effective_source: text(s.timecode_effective_source),
    timecode_color_hex: text(s.timecode_color_hex),
    ltc_locked: flag(s.ltc_locked),
    layout: text(s.layout),
    custom_layouts: layouts
      .filter((l): l is Record<string, unknown> => !!l && typeof l === 'object')
      .map((l) => ({ name: text(l.name), cols: count(l.cols), rows: count(l.rows) })),
    active_custom_layout: count(s.active_custom_layout),
  };
}

// ---- header bar ------------------------------------------------------------------------------

export function headerIsPortrait(ui_orientation: string, monitor_is_portrait: boolean): boolean {
  return ui_orientation === 'Portrait' || (ui_orientation === 'Auto' && monitor_is_portrait);
}

// The header stays above every menu, panel, backdrop and banner (and the full lock-out's shield):
// Stop All, the clock and the lock-out take one click whatever is open. Only the closing screen
// and the page's "program stopped" notice lie above it. Dialogs keep their cards below its band
// (the backdrops' top padding, --qx-header-bottom).
export const HEADER_Z = 950;
// The header's band in the window, as the header measures it (0 before it is drawn).
export const HEADER_TOP = 'var(--qx-header-top, 0px)';
export const HEADER_BOTTOM = 'var(--qx-header-bottom, 0px)';

// Writes the header's band into the document's style, where backdrops and menus read it.
export function publishHeaderBand(el: Element | null) {
  if (!el || typeof document === 'undefined') return;
  const r = el.getBoundingClientRect();
  const root = document.documentElement.style;
  root.setProperty('--qx-header-top', `${Math.max(0, Math.round(r.top))}px`);
  root.setProperty('--qx-header-bottom', `${Math.max(0, Math.round(r.bottom))}px`);
}

// Calls `again` whenever `el` changes size or the window is resized; returns the call that stops.
export function followSize(el: Element, again: () => void): () => void {
  const seen = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(again);
  seen?.observe(el);
  window.addEventListener('resize', again);
  return () => {
    seen?.disconnect();
    window.removeEventListener('resize', again);
  };
}

export function headerBarStyle(portrait: boolean, _lock_out_mode: string): string {
  const z = String(HEADER_Z);
  const [d, h, p] = portrait ? ['column', '96px', '0'] : ['row', '52px', '0 16px'];
  return `position:relative;z-index:${z};display:flex;flex-direction:${d};height:${h};padding:${p};box-sizing:border-box;background:#111113;border-bottom:1px solid rgba(255,255,255,0.08);flex-shrink:0;`;
}

// The landscape bar as three columns: the clock stays in the middle while both sides have
// room and moves aside rather than overlapping the header buttons when they need more; the
// left side (the project name) gives way first.
export const LANDSCAPE_COLUMNS = 'display:grid;grid-template-columns:minmax(0,1fr) auto minmax(max-content,1fr);align-items:center;column-gap:12px;';

// ---- timecode clock --------------------------------------------------------------------------

// "12:34:56.78" → main "12:34:56", fraction "78"; null when the text has no dot.
export function splitTimecode(display: string): { main: string; fraction: string } | null {
  const dot = display.indexOf('.');
  if (dot < 0) return null;
  return { main: display.slice(0, dot), fraction: display.slice(dot + 1) };
}

export interface ClockColourInput {
  timecode_faulty: boolean;
  timecode_source: string;
  ltc_locked: boolean;
  timecode_color_hex: string;
}

// The clock and label colours; the LTC rules look at the chosen source, not the one in use.
export function clockColours(c: ClockColourInput): { clock: string; label: string } {
  if (c.timecode_faulty) return { clock: '#ff3b30', label: '#ef4444' };
  if (c.timecode_source === 'LTC')
    return c.ltc_locked ? { clock: '#22c55e', label: '#22c55e' } : { clock: '#ff3b30', label: '#ef4444' };
  return { clock: c.timecode_color_hex, label: '#8a8f99' };
}

export const clockTimeStyle = (c: string): string =>
  `font-size:24px;line-height:1;color:${c};letter-spacing:0.01em;font-variant-numeric:tabular-nums;text-shadow:0 0 12px color-mix(in srgb, ${c} 42%, transparent);display:inline-flex;align-items:center;`;

// The unlit segments drawn behind the clock's figures: the same look without the glow, faint.
export const clockSegmentsStyle = (c: string): string =>
  `font-size:24px;line-height:1;color:${c};opacity:0.1;letter-spacing:0.01em;font-variant-numeric:tabular-nums;display:inline-flex;align-items:center;pointer-events:none;`;

// The clock's text with every figure lit in full (an 8), for the unlit segments behind it.
export const unlitSegments = (display: string): string => display.replace(/[0-9]/g, '8');

export const clockLabelStyle = (s: string): string => `font-size:10px;font-weight:700;letter-spacing:0.08em;color:${s};`;

// ---- lock-out button -------------------------------------------------------------------------

// NoLockOut → PartialLockOut → FullLockOut → NoLockOut; any unknown text starts the cycle.
export function nextLockOutMode(mode: string): Choice<'set_lock_out_mode', 'mode'> {
  if (mode === 'FullLockOut') return 'NoLockOut';
  if (mode === 'PartialLockOut') return 'FullLockOut';
  return 'PartialLockOut';
}

export interface ButtonLook {
  icon: string;
  background: string;
  border: string;
  color: string;
  title: string;
}

export function lockOutLook(mode: string): ButtonLook {
  if (mode === 'NoLockOut')
    return {
      icon: 'lock_open',
      background: 'rgba(255,255,255,0.05)',
      border: '1px solid rgba(255,255,255,0.09)',
      color: '#606068',
      title: 'Lock Out — click to cycle modes',
    };
  if (mode === 'FullLockOut')
    return {
      icon: 'lock',
      background: 'rgba(220,50,50,0.18)',
      border: '1px solid rgba(220,50,50,0.38)',
      color: '#e05050',
      title: 'Full Lock Out — click to unlock',
    };
  return {
    icon: 'lock',
    background: 'rgba(249,115,22,0.18)',
    border: '1px solid rgba(249,115,22,0.38)',
    color: '#fb923c',
    title: 'Partial Lock Out — click to unlock',
  };
}

export const lockOutButtonStyle = (l: ButtonLook): string =>
  `width:32px;height:32px;display:flex;align-items:center;justify-content:center;border-radius:8px;background:${l.background};border:${l.border};color:${l.color};cursor:pointer;`;

// ---- toggles ---------------------------------------------------------------------------------

export function toggleStyle(on: boolean): string {
  const [bg, border, color] = on
    ? ['rgba(20,184,166,0.15)', 'rgba(20,184,166,0.40)', '#2dd4bf']
    : ['rgba(255,255,255,0.05)', 'rgba(255,255,255,0.09)', '#606068'];
  return `display:flex;align-items:center;gap:6px;border-radius:8px;height:32px;padding:0 11px;font-size:12px;font-weight:500;background:${bg};border:1px solid ${border};color:${color};cursor:pointer;`;
}

// The master stop: the toggles' shape in the danger colours, so that it reads as the one red
// control of the header.
export const STOP_ALL_STYLE =
  'display:flex;align-items:center;gap:6px;border-radius:8px;height:32px;padding:0 11px;font-size:12px;font-weight:500;background:rgba(220,50,50,0.18);border:1px solid rgba(220,50,50,0.38);color:#e05050;cursor:pointer;';

export type HeaderToggle = 'live' | 'playlist' | 'gangs';

// A toggle's click: Live and Gangs close the right-click menus with the same write, Playlist
// leaves them open. Under lock-out nothing changes (null).
export function toggleWrite(s: UiState, which: HeaderToggle, lockedOut: boolean): Partial<UiState> | null {
  if (lockedOut) return null;
  if (which === 'live') return { ...NO_CONTEXT_MENUS, show_live_output: !s.show_live_output };
  if (which === 'gangs') return { ...NO_CONTEXT_MENUS, show_gang_editor: !s.show_gang_editor };
  return { show_playlist_panel: !s.show_playlist_panel };
}

// ---- status pills ----------------------------------------------------------------------------

export interface AiSplitStatus {
  running: boolean;
  percent: number;
  queued: number;
}

export interface ConversionStatus {
  converting: boolean;
  queue_length: number;
  percent: number;
}

// The separation queue's status as the program sends it.
export function readAiSplitStatus(raw: unknown): AiSplitStatus {
  const s = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  return { running: flag(s.is_running), percent: count(s.progress_percent), queued: count(s.queued_count) };
}

// The import-conversion queue's status as the program sends it.
export function readConversionStatus(raw: unknown): ConversionStatus {
  const s = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  return { converting: flag(s.is_converting), queue_length: count(s.queued_count), percent: count(s.progress_percent) };
}

export const stemWorkActive = (a: AiSplitStatus): boolean => a.running || a.queued > 0;

export const stemPillText = (a: AiSplitStatus): string => `Stem ${a.percent}%${a.queued > 0 ? ` +${a.queued}` : ''}`;

export const stemPillClass = (running: boolean, fading: boolean): string =>
  `${running && !fading ? 'progress-pulse' : ''} ${fading ? 'progress-fade' : ''}`;

export const conversionPillVisible = (c: ConversionStatus): boolean => c.converting || c.queue_length > 0;

// The Stem pill's show-and-hide step for a change of the work flag: the new visible and fading
// values, and whether the 500 ms fade-out starts now.
export function stemPillStep(
  active: boolean,
  visible: boolean,
  fading: boolean,
): { visible: boolean; fading: boolean; startFade: boolean } {
  if (active) return { visible: true, fading: false, startFade: false };
  if (!visible || fading) return { visible, fading, startFade: false };
  return { visible: true, fading: true, startFade: true };
}

const PILL_BASE = 'display:flex;align-items:center;gap:6px;height:32px;padding:0 11px;border-radius:8px;';
const PILL_TAIL = 'font-size:12px;font-weight:600;';
const BLUE = 'background:rgba(59,130,246,0.15);border:1px solid rgba(59,130,246,0.40);color:#93c5fd;';
const TEAL = 'background:rgba(20,184,166,0.15);border:1px solid rgba(20,184,166,0.40);color:#5eead4;';

export const STEM_PILL_STYLE = `${PILL_BASE}${TEAL}${PILL_TAIL}cursor:pointer;`;
export const EXPORT_PILL_STYLE = `${PILL_BASE}${BLUE}${PILL_TAIL}pointer-events:none;`;
export const IMPORT_PILL_STYLE = EXPORT_PILL_STYLE;
export const CONVERT_PILL_STYLE = `${PILL_BASE}${TEAL}${PILL_TAIL}pointer-events:none;`;

export function streamDeckSquare(connected: boolean): { style: string; title: string } {
  const [bg, border, color, title] = connected
    ? ['rgba(20,184,166,0.12)', 'rgba(20,184,166,0.30)', '#2dd4bf', 'Stream Deck connected']
    : ['rgba(255,255,255,0.04)', 'rgba(255,255,255,0.07)', '#44444a', 'Stream Deck disconnected'];
  return {
    style: `width:32px;height:32px;display:flex;align-items:center;justify-content:center;border-radius:8px;background:${bg};border:1px solid ${border};color:${color};`,
    title,
  };
}
