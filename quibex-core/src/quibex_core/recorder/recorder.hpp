#pragma once

// One recording from an audio input into an empty slot. `RecorderHandle::start` chooses the
// input device and starts the recorder thread, which opens the capture stream and meters the
// input (armed); Record starts writing a hidden temporary WAV (after a 3 s count-in when it is
// on); Stop finalises it with a bext chunk under the output path, which becomes the thread's
// result; Cancel, or dropping the handle, discards it. The thread wakes every 50 ms and never
// takes the show-state lock; the handle lives in the show state and is used under its lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quibex_core/audio_backend/host.hpp"
#include "quibex_core/in_flight.hpp"
#include "quibex_core/recorder/capture_stream.hpp"
#include "quibex_core/recorder/paths.hpp"
#include "quibex_core/recorder/streaming_wav_writer.hpp"

namespace quibex_core::recorder {

// The command cell, written by the handle's owner and reset to None by the recorder thread.
enum class RecorderCommand : std::uint8_t { None = 0, Record = 1, Stop = 2, Cancel = 3 };
// The state cell, written only by the recorder thread.
enum class RecorderState : std::uint8_t { Armed = 0, Recording = 1, Finishing = 2, CountIn = 3 };
// The phase the status display shows (numbered unlike RecorderState).
enum class RecordingPhase : std::uint8_t { Armed = 0, CountIn = 1, Recording = 2, Finishing = 3 };

inline constexpr std::chrono::milliseconds kPassPeriod{50};
inline constexpr std::chrono::seconds kCountIn{3};
inline constexpr float kMaxRecordingSecs = 600.0f;

// The take's file, made by whoever asks for the recording (so that a file that cannot be made
// is answered to them, and nothing is left) and handed to the recorder thread with Record.
struct TakeHandover {
    enum class State : std::uint8_t {
        Open,    // no take yet
        Making,  // a caller is making the file
        Handed,  // made, waiting for the thread
        Taken,   // the thread has a take (handed, or one of its own)
        Closed,  // the thread has ended: a file handed now is removed again
    };
    std::mutex lock;
    State state = State::Open;
    std::optional<StreamingWavWriter> writer;
};

// The cells the recorder thread shares with its handle: plain atomics, no cell needs to agree
// with another (the take's hand-over has its own lock).
struct EngineShared {
    std::atomic<std::uint8_t> command{static_cast<std::uint8_t>(RecorderCommand::None)};
    std::atomic<std::uint8_t> state{static_cast<std::uint8_t>(RecorderState::Armed)};
    std::atomic<float> level{0.0f};
    std::atomic<float> gain{1.0f};
    std::atomic<bool> count_in{false};
    std::atomic<float> count_in_remaining{0.0f};
    std::atomic<std::uint64_t> frames_written{0};
    std::shared_ptr<NoticeCell> last_error = std::make_shared<NoticeCell>();
    std::shared_ptr<TakeHandover> handover = std::make_shared<TakeHandover>();

    RecorderState current_state() const { return static_cast<RecorderState>(state.load()); }
    void set_state(RecorderState s) { state.store(static_cast<std::uint8_t>(s)); }
};

// How the recorder thread ended: the saved output path, or an error text ("cancelled" for a
// cancel or a stop before anything was written).
struct RecorderOutcome {
    enum class Kind { Saved, Failed };
    Kind kind = Kind::Failed;
    std::string value;

    static RecorderOutcome saved(const std::filesystem::path& path) { return {Kind::Saved, path.string()}; }
    static RecorderOutcome failed(std::string text) { return {Kind::Failed, std::move(text)}; }
    static RecorderOutcome cancelled() { return failed("cancelled"); }
    bool is_saved() const { return kind == Kind::Saved; }
};

struct ResultCell {
    std::mutex lock;
    std::optional<RecorderOutcome> outcome;

    bool has_outcome() {
        std::lock_guard guard(lock);
        return outcome.has_value();
    }
};

// A snapshot of a running recording for the record dialog.
struct RecordingStatusInfo {
    std::string device_name;
    std::optional<std::string> error;
    std::optional<float> count_in_remaining;  // only while counting in
    std::size_t button_idx = 0;
    float elapsed_secs = 0.0f;
    float level = 0.0f;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    RecordingPhase phase = RecordingPhase::Armed;
};

// The monotonic clock the count-in is measured on (tests drive it by hand).
using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

// The recorder thread's work, one pass at a time, so the rules can be driven without a thread.
class RecorderEngine {
public:
    struct Setup {
        std::filesystem::path output_path;
        std::string device_name;
        audio_backend::DevicePtr device;
        std::shared_ptr<EngineShared> shared;
        std::shared_ptr<ResultCell> result;
        audio_backend::DeviceConfig config;
        MonotonicNow now;
        // Named in the temporary file's name, so that a take cut off by a crash finds its slot.
        std::optional<TakeOwner> owner;
    };

    explicit RecorderEngine(Setup setup);
    ~RecorderEngine();
    RecorderEngine(const RecorderEngine&) = delete;
    RecorderEngine& operator=(const RecorderEngine&) = delete;

    // Opens and starts the capture stream and writes the armed line; the error text ends the
    // recording.
    std::optional<std::string> open();
    // One pass after the 50 ms sleep: absent while the recording goes on, else how it ended.
    std::optional<RecorderOutcome> pass();
    // Releases the stream and an open writer, then stores the outcome.
    void finish(RecorderOutcome outcome);
    // The whole thread: open, passes every 50 ms, finish.
    void run();

