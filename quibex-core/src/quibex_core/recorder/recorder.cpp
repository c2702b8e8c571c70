/*
 * Runs one take from the choice of the device to the saved file. RecorderHandle::start builds a
 * RecorderEngine and gives it a thread, where run opens the stream and calls pass until it yields
 * an outcome, which finish then publishes. Handle and engine talk through shared state: atomics
 * for command, gain, level and progress, a locked handover for a file prepared by start_take, and
 * a locked result. The open file sits in pending_ during a count-in and in writer_ while
 * recording, and an ending take finalises, discards or releases it.
 */
#include "quibex_core/recorder/recorder.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "quibex_core/recorder/paths.hpp"

namespace quibex_core::recorder {

namespace ab = audio_backend;
using Clock = std::chrono::steady_clock;

namespace {

// The line and its newline are joined first and written as one string, which keeps lines from
// different threads from mixing.
void log(const std::string& line) { std::cerr << (line + "\n") << std::flush; }

// A mono device records one channel, a device with more records two: 6 channels give 2. The engine
// and the handle both use this, so their counts agree.
std::uint16_t recorded_channels_of(const ab::DeviceConfig& config) { return config.channels == 1 ? 1 : 2; }

const char* kDeviceLost = "Input device lost \xE2\x80\x94 partial recording discarded";

// A take whose write failed (a full disk), finished where the file ends: its header made to say
// what the file holds, then finalised into `output` with its bext chunk or, where that copy
// finds no room, renamed there as a plain WAV. A file that holds no whole frame is removed.
// Gives the frames kept (0: nothing is left).
std::uint64_t finish_cut_short(StreamingWavWriter w, const std::filesystem::path& output, std::uint16_t channels) {
    const std::filesystem::path temp = w.path();
    // The writer must let go of the file before the size is read back below, since that size
    // decides what is kept.
    std::move(w).release();
    // The data chunk's size, as the header now says it (the plain 44-byte header).
    std::uint64_t data_bytes = 0;
    if (const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); fd >= 0) {
        std::uint8_t size[4] = {};
        if (::pread(fd, size, 4, 40) == 4)
            data_bytes = std::uint64_t{size[0]} | (std::uint64_t{size[1]} << 8) | (std::uint64_t{size[2]} << 16) |
                         (std::uint64_t{size[3]} << 24);
        ::close(fd);
    }
    // Samples are 16-bit, so a frame takes 2 bytes per channel: 1000 data bytes in stereo are 250
    // frames, and 3 bytes are none.
    const std::uint64_t frames = channels ? data_bytes / (2u * channels) : 0;
    std::error_code ec;
    if (frames == 0) {
        std::filesystem::remove(temp, ec);
        return 0;
    }
    // insert_bext_chunk answers with an error or nothing, so the branch is taken on success. The
    // output is then a finished copy and the temporary file can go.
    if (!audio_conversion::insert_bext_chunk(temp, output)) {
        std::filesystem::remove(temp, ec);
        return frames;
    }
    std::filesystem::rename(temp, output, ec);
    if (!ec) return frames;
    // Neither way produced the output, so the temporary file goes too, and 0 makes the caller
    // report a failure instead of a saved take.
    std::filesystem::remove(temp, ec);
    return 0;
}

}  // namespace

// ---- choosing the device --------------------------------------------------------------------

ab::Result<ab::DevicePtr> choose_input_device(ab::AudioHost& host, const std::optional<std::string>& name) {
    using R = ab::Result<ab::DevicePtr>;
    ab::DevicePtr chosen;
    // A missing name and an empty one both mean the default input.
    if (name && !name->empty()) {
        std::vector<std::pair<ab::DevicePtr, std::string>> inputs;
        if (auto listed = host.devices(); listed) {
            for (auto& d : listed.value()) {
                if (!d || !d->supports_input()) continue;
                // A device whose name cannot be read is never chosen by name.
                if (auto n = d->name(); n) inputs.emplace_back(d, n.value());
            }
        }
        // An exact match is looked for in the whole list before a partial one. With "USB Mic 2"
        // listed before "USB Mic", asking for "USB Mic" gives the second device, while asking for
        // "USB" gives the first.
        for (auto& [d, n] : inputs)
            if (n == *name) {
                chosen = d;
                break;
            }
        if (!chosen)
            for (auto& [d, n] : inputs)
                if (n.find(*name) != std::string::npos) {
                    chosen = d;
                    break;
                }
        if (!chosen) log("[quibex-rec] Input device '" + *name + "' not found, using default input");
    }
    // Reached without a name, with a name that matched nothing, and when the devices could not be
    // listed.
    if (!chosen) chosen = host.default_input_device();
    if (!chosen) return R::failure("No audio input device available");
    return chosen;
}

