import { signal, type Signal } from '@preact/signals';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CartStrip } from '../src/components/outputs/cart_strip';
import { cardClickAction, cardFacts, cardFrame, pillOffsets } from '../src/components/grid/clip_card_logic';
import { ClipGrid } from '../src/components/grid/clip_grid';
import { arrowStyle } from '../src/components/grid/grid_logic';
import { LiveOutputView, OutputContextMenu } from '../src/components/outputs/live_output_view';
import { CommandContext } from '../src/components/view_commands';
import type { ButtonView } from '../src/components/view_format';
import { initialUiState, type UiState } from '../src/ui_state';
import { cart, slot } from './view_fixtures';
import { asCall } from './contract_fixture';

const clipSlot = (index: number, name: string, over: Partial<ButtonView> = {}) =>
  slot(index, { name, file_path: `/m/${name}.wav`, duration_secs: 12.5, ...over });

function state(over: Partial<UiState> = {}, session: Record<string, unknown> = {}): UiState {
  return {
    ...initialUiState(),
    session_info: { layout: 'Desktop', current_page: 0, total_pages: 1, gangs: [], playlists: [], ...session },
    ...over,
  };
}

describe('clip card facts', () => {
  const facts = (b: ButtonView, over: Partial<UiState> = {}, session: Record<string, unknown> = {}, drag: [number | null, number | null] = [null, null]) =>
    cardFacts(state({ buttons: [b], ...over }, session), b.index, drag[0], drag[1])!;

  it('labels and explains action slots', () => {
    const out = facts(slot(4, { name: 'Stop Output A', button_function: 'stop_output', stop_output_letter: 0 }));
    expect(out.label).toBe('STOP\nOutput A');
    expect(out.tooltip).toBe('Stop output A');
    expect(out.badgeLetter).toBe('A');
    const all = facts(slot(4, { name: 'whatever', button_function: 'stop_all' }));
    expect(all.label).toBe('STOP\nALL');
    expect(all.tooltip).toBe('Stop all playing clips');
    const fire = facts(slot(4, { name: 'Fire Band', button_function: 'fire_gang', fire_gang_id: 'GNG:009', color: [1, 2, 3] }));
    expect(fire.accent).toEqual([1, 2, 3]); // its gang was deleted
    expect(fire.tooltip).toBe('Fire gang: GNG:009 was deleted, so this slot does nothing');
    expect(cardFrame(fire, false).className).toBe('clip-card  gang-shimmer  ');
  });

  it('names a nameless playlist slot after its playlist', () => {
    const playlists = [{ id: 3, name: 'Walk-ins' }];
    expect(facts(slot(0, { playlist_id: 3 }), {}, { playlists }).label).toBe('Walk-ins');
    expect(facts(slot(0, { playlist_id: 3, name: 'Mine' }), {}, { playlists }).label).toBe('Mine');
    expect(facts(slot(0, { playlist_id: 4 }), {}, { playlists }).label).toBe('');
  });

  it('draws an empty slot dashed with its reference, and a reserved one teal', () => {
    const empty = facts(slot(6));
    expect(empty.occupied).toBe(false);
    expect(empty.tooltip).toBe('Empty clip slot (ID:007)');
    const frame = cardFrame(empty, false);
    expect(frame.className).toBe('clip-card    ');
    expect(frame.style).toContain('border:1px dashed rgba(255,255,255,0.09);');
    const converting = facts(slot(6, { reserved_for_conversion: true }));
    expect(converting.reservedText).toBe('Converting…');
    expect(converting.tooltip).toBe('Converting audio to WAV…');
    expect(cardFrame(converting, false).style).toContain('border:1px dashed rgba(20,184,166,0.45);');
  });

  it('frames a playing clip in its output colour, paused and dragged states first', () => {
    const b = clipSlot(2, 'Intro');
    const playing = facts(b, { active_carts: [cart({ button_index: 2, letter: 'B' })] });
    const f = cardFrame(playing, false);
    expect(f.className).toBe('clip-card clip-playing clip-conic-border   ');
    expect(f.style).toContain('--cart-r:80;--cart-g:210;--cart-b:80;');
    expect(f.style).toContain('box-shadow:0 0 0 2px rgba(80,210,80,0.75), 0 0 22px rgba(80,210,80,0.40);');
    const paused = facts(b, { active_carts: [cart({ button_index: 2, is_paused: true })] });
    expect(cardFrame(paused, false).className).toBe('clip-card clip-conic-border clip-paused   ');
    const dragged = facts(b, { active_carts: [cart({ button_index: 2, is_paused: true })] }, {}, [2, null]);
    expect(cardFrame(dragged, false).style).toContain('border:1px solid rgba(45,212,191,0.70);');
    expect(cardFrame(dragged, false).style).toContain('opacity:0.88;transform:scale(1.03);');
    for (const letter of ['', 'AB', 'M']) {
      const odd = facts(b, { active_carts: [cart({ button_index: 2, letter })] });
      expect(odd.cartColour, letter).toEqual([128, 128, 128]);
    }
  });

  it('uses the gang colour for members when asked, teal for an unknown gang', () => {
    const gangs = [{ id: 'G1', name: 'Band', color: [9, 8, 7] }];
    const b = clipSlot(0, 'x', { gang_id: 'G1' });
    expect(facts(b, { gang_members_use_gang_color: true }, { gangs }).accent).toEqual([9, 8, 7]);
    expect(facts(clipSlot(0, 'x', { gang_id: 'nope' }), { gang_members_use_gang_color: true }, { gangs }).accent).toEqual([45, 212, 191]);
    expect(facts(b, {}, { gangs }).accent).toEqual([100, 110, 120]);
  });

  it('chooses what a click does', () => {
    const clip = facts(clipSlot(0, 'x'));
    const stopAll = facts(slot(0, { button_function: 'stop_all' }));
    const stopOut = facts(slot(0, { button_function: 'stop_output', stop_output_letter: 1 }));
    const stopOutNone = facts(slot(0, { button_function: 'stop_output' }));
    const previewing = facts(clipSlot(0, 'x', { is_previewing: true }));
    const cases: [typeof clip, boolean, number | null, ReturnType<typeof cardClickAction>][] = [
      [clip, false, null, 'play_or_stop'],
      [clip, true, null, 'preview'],
      [clip, false, 5, null],
      [stopAll, true, null, 'stop_all_force'],
      [stopAll, false, null, 'play_or_stop'],
      [stopOut, true, null, 'stop_output_force'],
      [stopOutNone, true, null, null],
      [previewing, false, null, 'preview'],
      [facts(slot(0)), false, null, null],
    ];
    for (const [k, shift, drag, want] of cases) expect(cardClickAction(k, shift, drag)).toBe(want);
  });

  it('moves the preview and gang pills aside for the output badge', () => {
    expect(pillOffsets(true, true)).toEqual({ preview: '28px', gang: '60px' });
    expect(pillOffsets(false, true)).toEqual({ preview: '8px', gang: '42px' });
    expect(pillOffsets(false, false).gang).toBe('8px');
    expect(pillOffsets(true, false).gang).toBe('34px');
  });
});

