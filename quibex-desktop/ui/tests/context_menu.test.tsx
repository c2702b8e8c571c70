import { render } from 'preact';
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it } from 'vitest';
import { ContextMenu } from '../src/components/menus/context_menu';
import {
  cartLimitNote,
  cartMenuSize,
  fadesFor,
  flyoutRows,
  gainValueText,
  levelText,
  outputOptionRows,
  parseLevel,
  presetSelected,
  retriggerMode,
  sectionRows,
  slotFacts,
  slotMenuSize,
  stopOutputRows,
  type FlyoutEntry,
  type Row,
} from '../src/components/menus/context_menu_logic';
import { placedAt, placementStyle } from '../src/components/menus/menu_rows';
import { CommandContext } from '../src/components/view_commands';
import { pageNotes } from '../src/page_notes';
import { secsToMillis, durationText, sessionView, type ButtonView } from '../src/components/view_format';
import type { UiState } from '../src/ui_state';
import { slot } from './view_fixtures';
import { uiWith } from './view_fixture';
import { asCall } from './contract_fixture';

const gang = (id: string, name: string, members = 0) => ({ id, name, color: [1, 2, 3] as const, members: Array.from({ length: members }, () => [0, 0]) });
const session = (over: Record<string, unknown> = {}) => sessionView({ gangs: [], playlists: [], cart_mode: 'Default', output_count: 'Six', ...over });
const labels = (rows: (Row | FlyoutEntry)[]) =>
  rows.map((r) =>
    r.kind === 'item' ? `${r.label}${r.disabled ? ' (off)' : ''}${r.danger ? ' !' : ''}` : r.kind === 'submenu' ? `${r.label} ▸` : r.kind === 'note' || r.kind === 'empty' ? `[${r.text}]` : r.kind === 'separator' ? '—' : 'Stop Output ▸',
  );
const ctx = { recording: false, copied: false, gangs: [], playlists: [] };

describe('menu placement', () => {
  it.each([
    // menu, large, pointer, window → left, top
    ['slot', false, [1000, 100], [1200, 800], [832, 100]],
    ['slot', true, [1000, 100], [1200, 800], [752, 100]],
    ['slot', false, [20, 700], [1200, 800], [20, 372]],
    ['slot', true, [20, 700], [1200, 800], [20, 252]],
    ['slot', false, [3, 3], [1200, 300], [8, 8]], // a window lower than h + 16 puts the top at 8
    ['cart', false, [990, 690], [1000, 700], [832, 620]],
    ['cart', true, [990, 690], [1000, 700], [792, 600]],
    ['cart', false, [0, 0], [1000, 700], [8, 8]],
  ] as const)('%s menu, large=%s, at %j in %j lands at %j', (menu, large, [x, y], [vw, vh], [left, top]) => {
    const [w, h] = menu === 'slot' ? slotMenuSize(large) : cartMenuSize(large);
    expect(placedAt(x, y, w, h, vw, vh)).toEqual({ left, top });
  });

  it('writes the clamping with CSS max, min and calc in shortest number forms', () => {
    expect(placementStyle(512.5, 40, 360, 420)).toBe(
      'position:fixed;left:max(8px,min(512.5px,calc(100vw - 360px - 8px)));top:max(8px,min(40px,calc(100vh - 420px - 8px)));',
    );
  });
});

