import { describe, expect, it } from 'vitest';
import {
  actionForKind,
  actionFromParameter,
  actionProblem,
  afterRemoval,
  bindingText,
  creationSource,
  dialogTitle,
  exitActionFor,
  exitRowText,
  fileNameOf,
  loopBoundary,
  loopName,
  loopUnder,
  makeLoop,
  makeMarker,
  makeSkip,
  newRange,
  outputCount,
  readAction,
  readStoredClip,
  skipBoundary,
  skipUnder,
  slotChoices,
  type ActionChoices,
  type LoopBlock,
  type PlaybackMarker,
  type Points,
  type SkipBlock,
} from '../src/components/clip_settings_modal/clip_model';
import { parseHexColor } from '../src/components/clip_settings_modal/color_choice';
import { parseExact, stringifyExact } from '../src/components/clip_settings_modal/exact_json';
import { gainText, shortcutOf, sliderValue } from '../src/components/clip_settings_modal/playback_tab';
import { highestOutputSlot, slotOptionCount } from '../src/components/clip_settings_modal/small';
import {
  commitOptional,
  commitRequired,
  displayTimecode,
  formatTimecodeInput,
  newCueId,
  parseHundredthsTimecode,
  stepInterval,
  timeOfDayProblem,
} from '../src/components/clip_settings_modal/timecode_text';
import {
  buildWaveformSvg,
  displayBinCount,
  drawWindow,
  f32Text,
  followScroll,
  maxZoom,
  pointerTime,
  splitIntoBins,
  timelineLength,
  visibleWindow,
  zoomStep,
} from '../src/components/clip_settings_modal/waveform';

describe('time text and steppers', () => {
  it.each([
    ['1234', '00:00:12.34'],
    ['12:34:56.78', '12:34:56.78'],
    ['12:34:56.789', '12:34:56.78'],
    ['987654321', '98:76:54.32'],
    ['1:2:3', '00:00:01.23'],
    ['5', '00:00:00.05'],
    ['١٢3', '00:00:00.03'], // non-ASCII digits are skipped
    ['abc', ''],
    ['', ''],
  ])('typing %j shows %j', (typed, shown) => expect(formatTimecodeInput(typed)).toBe(shown));

  it.each([
    ['1:2:3', 372300n],
    ['00:00:01.5', 150n],
    ['00:00:01.567', 156n],
    ['00:00:01.', 100n],
    [' 01:00:00.00 ', 360000n],
    ['00:75:00.00', 450000n],
    ['99:99:99.99', 36243999n],
    ['+1:00:00', 360000n],
    ['01:00', null],
    ['1:2:3:4', null],
    ['1::3', null],
    ['a:00:00', null],
    ['-1:00:00', null],
    ['1:00:00.x5', null],
    ['', null],
    ['18446744073709551615:0:0', null], // the total beyond 64 bits
  ])('%j reads as %s hundredths', (text, value) => expect(parseHundredthsTimecode(text)).toBe(value));

  it.each([
    [372300n, '01:02:03.00'],
    [36000000n, '100:00:00.00'],
    [36243999n, '100:40:39.99'],
    [0n, '00:00:00.00'],
  ])('%s shows as %j', (v, text) => expect(displayTimecode(v)).toBe(text));

  it('commits: typing 987654321 then Enter shows 98:76:54.32; no digits give zero or nothing', () => {
    expect(commitRequired('987654321')).toEqual({ text: '98:76:54.32', time: 35741432n });
    expect(commitRequired('12:34:56.789')).toEqual({ text: '12:34:56.78', time: 4529678n });
    expect(commitRequired('abc')).toEqual({ text: '00:00:00.00', time: 0n });
    expect(commitOptional('  ')).toEqual({ text: '', time: null });
    expect(commitOptional('100')).toEqual({ text: '00:00:01.00', time: 100n });
  });

  it.each([
    // typed or held, the warning's start (null: a time of day)
    ['23595999', null],
    ['00:75:00.00', null], // minutes past 59 add up: 01:15
    ['', null],
    [null, null],
    [8639999n, null],
    ['24000000', '24:00:00.00 is out of range.'],
    ['99999999', '99:99:99.99 is out of range.'],
    ['987654321', '98:76:54.32 is out of range.'], // the first eight digits, as a commit takes them
    [8640000n, '24:00:00.00 is out of range.'],
    [36000000n, '100:00:00.00 is out of range.'],
  ] as const)('a time of day %s: %s', (time, warning) => {
    const problem = timeOfDayProblem(time);
    if (warning === null) expect(problem).toBeNull();
    else expect(problem).toBe(`${warning} Enter a time of day from 00:00:00.00 to 23:59:59.99.`);
  });

  it.each([
    // interval, delta, stored, reported
    [0n, 100n, 100n, 100n],
    [100n, -100n, 0n, null],
    [0n, -6000n, 0n, null],
    [30000n, -360000n, 0n, null],
    [5900n, 100n, 6000n, 6000n],
    [150n, 100n, 250n, 250n], // hundredths are kept
  ])('interval %s stepped by %s stores %s and reports %s', (v, d, stored, reported) =>
    expect(stepInterval(v, d)).toEqual({ interval: stored, reported }),
  );

  it('cue ids are tc- and the nanoseconds since the epoch, exact and never repeated', () => {
    const a = newCueId(1_700_000_000_123);
    const b = newCueId(1_700_000_000_123);
    expect(a).toBe('tc-1700000000123000000');
    expect(b).toBe('tc-1700000000123000001');
  });
});

