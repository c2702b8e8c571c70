import { render } from 'preact';
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it } from 'vitest';
import { FilePickerDialog, pickAnswer, withExtension } from '../src/components/dialogs/file_picker';
import { exportPack, ImportSummaryDialog, PACK_OPEN, PACK_SAVE, PackImportDialog, packFileName, pickPackToImport } from '../src/components/packs/pack_dialogs';
import { CommandContext } from '../src/components/view_commands';
import { recordingBridge, settle, uiWith } from './view_fixture';

let root: HTMLElement;
beforeEach(() => {
  document.body.innerHTML = '';
  root = document.createElement('div');
  document.body.appendChild(root);
});

const button = (label: string) => [...root.querySelectorAll('button')].find((b) => b.textContent === label) as HTMLButtonElement;

describe('pack dialogs', () => {
  it.each([
    ['New Project', 'new'],
    ['Current Project', 'current'],
  ])('"%s" imports into that target, then writes the session, slots and progress', async (label, target) => {
    const ui = uiWith({ pending_pack_import: '/shows/a.qpack' });
    const f = recordingBridge({ import_quibex_pack: { project_name: 'a' }, get_buttons: [] });
    await act(() => render(<PackImportDialog ui={ui} bridge={f.bridge} />, root));
    expect(root.textContent).toContain('a.qpack');
    await act(() => button(label).click());
    await act(settle);
    expect(f.calls[0]).toEqual(['import_quibex_pack', { path: '/shows/a.qpack', target }]);
    expect(ui.value).toMatchObject({ pending_pack_import: null, importing: false, session_info: { project_name: 'a' }, buttons: [] });
  });

  it.each([
    ['/shows/Show.qpack', 'Show.qpack'],
    ['/shows/Show', 'Show'],
    ['/', 'pack'],
    ['/shows/..', 'pack'],
  ])('asks about %j in the words of the question, its name %j in bold', async (path, name) => {
    const ui = uiWith({ pending_pack_import: path });
    await act(() => render(<PackImportDialog ui={ui} bridge={recordingBridge().bridge} />, root));
    const body = [...root.querySelectorAll('[data-testid="pack-import"] div')].find((d) => d.textContent?.startsWith('Import ') && d.querySelector('span'))!;
    expect(body.textContent).toBe(`Import ${name} into the current project, or create a new project from it?`);
    expect(body.querySelector('span')!.textContent).toBe(name);
    expect(body.querySelector('span')!.getAttribute('style')).toBe('font-weight: 600; color: #f0f0f8;');
    expect(button('New Project').getAttribute('style')).toContain('rgba(59, 130, 246, 0.18)');
    await act(() => render(null, root));
  });

  it('Escape, the backdrop and Cancel close it without importing', async () => {
    for (const close of ['escape', 'backdrop', 'cancel']) {
      const ui = uiWith({ pending_pack_import: '/a.qpack' });
      const f = recordingBridge();
      await act(() => render(<PackImportDialog ui={ui} bridge={f.bridge} />, root));
      if (close === 'escape') document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      else if (close === 'backdrop') (root.querySelector('[data-testid="pack-import"]') as HTMLElement).click();
      else button('Cancel').click();
      await act(settle);
      expect(ui.value.pending_pack_import, close).toBeNull();
      expect(f.calls, close).toEqual([]);
      await act(() => render(null, root));
    }
  });

  it('an import error is shown; headless pickers give the paths', async () => {
    const ui = uiWith({ pending_pack_import: '/a.qpack' });
    const f = recordingBridge({
      import_quibex_pack: () => {
        throw new Error('Invalid checksum');
      },
      export_quibex_pack: null,
    });
    await act(() => render(<PackImportDialog ui={ui} bridge={f.bridge} />, root));
    await act(() => button('New Project').click());
    await act(settle);
    expect(ui.value).toMatchObject({ notice_message: 'Pack import failed: Invalid checksum', importing: false });

    const headless = { headless: true, pick: async () => ['/out/show.qpack'] };
    await exportPack(ui, f.bridge, headless);
    expect(f.calls.at(-1)).toEqual(['export_quibex_pack', { path: '/out/show.qpack' }]);
    await pickPackToImport(ui, f.bridge, headless);
    expect(ui.value.pending_pack_import).toBe('/out/show.qpack');
    const dismissed = { headless: true, pick: async () => null };
    const before = f.calls.length;
    await exportPack(ui, f.bridge, dismissed);
    expect(f.calls.length).toBe(before);
  });

  it('an export that could not pack some audio names each slot in a notice; a whole one says nothing', async () => {
    const line = '1 slot has no audio file and was packed without it: slot 2 "Gone" ("/m/gone.wav")';
    const ui = uiWith({});
    const f = recordingBridge({ export_quibex_pack: { export_summary: [line] } });
    await exportPack(ui, f.bridge, { headless: true, pick: async () => ['/out/show.qpack'] });
    expect(ui.value).toMatchObject({ notice_message: `Pack exported without some audio. ${line}`, pack_export_busy: false });
    const whole = uiWith({});
    const g = recordingBridge({ export_quibex_pack: { export_summary: [] } });
    await exportPack(whole, g.bridge, { headless: true, pick: async () => ['/out/show.qpack'] });
    expect(whole.value.notice_message).toBeNull();
  });

  it("the save picker offers the project's name as the pack's file name", async () => {
    const asked: (string | undefined)[] = [];
    const picker = { headless: true, pick: async (r: { suggestedName?: string }) => (asked.push(r.suggestedName), null) };
    for (const name of ['Morning Show', 'AC/DC night', '..x', '']) {
      const ui = uiWith({}, { project_name: name } as never);
      await exportPack(ui, recordingBridge({}).bridge, picker);
    }
    expect(asked).toEqual(['Morning Show.qpack', 'AC-DC night.qpack', 'x.qpack', 'Quibex Pack.qpack']);
    expect(packFileName('Tab\there ')).toBe('Tab-here.qpack');
  });

  it('what an import changed is shown in its summary until OK', async () => {
    const lines = ['1 value was out of range and was limited: slot 1 gain 1e30 → 4.0'];
    const ui = uiWith({ pending_pack_import: '/a.qpack' });
    const f = recordingBridge({ import_quibex_pack: { project_name: 'a', import_summary: lines }, get_buttons: [] });
    await act(() => render(<PackImportDialog ui={ui} bridge={f.bridge} />, root));
    await act(() => button('New Project').click());
    await act(settle);
    expect(ui.value.import_summary).toEqual(lines);
    expect(ui.value.session_info).toEqual({ project_name: 'a' });
    await act(() => render(<ImportSummaryDialog ui={ui} />, root));
    expect([...root.querySelectorAll('[data-role="summary-line"]')].map((e) => e.textContent)).toEqual(lines);
    await act(() => button('OK').click());
    expect(ui.value.import_summary).toBeNull();

    // Nothing to say: no summary.
    const quiet = uiWith({ pending_pack_import: '/a.qpack' });
    const g = recordingBridge({ import_quibex_pack: { project_name: 'a', import_summary: [] }, get_buttons: [] });
    await act(() => render(<PackImportDialog ui={quiet} bridge={g.bridge} />, root));
    await act(() => button('New Project').click());
    await act(settle);
    expect(quiet.value.import_summary).toBeNull();
  });
});