// ---- rendered views ---------------------------------------------------------------------------

let root: HTMLElement;
let calls: [string, Record<string, unknown>][];
let answers: Record<string, (args: Record<string, unknown>) => unknown>;
const call = async (name: string, args: Record<string, unknown> = {}) => {
  calls.push([name, args]);
  const a = answers[name];
  return a ? a(args) : null;
};
const names = () => calls.map((c) => c[0]);

beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
  root = document.getElementById('root')!;
  calls = [];
  answers = {};
});
afterEach(() => {
  render(null, root);
  vi.useRealTimers();
});

function mount(node: preact.ComponentChildren) {
  act(() => render(<CommandContext.Provider value={asCall(call)}>{node}</CommandContext.Provider>, root));
}
const mouse = (el: Element, type: string, init: MouseEventInit = {}) =>
  act(() => {
    el.dispatchEvent(new MouseEvent(type, { bubbles: type !== 'mouseenter' && type !== 'mouseleave', cancelable: true, ...init }));
  });
const flush = () => act(async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
});
const card = (i: number) => root.querySelector(`[data-slot="${i}"]`)!;
const byTitle = (t: string) => root.querySelector(`[title="${t}"]`) as HTMLElement;

describe('clip grid', () => {
  it('shows one disabled pill, dimmed arrows and the add button on a single page', async () => {
    const ui = signal(state({ buttons: [clipSlot(0, 'Intro'), slot(1)] }));
    answers.get_session_info = () => ({ layout: 'Desktop', current_page: 0, total_pages: 4, gangs: [], playlists: [] });
    answers.get_buttons = () => [];
    mount(<ClipGrid ui_state={ui} />);
    expect(root.querySelectorAll('.clip-card').length).toBe(2);
    const pills = [...root.querySelectorAll('button')].filter((b) => /^\d+$/.test(b.textContent!));
    expect(pills.map((p) => [p.textContent, p.disabled])).toEqual([['1', true]]);
    expect(byTitle('Previous page').style.opacity).toBe('0.3');
    expect(byTitle('Next page').style.opacity).toBe('0.3');
    mouse(byTitle('Add 50 more clips'), 'click');
    await flush();
    expect(names()).toEqual(['add_empty_slots', 'get_session_info', 'get_buttons']);
    // The new pages took the add button away: it is no longer the last page.
    expect(byTitle('Add 50 more clips')).toBeNull();
  });

  it('adds no slots and starts no drag while locked, but still turns pages', async () => {
    const ui = signal(state({ buttons: [clipSlot(0, 'Intro'), slot(1)], lock_out_mode: 'PartialLockOut' }, { current_page: 1, total_pages: 2 }));
    mount(<ClipGrid ui_state={ui} />);
    mouse(byTitle('Add 50 more clips'), 'click');
    mouse(byTitle('Next page'), 'click'); // the last page: its guard does nothing
    mouse(byTitle('Previous page'), 'click');
    await flush();
    expect(calls[0]).toEqual(['set_page', { page: 0 }]);
    expect(names()).not.toContain('add_empty_slots');
    calls = [];
    mouse(card(0), 'mousedown', { clientX: 10, clientY: 10 });
    mouse(card(0), 'mousemove', { clientX: 30, clientY: 10 });
    expect(root.textContent).not.toContain('DRAG');
  });

  it('plays a clip by a click, also under lock-out, and its play button fires once', async () => {
    const ui = signal(state({ buttons: [clipSlot(0, 'Intro')], lock_out_mode: 'FullLockOut' }));
    mount(<ClipGrid ui_state={ui} />);
    mouse(card(0), 'click');
    mouse(card(0).querySelector('[data-role="play-stop"]')!, 'click');
    await flush();
    expect(calls).toEqual([
      ['play_or_stop_nonblocking_with_source', { slot: 0, source: 'ui' }],
      ['play_or_stop_nonblocking_with_source', { slot: 0, source: 'ui' }],
    ]);
  });

  it('opens the slot menu by a right-click, not while locked', () => {
    const ui = signal(state({ buttons: [clipSlot(0, 'Intro'), slot(1)] }));
    mount(<ClipGrid ui_state={ui} />);
    mouse(card(1), 'contextmenu', { clientX: 40, clientY: 50 });
    expect(ui.value.context_menu).toEqual([1, 40, 50]);
    act(() => {
      ui.value = { ...ui.value, context_menu: null, lock_out_mode: 'PartialLockOut' };
    });
    mouse(card(0), 'contextmenu', { clientX: 4, clientY: 5 });
    expect(ui.value.context_menu).toBeNull();
  });

  it('swaps two slots by a drag past 5 px, and swallows the click that ends it', async () => {
    const ui = signal(state({ buttons: [clipSlot(0, 'Intro'), clipSlot(1, 'Outro')] }));
    answers.get_buttons = () => [clipSlot(0, 'Outro'), clipSlot(1, 'Intro')];
    mount(<ClipGrid ui_state={ui} />);
    mouse(card(0), 'mousedown', { clientX: 10, clientY: 10 });
    mouse(card(0), 'mousemove', { clientX: 14, clientY: 10, buttons: 1 }); // 4 px: still a press
    expect(root.textContent).not.toContain('DRAG');
    mouse(card(0), 'mousemove', { clientX: 16, clientY: 10, buttons: 1 }); // 6 px: the drag starts
    expect(card(0).textContent).toContain('DRAG');
    mouse(card(1), 'mouseenter');
    expect(card(1).textContent).toContain('DROP');
    const grid = root.firstElementChild!.firstElementChild!;
    mouse(grid, 'mousemove', { clientX: 120, clientY: 80, buttons: 1 });
    expect(root.textContent).toContain('Intro');
    mouse(card(1), 'mouseup');
    await flush();
    expect(calls).toEqual([
      ['swap_buttons', { from: 0, to: 1 }],
      ['get_buttons', {}],
    ]);
    expect(root.textContent).not.toContain('MOVE');
    calls = [];
    mouse(card(0), 'click'); // the click that ended the drag
    await flush();
    expect(calls).toEqual([]);
  });

  it('asks for paste options on a Shift copy of a clip, and pastes an action at once', async () => {
    const ui = signal(state({ buttons: [clipSlot(0, 'Intro'), slot(1), slot(2, { name: 'Stop All', button_function: 'stop_all' })] }));
    answers.copy_button_data = () => ({ name: 'Intro' });
    mount(<ClipGrid ui_state={ui} />);
    const drag = (from: number, to: number) => {
      mouse(card(from), 'mousedown', { clientX: 0, clientY: 0, shiftKey: true });
      mouse(card(from), 'mousemove', { clientX: 10, clientY: 0, buttons: 1 });
      mouse(card(to), 'mouseenter');
      mouse(card(to), 'mouseup');
    };
    drag(0, 1);
    await flush();
    expect(names()).toEqual(['copy_button_data', 'can_paste_to_slot']);
    expect(ui.value.paste_options).toEqual({ clip: { button: { name: 'Intro' }, duration_secs: 12.5 }, target: 1 });
    calls = [];
    drag(2, 1);
    await flush();
    expect(calls[0]).toEqual(['copy_button_to_slot', { from: 2, to: 1 }]);
  });

  it('turns the page when a dragged slot rests 500 ms on the next-page button, not after 400 ms', async () => {
    vi.useFakeTimers();
    const ui = signal(state({ buttons: [clipSlot(0, 'Intro')] }, { total_pages: 3 }));
    mount(<ClipGrid ui_state={ui} />);
    mouse(card(0), 'mousedown', { clientX: 0, clientY: 0 });
    mouse(card(0), 'mousemove', { clientX: 10, clientY: 0, buttons: 1 });
    // A button's style is compared as the DOM holds it with the armed and the resting style set
    // on a probe: the test DOM drops a gradient it cannot parse, so the texts are not compared.
    const held = (css: string) => {
      const probe = document.createElement('div');
      probe.style.cssText = css;
      return probe.style.cssText;
    };
    expect(arrowStyle(true, true)).toContain('conic-gradient');
    expect(held(arrowStyle(true, true))).not.toBe(held(arrowStyle(false, true)));
    mouse(byTitle('Previous page'), 'mouseenter'); // first page: never arms
    expect(byTitle('Previous page').style.cssText).toBe(held(arrowStyle(false, false)));
    const next = () => byTitle('Next page');
    mouse(next(), 'mouseenter');
    expect(next().style.cssText).toBe(held(arrowStyle(true, true)));
    await act(async () => void vi.advanceTimersByTime(400));
    mouse(next(), 'mouseleave');
    await act(async () => void vi.advanceTimersByTime(500));
    expect(names()).not.toContain('set_page');
    mouse(next(), 'mouseenter');
    await act(async () => void vi.advanceTimersByTime(500));
    await flush();
    expect(calls[0]).toEqual(['set_page', { page: 1 }]);
    expect(card(0).textContent).toContain('DRAG'); // the drag goes on on the new page
  });
});

