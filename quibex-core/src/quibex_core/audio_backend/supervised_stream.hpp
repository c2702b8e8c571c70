#pragma once

// An output stream that watches itself. A sound server can leave a stream in a state where
// every period fails at once (its real-time thread then spins and nothing is heard), give the
// stream up, or stop calling it (a stream not called for a second is failing until it is
// called again). A watch thread looks at the stream's counters a few times a
// second; a stream that fails that way is closed at once (so nothing spins), reported with one
// line, and opened again on the same device with the same configuration and callback after a
// back-off that doubles up to a bound, or at once when the sound server says its devices
// changed (it came back, say). The stream's mixer is untouched, so what plays on it carries on
// once the device is back.
//
// No lock is held across a call into the sound system's library. Every call on the device
// (opening it, starting, stopping and closing a stream) is a bounded call on a thread of its
// own: one that does not answer within its bound is abandoned (left to its thread, counted
// with the other abandoned device calls and reported with one line), the stream it was made on
// is given up, and the device is opened again later on a fresh connection; an abandoned call
// never holds up the next try, the health read or the release. The supervisor's own state
// (health, last error, next try) sits behind a lock that is only ever held for bounded work of
// its own, so the health read never waits for a device.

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
    // A device-driven stream that asked for no period for this long is failing: nothing
    // played on it is heard (a server that hangs or is stopped, a stalled device). It is left
    // open, and is healthy again as soon as it asks for audio again.
    std::chrono::milliseconds failing_after{1000};
    // One that has asked for nothing for this long is closed and opened again.
    std::chrono::milliseconds stall_after{10000};
    std::chrono::milliseconds first_backoff{500};
    // A server that comes back is used within this: the show does not stay silent for long after
    // its sound server has flapped a few times.
    std::chrono::milliseconds max_backoff{2000};
    // Running this long without failing brings the back-off back to its first step.
    std::chrono::milliseconds healthy_after{30000};
    // Lone errors (an underrun now and then) are logged at most this often.
    std::chrono::milliseconds error_log_interval{10000};
    // How long closing waits for an attempt to open the device that is under way, and for
    // the device stream to close.
    std::chrono::milliseconds close_wait{2000};
    // How long an open of the device is waited for: the sound system's library can wait for
    // ever inside it, so it runs on a thread of its own.
    std::chrono::milliseconds open_wait{5000};
    // How long starting or stopping the stream is waited for (a JACK client's activation
    // against a server that has gone can wait for ever). Stopping lets the sound server play
    // out what it holds, which on a loaded machine with a large buffer takes seconds: a bound
    // too tight would give up a stream that is only slow, and leave it sounding.
    std::chrono::milliseconds start_wait{5000};
    // Abandoned calls of this stream that have not ended yet, past which no new attempt is
    // made (each one holds a thread and a client of the sound server).
    int max_abandoned = 4;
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

    // Start and stop the stream, each a bounded call: one that is abandoned fails, and the
    // stream is opened again later in the state asked for.
    Status play() override;
    Status pause() override;
    // Never waits for a device call.
    StreamHealth health() const;
    // The device asks for audio on its own (as it was when the stream was built).
    bool device_driven() const;

    // One look at the stream at `now`: close a failing stream, or try to open a closed one
    // again once its back-off has passed.
    void check(Clock::time_point now);

    struct Core;

private:
    explicit SupervisedStream(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;  // shared with the watch thread, which may outlive this
};

}  // namespace quibex_core::audio_backend
