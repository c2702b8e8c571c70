#pragma once

// File ▸ Import SpotOn Package: the picker, the summary the import dialog shows, and the
// import itself, which reads the package with no lock held and then builds a new project.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quibex_core/spoton/spoton.hpp"
#include "velko_quibex/commands/commands.hpp"
#include "velko_quibex/commands/pack_commands.hpp"
#include "velko_quibex/commands/registry.hpp"

namespace velko_quibex::commands {

inline constexpr const char* kSpotonFilterName = "SpotOn Package";

struct SuspectedStopAllInfo {
    std::string title;
    std::uint32_t cart_number = 0;
    float level_db = 0.0f;
    float duration_secs = 0.0f;
};

struct SpotonPkgSummary {
    std::vector<SuspectedStopAllInfo> suspected_stop_alls;
    std::size_t cart_count = 0;
    std::size_t audio_file_count = 0;
    std::size_t linked_cart_count = 0;
    std::size_t stop_all_count = 0;
    std::size_t loop_enabled_count = 0;
    std::uint64_t audio_bytes = 0;
    std::size_t clip_slot_count = 1;
    std::uint64_t package_bytes = 0;
};

SpotonPkgSummary summarize(const quibex_core::spoton::SpotonIndex& index);
quibex_json::Value to_json(const SpotonPkgSummary& s);

// The native open picker for packages; none when dismissed or without a window.
std::optional<std::string> pick_spoton_pkg_file(const Services& sv);

// The summary of the package at `path`; the error is the reader's text.
Outcome<SpotonPkgSummary> index_spoton_pkg(const std::string& path);

// Imports the package into a folder of its own in "imported_audio" of the data folder, stops
// all playback and opens a new project named after the package (the next free "Name (2)" …
// when that name is taken). Progress in percent goes to `progress`.
Outcome<ImportedProject> import_spoton_pkg(const StateHandle& h, const Services& sv, const std::string& path,
                                           const quibex_core::spoton::ImportOptions& options,
                                       std::atomic<std::uint8_t>& progress);

void register_spoton_commands(Registry& registry, const StateHandle& handle, const Services& services);

}  // namespace velko_quibex::commands
