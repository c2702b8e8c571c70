import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { PreferencesModal } from '../src/components/preferences/preferences';
import {
  channelPairOptions,
  channelPairText,
  unofferedPair,
  defaultDeviceText,
  devicePresent,
  lastPathComponent,
  learnText,
  mappingFromForm,
  mappingText,
  navEntries,
  outputCountOf,
  parseF32,
  parseU16,
  parseU8,
  rangeProblem,
  PORT_RANGE,
  RETENTION_RANGE,
  FRAME_RATE_RANGE,
  OFFSET_RANGE,
  MIDI_CHANNEL_RANGE,
  twelve,
  twelveOffsets,
  unavailableText,
} from '../src/components/preferences/preferences_logic';
import { CommandContext } from '../src/components/view_commands';
import { letterColour } from '../src/components/preferences/rows';
import { hexOf, outputColour } from '../src/components/view_format';
import { THEME, ThemeProvider } from '../src/theme';
import { settle, uiWith } from './view_fixture';
import { asCall } from './contract_fixture';

describe('preferences rules', () => {
  it('navigation: seven global entries, four project entries for any other scope', () => {
    expect(navEntries('global').map((e) => e.label)).toEqual(['Interface', 'Library', 'Audio', 'Timecode', 'Stream Deck', 'OSC/WebAPI', 'Advanced']);
    expect(navEntries('project').map((e) => e.id)).toEqual(['import', 'carts', 'layout', 'triggers']);
    expect(navEntries('Global').length).toBe(4);
  });

  it.each([
    ['5', 5],
    ['+5', 5],
    ['007', 7],
    ['255', 255],
    ['256', null],
    ['-0', null],
    [' 5', null],
    ['5 ', null],
    ['', null],
    ['+', null],
    ['1e2', null],
    ['5.0', null],
  ])('u8 reads %j as %j', (text, want) => expect(parseU8(text)).toBe(want));

  it('u16 and float reading', () => {
    expect(parseU16('65535')).toBe(65535);
    expect(parseU16('65536')).toBeNull();
    expect(parseF32('1.5')).toBe(1.5);
    expect(parseF32('0.1')).toBe(Math.fround(0.1));
    expect(parseF32('abc')).toBeNull();
    expect(parseF32('')).toBeNull();
  });

  it('option texts and device presence', () => {
    expect(channelPairText(2, 2)).toBe('Channels 2 (2-3)');
    expect(channelPairOptions(0)).toEqual([[0, 1]]);
    expect(channelPairOptions(6)).toEqual([[0, 1], [2, 2], [4, 3], [6, 4]]);
    expect(channelPairOptions(5).map(([o]) => o)).toEqual([0, 2, 4]);
    // A stored pair the device does not offer is listed as unavailable.
    expect(unofferedPair(4, 6)).toBeNull();
    expect(unofferedPair(8, 6)).toEqual(['8', 'Channels 5 (8-9) (unavailable)']);
    expect(unofferedPair(3, 6)).toEqual(['3', 'Channels 2 (3-4) (unavailable)']);
    expect(defaultDeviceText('Speakers')).toBe('Speakers (default)');
    expect(unavailableText('USB Box')).toBe('USB Box (unavailable)');
    expect(devicePresent([{ name: 'USB Box' }], 'usb box')).toBe(false);
    expect(devicePresent([{ name: 'USB Box' }], 'USB Box')).toBe(true);
  });

  it('per-output lists are 12 long and offsets default to 2k', () => {
    expect(twelve(['a', null, 'c']).length).toBe(12);
    expect(twelve(Array.from({ length: 14 }, (_, i) => `d${i}`))[11]).toBe('d11');
    expect(twelveOffsets([5])).toEqual([5, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22]);
    expect([outputCountOf('Three'), outputCountOf('12'), outputCountOf('Seven')]).toEqual([3, 12, 6]);
  });
});

