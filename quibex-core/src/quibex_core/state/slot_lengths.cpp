// The lengths of the open project's slots: a slot whose file the duration cache did not
// describe when the project was read is measured without the lock, and the length cached.

#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quibex_core/playback/probe.hpp"
#include "quibex_core/state/app_state.hpp"

namespace quibex_core::state {

namespace {

// One batch at a time, on the file threads: a show of many slots never fills them, and a
// file on storage that stopped answering holds this work only (never a start or the show).
const std::string kLengthWork = "slot-lengths";
constexpr std::size_t kBatch = 16;
// A look now and then finds slots loaded by a road that did not ask (a file that came back).
constexpr std::chrono::seconds kLook{2};
constexpr std::chrono::seconds kRetryFailed{30};
constexpr std::size_t kFailedHeld = 1024;

}  // namespace

void AppState::keep_slot_lengths_known() {
    const auto now = clock->now();
    if (!lengths_wanted_ && lengths_looked_at_ && now - *lengths_looked_at_ < kLook) return;
    // The batch on its way asks for the next one when it is in.
    if (file_work_pending(kLengthWork)) return;
    lengths_wanted_ = false;
    lengths_looked_at_ = now;
    if (length_failed_.size() > kFailedHeld) length_failed_.clear();

    std::vector<std::string> paths;
    std::set<std::string> seen;
    for (const auto& b : buttons) {
        // A playlist's length is its tracks'; a file known to be gone is not looked for.
        if (!b.file_path || b.playlist_id || b.duration || missing_media.contains(*b.file_path)) continue;
        std::string path = b.file_path->string();
        if (auto failed = length_failed_.find(path); failed != length_failed_.end() && now - failed->second < kRetryFailed)
            continue;
        if (!seen.insert(path).second) continue;
        paths.push_back(std::move(path));
        if (paths.size() == kBatch) break;
    }
    if (paths.empty()) return;
    run_file_work(kLengthWork, [paths = std::move(paths)]() -> FileCommit {
        std::vector<std::pair<std::string, std::optional<playback::Duration>>> found;
        found.reserve(paths.size());
        for (const auto& path : paths) {
            auto probe = playback::probe_playable(path);
            found.emplace_back(path, probe ? std::optional<playback::Duration>(probe.value().duration()) : std::nullopt);
        }
        return [found = std::move(found)](AppState& s) {
            for (const auto& [path, length] : found) {
                if (!length) {
                    s.length_failed_[path] = s.clock->now();
                    continue;
                }
                s.length_failed_.erase(path);
                s.cache_duration(path, playback::duration_secs(*length));
                // Every slot that still plays that file and has learnt no length since.
                for (auto& b : s.buttons)
                    if (b.file_path && !b.playlist_id && !b.duration && b.file_path->string() == path) b.duration = *length;
            }
            s.lengths_wanted_ = true;  // the next batch, if any, at the next pass
        };
    });
}

}  // namespace quibex_core::state
