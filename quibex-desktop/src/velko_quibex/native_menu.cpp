/*
 * Supplies the menu bar as one fixed table of plain values, with no state behind it, so every call
 * returns an equal, independent copy.
 */
#include "velko_quibex/native_menu.hpp"

namespace velko_quibex::native_menu {

std::vector<Menu> build() {
    // Left at its defaults, the item has an empty id and so counts as a separator; it is copied
    // into each gap.
    const Item sep{};
    // Entries with only two values keep key 0 and have no accelerator; the fourth value adds
    // Shift, as for 'l'. The UI dispatches on the identifiers, so renaming one here means changing
    // it there too.
    return {
        {"Velko Quibex",
         {{"mac_about", "About Quibex"},
          {"mac_check_updates", "Check for Updates"},
          sep,
          {"mac_preferences", "Preferences\u2026", ','},
          sep,
          {"mac_quit", "Quit Quibex", 'q'}}},
        {"File",
         {{"mac_save", "Save", 's'},
          sep,
          {"mac_export_audit", "Export Audit Log\u2026"},
          {"mac_export_pack", "Export Quibex Pack\u2026"},
          {"mac_import_pack", "Import Quibex Pack\u2026"},
          {"mac_import_spoton", "Import SpotOn Package\u2026"}}},
        {"Projects", {{"mac_open_projects", "Open Projects\u2026"}}},
        {"Clips", {{"mac_clear_clips", "Clear All Clips"}, {"mac_clear_assignments", "Clear Cart Assignments"}}},
        {"Playlists", {{"mac_show_playlist", "Show Playlist Panel"}}},
        {"View", {{"mac_live_output_view", "Live Output View", 'l', true}}},
        {"Layout",
         {{"mac_layout_Desktop", "Desktop (6\u00d73)"},
          {"mac_layout_Desktop43", "Desktop 4:3 (6\u00d74)"},
          {"mac_layout_Custom", "Custom"},
          {"mac_layout_StreamDeckXL", "Stream Deck XL (8\u00d74)"},
          {"mac_layout_StreamDeckStandard", "Stream Deck Standard (5\u00d73)"},
          {"mac_layout_StreamDeckMini", "Stream Deck Mini (3\u00d72)"},
          {"mac_layout_StreamDeckPlus", "Stream Deck + (2\u00d74)"}}},
    };
}

}  // namespace velko_quibex::native_menu
