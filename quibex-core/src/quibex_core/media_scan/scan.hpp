#pragma once

// The two phases of a media scan that read and write the show state's database: gathering
// the referenced paths with their cached hashes, and building the report once the file-system
// phase (scan_file_system, without the lock) has hashed and walked. Both run with the state
// lock held.

#include <memory>

#include "quibex_core/media_scan/media_scan.hpp"

namespace quibex_core::state {
class AppState;
}

namespace quibex_core::media_scan {

// Every non-empty media path of every project's slots and tracks, the projects using each,
// and the current cached hashes. A failing query gives no referenced paths.
std::shared_ptr<const MediaScanInputs> gather_scan_inputs(state::AppState& s);

// Stores the new hashes, groups the referenced paths by hash into duplicate groups (largest
// waste first) and lists the audio files in the media folders that nothing references
// (largest first). The report becomes the state's latest scan.
MediaScanReport build_scan_report(state::AppState& s, const MediaScanInputs& inputs, const MediaScanFsResult& found);

}  // namespace quibex_core::media_scan