describe('a drag let go anywhere', () => {
  // Slot 0 is pressed and carried onto slot 1 (marked as the target); then `end` lets the drag
  // go. Whatever ends it, nothing is dropped, and a click afterwards on the dragged card plays it.
  const ENDS: [string, () => void][] = [
    ['a release over the rest of the window', () => mouse(document.body, 'mouseup', { clientX: 300, clientY: 700 })],
    ['a release at the window itself', () => mouse(window as unknown as Element, 'mouseup', { clientX: 300, clientY: 5 })],
    ['a release outside the window, told as over the last card crossed', () => mouse(card(1), 'mouseup', { clientX: -8, clientY: 40 })],
    ['a release below the window', () => mouse(card(1), 'mouseup', { clientX: 40, clientY: window.innerHeight + 3 })],
    ['the window losing the focus', () => act(() => void window.dispatchEvent(new FocusEvent('blur')))],
    ['a move with the button up (its release went elsewhere)', () => mouse(card(1), 'mousemove', { clientX: 60, clientY: 40, buttons: 0 })],
    ['a new press (its release went elsewhere)', () => mouse(card(1), 'mousedown', { clientX: 60, clientY: 40 })],
  ];
  for (const [what, end] of ENDS)
    it(`ends at ${what}, drops nothing, and a click after it plays the card clicked`, async () => {
      const ui = signal(state({ buttons: [clipSlot(0, 'Intro'), clipSlot(1, 'Outro')] }));
      mount(<ClipGrid ui_state={ui} />);
      mouse(card(0), 'mousedown', { clientX: 10, clientY: 10 });
      mouse(card(0), 'mousemove', { clientX: 20, clientY: 10, buttons: 1 });
      mouse(card(1), 'mouseenter');
      mouse(card(1), 'mousemove', { clientX: 60, clientY: 40, buttons: 1 });
      expect(card(1).textContent).toContain('DROP');
      expect(root.querySelector('[data-testid="drag-ghost"]')).not.toBeNull();
      end();
      await flush();
      expect(root.querySelector('[data-testid="drag-ghost"]')).toBeNull();
      expect(root.textContent).not.toContain('DRAG');
      expect(root.textContent).not.toContain('DROP');
      // A release that comes later (over the card it was carried to) is no drop either.
      mouse(card(1), 'mouseup', { clientX: 60, clientY: 40 });
      await flush();
      // A plain click on the dragged card plays it.
      mouse(card(0), 'mousedown', { clientX: 10, clientY: 10 });
      mouse(card(0), 'mouseup', { clientX: 10, clientY: 10 });
      mouse(card(0), 'click', { clientX: 10, clientY: 10 });
      await flush();
      expect(calls).toEqual([['play_or_stop_nonblocking_with_source', { slot: 0, source: 'ui' }]]);
    });

  it('goes on through a release of another button, and a release over a card drops there', async () => {
    const ui = signal(state({ buttons: [clipSlot(0, 'Intro'), clipSlot(1, 'Outro')] }));
    answers.get_buttons = () => [clipSlot(0, 'Outro'), clipSlot(1, 'Intro')];
    mount(<ClipGrid ui_state={ui} />);
    mouse(card(0), 'mousedown', { clientX: 10, clientY: 10 });
    mouse(card(0), 'mousemove', { clientX: 20, clientY: 10, buttons: 1 });
    mouse(card(1), 'mouseup', { button: 2, clientX: 60, clientY: 40 });
    await flush();
    expect(root.querySelector('[data-testid="drag-ghost"]')).not.toBeNull();
    mouse(card(1), 'mouseup', { clientX: 60, clientY: 40 });
    await flush();
    expect(calls).toEqual([
      ['swap_buttons', { from: 0, to: 1 }],
      ['get_buttons', {}],
    ]);
  });

  it('a press whose release went elsewhere starts no drag with the button up', () => {
    const ui = signal(state({ buttons: [clipSlot(0, 'Intro'), clipSlot(1, 'Outro')] }));
    mount(<ClipGrid ui_state={ui} />);
    mouse(card(0), 'mousedown', { clientX: 10, clientY: 10 });
    mouse(card(0), 'mousemove', { clientX: 30, clientY: 10, buttons: 0 });
    expect(root.querySelector('[data-testid="drag-ghost"]')).toBeNull();
    mouse(card(0), 'mousemove', { clientX: 40, clientY: 10, buttons: 1 });
    expect(root.querySelector('[data-testid="drag-ghost"]')).toBeNull();
  });

  it('a release over the armed next-page button cancels the page turn with the drag', async () => {
    vi.useFakeTimers();
    const ui = signal(state({ buttons: [clipSlot(0, 'Intro')] }, { total_pages: 3 }));
    mount(<ClipGrid ui_state={ui} />);
    mouse(card(0), 'mousedown', { clientX: 0, clientY: 0 });
    mouse(card(0), 'mousemove', { clientX: 10, clientY: 0, buttons: 1 });
    mouse(byTitle('Next page'), 'mouseenter');
    await act(async () => void vi.advanceTimersByTime(200));
    mouse(byTitle('Next page'), 'mouseup', { clientX: 10, clientY: 0 });
    await act(async () => void vi.advanceTimersByTime(1000));
    await flush();
    expect(names()).not.toContain('set_page');
  });
});

