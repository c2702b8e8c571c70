import { signal, type Signal } from '@preact/signals';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { MarkerTriggerRule, PrePostAction, TimecodeCue, ActionChoices } from '../src/components/clip_settings_modal/clip_model';
import { ClipSettingsModal } from '../src/components/clip_settings_modal/clip_settings_modal';
import { MarkerTriggerList, PrePostActionList, TimecodeCueList } from '../src/components/clip_settings_modal/list_editors';
import { CommandContext } from '../src/components/view_commands';
import type { UiState } from '../src/ui_state';
import { uiWith } from './view_fixture';
import { asCall } from './contract_fixture';
// The page's whole module graph, as the window loads it: a module that changes how the page's
// fields report their events would change them here too.
import '../src/app';

let root: HTMLElement;
beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
  root = document.getElementById('root')!;
});
afterEach(() => render(null, root));

const settle = (ms = 0) => act(() => new Promise<void>((r) => setTimeout(r, ms)));
// Waits (a bounded number of turns) until the condition holds.
async function until(cond: () => boolean) {
  for (let i = 0; i < 200 && !cond(); i++) await settle(5);
  expect(cond()).toBe(true);
}
const q = <T extends Element = HTMLElement>(sel: string) => root.querySelector(sel) as T;
const qa = (sel: string) => [...root.querySelectorAll(sel)] as HTMLElement[];
const button = (text: string) => qa('button').find((b) => b.textContent?.trim() === text)!;
const change = (el: HTMLInputElement | HTMLSelectElement, value: string, type = 'change') =>
  act(() => {
    el.value = value;
    el.dispatchEvent(new Event(type, { bubbles: true }));
  });

const choices = (over: Partial<ActionChoices> = {}): ActionChoices => ({
  button_count: 18,
  button_choices: [],
  playlist_choices: [],
  gang_choices: [['GNG:001', 'Openers']],
  event_choices: [],
  marker_choices: [],
  max_output_index: 5,
  ...over,
});

