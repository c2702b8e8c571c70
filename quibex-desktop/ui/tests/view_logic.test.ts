import { describe, expect, it } from 'vitest';
import {
  cellTooltip,
  channelLabels,
  cartCardTime,
  lufsColour,
  lufsTooltip,
  lufsValue,
  menuPosition,
  meterCover,
  outputGridColumns,
  outputMenuSizes,
  phaseColour,
  phaseText,
  playlistLine,
  progressText,
  stripLayout,
} from '../src/components/outputs/cart_logic';
import { fallbackSizes } from '../src/components/grid/grid_sizing_fallback';
import {
  arrowStyle,
  edgeArms,
  ghostText,
  gridLines,
  gridShape,
  gridSizing,
  planDrop,
  showPageBar,
} from '../src/components/grid/grid_logic';
import {
  fixed,
  fmtTimeShort,
  formatDurationMillis,
  outputColour,
  playlistRemainingText,
  sameRecord,
  sessionView,
} from '../src/components/view_format';
import { cart } from './view_fixtures';

describe('number and time texts', () => {
  it('rounds an exact tie to even, as printf does', () => {
    const cases: [number, number, string][] = [
      [1.25, 1, '1.2'],
      [1.35, 1, '1.4'], // 1.35 lies above the tie in binary
      [0.125, 2, '0.12'],
      [2.5, 0, '2'],
      [3.5, 0, '4'],
      [89.97, 1, '90.0'],
      [-0.04, 1, '-0.0'.replace('-', '')],
      [-23.45, 1, '-23.4'], // -23.45 lies below the tie in binary
      [100, 1, '100.0'],
    ];
    for (const [v, d, text] of cases) expect(fixed(v, d), `${v}`).toBe(text);
  });

  it('writes short times, with hours from one hour on and dashes for no time', () => {
    const cases: [number | null, string][] = [
      [59.9, '00:59'],
      [3600, '01:00:00'],
      [307, '05:07'],
      [3723, '01:02:03'],
      [-0, '00:00'],
      [-1, '--:--'],
      [Number.NaN, '--:--'],
      [Number.POSITIVE_INFINITY, '--:--'],
      [null, '--:--'],
    ];
    for (const [v, text] of cases) expect(fmtTimeShort(v), `${v}`).toBe(text);
  });

  it('writes durations and playlist remaining times at each resolution', () => {
    expect(formatDurationMillis(83500, 0)).toBe('01:23.500');
    expect(formatDurationMillis(83500, 1)).toBe('01:23.50');
    expect(formatDurationMillis(83500, 2)).toBe('01:23.5');
    expect(formatDurationMillis(3723456, 0)).toBe('62:03.456'); // minutes are not capped
    const t = 3723.456;
    expect(playlistRemainingText(t, 0)).toBe('01:02:03.456');
    expect(playlistRemainingText(t, 1)).toBe('01:02:03.45');
    expect(playlistRemainingText(t, 2)).toBe('01:02:03.4');
    expect(playlistRemainingText(59, 2)).toBe('00:59.0');
    expect(playlistRemainingText(-3, 0)).toBe('00:00.000');
  });

  it('gives each output letter its colour and grey to anything else', () => {
    expect(outputColour('A')).toEqual([230, 82, 82]);
    expect(outputColour('L')).toEqual([6, 182, 212]);
    for (const other of ['M', 'a', 'AB', '', 'toString']) expect(outputColour(other), other).toEqual([128, 128, 128]);
  });

  it('compares records field by field, NaN never equal', () => {
    expect(sameRecord(cart(), cart())).toBe(true);
    expect(sameRecord(cart(), cart({ elapsed_secs: 2 }))).toBe(false);
    expect(sameRecord({ v: -Infinity }, { v: -Infinity })).toBe(true);
    expect(sameRecord({ v: Number.NaN }, { v: Number.NaN })).toBe(false);
  });
});

