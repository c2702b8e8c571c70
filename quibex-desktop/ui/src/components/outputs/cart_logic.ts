// The texts and layout of the cart strip and the live output view as plain functions.
import { durationText, fixed, fmtTimeShort, outputColour, type CartStatus, type Rgb } from '../view_format';

export interface StripLayout {
  rows: number;
  cols: number;
  style: string;
}

export const EMPTY_STRIP_STYLE = 'height:68px;background:#111113;border-top:1px solid rgba(255,255,255,0.07);flex-shrink:0;';

// One row up to six outputs; from seven on two rows, or three on a portrait screen.
export function stripLayout(n: number, orientation: string, monitorPortrait: boolean): StripLayout {
  let rows = 1;
  if (n >= 7) rows = orientation === 'Auto' ? (monitorPortrait ? 3 : 2) : orientation === 'Portrait' ? 3 : 2;
  const cols = Math.ceil(n / rows);
  const height = 64 * rows + 4;
  return {
    rows,
    cols,
    style: `height:${height}px;padding:6px 10px;background:#111113;border-top:1px solid rgba(255,255,255,0.07);display:grid;grid-template-columns:repeat(${cols},1fr);grid-template-rows:repeat(${rows},56px);gap:8px;flex-shrink:0;`,
  };
}

// Progress in percent with one decimal: elapsed over a known positive duration, at most 100.
export function progressText(elapsed: number, duration: number | null, active = true): string {
  if (!active || duration === null || !(duration > 0)) return fixed(0, 1);
  // In 32-bit arithmetic, as the times themselves.
  const p = Math.min(Math.fround(Math.fround(Math.fround(elapsed) / Math.fround(duration)) * 100), 100);
  return fixed(Number.isFinite(p) ? p : 0, 1);
}

const hasText = (s: string | null | undefined) => s != null && s.trim() !== '';

// The time line of a playing output: the countdown, with the loop phase before it.
export function phaseText(cart: Pick<CartStatus, 'phase_label' | 'phase_countdown_secs' | 'loop_label'>, resolution: number): string {
  if (cart.phase_countdown_secs == null) return cart.phase_label;
  const t = durationText(cart.phase_countdown_secs, resolution);
  const s = cart.loop_label != null ? ` ${cart.loop_label}` : '';
  if (cart.phase_label === 'Time to Loop') return `TTL${s} · ${t}`;
  if (cart.phase_label.startsWith('IN LOOP')) return `LOOP${s} · ${t}`;
  if (cart.phase_label.startsWith('Exiting Loop')) return `OUT${s} · ${t}`;
  return t;
}

export const phaseColour = (cart: Pick<CartStatus, 'in_loop' | 'is_warning'>) =>
  cart.in_loop ? '#facc15' : cart.is_warning ? '#d05d28' : 'rgba(255,255,255,0.85)';

export function idleText(description: string): string {
  return hasText(description) ? description : 'Empty';
}

export function playlistTitle(cart: Pick<CartStatus, 'playlist_name' | 'current_track_name'>): string {
  if (cart.playlist_name == null) return '';
  return cart.current_track_name != null ? `${cart.playlist_name} | ${cart.current_track_name}` : cart.playlist_name;
}

export function playlistLine(cart: CartStatus, resolution: number): string {
  if (cart.track_number == null || cart.track_total == null) return '';
  const remaining = cart.playlist_remaining_secs != null ? durationText(cart.playlist_remaining_secs, resolution) : '--:--';
  return `${durationText(cart.elapsed_secs, resolution)} | ${remaining}  (Track ${cart.track_number}/${cart.track_total})`;
}

export function cellTooltip(cart: CartStatus, resolution: number): string {
  if (!cart.is_active)
    return hasText(cart.description) ? `Output ${cart.letter} — ${cart.description}` : `Output ${cart.letter} — empty`;
  const parts = [`Output ${cart.letter}`];
  if (hasText(cart.description)) parts.push(cart.description);
  if (cart.button_name !== '') parts.push(cart.button_name);
  if (cart.duration_secs != null && !cart.is_playlist) parts.push(durationText(cart.duration_secs, resolution));
  if (cart.in_loop) parts.push('Loop');
  if (cart.loop_label != null) parts.push(`Loop: ${cart.loop_label}`);
  return parts.join(' • ');
}

