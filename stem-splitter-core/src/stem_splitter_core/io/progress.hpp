#pragma once

// Progress of a split or a model download, reported through two process-wide callback slots
// without the library knowing who listens.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace stem_splitter_core::io {

struct StageEvent {
    const char* name;
};
struct ChunkEvent {
    std::uint64_t index;  // from 1
    std::uint64_t total;
    float percent;
};
struct WritingEvent {
    std::string stem;
    std::uint64_t done;
    std::uint64_t total;
    float percent;
};
struct FinishedEvent {};
using SplitProgress = std::variant<StageEvent, ChunkEvent, WritingEvent, FinishedEvent>;

using SplitCallback = std::function<void(const SplitProgress&)>;
using DownloadCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Stores the callback when the slot has never been set; a later call keeps the first one.
void set_split_progress_callback(SplitCallback cb);
void set_download_progress_callback(DownloadCallback cb);

// Calls the slot's callback under the slot's lock, or drops the event when no callback is set
// or an earlier callback ended by an exception (the slot is then broken for good; the exception
// travels on to the emitter's caller).
void emit_split_progress(SplitProgress event);
void emit_download_progress(std::uint64_t done, std::uint64_t total);

// The progress text the application shows for an event: the stage name, "Splitting (P%) i/n",
// "Writing stem (P%) d/t" or "Finishing (100%)", percents rounded half away from zero.
std::string progress_text(const SplitProgress& event);

}  // namespace stem_splitter_core::io
