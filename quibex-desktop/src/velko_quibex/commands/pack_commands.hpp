#pragma once

// File ▸ Export/Import Quibex Pack: the project snapshot is taken under the state lock, the
// archive work runs with no lock held, and the imported project is applied afterwards.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quibex_core/pack/pack.hpp"
#include "velko_quibex/commands/commands.hpp"
#include "velko_quibex/commands/registry.hpp"

namespace velko_quibex::commands {

inline constexpr const char* kPackFilterName = "Quibex Pack";

// What an import of a pack or a package answers: the project now open, and the texts of the
// import summary (none when everything came in as it was).
struct ImportedProject {
    SessionInfo info;
    std::vector<std::string> summary;
    std::size_t slot_count = 0;
    std::size_t playlist_count = 0;
    std::vector<std::filesystem::path> unplayable;  // imported files that do not play
};
// The project summary's fields, and "import_summary" with the texts.
quibex_json::Value to_json(const ImportedProject& p);

// What was open when an import began: the project an import into the open project goes
// into, and how many projects had been opened by then. A project opened while the import ran
// is the operator's choice since, which the import leaves alone.
struct ImportBegun {
    std::int64_t project_id = 0;
    std::uint64_t opens = 0;
};
ImportBegun import_begun(const AppState& s);

// Puts an imported configuration into a new project named `name` (`into_new_project`; a name
// that is taken gives "Name (2)", "Name (3)" …) or into the project open when the import began,
// and switches to it, unless another project was opened since (`begun`): the project is then
// stored and not opened, and the summary says so. The import's folder takes its final name
// first; when the project cannot be stored, the folder is removed and a new project deleted
// again, so that the open show and the disk stay as they were. The project is read back
// without the state lock.
Outcome<ImportedProject> load_pack_config(const StateHandle& h, const std::string& name,
                                          quibex_core::pack::ImportResult imported, bool into_new_project,
                                          const ImportBegun& begun);

// Tests: runs inside an import once its files are read, before its project is stored (an
// operator acting while an import runs).
void set_import_read_hook(std::function<void()> hook);

// After an import: the durations and the presence of the project's media are found in the
// background, and then the imported files that do not play are marked as the engine marks a
// file it cannot read (their slots show it, a trigger answers so).
void start_import_follow_up(const StateHandle& h, const Services& sv, const ImportedProject& imported);

// The path a pack is saved at: ".qpack" added to a file name without an extension.
std::string with_pack_extension(const std::string& path);

// The file name a pack of the project is offered under: the project's name made one safe file
// name ("/" and control characters replaced, no leading dot), with ".qpack".
std::string pack_file_name(const std::string& project_name);

// Writes the current project, its playlists and all their audio to `path` (".qpack" added to
// a name without an extension); the error is the export's text. The answer names each slot
// and track whose audio was missing and is not in the pack.
Outcome<quibex_core::pack::PackExportReport> export_quibex_pack(const StateHandle& h, const std::string& path);
// The export's answer: "export_summary", the report's texts (empty when all audio was packed).
quibex_json::Value to_json(const quibex_core::pack::PackExportReport& report);

// The native open picker for packs ("Quibex Pack" first, "All files" too); none when dismissed
// or without a window.
std::optional<std::string> pick_quibex_pack_file(const Services& sv);

// Imports the pack at `path` (known by its content, whatever its name) into a folder of its
// own in "imported_audio" of the data folder, then puts it into the current project
// (`into_new_project` false) or a new one, and switches to it. Progress in percent is stored
// into `progress`.
Outcome<ImportedProject> import_quibex_pack(const StateHandle& h, const Services& sv, const std::string& path,
                                            bool into_new_project, std::atomic<std::uint8_t>& progress);

void register_pack_commands(Registry& registry, const StateHandle& handle, const Services& services);

}  // namespace velko_quibex::commands
