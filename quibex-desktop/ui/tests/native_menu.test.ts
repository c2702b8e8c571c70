import { describe, expect, it } from 'vitest';
import { dispatchMenu, UPDATES_UNAVAILABLE_NOTICE } from '../src/native_menu';
import { initialUiState, type UiState } from '../src/ui_state';

const base = (patch: Partial<UiState> = {}) => ({ ...initialUiState(), ...patch });

describe('native menu dispatch', () => {
  it('Quit closes the right-click menus and opens the confirmation, also under lock-out', () => {
    for (const mode of ['NoLockOut', 'FullLockOut']) {
      const s = base({ lock_out_mode: mode, context_menu: [1, 2, 3], output_context_menu: [0, 1, 1] });
      const out = dispatchMenu(s, 'mac_quit').state;
      expect(out).toMatchObject({ show_close_confirm: true, context_menu: null, output_context_menu: null });
    }
  });

  it.each(['mac_preferences', 'mac_layout_Desktop', 'mac_clear_clips', 'mac_open_projects', 'mac_live_output_view'])(
    '%s does nothing under lock-out',
    (id) => {
      const s = base({ lock_out_mode: 'PartialLockOut' });
      const out = dispatchMenu(s, id);
      expect(out.state).toBe(s);
      expect(out.commands).toEqual([]);
    },
  );

  it('Save still saves under lock-out; About still opens', () => {
    const s = base({ lock_out_mode: 'FullLockOut' });
    expect(dispatchMenu(s, 'mac_save').commands).toEqual([{ name: 'save_session', args: {} }]);
    expect(dispatchMenu(s, 'mac_about').showAbout).toBe(true);
  });

  it('a layout item sets the layout and refreshes summary and slots; an unknown key does nothing', () => {
    expect(dispatchMenu(base(), 'mac_layout_StreamDeckXL').commands.map((c) => c.name)).toEqual([
      'set_layout',
      'get_session_info',
      'get_buttons',
    ]);
    expect(dispatchMenu(base(), 'mac_layout_StreamDeckXL').commands[0].args).toEqual({ layout: 'StreamDeckXL' });
    expect(dispatchMenu(base(), 'mac_layout_Tablet').commands).toEqual([]);
    expect(dispatchMenu(base(), 'mac_unknown').commands).toEqual([]);
  });

  it('Check for Updates outside the install folder shows the notice and checks nothing', () => {
    const out = dispatchMenu(base({ updates_unavailable: true }), 'mac_check_updates');
    expect(out.state.notice_message).toBe(UPDATES_UNAVAILABLE_NOTICE);
    expect(out.commands).toEqual([]);
    // Where updates are possible, the program's manager runs a check and opens its window.
    const ok = dispatchMenu(base(), 'mac_check_updates');
    expect(ok.state.notice_message).toBeNull();
    expect(ok.commands).toEqual([{ name: 'check_updates_now', args: {} }]);
  });

  it('Live Output View toggles; the file, project, audit and preferences items open their views', () => {
    expect(dispatchMenu(base(), 'mac_show_playlist').state.show_playlist_panel).toBe(true);
    const once = dispatchMenu(base(), 'mac_live_output_view').state;
    expect(once.show_live_output).toBe(true);
    expect(dispatchMenu(once, 'mac_live_output_view').state.show_live_output).toBe(false);
    // Packs pick a file first: the caller runs them.
    expect(dispatchMenu(base(), 'mac_export_pack')).toMatchObject({ pack: 'export', commands: [] });
    expect(dispatchMenu(base(), 'mac_import_pack')).toMatchObject({ pack: 'import', commands: [] });
    expect(dispatchMenu(base(), 'mac_import_spoton')).toMatchObject({ pack: 'spoton', commands: [] });
    expect(dispatchMenu(base(), 'mac_open_projects').state.show_projects).toBe(true);
    expect(dispatchMenu(base(), 'mac_export_audit').state.show_audit_log).toBe(true);
    expect(dispatchMenu(base(), 'mac_preferences').state.show_preferences).toBe(true);
    // Clearing every slot asks first.
    expect(dispatchMenu(base(), 'mac_clear_clips')).toMatchObject({ askClearAll: true, commands: [] });
  });
});
