import { signal, type Signal } from '@preact/signals';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it } from 'vitest';
import { GangEditorBanner } from '../src/components/gangs/gang_editor';
import { gangNameError, gangWarning, memberRows, proposeGangName, type GangRecord } from '../src/components/gangs/gang_logic';
import { PlaylistPanel, importPlaylistTracks } from '../src/components/playlist/playlist_panel';
import {
  countText,
  crossfadeLabel,
  f32Text,
  fileName,
  mediaChecks,
  noteJobProgress,
  parseCrossfade,
  repairSelection,
  rowsFor,
  segmentedStyle,
  tabStyle,
  trackRowView,
  trtText,
  type PlaylistRecord,
  type TrackRow,
} from '../src/components/playlist/playlist_logic';
import { PickerContext, type Picker } from '../src/components/dialogs/picker';
import { CommandContext, type CallCommand } from '../src/components/view_commands';
import { initialUiState, type UiState } from '../src/ui_state';
import { slot } from './view_fixtures';
import { asCall } from './contract_fixture';
import { COMMANDS, type CommandName } from '../src/generated/command_contract';

const row = (path: string, duration_secs: number | null, missing = false): TrackRow => ({ path, duration_secs, missing });

describe('playlist texts', () => {
  it.each([
    ['present durations sum as 32-bit floats', [row('a', 60.3), row('b', 0.7)], null, 0, 'TRT 01:01.000'],
    ['a missing track adds nothing', [row('a', 30), row('b', 45.5), row('c', 40, true)], null, 1, 'TRT 01:15.50'],
    ['tracks without durations fall back to the total', [row('a', null)], 12.25, 2, 'TRT 00:12.2'],
    ['nothing known', [row('a', null), row('b', 3, true)], null, 0, 'TRT --:--'],
    ['no tracks', [], null, 0, 'TRT --:--'],
  ] as const)('%s', (_what, rows, total, resolution, text) => expect(trtText(rows, total, resolution)).toBe(text));

  it.each([
    ['/media/beds/Morning.wav', 'Morning.wav'],
    ['C:\\Audio\\Idents\\Sting.mp3', 'Sting.mp3'],
    ['/media\\mixed/last\\Sting.mp3', 'Sting.mp3'],
    ['Bare.wav', 'Bare.wav'],
    ['/media/folder/', ''],
  ])('the file name of %j is %j', (path, name) => expect(fileName(path)).toBe(name));

  it('track rows show the duration, "--:--" or "missing"', () => {
    expect(trackRowView(row('/m/a.wav', 75.5), 1)).toEqual({ icon: 'music_note', iconColour: '#d05d28', nameColour: '#d0d0e8', name: 'a.wav', secondary: '01:15.50' });
    expect(trackRowView(row('/m/a.wav', null), 0).secondary).toBe('--:--');
    expect(trackRowView(row('/m/a.wav', -3), 0).secondary).toBe('00:00.000');
    expect(trackRowView(row('/m/a.wav', 40, true), 0)).toEqual({ icon: 'broken_image', iconColour: '#f87171', nameColour: '#f87171', name: 'a.wav', secondary: 'missing' });
  });

  it('counts, crossfade texts, tab and option looks', () => {
    expect([countText(0), countText(1), countText(3)]).toEqual(['0 tracks', '1 track', '3 tracks']);
    expect([crossfadeLabel(2.5), crossfadeLabel(0), crossfadeLabel(0.25), crossfadeLabel(Math.fround(0.1))]).toEqual(['2.5s', '0.0s', '0.2s', '0.1s']);
    expect([f32Text(0), f32Text(2.5), f32Text(Math.fround(0.1))]).toEqual(['0', '2.5', '0.1']);
    expect([parseCrossfade('2.5'), parseCrossfade(''), parseCrossfade('x')]).toEqual([2.5, null, null]);
    expect(tabStyle(true)).toBe(
      'padding:4px 10px;font-size:12px;font-weight:600;background:rgba(20,184,166,0.15);border:1px solid rgba(20,184,166,0.38);border-radius:8px;color:#2dd4bf;white-space:nowrap;cursor:pointer;flex-shrink:0;max-width:180px;overflow:hidden;text-overflow:ellipsis;',
    );
    expect(tabStyle(false)).toContain('color:#606068;');
    expect(segmentedStyle(false)).toBe(
      'padding:5px 12px;font-size:12px;font-weight:500;background:rgba(255,255,255,0.05);border:1px solid rgba(255,255,255,0.08);border-radius:8px;color:#808088;cursor:pointer;',
    );
  });

  it('the selection falls back to the first tab; loaded rows count only while they list the tracks', () => {
    const list = [{ id: 4 }, { id: 7 }] as PlaylistRecord[];
    expect([repairSelection(7, list), repairSelection(9, list), repairSelection(null, list), repairSelection(7, [])]).toEqual([7, 4, 4, null]);
    const loaded = { rows: [row('/a', 1)], total_duration_secs: 1 };
    expect(rowsFor(['/a'], loaded)).toBe(loaded.rows);
    expect(rowsFor(['/a', '/b'], loaded)).toEqual([row('/a', null), row('/b', null)]);
  });

  it('a finished media check asks the rows again; other jobs and progress do not', () => {
    const before = mediaChecks.value;
    noteJobProgress({ job: 'scan_missing_durations', done: 1, total: 2 });
    noteJobProgress({ job: 'scan_media_library', done: 2, total: 2 });
    expect(mediaChecks.value).toBe(before);
    noteJobProgress({ job: 'refresh_media_presence', done: 2, total: 2 });
    expect(mediaChecks.value).toBe(before + 1);
  });
});

