import { render } from 'preact';
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it } from 'vitest';
import { exportPack, PackImportDialog, pickPackToImport } from '../src/components/pack_dialogs';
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
});