describe('clip grid geometry and page bar', () => {
  const s = (over: Record<string, unknown>) => sessionView({ layout: 'Desktop', ...over });

  it('maps layout keys to columns and rows, clamping a custom grid to 1..12', () => {
    const cases: [Record<string, unknown>, number, number][] = [
      [{ layout: 'Desktop' }, 6, 3],
      [{ layout: 'Desktop43Portrait' }, 4, 6],
      [{ layout: 'StreamDeckPlusPortrait' }, 4, 2],
      [{ layout: 'desktop' }, 6, 3], // case-sensitive: unknown
      [{ layout: 'Custom', custom_layout_cols: 0, custom_layout_rows: 20 }, 1, 12],
      [{ layout: 'Custom', custom_layout_cols: 5, custom_layout_rows: 2 }, 5, 2],
    ];
    for (const [over, cols, rows] of cases) expect(gridShape(s(over)), JSON.stringify(over)).toEqual({ cols, rows });
  });

  it('sizes square cells, stretching only the columns when the clips fill the area', () => {
    const square = gridSizing(s({}));
    expect(square.style).toBe(
      'position:relative;display:grid;grid-template-columns:repeat(6,var(--cell-size, min(calc((100cqw - 40px) / 6), calc((100cqh - 16px) / 3))));grid-template-rows:repeat(3,var(--cell-size, min(calc((100cqw - 40px) / 6), calc((100cqh - 16px) / 3))));gap:8px;',
    );
    const fill = gridSizing(s({ clips_fill_area: true }));
    expect(fill.column).toBe('var(--cell-w, calc((100cqw - 40px) / 6))');
    expect(fill.cell).toBe(square.cell);
  });

  it('draws lines through the middle of the gaps and dots at their crossings', () => {
    const lines = gridLines(gridSizing(s({ layout: 'StreamDeckMini' }))); // 3 x 2
    expect(lines.map((l) => l.key)).toEqual(['v1', 'v2', 'h1', 'd1-1', 'd2-1']);
    expect(lines[1].style).toContain('left:calc(calc(2*(var(--cell-size, min(calc((100cqw - 16px) / 3), calc((100cqh - 8px) / 2)))) + 12px) - 1px);');
    expect(gridLines(gridSizing(s({ layout: 'Custom', custom_layout_cols: 1, custom_layout_rows: 4 }))).map((l) => l.key)).toEqual(['h1', 'h2', 'h3']);
    expect(gridLines(gridSizing(s({ layout: 'Custom', custom_layout_cols: 4, custom_layout_rows: 1 }))).map((l) => l.key)).toEqual(['v1', 'v2', 'v3']);
  });

  it('sizes the cells from the area box where container units are missing', () => {
    const attrs = (a: Record<string, string>) => (n: string) => a[n] ?? null;
    // 6 x 3 with gaps of 8 in 1000 x 500: width share 160, height share 161.33.
    expect(fallbackSizes(1000, 500, attrs({ 'data-cols': '6', 'data-rows': '3', 'data-gap': '8', 'data-fill': '0' }))).toEqual({ size: 160, width: null });
    expect(fallbackSizes(1000, 166, attrs({ 'data-cols': '6', 'data-rows': '3', 'data-gap': '8', 'data-fill': '1' }))).toEqual({ size: 50, width: 160 });
    // Missing or bad attributes read as 6, 3 and 8; a tiny area gives 0, never a negative size.
    expect(fallbackSizes(1000, 500, attrs({ 'data-cols': 'x' }))).toEqual({ size: 160, width: null });
    expect(fallbackSizes(10, 10, attrs({ 'data-fill': '1' }))).toEqual({ size: 0, width: 0 });
  });

  it('shows the page bar from two pages on, and on a single page for its add button', () => {
    expect(showPageBar(0, 1)).toBe(true);
    expect(showPageBar(0, 2)).toBe(true);
    expect(showPageBar(3, 1)).toBe(false); // a page past the end of a one-page project
    expect(arrowStyle(false, false)).toContain('background:rgba(255,255,255,0.07);');
    expect(arrowStyle(false, false)).toContain('opacity:0.3;');
    expect(arrowStyle(true, true)).toContain('conic-gradient(rgba(45,212,191,0.55) var(--p,0%)');
  });
});