describe('gang texts', () => {
  it.each([
    [[], 'New Gang'],
    [['New Gang'], 'New Gang 2'],
    [['New Gang', 'New Gang 2'], 'New Gang 3'],
    [['new gang'], 'New Gang'],
    [['New Gang', 'New Gang 3'], 'New Gang 2'],
  ])('with %j the proposal is %j', (names, proposal) => expect(proposeGangName(names)).toBe(proposal));

  const gangs = [
    { id: 'GNG:001', name: 'Horns' },
    { id: 'GNG:002', name: ' Strings ' },
  ];
  it.each([
    ['  ', null, 'Gang name cannot be empty'],
    ['horns', null, 'A gang named "horns" already exists'],
    [' STRINGS\t', null, 'A gang named "STRINGS" already exists'],
    ['HORNS', 'GNG:001', null],
    ['strings', 'GNG:001', 'A gang named "strings" already exists'],
    ['Brass', null, null],
  ] as const)('the name %j (leaving out %s) gives %j', (name, leaveOut, error) => expect(gangNameError(name, gangs, leaveOut)).toBe(error));

  const gang = (members: number): GangRecord => ({
    id: 'GNG:001',
    name: 'Horns',
    members: Array.from({ length: members }, (_, i) => ({ button_idx: i, output_letter: 0 })),
    color: [38, 38, 58],
    custom_color_hex: null,
  });
  it.each([
    [gang(7), 'Default', 'Six', '⚠ 7 members but only 6 carts available — some will share Cart A'],
    [gang(6), 'Default', 'Six', null],
    [gang(4), 'Default', 'Three', '⚠ 4 members but only 3 carts available — some will share Cart A'],
    [gang(1), 'SingleOutput', 'Six', 'Gangs are disabled in SingleOutput mode'],
    [null, 'SingleOutput', 'Six', null],
  ] as const)('warning %#', (g, mode, count, text) => expect(gangWarning(g, mode, count)).toBe(text));

  it('lists the page slots that carry the gang', () => {
    const buttons = [slot(0, { name: 'A', gang_id: 'GNG:001' }), slot(1, { name: 'B' }), slot(2, { name: 'C', gang_id: 'GNG:002' })];
    expect(memberRows(buttons, 'GNG:001')).toEqual([{ index: 0, name: 'A' }]);
    expect(memberRows(buttons, null)).toEqual([]);
  });
});

// ---- the dialogs ---------------------------------------------------------------------------------