describe('exact JSON', () => {
  it('keeps 64-bit integers exact both ways and leaves other numbers alone', () => {
    const v = parseExact('{"a":18446744073709551615,"b":[9007199254740993,-9223372036854775808,1.5,2,"x\\n"],"c":null}') as Record<string, unknown>;
    expect(v.a).toBe(18446744073709551615n);
    expect(v.b).toEqual([9007199254740993n, -9223372036854775808n, 1.5, 2, 'x\n']);
    expect(stringifyExact(v)).toBe('{"a":18446744073709551615,"b":[9007199254740993,-9223372036854775808,1.5,2,"x\\n"],"c":null}');
    expect(() => parseExact('{"a":1,}')).toThrow();
  });
});

const choices = (over: Partial<ActionChoices> = {}): ActionChoices => ({
  button_count: 18,
  button_choices: [],
  playlist_choices: [],
  gang_choices: [],
  event_choices: [],
  marker_choices: [],
  max_output_index: 5,
  ...over,
});

describe('action kinds', () => {
  it.each([
    ['stop_all', choices(), 'stop_all'],
    ['stop_all_crash', choices(), 'stop_all_crash'],
    ['stop_gang', choices({ gang_choices: [['GNG:001', 'Bed']] }), { stop_gang: 'GNG:001' }],
    ['stop_gang', choices(), { stop_gang: '' }],
    ['fire_gang', choices({ gang_choices: [['GNG:001', 'Bed']] }), { fire_gang: '' }],
    ['stop_output', choices(), { stop_output: 0n }],
    ['fire_button', choices(), { fire_button: 0n }],
    ['fire_playlist', choices(), { fire_playlist: 0 }],
    ['trigger_event', choices({ event_choices: ['EVN:000'] }), { trigger_event: '' }],
    ['jump_to_marker', choices({ marker_choices: [['marker-1', 'Marker 1']] }), { jump_to_marker: 'marker-1' }],
    ['jump_to_marker_and_pause', choices(), { jump_to_marker_and_pause: '' }],
    ['fire_everything', choices(), null],
  ])('choosing %s stores its default', (kind, c, action) => expect(actionForKind(kind, c)).toEqual(action));

  it.each([
    // kind, text, choices, from a select, stored
    ['fire_button', '3', choices(), false, { fire_button: 2n }],
    ['fire_button', '1', choices(), false, { fire_button: 0n }],
    // A typed slot number out of range is kept as typed (and shown as such), never brought
    // into range behind the operator's back.
    ['fire_button', '0', choices(), false, { fire_button: -1n }],
    ['fire_button', '400', choices(), false, { fire_button: 399n }],
    ['fire_button', '-2', choices(), false, { fire_button: -3n }],
    ['fire_button', '', choices(), false, null],
    ['fire_button', '1.5', choices(), false, null],
    ['fire_button', '18446744073709551615', choices(), true, { fire_button: 18446744073709551615n }],
    ['stop_output', '9', choices(), true, { stop_output: 5n }],
    ['fire_playlist', '4294967295', choices(), false, { fire_playlist: 4294967295 }],
    ['fire_playlist', '4294967296', choices(), false, { fire_playlist: 4294967296 }],
    ['fire_playlist', '-1', choices(), false, { fire_playlist: -1 }],
    ['fire_playlist', '4294967296', choices(), true, null],
    ['fire_playlist', '+7', choices(), false, { fire_playlist: 7 }],
    ['stop_gang', ' GNG:002 ', choices(), false, { stop_gang: ' GNG:002 ' }],
    ['trigger_event', 'evn:1', choices(), false, { trigger_event: 'evn:1' }],
    ['jump_to_marker', '', choices(), false, { jump_to_marker: '' }],
  ] as const)('%s input %j stores %j', (kind, text, c, select, stored) =>
    expect(actionFromParameter(kind, text, c, select)).toEqual(stored),
  );

  it.each([
    // action, slot count, the warning (null: in range)
    [{ fire_button: 0n }, 18, null],
    [{ fire_button: 17n }, 18, null],
    [{ fire_button: 18n }, 18, '19 is out of range. Enter a whole number from 1 to 18.'],
    [{ fire_button: 399n }, 18, '400 is out of range. Enter a whole number from 1 to 18.'],
    [{ fire_button: -1n }, 18, '0 is out of range. Enter a whole number from 1 to 18.'],
    [{ fire_button: 399n }, 0, null], // the slot count not known: any slot from 1
    [{ fire_button: -1n }, 0, '0 is out of range. Enter a whole number from 1 to 9,007,199,254,740,991.'],
    [{ fire_playlist: 4294967295 }, 18, null],
    [{ fire_playlist: 4294967296 }, 18, '4,294,967,296 is out of range. Enter a whole number from 0 to 4,294,967,295.'],
    [{ fire_playlist: -1 }, 18, '-1 is out of range. Enter a whole number from 0 to 4,294,967,295.'],
    ['stop_all', 18, null],
    [{ stop_output: 9n }, 18, null],
  ] as const)('%o with %i slots warns %s', (action, count, warning) => expect(actionProblem(action, count)).toBe(warning));

  it('reads the stored forms, big slot numbers exactly', () => {
    expect(readAction('stop_all_crash')).toBe('stop_all_crash');
    expect(readAction({ fire_button: 18446744073709551615n })).toEqual({ fire_button: 18446744073709551615n });
    expect(readAction({ stop_output: 3 })).toEqual({ stop_output: 3n });
    expect(readAction({ nonsense: 1 })).toBe('stop_all');
  });
});

