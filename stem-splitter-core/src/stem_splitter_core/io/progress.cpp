/*
 * Keeps one process-wide slot per callback type and passes events to the callback stored there.
 * Registration builds the slot once and publishes its address through an atomic pointer; emitting
 * loads that pointer, takes the slot's lock and runs the callback on the emitting thread. Split
 * and download events have separate pointers, locks and broken flags, because the slot is chosen
 * by the callback's type. Turning an event into text touches no slot.
 */
#include "stem_splitter_core/io/progress.hpp"

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

namespace stem_splitter_core::io {

namespace {

template <class Cb>
struct Slot {
    std::mutex mutex;
    std::optional<Cb> callback;
    bool broken = false;
};

// Created on first registration; never destroyed (events may come from any thread at exit).
template <class Cb>
std::atomic<Slot<Cb>*>& slot_ptr() {
    static std::atomic<Slot<Cb>*> p{nullptr};
    return p;
}

template <class Cb>
void set_once(Cb cb) {
    static std::mutex create;
    std::lock_guard lock(create);
    auto& p = slot_ptr<Cb>();
    if (!p.load()) {
        auto* s = new Slot<Cb>();
        s->callback = std::move(cb);
        // Stored after the callback is in place, so an emitter that sees the pointer also sees a
        // filled slot.
        p.store(s);
    }
}

template <class Cb, class... Args>
void emit(Args&&... args) {
    Slot<Cb>* s = slot_ptr<Cb>().load();
    if (!s) return;
    // Held while the callback runs, so a callback must not emit to its own slot: std::mutex is not
    // recursive.
    std::lock_guard lock(s->mutex);
    if (s->broken || !s->callback) return;
    try {
        (*s->callback)(std::forward<Args>(args)...);
    } catch (...) {
        s->broken = true;
        throw;
    }
}

// Halves move away from zero: 12.5 gives 13, -12.5 gives -13.
long long round_half_away(float p) { return static_cast<long long>(std::llround(static_cast<double>(p))); }

}  // namespace

void set_split_progress_callback(SplitCallback cb) { set_once<SplitCallback>(std::move(cb)); }
void set_download_progress_callback(DownloadCallback cb) { set_once<DownloadCallback>(std::move(cb)); }

void emit_split_progress(SplitProgress event) { emit<SplitCallback>(static_cast<const SplitProgress&>(event)); }
void emit_download_progress(std::uint64_t done, std::uint64_t total) { emit<DownloadCallback>(done, total); }

std::string progress_text(const SplitProgress& event) {
    struct V {
        std::string operator()(const StageEvent& e) const { return e.name; }
        std::string operator()(const ChunkEvent& e) const {
            return "Splitting (" + std::to_string(round_half_away(e.percent)) + "%) " + std::to_string(e.index) + "/" +
                   std::to_string(e.total);
        }
        std::string operator()(const WritingEvent& e) const {
            return "Writing " + e.stem + " (" + std::to_string(round_half_away(e.percent)) + "%) " +
                   std::to_string(e.done) + "/" + std::to_string(e.total);
        }
        std::string operator()(const FinishedEvent&) const { return "Finishing (100%)"; }
    };
    return std::visit(V{}, event);
}

}  // namespace stem_splitter_core::io