let root: HTMLElement;
beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
  root = document.getElementById('root')!;
});

const settle = async () => {
  for (let i = 0; i < 4; i++) await act(() => new Promise((r) => setTimeout(r, 0)));
};
const click = (el: Element) =>
  act(() => {
    el.dispatchEvent(new MouseEvent('click', { bubbles: true }));
  });
const byText = (sel: string, text: string) => [...root.querySelectorAll(sel)].find((e) => e.textContent?.trim().endsWith(text)) as HTMLElement;
const typeInto = (el: HTMLInputElement | HTMLSelectElement, value: string, event = 'input') =>
  act(() => {
    el.value = value;
    el.dispatchEvent(new Event(event, { bubbles: true }));
  });

function commands(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: [string, Record<string, unknown>, boolean][] = [];
  // The third entry: whether the bridge sends the command in the page's ordered lane.
  const call = asCall((name, args) => {
    calls.push([name, args, COMMANDS[name as CommandName].lane === 'ordered']);
    if (!(name in answers)) throw new Error(`Unknown command: ${name}`);
    return answers[name](args);
  });
  return { call, calls, names: () => calls.map((c) => c[0]) };
}

const playlist = (id: number, name: string, tracks: string[] = [], more: Partial<PlaylistRecord> = {}): PlaylistRecord => ({
  id,
  name,
  tracks,
  mode: 'Sequential',
  crossfade_secs: 0,
  on_replay: 'Stop',
  color: [38, 38, 58],
  custom_color_hex: null,
  ...more,
});

function mount(Component: typeof PlaylistPanel | typeof GangEditorBanner, ui: Signal<UiState>, call: CallCommand, picker?: Picker) {
  const p: Picker = picker ?? { headless: true, pick: async () => null };
  return act(() =>
    render(
      <CommandContext.Provider value={call}>
        <PickerContext.Provider value={p}>
          <Component ui_state={ui} />
        </PickerContext.Provider>
      </CommandContext.Provider>,
      root,
    ),
  );
}