describe('the action lists', () => {
  it('add, change kind with its default, type a slot number and remove', async () => {
    const list: Signal<PrePostAction[]> = signal([]);
    await act(() => render(<PrePostActionList label="Before this clip plays" actions={list} choices={choices()} />, root));
    expect(qa('[data-role="action-row"]')).toHaveLength(0);
    await act(() => button('+ Add Action').click());
    expect(list.value).toEqual(['stop_all']);
    expect(qa('[data-role="action-param"]')).toHaveLength(0);
    await change(q('[data-role="action-kind"]'), 'stop_gang');
    expect(list.value).toEqual([{ stop_gang: 'GNG:001' }]);
    await change(q('[data-role="action-kind"]'), 'fire_gang');
    expect(list.value).toEqual([{ fire_gang: '' }]);
    await change(q('[data-role="action-kind"]'), 'fire_button');
    await change(q<HTMLInputElement>('input[data-role="action-param"]'), '3', 'input');
    expect(list.value).toEqual([{ fire_button: 2n }]);
    await change(q<HTMLInputElement>('input[data-role="action-param"]'), '', 'input');
    expect(list.value).toEqual([{ fire_button: 2n }]);
    await act(() => button('+ Add Action').click());
    await act(() => button('Remove').click());
    expect(list.value).toEqual(['stop_all']);
  });

  it('a slot number or playlist id out of range is shown as such at once and kept as typed', async () => {
    const list: Signal<PrePostAction[]> = signal([{ fire_button: 0n }, { fire_playlist: 0 }]);
    await act(() => render(<PrePostActionList label="x" actions={list} choices={choices()} />, root));
    const [slot, playlist] = qa('input[data-role="action-param"]') as HTMLInputElement[];
    const warnings = () => qa('[data-role="range-warning"]').map((w) => w.textContent);
    expect(warnings()).toEqual([]);
    await change(slot, '400', 'input');
    await change(playlist, '4294967296', 'input');
    expect(list.value).toEqual([{ fire_button: 399n }, { fire_playlist: 4294967296 }]);
    expect(warnings()).toEqual([
      '400 is out of range. Enter a whole number from 1 to 18.',
      '4,294,967,296 is out of range. Enter a whole number from 0 to 4,294,967,295.',
    ]);
    expect(slot.getAttribute('aria-invalid')).toBe('true');
    // A text that is no whole number warns while it is typed; the action keeps its number.
    await change(slot, '', 'input');
    expect(warnings()[0]).toBe('Enter a whole number from 1 to 18.');
    expect(list.value[0]).toEqual({ fire_button: 399n });
    await change(slot, '18', 'input');
    await change(playlist, '7', 'input');
    expect(list.value).toEqual([{ fire_button: 17n }, { fire_playlist: 7 }]);
    expect(warnings()).toEqual([]);
  });

  it('a key typed in a field stays in the field', async () => {
    const list = signal<PrePostAction[]>([{ trigger_event: '' }]);
    const seen: string[] = [];
    await act(() =>
      render(
        <div onKeyDown={(e) => seen.push(e.key)}>
          <PrePostActionList label="x" actions={list} choices={choices()} />
        </div>,
        root,
      ),
    );
    await act(() => {
      q('input[data-role="action-param"]').dispatchEvent(new KeyboardEvent('keydown', { key: ' ', bubbles: true }));
      q('select[data-role="action-kind"]').dispatchEvent(new KeyboardEvent('keydown', { key: 'i', bubbles: true }));
    });
    expect(seen).toEqual([]);
  });

  it('marker triggers: hint when empty, the first marker on add, jump kinds take the first marker', async () => {
    const rules = signal<MarkerTriggerRule[]>([]);
    const markers: [string, string][] = [
      ['editor_in', 'In (0.500s)'],
      ['marker-1', 'Marker 1 (12.345s)'],
    ];
    await act(() => render(<MarkerTriggerList label="When playback reaches a marker" rules={rules} choices={choices()} markerChoices={markers} />, root));
    expect(root.textContent).toContain('No marker triggers. Add one to perform an action when playback reaches a marker.');
    await act(() => button('+ Add Marker Trigger').click());
    expect(rules.value).toEqual([{ marker_id: 'editor_in', action: 'stop_all' }]);
    await change(q('[data-role="rule-marker"]'), 'marker-1');
    await change(q('[data-role="action-kind"]'), 'jump_to_marker');
    expect(rules.value).toEqual([{ marker_id: 'marker-1', action: { jump_to_marker: 'editor_in' } }]);
    expect(root.textContent).not.toContain('No marker triggers');
  });

  it('a time field keeps the keys typed into it while the dialog is drawn again, and reports only when committed', async () => {
    const cues = signal<TimecodeCue[]>([]);
    const pass = signal(0);
    // The engine pass draws the open dialog again every 16 ms.
    const Owner = () => (pass.value, (<TimecodeCueList cues={cues} button_idx={0} />));
    await act(() => render(<Owner />, root));
    await act(() => button('+ Add Timecode Trigger').click());
    const time = q<HTMLInputElement>('[data-testid="cue-time"]');
    const until = q<HTMLInputElement>('[data-testid="cue-until"]');
    for (const [field, typed] of [
      [time, '00:00:00.0'],
      [time, '00:00:00.1234'],
      [until, '7'],
    ] as const) {
      await change(field, typed, 'input');
      await act(() => void pass.value++);
      expect(field.value).toBe(typed);
    }
    expect(cues.value[0]).toMatchObject({ timecode_hundredths: 0n, repeat_until_hundredths: null });
    await change(time, time.value);
    expect(time.value).toBe('00:00:00.12');
    expect(cues.value[0].timecode_hundredths).toBe(12n);
    await change(until, until.value);
    expect(until.value).toBe('00:00:00.07');
    expect(cues.value[0].repeat_until_hundredths).toBe(7n);
    // Once committed, the field shows the stored form through every later pass.
    await act(() => void pass.value++);
    expect([time.value, until.value]).toEqual(['00:00:00.12', '00:00:00.07']);
  });

  it('timecode cues: add, commit a typed time, step the interval, clear the end', async () => {
    const cues = signal<TimecodeCue[]>([]);
    await act(() => render(<TimecodeCueList cues={cues} button_idx={4} />, root));
    expect(root.textContent).toContain('No timecode triggers.');
    await act(() => button('+ Add Timecode Trigger').click());
    expect(cues.value).toHaveLength(1);
    const cue = cues.value[0];
    expect(cue).toMatchObject({ enabled: true, timecode_hundredths: 0n, action: { fire_button: 4n }, repeat_interval_hundredths: null, repeat_until_hundredths: null });
    expect(cue.id).toMatch(/^tc-[0-9]{19,}$/);
    expect(q<HTMLInputElement>('[data-testid="cue-time"]').value).toBe('00:00:00.00');
    await change(q('[data-testid="cue-time"]'), '987654321');
    expect(q<HTMLInputElement>('[data-testid="cue-time"]').value).toBe('98:76:54.32');
    expect(cues.value[0].timecode_hundredths).toBe(35741432n);
    await act(() => q('button[title="S up"]').click());
    expect(cues.value[0].repeat_interval_hundredths).toBe(100n);
    await act(() => q('button[title="S down"]').click());
    expect(cues.value[0].repeat_interval_hundredths).toBeNull();
    await change(q('[data-testid="cue-until"]'), '1000');
    expect(cues.value[0].repeat_until_hundredths).toBe(1000n);
    await change(q('[data-testid="cue-until"]'), '');
    expect(cues.value[0].repeat_until_hundredths).toBeNull();
    await act(() => (q('input[type="checkbox"]') as HTMLInputElement).click());
    expect(cues.value[0].enabled).toBe(false);
  });
});