// ---- the recorder thread ---------------------------------------------------------------------

RecorderEngine::RecorderEngine(Setup setup)
    : s_(std::move(setup)), recorded_channels_(recorded_channels_of(s_.config)),
      temporary_path_(s_.owner ? temporary_recording_path(s_.output_path, *s_.owner)
                               : temporary_recording_path(s_.output_path)) {
    // The clock can be passed in; it times the count-in only. The steady clock used otherwise does
    // not jump when the system time is set.
    if (!s_.now) s_.now = [] { return Clock::now(); };
    // take_all swaps buffer_ and block_ back and forth, so both get the same room at the start.
    buffer_->samples.reserve(16384);
    block_.reserve(16384);
}

// After finish there is nothing left to do here. Otherwise the stream goes first, since its
// callback fills the buffer, then an open take is closed and left in place, while a file still
// waiting for its count-in is removed.
RecorderEngine::~RecorderEngine() {
    stream_.reset();
    if (writer_) std::move(*writer_).release();
    discard_pending();
}

// Returns the error text, or nothing once the stream is running. The stream is stored before it is
// started, so finish also releases one that failed to start. Capture begins here, before a Record
// command, which lets the level meter work while armed.
std::optional<std::string> RecorderEngine::open() {
    auto built = build_capture_stream(*s_.device, s_.config, s_.config.channels, recorded_channels_, buffer_,
                                      device_lost_, s_.shared->last_error);
    if (!built) return built.error();
    stream_ = built.take();
    if (auto st = stream_->play(); !st) return "Cannot start input stream: " + st.error();
    auto n = s_.device->name();
    log("[quibex-rec] Armed on '" + (n ? n.value() : std::string("Unknown")) + "' | " +
        std::to_string(s_.config.sample_rate) + " Hz | " + std::to_string(recorded_channels_) + " ch (device " +
        std::to_string(s_.config.channels) + " ch) | " + ab::sample_format_name(s_.config.sample_format));
    return std::nullopt;
}

// The state turns to Recording only once the file exists, so a failed create does not show as a
// recording.
std::optional<std::string> RecorderEngine::start_writing() {
    auto w = StreamingWavWriter::create(temporary_path_, s_.config.sample_rate, recorded_channels_);
    if (!w) return w.error();
    writer_.emplace(w.take());
    s_.shared->set_state(RecorderState::Recording);
    return std::nullopt;
}

// Removes whichever file the take has, the one in use and the one waiting for a count-in. The
// member is emptied before the file is discarded, so a second call finds nothing to do.
void RecorderEngine::discard_writer() {
    discard_pending();
    if (!writer_) return;
    StreamingWavWriter w = std::move(*writer_);
    writer_.reset();
    std::move(w).discard();
}

void RecorderEngine::discard_pending() {
    if (!pending_) return;
    StreamingWavWriter w = std::move(*pending_);
    pending_.reset();
    std::move(w).discard();
}

// Takes the prepared file if one is ready. In the states before that, marking the handover Taken
// tells start_take that the engine makes its own file and that one still in the making is not
// wanted. Closed is final and stays.
std::optional<StreamingWavWriter> RecorderEngine::take_handed() {
    TakeHandover& h = *s_.shared->handover;
    std::lock_guard guard(h.lock);
    std::optional<StreamingWavWriter> out;
    if (h.state == TakeHandover::State::Handed) out = std::exchange(h.writer, std::nullopt);
    if (h.state != TakeHandover::State::Closed) h.state = TakeHandover::State::Taken;
    return out;
}