export const cellColour = (letter: string): Rgb => outputColour(letter);

// ---- live output view -----------------------------------------------------------------------

// The view's grid: up to six outputs side by side, more in two rows. The columns and rows share
// the view's whole width and height, so every output is inside the window whatever its size.
export function outputGridColumns(n: number): { cols: number; rows: number } {
  return n < 7 ? { cols: Math.max(n, 1), rows: 1 } : { cols: Math.ceil(n / 2), rows: 2 };
}

export function channelLabels(n: number): string[] {
  const table: Record<number, string[]> = {
    1: ['L'],
    2: ['L', 'R'],
    3: ['L', 'R', 'C'],
    4: ['L', 'R', 'LS', 'RS'],
    5: ['L', 'R', 'C', 'LS', 'RS'],
  };
  if (n <= 0) return [];
  if (n <= 5) return table[n];
  return ['L', 'R', 'C', 'LFE', 'LS', ...Array.from({ length: n - 5 }, () => 'RS')];
}

// The lit share of a meter: linear in decibels from -60 dBFS (empty) to 0 dBFS (full).
export function meterFill(level: number): number {
  if (!(level > 0.0001)) return 0;
  const d = 20 * Math.log10(level);
  if (d <= -60) return 0;
  return Math.min(Math.max(((d + 60) / 60) * 100, 0), 100);
}

// The unlit cover from the top, written with one decimal.
export const meterCover = (level: number) => fixed(Math.min(Math.max(100 - meterFill(level), 0), 100), 1);

const NO_LOUDNESS = (v: number | null | undefined): v is null | undefined => v == null || !Number.isFinite(v) || v <= -70;

// The loudness pill's colour from the integrated loudness, "#rrggbb".
export function lufsColour(integrated: number | null | undefined): string {
  let c: [number, number, number];
  const i = integrated as number;
  const t = (x: number) => Math.min(Math.max(x, 0), 1);
  if (NO_LOUDNESS(integrated)) c = [107, 114, 128];
  else if (i < -26) c = [34, 197, 94];
  else if (i < -22) {
    const k = t((i + 26) * 0.25);
    c = [34 + 211 * k, 197 - 39 * k, 94 - 83 * k];
  } else if (i < -16) c = [245, 158, 11];
  else if (i < -12) {
    const k = t((i + 16) * 0.25);
    c = [245 - 6 * k, 158 - 90 * k, 11 + 57 * k];
  } else c = [239, 68, 68];
  return `#${c.map((v) => Math.trunc(Math.min(Math.max(v, 0), 255)).toString(16).padStart(2, '0')).join('')}`;
}

export const lufsValue = (v: number | null | undefined) => (NO_LOUDNESS(v) ? '-∞' : fixed(v, 1));

export function lufsTooltip(m: number | null | undefined, i: number | null | undefined): string {
  const unit = (v: number | null | undefined) => `${lufsValue(v)} LUFS`;
  return `EBU R128 loudness — momentary (400 ms): ${unit(m)}, integrated (gated, resets after 3 s silence): ${unit(i)}`;
}

// A playing instance's time text in the live output view.
export function cartCardTime(cart: CartStatus): string {
  if (cart.is_playlist)
    return `${fmtTimeShort(cart.elapsed_secs)} | remaining ${cart.playlist_remaining_secs != null ? fmtTimeShort(cart.playlist_remaining_secs) : '--:--'}`;
  return `${fmtTimeShort(cart.elapsed_secs)} / ${cart.duration_secs != null ? fmtTimeShort(cart.duration_secs) : '--:--'}`;
}

export const cartCardTimeColour = (cart: CartStatus) =>
  cart.is_paused ? '#facc15' : cart.is_warning ? '#d05d28' : cart.in_loop ? '#2dd4bf' : 'rgba(255,255,255,0.75)';

// The output context menu's size set.
export function outputMenuSizes(large: boolean) {
  return large
    ? { w: 200, h: 76, padding: '10px 14px', font: '14px', icon: '18px' }
    : { w: 160, h: 60, padding: '6px 12px', font: '12px', icon: '14px' };
}

export const menuPosition = (x: number, y: number, w: number, h: number) =>
  `left:max(8px,min(${x}px,calc(100vw - ${w}px - 8px)));top:max(8px,min(${y}px,calc(100vh - ${h}px - 8px)));`;