describe('a press and its length', () => {
  // Events carry the time they happened; the page may get to them much later.
  const at = (el: Element, type: string, time: number) =>
    act(() => {
      const ev = new MouseEvent(type, { bubbles: true, cancelable: true, clientX: 10, clientY: 10 });
      Object.defineProperty(ev, 'timeStamp', { value: time });
      el.dispatchEvent(ev);
    });
  const CASES: [string, number, number, string[]][] = [
    ['a quick click on a page held up for two seconds plays', 80, 2_000, ['play_or_stop_nonblocking_with_source']],
    ['a press held over a second is a long press: its click is swallowed', 1_200, 1_200, []],
  ];
  for (const [what, held, stall, want] of CASES)
    it(what, async () => {
      const ui = signal(state({ buttons: [clipSlot(0, 'Intro')] }));
      mount(<ClipGrid ui_state={ui} />);
      let now = 10_000;
      vi.spyOn(performance, 'now').mockImplementation(() => now);
      at(card(0), 'mousedown', 10_000);
      now += stall;
      at(card(0), 'mouseup', 10_000 + held);
      at(card(0), 'click', 10_000 + held);
      await flush();
      vi.restoreAllMocks();
      expect(names()).toEqual(want);
    });
});

describe('cart strip', () => {
  it('draws an empty band without outputs and opens the cart menu by a right-click', () => {
    const ui = signal(state({}, { show_cart_strip: true }));
    mount(<CartStrip ui_state={ui} />);
    expect((root.querySelector('[data-testid="cart-strip"]') as HTMLElement).style.height).toBe('68px');
    act(() => {
      ui.value = { ...ui.value, cart_statuses: [cart({ letter: 'A', is_active: false, description: '' }), cart({ letter: 'B' })] };
    });
    expect(root.textContent).toContain('Empty');
    expect(root.textContent).toContain('Intro');
    mouse(root.querySelector('[data-output="B"]')!, 'contextmenu', { clientX: 7, clientY: 9 });
    expect(ui.value.cart_context_menu).toEqual([1, 7, 9]);
  });
});