// One round of the recorder thread: nothing means come again, an outcome ends the loop in run. A
// lost device comes before the command, so even a Stop then discards the take. The count-in comes
// before the samples, so a take that starts in this pass can already write what arrives after the
// buffer is cleared.
std::optional<RecorderOutcome> RecorderEngine::pass() {
    EngineShared& sh = *s_.shared;

    // 1. A lost device ends the recording; what was written is not trusted.
    if (device_lost_->load()) {
        discard_writer();
        sh.set_state(RecorderState::Armed);
        return RecorderOutcome::failed(kDeviceLost);
    }

    // 2. The command, taken in one step so a command given meanwhile is not lost.
    const auto command = static_cast<RecorderCommand>(sh.command.exchange(static_cast<std::uint8_t>(RecorderCommand::None)));
    switch (command) {
        case RecorderCommand::Record: {
            // A second Record during a count-in or a recording is used up without effect.
            if (writer_ || count_in_deadline_) break;
            // Sound captured while armed must not get into the take.
            buffer_->clear();
            sh.frames_written.store(0);
            std::optional<StreamingWavWriter> handed = take_handed();
            if (!sh.count_in.load()) {
                if (handed) {
                    // The blocks are written without further conversion, so a handed file must
                    // have been created with the engine's own sample rate and channel count.
                    writer_ = std::move(handed);
                    sh.set_state(RecorderState::Recording);
                } else if (auto e = start_writing()) {
                    return RecorderOutcome::failed(*e);
                }
            } else {
                // A file prepared early waits here for the deadline. With none handed over,
                // start_writing creates one when the count-in ends.
                pending_ = std::move(handed);
                count_in_deadline_ = s_.now() + kCountIn;
                sh.count_in_remaining.store(static_cast<float>(kCountIn.count()));
                sh.set_state(RecorderState::CountIn);
            }
            break;
        }
        case RecorderCommand::Stop: {
            // Set before the file is finalised, so the display shows the work while it runs.
            sh.set_state(RecorderState::Finishing);
            // Stopped during the count-in: nothing was recorded, the file made for it goes.
            discard_pending();
            if (!writer_) return RecorderOutcome::cancelled();
            StreamingWavWriter w = std::move(*writer_);
            // The writer leaves the member before it is finalised, so finish does not find it and
            // release it a second time.
            writer_.reset();
            if (auto e = std::move(w).finalize_with_bext(s_.output_path)) return RecorderOutcome::failed(*e);
            return RecorderOutcome::saved(s_.output_path);
        }
        case RecorderCommand::Cancel:
            discard_writer();
            return RecorderOutcome::cancelled();
        case RecorderCommand::None:
        default: break;
    }

    // 3. The count-in.
    if (count_in_deadline_) {
        const auto now = s_.now();
        // What was captured during the count-in is thrown away and the frame count starts at 0, so
        // the take begins at the deadline as this pass sees it.
        if (now >= *count_in_deadline_) {
            sh.count_in_remaining.store(0.0f);
            buffer_->clear();
            sh.frames_written.store(0);
            if (pending_) {
                writer_ = std::exchange(pending_, std::nullopt);
                sh.set_state(RecorderState::Recording);
            } else if (auto e = start_writing()) {
                return RecorderOutcome::failed(*e);
            }
            // With the deadline gone, later passes skip this step, and writer_ alone marks the
            // take as running.
            count_in_deadline_.reset();
        } else {
            sh.count_in_remaining.store(std::chrono::duration<float>(*count_in_deadline_ - now).count());
        }
    }

    // 4. Everything captured since the last pass.
    buffer_->take_all(block_);
    // Without new samples the level stays as it was; the hold decays per block taken, not by time.
    if (block_.empty()) return std::nullopt;

    // Read once, so one gain applies to the whole block. A gain within about 1.2e-7 of 1 leaves
    // the samples as they are. The level and the file both get the samples after the gain.
    const float gain = sh.gain.load();
    if (std::fabs(gain - 1.0f) >= 1.1920929e-7f)
        for (float& x : block_) x *= gain;

    float peak = 0.0f;
    for (float x : block_)
        if (!std::isnan(x)) peak = std::max(peak, std::fabs(x));
    // The hold jumps up to a new peak and then falls by 5 percent per block. A peak of 0.8
    // followed by silence gives 0.76, 0.722 and 0.686. Only the published level is limited to 1,
    // not the hold.
    peak_hold_ = std::max(peak, peak_hold_) * 0.95f;
    sh.level.store(std::clamp(peak_hold_, 0.0f, 1.0f));

    // Armed or counting in, the block has served the level meter and is dropped.
    if (!writer_) return std::nullopt;
    pcm_.resize(block_.size());
    std::transform(block_.begin(), block_.end(), pcm_.begin(), audio_conversion::float_to_pcm16);
    // Conversion keeps one 16-bit value per float, so the interleaving and the frame count carry
    // over unchanged.
    auto error = writer_->write(pcm_);
    // The header follows every block, so a crash leaves a readable file.
    if (!error) error = writer_->sync();
    if (error) {
        // A write that fails (a full disk) ends the take where the file ends: it is finished
        // with a header that says what it holds and goes into its slot, or, holding nothing,
        // is removed. Never left under its temporary name for a later start to take for a
        // take cut off by a crash.
        sh.set_state(RecorderState::Finishing);
        StreamingWavWriter w = std::move(*writer_);
        writer_.reset();
        // The count comes from the file, not from frames_written, which does not include the block
        // that failed although part of it may have been written.
        const std::uint64_t kept = finish_cut_short(std::move(w), s_.output_path, recorded_channels_);
        const std::string why = "Recording write error: " + *error;
        if (kept == 0) {
            log("[quibex-rec] " + why + "; nothing of the take was written, its file is removed");
            return RecorderOutcome::failed(why);
        }
        // The elapsed time in the status then matches the file: 66150 frames at 44100 Hz show as
        // 1.5 s.
        sh.frames_written.store(kept);
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.1f", static_cast<double>(kept) / static_cast<double>(s_.config.sample_rate));
        const std::string note = "Recording stopped: " + *error + ". The take keeps the first " + secs +
                                 " s that were written.";
        log("[quibex-rec] " + why + "; the take is kept with the " + secs + " s written: " + s_.output_path.string());
        // The dialog reads why the take stopped from here.
        sh.last_error->set(note);
        return RecorderOutcome::saved(s_.output_path);
    }

    // A stereo block of 960 floats adds 480 frames, which is 0.01 s at 48000 Hz.
    const std::uint64_t frames = sh.frames_written.load() + block_.size() / recorded_channels_;
    sh.frames_written.store(frames);
    const float secs = static_cast<float>(frames) / static_cast<float>(s_.config.sample_rate);
    // Tested after the block is written, so a take can pass the limit by part of a block. It is
    // then saved in the same way as on Stop, and the notice tells why it ended.
    if (secs >= kMaxRecordingSecs) {
        sh.last_error->set("Recording auto-stopped at 10 minutes");
        sh.set_state(RecorderState::Finishing);
        StreamingWavWriter w = std::move(*writer_);
        writer_.reset();
        if (auto e = std::move(w).finalize_with_bext(s_.output_path)) return RecorderOutcome::failed(*e);
        return RecorderOutcome::saved(s_.output_path);
    }
    return std::nullopt;
}