const marker = (id: string, kind: PlaybackMarker['kind'], position_secs: number, label: string | null = null): PlaybackMarker => ({ id, kind, position_secs, label });
const loop = (id: string, start: number, end: number): LoopBlock => ({ id, start_secs: start, end_secs: end, loop_count: 1, exit_action: 'play_tail', crossfade_secs: 0 });
const skip = (id: string, start: number, end: number): SkipBlock => ({ id, start_secs: start, end_secs: end, jump_marker_id: null });
const noPoints: Points = { in: null, out: null, loop_in: null, loop_out: null, skip_in: null, skip_out: null };

describe('ids, loops, skips and markers', () => {
  it.each([
    [[], 'loop-1'],
    [['loop-1', 'loop-2'], 'loop-3'],
    [['loop-2'], 'loop-3'], // loop-1 removed: never a second loop-2
    [['loop-1', 'loop-7'], 'loop-8'],
    [['intro', 'loop-x'], 'loop-3'],
  ])('loops %j give the new id %s', (ids, id) => expect(makeLoop(ids.map((i) => loop(i, 0, 1)), 0, 1).id).toBe(id));

  it('markers count the jump markers and step past ids in use; skips likewise', () => {
    const ms = [marker('marker-1', 'jump', 1), marker('marker-2', 'jump', 2), marker('marker-3', 'jump', 3), marker('editor_in', 'in', 0, 'In')];
    expect(makeMarker(ms, 4.5)).toEqual(marker('marker-4', 'jump', 4.5, 'Marker 4'));
    expect(makeMarker([marker('marker-2', 'jump', 1)], 0)).toMatchObject({ id: 'marker-3', label: 'Marker 3' });
    expect(makeSkip([skip('skip-2', 0, 1)], 0, 1).id).toBe('skip-3');
  });

  it.each([
    // kind, points, play, length → range
    ['loop', noPoints, 9.5, 10.3, [9.5, 10.3]],
    ['loop', noPoints, 3, 10.3, [3, 5]],
    ['skip', noPoints, 4, 60, [4, 60]],
    ['loop', { ...noPoints, loop_in: 5, loop_out: 5, in: 1, out: 2 }, 0, 10, [1, 2]],
    ['loop', { ...noPoints, loop_in: 5, loop_out: 5 }, 7, 10, [7, 9]],
    ['skip', { ...noPoints, skip_in: 2, skip_out: 4, in: 1, out: 9 }, 0, 10, [2, 4]],
  ] as const)('a new %s with %j at %s of %s covers %j', (kind, p, play, length, range) => expect(newRange(kind, p, play, length)).toEqual(range));

  it('creates from a dragged selection in either direction; a selection of zero length creates nothing but looks usable', () => {
    expect(creationSource('loop', { exists: true, a: 8, b: 2 }, noPoints)).toEqual([2, 8]);
    expect(creationSource('loop', { exists: true, a: 3, b: 3 }, noPoints)).toBeNull();
    expect(creationSource('loop', { exists: true, a: 3, b: 3 }, noPoints, true)).toEqual([3, 3]);
    expect(creationSource('skip', { exists: false, a: 0, b: 0 }, { ...noPoints, in: 1, out: 4 })).toEqual([1, 4]);
    expect(creationSource('skip', { exists: false, a: 0, b: 0 }, noPoints)).toBeNull();
  });

  it('removal selects the first left only when the removed one was selected', () => {
    const two = [loop('loop-1', 0, 1), loop('loop-2', 2, 3)];
    expect(afterRemoval(two, 'loop-1', 'loop-1')).toMatchObject({ selected: 'loop-2', a: 2, b: 3, changed: true });
    expect(afterRemoval([loop('loop-1', 0, 1)], 'loop-1', 'loop-1')).toMatchObject({ items: [], selected: null, a: null, b: null });
    expect(afterRemoval(two, 'loop-2', 'loop-1')).toMatchObject({ selected: 'loop-1', changed: false });
  });

  it('finds the loop and the skip under the play position in their order', () => {
    const loops = [loop('loop-1', 0, 10), loop('loop-2', 4, 6)];
    expect(loopUnder(loops, 'loop-2', 5)?.id).toBe('loop-2');
    expect(loopUnder(loops, 'loop-2', 8)?.id).toBe('loop-1');
    expect(loopUnder(loops, null, 11)).toBeNull();
    const skips = [skip('skip-1', 20, 22), skip('skip-2', 10, 12)];
    expect(skipUnder(skips, 15.5)?.id).toBe('skip-1'); // within 5 s before its start
    expect(skipUnder(skips, 11)?.id).toBe('skip-2');
    expect(skipUnder(skips, 4)).toBeNull();
    expect(loopBoundary(loop('l', 3, 5), 60)).toEqual([4, 5, 3, 4]);
    expect(skipBoundary(skip('s', 10, 12), 60)).toEqual([9, 10, 12, 13]);
  });

  it.each([
    ['jump_marker', { jump_to_marker: 'marker-2' }, 'Jump \u2192 marker-2'],
    ['jump_marker_and_pause', { jump_to_marker_and_pause: 'marker-2' }, 'Jump & Pause \u2192 marker-2'],
    ['jump_loop', { jump_to_loop: 'loop-2' }, 'Loop \u2192 loop-2'],
    ['cut', 'cut', 'Crash Stop'],
    ['stop_at_fade_end', 'stop_at_fade_end', 'Stop'],
    ['anything', 'play_tail', 'Continue'],
  ] as const)('exit option %s stores %j shown as %j', (option, action, row) => {
    const loops = [loop('loop-1', 0, 1), loop('loop-2', 1, 2)];
    const markers = [marker('editor_in', 'in', 0), marker('marker-2', 'jump', 1)];
    expect(exitActionFor(option, 'loop-1', loops, markers)).toEqual(action);
    expect(exitRowText(action)).toBe(row);
  });

  it('a jump with no jump marker stores an empty target', () => {
    expect(exitActionFor('jump_marker', 'loop-1', [loop('loop-1', 0, 1)], [])).toEqual({ jump_to_marker: '' });
    expect(exitRowText({ jump_to_marker: '' })).toBe('Jump \u2192 ');
    expect(loopName('loop-7')).toBe('Loop 7');
    expect(loopName('loopy')).toBe('Loop loopy');
  });
});