describe('PlaylistPanel', () => {
  const three = [playlist(1, 'Beds', ['/m/a.wav', '/m/b.wav', '/m/c.wav']), playlist(2, 'Idents'), playlist(5, 'Stings')];

  it('opens on the first playlist with its name selected, and lists its rows with the running time', async () => {
    const ui = signal<UiState>({ ...initialUiState(), show_playlist_panel: true, time_display_resolution: 0, session_info: { playlists: three } });
    const c = commands({
      get_playlist_rows: () => ({ rows: [row('/m/a.wav', 30), row('/m/b.wav', 45.5), row('/m/c.wav', 40, true)], total_duration_secs: 75.5 }),
    });
    await mount(PlaylistPanel, ui, c.call);
    await settle();
    const input = root.querySelector('#playlist-rename-input') as HTMLInputElement;
    expect(input.value).toBe('Beds');
    expect(document.activeElement).toBe(input);
    expect([input.selectionStart, input.selectionEnd]).toEqual([0, 4]);
    expect([...root.querySelectorAll('[role="tab"]')].map((t) => [t.textContent, t.getAttribute('aria-selected')])).toEqual([
      ['Beds', 'true'],
      ['Idents', 'false'],
      ['Stings', 'false'],
    ]);
    expect(c.calls[0]).toEqual(['get_playlist_rows', { playlist_id: 1 }, false]);
    expect(root.querySelector('[data-testid="playlist-trt"]')!.textContent).toBe('TRT 01:15.500');
    expect(root.querySelector('[data-testid="playlist-count"]')!.textContent).toBe('3 tracks');
    expect([...root.querySelectorAll('[data-role="track-row"]')].map((r) => r.textContent)).toEqual([
      'music_notea.wav00:30.000close',
      'music_noteb.wav00:45.500close',
      'broken_imagec.wavmissingclose',
    ]);
    // Redraws of the window (every engine pass) do not ask again.
    await act(() => {
      ui.value = { ...ui.value, cart_statuses: [] };
    });
    await settle();
    expect(c.names().filter((n) => n === 'get_playlist_rows')).toHaveLength(1);
  });

  it('New selects the new tab with its name selected in the field; a tab click takes its name; Delete falls back to the first', async () => {
    let playlists = three;
    const answer = () => ({ playlists });
    const ui = signal<UiState>({ ...initialUiState(), show_playlist_panel: true, session_info: answer() });
    const c = commands({
      get_playlist_rows: () => ({ rows: [], total_duration_secs: null }),
      create_playlist: () => {
        playlists = [...playlists, playlist(6, 'Playlist 6')];
        return answer();
      },
      delete_playlist: (a) => {
        playlists = playlists.filter((p) => p.id !== a.playlist_id);
        return answer();
      },
      rename_playlist: () => {
        throw new Error('Playlist name cannot be empty');
      },
    });
    await mount(PlaylistPanel, ui, c.call);
    await settle();
    await click(byText('button', 'New'));
    await settle();
    expect(root.querySelector('[role="tab"][aria-selected="true"]')!.textContent).toBe('Playlist 6');
    // The new name, selected in the field that holds the keyboard: the first key replaces it.
    const field = () => root.querySelector('#playlist-rename-input') as HTMLInputElement;
    expect(field().value).toBe('Playlist 6');
    expect(document.activeElement).toBe(field());
    expect([field().selectionStart, field().selectionEnd]).toEqual([0, 10]);
    await click(byText('[role="tab"]', 'Idents'));
    expect((root.querySelector('#playlist-rename-input') as HTMLInputElement).value).toBe('Idents');
    // Delete asks first: Cancel keeps the playlist, the question's Delete deletes it.
    await click(byText('button', 'Delete'));
    const question = () => document.querySelector('[data-testid="playlist-delete-confirm"]');
    expect(question()!.textContent).toContain('"Idents"');
    await click([...question()!.querySelectorAll('button')].find((b) => b.textContent === 'Cancel')!);
    expect(question()).toBeNull();
    expect(c.names()).not.toContain('delete_playlist');
    await click(byText('button', 'Delete'));
    await click([...question()!.querySelectorAll('button')].find((b) => b.textContent === 'Delete')!);
    await settle();
    expect(c.calls.find((x) => x[0] === 'delete_playlist')![1]).toEqual({ playlist_id: 2 });
    expect(root.querySelector('[role="tab"][aria-selected="true"]')!.textContent).toBe('Beds');
    // A refused rename shows nothing and changes nothing.
    const before = ui.value.session_info;
    await typeInto(root.querySelector('#playlist-rename-input') as HTMLInputElement, '   ');
    await click(byText('button', 'Rename'));
    await settle();
    expect(ui.value.session_info).toBe(before);
  });

  it('the first playlist of a show, and a name typed before New', async () => {
    let playlists: PlaylistRecord[] = [];
    let next = 1;
    const ui = signal<UiState>({ ...initialUiState(), show_playlist_panel: true, session_info: { playlists } });
    const c = commands({
      get_playlist_rows: () => ({ rows: [], total_duration_secs: null }),
      create_playlist: () => {
        playlists = [...playlists, playlist(next, `Playlist ${next}`)];
        next += 1;
        return { playlists };
      },
    });
    await mount(PlaylistPanel, ui, c.call);
    await settle();
    await click(byText('button', 'New'));
    await settle();
    const field = () => root.querySelector('#playlist-rename-input') as HTMLInputElement;
    expect(field().value).toBe('Playlist 1');
    expect(document.activeElement).toBe(field());
    expect([field().selectionStart, field().selectionEnd]).toEqual([0, 10]);
    // A name typed and not stored is not thrown away by New: it stays, selected, for the new one.
    await typeInto(field(), 'Beds');
    await click(byText('button', 'New'));
    await settle();
    expect(root.querySelector('[role="tab"][aria-selected="true"]')!.textContent).toBe('Playlist 2');
    expect(field().value).toBe('Beds');
    expect(document.activeElement).toBe(field());
    expect([field().selectionStart, field().selectionEnd]).toEqual([0, 4]);
  });

  it('the crossfade range saves on every input, in order, and shows the stored value', async () => {
    let stored = 0;
    const ui = signal<UiState>({ ...initialUiState(), show_playlist_panel: true, session_info: { playlists: [playlist(1, 'Beds')] } });
    const c = commands({
      get_playlist_rows: () => ({ rows: [], total_duration_secs: null }),
      set_playlist_crossfade: (a) => {
        stored = a.secs as number;
        return { playlists: [playlist(1, 'Beds', [], { crossfade_secs: stored })] };
      },
    });
    await mount(PlaylistPanel, ui, c.call);
    const range = root.querySelector('input[type="range"]') as HTMLInputElement;
    for (const v of ['1.2', '2.5']) await typeInto(range, v);
    await settle();
    expect(c.calls.filter((x) => x[0] === 'set_playlist_crossfade').map((x) => [x[1].secs, x[2]])).toEqual([
      [Math.fround(1.2), true],
      [2.5, true],
    ]);
    expect(root.querySelector('[data-testid="crossfade-value"]')!.textContent).toBe('2.5s');
  });

  it('removes a track by its index, and a colour pick stores the colour', async () => {
    const ui = signal<UiState>({ ...initialUiState(), show_playlist_panel: true, session_info: { playlists: [playlist(1, 'Beds', ['/a.wav', '/b.wav'])] } });
    const c = commands({
      get_playlist_rows: () => ({ rows: [row('/a.wav', 1), row('/b.wav', 2)], total_duration_secs: 3 }),
      remove_playlist_track: () => ({ playlists: [playlist(1, 'Beds', ['/a.wav'])] }),
      set_playlist_color: () => ({ playlists: [playlist(1, 'Beds', ['/a.wav'], { color: [220, 38, 38] })] }),
    });
    await mount(PlaylistPanel, ui, c.call);
    await settle();
    await click(root.querySelectorAll('[title="Remove track"]')[1]);
    await settle();
    expect(c.calls.find((x) => x[0] === 'remove_playlist_track')![1]).toEqual({ playlist_id: 1, track_index: 1 });
    expect(root.querySelectorAll('[data-role="track-row"]')).toHaveLength(1);
    const swatches = [...root.querySelectorAll('button')].filter((b) => b.style.width === '30px');
    await click(swatches[4]);
    await settle();
    expect(c.calls.find((x) => x[0] === 'set_playlist_color')![1]).toEqual({ playlist_id: 1, color: [220, 38, 38], custom_color_hex: null });
  });

  it('an empty project shows only New and "No tracks"', async () => {
    const ui = signal<UiState>({ ...initialUiState(), show_playlist_panel: true, session_info: { playlists: [] } });
    const c = commands({});
    await mount(PlaylistPanel, ui, c.call);
    await settle();
    expect(root.querySelector('#playlist-rename-input')).toBeNull();
    expect(root.textContent).toContain('No tracks');
    expect(root.querySelector('[data-testid="playlist-count"]')).toBeNull();
    expect(c.calls).toEqual([]);
  });
});