describe('live output view and its menu', () => {
  const outputs = [
    { letter: 'A', channel_peaks: [0, 0], carts: [], index: 0, peak: 0, momentary_lufs: null, integrated_lufs: null, test_tone_active: false },
    { letter: 'B', channel_peaks: [1, 0.5], carts: [cart({ letter: 'B', stack_count: 3 })], index: 1, peak: 1, momentary_lufs: -20, integrated_lufs: -23, test_tone_active: true },
  ];

  it('shows each output with its meters and playing instances, and closes', () => {
    const ui: Signal<UiState> = signal(state({ show_live_output: true, output_views: outputs }));
    mount(<LiveOutputView ui_state={ui} />);
    expect(root.textContent).toContain('Output A idle');
    expect(root.textContent).toContain('+2');
    expect(root.textContent).toContain('I -∞');
    mouse(root.querySelector('[data-output="B"]')!, 'contextmenu', { clientX: 5, clientY: 6 });
    expect(ui.value.output_context_menu).toEqual([1, 5, 6]);
    mouse([...root.querySelectorAll('button')].find((b) => b.textContent!.includes('Close'))!, 'click');
    expect(ui.value.show_live_output).toBe(false);
  });

  it('toggles the test tone of the column it was opened on', async () => {
    const ui = signal(state({ output_views: outputs, output_context_menu: [1, 990, 690] }));
    const Menu = () => {
      const m = ui.value.output_context_menu;
      return m ? <OutputContextMenu ui_state={ui} output_index={m[0]} x={m[1]} y={m[2]} /> : null;
    };
    mount(<Menu />);
    const panel = root.querySelector('[data-testid="output-context-menu"]')!;
    expect(panel.textContent).toContain('Stop Test Tone');
    mouse(panel, 'click'); // inside the panel, off the item: stays open
    expect(ui.value.output_context_menu).not.toBeNull();
    mouse(panel.firstElementChild!, 'click');
    await flush();
    expect(ui.value.output_context_menu).toBeNull();
    expect(calls).toEqual([['toggle_test_tone', { output: 1 }]]);
    act(() => {
      ui.value = { ...ui.value, output_context_menu: [0, 1, 1] };
    });
    expect(root.textContent).toContain('Start Test Tone');
    mouse(root.querySelector('[data-testid="output-menu-backdrop"]')!, 'click');
    expect(ui.value.output_context_menu).toBeNull();
  });
});
