import { render } from 'preact';
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it } from 'vitest';
import {
  importSpoton,
  packageFileName,
  pickSpotonPackage,
  sizeText,
  SpotonImportModal,
  type SpotonImportOptionsPayload,
} from '../src/components/packs/spoton_import_modal';
import { recordingBridge, settle, uiWith } from './view_fixture';

let root: HTMLElement;
beforeEach(() => {
  document.body.innerHTML = '';
  root = document.createElement('div');
  document.body.appendChild(root);
});

const button = (label: string) => [...root.querySelectorAll('button')].find((b) => b.textContent === label) as HTMLButtonElement;
const box = (id: string) => root.querySelector(`#${id}`) as HTMLInputElement;
const tick = (id: string) => box(id).click();

const SUMMARY = {
  suspected_stop_alls: [
    { title: 'Silence', cart_number: 4, level_db: -96, duration_secs: 0.5 },
    { title: 'Hush', cart_number: 9, level_db: -52.4, duration_secs: 1.26 },
  ],
  cart_count: 12,
  audio_file_count: 10,
  linked_cart_count: 2,
  stop_all_count: 1,
  loop_enabled_count: 3,
  audio_bytes: 5 * 1048576,
  clip_slot_count: 20,
  package_bytes: 6000000,
};

async function open(summary: unknown = SUMMARY, patch = {}) {
  const ui = uiWith({ pending_spoton_import: '/shows/Studio A.pkg', ...patch });
  const got: [string, SpotonImportOptionsPayload][] = [];
  const f = recordingBridge({ index_spoton_pkg: summary });
  await act(() => render(<SpotonImportModal ui_state={ui} bridge={f.bridge} on_import={(p, o) => got.push([p, o])} />, root));
  return { ui, f, got };
}

describe('SpotOn import dialog', () => {
  it('indexes once, shows the summary and the suspects, and imports with the chosen options', async () => {
    let answer: (v: unknown) => void = () => {};
    const { f, got } = await open(() => new Promise((r) => (answer = r)));
    expect(root.textContent).toContain('Indexing package…');
    expect(button('Import into New Project').disabled).toBe(true);
    button('Import into New Project').click();
    await act(async () => answer(SUMMARY));
    await act(settle);
    expect(f.calls).toEqual([['index_spoton_pkg', { path: '/shows/Studio A.pkg' }]]);
    const summary = root.querySelector('[data-testid="spoton-summary"]')!.textContent;
    expect(summary).toBe('Carts12Audio files10 (5 MB)Linked carts2Loop-enabled carts3Stop-all buttons1Clip slots20');
    expect(root.textContent).toContain('Studio A.pkg');
    expect(root.textContent).toContain('Cart 10 · "Hush" · near-silent (1.3s, -52 dB)');

    // Suspects ticked in any order arrive once each; ticked then unticked, not at all.
    tick('spoton-suspect-9');
    tick('spoton-suspect-4');
    tick('spoton-suspect-9');
    tick('spoton-suspect-9');
    tick('spoton-opt-loop');
    tick('spoton-opt-fade-out');
    await act(settle);
    button('Import into New Project').click();
    expect(got).toEqual([
      [
        '/shows/Studio A.pkg',
        { stop_all_carts: [4, 9], import_colors: true, import_loops: false, import_in_out: true, import_stop_all: true, apply_default_fade_out: false },
      ],
    ]);
  });

  it('a package without suspects shows no suspects box; a reader error disables Import', async () => {
    await open({ ...SUMMARY, suspected_stop_alls: [] });
    await act(settle);
    expect(root.querySelector('[data-testid="spoton-suspects"]')).toBeNull();
    await act(() => render(null, root));

    const ui = uiWith({ pending_spoton_import: '/a.pkg', spoton_import_error: 'disk full' });
    const f = recordingBridge({
      index_spoton_pkg: () => {
        throw new Error('spoton pkg: footer cookie mismatch (not a pkg, or truncated file?)');
      },
    });
    await act(() => render(<SpotonImportModal ui_state={ui} bridge={f.bridge} on_import={() => {}} />, root));
    await act(settle);
    expect(root.textContent).toContain("Couldn't read this package: spoton pkg: footer cookie mismatch (not a pkg, or truncated file?)");
    expect(root.textContent).toContain('Import failed: disk full');
    expect(button('Import into New Project').disabled).toBe(true);
  });

  it('Escape, the backdrop and Cancel close it and clear the error; a click in the card does not', async () => {
    for (const close of ['escape', 'backdrop', 'cancel']) {
      const { ui, got } = await open(SUMMARY, { spoton_import_error: 'x' });
      await act(settle);
      tick('spoton-opt-colors');
      expect(ui.value.pending_spoton_import, close).not.toBeNull();
      if (close === 'escape') document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      else if (close === 'backdrop') (root.querySelector('[data-testid="spoton-import"]') as HTMLElement).click();
      else button('Cancel').click();
      await act(settle);
      expect(ui.value, close).toMatchObject({ pending_spoton_import: null, spoton_import_error: null });
      expect(got, close).toEqual([]);
      await act(() => render(null, root));
    }
  });

  it('the import writes the session and slots; a failure reopens the dialog with its error', async () => {
    const options: SpotonImportOptionsPayload = {
      stop_all_carts: [],
      import_colors: true,
      import_loops: true,
      import_in_out: true,
      import_stop_all: true,
      apply_default_fade_out: true,
    };
    const ui = uiWith({ pending_spoton_import: '/a.pkg', spoton_import_error: 'old' });
    const f = recordingBridge({ import_spoton_pkg: { project_name: 'a' }, get_buttons: [] });
    const running = importSpoton(ui, f.bridge, '/a.pkg', options);
    expect(ui.value).toMatchObject({ pending_spoton_import: null, spoton_import_error: null, importing: true });
    await running;
    expect(f.calls[0]).toEqual(['import_spoton_pkg', { path: '/a.pkg', ...options }]);
    expect(ui.value).toMatchObject({ importing: false, import_progress: 0, session_info: { project_name: 'a' }, pending_spoton_import: null });

    const bad = recordingBridge({
      import_spoton_pkg: () => {
        throw new Error('spoton pkg: unexpected EOF in cart 3 data');
      },
    });
    await importSpoton(ui, bad.bridge, '/a.pkg', options);
    expect(ui.value).toMatchObject({
      importing: false,
      import_progress: 0,
      pending_spoton_import: '/a.pkg',
      spoton_import_error: 'spoton pkg: unexpected EOF in cart 3 data',
    });
  });

  it('sizes, file names and the headless picker', async () => {
    expect([1023, 1024, 1048576, 1073741824].map(sizeText)).toEqual(['1023 bytes', '1 KB', '1 MB', '1.0 GB']);
    expect(packageFileName('/shows/A.pkg')).toBe('A.pkg');
    expect(packageFileName('/shows/..')).toBe('package.pkg');
    const ui = uiWith();
    const f = recordingBridge();
    await pickSpotonPackage(ui, f.bridge, { headless: true, pick: async () => ['/x/b.pkg'] });
    expect(ui.value.pending_spoton_import).toBe('/x/b.pkg');
    expect(f.calls).toEqual([]);
  });
});