// ---- the dialog ------------------------------------------------------------------------------------------

const INFO = {
  index: 2,
  clip_ref: 'ID:003',
  name: 'Bed',
  file_path: '/media/Bed.wav',
  color: [47, 126, 137],
  custom_color_hex: null,
  gradient_end_color: null,
  fade_in_secs: 0,
  fade_out_secs: 0,
  shortcut: null,
  gain: 1,
  speed: 1,
  duration_secs: 10,
  output_letter: 0,
  output_number: 1,
  retrigger_mode: 'play_stop',
  quick_fire: false,
  protected_from_stop_all: false,
};

function mountDialog(answers: Record<string, unknown> = {}, over: Partial<UiState> = {}) {
  const calls: [string, Record<string, unknown>, unknown][] = [];
  let cueRelease: (v: unknown) => void = () => undefined;
  const cueLoad = new Promise((r) => (cueRelease = r));
  const call = async (name: string, args: Record<string, unknown> = {}, options?: unknown) => {
    calls.push([name, args, options]);
    if (name in answers) {
      const a = answers[name];
      if (a instanceof Error) throw a;
      return typeof a === 'function' ? (a as (x: unknown) => unknown)(args) : a;
    }
    switch (name) {
      case 'get_clip_editor_draft':
        return { editor: { in_marker_secs: 1, out_marker_secs: null, markers: [], loop_blocks: [], skip_blocks: [] }, stem_metadata: null, pre_post_actions: { before: [], after: [], marker_rules: [] } };
      case 'get_editor_preview_status':
        return { button: null, playing: false, elapsed_secs: 0, length_secs: null, boundary_kind: null };
      case 'get_button_timecode_cues':
        return cueLoad;
      case 'get_button_waveform':
        return Array.from({ length: 2000 }, (_, i) => (i % 10) / 10);
      case 'get_buttons':
        return [INFO];
      default:
        return null;
    }
  };
  const ui = uiWith({ buttons: [INFO], clip_settings_slot: 2, ...over }, { cart_mode: 'Default', output_count: 'Six', total_clips: 40 } as never);
  // Mounted as the root component mounts it: only while the signal names the slot, so that
  // closing ends the dialog and its polls.
  const Root = () => {
    const slot = ui.value.clip_settings_slot;
    return slot !== null ? <ClipSettingsModal key={slot} ui={ui} slot={slot} /> : null;
  };
  const show = () =>
    render(
      <CommandContext.Provider value={asCall(call)}>
        <Root />
      </CommandContext.Provider>,
      root,
    );
  return { ui, calls, show, names: () => calls.map((c) => c[0]), releaseCues: (v: unknown) => cueRelease(v) };
}

// The calls the open dialog repeats on its own: the preview's position and the MIDI binding.
const POLLS = ['get_editor_preview_status', 'get_button_midi_mappings_and_learn_status'];
const card = () => q('[data-role="dialog-card"]');
const key = (target: Element, k: string) =>
  act(() => {
    target.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
  });
const tab = (label: string) => act(() => q(`[data-tab-label="${label}"]`).click());

