#pragma once

// The job queues the show state holds: stem separation and import conversion. The jobs run
// elsewhere; the state keeps their records so that it can tell which slots are reserved.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quibex_core::state {

struct AiJob {
    std::vector<std::size_t> target_slots;
    std::string message;
    std::optional<std::string> error;
    std::size_t slot = 0;
    std::uint8_t status = 0;  // 0 queued, 1 running, 2 completed, 3 failed
    std::uint8_t progress = 0;
    // The project the job was queued in; its results go only into that project's slots.
    std::int64_t project_id = 0;
};

struct AiQueue {
    std::optional<AiJob> active;
    std::vector<AiJob> pending;
    std::vector<AiJob> history;  // newest last, at most kHistoryLimit
    static constexpr std::size_t kHistoryLimit = 20;
};

struct ConversionJob {
    std::string source_path;
    std::optional<std::string> output_path;
    std::string message;
    std::optional<std::string> error;
    std::size_t slot = 0;
    std::uint8_t status = 0;  // 0 queued, 1 converting, 2 done
    std::uint8_t progress = 0;
    // The project the conversion was queued in.
    std::int64_t project_id = 0;
};

struct ConversionQueue {
    std::optional<ConversionJob> active;
    std::vector<ConversionJob> pending;
    std::vector<ConversionJob> history;
};

struct MissingMediaItem {
    std::string path;
    std::vector<std::string> labels;
};

struct MidiLearnConflict {
    std::optional<std::size_t> target_slot;      // the learn target: a slot ...
    std::optional<std::string> target_event_ref;  // ... or an event reference
    std::optional<std::string> existing;
    std::uint8_t channel = 0;
    std::uint8_t note = 0;
};

struct ProjectAssetStats {
    std::uint64_t file_count = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t exclusive_file_count = 0;
    std::uint64_t exclusive_bytes = 0;
    std::uint64_t missing_count = 0;
    bool operator==(const ProjectAssetStats&) const = default;
};

// What the figures of one project's media are counted from, read from the database under the
// state lock: the project's media paths and, when its exclusive files are asked for, every path
// the other projects (and stem records) name.
struct ProjectAssetTexts {
    std::vector<std::string> files;
    std::optional<std::vector<std::string>> elsewhere;
};

}  // namespace quibex_core::state
