// The Editor tab's waveform arithmetic: peak reduction, the SVG text, the visible window under
// zoom and scroll, and the mapping between pointer pixels, times and overlay percentages.
import { fixed } from '../view_format';

const f32 = Math.fround;

// Peak magnitudes of `values` in exactly `bins` bins, each 0..1 (the program's own reduction:
// bin i covers floor(i × r) .. floor((i + 1) × r) with r = n ÷ bins in single precision).
export function splitIntoBins(values: ArrayLike<number>, bins: number): number[] {
  if (bins <= 0) return [];
  const n = values.length;
  if (n === 0) return new Array<number>(bins).fill(0);
  const out = new Array<number>(bins);
  if (bins < n) {
    const step = f32(n / bins);
    for (let i = 0; i < bins; i++) {
      const start = Math.max(0, Math.trunc(f32(i * step)));
      let end = Math.max(0, Math.trunc(f32((i + 1) * step)));
      if (end > n) end = n;
      if (end < start + 1) end = start + 1;
      let peak = 0;
      for (let k = start; k < end && k < n; k++) {
        const a = Math.abs(values[k]);
        if (a > peak) peak = a;
      }
      out[i] = Math.min(peak, 1);
    }
    return out;
  }
  for (let i = 0; i < bins; i++) out[i] = i < n ? Math.min(Math.abs(values[i]) || 0, 1) : 0;
  return out;
}

// The number of peaks the dialog asks for: 200 a second, 128 to 65536.
export function displayBinCount(durationSecs: number): number {
  const d = durationSecs > 0 ? durationSecs : 0;
  return Math.min(Math.max(Math.ceil(f32(f32(d) * 200)), 128), 65536);
}

// The timeline's length in seconds (at least 0.1) and the highest zoom (2 per second, at least 1).
export const timelineLength = (d: number | null) => Math.max(Math.max(d ?? 0, 0), 0.1);
export function maxZoom(d: number | null): number {
  const z = Math.ceil(Math.max(d ?? 0, 0) * 2);
  return Number.isFinite(z) ? Math.max(z, 1) : Number.MAX_SAFE_INTEGER;
}

export const effectiveZoom = (zoom: number, max: number) => Math.min(Math.max(zoom, 1), max);

// The part of the peaks in view: start and end indices and the count shown.
export function visibleWindow(n: number, zoom: number, max: number, scroll: number) {
  const z = effectiveZoom(zoom, max);
  let v = n === 0 ? 0 : Math.ceil(f32(n / z));
  if (v === 0) v = n;
  const s = Math.min(scroll, Math.max(n - v, 0));
  const e = Math.min(s + v, n);
  return { zoom: z, visible: v, start: s, end: e, maxScroll: Math.max(n - v, 0) };
}

// The drawing of the window: at most two points per pixel of the timeline.
export function drawWindow(peaks: readonly number[], zoom: number, max: number, scroll: number, widthPx: number): string {
  const w = visibleWindow(peaks.length, zoom, max, scroll);
  if (w.start >= w.end) return '';
  let slice = peaks.slice(w.start, w.end);
  const px = Math.trunc(Math.max(widthPx, 1));
  if (2 * px < slice.length) slice = splitIntoBins(slice, 2 * px);
  return buildWaveformSvg(slice);
}

const W = 1000;
const H = 260;
const C = 130;
const AMP = 119.6;
const two = (v: number) => fixed(v, 2);

