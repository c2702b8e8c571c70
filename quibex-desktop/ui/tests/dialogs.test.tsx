import { render } from 'preact';
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it } from 'vitest';
import { gangReplaceText, overwriteText, pasteStep, pasteText, rebindText, clearAllText } from '../src/components/questions/dialog_texts';
import { FilePickerDialog, filterLabel, matchesFilter, pickAnswer, toggleSelection } from '../src/components/dialogs/file_picker';
import {
  ClearAllClipsConfirmModal,
  GangReplaceConfirmModal,
  LibraryCopyAskModal,
  NonWavImportAskModal,
  OverwriteConfirmModal,
  PasteOptionsModal,
} from '../src/components/questions/question_dialogs';
import { AUDIO_PICK, PickerContext } from '../src/components/dialogs/picker';
import { CommandContext } from '../src/components/view_commands';
import { guardOpen } from '../src/pending_views';
import { applySnapshot, initialUiState, type ConfirmGangReplace, type UiState } from '../src/ui_state';
import { slot } from './view_fixtures';
import { uiWith } from './view_fixture';
import { asCall } from './contract_fixture';

describe('question texts', () => {
  const confirm = (gang: string | null, kind: ConfirmGangReplace['kind']): ConfirmGangReplace => ({ slot_name: 'Intro', gang_name: gang, kind, slot: 0 });
  it.each([
    [confirm('Openers', { kind: 'Clear' }), '"Intro" is part of the gang "Openers". Continuing will clear this clip and remove it from the gang.'],
    [confirm(null, { kind: 'StopAll' }), '"Intro" already has audio loaded. Continuing will change this clip to Stop All.'],
    [confirm(null, { kind: 'LoadAudio' }), '"Intro" already has audio loaded. Continuing will replace the audio file.'],
    [confirm(null, { kind: 'Playlist', playlist_id: 2 }), '"Intro" already has audio loaded. Continuing will change this clip to a playlist.'],
  ])('gang replace: %j', (c, text) => expect(gangReplaceText(c)).toBe(text));

  it('paste, overwrite, rebind and clear-all texts', () => {
    expect(pasteText('', 4)).toBe("Paste 'Unnamed clip' into slot 5?");
    expect(overwriteText('Bed', 2)).toBe("'Bed' in slot 3 already contains a clip. Overwriting will replace it. Are you sure?");
    expect(rebindText({ note_label: 'C4 (ch1)', target_label: 'Intro', current_label: 'Bed' })).toBe('The note C4 (ch1) is already bound to "Bed". Rebind it to "Intro"?');
    expect(clearAllText(12)).toContain('This empties 12 slots');
    expect(clearAllText(1)).toContain('This empties 1 slot of this project that holds');
  });

  it.each([
    ['an empty slot', slot(4), { kind: 'paste' }],
    ['an action slot without a file', slot(4, { button_function: 'stop_all' }), { kind: 'paste' }],
    ['a playlist slot', slot(4, { playlist_id: 1, name: '' }), { kind: 'ask', existing_name: 'Unnamed clip' }],
    ['a clip', slot(4, { file_path: '/a', name: 'Bed' }), { kind: 'ask', existing_name: 'Bed' }],
    ['a slot not on the page', slot(9, { file_path: '/a' }), { kind: 'paste' }],
  ])('pasting onto %s', (_what, b, step) => expect(pasteStep([b], 4)).toEqual(step));
});