describe('the pack pickers of the page', () => {
  // The page's file picker, its listings answered by `call`.
  const showPicker = (call: unknown, ui: ReturnType<typeof uiWith>) =>
    act(() =>
      render(
        <CommandContext.Provider value={call as never}>
          <FilePickerDialog ui={ui} />
        </CommandContext.Provider>,
        root,
      ),
    );
  it('a name saved without an extension gets ".qpack"', () => {
    expect(['morning-show', 'morning.show', '.hidden', 'show.qpack'].map((n) => withExtension(n, 'qpack'))).toEqual([
      'morning-show.qpack',
      'morning.show',
      '.hidden.qpack',
      'show.qpack',
    ]);
    expect(pickAnswer('save', '/shows', [], 'morning-show', PACK_SAVE.defaultExtension)).toEqual(['/shows/morning-show.qpack']);
  });

  it('the import picker offers "Quibex Pack" first and "All files", which lists and takes any file', async () => {
    const listed: unknown[] = [];
    const call = async (name: string, args: Record<string, unknown> = {}) => {
      if (name !== 'list_folder') throw new Error(name);
      if (args.path === '/shows/x.bin') throw new Error('Not a folder: /shows/x.bin');
      listed.push(args.extensions);
      const all = (args.extensions as string[]).length === 0;
      return { path: '/shows', parent: '/', entries: all ? [{ name: 'x.bin', folder: false }] : [], truncated: false };
    };
    let answer: string[] | null | undefined;
    const ui = uiWith({ file_picker: { request: PACK_OPEN, resolve: (p) => (answer = p) } });
    await showPicker(call, ui);
    await act(settle);
    const radios = [...root.querySelectorAll('[data-testid="picker-filter"] [role="radio"]')];
    expect(radios.map((r) => [r.textContent, r.getAttribute('aria-checked')])).toEqual([
      ['Quibex Pack (*.qpack, *.tovmar)', 'true'],
      ['All files', 'false'],
    ]);
    expect(listed).toEqual([['qpack', 'tovmar']]);
    const field = root.querySelector('[data-testid="picker-path"]') as HTMLInputElement;
    const typePath = async (text: string) => {
      field.value = text;
      field.dispatchEvent(new Event('input', { bubbles: true }));
      await act(() => {
        field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      });
      await act(settle);
    };
    await typePath('/shows/x.bin');
    expect(root.textContent).toContain('Cannot open /shows/x.bin: only Quibex Pack (*.qpack, *.tovmar) can be chosen here');
    await act(() => (radios[1] as HTMLElement).click());
    await act(settle);
    expect(listed.at(-1)).toEqual([]);
    expect(root.textContent).toContain('x.bin');
    await typePath('/shows/x.bin');
    expect(answer).toEqual(['/shows/x.bin']);
  });

  it('a path typed before the start folder is listed is kept, and a late listing never replaces a newer one', async () => {
    // The start folder's listing is held back until the test lets it go.
    let releaseStart: () => void = () => {};
    const call = async (name: string, args: Record<string, unknown> = {}) => {
      if (name !== 'list_folder') throw new Error(name);
      if (args.path === '') {
        await new Promise<void>((r) => (releaseStart = r));
        return { path: '/home/op', parent: '/home', entries: [{ name: 'home.qpack', folder: false }], truncated: false };
      }
      return { path: '/shows', parent: '/', entries: [{ name: 'show.qpack', folder: false }], truncated: false };
    };
    const ui = uiWith({ file_picker: { request: PACK_OPEN, resolve: () => {} } });
    await showPicker(call, ui);
    const field = root.querySelector('[data-testid="picker-path"]') as HTMLInputElement;
    const type = async (text: string) => {
      field.value = text;
      await act(() => {
        field.dispatchEvent(new Event('input', { bubbles: true }));
      });
    };
    // Typed while the start folder is still being listed, and its listing comes: the typed
    // text stays.
    await type('/sho');
    await act(() => releaseStart());
    await act(settle);
    expect(field.value).toBe('/sho');
    expect(root.querySelector('[data-entry="home.qpack"]')).not.toBeNull();

    // Typed and sent with Enter before the start folder's listing comes back: the typed
    // folder's listing stays, whatever comes late.
    render(null, root);
    await showPicker(call, uiWith({ file_picker: { request: PACK_OPEN, resolve: () => {} } }));
    const again = root.querySelector('[data-testid="picker-path"]') as HTMLInputElement;
    again.value = '/shows';
    again.dispatchEvent(new Event('input', { bubbles: true }));
    await act(() => {
      again.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    await act(settle);
    await act(() => releaseStart());
    await act(settle);
    expect(again.value).toBe('/shows');
    expect(root.querySelector('[data-entry="show.qpack"]')).not.toBeNull();
    expect(root.querySelector('[data-entry="home.qpack"]')).toBeNull();
  });

  it('the save picker asks "Replace?" before it chooses a file that exists, and not before a new name', async () => {
    // /shows holds show.qpack (a file) and old (a folder); anything else is not there.
    const call = async (name: string, args: Record<string, unknown> = {}) => {
      if (name !== 'list_folder') throw new Error(name);
      if (args.path === '/shows/show.qpack') throw new Error('Not a folder: /shows/show.qpack');
      if (args.path === '/shows/new.qpack') throw new Error('Folder not found: /shows/new.qpack');
      if (args.path === '/shows/old.qpack') return { path: '/shows/old.qpack', parent: '/shows', entries: [], truncated: false };
      return { path: '/shows', parent: '/', entries: [{ name: 'show.qpack', folder: false }], truncated: false };
    };
    const answers: (string[] | null)[] = [];
    const ui = uiWith({ file_picker: { request: PACK_SAVE, resolve: (p) => answers.push(p) } });
    await showPicker(call, ui);
    await act(settle);
    const name = root.querySelector('[data-testid="picker-name"]') as HTMLInputElement;
    const typeName = async (text: string) => {
      name.value = text;
      await act(() => {
        name.dispatchEvent(new Event('input', { bubbles: true }));
      });
    };
    const question = () => root.querySelector('[data-testid="picker-replace"]');

    // Clicking the existing pack and Save: the question, and no answer yet.
    await act(() => (root.querySelector('[data-entry="show.qpack"]') as HTMLElement).click());
    await act(() => button('Save').click());
    await act(settle);
    expect(question()?.textContent).toContain('"show.qpack" already exists in this folder. Replace?');
    expect(answers).toEqual([]);
    // "Don't Replace" goes back to the picker, which stays open.
    await act(() => button("Don't Replace").click());
    expect(question()).toBeNull();
    expect(answers).toEqual([]);
    // Typed without its extension and confirmed with Enter: asked again.
    await typeName('show');
    await act(() => {
      name.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    await act(settle);
    expect(question()).not.toBeNull();
    expect(answers).toEqual([]);
    // Typing another name withdraws the question; a folder of that name is refused.
    await typeName('old');
    expect(question()).toBeNull();
    await act(() => button('Save').click());
    await act(settle);
    expect(root.textContent).toContain('A folder of that name exists: /shows/old.qpack');
    expect(answers).toEqual([]);
    // A new name is chosen at once.
    await typeName('new');
    await act(() => button('Save').click());
    await act(settle);
    expect(answers).toEqual([['/shows/new.qpack']]);
  });

  it('"Replace" chooses the existing file', async () => {
    const call = async (name: string, args: Record<string, unknown> = {}) => {
      if (args.path === '/shows/show.qpack') throw new Error('Not a folder: /shows/show.qpack');
      if (name !== 'list_folder') throw new Error(name);
      return { path: '/shows', parent: '/', entries: [{ name: 'show.qpack', folder: false }], truncated: false };
    };
    const answers: (string[] | null)[] = [];
    const ui = uiWith({ file_picker: { request: PACK_SAVE, resolve: (p) => answers.push(p) } });
    await showPicker(call, ui);
    await act(settle);
    await act(() => (root.querySelector('[data-entry="show.qpack"]') as HTMLElement).click());
    await act(() => button('Save').click());
    await act(settle);
    await act(() => button('Replace').click());
    expect(answers).toEqual([['/shows/show.qpack']]);
    expect(ui.value.file_picker).toBeNull();
  });
});
