#include "quibex_core/audio_backend/bounded_call.hpp"

#include <atomic>

#include "quibex_core/audio_backend/output_stream.hpp"

namespace quibex_core::audio_backend {

namespace {

std::atomic<long> g_abandoned{0};
std::atomic<std::uint64_t> g_device_changes{0};

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

}  // namespace

std::size_t abandoned_device_calls() {
    const long n = g_abandoned.load();
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void note_device_change() { g_device_changes.fetch_add(1); }
std::uint64_t device_changes() { return g_device_changes.load(); }

namespace detail {

void count_abandoned(int delta) { g_abandoned.fetch_add(delta); }

void report_abandoned(const std::string& what, const std::string& meanwhile, std::chrono::milliseconds limit) {
    const std::size_t n = abandoned_device_calls();
    log_line("[quibex] " + what + " did not answer within " + duration_text(limit) + "; the call is left running (" +
             std::to_string(n) + " in all); " + meanwhile);
}

void report_answered_again(const std::string& what, std::chrono::steady_clock::duration late) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(late).count();
    log_line("[quibex] " + what + " answered again after " + std::to_string(secs) + " s");
}

}  // namespace detail

DeviceLayerTurns::Turn DeviceLayerTurns::take(std::chrono::milliseconds limit) {
    std::unique_lock l(m_);
    while (held_) {
        const auto expiry = since_ + limit;
        if (std::chrono::steady_clock::now() >= expiry) break;  // the holder is stuck: go ahead
        cv_.wait_until(l, expiry);
    }
    held_ = true;
    since_ = std::chrono::steady_clock::now();
    return Turn(*this, ++holder_);
}

void DeviceLayerTurns::release(std::uint64_t token) {
    std::lock_guard l(m_);
    if (token != holder_) return;  // a stuck holder that was gone past: the turn is someone else's
    held_ = false;
    cv_.notify_all();
}

DeviceLayerTurns& device_layer() {
    static DeviceLayerTurns* const turns = new DeviceLayerTurns();  // threads left running may use it at exit
    return *turns;
}

}  // namespace quibex_core::audio_backend