describe('the dialog texts and option builders', () => {
  it.each([
    [0, 'Bed', 'Edit Clip | ID:001 | Bed'],
    [6, '  Jingle ', 'Edit Clip | ID:007 | Jingle'],
    [999, '   ', 'Edit Clip | ID:1000 | Untitled Clip'],
  ])('slot %s named %j has the title %j', (i, name, title) => expect(dialogTitle(i, name)).toBe(title));

  it.each([
    ['Three', 3],
    ['3', 3],
    ['Nine', 9],
    ['12', 12],
    ['Twelve', 12],
    ['Six', 6],
    ['', 6],
    ['Eleven', 6],
  ])('output count %j gives %s outputs', (text, n) => expect(outputCount(text)).toBe(n));

  it('offers the page slots that hold a file', () => {
    expect(
      slotChoices([
        { index: 4, name: 'Jingle', file_path: '/a.wav' },
        { index: 5, name: '  ', file_path: '/b.wav' },
        { index: 6, name: 'Empty', file_path: null },
        { index: 20, name: ' Bed', file_path: '/c.wav' },
      ]),
    ).toEqual([
      [4, '005 - Jingle'],
      [5, '006 - Untitled'],
      [20, '021 - Bed'],
    ]);
  });

  it.each([
    [[], null, null, 1],
    [[[0, 1], [0, 4]], 0, null, 5],
    [[[0, 2], [1, 9]], 0, 7, 7],
    [[[null, 3]], null, null, 4], // no output on both sides counts as the same output
  ] as const)('slots %j on output %s with working number %s offer 1 to %s', (used, letter, working, count) => {
    const buttons = used.map(([o, n]) => ({ output_letter: o, output_number: n }));
    expect(slotOptionCount(working, highestOutputSlot(buttons, letter))).toBe(count);
  });

  it.each([
    ['/m/Jingle.wav', 'Jingle.wav'],
    ['/m/Beds/', 'Beds'],
    ['/', 'No file loaded'],
    ['', 'No file loaded'],
    ['/m/..', 'No file loaded'],
    [null, 'No file loaded'],
  ])('file %j shows %j', (path, name) => expect(fileNameOf(path)).toBe(name));

  it.each([
    [1, '+0.0 dB'],
    [0.5, '-6.0 dB'],
    [0.999, '-0.0 dB'],
    [2, '+6.0 dB'],
    [0, '-inf dB'],
  ])('gain %s reads %j', (g, text) => expect(gainText(g)).toBe(text));

  it('slider texts and the shortcut field', () => {
    expect(sliderValue('0.25')).toBe(0.25);
    expect(sliderValue('')).toBeNull();
    expect(sliderValue('x')).toBeNull();
    expect(shortcutOf('q')).toBe('Q');
    expect(shortcutOf('ab')).toBe('B');
    expect(shortcutOf('')).toBe('');
  });

  it.each([
    [' #A3e635 ', [163, 230, 53]],
    ['a3e635', [163, 230, 53]],
    ['##a3e635', null],
    ['#a3e63', null],
    ['#a3e6355', null],
    ['#fff', null],
    ['#12g456', null],
    ['', null],
  ])('custom colour %j reads %j', (text, rgb) => expect(parseHexColor(text)).toEqual(rgb));

  it('bound notes', () => {
    const m = (kind: string, channel: number | null, number: number | null) => ({ id: 'm', enabled: true, filter: { kind, channel, number }, action: null });
    expect(bindingText(m('note_on', 0, 60))).toBe('Note On ch1 \u00b7 C4 (60)');
    expect(bindingText(m('note_on', 2, 64))).toBe('Note On ch3 \u00b7 E4 (64)');
    expect(bindingText(m('note_on', 0, 0))).toBe('Note On ch1 \u00b7 C-1 (0)');
    expect(bindingText(m('note_on', 15, 127))).toBe('Note On ch16 \u00b7 G9 (127)');
    expect(bindingText(m('note_on', null, 60))).toBe('Note On');
    expect(bindingText(m('cc', 0, 7))).toBeNull();
  });

  it('reads a stored clip with its lists', () => {
    const c = readStoredClip(
      parseExact(
        '{"editor":{"in_marker_secs":1.5,"out_marker_secs":null,"markers":[{"id":"m","kind":"jump","position_secs":2,"label":null}],"loop_blocks":[{"id":"loop-1","start_secs":1,"end_secs":2,"loop_count":3,"exit_action":{"jump_to_loop":"x"},"crossfade_secs":0.5}],"skip_blocks":[]},"stem_metadata":null,"pre_post_actions":{"after":[],"before":[{"fire_button":18446744073709551615}],"marker_rules":[{"action":"stop_all","marker_id":"m"}]}}',
      ),
    );
    expect(c.editor?.in_marker_secs).toBe(1.5);
    expect(c.editor?.loop_blocks[0]).toEqual({ id: 'loop-1', start_secs: 1, end_secs: 2, loop_count: 3, exit_action: { jump_to_loop: 'x' }, crossfade_secs: 0.5 });
    expect(c.before).toEqual([{ fire_button: 18446744073709551615n }]);
    expect(c.marker_rules).toEqual([{ marker_id: 'm', action: 'stop_all' }]);
    expect(readStoredClip(null).editor).toBeNull();
  });
});

