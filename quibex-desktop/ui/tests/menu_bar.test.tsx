import { signal } from '@preact/signals';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { MenuBar } from '../src/components/menus/menu_bar';
import { chooseMenuRow, dropdownSizes, layoutItems, menuItems, type DropdownItem, type MenuId } from '../src/components/menus/menu_logic';
import { UPDATES_UNAVAILABLE_NOTICE } from '../src/native_menu';
import { initialUiState, type UiState } from '../src/ui_state';
import { recordingBridge, settle, uiWith } from './view_fixture';

let root: HTMLElement;
beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
  root = document.getElementById('root')!;
});
afterEach(() => render(null, root));

// A menu as text: "✓" marks a checked row, "—" a separator, "!" a red row.
const describeRows = (items: DropdownItem[]) =>
  items.map((i) => (i.kind === 'Separator' ? '—' : i.kind === 'Check' ? `${i.checked ? '✓ ' : ''}${i.label}` : `${i.danger ? '! ' : ''}${i.label}`));

const STUDIO = { name: 'Studio', cols: 4, rows: 2 };
const STREAM_DECK_ROWS = ['Stream Deck XL (8×4)', 'Stream Deck Standard (5×3)', 'Stream Deck Mini (3×2)', 'Stream Deck + (2×4)'];

describe('menus', () => {
  it('File, Clips and Help hold their rows in order with the red rows marked', () => {
    expect(describeRows(menuItems('file', '', [], 0))).toEqual([
      'Save',
      'Export Audit Log…',
      '—',
      'Export Quibex Pack…',
      'Import Quibex Pack…',
      'Import SpotOn Package…',
      '—',
      'Preferences',
      '—',
      '! Exit',
    ]);
    expect(describeRows(menuItems('clips', '', [], 0))).toEqual(['! Clear All Clips', '! Clear Cart Assignments']);
    expect(describeRows(menuItems('help', '', [], 0))).toEqual(['Check for Updates', 'About Quibex']);
  });

  it.each([
    ['Desktop', [], 0, ['✓ Desktop (6×3)', 'Desktop 4:3 (6×4)', '—', ...STREAM_DECK_ROWS]],
    ['DesktopPortrait', [], 0, ['Desktop (6×3)', 'Desktop 4:3 (6×4)', '—', ...STREAM_DECK_ROWS]],
    ['StreamDeckMini', [STUDIO], 0, ['Desktop (6×3)', 'Desktop 4:3 (6×4)', 'Studio (4×2)', '—', 'Stream Deck XL (8×4)', 'Stream Deck Standard (5×3)', '✓ Stream Deck Mini (3×2)', 'Stream Deck + (2×4)']],
    ['Custom', [STUDIO, { name: 'Wide', cols: 12, rows: 1 }], 1, ['Desktop (6×3)', 'Desktop 4:3 (6×4)', 'Studio (4×2)', '✓ Wide (12×1)', '—', ...STREAM_DECK_ROWS]],
    ['Custom', [STUDIO], 5, ['Desktop (6×3)', 'Desktop 4:3 (6×4)', 'Studio (4×2)', '—', ...STREAM_DECK_ROWS]],
  ])('layout %s with %j, active %i', (layout, custom, active, rows) => {
    expect(describeRows(layoutItems(layout, custom, active))).toEqual(rows);
  });

  it('the larger menus enlarge rows and icons', () => {
    expect(dropdownSizes(false)).toEqual({ padding: '5px 12px', font: '12px', icon: '14px' });
    expect(dropdownSizes(true)).toEqual({ padding: '9px 14px', font: '14px', icon: '18px' });
  });
});