    std::uint16_t recorded_channels() const { return recorded_channels_; }
    const std::filesystem::path& temporary_path() const { return temporary_path_; }

private:
    std::optional<std::string> start_writing();
    void discard_writer();
    // The take's file handed over by the caller of Record, if one was (the hand-over is taken
    // either way: a file handed later is not used).
    std::optional<StreamingWavWriter> take_handed();
    void discard_pending();

    Setup s_;
    std::uint16_t recorded_channels_;
    std::shared_ptr<SampleBuffer> buffer_ = std::make_shared<SampleBuffer>();
    std::shared_ptr<std::atomic<bool>> device_lost_ = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<audio_backend::AudioStream> stream_;
    std::optional<StreamingWavWriter> writer_;
    // A handed-over take waiting for the count-in to end.
    std::optional<StreamingWavWriter> pending_;
    std::filesystem::path temporary_path_;
    float peak_hold_ = 0.0f;
    std::optional<std::chrono::steady_clock::time_point> count_in_deadline_;
    std::vector<float> block_;
    std::vector<std::int16_t> pcm_;
};

// What starting a take needs of a handle, copied out under the state lock so that the file is
// made without it.
struct TakeStart {
    std::shared_ptr<EngineShared> shared;
    std::filesystem::path temporary_path;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// Makes the take's file and sends Record with it, so that a take that cannot be made answers
// its error here ("Cannot create recording file: {}"), leaves no file and keeps the recorder
// armed. When a take is being made or recorded already, or the recorder has ended, it only
// sends Record (which the recorder then ignores). Does file work: never under the state lock.
std::optional<std::string> start_take(const TakeStart& take);

// The one running recording, owned by the show state.
class RecorderHandle {
public:
    // Arguments of start beyond the recording itself.
    struct Options {
        MonotonicNow now;  // absent: the steady clock
        // How long a cancel or a drop waits for the thread before letting it go.
        std::chrono::milliseconds join_bound{5000};
        // The project of the slot (its database id): kept with the slot in the temporary
        // file's name.
        std::optional<std::int64_t> project_id;
    };

    // Chooses the input device, reads its default input configuration and starts the recorder
    // thread armed. Errors: "No audio input device available", "Cannot get input config: {}",
    // "Cannot spawn recorder thread: {}".
    static audio_backend::Result<RecorderHandle> start(audio_backend::AudioHost& host, std::size_t button_idx,
                                                       std::optional<std::string> device_name,
                                                       std::filesystem::path output_path, bool count_in, float gain,
                                                       Options options);
    static audio_backend::Result<RecorderHandle> start(audio_backend::AudioHost& host, std::size_t button_idx,
                                                       std::optional<std::string> device_name,
                                                       std::filesystem::path output_path, bool count_in, float gain) {
        return start(host, button_idx, std::move(device_name), std::move(output_path), count_in, gain, Options{});
    }

    RecorderHandle() = default;
    RecorderHandle(RecorderHandle&& other) noexcept = default;
    // Replacing a handle cancels the recording it held and waits for it.
    RecorderHandle& operator=(RecorderHandle&& other) noexcept;
    RecorderHandle(const RecorderHandle&) = delete;
    RecorderHandle& operator=(const RecorderHandle&) = delete;
    // Cancels and waits, as cancel() does.
    ~RecorderHandle();

    void request_record() { send(RecorderCommand::Record); }
    TakeStart take_start() const { return {shared, temporary_path, sample_rate, channels}; }
    void request_stop() { send(RecorderCommand::Stop); }
    // Sends Cancel without waiting (the caller then joins with a bound of its own).
    void request_cancel() { send(RecorderCommand::Cancel); }
    void set_gain(float gain) { shared->gain.store(gain); }
    void set_count_in(bool on) { shared->count_in.store(on); }
    RecordingStatusInfo status() const;
    // The outcome once the thread has ended (taken, so it is handed out once).
    std::optional<RecorderOutcome> take_result();
    // Sends Cancel and waits for the thread; the partial file is deleted by the thread. The
    // wait is bounded by the join bound: a thread stuck in a device call is let go with a line
    // on standard error rather than holding the show.
    void cancel();
    // Waits for the thread without a bound.
    void join();
    // Waits at most `bound`; false when the thread had not ended by then (it is then let go).
    bool join_for(std::chrono::milliseconds bound);

    std::string device_name;
    std::shared_ptr<EngineShared> shared = std::make_shared<EngineShared>();
    std::shared_ptr<ResultCell> result = std::make_shared<ResultCell>();
    std::thread thread;
    std::size_t button_idx = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    // Where the take is written until it is stopped.
    std::filesystem::path temporary_path;
    std::chrono::milliseconds join_bound{5000};
    // Keeps the take's files out of clean-up while this handle lives.
    in_flight::Hold in_flight;

private:
    void send(RecorderCommand c) {
        if (shared) shared->command.store(static_cast<std::uint8_t>(c));
    }
};

// The device a recording uses: the exact name, else the first name containing it, else (with
// a line) the system default input. Error: "No audio input device available".
audio_backend::Result<audio_backend::DevicePtr> choose_input_device(audio_backend::AudioHost& host,
                                                                    const std::optional<std::string>& name);

}  // namespace quibex_core::recorder