// The SVG image of a peak list; the empty text for none.
export function buildWaveformSvg(peaks: readonly number[]): string {
  const n = peaks.length;
  if (n === 0) return '';
  const xs = (i: number) => two(n >= 2 ? (i / (n - 1)) * W : 0);
  const amp = (p: number) => Math.min(Math.max(p, 0), 1) * AMP;
  const tops: string[] = new Array(n);
  const bottoms: string[] = new Array(n);
  for (let i = 0; i < n; i++) {
    const a = amp(peaks[i]);
    const x = xs(i);
    tops[i] = `${x} ${two(C - a)} `;
    bottoms[i] = `${x} ${two(C + a)} `;
  }
  let outline = `M ${tops[0]}`;
  for (let i = 1; i < n; i++) outline += `L ${tops[i]}`;
  let fill = `M 0 ${two(C)} `;
  for (let i = 0; i < n; i++) fill += `L ${tops[i]}`;
  for (let i = n - 1; i >= 0; i--) fill += `L ${bottoms[i]}`;
  fill += 'Z';
  return [
    `<svg viewBox="0 0 ${W} ${H}" xmlns="http://www.w3.org/2000/svg" preserveAspectRatio="none" style="width:100%;height:100%;display:block;">`,
    '<defs>',
    '<linearGradient id="wfFill" x1="0" y1="0" x2="0" y2="1">',
    '<stop offset="0%" stop-color="rgba(126,169,255,0.95)"/>',
    '<stop offset="100%" stop-color="rgba(86,109,228,0.9)"/>',
    '</linearGradient>',
    '</defs>',
    `<rect x="0" y="0" width="${W}" height="${H}" fill="rgba(16,19,35,0.20)"/>`,
    `<path d="${fill}" fill="url(#wfFill)" opacity="0.92"/>`,
    `<path d="${outline}" fill="none" stroke="rgba(224,237,255,0.72)" stroke-width="1"/>`,
    `<line x1="0" y1="${two(C)}" x2="${W}" y2="${two(C)}" stroke="rgba(201,214,255,0.28)" stroke-width="0.8"/>`,
    '</svg>',
  ].join('\n');
}

// The window in seconds: where it starts and ends in the clip.
export function viewSpan(n: number, start: number, end: number, d: number) {
  const viewStart = n === 0 ? 0 : (start / n) * d;
  const viewEnd = n === 0 ? d : (end / n) * d;
  return { viewStart, viewEnd, span: Math.max(viewEnd - viewStart, 0.001) };
}

// A time as a percentage of the window, 0..100.
export const percentOf = (t: number, viewStart: number, span: number) => Math.min(Math.max((t - viewStart) / span, 0), 1) * 100;

// The time under a pointer: the timeline's 10 px padding and 1 px border are outside the image.
export function pointerTime(x: number, left: number, width: number, viewStart: number, viewEnd: number): number {
  const f = Math.min(Math.max((x - (left + 11)) / Math.max(width - 22, 1), 0), 1);
  return viewStart + (viewEnd - viewStart) * f;
}

// The shortest decimal text that reads back as the same single-precision number (50 as "50",
// 12.5 as "12.5").
export function f32Text(v: number): string {
  const x = f32(v);
  if (!Number.isFinite(x)) return '0';
  if (x === 0) return '0';
  for (let p = 1; p <= 9; p++) {
    const t = x.toPrecision(p);
    if (f32(Number(t)) === x) return String(Number(t));
  }
  return String(x);
}

// Zooming in (doubling, up to the highest) or out (halving, at least 1), keeping the play
// position at its place in the window; null when nothing changes.
export function zoomStep(
  dir: 'in' | 'out',
  zoom: number,
  max: number,
  scroll: number,
  n: number,
  d: number,
  play: number,
): { zoom: number; scroll: number } | null {
  const w = visibleWindow(n, zoom, max, scroll);
  const next = dir === 'in' ? Math.min(2 * w.zoom, max) : Math.max(Math.floor(w.zoom / 2), 1);
  if (next === w.zoom || n === 0 || !(d > 0)) return null;
  const c = Math.floor((play / d) * n);
  const r = w.visible === 0 ? 0 : Math.max(c - w.start, 0) / w.visible;
  const nv = Math.ceil(n / next);
  return { zoom: next, scroll: Math.min(Math.max(n - nv, 0), Math.max(c - Math.floor(r * nv), 0)) };
}

// The scroll that keeps a playing preview in view: the window jumps when the position leaves
// it or enters its last tenth, leaving the position a fifth from the left; null to stay.
export function followScroll(elapsed: number, length: number, d: number, n: number, zoom: number, max: number, scroll: number): number | null {
  if (!(n > 0) || !(d > 0)) return null;
  const m = Math.floor((Math.min(Math.max(elapsed, 0), length) / d) * n);
  const v = Math.max(Math.ceil(n / effectiveZoom(zoom, max)), 1);
  const limit = Math.max(Math.min(n, scroll + v) - Math.floor(v / 10), 0);
  if (m < scroll || m >= limit) return Math.min(Math.max(n - v, 0), Math.max(m - Math.floor(v / 5), 0));
  return null;
}
