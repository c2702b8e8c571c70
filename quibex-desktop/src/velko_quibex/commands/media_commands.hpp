#pragma once

// The command layer's media-library and import-conversion jobs: the copy into the library,
// the scan for duplicates and orphans, consolidation, orphan deletion, and the conversion task
// that queue_conversion starts for each queued non-WAV import.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quibex_core/media_scan/media_scan.hpp"
#include "quibex_core/playback/probe.hpp"
#include "velko_quibex/commands/commands.hpp"

namespace velko_quibex::commands {

// Whether a file can play, probed (without the state lock) just before it enters a slot or a
// playlist, since a question or a queue may have waited meanwhile: its measured length, or the
// refusal that names the file and what is wrong with it.
Outcome<quibex_core::playback::PlayableAudio> check_playable(const std::string& path);

// Puts the library copy in place of a file check_playable has passed: `path` and `audio`
// become the copy's (it is what the slot or the playlist then uses). A copy the user asked for
// that cannot be made, or that does not play, is the caller's error: `path` and `audio` stay,
// and the failure is answered (and logged as copy_into_library's).
Done use_library_copy(const StateHandle& h, std::string& path, quibex_core::playback::PlayableAudio& audio);

// The library path to load instead of `path`; none after a failure, which is logged as
// "[quibex] copy to media library failed: ..." (the import then loads the chosen path).
std::optional<std::string> copy_into_library(const StateHandle& h, const std::string& path);
// The same, answering why the copy failed (also logged).
Outcome<std::string> try_copy_into_library(const StateHandle& h, const std::string& path);

// Gathers under the lock, hashes and walks without it, builds the report under it again; the
// report becomes the state's latest scan, which consolidation and orphan deletion go by.
quibex_core::media_scan::MediaScanReport scan_media_library(const StateHandle& h);

Outcome<quibex_core::media_scan::ConsolidateResult> consolidate_duplicate_group(const StateHandle& h,
                                                                                const std::vector<std::string>& paths);

// What became of an orphan clean-up: the files moved to the Trash with their bytes, and every
// path that stayed where it was with the reason.
struct OrphanRemoval {
    std::size_t moved = 0;
    std::uint64_t bytes = 0;
    std::vector<std::pair<std::string, std::string>> refused;
};

// Moves to the user's Trash the listed files that the latest media scan of this data folder
// listed as orphaned, that are audio files inside the media folders of a data folder this
// database owns, that no project uses and that the program is not writing (checked again at
// the moment each one is moved); every other path stays, named with its reason (and a line).
OrphanRemoval delete_orphaned_files(const StateHandle& h, const std::vector<std::string>& paths);

// The import conversion job on a blocking thread; the converted file's path or the error text.
Outcome<std::string> convert_import_path(const std::string& source, const std::string& data_dir,
                                         const std::string& project_name,
                                         std::shared_ptr<std::atomic<std::uint8_t>> progress);

// Shows a native message with one OK button and returns when it is dismissed.
using MessageDialog = std::function<void(const std::string& title, const std::string& text)>;

// How the conversion queue runs its jobs.
struct ConversionOptions {
    // A conversion that moves no further (no block read or written, no step reached) for this
    // long is given up, its file taken for stalled (a drive that stopped answering), and the
    // queue goes on with the next one.
    std::chrono::milliseconds stall_limit{30000};
    // The conversion itself; none: the import conversion (tests put a stalled one here).
    std::function<quibex_core::audio_backend::Result<std::string>(
        const std::string& source, const std::string& data_dir, const std::string& project_name,
        std::atomic<std::uint8_t>& progress, std::atomic<std::uint64_t>* activity)>
        convert;
};

// The hook queue_conversion calls: copies the data folder and project name, then queues the
// conversion; the queue runs on the services' runner, one job after another: convert on a
// file thread of a small bounded set (progress into the state every 100 ms, given up after
// the stall limit without progress), report a failure, record the job as finished and load
// the result (or the source after a failure) into the slot, save, and start the media
// follow-up.
std::function<void(const StateHandle&, std::size_t, std::string)> conversion_starter(Services services,
                                                                                     MessageDialog message,
                                                                                     ConversionOptions options = {});

quibex_json::Value to_json(const quibex_core::media_scan::MediaScanReport& r);
quibex_json::Value to_json(const quibex_core::media_scan::ConsolidateResult& r);

// Adds the commands of this header to the registry (called by register_commands).
void register_media_commands(Registry& registry, const StateHandle& handle, const Services& services);

}  // namespace velko_quibex::commands
