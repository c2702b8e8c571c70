#pragma once

// An output stream that watches itself. A sound server can leave a stream in a state where
// every period fails at once (its real-time thread then spins and nothing is heard), give the
// stream up, or stop calling it. A watch thread looks at the stream's counters a few times a
// second; a stream that fails that way is closed at once (so nothing spins), reported with one
// line, and opened again on the same device with the same configuration and callback after a
// back-off that doubles up to a bound, or at once when the sound server says its devices
// changed (it came back, say). The stream's mixer is untouched, so what plays on it carries on
// once the device is back.
//
// An attempt to open the device again can block in the backend (a busy device), so it runs
// without holding anything that the show's threads wait for: play, pause and the health read
// never wait for an attempt, and closing the stream waits for one only for a bounded time.
// Opening and closing the device stream themselves are bounded calls: one that does not
// answer in time is left to its own thread (an open then counts as failed).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "quibex_core/audio_backend/host.hpp"

namespace quibex_core::audio_backend {

struct StreamHealth {
    enum class State { Running, Paused, Failed };
    State state = State::Paused;
    uint32_t failures = 0;   // times the stream was found failing since it was opened
    std::string last_error;  // the newest error the backend reported, empty when none
};

struct SupervisionPolicy {
    std::chrono::milliseconds check_interval{100};
    // This many errors between two checks is a stream that fails every period.
    uint64_t burst_errors = 8;
    // A device-driven stream that asked for no period for this long has stopped.
    std::chrono::milliseconds stall_after{3000};
    std::chrono::milliseconds first_backoff{500};
    std::chrono::milliseconds max_backoff{30000};
    // Running this long without failing brings the back-off back to its first step.
    std::chrono::milliseconds healthy_after{30000};
    // Lone errors (an underrun now and then) are logged at most this often.
    std::chrono::milliseconds error_log_interval{10000};
    // How long closing waits for an attempt to open the device that is under way, and for
    // the device stream to close.
    std::chrono::milliseconds close_wait{2000};
    // How long an open of the device is waited for: the sound system's library can wait for
    // ever inside it, so it runs on a thread of its own (see SingleCall).
    std::chrono::milliseconds open_wait{5000};
    // Off in tests, which call check() with times of their own.
    bool watch_thread = true;
};

class SupervisedStream : public AudioStream {
public:
    using Clock = std::chrono::steady_clock;

    // Builds the output stream (paused, like any built stream); `label` names the device in
    // the supervisor's lines.
    static Result<std::unique_ptr<SupervisedStream>> build_output(DevicePtr device, const StreamConfig& config,
                                                                  SampleFormat format, DataCallback data,
                                                                  ErrorCallback error, std::string label,
                                                                  SupervisionPolicy policy = {});
    ~SupervisedStream() override;

    Status play() override;
    Status pause() override;
    StreamHealth health() const;

    // One look at the stream at `now`: close a failing stream, or try to open a closed one
    // again once its back-off has passed.
    void check(Clock::time_point now);

    struct Core;

private:
    explicit SupervisedStream(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;  // shared with the watch thread, which may outlive this
};

}  // namespace quibex_core::audio_backend