describe('typed numbers out of their range', () => {
  it.each([
    ['8000', PORT_RANGE, null],
    ['65535', PORT_RANGE, null],
    ['205009', PORT_RANGE, '205,009 is out of range. Enter a whole number from 1 to 65,535.'],
    ['0', PORT_RANGE, '0 is out of range. Enter a whole number from 1 to 65,535.'],
    ['', PORT_RANGE, 'Enter a whole number from 1 to 65,535.'],
    ['80.5', PORT_RANGE, 'Enter a whole number from 1 to 65,535.'],
    ['50', RETENTION_RANGE, '50 is out of range. Enter a whole number from 100 to 100,000.'],
    ['100000', RETENTION_RANGE, null],
    ['29.97', FRAME_RATE_RANGE, null],
    ['130', FRAME_RATE_RANGE, '130 is out of range. Enter a number from 23 to 120.'],
    ['-8640001', OFFSET_RANGE, '-8,640,001 is out of range. Enter a whole number from -8,640,000 to 8,640,000.'],
    ['-15', OFFSET_RANGE, null],
    ['', MIDI_CHANNEL_RANGE, null],
    ['16', MIDI_CHANNEL_RANGE, '16 is out of range. Enter a whole number from 0 to 15.'],
  ] as const)('%j in %j: %j', (text, range, problem) => expect(rangeProblem(text, range)).toBe(problem));
});

describe('output letter colours', () => {
  it('Preferences badges take the one palette of the window', () => {
    for (const letter of 'ABCDEFGHIJKL') expect(letterColour(letter)).toBe(hexOf(outputColour(letter)));
    expect(letterColour('E')).toBe('#e650e6');
    expect([letterColour('M'), letterColour(''), letterColour('a')]).toEqual(['#888', '#888', '#888']);
  });
});

describe('MIDI mapping rows and the add form', () => {
  const m = (filter: object, action: unknown) => ({ id: 'x', enabled: true, name: null, filter: { channel: null, number: null, value: null, ...filter } as never, action });
  it.each([
    [m({ kind: 'note_on', channel: 0, number: 60 }, { fire_button: 3 }), 'Note On ch1 #60 → Fire button 3'],
    [m({ kind: 'cc', number: 7, value: 127 }, 'stop_all'), 'CC any ch #7=127 → Stop all'],
    [m({ kind: 'program_change', channel: 9 }, { trigger_event: 'EVN:002' }), 'Program Change ch10 * → Trigger event EVN:002'],
  ])('row %#', (mapping, text) => expect(mappingText(mapping)).toBe(text));

  it('reads the form by its rules', () => {
    expect(mappingFromForm('cc', '+5', '007', '12', 42n)).toEqual({
      id: 'mapping-42',
      enabled: true,
      name: null,
      filter: { kind: 'cc', channel: 5, number: 7, value: null },
      action: { fire_button: 12 },
    });
    expect(mappingFromForm('cc', '0', '60', '0', -5n).id).toBe('mapping-0');
  });

  // [kind, channel, number, slot] texts → [kind, channel, number, slot] stored.
  it.each([
    [['note_on', '0', '60', '0'], ['note_on', 0, 60, 0]],
    [['nonsense', '16', '200', 'x'], ['note_on', 15, 127, 0]],
    [['note_off', '300', '256', ''], ['note_off', null, null, 0]],
    [['cc', '-1', '128', '2.5'], ['cc', null, 127, 0]],
    [['program_change', '', '', '-1'], ['program_change', null, null, 0]],
    [['Program Change', '15', '127', '+4000000'], ['note_on', 15, 127, 4000000]],
    [['cc', '-0', ' 7', '007'], ['cc', null, null, 7]],
  ])('form %j adds %j', ([kind, ch, num, slot], [k, c, n, i]) => {
    const m = mappingFromForm(kind as string, ch as string, num as string, slot as string, 1n);
    expect(m.filter).toEqual({ kind: k, channel: c, number: n, value: null });
    expect(m.action).toEqual({ fire_button: i });
  });

  it('learn texts', () => {
    expect(learnText({ button_idx: 4, event_ref: null, remaining_secs: 7 })).toBe('Listening for button 4… 7s');
    expect(learnText({ button_idx: null, event_ref: 'EVN:001', remaining_secs: 3 })).toBe('Listening for EVN:001… 3s');
    expect(learnText({ button_idx: null, event_ref: null, remaining_secs: 10 })).toBe('Listening for MIDI note… 10s');
  });
});