describe('slot menu sections', () => {
  const facts = (b: ButtonView | null, s = session()) => slotFacts(b ? [b] : [], 3, s);
  it.each([
    ['no record', null, ['Add Clip', 'Record Clip…', 'Paste Clip (off)', 'Add Action ▸', 'Fire Gang ▸', 'Playlist ▸']],
    ['an empty slot', slot(3), ['Add Clip', 'Record Clip…', 'Paste Clip (off)', 'Add Action ▸', 'Fire Gang ▸', 'Playlist ▸']],
    ['a stop-output slot', slot(3, { button_function: 'stop_output', stop_output_letter: 1 }), ['Convert to Clip', 'Clear Button !']],
    ['a fire-gang slot', slot(3, { button_function: 'fire_gang', fire_gang_id: 'GNG:001' }), ['Convert to Clip', '[Fires Openers]', 'Clear Button !']],
    [
      'a clip with a file',
      slot(3, { file_path: '/m/a.wav' }),
      ['Replace File…', 'Edit Clip', 'Reveal File', 'Copy Clip', 'Change to Action ▸', 'Fire Gang ▸', 'Gang ▸', 'Playlist ▸', '—', 'Clear Clip !'],
    ],
    [
      'a playlist slot without a file',
      slot(3, { playlist_id: 4 }),
      ['Load File…', 'Edit Clip', 'Reveal File (off)', 'Copy Clip', 'Change to Action ▸', 'Fire Gang ▸', 'Gang ▸', 'Playlist ▸', '—', 'Clear Clip !'],
    ],
  ])('%s', (_what, b, rows) => {
    const s = session({ gangs: [gang('GNG:001', 'Openers')] });
    expect(labels(sectionRows(facts(b, s), { ...ctx, gangs: s.gangs }))).toEqual(rows);
  });

  it('an action slot with a file is an action slot with the quick actions; recording and a copy change the empty rows', () => {
    const f = facts(slot(3, { button_function: 'stop_all', file_path: '/m/a.wav' }));
    expect([f.section, f.hasContent]).toEqual(['action', true]);
    expect(labels(sectionRows(facts(slot(3)), { ...ctx, recording: true, copied: true })).slice(1, 3)).toEqual(['Record Clip… (off)', 'Paste Clip']);
  });

  it('names the slot "Clip" without a record and its gang only when the gang exists', () => {
    expect(facts(null).slotName).toBe('Clip');
    const s = session({ gangs: [gang('GNG:002', 'Beds')] });
    expect(facts(slot(3, { name: 'Intro', gang_id: 'GNG:002', file_path: '/a' }), s).gangName).toBe('Beds');
    expect(facts(slot(3, { name: 'Intro', gang_id: 'GNG:009', file_path: '/a' }), s).gangName).toBeNull();
  });
});

describe('slot menu flyouts', () => {
  const clip = slotFacts([slot(0, { file_path: '/a', playlist_id: 2, gang_id: 'GNG:001' })], 0, session());
  const empty = slotFacts([slot(0)], 0, session());
  it.each([
    ['action without gangs', 'action', empty, session(), ['Stop All !', '[No gangs created yet]', 'Stop Output ▸']],
    ['action with gangs', 'action', empty, session({ gangs: [gang('GNG:001', 'A'), gang('GNG:002', 'B')] }), ['Stop All !', 'Stop A !', 'Stop B !', 'Stop Output ▸']],
    ['fire gang without gangs', 'fire_gang', empty, session(), ['[No gangs created yet]']],
    ['playlists of an empty slot', 'playlist', empty, session({ playlists: [{ id: 2, name: 'Beds' }] }), ['Beds']],
    ['playlists of a clip on one', 'playlist', clip, session({ playlists: [{ id: 2, name: 'Beds' }, { id: 3, name: 'Ads' }] }), ['Remove from Playlist', 'Beds (off)', 'Ads']],
    ['no playlists', 'playlist', clip, session(), ['Remove from Playlist', '[No playlists created yet]']],
    ['no gangs, the slot still naming one', 'gang', clip, session(), ['Remove from Gang']],
    ['no gangs and none named: an empty panel', 'gang', slotFacts([slot(0, { file_path: '/a' })], 0, session()), session(), []],
    [
      'gangs at the cart limit of six outputs',
      'gang',
      clip,
      session({ gangs: [gang('GNG:001', 'Six', 6), gang('GNG:002', 'Seven', 7), gang('GNG:003', 'Two', 2)] }),
      ['Remove from Gang', 'Six ⚠ (off)', 'Seven ⚠', 'Two', '[⚠ 2 gangs at 6 cart limit]'],
    ],
    [
      'no cart limit in single-output mode',
      'gang',
      clip,
      session({ cart_mode: 'SingleOutput', gangs: [gang('GNG:001', 'Six', 6)] }),
      ['Remove from Gang', 'Six (off)'],
    ],
  ] as const)('%s', (_what, key, f, s, rows) => {
    expect(labels(flyoutRows(key, f, s))).toEqual(rows);
  });

  it('the Stop Output list holds A alone in single-output mode, else one row per output', () => {
    expect(labels(stopOutputRows(session({ cart_mode: 'SingleOutput', output_count: 'Twelve' })))).toEqual(['A !']);
    expect(labels(stopOutputRows(session({ output_count: 'Twelve' }))).join('')).toBe('A !B !C !D !E !F !G !H !I !J !K !L !');
    expect(cartLimitNote([], 6)).toBeNull();
    expect(cartLimitNote([gang('GNG:001', 'Six', 6), gang('GNG:002', 'Two', 2)], 6)).toBe('⚠ 1 gang at 6 cart limit');
  });
});

