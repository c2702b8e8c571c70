#pragma once

// Stem separation in the command layer: the enqueue command, the one queue processor that runs
// the jobs one at a time off the state lock and loads the stems into slots, the queue's views
// for the UI and the separation model's status check.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quibex_json/value.hpp"
#include "quibex_core/vocal_removal/split_job.hpp"
#include "velko_quibex/commands/commands.hpp"
#include "velko_quibex/commands/registry.hpp"

namespace velko_quibex::commands {

struct StemSplitResult {
    std::string message;
    std::vector<std::size_t> target_slots;
};

struct VocalSeparationStatus {
    std::string message;
    bool available = false;
};

// What one job runs with, copied out of the state when the job starts.
struct StemJobInputs {
    std::string source_file;
    std::string clip_name;
    std::string model_name;
    std::uint8_t stems = 2;
    std::string data_dir;
};

using StemSplitFn = std::function<quibex_core::vocal_removal::JobResult<quibex_core::vocal_removal::StemFiles>(
    const StemJobInputs&)>;

// The environment variable naming a manifest URL used in place of the built-in registry's
// (tests point the program at a small model served on the loopback address with it).
inline constexpr const char* kStemManifestEnv = "QUIBEX_STEM_MANIFEST_URL";
std::optional<std::string> stem_manifest_override();

// The separation the processor runs: the library's job with the manifest override, if any.
quibex_core::vocal_removal::JobResult<quibex_core::vocal_removal::StemFiles> run_stem_split(const StemJobInputs& in);

// Queues a split of `slot` into the empty, unreserved slots after it (as many as the project's
// stem count) and starts the processor.
Outcome<StemSplitResult> split_button_into_stems(const StateHandle& h, std::size_t slot);
// The queueing alone (the processor is not started).
Outcome<StemSplitResult> queue_stem_split(const StateHandle& h, std::size_t slot);

// Starts the process's one queue processor the first time (a thread that lives as long as the
// process); `split` replaces the separation (tests).
void ensure_ai_queue_processor(const StateHandle& h, StemSplitFn split = {});

// Runs the first waiting job when none is running: takes it under the lock, splits with no
// lock held, then loads the stems (or records the failure). False when there was nothing to
// run. `relay_tick` is the period of the progress relay.
bool run_next_stem_job(const StateHandle& h, const StemSplitFn& split,
                       std::chrono::milliseconds relay_tick = std::chrono::milliseconds(200));

// The progress text's percentage: the number between its first "(" and the next "%", clamped
// to 0..100 and cut to a whole number; 0 without one.
std::uint8_t progress_percent_of(const std::string& text);

// The stem count setting: 1, 2 or 4.
Done set_vocal_separation_stems(const StateHandle& h, std::uint64_t stems);

// The queue for the queue dialog: running job, waiting jobs in run order, finished jobs oldest
// first, each with its source slot's current name (null beyond the slot list).
quibex_json::Value get_ai_queue(const StateHandle& h);
// Withdraws every waiting job of that source slot.
void cancel_queued_stem_jobs(const StateHandle& h, std::size_t source_slot);

// The model check (blocking): the model made present and verified, a session built from it.
VocalSeparationStatus check_separation_model(const StateHandle& h, const std::optional<std::string>& manifest_override);
// The message the operator sees for a failed check's error text.
std::string model_check_message(const std::string& error);
// The command: a ready status is cached for the life of the process.
VocalSeparationStatus get_vocal_separation_status(const StateHandle& h);

quibex_json::Value to_json(const StemSplitResult& r);
quibex_json::Value to_json(const VocalSeparationStatus& s);

void register_stem_commands(Registry& registry, const StateHandle& handle);

}  // namespace velko_quibex::commands