// Called once, at the end of run. The order matters: the capture stops, the handover closes, the
// files are settled, and only then is the outcome published, so whoever reads it finds no file
// work of this thread still open.
void RecorderEngine::finish(RecorderOutcome outcome) {
    // The stream is released first, so whoever finds the outcome can join without waiting.
    stream_.reset();
    // No take starts any more: a file handed over (now or later) is removed again.
    {
        TakeHandover& h = *s_.shared->handover;
        std::lock_guard guard(h.lock);
        // Closed under the lock, so start_take either has its file removed here or sees the closed
        // state and removes the file itself.
        h.state = TakeHandover::State::Closed;
        if (h.writer) {
            StreamingWavWriter w = std::move(*h.writer);
            h.writer.reset();
            std::move(w).discard();
        }
    }
    discard_pending();
    // Only a writer that failed is still open here: closed with its header, left in place.
    if (writer_) {
        StreamingWavWriter w = std::move(*writer_);
        writer_.reset();
        std::move(w).release();
    }
    {
        std::lock_guard guard(s_.result->lock);
        s_.result->outcome = std::move(outcome);
    }
    log("[quibex-rec] engine thread exiting (" + s_.device_name + ")");
}

// A failed open, an outcome from pass and a std::exception all lead to finish, so the handle finds
// a result in each case.
void RecorderEngine::run() {
    std::optional<RecorderOutcome> outcome;
    try {
        if (auto e = open()) {
            outcome = RecorderOutcome::failed(*e);
        } else {
            while (!outcome) {
                // The wait lets samples gather, and it also sets how long a command can go
                // unnoticed.
                std::this_thread::sleep_for(kPassPeriod);
                outcome = pass();
            }
        }
    } catch (const std::exception& e) {
        // A failure inside the recorder ends the recording, never the show.
        discard_writer();
        outcome = RecorderOutcome::failed(std::string("Recording failed: ") + e.what());
    }
    finish(std::move(*outcome));
}