describe('quick action values', () => {
  it.each([
    ['1.5', 1.5],
    ['0.01', Math.fround(0.1)], // the stored range starts at 0.1
    ['9', 4],
    ['1e0', 1],
    ['', null],
    ['abc', null],
    ['Infinity', null],
    ['1.2.3', null],
  ])('level text %j sends %j', (text, gain) => {
    expect(parseLevel(text)).toBe(gain === null ? null : Math.fround(gain));
  });

  it.each([
    [1, '0.0 dB', '1'],
    [2, '6.0 dB', '2'],
    [0.1, '-20.0 dB', '0.1'],
    [4, '12.0 dB', '4'],
    [Math.fround(1.23), '1.8 dB', '1.23'],
  ])('gain %f reads %s and sets the input to %s', (gain, text, value) => {
    expect(levelText(gain)).toBe(text);
    expect(gainValueText(gain)).toBe(value);
  });

  it.each([
    [0.25, []],
    [0.5004, ['0.5']],
    [3.0, ['3']],
    [0, ['Off']],
  ])('a fade of %f highlights %j', (fade, on) => {
    expect(['Off', '0.5', '1', '1.5', '2', '3'].filter((label, i) => presetSelected(fade, [0, 0.5, 1, 1.5, 2, 3][i]))).toEqual(on);
  });

  it('a preset changes only its own side; unknown retrigger keys store play_stop', () => {
    expect(fadesFor(true, 2, 0.5, 1)).toEqual({ fade_in_secs: 2, fade_out_secs: 1 });
    expect(fadesFor(false, 2, 0.5, 1)).toEqual({ fade_in_secs: 0.5, fade_out_secs: 2 });
    expect(['pause_resume', 'restart', 'ignore', 'stop_restart', ''].map(retriggerMode)).toEqual(['pause_resume', 'restart', 'ignore', 'play_stop', 'play_stop']);
  });

  it.each([
    ['Three', ['A B C Auto']],
    ['Six', ['A B C D', 'E F Auto']],
    ['Nine', ['A B C D', 'E F G H', 'I Auto']],
    ['Twelve', ['A B C D', 'E F G H', 'I J K L', 'Auto']],
  ])('%s outputs give the option rows %j', (count, rows) => {
    expect(outputOptionRows({ output_count: count }).map((r) => r.map((o) => o.label).join(' '))).toEqual(rows);
  });

  it.each([
    [2.3, '00:02.300'],
    [0.1, '00:00.100'],
    [61.007, '01:01.007'],
    [-1, '00:00.000'],
  ])('a %f s clip shows %s (32-bit seconds times 1000 in 32-bit arithmetic)', (secs, text) => {
    expect(durationText(Math.fround(secs), 0)).toBe(text);
  });

  it('saturates an infinite time instead of failing', () => {
    expect(secsToMillis(Infinity)).toBe(Number.MAX_SAFE_INTEGER);
    expect(secsToMillis(Number.NaN)).toBe(0);
  });
});