describe('waveform', () => {
  it.each([
    [[1, 2, 3, 4, 5, 6, 7, 8, 9, 10].map((v) => v / 10), 4, [0.2, 0.5, 0.7, 1]],
    [[0.5, -2, 0.25], 5, [0.5, 1, 0.25, 0, 0]],
    [[], 3, [0, 0, 0]],
    [[0.5], 0, []],
  ])('%j in %s bins is %j', (values, bins, out) => expect(splitIntoBins(values, bins)).toEqual(out));

  it('draws one peak as a move and a closed line, with exact two-decimal text', () => {
    const svg = buildWaveformSvg([0.5]);
    expect(svg.split('\n')).toEqual([
      '<svg viewBox="0 0 1000 260" xmlns="http://www.w3.org/2000/svg" preserveAspectRatio="none" style="width:100%;height:100%;display:block;">',
      '<defs>',
      '<linearGradient id="wfFill" x1="0" y1="0" x2="0" y2="1">',
      '<stop offset="0%" stop-color="rgba(126,169,255,0.95)"/>',
      '<stop offset="100%" stop-color="rgba(86,109,228,0.9)"/>',
      '</linearGradient>',
      '</defs>',
      '<rect x="0" y="0" width="1000" height="260" fill="rgba(16,19,35,0.20)"/>',
      '<path d="M 0 130.00 L 0.00 70.20 L 0.00 189.80 Z" fill="url(#wfFill)" opacity="0.92"/>',
      '<path d="M 0.00 70.20 " fill="none" stroke="rgba(224,237,255,0.72)" stroke-width="1"/>',
      '<line x1="0" y1="130.00" x2="1000" y2="130.00" stroke="rgba(201,214,255,0.28)" stroke-width="0.8"/>',
      '</svg>',
    ]);
    expect(buildWaveformSvg([])).toBe('');
  });

  it('clamps peaks above 1 and below 0 and spreads points over the width', () => {
    const svg = buildWaveformSvg([2, -1, 0.25]);
    expect(svg).toContain('<path d="M 0 130.00 L 0.00 10.40 L 500.00 130.00 L 1000.00 100.10 L 1000.00 159.90 L 500.00 130.00 L 0.00 249.60 Z"');
    expect(svg).toContain('<path d="M 0.00 10.40 L 500.00 130.00 L 1000.00 100.10 " fill="none"');
  });

  it.each([
    [2, 400],
    [0.5, 128],
    [400, 65536],
    [0, 128],
  ])('a clip of %s s shows %s peaks', (d, n) => expect(displayBinCount(d)).toBe(n));

  it('thins the window to two points per pixel', () => {
    const peaks = Array.from({ length: 5000 }, (_, i) => (i % 7) / 7);
    const points = (svg: string) => (/<path d="(M [^"]*)" fill="none"/.exec(svg)?.[1].match(/[ML] /g) ?? []).length;
    expect(points(drawWindow(peaks, 1, 20, 0, 760))).toBe(1520);
    expect(points(drawWindow(peaks.slice(0, 1000), 1, 20, 0, 760))).toBe(1000);
    expect(drawWindow([], 1, 1, 0, 760)).toBe('');
  });

  it('zooms in and out in steps up to the clip maximum', () => {
    expect(maxZoom(10)).toBe(20);
    expect(maxZoom(null)).toBe(1);
    expect(timelineLength(null)).toBe(0.1);
    const walk = (dir: 'in' | 'out', from: number) => {
      const seen = [from];
      for (let z = from, r = zoomStep(dir, z, 20, 0, 2000, 10, 0); r; r = zoomStep(dir, z, 20, 0, 2000, 10, 0)) seen.push((z = r.zoom));
      return seen;
    };
    expect(walk('in', 1)).toEqual([1, 2, 4, 8, 16, 20]);
    expect(walk('out', 20)).toEqual([20, 10, 5, 2, 1]);
    expect(zoomStep('in', 1, 20, 0, 0, 10, 0)).toBeNull();
  });

  it('keeps the play position in its place when zooming, and follows a preview by pages', () => {
    expect(zoomStep('in', 1, 20, 0, 2000, 10, 5)).toEqual({ zoom: 2, scroll: 500 });
    const w = visibleWindow(2000, 2, 20, 500);
    expect([w.start, w.end]).toEqual([500, 1500]);
    // Zoom 4 over 4000 peaks of 40 s: the window of 1000 jumps at its last tenth.
    expect(followScroll(8.9, 40, 40, 4000, 4, 80, 0)).toBeNull();
    expect(followScroll(9.0, 40, 40, 4000, 4, 80, 0)).toBe(700);
    expect(followScroll(1.0, 40, 40, 4000, 4, 80, 2000)).toBe(0);
  });

  it('maps pointer pixels inside the padding to times and writes percentages shortly', () => {
    expect(pointerTime(11, 0, 782, 0, 10)).toBe(0);
    expect(pointerTime(391, 0, 782, 0, 10)).toBe(5);
    expect(pointerTime(5000, 0, 782, 2, 4)).toBe(4);
    expect(f32Text(50)).toBe('50');
    expect(f32Text(12.5)).toBe('12.5');
    expect(f32Text(100 / 3)).toBe('33.333332');
    expect(f32Text(0)).toBe('0');
  });
});