describe('the track import', () => {
  it('shows a refusal in the dialog, a file that cannot play named with the reason, until the next addition', async () => {
    const refusal = 'Cannot load /m/noise.wav: not an audio file';
    const ui = signal<UiState>({ ...initialUiState(), show_playlist_panel: true, session_info: { playlists: [playlist(1, 'Beds', ['/m/a.wav'])] } });
    const c = commands({
      get_playlist_rows: () => ({ rows: [row('/m/a.wav', 30)], total_duration_secs: 30 }),
      add_tracks_to_playlist: () => {
        throw new Error(refusal);
      },
    });
    await mount(PlaylistPanel, ui, c.call, { headless: true, pick: async () => ['/m/noise.wav'] });
    await settle();
    const add = [...root.querySelectorAll('button')].find((b) => b.textContent?.includes('Add Tracks'))!;
    await act(() => add.click());
    await settle();
    expect(c.calls.find((x) => x[0] === 'add_tracks_to_playlist')![1]).toEqual({ playlist_id: 1, paths: ['/m/noise.wav'] });
    expect(root.querySelector('[data-testid="playlist-import-error"]')!.textContent).toBe(refusal);
    expect(ui.value.session_info).toEqual({ playlists: [playlist(1, 'Beds', ['/m/a.wav'])] });
    // The next addition clears it.
    await act(() => add.click());
    expect(root.querySelector('[data-testid="playlist-import-error"]')).toBeNull();
  });

  it.each([
    ['the page picker', true],
    ['the native picker', false],
  ])('through %s appends the chosen files; a cancel or a closed dialog adds nothing', async (_what, headless) => {
    const added: unknown[] = [];
    const c = commands({
      pick_audio_files: () => ['/m/a.wav', '/m/b.wav'],
      add_tracks_to_playlist: (a) => {
        added.push(a);
        return { playlists: [] };
      },
    });
    const asked: unknown[] = [];
    const picker: Picker = {
      headless,
      pick: async (r) => {
        asked.push(r);
        return ['/m/a.wav', '/m/b.wav'];
      },
    };
    const stored: unknown[] = [];
    await importPlaylistTracks(c.call, picker, 3, () => true, (s) => stored.push(s));
    expect(added).toEqual([{ playlist_id: 3, paths: ['/m/a.wav', '/m/b.wav'] }]);
    expect(stored).toEqual([{ playlists: [] }]);
    if (headless) expect(asked).toEqual([expect.objectContaining({ multiple: true, filterName: 'Audio', extensions: ['mp3', 'wav', 'ogg', 'flac', 'm4a', 'aac', 'wma'] })]);
    await importPlaylistTracks(c.call, picker, 3, () => false, (s) => stored.push(s));
    await importPlaylistTracks(c.call, { headless: true, pick: async () => null }, 3, () => true, (s) => stored.push(s));
    expect(added).toHaveLength(1);
  });

  it.each([
    [['Cannot load /m/x.txt: not an audio file'], 'Cannot load /m/x.txt: not an audio file'],
    [
      ['Cannot load /m/x.txt: not an audio file', 'Cannot load /m/y.wav: no audio in the file'],
      '2 files were not added: Cannot load /m/x.txt: not an audio file; Cannot load /m/y.wav: no audio in the file',
    ],
  ])('the files that play are stored, those that cannot are named: %j', async (notAdded, shown) => {
    const c = commands({ add_tracks_to_playlist: () => ({ playlists: [{ id: 3, tracks: ['/m/a.wav'] }], not_added: notAdded }) });
    const stored: unknown[] = [];
    const told: string[] = [];
    const picker: Picker = { headless: true, pick: async () => ['/m/a.wav', '/m/x.txt'] };
    await importPlaylistTracks(c.call, picker, 3, () => true, (s) => stored.push(s), (t) => told.push(t));
    expect(stored).toEqual([{ playlists: [{ id: 3, tracks: ['/m/a.wav'] }] }]);
    expect(told).toEqual([shown]);
  });
});

