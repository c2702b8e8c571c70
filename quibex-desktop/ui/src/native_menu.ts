// The native menu bar's items reach the UI as their identifiers; this is their dispatch.
import { choiceOf, type CommandCall } from './bridge';
import type { UiState } from './ui_state';
import { guardOpen } from './pending_views';

// Shown by "Check for Updates" when the install folder cannot be replaced (its parent folder
// is not writable); the program's start-up line says the same.
export const UPDATES_UNAVAILABLE_NOTICE =
  'Quibex cannot update itself: the folder that holds the Quibex folder is not writable. Move the Quibex folder into a folder you can write to and restart.';

export const LAYOUT_KEYS = [
  'Desktop',
  'Desktop43',
  'Custom',
  'StreamDeckXL',
  'StreamDeckStandard',
  'StreamDeckMini',
  'StreamDeckPlus',
] as const;

// What a menu item does: the new UI state, whether the About dialog opens, and the commands
// to run in order (the command layer's names, with their arguments).
export interface MenuOutcome {
  state: UiState;
  showAbout: boolean;
  // "Clear All Clips" asks first: the caller counts the filled slots and opens the question.
  askClearAll: boolean;
  // Export and import of packs pick a file first: the caller runs them.
  pack: 'export' | 'import' | 'spoton' | null;
  commands: CommandCall[];
}

const RUNS_UNDER_LOCK_OUT = new Set(['mac_about', 'mac_check_updates', 'mac_quit', 'mac_save']);

export function dispatchMenu(s: UiState, id: string): MenuOutcome {
  const out: MenuOutcome = { state: s, showAbout: false, askClearAll: false, pack: null, commands: [] };
  const lockedOut = s.lock_out_mode !== 'NoLockOut';
  if (lockedOut && !RUNS_UNDER_LOCK_OUT.has(id)) return out;
  const noMenus = { context_menu: null, cart_context_menu: null, output_context_menu: null };
  const open = (patch: Partial<UiState>) => ({ ...s, ...guardOpen(patch) });
  switch (id) {
    case 'mac_about':
      out.showAbout = true;
      break;
    case 'mac_check_updates':
      if (s.updates_unavailable) out.state = { ...s, notice_message: UPDATES_UNAVAILABLE_NOTICE };
      else out.commands.push({ name: 'check_updates_now', args: {} });
      break;
    case 'mac_preferences':
      out.state = open({ show_preferences: true });
      break;
    case 'mac_quit':
      out.state = { ...s, ...noMenus, show_close_confirm: true };
      break;
    case 'mac_save':
      out.commands.push({ name: 'save_session', args: {} });
      break;
    case 'mac_export_audit':
      out.state = open({ show_audit_log: true });
      break;
    case 'mac_export_pack':
      out.pack = 'export';
      break;
    case 'mac_import_pack':
      out.pack = 'import';
      break;
    case 'mac_import_spoton':
      out.pack = 'spoton';
      break;
    case 'mac_open_projects':
      out.state = open({ show_projects: true });
      break;
    case 'mac_clear_clips':
      out.askClearAll = true;
      break;
    case 'mac_clear_assignments':
      out.commands.push({ name: 'clear_all_cart_assignments', args: {} }, { name: 'get_buttons', args: {} });
      break;
    case 'mac_show_playlist':
      out.state = open({ show_playlist_panel: true });
      break;
    case 'mac_live_output_view':
      out.state = { ...s, ...noMenus, show_live_output: !s.show_live_output };
      break;
    default:
      const layout = id.startsWith('mac_layout_') ? choiceOf('set_layout', 'layout', id.slice('mac_layout_'.length)) : null;
      if (layout !== null && (LAYOUT_KEYS as readonly string[]).includes(layout)) {
        out.commands.push(
          { name: 'set_layout', args: { layout } },
          { name: 'get_session_info', args: {} },
          { name: 'get_buttons', args: {} },
        );
      }
  }
  return out;
}