describe('the clip settings dialog', () => {
  it('opens on the Editor tab with the title, loads the waveform and reads the slot exactly', async () => {
    const m = mountDialog();
    await act(m.show);
    await until(() => root.querySelector('[data-testid="timeline"]') !== null);
    expect(q('[data-testid="clip-settings-title"]').textContent).toBe('Edit Clip | ID:003 | Bed');
    expect(q('[data-tab-label="Editor"]').getAttribute('aria-pressed')).toBe('true');
    expect(q('[data-testid="timeline"]')).not.toBeNull();
    expect(m.calls.find((c) => c[0] === 'get_clip_editor_draft')![2]).toEqual({ exact: true });
    expect(m.calls.find((c) => c[0] === 'get_button_waveform')![1]).toEqual({ slot: 2, bins: 2000 });
    // The stored in point is the cursor, shown with three decimals.
    expect(q('[data-readout="IN"]').textContent).toContain('1.000s');
    expect(q('[data-readout="CURSOR"]').textContent).toContain('1.000s');
  });

  it('the timeline spans the whole file of a trimmed clip, with In, Out and the skip drawn on it', async () => {
    // 8 s of file, played from 1 s to 4.99 s with a skip over the same range: the slot plays 0.01 s.
    const editor = {
      in_marker_secs: 1,
      out_marker_secs: 4.99,
      markers: [],
      loop_blocks: [],
      skip_blocks: [{ id: 'skip-1', start_secs: 1, end_secs: 4.99, jump_marker_id: null }],
    };
    const stored = { editor, stem_metadata: null, pre_post_actions: { before: [], after: [], marker_rules: [] } };
    for (const [what, file, window, bins] of [
      ['the file\'s length known', 8, '0.000s - 8.000s', 1600],
      ['no length of the file known: the slot\'s', null, '0.000s - 0.010s', 128],
    ] as const) {
      const m = mountDialog({ get_clip_editor_draft: { ...stored, file_duration_secs: file } }, { buttons: [{ ...INFO, duration_secs: 0.01 }] });
      await act(m.show);
      await until(() => root.querySelector('[data-testid="timeline"]') !== null);
      expect(q('[data-readout="WINDOW"]').textContent, what).toContain(window);
      expect(m.calls.find((c) => c[0] === 'get_button_waveform')![1], what).toEqual({ slot: 2, bins });
      // Zoom goes down from the whole file: in the file's 8 s there is room to zoom in, in the
      // slot's 0.01 s there is none.
      await act(() => (q('[data-testid="zoom-in"]') as HTMLButtonElement).click());
      expect(q('[data-readout="ZOOM"]').textContent, what).toContain(file !== null ? '2x' : '1x');
      if (file !== null) expect(q('[data-readout="WINDOW"]').textContent).toContain('0.500s - 4.500s');
      await act(() => (q('[data-testid="zoom-out"]') as HTMLButtonElement).click());
      if (file !== null) {
        expect(q('[data-readout="OUT"]').textContent).toContain('4.990s');
        expect(q('[data-handle="out"]').getAttribute('style')).toContain('left: calc(62.375% - 6px)');
        expect(q('[data-handle="in"]').getAttribute('style')).toContain('left: calc(12.5% - 6px)');
        // The slot's own duration stays the part it plays.
        await tab('General');
        expect(root.textContent).toContain('Duration: 00:00.010');
      }
      await act(() => render(null, root));
    }
  });

  it('Space plays the preview from any tab but not from a field; I sets the in point only on the Editor tab', async () => {
    const m = mountDialog();
    await act(m.show);
    await until(() => root.querySelector('[data-role="dialog-card"]') !== null);
    await tab('General');
    const name = q<HTMLInputElement>('[data-testid="clip-name"]');
    await key(name, ' ');
    expect(m.names()).not.toContain('set_editor_preview_draft');
    await key(card(), ' ');
    await settle(5);
    expect(m.names()).toContain('set_editor_preview_draft');
    expect(m.calls.find((c) => c[0] === 'set_editor_preview_playing')![1]).toEqual({ slot: 2, playing: true });
    await key(card(), 'o');
    await settle(5);
    await tab('Editor');
    expect(q('[data-readout="OUT"]').textContent).toContain('--');
    await key(card(), 'o');
    await settle(5);
    expect(q('[data-readout="OUT"]').textContent).toContain('1.000s');
  });

  it('saves the whole draft once the cues are loaded, then closes with a fresh page', async () => {
    const m = mountDialog();
    await act(m.show);
    await until(() => root.querySelector('[data-role="dialog-card"]') !== null);
    await tab('General');
    await change(q('[data-testid="clip-name"]'), 'Bed 2', 'input');
    expect(q('[data-testid="clip-settings-title"]').textContent).toBe('Edit Clip | ID:003 | Bed 2');
    await act(() => q('[data-testid="clip-settings-save"]').click());
    await settle(5);
    // The cue load has not answered: Save waits for it rather than deleting the slot's cues.
    expect(m.names()).not.toContain('save_clip_settings');
    // Escape while the save is on its way: the name being saved is not an unsaved edit, so
    // nothing asks about dropping it; the save's own end closes the dialog.
    await key(document.body, 'Escape');
    await settle(5);
    expect(root.querySelector('[data-testid="discard-edits-confirm"]')).toBeNull();
    expect(m.ui.value.clip_settings_slot).toBe(2);
    m.releaseCues([{ id: 'tc-1700000000123456789', enabled: true, timecode_hundredths: 18446744073709551615n, offset_hundredths: 0, action: { fire_button: 2 }, repeat_interval_hundredths: null, repeat_until_hundredths: null }]);
    await settle(5);
    const save = m.calls.find((c) => c[0] === 'save_clip_settings')!;
    expect(save[2]).toEqual({ exact: true });
    const draft = save[1].draft as Record<string, unknown>;
    expect(draft).toMatchObject({ name: 'Bed 2', in_secs: 1, out_secs: null, output: 0, retrigger_mode: 'play_stop', shortcut: '' });
    expect((draft.timecode_cues as TimecodeCue[])[0].timecode_hundredths).toBe(18446744073709551615n);
    expect(m.ui.value.clip_settings_slot).toBeNull();
    // After the save only the fresh page is read (the polls may still answer in between), and
    // nothing more is asked once the dialog has gone.
    await until(() => root.querySelector('[data-role="dialog-card"]') === null);
    const after = m.names().slice(m.names().indexOf('save_clip_settings') + 1);
    expect(after.filter((n) => !POLLS.includes(n))).toEqual(['get_buttons']);
    const asked = m.calls.length;
    await settle(300);
    expect(m.names().slice(asked)).toEqual([]);
  });

  it('a refused save shows its message on the Editor tab and keeps the dialog open; a failed cue load saves no cues', async () => {
    const m = mountDialog({ save_clip_settings: new Error('Out marker must be greater than in marker'), get_button_timecode_cues: new Error('gone') });
    await act(m.show);
    await until(() => root.querySelector('[data-role="dialog-card"]') !== null);
    await act(() => q('[data-testid="clip-settings-save"]').click());
    await settle(5);
    expect(q('[data-testid="save-error"]').textContent).toBe('Out marker must be greater than in marker');
    expect(m.ui.value.clip_settings_slot).toBe(2);
    expect((m.calls.find((c) => c[0] === 'save_clip_settings')![1].draft as Record<string, unknown>).timecode_cues).toBeNull();
  });

  it('Cancel, the close button, Escape and the backdrop all stop the preview and close', async () => {
    for (const how of ['cancel', 'close', 'escape', 'backdrop'] as const) {
      const m = mountDialog();
      await act(m.show);
      await settle(5);
      if (how === 'cancel') await act(() => button('Cancel').click());
      if (how === 'close') await act(() => q('button[title="Close"]').click());
      if (how === 'escape')
        await act(() => {
          document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
        });
      if (how === 'backdrop') {
        const b = q('[data-testid="clip-settings"]');
        await act(() => {
          b.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
          b.dispatchEvent(new MouseEvent('click', { bubbles: true }));
        });
      }
      expect(m.ui.value.clip_settings_slot).toBeNull();
      expect(m.names().filter((n) => n.includes('editor_preview'))).toEqual(expect.arrayContaining(['stop_editor_preview_for_button', 'clear_editor_preview_draft']));
      await act(() => render(null, root));
    }
  });

  it('a press inside the card that ends on the backdrop does not cancel', async () => {
    const m = mountDialog();
    await act(m.show);
    await until(() => root.querySelector('[data-role="dialog-card"]') !== null);
    await act(() => {
      card().dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
      q('[data-testid="clip-settings"]').dispatchEvent(new MouseEvent('click', { bubbles: true }));
    });
    expect(m.ui.value.clip_settings_slot).toBe(2);
  });

  it('the output pills, the slot number swap and the action lists bounded by the project', async () => {
    const m = mountDialog({ set_button_output_number: { ...INFO, output_number: 2 } });
    await act(m.show);
    await until(() => root.querySelector('[data-role="dialog-card"]') !== null);
    await tab('Playback & Audio');
    expect(qa('[data-testid="tab-playback_audio"] button').filter((b) => b.textContent?.startsWith('Output ')).map((b) => b.textContent)).toEqual([
      'Output A',
      'Output B',
      'Output C',
      'Output D',
      'Output E',
      'Output F',
    ]);
    await change(q('[data-testid="output-slot"]'), '2');
    await settle(5);
    expect(m.calls.find((c) => c[0] === 'set_button_output_number')![1]).toEqual({ slot: 2, number: 2 });
    expect(root.textContent).toContain('This clip will appear as 2a');
    await tab('Triggers');
    await act(() => button('+ Add Action').click());
    await change(q('[data-role="action-kind"]'), 'fire_button');
    // The page's slot choices are offered; the number input (without choices) is bounded by 40 slots.
    expect(qa('select[data-role="action-param"] option').map((o) => o.textContent)).toEqual(['003 - Bed']);
  });
});
