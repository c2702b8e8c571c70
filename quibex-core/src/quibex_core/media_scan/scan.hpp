#pragma once

// The two phases of a media scan that read and write the show state's database: gathering
// the referenced paths with their cached hashes, and building the report once the file-system
// phase (scan_file_system, without the lock) has hashed and walked. Both run with the state
// lock held.

#include <memory>
#include <set>

#include "quibex_core/media_scan/media_scan.hpp"
#include "quibex_core/media_scan/references.hpp"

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

// ---- consolidation of one duplicate group, in phases ---------------------------------------------
// Only the plan and the relink need the state lock; the hashing, copying and moving between and
// after them run without it. AppState::consolidate_duplicate_group runs all four in turn.

struct ConsolidationPlan {
    fs::path data_dir;
    fs::path library;
    std::string hash;                // the group's content, as the scan found it
    std::vector<std::string> paths;  // in the caller's order
    std::vector<std::string> references;  // every path the projects name (reference_texts)
};

struct ConsolidationFiles {
    std::vector<std::string> matching;  // the paths that hold the scanned content now, in order
    fs::path target;                    // the one copy every reference is to use
    // The files that copy replaces, and what each reference reaches: every reference that
    // reaches one of them, however it is spelt, is pointed at the copy.
    std::set<FileIdentity> replaced;
    ReferencedFiles references;
};

// With the lock: the paths must be exactly the files of one duplicate group of the latest scan
// of the current data folder.
audio_backend::Result<ConsolidationPlan> plan_consolidation(state::AppState& s,
                                                            const std::vector<std::string>& paths);
// Without the lock: hashes every file again, leaving out (with a line) any that changed or
// went since the scan, and makes or finds the verified copy in the consolidated folder.
audio_backend::Result<ConsolidationFiles> prepare_consolidation(const ConsolidationPlan& plan);
// With the lock: points every reference that reaches one of the replaced files (in every
// project and in the loaded one) at the copy, and checks that none is left. References that
// appeared since the plan are looked at on disk here.
audio_backend::Result<ConsolidateResult> relink_consolidation(state::AppState& s, const ConsolidationPlan& plan,
                                                              ConsolidationFiles& files);
// Without the lock: moves the other matching copies that lie in the program's folders, and that
// no reference reaches any more (`in_use`, read after the relink), into the orphaned folder,
// each read once more just before its move.
void move_consolidated_leftovers(const ConsolidationPlan& plan, const ConsolidationFiles& files,
                                 const ReferencedFiles& in_use, ConsolidateResult& result);

}  // namespace quibex_core::media_scan