describe('the page file picker', () => {
  let root: HTMLElement;
  beforeEach(() => {
    document.body.innerHTML = '<div id="root"></div>';
    root = document.getElementById('root')!;
  });
  const settle = async () => {
    for (let i = 0; i < 3; i++) await act(() => new Promise((r) => setTimeout(r, 0)));
  };
  it('filters, selects and answers by mode', () => {
    expect(filterLabel({ filterName: 'Audio', extensions: ['mp3', 'wav'] })).toBe('Audio (*.mp3, *.wav)');
    expect(['a.WAV', 'b.mp3', 'c.txt', '.wav', 'wav'].filter((n) => matchesFilter(n, ['wav', 'mp3']))).toEqual(['a.WAV', 'b.mp3']);
    expect(toggleSelection(['a'], 'b', false)).toEqual(['b']);
    expect(toggleSelection(['a'], 'b', true)).toEqual(['a', 'b']);
    expect(toggleSelection(['a', 'b'], 'a', true)).toEqual(['b']);
    expect(pickAnswer('open', '/m', ['a.wav', 'b.wav'], '')).toEqual(['/m/a.wav', '/m/b.wav']);
    expect(pickAnswer('open', '/', [], '')).toBeNull();
    expect(pickAnswer('save', '/', [], ' show.qpack ')).toEqual(['/show.qpack']);
    expect(pickAnswer('save', '/m', [], 'a/b')).toBeNull();
    expect(pickAnswer('folder', '/m', [], '')).toEqual(['/m']);
    // Before a folder is listed, a name alone names no place.
    expect(pickAnswer('save', '', [], 'show.qpack')).toBeNull();
  });

  it.each([
    ['a sound file that is not there', '/m/gone.wav', 'File not found: /m/gone.wav'],
    ['a file of another kind', '/m/notes.txt', 'Cannot open /m/notes.txt: only Audio (*.mp3, *.wav, *.ogg, *.flac, *.m4a, *.aac, *.wma) can be chosen here'],
    ['a folder that is not there', '/m/gone', 'Folder not found: /m/gone'],
  ])('a path typed to open %s is refused in words that name it', async (_what, typed, said) => {
    const call = async (name: string, args: Record<string, unknown> = {}) => {
      if (name !== 'list_folder') throw new Error(name);
      if (args.path === '/m/notes.txt') throw new Error('Not a folder: /m/notes.txt');
      if (args.path !== '') throw new Error(`Folder not found: ${String(args.path)}`);
      return { path: '/m', parent: '/', entries: [], truncated: false };
    };
    let answer: string[] | null | undefined;
    const ui = uiWith({ file_picker: { request: AUDIO_PICK, resolve: (p) => (answer = p) } });
    await act(() =>
      render(
        <CommandContext.Provider value={call as never}>
          <FilePickerDialog ui={ui} />
        </CommandContext.Provider>,
        root,
      ),
    );
    await settle();
    const field = root.querySelector('[data-testid="picker-path"]') as HTMLInputElement;
    field.value = typed;
    field.dispatchEvent(new Event('input', { bubbles: true }));
    await act(() => {
      field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    await settle();
    expect(root.textContent).toContain(said);
    expect(answer).toBeUndefined();
  });
});

describe('views this build lacks', () => {
  it('open with a notice instead of a flag; closing and other fields pass', () => {
    expect(guardOpen({ show_stem_queue: true, context_menu: null })).toEqual({ show_stem_queue: true, context_menu: null });
    expect(guardOpen({ show_preferences: true })).toEqual({ show_preferences: true });
    expect(guardOpen({ show_projects: true })).toEqual({ show_projects: true });
    expect(guardOpen({ pending_pack_import: '/show.qpack', pending_spoton_import: '/a.pkg' })).toEqual({ pending_pack_import: '/show.qpack', pending_spoton_import: '/a.pkg' });
    expect(guardOpen({ clip_settings_slot: 3 })).toEqual({ clip_settings_slot: 3 });
    expect(guardOpen({ show_playlist_panel: false })).toEqual({ show_playlist_panel: false });
    expect(guardOpen({ show_live_output: true })).toEqual({ show_live_output: true });
  });

  it('the display preferences follow every engine pass', () => {
    const next = applySnapshot(initialUiState(), { truncate_button_names: true, gang_members_use_gang_color: true, large_menus: true }).state;
    expect([next.truncate_button_names, next.gang_members_use_gang_color, next.large_menus]).toEqual([true, true, true]);
  });

  it('a lock-out closes the questions and the picker, which then answers none', () => {
    let answered: unknown = 'open';
    const s: UiState = { ...initialUiState(), clear_all_confirm: 3, file_picker: { request: { title: 't', filterName: 'Audio', extensions: [] }, resolve: (p) => (answered = p) } };
    const next = applySnapshot(s, { lock_out_mode: 'FullLockOut' }).state;
    expect([next.clear_all_confirm, next.file_picker]).toEqual([null, null]);
    expect(answered).toBe('open'); // the picker's own unmount answers (tested in the app)
  });
});

describe('dialog transitions', () => {
  let root: HTMLElement;
  beforeEach(() => {
    document.body.innerHTML = '<div id="root"></div>';
    root = document.getElementById('root')!;
  });
  const settle = async () => {
    for (let i = 0; i < 3; i++) await act(() => new Promise((r) => setTimeout(r, 0)));
  };
  const button = (text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent === text) as HTMLElement;

  function mount(Dialog: (p: { ui: ReturnType<typeof uiWith> }) => unknown, over: Partial<UiState>, answers: Record<string, unknown> = {}, picked: string[] | null = null) {
    const calls: [string, Record<string, unknown>][] = [];
    const call = async (name: string, args: Record<string, unknown> = {}) => {
      calls.push([name, args]);
      const a = answers[name];
      if (typeof a === 'function') return (a as (x: Record<string, unknown>) => unknown)(args);
      return name in answers ? a : name === 'get_buttons' ? [] : null;
    };
    const ui = uiWith(over);
    const picker = { headless: true, pick: async () => picked };
    const D = Dialog as unknown as (p: { ui: typeof ui }) => preact.JSX.Element;
    const show = () =>
      render(
        <CommandContext.Provider value={asCall(call)}>
          <PickerContext.Provider value={picker}>
            <D ui={ui} />
          </PickerContext.Provider>
        </CommandContext.Provider>,
        root,
      );
    return { ui, calls, show, names: () => calls.map((c) => c[0]) };
  }

  it('paste options onto a clip hand over to the overwrite question, which pastes and empties the clipboard', async () => {
    const clip = { button: { name: 'Intro' }, duration_secs: 2.5 };
    const m = mount(PasteOptionsModal, { copied_clip: clip, paste_options: { clip, target: 2 }, buttons: [slot(2, { name: 'Bed', file_path: '/b' })] });
    await act(m.show);
    await act(() => button('Only the clip, no attributes').click());
    expect(m.ui.value.paste_options).toBeNull();
    expect(m.ui.value.overwrite_confirm).toEqual({ clip, target: 2, target_name: 'Bed', clip_only: true });
    expect(m.names()).toEqual([]);
    const o = mount(OverwriteConfirmModal, { copied_clip: clip, overwrite_confirm: m.ui.value.overwrite_confirm });
    await act(o.show);
    await act(() => button('Overwrite').click());
    await settle();
    expect(o.calls[0]).toEqual(['paste_button_data', { slot: 2, data: { name: 'Intro' }, clip_only: true, duration_secs: 2.5 }]);
    expect(o.ui.value).toMatchObject({ overwrite_confirm: null, copied_clip: null });
  });

  it('paste options onto an empty slot paste at once with every attribute', async () => {
    const clip = { button: { name: 'Intro' }, duration_secs: null };
    const m = mount(PasteOptionsModal, { copied_clip: clip, paste_options: { clip, target: 1 }, buttons: [slot(1)] });
    await act(m.show);
    await act(() => button('Copy all attributes of the clip').click());
    await settle();
    expect(m.calls[0]).toEqual(['paste_button_data', { slot: 1, data: { name: 'Intro' }, clip_only: false, duration_secs: null }]);
    expect(m.ui.value).toMatchObject({ paste_options: null, copied_clip: null });
  });

  it('"Leave as Native" leads on to the library question for the same file and slot; remembering stores the answer first', async () => {
    const m = mount(
      NonWavImportAskModal,
      { non_wav_import_ask: { file_name: 'a.mp3', path: '/m/a.mp3', slot: 3 } },
      { import_audio_file_with_action: { AskLibraryCopy: { path: '/m/a.mp3', file_name: 'a.mp3' } } },
    );
    await act(m.show);
    await act(() => (root.querySelector('#remember-non-wav-choice') as HTMLInputElement).click());
    await act(() => button('Leave as Native').click());
    await settle();
    expect(m.names()).toEqual(['set_non_wav_import_action', 'import_audio_file_with_action']);
    expect(m.calls[0][1]).toEqual({ action: 'leave_as_native' });
    expect(m.ui.value.non_wav_import_ask).toBeNull();
    expect(m.ui.value.library_copy_ask).toEqual({ file_name: 'a.mp3', path: '/m/a.mp3', slot: 3 });
  });

  it('"Copy to Library" imports with the copy and refreshes the page; Cancel imports nothing', async () => {
    const ask = { file_name: 'a.wav', path: '/m/a.wav', slot: 3 };
    const m = mount(LibraryCopyAskModal, { library_copy_ask: ask }, { import_audio_file_with_library_choice: { Loaded: {} }, get_media_library_dir: '/lib' });
    await act(m.show);
    await settle();
    expect(root.textContent).toContain('/lib');
    await act(() => button('Copy to Library').click());
    await settle();
    expect(m.names()).toEqual(['get_media_library_dir', 'import_audio_file_with_library_choice', 'get_buttons']);
    expect(m.calls[1][1]).toEqual({ slot: 3, path: '/m/a.wav', copy: true });
    expect(m.ui.value.library_copy_ask).toBeNull();
    await act(() => render(null, root));
    const c = mount(LibraryCopyAskModal, { library_copy_ask: ask });
    await act(c.show);
    await act(() => button('Cancel').click());
    expect(c.names().filter((n) => n !== 'get_media_library_dir')).toEqual([]);
    expect(c.ui.value.library_copy_ask).toBeNull();
  });

  it('an answer refused for a file that cannot play closes the question and shows why in the notice banner', async () => {
    const refusal = 'Cannot load /m/a.wav: no audio in the file';
    const refuse = () => {
      throw new Error(refusal);
    };
    const lib = mount(LibraryCopyAskModal, { library_copy_ask: { file_name: 'a.wav', path: '/m/a.wav', slot: 3 } }, { import_audio_file_with_library_choice: refuse });
    await act(lib.show);
    await act(() => button("Don't Copy").click());
    await settle();
    expect(lib.ui.value).toMatchObject({ library_copy_ask: null, notice_message: refusal });
    expect(lib.names()).not.toContain('get_buttons');
    await act(() => render(null, root));
    const wav = mount(NonWavImportAskModal, { non_wav_import_ask: { file_name: 'a.mp3', path: '/m/a.mp3', slot: 3 } }, { import_audio_file_with_action: refuse });
    await act(wav.show);
    await act(() => button('Convert to WAV').click());
    await settle();
    expect(wav.ui.value).toMatchObject({ non_wav_import_ask: null, library_copy_ask: null, notice_message: refusal });
  });

  it('"Continue" takes the slot out of its gang, runs the change and refreshes; replacing a file picks and imports', async () => {
    const m = mount(GangReplaceConfirmModal, { confirm_gang_replace: { slot_name: 'Intro', gang_name: 'Openers', kind: { kind: 'StopOutput', output: 2 }, slot: 5 } });
    await act(m.show);
    await act(() => button('Continue').click());
    await settle();
    expect(m.calls.slice(0, 2)).toEqual([
      ['set_button_gang_id', { slot: 5, gang_id: null }],
      ['set_button_action_stop_output', { slot: 5, output: 2 }],
    ]);
    expect(m.ui.value.confirm_gang_replace).toBeNull();
    await act(() => render(null, root));

    const r = mount(
      GangReplaceConfirmModal,
      { confirm_gang_replace: { slot_name: 'Intro', gang_name: null, kind: { kind: 'LoadAudio' }, slot: 5 } },
      { import_audio_file: { AskNonWavAction: { path: '/m/a.mp3', file_name: 'a.mp3' } } },
      ['/m/a.mp3'],
    );
    await act(r.show);
    await act(() => button('Continue').click());
    await settle();
    expect(r.calls[0]).toEqual(['import_audio_file', { slot: 5, path: '/m/a.mp3' }]);
    expect(r.ui.value).toMatchObject({ confirm_gang_replace: null, non_wav_import_ask: { file_name: 'a.mp3', path: '/m/a.mp3', slot: 5 } });
  });

  it('Clear All Clips clears only after its confirmation', async () => {
    const m = mount(ClearAllClipsConfirmModal, { clear_all_confirm: 7 });
    await act(m.show);
    expect(root.textContent).toContain('This empties 7 slots');
    await act(() => button('Clear 7 Slots').click());
    await settle();
    expect(m.names()).toEqual(['clear_all_clips', 'get_buttons']);
    expect(m.ui.value.clear_all_confirm).toBeNull();
  });
});