describe('the Stream Deck logo name', () => {
  it.each([
    ['/home/me/logos/deck.png', 'deck.png'],
    ['/home/me/logos/', 'logos'],
    ['relative.jpg', 'relative.jpg'],
    ['/a/b/.', 'b'],
    ['', null],
    ['/', null],
    ['.', null],
    ['/home/me/..', null],
  ])('%j → %j', (path, want) => expect(lastPathComponent(path)).toBe(want));
});

describe('preferences dialog', () => {
  let root: HTMLElement;
  beforeEach(() => {
    root = document.createElement('div');
    document.body.appendChild(root);
  });
  afterEach(async () => {
    await act(() => render(null, root));
    root.remove();
  });

  const PREFS = { debounce_ms: 50, ui_orientation: 'Auto', truncate_button_names: false, large_menus: false, web_api_port: 8000, osc_port: 9000 };

  async function open(session: Parameters<typeof uiWith>[1] = {}, answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
    const ui = uiWith({ show_preferences: true }, session);
    const calls: [string, Record<string, unknown>][] = [];
    const call = async (name: string, args: Record<string, unknown> = {}) => {
      calls.push([name, args]);
      if (name in answers) return answers[name](args);
      if (name === 'get_preferences') return PREFS;
      if (name === 'save_control_ports') throw new Error('Web API and OSC must use different ports (both were 9000)');
      if (name === 'get_default_app_data_dir') return '/home/op/Documents/Quibex';
      if (name === 'set_app_data_dir') {
        if (args.folder === '/home/op/Documents/Quibex') return args.folder;
        throw new Error(`Storage location must be an empty folder or a Quibex data folder: ${String(args.folder)} holds "x"`);
      }
      if (name === 'get_import_copy_mode') return 'never';
      if (name === 'set_import_copy_mode') throw new Error('the settings could not be saved');
      return null;
    };
    await act(() =>
      render(
        <ThemeProvider theme={THEME}>
          <CommandContext.Provider value={asCall(call)}>
            <PreferencesModal ui={ui} />
          </CommandContext.Provider>
        </ThemeProvider>,
        root,
      ),
    );
    await act(settle);
    return { ui, calls };
  }
  const q = (sel: string) => root.querySelector(sel) as HTMLElement;
  const byText = (text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent?.includes(text)) as HTMLButtonElement;

  it('opens on Interface with the global entries; Project shows its four with Import', async () => {
    await open();
    expect(q('[data-testid="pref-tab-interface"]')).not.toBeNull();
    expect(root.querySelectorAll('[data-testid^="pref-nav-"]').length).toBe(7);
    await act(() => byText('Project').click());
    expect(root.querySelectorAll('[data-testid^="pref-nav-"]').length).toBe(4);
    expect(q('[data-testid="pref-tab-import"]')).not.toBeNull();
  });

  it('Escape, the backdrop and Done close it; a click in the card does not', async () => {
    const { ui } = await open();
    await act(() => q('[data-role="dialog-card"]').click());
    expect(ui.value.show_preferences).toBe(true);
    await act(() => {
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    });
    expect(ui.value.show_preferences).toBe(false);
    ui.value = { ...ui.value, show_preferences: true };
    await act(() => q('[data-testid="preferences-modal"]').click());
    expect(ui.value.show_preferences).toBe(false);
  });

  it('the output devices are listed again when a sound server comes while it is open', async () => {
    const { ui, calls } = await open();
    const listings = () => calls.filter(([name]) => name === 'get_audio_devices').length;
    expect(listings()).toBe(1);
    await act(() => {
      ui.value = { ...ui.value, audio_outputs: { streams: [], silent_outputs: ['A'] } };
    });
    await act(settle);
    await act(() => {
      ui.value = { ...ui.value, audio_outputs: { streams: [{ label: 'Main mix', device: 'system', state: 'open', error: null }], silent_outputs: [] } };
    });
    await act(settle);
    expect(listings()).toBe(3);
    await act(() => {
      ui.value = { ...ui.value, truncate_button_names: !ui.value.truncate_button_names };
    });
    await act(settle);
    expect(listings()).toBe(3);
  });

  it('a change shows at once and sends one command with the value', async () => {
    const { calls, ui } = await open();
    await act(() => byText('Truncate').click());
    expect(ui.value.truncate_button_names).toBe(true);
    expect(calls).toContainEqual(['set_truncate_button_names', { enabled: true }]);
    const slider = q('input[type="range"]') as HTMLInputElement;
    slider.value = '120';
    await act(() => {
      slider.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(root.textContent).toContain('120 ms');
    expect(calls).toContainEqual(['set_debounce_ms', { ms: 120 }]);
  });

  it('Library: a refused action shows its reason in the tab until an action succeeds', async () => {
    const { calls } = await open();
    await act(() => byText('Library').click());
    await act(settle);
    const never = [...root.querySelectorAll('[role="radio"]')].find((r) => r.textContent?.startsWith('Never')) as HTMLElement;
    const always = [...root.querySelectorAll('[role="radio"]')].find((r) => r.textContent?.startsWith('Always')) as HTMLElement;
    expect(never.getAttribute('aria-checked')).toBe('true');
    await act(() => always.click());
    await act(settle);
    expect(q('[data-testid="pref-library-error"]').textContent).toBe('the settings could not be saved');
    // The choice that was not stored is not shown as made.
    expect(never.getAttribute('aria-checked')).toBe('true');
    await act(() => byText('Reset to Default').click());
    await act(settle);
    expect(calls).toContainEqual(['set_app_data_dir', { folder: '/home/op/Documents/Quibex' }]);
    expect(q('[data-testid="pref-library-error"]')).toBeNull();
    expect(q('[data-testid="pref-data-dir"]').textContent).toBe('/home/op/Documents/Quibex');
  });

  it('every tab speaks of this platform: no other platform\'s audio layer, the database where it is', async () => {
    await open();
    const seen: string[] = [];
    for (const scope of ['Global', 'Project']) {
      const scopeButton = byText(scope);
      if (scopeButton) await act(() => scopeButton.click());
      for (const nav of [...root.querySelectorAll('[data-testid^="pref-nav-"]')] as HTMLElement[]) {
        await act(() => nav.click());
        await act(settle);
        seen.push(root.textContent ?? '');
      }
    }
    const all = seen.join('\n');
    expect(all).not.toMatch(/ASIO|next to the application|Core Audio|macOS|Windows/);
    expect(all).toContain('Ignored for JACK (server-controlled).');
    expect(all).toContain("Always a device of the system's sound server (PulseAudio, JACK or ALSA).");
    expect(all).toContain('The database stays in ~/Documents/Quibex.');
  });

  // The answers to Add and to a rename can come after the operator has moved on (a loaded
  // machine): the new grid is listed by a snapshot first, its Rename opened and a name typed;
  // the add's end then must not close that rename, nor the rename's end one opened after it.
  it("a grid's add or rename ending late closes no rename opened meanwhile and drops no typed name", async () => {
    // Found by comparing the attribute itself: the names hold quotes.
    const withAttr = (attr: string, value: string) => [...root.querySelectorAll(`[${attr}]`)].find((e) => e.getAttribute(attr) === value) as HTMLElement | undefined;
    const wide = { name: 'Wide', cols: 5, rows: 3 };
    const tall = { name: 'Tall', cols: 5, rows: 3 };
    let release = () => {};
    const { ui, calls } = await open(
      { layout: 'Custom', custom_layouts: [wide] },
      {
        // The add's read of the summary answers only when released.
        get_session_info: () => new Promise((r) => (release = () => r(ui.value.session_info))),
      },
    );
    await act(() => byText('Project').click());
    await act(() => q('[data-testid="pref-nav-Layout"]').click());
    const type = (el: HTMLElement, text: string) =>
      act(() => {
        (el as HTMLInputElement).value = text;
        el.dispatchEvent(new Event('input', { bubbles: true }));
      });
    await type(q('[data-testid="pref-new-grid-name"]'), 'Tall');
    await act(() => byText('Add').click());
    await act(settle);
    expect(calls).toContainEqual(['add_custom_layout', { name: 'Tall' }]);
    // A snapshot lists the new grid while the add still waits for its read; a second name is
    // typed for the next grid.
    await act(() => {
      ui.value = { ...ui.value, session_info: { ...(ui.value.session_info as object), custom_layouts: [wide, tall] } };
    });
    await type(q('[data-testid="pref-new-grid-name"]'), 'Square');
    await act(() => withAttr('title', 'Rename "Tall"')!.click());
    const field = () => withAttr('aria-label', 'New name of "Tall"') as HTMLInputElement | undefined;
    expect(field()).toBeDefined();
    await type(field()!, 'Narrow');
    await act(() => release());
    await act(settle);
    expect(field()?.value).toBe('Narrow');
    expect((q('[data-testid="pref-new-grid-name"]') as HTMLInputElement).value).toBe('Square');
    // The rename's own end closes it, but not a rename of another grid opened before it ended.
    await act(() => q('[title="Confirm rename"]').click());
    await act(settle);
    expect(calls).toContainEqual(['rename_custom_layout', { index: 1, name: 'Narrow' }]);
    await act(() => withAttr('title', 'Rename "Wide"')!.click());
    await act(() => release());
    await act(settle);
    expect(withAttr('aria-label', 'New name of "Wide"')).toBeDefined();
  });

  it('a refused port save shows the error in the tab', async () => {
    await open();
    await act(() => byText('OSC/WebAPI').click());
    await act(() => byText('Save Ports').click());
    await act(settle);
    expect(q('[data-testid="pref-port-error"]').textContent).toBe('Web API and OSC must use different ports (both were 9000)');
  });

  // Types a Web API port on the OSC/WebAPI tab and presses Enter (which sends "Save Ports").
  const sendPort = async (text: string) => {
    await act(() => byText('OSC/WebAPI').click());
    const port = q('[data-testid="pref-web_api_port"]') as HTMLInputElement;
    await act(() => {
      port.value = text;
      port.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(() => void port.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
  };

  // Enter sends the ports; Escape comes before the answer. What is being saved is not unsaved:
  // the way out waits for the answer, then closes (stored) or asks (refused, the text kept).
  it.each([
    ['stored', true],
    ['refused', false],
  ])('Escape pressed while a port save is on its way waits for its answer (%s)', async (_what, stores) => {
    let answer: (ok: boolean) => void = () => {};
    const { ui } = await open(
      {},
      {
        save_control_ports: () =>
          new Promise((resolve, reject) => {
            answer = (ok) => (ok ? resolve(null) : reject(new Error('port 8123 is in use')));
          }),
      },
    );
    await sendPort('8123');
    const escape = () => act(() => void document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    await escape();
    await escape();
    await act(settle);
    expect(q('[data-testid="discard-edits-confirm"]')).toBeNull();
    expect(ui.value.show_preferences).toBe(true);
    await act(() => answer(stores));
    await act(settle);
    expect(ui.value.show_preferences).toBe(!stores);
    expect(q('[data-testid="discard-edits-confirm"]') !== null).toBe(!stores);
    if (!stores) expect((q('[data-testid="pref-web_api_port"]') as HTMLInputElement).value).toBe('8123');
  });

  it('Escape pressed while a port save gets no answer asks after a while, the typed port kept', async () => {
    const { ui } = await open({}, { save_control_ports: () => new Promise(() => {}) });
    await sendPort('8123');
    await act(() => void document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    await act(settle);
    expect(q('[data-testid="discard-edits-confirm"]')).toBeNull();
    const asked = Date.now() + 20_000;
    while (q('[data-testid="discard-edits-confirm"]') === null && Date.now() < asked) await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(q('[data-testid="discard-edits-confirm"]')).not.toBeNull();
    expect(ui.value.show_preferences).toBe(true);
    expect((q('[data-testid="pref-web_api_port"]') as HTMLInputElement).value).toBe('8123');
  });
});

describe('preferences dialog: Triggers and Stream Deck', () => {
  let root: HTMLElement;
  beforeEach(() => {
    root = document.createElement('div');
    document.body.appendChild(root);
  });
  afterEach(async () => {
    await act(() => render(null, root));
    root.remove();
  });

  async function open(ui = uiWith({ show_preferences: true }), prefs: Record<string, unknown> = {}) {
    const calls: [string, Record<string, unknown>][] = [];
    let count = 0;
    const call = async (name: string, args: Record<string, unknown> = {}) => {
      calls.push([name, args]);
      if (name === 'get_preferences') return { streamdeck_text_effect: 'scroll', streamdeck_brightness: 75, streamdeck_text_animation_ms: 800, ...prefs };
      if (name === 'get_trigger_diagnostics')
        return { message_count: (count += 3), last_message: null, learn: null, ltc_locked: false, ltc_detected_fps: 0, ltc_input_level: 0 };
      if (name === 'get_midi_mappings' || name === 'list_midi_input_ports') return [];
      return null;
    };
    await act(() =>
      render(
        <ThemeProvider theme={THEME}>
          <CommandContext.Provider value={asCall(call)}>
            <PreferencesModal ui={ui} />
          </CommandContext.Provider>
        </ThemeProvider>,
        root,
      ),
    );
    await act(settle);
    return { ui, calls };
  }
  const q = (sel: string) => root.querySelector(sel) as HTMLElement;
  const byText = (text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent?.includes(text)) as HTMLButtonElement;

  it('Triggers: the message count follows the poll; an empty list says so, Add shows the row and stores it', async () => {
    const { calls } = await open();
    await act(() => byText('Project').click());
    await act(() => q('[data-testid="pref-nav-Triggers"]').click());
    await act(settle);
    const first = Number(q('[data-testid="midi-message-count"]').textContent);
    expect(first).toBeGreaterThan(0);
    await act(() => new Promise((r) => setTimeout(r, 250)));
    expect(Number(q('[data-testid="midi-message-count"]').textContent)).toBeGreaterThan(first);
    expect(q('[data-testid="midi-mapping-list"]').textContent).toBe(
      'No MIDI mappings configured. Add a mapping below to fire a button from a MIDI message.',
    );
    await act(() => byText('Add MIDI mapping').click());
    expect(q('[data-testid="midi-mapping-list"]').textContent).toContain('Note On ch1 #60 → Fire button 0');
    const stored = calls.filter(([n]) => n === 'set_midi_mappings');
    expect(stored.length).toBe(1);
    expect((stored[0][1].mappings as unknown[]).length).toBe(1);
  });

  it('Stream Deck: the status comes from the window, Clear All Buttons asks once per click, the logo shows its file name', async () => {
    const ui = uiWith({ show_preferences: true, streamdeck_connected: true });
    const { calls } = await open(ui, { streamdeck_exit_logo_path: '/home/me/logos/deck.png' });
    await act(() => byText('Stream Deck').click());
    expect(root.textContent).toContain('Connected');
    expect(root.textContent).not.toContain('Not connected');
    await act(() => byText('Clear All Buttons').click());
    expect(calls.filter(([n]) => n === 'clear_streamdeck_buttons').length).toBe(1);
    expect(root.textContent).toContain('Custom: deck.png');
    await act(() => {
      ui.value = { ...ui.value, streamdeck_connected: false };
    });
    expect(root.textContent).toContain('Not connected');
  });
});