describe('GangEditorBanner', () => {
  const gangs: GangRecord[] = [
    { id: 'GNG:001', name: 'Horns "A" \\ B', members: [{ button_idx: 0, output_letter: 0 }], color: [220, 38, 38], custom_color_hex: null },
    { id: 'GNG:002', name: 'Strings', members: [], color: [38, 38, 58], custom_color_hex: '#123456' },
  ];
  const base = (patch: Partial<UiState> = {}) =>
    signal<UiState>({
      ...initialUiState(),
      show_gang_editor: true,
      session_info: { gangs, cart_mode: 'Default', output_count: 'Six' },
      buttons: [slot(0, { name: 'Trumpet', gang_id: 'GNG:001' }), slot(1, { name: 'Bed' })],
      ...patch,
    });
  const nameInput = () => root.querySelector('#gang-name-input') as HTMLInputElement;

  it('without a selection shows the placeholder and "New Gang"; selecting loads the gang, quotes and all', async () => {
    const ui = base();
    await mount(GangEditorBanner, ui, commands({}).call);
    await settle();
    expect(root.textContent).toContain('Select or create a gang to manage its members.');
    expect(root.textContent).not.toContain('COLOUR');
    expect(nameInput().value).toBe('New Gang');
    expect([...root.querySelectorAll('option')].map((o) => o.textContent)).toEqual(['-- select gang --', 'GNG:001 | Horns "A" \\ B', 'GNG:002 | Strings']);
    await typeInto(root.querySelector('select')!, 'GNG:001', 'change');
    await settle();
    expect(ui.value.editing_gang_id).toBe('GNG:001');
    expect(nameInput().value).toBe('Horns "A" \\ B');
    expect(root.textContent).toContain('MEMBERS (1)');
    expect([...root.querySelectorAll('[data-role="member-row"]')].map((r) => r.textContent)).toEqual(['music_noteTrumpetRemove']);
    await typeInto(root.querySelector('select')!, '', 'change');
    await settle();
    expect(nameInput().value).toBe('New Gang');
  });

  it('creation proposes a name, refuses a blank or taken one, and selects the new gang', async () => {
    const ui = base();
    const c = commands({
      create_gang: (a) => ({ id: 'GNG:003', name: a.name, members: [], color: [38, 38, 58], custom_color_hex: null }),
      get_buttons: () => ui.value.buttons,
      get_session_info: () => ({ gangs: [...gangs, { id: 'GNG:003', name: 'Brass', members: [], color: [38, 38, 58], custom_color_hex: null }] }),
    });
    await mount(GangEditorBanner, ui, c.call);
    await settle();
    await click(byText('button', 'Create New Gang'));
    const field = root.querySelector('input[placeholder="New gang name"]') as HTMLInputElement;
    expect(field.value).toBe('New Gang');
    await typeInto(field, '   ');
    await click(byText('button', 'Create'));
    expect(root.querySelector('[data-testid="gang-error"]')!.textContent).toBe('Gang name cannot be empty');
    await typeInto(field, ' strings ');
    expect(root.querySelector('[data-testid="gang-error"]')).toBeNull();
    await click(byText('button', 'Create'));
    expect(root.querySelector('[data-testid="gang-error"]')!.textContent).toBe('A gang named "strings" already exists');
    await typeInto(field, ' Brass ');
    await act(() => {
      field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    await settle();
    expect(c.calls.find((x) => x[0] === 'create_gang')![1]).toEqual({ name: 'Brass', members: [] });
    expect(ui.value.editing_gang_id).toBe('GNG:003');
    expect(nameInput().value).toBe('Brass');
    expect(root.querySelector('input[placeholder="New gang name"]')).toBeNull();
  });

  // A summary sent before the gang was made can reach the page while the editor reads after the
  // creation: the editor's read is then dropped as overtaken, and the new gang is selected before
  // the page knows it. Its name and colour are loaded once the summary lists it.
  it('a new gang the page learns of only after it is selected is loaded into the fields once it is listed', async () => {
    const ui = base();
    const brass: GangRecord = { id: 'GNG:003', name: 'Brass', members: [], color: [12, 34, 56], custom_color_hex: null };
    const older = { gangs, cart_mode: 'Default', output_count: 'Six', total_clips: 2 };
    const c = commands({
      create_gang: () => brass,
      get_buttons: () => ui.value.buttons,
      get_session_info: () => {
        // An older summary lands while the read is on its way.
        ui.value = { ...ui.value, session_info: older };
        return { gangs: [...gangs, brass] };
      },
    });
    await mount(GangEditorBanner, ui, c.call);
    await settle();
    await click(byText('button', 'Create New Gang'));
    const field = root.querySelector('input[placeholder="New gang name"]') as HTMLInputElement;
    await typeInto(field, 'Brass');
    await act(() => {
      field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    await settle();
    expect(ui.value.editing_gang_id).toBe('GNG:003');
    // The next snapshot lists it.
    await act(() => {
      ui.value = { ...ui.value, session_info: { ...older, gangs: [...gangs, brass] } };
    });
    await settle();
    expect(nameInput().value).toBe('Brass');
    expect(root.textContent).toContain('COLOUR');
    // A name typed before a later summary is kept: only a gang not yet known is loaded.
    await typeInto(nameInput(), 'Reeds');
    await act(() => {
      ui.value = { ...ui.value, session_info: { ...older, gangs: [...gangs, { ...brass, color: [1, 2, 3] }] } };
    });
    await settle();
    expect(nameInput().value).toBe('Reeds');
  });

  // Escape never commits (it used to close by committing the typed name): a typed name that the
  // gang does not carry yet is asked about first, and discarding stores nothing.
  it('Enter commits the typed name and stays open; Escape asks before a typed name is dropped and never commits', async () => {
    const ui = base({ editing_gang_id: 'GNG:002' });
    const c = commands({ rename_gang: () => null, get_buttons: () => ui.value.buttons, get_session_info: () => ui.value.session_info });
    await mount(GangEditorBanner, ui, c.call);
    await settle();
    expect(nameInput().value).toBe('Strings');
    let reached = 0;
    root.addEventListener('keydown', () => reached++);
    await typeInto(nameInput(), ' Violins ');
    await act(() => {
      nameInput().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    await settle();
    expect(reached).toBe(0);
    expect(c.calls.filter((x) => x[0] === 'rename_gang').map((x) => x[1])).toEqual([{ gang_id: 'GNG:002', name: ' Violins ' }]);
    expect(ui.value.show_gang_editor).toBe(true);
    // Typed again and not sent: Escape asks.
    await typeInto(nameInput(), 'Violas');
    await act(() => {
      document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    });
    await settle();
    expect(ui.value.show_gang_editor).toBe(true);
    expect(root.querySelector('[data-testid="discard-edits-confirm"]')).not.toBeNull();
    await click(byText('button', 'Discard'));
    await settle();
    expect(c.calls.filter((x) => x[0] === 'rename_gang')).toHaveLength(1);
    expect(ui.value.show_gang_editor).toBe(false);
  });

  it('delete, member removal and colour go through their commands and refresh the slots', async () => {
    const ui = base({ editing_gang_id: 'GNG:001' });
    const c = commands({
      delete_gang: () => null,
      set_button_gang_id: () => null,
      set_gang_color: () => null,
      get_buttons: () => ui.value.buttons,
      get_session_info: () => ui.value.session_info,
    });
    await mount(GangEditorBanner, ui, c.call);
    await settle();
    const swatches = [...root.querySelectorAll('button')].filter((b) => b.style.width === '30px');
    expect(swatches[4].style.border).toBe('2px solid #fff'); // the gang's colour is marked
    await click(swatches[0]);
    await settle();
    await click(byText('button', 'Remove'));
    await settle();
    await click(byText('button', 'Delete Gang'));
    await settle();
    expect(c.calls.filter((x) => !x[0].startsWith('get_')).map((x) => [x[0], x[1]])).toEqual([
      ['set_gang_color', { gang_id: 'GNG:001', color: [47, 126, 137], custom_color_hex: null }],
      ['set_button_gang_id', { slot: 0, gang_id: null }],
      ['delete_gang', { gang_id: 'GNG:001' }],
    ]);
    expect(ui.value.editing_gang_id).toBeNull();
    expect(root.textContent).toContain('Select or create a gang to manage its members.');
  });

  it('warns when the gang has more members than carts', async () => {
    const big = { ...gangs[1], members: Array.from({ length: 7 }, (_, i) => ({ button_idx: i, output_letter: 0 })) };
    const ui = base({ editing_gang_id: 'GNG:002', session_info: { gangs: [gangs[0], big], cart_mode: 'Default', output_count: 'Six' } });
    await mount(GangEditorBanner, ui, commands({}).call);
    await settle();
    expect(root.querySelector('[data-testid="gang-warning"]')!.textContent).toBe('warning⚠ 7 members but only 6 carts available — some will share Cart A');
    expect(root.textContent).toContain('MEMBERS (0)');
  });
});