describe('slot drag and drop rules', () => {
  const buttons = [
    { index: 18, name: 'Intro', button_function: 'clip', duration_secs: 12.5 },
    { index: 19, name: 'Stop All', button_function: 'stop_all', duration_secs: null },
  ];

  it('plans the drop from the drag state', () => {
    expect(planDrop(true, 18, 19, false, buttons)).toEqual({ kind: 'none' });
    expect(planDrop(false, 18, 18, false, buttons)).toEqual({ kind: 'none' });
    expect(planDrop(false, 18, null, true, buttons)).toEqual({ kind: 'none' });
    expect(planDrop(false, null, 3, false, buttons)).toEqual({ kind: 'none' });
    expect(planDrop(false, 18, 3, false, buttons)).toEqual({ kind: 'swap', from: 18, to: 3 });
    // A copy of an action slot is pasted at once; a clip asks through the paste options.
    expect(planDrop(false, 19, 3, true, buttons)).toEqual({ kind: 'paste_action', from: 19, to: 3 });
    expect(planDrop(false, 18, 3, true, buttons)).toEqual({ kind: 'ask_paste', from: 18, to: 3, duration_secs: 12.5 });
    // Dragged in from another page: no known duration, and treated as a clip.
    expect(planDrop(false, 2, 3, true, buttons)).toEqual({ kind: 'ask_paste', from: 2, to: 3, duration_secs: null });
  });

  it('labels the ghost with the source name or "Clip"', () => {
    expect(ghostText(buttons, 18, false)).toBe('Intro');
    expect(ghostText(buttons, 18, true)).toBe('Copy: Intro');
    expect(ghostText(buttons, 4, true)).toBe('Copy: Clip');
  });

  it('arms a page button only during a drag and when its page exists', () => {
    expect(edgeArms('prev', true, 0, 3)).toBe(false);
    expect(edgeArms('prev', true, 1, 3)).toBe(true);
    expect(edgeArms('next', true, 2, 3)).toBe(false);
    expect(edgeArms('next', true, 1, 3)).toBe(true);
    expect(edgeArms('next', false, 0, 3)).toBe(false);
  });
});

describe('cart strip', () => {
  it('lays out one row up to six outputs and two or three rows from seven', () => {
    const cases: [number, string, boolean, number, number, number][] = [
      [6, 'Portrait', true, 1, 6, 68],
      [7, 'Landscape', false, 2, 4, 132],
      [7, 'Auto', false, 2, 4, 132],
      [7, 'Auto', true, 3, 3, 196],
      [7, 'Portrait', false, 3, 3, 196],
      [12, 'Landscape', true, 2, 6, 132],
    ];
    for (const [n, o, p, rows, cols, h] of cases) {
      const l = stripLayout(n, o, p);
      expect([l.rows, l.cols], `${n} ${o} ${p}`).toEqual([rows, cols]);
      expect(l.style).toContain(`height:${h}px;`);
    }
  });

  it('fills the progress only for a known duration and caps it at 100', () => {
    expect(progressText(5, null)).toBe('0.0');
    expect(progressText(5, 0)).toBe('0.0');
    expect(progressText(30, 10)).toBe('100.0');
    expect(progressText(2.5, 10)).toBe('25.0');
    expect(progressText(2.5, 10, false)).toBe('0.0');
  });

  it('writes the loop phase before the countdown', () => {
    expect(phaseText(cart({ phase_label: 'IN LOOP (Bed)', loop_label: 'Bed', phase_countdown_secs: 3.2 }), 0)).toBe('LOOP Bed · 00:03.200');
    expect(phaseText(cart({ phase_label: 'Exiting Loop', loop_label: 'Bed', phase_countdown_secs: 3.2 }), 2)).toBe('OUT Bed · 00:03.2');
    expect(phaseText(cart({ phase_label: 'Time to Loop', phase_countdown_secs: 61 }), 1)).toBe('TTL · 01:01.00');
    expect(phaseText(cart({ phase_label: '', phase_countdown_secs: -2 }), 0)).toBe('00:00.000');
    expect(phaseText(cart({ phase_label: 'Idle', phase_countdown_secs: null }), 0)).toBe('Idle');
    expect(phaseColour(cart({ in_loop: true, is_warning: true }))).toBe('#facc15');
    expect(phaseColour(cart({ is_warning: true }))).toBe('#d05d28');
  });

  it('tells the output, description and clip in the tooltip', () => {
    expect(cellTooltip(cart({ is_active: false, description: '   ' }), 0)).toBe('Output A — empty');
    expect(cellTooltip(cart({ is_active: false, description: 'Studio' }), 0)).toBe('Output A — Studio');
    expect(cellTooltip(cart({ description: 'Studio', in_loop: true, loop_label: 'Bed' }), 0)).toBe(
      'Output A • Studio • Intro • 00:10.000 • Loop • Loop: Bed',
    );
  });

  it('shows the playlist position only with track figures', () => {
    expect(playlistLine(cart({ is_playlist: true }), 0)).toBe('');
    expect(playlistLine(cart({ is_playlist: true, track_number: 2, track_total: 5, elapsed_secs: 1 }), 2)).toBe(
      '00:01.0 | --:--  (Track 2/5)',
    );
  });
});

