// The in-window menu bar's menus and what choosing a row does, kept apart from the markup.
// A row is identified by its label text alone, so the labels below are also the dispatch keys.
import type { Choice, CommandCall } from '../../bridge';
import type { UiState } from '../../ui_state';
import { UPDATES_UNAVAILABLE_NOTICE } from '../../native_menu';
import { guardOpen } from '../../pending_views';
import { NO_CONTEXT_MENUS, type CustomLayoutInfo } from '../header/header_logic';

export type DropdownItem =
  | { kind: 'Action'; label: string; icon: string | null; danger: boolean }
  | { kind: 'Check'; label: string; checked: boolean }
  | { kind: 'Separator' };

const action = (label: string, icon: string | null = null, danger = false): DropdownItem => ({
  kind: 'Action',
  label,
  icon,
  danger,
});
const SEPARATOR: DropdownItem = { kind: 'Separator' };

export type MenuId = 'file' | 'projects' | 'clips' | 'playlists' | 'view' | 'layouts' | 'help';

export const MENUS: readonly { title: string; id: MenuId }[] = [
  { title: 'File', id: 'file' },
  { title: 'Projects', id: 'projects' },
  { title: 'Clips', id: 'clips' },
  { title: 'Playlists', id: 'playlists' },
  { title: 'View', id: 'view' },
  { title: 'Layout', id: 'layouts' },
  { title: 'Help', id: 'help' },
];

const FIXED_ROWS: Record<Exclude<MenuId, 'layouts'>, readonly DropdownItem[]> = {
  file: [
    action('Save', 'save'),
    action('Export Audit Log…', 'description'),
    SEPARATOR,
    action('Export Quibex Pack…', 'upload_file'),
    action('Import Quibex Pack…', 'file_download'),
    action('Import SpotOn Package…', 'file_download'),
    SEPARATOR,
    action('Preferences', 'settings'),
    SEPARATOR,
    action('Exit', null, true),
  ],
  projects: [action('Open Projects…', 'folder_open')],
  clips: [action('Clear All Clips', null, true), action('Clear Cart Assignments', null, true)],
  playlists: [action('Show Playlist Panel', 'queue_music')],
  view: [action('Live Output View', 'dashboard')],
  help: [action('Check for Updates', 'update'), action('About Quibex')],
};

// The built-in grid layouts the Layout menu offers, in menu order (portrait forms and Custom
// have no row of their own).
export const LAYOUT_TABLE: readonly { id: Choice<'set_layout', 'layout'>; label: string }[] = [
  { id: 'Desktop', label: 'Desktop (6×3)' },
  { id: 'Desktop43', label: 'Desktop 4:3 (6×4)' },
  { id: 'StreamDeckXL', label: 'Stream Deck XL (8×4)' },
  { id: 'StreamDeckStandard', label: 'Stream Deck Standard (5×3)' },
  { id: 'StreamDeckMini', label: 'Stream Deck Mini (3×2)' },
  { id: 'StreamDeckPlus', label: 'Stream Deck + (2×4)' },
];

export const customLayoutLabel = (l: CustomLayoutInfo): string => `${l.name} (${l.cols}×${l.rows})`;

// The Layout rows: the two desktop rows, the custom layouts, a separator, the Stream Deck rows.
export function layoutItems(layout: string, custom: readonly CustomLayoutInfo[], active: number): DropdownItem[] {
  const out: DropdownItem[] = [];
  for (const row of LAYOUT_TABLE) {
    out.push({ kind: 'Check', label: row.label, checked: layout === row.id });
    if (row.id === 'Desktop43') {
      custom.forEach((l, i) =>
        out.push({ kind: 'Check', label: customLayoutLabel(l), checked: layout === 'Custom' && i === active }),
      );
      out.push(SEPARATOR);
    }
  }
  return out;
}