describe('menu choices', () => {
  const base = initialUiState();
  const choose = (menu: MenuId, label: string, lockedOut = false, s: UiState = base, custom = [STUDIO]) =>
    chooseMenuRow(menu, label, s, lockedOut, custom);
  const acts = (c: ReturnType<typeof choose>) => c.patch !== null || c.showAbout || c.commands.length > 0 || c.task !== null;

  it.each([
    ['clips', 'Clear All Clips'],
    ['clips', 'Clear Cart Assignments'],
    ['layouts', 'Desktop (6×3)'],
    ['layouts', 'Studio (4×2)'],
    ['file', 'Preferences'],
    ['file', 'Export Audit Log…'],
    ['file', 'Export Quibex Pack…'],
    ['file', 'Import Quibex Pack…'],
    ['file', 'Import SpotOn Package…'],
    ['projects', 'Open Projects…'],
    ['playlists', 'Show Playlist Panel'],
    ['view', 'Live Output View'],
  ] as [MenuId, string][])('%s ▸ %s acts, but only closes the menu under lock-out', (menu, label) => {
    expect(acts(choose(menu, label))).toBe(true);
    expect(acts(choose(menu, label, true))).toBe(false);
  });

  it('Save, Exit and both Help rows still act under lock-out', () => {
    expect(choose('file', 'Save', true).commands).toEqual([{ name: 'save_session', args: {} }]);
    expect(choose('file', 'Exit', true, { ...base, context_menu: [1, 1, 1] }).patch).toEqual({
      context_menu: null,
      cart_context_menu: null,
      output_context_menu: null,
      show_close_confirm: true,
    });
    expect(choose('help', 'About Quibex', true).showAbout).toBe(true);
    const check = choose('help', 'Check for Updates', true);
    expect(check.patch).toBeNull();
    expect(check.commands).toEqual([{ name: 'check_updates_now', args: {} }]);
  });

  it('Check for Updates outside the install folder replaces any notice instead of checking', () => {
    const c = choose('help', 'Check for Updates', false, { ...base, updates_unavailable: true, notice_message: 'older' });
    expect(c.patch).toEqual({ notice_message: UPDATES_UNAVAILABLE_NOTICE });
    expect(c.commands).toEqual([]);
  });

  it('the layout rows set the built-in layout first, else the first custom one of that label', () => {
    const custom = [
      { name: 'Desktop', cols: 6, rows: 3 },
      { name: 'Twin', cols: 2, rows: 2 },
      { name: 'Twin', cols: 2, rows: 2 },
    ];
    const refresh = [
      { name: 'get_session_info', args: {} },
      { name: 'get_buttons', args: {} },
    ];
    expect(choose('layouts', 'Desktop (6×3)', false, base, custom).commands).toEqual([{ name: 'set_layout', args: { layout: 'Desktop' } }, ...refresh]);
    expect(choose('layouts', 'Stream Deck + (2×4)', false, base, custom).commands[0]).toEqual({ name: 'set_layout', args: { layout: 'StreamDeckPlus' } });
    expect(choose('layouts', 'Twin (2×2)', false, base, custom).commands).toEqual([{ name: 'select_custom_layout', args: { index: 1 } }, ...refresh]);
    expect(choose('layouts', 'Nowhere (1×1)', false, base, custom).commands).toEqual([]);
  });

  it('Show Playlist Panel only opens; Live Output View toggles; unknown labels do nothing', () => {
    expect(choose('playlists', 'x', false, base).patch).toMatchObject({ show_playlist_panel: true });
    expect(choose('playlists', 'x', false, { ...base, show_playlist_panel: true }).patch).toMatchObject({ show_playlist_panel: true });
    expect(choose('view', 'x', false, { ...base, show_live_output: true }).patch).toMatchObject({ show_live_output: false });
    expect(acts(choose('file', 'Open'))).toBe(false);
    expect(acts(choose('clips', 'Clear'))).toBe(false);
  });
});