// ---- starting a take ---------------------------------------------------------------------------

std::optional<std::string> start_take(const TakeStart& take) {
    if (!take.shared) return std::nullopt;
    auto record = [&] { take.shared->command.store(static_cast<std::uint8_t>(RecorderCommand::Record)); };
    TakeHandover& h = *take.shared->handover;
    {
        std::lock_guard guard(h.lock);
        // No file can be prepared without a path, rate and channels, or when the handover is
        // already in use or closed. Record is then sent alone and the engine creates its own file
        // if it needs one.
        if (h.state != TakeHandover::State::Open || take.temporary_path.empty() || take.sample_rate == 0 ||
            take.channels == 0) {
            record();
            return std::nullopt;
        }
        h.state = TakeHandover::State::Making;
    }
    // Creating a file can be slow, so it happens outside the lock and the recorder thread is not
    // held up in take_handed. The Making state keeps a second call from starting another file
    // meanwhile.
    auto made = StreamingWavWriter::create(take.temporary_path, take.sample_rate, take.channels);
    std::optional<StreamingWavWriter> unused;
    {
        std::lock_guard guard(h.lock);
        if (!made) {
            // Opened again only if the recorder has not moved on, so a later call can try once
            // more without undoing Taken or Closed.
            if (h.state == TakeHandover::State::Making) h.state = TakeHandover::State::Open;
            return made.error();
        }
        if (h.state == TakeHandover::State::Making) {
            // The writer and the Handed state are in place before Record is sent, so the pass that
            // reads the command finds the file.
            h.writer.emplace(made.take());
            h.state = TakeHandover::State::Handed;
            record();
        } else {
            // The recorder ended, or made a take of its own, meanwhile.
            unused.emplace(made.take());
        }
    }
    if (unused) std::move(*unused).discard();
    return std::nullopt;
}

// ---- the handle ------------------------------------------------------------------------------

ab::Result<RecorderHandle> RecorderHandle::start(ab::AudioHost& host, std::size_t button_idx,
                                                 std::optional<std::string> requested,
                                                 std::filesystem::path output_path, bool count_in, float gain,
                                                 Options options) {
    using R = ab::Result<RecorderHandle>;
    // Whatever can fail without a thread comes first: the device, its configuration. An unreadable
    // device name is no failure and becomes "Unknown".
    auto device = choose_input_device(host, requested);
    if (!device) return R::failure(device.error());
    ab::DevicePtr dev = device.take();
    auto config = dev->default_input_config();
    if (!config) return R::failure("Cannot get input config: " + config.error());
    auto name = dev->name();

    RecorderHandle h;
    h.device_name = name ? name.value() : std::string("Unknown");
    // Set before the thread exists, so its first pass already sees them.
    h.shared->gain.store(gain);
    h.shared->count_in.store(count_in);
    h.button_idx = button_idx;
    h.sample_rate = config.value().sample_rate;
    h.channels = recorded_channels_of(config.value());
    h.join_bound = options.join_bound;

    // The take and its final file are the program's work in flight until the show refers to
    // the take: held by the thread while it writes, and by the handle until it is dropped.
    std::optional<TakeOwner> owner;
    if (options.project_id) owner = TakeOwner{*options.project_id, button_idx};
    // Must be built exactly as the engine's constructor builds its own, or the hold would cover a
    // different name from the one written. It also has to happen before output_path is moved into
    // the setup below.
    h.temporary_path = owner ? temporary_recording_path(output_path, *owner) : temporary_recording_path(output_path);
    // Taken before the thread starts, so there is no moment in which the new file exists without
    // being in flight.
    h.in_flight = in_flight::Hold({h.temporary_path, output_path});
    auto engine = std::make_shared<RecorderEngine>(RecorderEngine::Setup{std::move(output_path), h.device_name, dev,
                                                                         h.shared, h.result, config.value(),
                                                                         std::move(options.now), owner});
    try {
        // The thread keeps its own copy of the hold, so the names stay in flight when the handle
        // stops waiting and is destroyed. The engine is dropped before the thread ends, with the
        // hold still in place.
        h.thread = std::thread([engine, hold = h.in_flight]() mutable {
            pthread_setname_np(pthread_self(), "quibex-recorder");
            engine->run();
            engine.reset();
        });
    } catch (const std::system_error& e) {
        return R::failure(std::string("Cannot spawn recorder thread: ") + e.what());
    }
    return R(std::move(h));
}

