#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quibex_core::audio_backend {

// The newest error text of a stream, written by whichever thread the sound system reports on
// (often the stream's own real-time thread) without locking or allocating, and taken by the
// supervisor. A text offered while one waits to be taken is dropped: the first says most.
class ErrorSlot {
public:
    void offer(std::string_view text) noexcept {
        int expected = kEmpty;
        if (!state_.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) return;
        length_ = std::min(text.size(), text_.size());
        std::copy_n(text.data(), length_, text_.data());
        state_.store(kFull, std::memory_order_release);
    }
    std::optional<std::string> take() {
        if (state_.load(std::memory_order_acquire) != kFull) return std::nullopt;
        std::string out(text_.data(), length_);
        state_.store(kEmpty, std::memory_order_release);
        return out;
    }

private:
    static constexpr int kEmpty = 0, kWriting = 1, kFull = 2;
    std::atomic<int> state_{kEmpty};
    std::array<char, 256> text_{};
    size_t length_ = 0;
};

}  // namespace quibex_core::audio_backend