describe('MenuBar', () => {
  const title = (t: string) => [...root.querySelectorAll('[role="button"]')].find((e) => e.textContent === t) as HTMLElement;
  const row = (t: string) => [...root.querySelectorAll('[role="menuitem"],[role="menuitemcheckbox"]')].find((e) => e.textContent?.endsWith(t)) as HTMLElement;
  const click = (el: Element) =>
    act(() => {
      el.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    });
  const dropdown = () => root.querySelector('[data-testid="menu-dropdown"]');

  it('a title opens its menu, the same title or the backdrop closes it', async () => {
    await act(() => render(<MenuBar ui_state={uiWith()} show_about={signal(false)} bridge={recordingBridge().bridge} />, root));
    expect(dropdown()).toBeNull();
    await click(title('File'));
    expect(dropdown()).not.toBeNull();
    await click(title('File'));
    expect(dropdown()).toBeNull();
    await click(title('Help'));
    await click(root.querySelector('[data-testid="menu-backdrop"]')!);
    expect(dropdown()).toBeNull();
  });

  it('Clear All Clips asks first, naming how many slots it empties; the menu closes', async () => {
    const ui = uiWith({ buttons: [{ index: 0, name: 'Jingle' }] });
    const f = recordingBridge({ count_filled_slots: 12 });
    await act(() => render(<MenuBar ui_state={ui} show_about={signal(false)} bridge={f.bridge} />, root));
    await click(title('Clips'));
    await click(row('Clear All Clips'));
    await act(settle);
    expect(dropdown()).toBeNull();
    expect(f.names()).toEqual(['count_filled_slots']);
    expect(ui.value.clear_all_confirm).toBe(12);
  });

  it('a layout row sets the layout and refreshes the summary and the page; the check follows', async () => {
    const ui = uiWith({}, { layout: 'Desktop', custom_layouts: [STUDIO] });
    const f = recordingBridge({
      select_custom_layout: null,
      get_session_info: { layout: 'Custom', custom_layouts: [STUDIO], active_custom_layout: 0 },
      get_buttons: [],
    });
    await act(() => render(<MenuBar ui_state={ui} show_about={signal(false)} bridge={f.bridge} />, root));
    await click(title('Layout'));
    expect(row('Desktop (6×3)').getAttribute('aria-checked')).toBe('true');
    await click(row('Studio (4×2)'));
    await act(settle);
    expect(f.calls).toEqual([
      ['select_custom_layout', { index: 0 }],
      ['get_session_info', {}],
      ['get_buttons', {}],
    ]);
    await click(title('Layout'));
    expect(row('Studio (4×2)').getAttribute('aria-checked')).toBe('true');
    expect(row('Desktop (6×3)').getAttribute('aria-checked')).toBe('false');
  });

  it('Export Quibex Pack… asks the native dialog through the command and shows its error', async () => {
    const ui = uiWith();
    const f = recordingBridge({
      export_quibex_pack: () => {
        throw new Error('cannot create /x.qpack: Permission denied');
      },
    });
    await act(() => render(<MenuBar ui_state={ui} show_about={signal(false)} bridge={f.bridge} />, root));
    await click(title('File'));
    await click(row('Export Quibex Pack…'));
    await act(settle);
    expect(f.calls).toEqual([['export_quibex_pack', {}]]);
    expect(ui.value).toMatchObject({ notice_message: 'Pack export failed: cannot create /x.qpack: Permission denied', pack_export_busy: false });
  });

  it('Import Quibex Pack… picks the pack and opens the target dialog; a dismissed picker opens nothing', async () => {
    for (const [picked, pending] of [
      ['/shows/a.qpack', '/shows/a.qpack'],
      [null, null],
    ] as [string | null, string | null][]) {
      const ui = uiWith();
      const f = recordingBridge({ pick_quibex_pack_file: picked });
      await act(() => render(<MenuBar ui_state={ui} show_about={signal(false)} bridge={f.bridge} />, root));
      await click(title('File'));
      await click(row('Import Quibex Pack…'));
      await act(settle);
      expect(f.names()).toEqual(['pick_quibex_pack_file']);
      expect(ui.value.pending_pack_import).toBe(pending);
      await act(() => render(null, root));
    }
  });

  it('Import SpotOn Package… picks the package and opens its dialog; a dismissed picker opens nothing', async () => {
    for (const [picked, pending] of [
      ['/shows/a.pkg', '/shows/a.pkg'],
      [null, null],
    ] as [string | null, string | null][]) {
      const ui = uiWith({ spoton_import_error: 'old' });
      const f = recordingBridge({ pick_spoton_pkg_file: picked });
      await act(() => render(<MenuBar ui_state={ui} show_about={signal(false)} bridge={f.bridge} />, root));
      await click(title('File'));
      await click(row('Import SpotOn Package…'));
      await act(settle);
      expect(f.names()).toEqual(['pick_spoton_pkg_file']);
      expect(ui.value.pending_spoton_import).toBe(pending);
      expect(ui.value.spoton_import_error).toBe(pending === null ? 'old' : null);
      await act(() => render(null, root));
    }
  });

  it('About and Save work under lock-out, Preferences does not', async () => {
    const ui = uiWith({ lock_out_mode: 'FullLockOut' });
    const about = signal(false);
    const f = recordingBridge({ save_session: null });
    await act(() => render(<MenuBar ui_state={ui} show_about={about} bridge={f.bridge} />, root));
    await click(title('File'));
    await click(row('Preferences'));
    expect(ui.value.show_preferences).toBe(false);
    await click(title('File'));
    await click(row('Save'));
    await act(settle);
    await click(title('Help'));
    await click(row('About Quibex'));
    expect(about.value).toBe(true);
    expect(f.names()).toEqual(['save_session']);
  });

  it('rows grow with the larger menus; the titles keep their size', async () => {
    const ui = uiWith({ large_menus: true });
    await act(() => render(<MenuBar ui_state={ui} show_about={signal(false)} bridge={recordingBridge().bridge} />, root));
    await click(title('File'));
    expect(row('Save').style.fontSize).toBe('14px');
    expect((row('Save').querySelector('.ms') as HTMLElement).style.fontSize).toBe('18px');
    expect(title('File').style.fontSize).toBe('12px');
    expect(row('Exit').querySelector('.ms')).toBeNull();
  });
});