RecorderHandle& RecorderHandle::operator=(RecorderHandle&& other) noexcept {
    if (this != &other) {
        // The take this handle has must end first: assigning over a std::thread that is still
        // joinable would terminate the program.
        cancel();
        device_name = std::move(other.device_name);
        shared = std::move(other.shared);
        result = std::move(other.result);
        thread = std::move(other.thread);
        button_idx = other.button_idx;
        sample_rate = other.sample_rate;
        channels = other.channels;
        temporary_path = std::move(other.temporary_path);
        join_bound = other.join_bound;
        in_flight = std::move(other.in_flight);
    }
    return *this;
}

RecorderHandle::~RecorderHandle() { cancel(); }

RecordingStatusInfo RecorderHandle::status() const {
    RecordingStatusInfo info;
    info.device_name = device_name;
    info.button_idx = button_idx;
    info.sample_rate = sample_rate;
    info.channels = channels;
    // A handle that was moved from has no shared state, and the fields copied so far are its whole
    // answer.
    if (!shared) return info;
    info.error = shared->last_error->get();
    info.level = shared->level.load();
    // A rate of 0 is replaced by 1 to avoid a division by zero. 24000 frames at 48000 Hz give 0.5
    // s.
    info.elapsed_secs =
        static_cast<float>(shared->frames_written.load()) / static_cast<float>(sample_rate == 0 ? 1 : sample_rate);
    switch (shared->current_state()) {
        case RecorderState::Recording: info.phase = RecordingPhase::Recording; break;
        case RecorderState::Finishing: info.phase = RecordingPhase::Finishing; break;
        case RecorderState::CountIn:
            info.phase = RecordingPhase::CountIn;
            info.count_in_remaining = shared->count_in_remaining.load();
            break;
        case RecorderState::Armed:
        default:
            // An ended thread whose outcome nobody has taken yet is finishing, whatever it was.
            info.phase = (result && result->has_outcome()) ? RecordingPhase::Finishing : RecordingPhase::Armed;
            break;
    }
    return info;
}

std::optional<RecorderOutcome> RecorderHandle::take_result() {
    if (!result) return std::nullopt;
    std::lock_guard guard(result->lock);
    // The outcome is handed out once; a later call finds nothing, and so does one made before the
    // thread has finished.
    return std::exchange(result->outcome, std::nullopt);
}

// Asks the engine to drop the take and waits for at most join_bound. A Cancel that comes after the
// thread has ended changes nothing, so a saved take stays saved.
void RecorderHandle::cancel() {
    send(RecorderCommand::Cancel);
    if (!join_for(join_bound))
        log("[quibex-rec] recorder thread did not end within " + std::to_string(join_bound.count()) +
            " ms; not waiting for it");
}

// Waits without a limit; returns at once when there is no thread or join_for has already taken it.
void RecorderHandle::join() {
    if (thread.joinable()) thread.join();
}

// std::thread has no join with a time limit, so a helper thread does the join and signals when it
// is through. The thread is moved into the helper, so this handle counts as joined afterwards even
// if false is returned.
bool RecorderHandle::join_for(std::chrono::milliseconds bound) {
    if (!thread.joinable()) return true;
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool ended = false;
    };
    // Shared with the helper, which may go on after this function has returned and still needs the
    // mutex and the condition.
    auto done = std::make_shared<Done>();
    std::thread joiner([t = std::move(thread), done]() mutable {
        t.join();
        std::lock_guard lock(done->m);
        done->ended = true;
        done->cv.notify_all();
    });
    std::unique_lock lock(done->m);
    // The test of `ended` covers a helper that was through before the wait began, as well as
    // wake-ups without a signal.
    const bool ended = done->cv.wait_for(lock, bound, [&] { return done->ended; });
    lock.unlock();
    // On a timeout the helper is left to finish the join by itself; destroying it while joinable
    // would terminate the program.
    if (ended) joiner.join();
    else joiner.detach();
    return ended;
}

}  // namespace quibex_core::recorder
