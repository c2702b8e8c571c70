#pragma once

// What the slot and cart menus, their quick actions and their questions need beyond the plain
// slot commands: turning an action slot back into a clip, MIDI learn and removal for the
// event of a Stop All or Stop Gang slot (one lock each, so the MIDI listener never sees half
// a change), the quick panels' MIDI read, the count behind the "Clear All Clips" question, and
// the folder listing of the page's own file picker when there is no window.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velko_quibex/commands/commands.hpp"

namespace velko_quibex::commands {

// The slot becomes a clip slot again: its function, fire-gang, stop-gang and stop-output
// targets go; a slot without a file loses its name (one with a file keeps it). Saves.
Outcome<ButtonInfo> convert_to_clip(const StateHandle& h, std::size_t slot);

// Arms MIDI learn for an event reference: event 0 (stop all) always, events 1 to 99 while the
// gang "GNG:" and the number in three digits exists. The learn's slot target, its last
// conflict and its last message are cleared. "Invalid event reference" when the text holds
// no event number, "Unsupported event reference" for any other number; nothing changes then.
Done start_midi_learn_event(const StateHandle& h, const std::string& event_ref);

// Removes every mapping that triggers exactly this event reference (any kind, channel or
// enabled flag), keeping the order of the rest, and saves. Answers how many went.
std::size_t remove_event_midi_mappings(const StateHandle& h, const std::string& event_ref);

// The quick panels' MIDI read: whether a MIDI trigger input port is selected, and the label
// ("C4 · 60") of the first enabled Note On mapping that triggers the event reference, if any.
struct QuickMidiState {
    bool port_selected = false;
    std::optional<std::string> bound_label;
};
QuickMidiState get_quick_midi_state(const StateHandle& h, const std::string& event_ref);

// The media library folder the library-copy question names (the custom folder, trimmed, or
// "library" in the data folder).
std::string get_media_library_dir(const StateHandle& h);

// How many slots of the project hold something that clearing would remove (a file, a
// playlist link, an action or a name).
std::size_t count_filled_slots(const StateHandle& h);

// One folder of the page's file picker. Only folders the user may read and enter are listed,
// and files whose extension is one of `extensions` (any letter case; every file when the
// list is empty); names that begin with a dot are left out; folders come first, each group in
// name order. At most kMaxFolderEntries entries are looked at.
struct FolderEntry {
    std::string name;
    bool folder = false;
};
struct FolderListing {
    std::string path;                   // the folder, absolute and without links
    std::optional<std::string> parent;  // none at the root
    std::vector<FolderEntry> entries;
    bool truncated = false;  // the folder holds more than was looked at
};
inline constexpr std::size_t kMaxFolderEntries = 5000;
// `path` empty: the home folder (HOME, else the root). Errors: "Folder path must be absolute",
// "Folder not found: <path>", "Not a folder: <path>", "Folder cannot be read: <path>".
Outcome<FolderListing> list_folder(const std::string& path, const std::vector<std::string>& extensions);

// Adds the commands of this header to the registry (called by register_commands).
void register_menu_commands(Registry& registry, const StateHandle& handle);

}  // namespace velko_quibex::commands