describe('live output view', () => {
  it('spreads the columns by the output count', () => {
    expect(outputGridColumns(0)).toEqual({ cols: 1, rows: 1 });
    expect(outputGridColumns(6)).toEqual({ cols: 6, rows: 1 });
    expect(outputGridColumns(7)).toEqual({ cols: 4, rows: 2 });
    expect(outputGridColumns(12)).toEqual({ cols: 6, rows: 2 });
  });

  it('labels the channels by their count', () => {
    expect(channelLabels(2)).toEqual(['L', 'R']);
    expect(channelLabels(4)).toEqual(['L', 'R', 'LS', 'RS']);
    expect(channelLabels(8)).toEqual(['L', 'R', 'C', 'LFE', 'LS', 'RS', 'RS', 'RS']);
  });

  it('lights the meter linearly in decibels from -60 to 0 dBFS', () => {
    const cases: [number, string][] = [
      [0, '100.0'],
      [0.0001, '100.0'],
      [0.001, '100.0'], // -60 dBFS
      [1, '0.0'],
      [2, '0.0'],
      [0.5, '10.0'], // -6.02 dBFS: 89.97 % lit
      [Number.NaN, '100.0'],
    ];
    for (const [level, cover] of cases) expect(meterCover(level), `${level}`).toBe(cover);
  });

  it('colours the loudness pill by the integrated loudness', () => {
    const cases: [number | null, string][] = [
      // -23 lies inside the green-to-amber band (t = 0.75); amber is reached at -22.
      [-23, '#c0a71f'],
      [-22, '#f59e0b'],
      [-24, '#8bb134'],
      [-14, '#f27127'],
      [-70, '#6b7280'],
      [null, '#6b7280'],
      [-30, '#22c55e'],
      [-5, '#ef4444'],
    ];
    for (const [i, colour] of cases) expect(lufsColour(i), `${i}`).toBe(colour);
    expect(lufsValue(-70)).toBe('-∞');
    expect(lufsValue(-23.44)).toBe('-23.4');
    expect(lufsTooltip(-Infinity, -23)).toBe(
      'EBU R128 loudness — momentary (400 ms): -∞ LUFS, integrated (gated, resets after 3 s silence): -23.0 LUFS',
    );
  });

  it('writes a playing instance time, with dashes for what is unknown', () => {
    expect(cartCardTime(cart({ elapsed_secs: 65, duration_secs: null }))).toBe('01:05 / --:--');
    expect(cartCardTime(cart({ is_playlist: true, elapsed_secs: 3 }))).toBe('00:03 | remaining --:--');
  });

  it('keeps the output menu inside the window', () => {
    const n = outputMenuSizes(false);
    const l = outputMenuSizes(true);
    expect([n.w, n.h, l.w, l.h]).toEqual([160, 60, 200, 76]);
    expect(menuPosition(990, 690, n.w, n.h)).toBe('left:max(8px,min(990px,calc(100vw - 160px - 8px)));top:max(8px,min(690px,calc(100vh - 60px - 8px)));');
    expect(menuPosition(12.5, 3, l.w, l.h)).toBe('left:max(8px,min(12.5px,calc(100vw - 200px - 8px)));top:max(8px,min(3px,calc(100vh - 76px - 8px)));');
  });
});