export function menuItems(id: MenuId, layout: string, custom: readonly CustomLayoutInfo[], active: number): DropdownItem[] {
  return id === 'layouts' ? layoutItems(layout, custom, active) : [...FIXED_ROWS[id]];
}

// What choosing a row does, for the menu bar to carry out in this order: write `patch` into the
// UI state, set the About flag, run `commands` one after another (their results land as the
// command's name says: get_buttons into `buttons`, get_session_info into `session_info`), and
// start `task`, which writes the UI state again when it ends. A patch that would open a view
// this build lacks carries a notice instead.
export interface MenuChoice {
  patch: Partial<UiState> | null;
  showAbout: boolean;
  commands: CommandCall[];
  task: 'ask_clear_all' | 'export_pack' | 'import_pack' | 'import_spoton' | null;
}

const nothing = (): MenuChoice => ({ patch: null, showAbout: false, commands: [], task: null });

export function chooseMenuRow(
  menu: MenuId,
  label: string,
  s: UiState,
  lockedOut: boolean,
  custom: readonly CustomLayoutInfo[],
): MenuChoice {
  const out = nothing();
  switch (menu) {
    case 'file':
      if (label === 'Save') out.commands.push({ name: 'save_session', args: {} });
      else if (label === 'Exit') out.patch = { ...NO_CONTEXT_MENUS, show_close_confirm: true };
      else if (lockedOut) break;
      else if (label === 'Export Audit Log…') out.patch = guardOpen({ ...NO_CONTEXT_MENUS, show_audit_log: true });
      else if (label === 'Export Quibex Pack…') out.task = 'export_pack';
      else if (label === 'Import Quibex Pack…') out.task = 'import_pack';
      else if (label === 'Import SpotOn Package…') out.task = 'import_spoton';
      else if (label === 'Preferences') out.patch = guardOpen({ ...NO_CONTEXT_MENUS, show_preferences: true });
      break;
    case 'projects':
      if (!lockedOut) out.patch = guardOpen({ ...NO_CONTEXT_MENUS, show_projects: true });
      break;
    case 'playlists':
      if (!lockedOut) out.patch = guardOpen({ ...NO_CONTEXT_MENUS, show_playlist_panel: true });
      break;
    case 'view':
      if (!lockedOut) out.patch = { ...NO_CONTEXT_MENUS, show_live_output: !s.show_live_output };
      break;
    case 'clips': {
      if (lockedOut) break;
      // Clearing every slot asks first (the question names how many slots it empties).
      if (label === 'Clear All Clips') out.task = 'ask_clear_all';
      else if (label === 'Clear Cart Assignments')
        out.commands.push({ name: 'clear_all_cart_assignments', args: {} }, { name: 'get_buttons', args: {} });
      break;
    }
    case 'layouts': {
      if (lockedOut) break;
      const builtIn = LAYOUT_TABLE.find((r) => r.label === label);
      if (builtIn) out.commands.push({ name: 'set_layout', args: { layout: builtIn.id } });
      else {
        // The first custom layout of that label wins; a label equal to a built-in one never
        // reaches here.
        const index = custom.findIndex((l) => customLayoutLabel(l) === label);
        if (index < 0) break;
        out.commands.push({ name: 'select_custom_layout', args: { index } });
      }
      out.commands.push({ name: 'get_session_info', args: {} }, { name: 'get_buttons', args: {} });
      break;
    }
    case 'help':
      if (label === 'About Quibex') out.showAbout = true;
      else if (label === 'Check for Updates') {
        if (s.updates_unavailable) out.patch = { notice_message: UPDATES_UNAVAILABLE_NOTICE };
        else out.commands.push({ name: 'check_updates_now', args: {} });
      }
      break;
  }
  return out;
}

// Row sizes of the dropdown panel, normal and with the larger menus preference.
export function dropdownSizes(large: boolean): { padding: string; font: string; icon: string } {
  return large ? { padding: '9px 14px', font: '14px', icon: '18px' } : { padding: '5px 12px', font: '12px', icon: '14px' };
}
