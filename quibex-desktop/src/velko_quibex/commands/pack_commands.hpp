#pragma once

// File ▸ Export/Import Quibex Pack: the project snapshot is taken under the state lock, the
// archive work runs with no lock held, and the imported project is applied afterwards.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "quibex_core/pack/pack.hpp"
#include "velko_quibex/commands/commands.hpp"
#include "velko_quibex/commands/registry.hpp"

namespace velko_quibex::commands {

inline constexpr const char* kPackFilterName = "Quibex Pack";

// Puts an imported configuration into a new project named `name` (`into_new_project`) or
// into the open one, and switches to it. The project is read back without the state lock.
Outcome<SessionInfo> load_pack_config(const StateHandle& h, const std::string& name,
                                      quibex_core::pack::PackConfig config, bool into_new_project);

// Writes the current project and its audio to `path`; the error is the export's text.
Done export_quibex_pack(const StateHandle& h, const std::string& path);

// The native open picker for packs; none when dismissed or without a window.
std::optional<std::string> pick_quibex_pack_file(const Services& sv);

// Imports the pack at `path` into a sub-folder of "imported_audio" in the data folder, then
// puts it into the current project (`into_new_project` false) or a new one, and switches to
// it. Progress in percent is stored into `progress`.
Outcome<SessionInfo> import_quibex_pack(const StateHandle& h, const Services& sv, const std::string& path,
                                        bool into_new_project, std::atomic<std::uint8_t>& progress);

void register_pack_commands(Registry& registry, const StateHandle& handle, const Services& services);

}  // namespace velko_quibex::commands