describe('ContextMenu actions', () => {
  let root: HTMLElement;
  beforeEach(() => {
    document.body.innerHTML = '<div id="root"></div>';
    root = document.getElementById('root')!;
  });
  const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));

  function mount(buttons: ButtonView[], over: Partial<UiState> = {}, answers: Record<string, unknown> = {}) {
    const calls: [string, Record<string, unknown>][] = [];
    const call = async (name: string, args: Record<string, unknown> = {}) => {
      calls.push([name, args]);
      if (name in answers) {
        const a = answers[name];
        return typeof a === 'function' ? (a as (x: Record<string, unknown>) => unknown)(args) : a;
      }
      if (name === 'get_buttons') return buttons;
      if (name === 'get_quick_midi_state') return { port_selected: false, bound_label: null };
      return null;
    };
    const ui = uiWith({ buttons, context_menu: [0, 10, 10], ...over }, { gangs: [gang('GNG:001', 'Openers')], playlists: [], cart_mode: 'Default', output_count: 'Six' } as never);
    const show = () =>
      render(
        <CommandContext.Provider value={asCall(call)}>
          {ui.value.context_menu ? <ContextMenu ui={ui} index={0} x={10} y={10} /> : null}
        </CommandContext.Provider>,
        root,
      );
    return { ui, calls, show, names: () => calls.map((c) => c[0]).filter((n) => n !== 'get_quick_midi_state') };
  }
  const row = (text: string) => [...root.querySelectorAll('[role="menuitem"]')].find((e) => e.textContent?.trim().endsWith(text)) as HTMLElement;

  it('in a clip slot, rows that would replace the clip ask first and change nothing', async () => {
    const m = mount([slot(0, { name: 'Intro', file_path: '/a.wav', gang_id: 'GNG:001' })]);
    await act(m.show);
    await act(() => row('Clear Clip').click());
    expect(m.ui.value.confirm_gang_replace).toEqual({ slot_name: 'Intro', gang_name: 'Openers', kind: { kind: 'Clear' }, slot: 0 });
    expect(m.ui.value.context_menu).toBeNull();
    expect(m.names()).toEqual([]);
  });

  it('in an empty slot the same kind of row acts at once and refreshes the page', async () => {
    const m = mount([slot(0)]);
    await act(m.show);
    await act(() => {
  (root.querySelector('[data-submenu="fire_gang"]') as HTMLElement).dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
});
    await act(() => (root.querySelector('[data-submenu="fire_gang"] [aria-haspopup]') as HTMLElement).click());
    await act(() => row('Openers').click());
    await settle();
    expect(m.names()).toEqual(['set_button_action_fire_gang', 'get_buttons']);
    expect(m.calls.find((c) => c[0] === 'set_button_action_fire_gang')![1]).toEqual({ slot: 0, gang_id: 'GNG:001', gang_name: 'Openers' });
    expect(m.ui.value.confirm_gang_replace).toBeNull();
    expect(m.ui.value.context_menu).toBeNull();
  });

  it('Add Clip closes the menu before the file dialog opens', async () => {
    let answer: (v: unknown) => void = () => undefined;
    const m = mount([slot(0)], {}, { pick_and_import_audio_file: () => new Promise((r) => (answer = r)), get_buttons: [] });
    await act(m.show);
    await act(() => row('Add Clip').click());
    await settle();
    expect(m.names()).toEqual(['pick_and_import_audio_file']);
    expect(m.ui.value.context_menu).toBeNull();
    await act(() => answer({ Loaded: slot(0, { name: 'Intro', file_path: '/a.wav' }) }));
    await settle();
    expect(m.names()).toEqual(['pick_and_import_audio_file', 'get_buttons']);
  });

  it('a file that cannot be loaded leaves the slot as it was and shows why in the notice banner', async () => {
    const refusal = 'Cannot load /m/noise.wav: not an audio file';
    const m = mount([slot(0)], {}, {
      pick_and_import_audio_file: () => {
        throw new Error(refusal);
      },
    });
    await act(m.show);
    await act(() => row('Add Clip').click());
    await settle();
    expect(m.names()).toEqual(['pick_and_import_audio_file']);
    expect(m.ui.value.notice_message).toBe(refusal);
    expect(m.ui.value.context_menu).toBeNull();
    // A dismissed picker is no refusal: nothing shows.
    const quiet = mount([slot(0)], {}, {
      pick_and_import_audio_file: () => {
        throw new Error('cancelled');
      },
    });
    await act(quiet.show);
    await act(() => row('Add Clip').click());
    await settle();
    expect(quiet.ui.value.notice_message).toBeNull();
  });

  it("a playlist the program refuses for the slot shows the program's text, and the slot stays as it was", async () => {
    pageNotes.value = [];
    const refusal = 'Playlists cannot be placed on Stream Deck page-turn buttons';
    const m = mount([slot(0)], {}, {
      set_button_playlist_id: () => {
        throw new Error(refusal);
      },
    });
    m.ui.value = { ...m.ui.value, session_info: { ...(m.ui.value.session_info as object), playlists: [{ id: 2, name: 'Beds' }] } };
    await act(m.show);
    await act(() => {
      (root.querySelector('[data-submenu="playlist"]') as HTMLElement).dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
    });
    await act(() => (root.querySelector('[data-submenu="playlist"] [aria-haspopup]') as HTMLElement).click());
    await act(() => row('Beds').click());
    await settle();
    expect(m.calls.find((c) => c[0] === 'set_button_playlist_id')![1]).toEqual({ slot: 0, playlist_id: 2 });
    expect(pageNotes.value.map((n) => [n.kind, n.text])).toEqual([['refusal', refusal]]);
    expect(m.ui.value.context_menu).toBeNull();
    pageNotes.value = [];
  });

  it('Copy stores the record with the page duration; Paste asks the paste options once the target accepts', async () => {
    const m = mount([slot(0, { name: 'Intro', file_path: '/a.wav', duration_secs: 2.5 })], {}, { copy_button_data: { name: 'Intro' }, can_paste_to_slot: null });
    await act(m.show);
    await act(() => row('Copy Clip').click());
    await settle();
    expect(m.ui.value.copied_clip).toEqual({ button: { name: 'Intro' }, duration_secs: 2.5 });
    await act(() => {
      m.ui.value = { ...m.ui.value, buttons: [slot(0)], context_menu: [0, 1, 1] };
    });
    await act(m.show);
    await act(() => row('Paste Clip').click());
    await settle();
    expect(m.ui.value.paste_options).toEqual({ clip: { button: { name: 'Intro' }, duration_secs: 2.5 }, target: 0 });
  });

  it('a quick level change sends the gain at once and keeps the menu open; Protect toggles and closes', async () => {
    const m = mount([slot(0, { file_path: '/a.wav', gain: 1 })]);
    await act(m.show);
    const input = root.querySelector('[data-testid="level-input"]') as HTMLInputElement;
    input.value = '2';
    await act(() => {
  input.dispatchEvent(new Event('input', { bubbles: true }));
});
    await settle();
    expect(m.calls.find((c) => c[0] === 'set_active_clip_gain')?.[1]).toEqual({ slot: 0, gain: 2 });
    expect(m.ui.value.context_menu).not.toBeNull();
    const protect = [...root.querySelectorAll('button')].find((b) => b.textContent?.includes('Protect'))!;
    await act(() => protect.click());
    await settle();
    expect(m.calls.find((c) => c[0] === 'set_button_protected_from_stop_all')?.[1]).toEqual({ slot: 0, protected: true });
    expect(m.ui.value.context_menu).toBeNull();
  });

  it('draws nothing under a lock-out', async () => {
    const m = mount([slot(0)], { lock_out_mode: 'PartialLockOut' });
    await act(m.show);
    expect(root.querySelector('[data-testid="slot-menu"]')).toBeNull();
    expect(root.querySelector('[data-testid="slot-menu-backdrop"]')).toBeNull();
  });
});
