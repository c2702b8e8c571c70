// Recording from a scripted NullHost input: the recording paths, the capture stream's
// conversions, the recorder's passes (arm, count-in, write, stop, cancel, device loss, time
// limit, gain and metering), the device choice of the handle, the real thread end to end,
// and the temporary file a killed recorder leaves behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "audio_fixtures.hpp"
#include "quibex_core/audio_backend/null_host.hpp"
#include "quibex_core/audio_conversion/wav_file.hpp"
#include "quibex_core/playback/decoder.hpp"
#include "quibex_core/recorder/paths.hpp"
#include "quibex_core/recorder/recorder.hpp"

namespace {

namespace ab = quibex_core::audio_backend;
namespace rec = quibex_core::recorder;
namespace fs = std::filesystem;
using ab::NullDeviceScript;
using ab::NullHost;
using ab::SampleFormat;

// GoogleTest allows one stderr capture at a time, so f must not start one itself, and this must
// not be called while a test is capturing by hand.
std::string capture_stderr_of(const std::function<void()>& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// Output is switched off explicitly because a fresh script describes an output device; the
// defaults give stereo float at 8000 Hz.
NullDeviceScript input_device(std::string name, std::uint16_t channels = 2, std::uint32_t rate = 8000,
                              SampleFormat format = SampleFormat::F32) {
    NullDeviceScript d;
    d.name = std::move(name);
    d.output = false;
    d.input = true;
    d.default_config = {channels, rate, format};
    return d;
}

// Relies on the script's defaults, which make a device that plays but does not record.
NullDeviceScript output_only(std::string name) {
    NullDeviceScript d;
    d.name = std::move(name);
    return d;
}

// Gives the first input stream that is still open, or null; the tests also poll it to learn when
// the recorder has opened its device.
std::shared_ptr<ab::NullStreamRecord> open_input(const NullHost& host) {
    for (const auto& s : host.streams())
        if (!s->output && !s->closed) return s;
    return nullptr;
}

// Hands one block of interleaved samples to the input stream, as the device's thread would.
template <class T>
void feed(ab::NullStreamRecord& stream, std::vector<T> samples) {
    // The buffer points into the samples parameter, so it is valid only during this call. Its
    // format comes from the stream, not from T, so the caller must choose a T that matches the
    // device; the size counts samples, not frames.
    ab::StreamBuffer b{stream.format, samples.data(), samples.size(), stream.config.channels};
    stream.data(b);
}

// The decoded samples of a finished recording as 16-bit integers.
std::vector<std::int16_t> decoded_pcm(const fs::path& path, std::uint16_t channels, std::uint32_t rate) {
    auto d = quibex_core::playback::decode_file(path.string());
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // A file that does not decode gives an empty list, which then fails the caller's comparison
    // too.
    EXPECT_TRUE(d) << d.error();
    if (!d) return {};
    EXPECT_EQ(d.value().channels, channels);
    EXPECT_EQ(d.value().sample_rate, rate);
    std::vector<std::int16_t> out;
    // The factor 32768 maps -1.0 back to -32768, so the tests can compare against the integers
    // stored in the file.
    for (float x : d.value().samples) out.push_back(static_cast<std::int16_t>(std::lround(x * 32768.0f)));
    return out;
}

// Stream-buffer iterators read raw bytes without skipping white space. A file that cannot be
// opened gives an empty vector, so callers check the size before they index.
std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// ---- paths -----------------------------------------------------------------------------------

TEST(RecordingPaths, ProjectFolderNames) {
    // Letters, digits, hyphens and underscores stay, and each other character becomes one
    // underscore, however many bytes it takes. The six characters of "../../" turn into six
    // underscores, so a project name cannot climb out of its folder. An invalid byte counts as one
    // character.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"My Show 2.0", "My_Show_2_0"},
        {"Ma\xC3\xB1" "ana-Set", "Ma\xC3\xB1" "ana-Set"},  // ñ and the hyphen stay
        {"a/b", "a_b"},
        {"a b/c:d", "a_b_c_d"},
        {"..", "__"},
        {"../../etc", "______etc"},
        {"snake_case", "snake_case"},
        {"\xE6\x97\xA5\xE6\x9C\xAC 3", "\xE6\x97\xA5\xE6\x9C\xAC_3"},  // letters of any script
        {"\xF0\x9F\x8E\xB5 mix", "__mix"},                            // an emoji is one character
        {"bad\xFF" "byte", "bad_byte"},
        {"", ""},
    };
    for (const auto& [name, folder] : cases) EXPECT_EQ(rec::project_folder_name(name), folder) << name;
}

TEST(RecordingPaths, OutputPathAvoidsEveryClash) {
    audio_fixtures::TempDir dir;
    std::tm t{};
    // std::tm counts years from 1900 and months from 0, so this is 2 January 2026, 03:04:05.
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 3;
    t.tm_min = 4;
    t.tm_sec = 5;
    const fs::path folder = dir.path() / "recorded_audio" / "My_Show";
    auto first = rec::recording_output_path(dir.path(), "My Show", t);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first.value(), folder / "Recording 20260102-030405.wav");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_FALSE(fs::exists(first.value())) << "the folder is made, the file is not";

    // The first clash gets the suffix -2, not -1. With the plain name, -2 and -3 taken by three
    // kinds of entry, the next free one is -4. A check that follows links would call the dead link
    // free.
    std::ofstream(first.value()).put('x');
    fs::create_directory(folder / "Recording 20260102-030405-2.wav");  // a folder is a clash too
    fs::create_symlink(dir.path() / "nowhere", folder / "Recording 20260102-030405-3.wav");  // so is a dead link
    auto next = rec::recording_output_path(dir.path(), "My Show", t);
    ASSERT_TRUE(next);
    EXPECT_EQ(next.value(), folder / "Recording 20260102-030405-4.wav");

    // An empty project name adds no folder level, so the recording lands directly in
    // recorded_audio.
    auto unnamed = rec::recording_output_path(dir.path(), "", t);
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed.value(), dir.path() / "recorded_audio" / "Recording 20260102-030405.wav");

    // The base is a plain file here, so no directory can be made beneath it. Only the start of the
    // message is compared, as the system's own text follows.
    std::ofstream(dir.path() / "file").put('x');
    auto blocked = rec::recording_output_path(dir.path() / "file", "Show", t);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().rfind("Cannot create recordings directory: ", 0), 0u) << blocked.error();
}

TEST(RecordingPaths, TemporaryNameSitsBesideTheOutput) {
    // The name is .tmp_ plus the output's stem plus .wav. A leading dot does not start an
    // extension, so .hidden is all stem and gains .wav; a path without a file name uses
    // "recording", and one without a folder uses the current one.
    const std::vector<std::pair<fs::path, fs::path>> cases = {
        {"/d/Recording 1.wav", "/d/.tmp_Recording 1.wav"},
        {"take.wav", "./.tmp_take.wav"},
        {"/d/a.b.wav", "/d/.tmp_a.b.wav"},
        {"/d/.hidden", "/d/.tmp_.hidden.wav"},
        {"/d/", "/d/.tmp_recording.wav"},
    };
    for (const auto& [out, tmp] : cases) EXPECT_EQ(rec::temporary_recording_path(out), tmp) << out;
}

// ---- capture stream --------------------------------------------------------------------------

TEST(CaptureStream, ConvertsEveryAcceptedFormat) {
    // Unsigned bytes are centred on 127.5 so that both ends reach full scale: 128 gives 0.5 /
    // 127.5 = 0.0039, and no byte is exact silence. Signed formats divide by their negative limit,
    // so 32767 / 32768 = 0.999969. A double too small for a float becomes 0.
    EXPECT_EQ(rec::u8_to_f32(0), -1.0f);
    EXPECT_EQ(rec::u8_to_f32(255), 1.0f);
    EXPECT_NEAR(rec::u8_to_f32(128), 0.0039f, 1e-4f);
    EXPECT_NE(rec::u8_to_f32(128), 0.0f);
    EXPECT_EQ(rec::u16_to_f32(65535), 1.0f);
    EXPECT_EQ(rec::u16_to_f32(0), -1.0f);
    EXPECT_EQ(rec::i16_to_f32(-32768), -1.0f);
    EXPECT_NEAR(rec::i16_to_f32(32767), 0.999969f, 1e-6f);
    EXPECT_EQ(rec::i32_to_f32(std::numeric_limits<std::int32_t>::min()), -1.0f);
    EXPECT_EQ(rec::f64_to_f32(1e-50), 0.0f);
}

class CaptureStreamTest : public ::testing::Test {
protected:
    // Builds and starts a capture stream on a device of this shape; the error text when refused.
    std::optional<std::string> build(std::uint16_t channels, SampleFormat format, std::uint16_t recorded) {
        host = std::make_unique<NullHost>(std::vector<NullDeviceScript>{input_device("In", channels, 8000, format)});
        auto dev = host->default_input_device();
        // channels is what the device delivers in a frame; recorded is how many of them are kept
        // from its front.
        auto s = rec::build_capture_stream(*dev, dev->default_input_config().value(), channels, recorded, buffer, lost,
                                           notice);
        if (!s) return s.error();
        stream = s.take();
        (void)stream->play();
        return std::nullopt;
    }
    // Taking empties the buffer, so each comparison sees only what was fed since the last one.
    std::vector<float> taken() {
        std::vector<float> out;
        buffer->take_all(out);
        return out;
    }
    std::unique_ptr<NullHost> host;
    std::shared_ptr<rec::SampleBuffer> buffer = std::make_shared<rec::SampleBuffer>();
    std::shared_ptr<std::atomic<bool>> lost = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<rec::NoticeCell> notice = std::make_shared<rec::NoticeCell>();
    // Declared last and so destroyed first, while the host it was built on still exists.
    std::unique_ptr<ab::AudioStream> stream;
};

TEST_F(CaptureStreamTest, KeepsTheFirstTwoChannelsOfEveryFrame) {
    ASSERT_EQ(build(6, SampleFormat::F32, 2), std::nullopt);
    auto s = open_input(*host);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->config.channels, 6);
    EXPECT_EQ(s->config.sample_rate, 8000u);
    EXPECT_FALSE(s->config.buffer_frames) << "the device's default buffer";
    // Nine samples at six channels are one full frame and a half one. The first gives 1 and 2, the
    // remainder 7 and 8; the third value of the short frame, 9, is dropped like any third channel.
    feed<float>(*s, {1, 2, 3, 4, 5, 6, 7, 8, 9});  // a short last frame is a frame too
    EXPECT_EQ(taken(), (std::vector<float>{1, 2, 7, 8}));

    ASSERT_EQ(build(1, SampleFormat::I16, 1), std::nullopt);
    s = open_input(*host);
    // 16384 / 32768 = 0.5, and the lowest integer is exactly -1.
    feed<std::int16_t>(*s, {-32768, 16384, 0});
    EXPECT_EQ(taken(), (std::vector<float>{-1.0f, 0.5f, 0.0f}));

    ASSERT_EQ(build(2, SampleFormat::U8, 2), std::nullopt);
    s = open_input(*host);
    feed<std::uint8_t>(*s, {0, 255});
    EXPECT_EQ(taken(), (std::vector<float>{-1.0f, 1.0f}));

    ASSERT_EQ(build(2, SampleFormat::F64, 2), std::nullopt);
    s = open_input(*host);
    feed<double>(*s, {0.25, 1e-50});
    EXPECT_EQ(taken(), (std::vector<float>{0.25f, 0.0f}));
}

TEST_F(CaptureStreamTest, RefusalsAndStreamErrors) {
    EXPECT_EQ(build(2, SampleFormat::I24, 2), "Unsupported input sample format: I24");
    EXPECT_TRUE(host->streams().empty()) << "nothing is opened for a refused format";
    EXPECT_EQ(build(0, SampleFormat::F32, 2), "Cannot build input stream: the configuration has no channels");

    ASSERT_EQ(build(2, SampleFormat::F32, 2), std::nullopt);
    // A stream error is reported in three places: the log, the notice for the user and the lost
    // flag. The same event makes the recorder's next pass end the take in the device-loss test
    // below.
    const auto err = capture_stderr_of([&] { NullHost::raise_error(*open_input(*host), "device unplugged"); });
    EXPECT_EQ(err, "[quibex-rec] stream error: device unplugged\n");
    EXPECT_EQ(notice->get(), "Input stream error: device unplugged");
    EXPECT_TRUE(lost->load());
}

// ---- the recorder's passes -------------------------------------------------------------------

class RecorderPasses : public ::testing::Test {
protected:
    // Builds a new host and engine and opens the input, but keeps the shared state and result of
    // any earlier call. A test that arms twice goes on with the same cells unless it replaces them
    // first. The output path is handed over here, so a test that wants another one sets it before.
    void arm(NullDeviceScript device, bool count_in = false, float gain = 1.0f) {
        host = std::make_unique<NullHost>(std::vector<NullDeviceScript>{std::move(device)});
        auto dev = host->default_input_device();
        shared->count_in.store(count_in);
        shared->gain.store(gain);
        // The engine's clock reads the fixture's now, so a count-in moves on only when a test
        // changes it.
        engine = std::make_unique<rec::RecorderEngine>(rec::RecorderEngine::Setup{
            output, "In", dev, shared, result, dev->default_input_config().value(), [this] { return now; }, std::nullopt});
        std::string err;
        // open returns an error text or nothing; value_or makes success an empty string. It also
        // logs the line checked below, which is why it runs under the capture.
        const auto log = capture_stderr_of([&] { err = engine->open().value_or(""); });
        ASSERT_EQ(err, "");
        EXPECT_NE(log.find("[quibex-rec] Armed on 'In' | "), std::string::npos) << log;
        input = open_input(*host);
        ASSERT_TRUE(input);
    }
    // The command is a single cell that the engine looks at in its next pass. A second command
    // stored before that pass replaces the first instead of queueing behind it.
    void command(rec::RecorderCommand c) { shared->command.store(static_cast<std::uint8_t>(c)); }
    rec::RecorderState state() const { return shared->current_state(); }
    // Runs one round of the recorder's work on the test's own thread, so what a test does between
    // two calls falls in the same period. Nothing returned means the recorder goes on; an outcome
    // means it has ended.
    std::optional<rec::RecorderOutcome> pass() { return engine->pass(); }
    // Takes its own copy of the outcome, so a test can still compare the one it passed in.
    void finish(rec::RecorderOutcome o) {
        capture_stderr_of([&] { engine->finish(std::move(o)); });
    }

    audio_fixtures::TempDir dir;
    fs::path output = dir.path() / "Recording 1.wav";
    // Has to match the name the recorder derives from output; the tests use it to see whether a
    // take has begun.
    fs::path temp = dir.path() / ".tmp_Recording 1.wav";
    std::unique_ptr<NullHost> host;
    std::shared_ptr<rec::EngineShared> shared = std::make_shared<rec::EngineShared>();
    std::shared_ptr<rec::ResultCell> result = std::make_shared<rec::ResultCell>();
    std::unique_ptr<rec::RecorderEngine> engine;
    std::shared_ptr<ab::NullStreamRecord> input;
    std::chrono::steady_clock::time_point now{};
};

TEST_F(RecorderPasses, ArmedRecordStopGivesABroadcastWaveOfExactlyTheRecordedSamples) {
    arm(input_device("In", 2));
    feed<float>(*input, {0.9f, -0.9f});  // while armed: metered, never written
    EXPECT_EQ(pass(), std::nullopt);
    EXPECT_EQ(state(), rec::RecorderState::Armed);
    // The meter holds the block's peak and decays it by 0.95 in the same pass, so 0.9 shows as
    // 0.855.
    EXPECT_FLOAT_EQ(shared->level.load(), 0.9f * 0.95f);
    EXPECT_FALSE(fs::exists(temp));

    // This block is already waiting when Record is seen. The pass that starts writing throws it
    // away, so the file begins with what arrives afterwards and the frame count is still 0.
    feed<float>(*input, {0.3f, 0.3f});  // before Record: dropped when writing starts
    command(rec::RecorderCommand::Record);
    EXPECT_EQ(pass(), std::nullopt);
    EXPECT_EQ(state(), rec::RecorderState::Recording);
    EXPECT_TRUE(fs::exists(temp));
    EXPECT_EQ(shared->frames_written.load(), 0u);

    feed<float>(*input, {0.5f, -0.5f, 1.0f, -1.0f});
    // Six samples in two blocks are three stereo frames. The values test the limits: -1.5 is
    // beyond full scale, and 0.00002 x 32767 = 0.66 is less than one step.
    feed<float>(*input, {-1.5f, 0.00002f});
    EXPECT_EQ(pass(), std::nullopt);
    EXPECT_EQ(shared->frames_written.load(), 3u);
    command(rec::RecorderCommand::Record);  // a second Record changes nothing
    feed<float>(*input, {0.25f, 0.0f});
    EXPECT_EQ(pass(), std::nullopt);
    EXPECT_EQ(shared->frames_written.load(), 4u);

    command(rec::RecorderCommand::Stop);
    auto outcome = pass();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->is_saved());
    EXPECT_EQ(outcome->value, output.string());
    EXPECT_EQ(state(), rec::RecorderState::Finishing);
    EXPECT_FALSE(fs::exists(temp)) << "the temporary file is removed after the copy";
    // Samples are multiplied by 32767 and cut toward zero: 0.5 gives 16383.5 and so 16383, 0.25
    // gives 8191, and -1.0 gives -32767. -1.5 would be -49150 and is held at -32768. Neither 0.9
    // nor 0.3 from before the start appears.
    EXPECT_EQ(decoded_pcm(output, 2, 8000),
              (std::vector<std::int16_t>{16383, -16383, 32767, -32767, -32768, 0, 8191, 0}));
    const auto bytes = read_file(output);
    ASSERT_GE(bytes.size(), 20u);
    // RIFF, its size and WAVE fill the first 12 bytes, so the bext chunk comes first, ahead of the
    // format and data chunks.
    EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "bext");
}

TEST_F(RecorderPasses, CountInWritesOnlyWhatArrivesAfterIt) {
    arm(input_device("In", 1), true);
    command(rec::RecorderCommand::Record);
    EXPECT_EQ(pass(), std::nullopt);
    EXPECT_EQ(state(), rec::RecorderState::CountIn);
    EXPECT_EQ(shared->count_in_remaining.load(), 3.0f);
    // The 3 s run from the pass that saw Record: 1.25 s later 1.75 s remain, and the next step
    // lands exactly on zero, which already counts as over. A restart by the second Record would
    // leave 3 s here.
    now += std::chrono::milliseconds(1250);
    feed<float>(*input, {0.7f});
    command(rec::RecorderCommand::Record);  // does not restart the count-in
    EXPECT_EQ(pass(), std::nullopt);
    EXPECT_FLOAT_EQ(shared->count_in_remaining.load(), 1.75f);
    EXPECT_FALSE(fs::exists(temp));
    now += std::chrono::milliseconds(1750);
    feed<float>(*input, {0.7f});  // captured during the count-in: dropped
    EXPECT_EQ(pass(), std::nullopt);
    EXPECT_EQ(state(), rec::RecorderState::Recording);
    EXPECT_EQ(shared->count_in_remaining.load(), 0.0f);
    feed<float>(*input, {0.5f, 0.25f});
    EXPECT_EQ(pass(), std::nullopt);
    command(rec::RecorderCommand::Stop);
    ASSERT_TRUE(pass()->is_saved());
    // A sample of 0.7 would be stored as 22936. Its absence shows that both blocks fed during the
    // count-in were dropped, even the one waiting in the pass that ended it.
    EXPECT_EQ(decoded_pcm(output, 1, 8000), (std::vector<std::int16_t>{16383, 8191}));
}

TEST_F(RecorderPasses, StopBeforeAnythingIsWrittenIsACancel) {
    struct Case {
        const char* what;
        bool count_in;
        bool record;
    };
    for (const Case c : {Case{"armed", false, false}, Case{"counting in", true, true}}) {
        arm(input_device("In", 1), c.count_in);
        if (c.record) {
            command(rec::RecorderCommand::Record);
            ASSERT_EQ(pass(), std::nullopt);
        }
        // Nothing has been recorded in either case, so Stop must not leave an empty recording
        // behind: the outcome is "cancelled" and the folder holds neither a temporary nor a final
        // file.
        command(rec::RecorderCommand::Stop);
        auto outcome = pass();
        ASSERT_TRUE(outcome) << c.what;
        EXPECT_EQ(outcome->value, "cancelled") << c.what;
        EXPECT_EQ(state(), rec::RecorderState::Finishing) << c.what;
        EXPECT_TRUE(fs::is_empty(dir.path())) << c.what;
    }
}

// The take's file is made by whoever asks for the recording and handed over with Record: one
// that cannot be made is answered there, sends nothing and leaves the recorder armed; one made
// for a count-in goes again when Stop comes first; one made after the recorder ended goes at once.
TEST_F(RecorderPasses, ATakeMadeByItsStarterIsAnsweredThereAndHandedOver) {
    {
        SCOPED_TRACE("cannot be made");
        arm(input_device("In", 1));
        // The parent folder does not exist, so the caller gets the error at once. No command is
        // sent, which is why the next pass finds nothing to do and stays armed.
        EXPECT_EQ(rec::start_take({shared, dir.path() / "gone" / ".tmp_Recording 1.wav", 8000, 1}),
                  "Cannot create recording file: No such file or directory");
        EXPECT_EQ(shared->command.load(), static_cast<std::uint8_t>(rec::RecorderCommand::None));
        EXPECT_EQ(pass(), std::nullopt);
        EXPECT_EQ(state(), rec::RecorderState::Armed);
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
    {
        SCOPED_TRACE("recorded into");
        // Uses the recorder the block above left armed, so these two blocks must stay in this
        // order.
        EXPECT_EQ(rec::start_take({shared, temp, 8000, 1}), std::nullopt);
        EXPECT_TRUE(fs::exists(temp));
        EXPECT_EQ(pass(), std::nullopt);
        EXPECT_EQ(state(), rec::RecorderState::Recording);
        feed<float>(*input, {0.5f, -0.25f});
        EXPECT_EQ(pass(), std::nullopt);
        // The take is already running. Both samples are still in the saved file below, so the
        // second start did not truncate the temporary file under the writer.
        EXPECT_EQ(rec::start_take({shared, temp, 8000, 1}), std::nullopt) << "a second start makes nothing";
        command(rec::RecorderCommand::Stop);
        auto outcome = pass();
        ASSERT_TRUE(outcome);
        EXPECT_TRUE(outcome->is_saved());
        EXPECT_EQ(decoded_pcm(output, 1, 8000), (std::vector<std::int16_t>{16383, -8191}));
        EXPECT_FALSE(fs::exists(temp));
        // The blocks share one folder, and the next ones expect to find it empty at their end.
        fs::remove(output);
    }
    {
        SCOPED_TRACE("stopped while counting in");
        // A new shared state, because the saved take left the old one in Finishing.
        shared = std::make_shared<rec::EngineShared>();
        arm(input_device("In", 1), true);
        EXPECT_EQ(rec::start_take({shared, temp, 8000, 1}), std::nullopt);
        // With a plain Record command the file appears only after the count-in. Here it is there
        // from the start, so a Stop during the count-in has a file to delete.
        EXPECT_TRUE(fs::exists(temp));
        EXPECT_EQ(pass(), std::nullopt);
        EXPECT_EQ(state(), rec::RecorderState::CountIn);
        command(rec::RecorderCommand::Stop);
        auto outcome = pass();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->value, "cancelled");
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
    {
        SCOPED_TRACE("after the recorder ended");
        shared = std::make_shared<rec::EngineShared>();
        arm(input_device("In", 1));
        // The order is the case itself: the recorder has stored its outcome before the take is
        // offered, so nobody would ever pick the file up. start_take reports no error but removes
        // what it made.
        finish(rec::RecorderOutcome::cancelled());
        EXPECT_EQ(rec::start_take({shared, temp, 8000, 1}), std::nullopt);
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

TEST_F(RecorderPasses, CancelAndDeviceLossDiscardThePartialFile) {
    // A take with one sample in its temporary file.
    auto start_take = [&] {
        arm(input_device("In", 1));
        command(rec::RecorderCommand::Record);
        EXPECT_EQ(pass(), std::nullopt);
        feed<float>(*input, {0.1f});
        EXPECT_EQ(pass(), std::nullopt);
        ASSERT_TRUE(fs::exists(temp));
    };
    // An ASSERT inside the lambda leaves only the lambda; this wrapper makes the test itself stop
    // there.
    ASSERT_NO_FATAL_FAILURE(start_take());
    command(rec::RecorderCommand::Cancel);
    auto outcome = pass();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->value, "cancelled");
    EXPECT_EQ(state(), rec::RecorderState::Recording) << "a cancel leaves the state as it was";
    EXPECT_TRUE(fs::is_empty(dir.path()));

    ASSERT_NO_FATAL_FAILURE(start_take());
    // Sets the lost flag while a Stop is waiting as well. The pass looks at the loss first: the
    // take is discarded, not saved, and the state goes back to Armed instead of Finishing.
    capture_stderr_of([&] { NullHost::raise_error(*input, "gone"); });
    command(rec::RecorderCommand::Stop);  // the loss in the same period wins
    outcome = pass();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->value, "Input device lost \xE2\x80\x94 partial recording discarded");
    EXPECT_EQ(state(), rec::RecorderState::Armed);
    EXPECT_EQ(shared->last_error->get(), "Input stream error: gone");
    EXPECT_TRUE(fs::is_empty(dir.path()));

    finish(*outcome);
    EXPECT_TRUE(input->closed) << "the stream is released before the outcome is stored";
    ASSERT_TRUE(result->outcome);
    EXPECT_EQ(result->outcome->value, outcome->value);
}

TEST_F(RecorderPasses, GainAndMetering) {
    arm(input_device("In", 1), false, 2.0f);
    command(rec::RecorderCommand::Record);
    EXPECT_EQ(pass(), std::nullopt);
    // Gain 2 makes 1.2 and 0.5 of the first two samples, and NaN is written as silence. The meter
    // holds 1.2 x 0.95 = 1.14, but shows at most 1.0.
    feed<float>(*input, {0.6f, 0.25f, std::numeric_limits<float>::quiet_NaN()});
    EXPECT_EQ(pass(), std::nullopt);
    EXPECT_EQ(shared->level.load(), 1.0f) << "a hold of 1.14 shows as 1.0";
    EXPECT_EQ(pass(), std::nullopt);  // no samples: the level stays where it is
    EXPECT_EQ(shared->level.load(), 1.0f);
    // The hold itself is not clipped, only its display: it falls from 1.14 to 1.083 and then
    // 1.029, both shown as 1.0. The third silent block brings it to 0.977, the first value to be
    // seen below full scale.
    for (int i = 0; i < 2; ++i) {
        feed<float>(*input, {0.0f});
        EXPECT_EQ(pass(), std::nullopt);
        EXPECT_EQ(shared->level.load(), 1.0f) << "the hold is still above 1.0 after decay " << i + 1;
    }
    feed<float>(*input, {0.0f});
    EXPECT_EQ(pass(), std::nullopt);
    EXPECT_FLOAT_EQ(shared->level.load(), 1.2f * 0.95f * 0.95f * 0.95f * 0.95f);
    shared->gain.store(1.0f);  // changed mid-recording: the next block uses it
    feed<float>(*input, {0.3f});
    EXPECT_EQ(pass(), std::nullopt);
    command(rec::RecorderCommand::Stop);
    ASSERT_TRUE(pass()->is_saved());
    // The 1.2 is held at full scale, 32767. Then come 0.5, the NaN and the three silent blocks as
    // four zeros, and 0.3 at the new gain of 1: 0.3 x 32767 = 9830.
    EXPECT_EQ(decoded_pcm(output, 1, 8000), (std::vector<std::int16_t>{32767, 16383, 0, 0, 0, 0, 9830}));
}

TEST_F(RecorderPasses, StopsAndSavesByItselfAtTenMinutes) {
    arm(input_device("In", 1, 100));  // 100 Hz keeps ten minutes small
    command(rec::RecorderCommand::Record);
    EXPECT_EQ(pass(), std::nullopt);
    // Ten minutes at 100 Hz are 60,000 frames; one fewer must not trigger the limit.
    feed<float>(*input, std::vector<float>(59'999, 0.5f));
    EXPECT_EQ(pass(), std::nullopt);
    EXPECT_EQ(state(), rec::RecorderState::Recording);
    feed<float>(*input, {0.5f, 0.5f});
    auto outcome = pass();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->is_saved());
    EXPECT_EQ(state(), rec::RecorderState::Finishing);
    EXPECT_EQ(shared->last_error->get(), "Recording auto-stopped at 10 minutes");
    // The limit is checked after a whole block is written, so the file keeps the one frame beyond
    // 60,000 instead of cutting the block.
    EXPECT_EQ(shared->frames_written.load(), 60'001u);
    EXPECT_EQ(decoded_pcm(output, 1, 100).size(), 60'001u);
}

TEST_F(RecorderPasses, FailuresOfTheFileEndTheRecording) {
    // The folder is gone when Record comes: the temporary file cannot be made.
    output = dir.path() / "gone" / "Recording 1.wav";
    arm(input_device("In", 1));
    command(rec::RecorderCommand::Record);
    auto outcome = pass();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->value, "Cannot create recording file: No such file or directory");

    // The final name is taken by a folder: the copy fails and the temporary file stays.
    output = dir.path() / "Recording 1.wav";
    fs::create_directory(output);
    arm(input_device("In", 1));
    command(rec::RecorderCommand::Record);
    EXPECT_EQ(pass(), std::nullopt);
    feed<float>(*input, {0.5f});
    EXPECT_EQ(pass(), std::nullopt);
    command(rec::RecorderCommand::Stop);
    outcome = pass();
    ASSERT_TRUE(outcome);
    // The samples are complete in the temporary file when the copy fails, so the take is kept
    // under that name. It is a finished WAV in its own right, as the decode below shows.
    EXPECT_EQ(outcome->value, "Failed to write BWAV bext chunk: Is a directory");
    EXPECT_EQ(decoded_pcm(temp, 1, 8000), (std::vector<std::int16_t>{16383}));
}

TEST_F(RecorderPasses, StreamThatCannotStartOrBeBuilt) {
    // Builds its own engine because arm insists that opening succeeds. No pass is run, so the
    // clock can be left empty.
    auto open_error = [&](NullDeviceScript d) {
        host = std::make_unique<NullHost>(std::vector<NullDeviceScript>{std::move(d)});
        auto dev = host->default_input_device();
        rec::RecorderEngine e({output, "In", dev, shared, result, dev->default_input_config().value(), {}, std::nullopt});
        return e.open().value_or("");
    };
    auto no_play = input_device("In");
    no_play.play_error = "busy";
    EXPECT_EQ(open_error(no_play), "Cannot start input stream: busy");
    auto no_build = input_device("In");
    no_build.build_error = "device is gone";
    EXPECT_EQ(open_error(no_build), "Cannot build input stream: device is gone");
    EXPECT_EQ(open_error(input_device("In", 2, 8000, SampleFormat::I24)), "Unsupported input sample format: I24");
}

// ---- the handle --------------------------------------------------------------------------------

TEST(RecorderHandleStart, ChoosesTheInputDevice) {
    // The order matters: "USB Mic Pro" is the first input and so the default, and it also contains
    // "Mic". Asking for "Mic" therefore gives the right device only if exact names are tried on
    // the whole list before partial ones.
    NullHost host({output_only("Speakers"), input_device("USB Mic Pro"), input_device("Mic"), input_device("Mic 2")});
    struct Case {
        std::optional<std::string> requested;
        std::string chosen;
        bool not_found_line;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "USB Mic Pro", false},
        {std::string(""), "USB Mic Pro", false},
        {std::string("Mic"), "Mic", false},  // exact wins over an earlier partial match
        {std::string("Pro"), "USB Mic Pro", false},
        {std::string("Mic 2"), "Mic 2", false},
        {std::string("mic"), "USB Mic Pro", true},  // case-sensitive: not found, default input
        {std::string("Speakers"), "USB Mic Pro", true},  // output-only devices are not inputs
    };
    for (const auto& c : cases) {
        // Starts as a failure so that the lambda has something to assign to; if no choice were
        // made, the check below would fail.
        ab::Result<ab::DevicePtr> chosen = ab::Result<ab::DevicePtr>::failure("");
        const auto err = capture_stderr_of([&] { chosen = rec::choose_input_device(host, c.requested); });
        ASSERT_TRUE(chosen) << c.chosen;
        EXPECT_EQ(chosen.value()->name().value(), c.chosen) << c.requested.value_or("<none>");
        EXPECT_EQ(err, c.not_found_line ? "[quibex-rec] Input device '" + *c.requested + "' not found, using default input\n"
                                        : "");
    }
}

// A host whose one input device lists fine but cannot give its input configuration.
class NoConfigHost : public ab::AudioHost {
    struct Device : ab::AudioDevice {
        ab::Result<std::string> name() const override { return std::string("Odd"); }
        std::optional<std::string> uid() const override { return std::nullopt; }
        bool supports_output() const override { return false; }
        bool supports_input() const override { return true; }
        ab::Result<ab::DeviceConfig> default_output_config() const override {
            return ab::Result<ab::DeviceConfig>::failure("none");
        }
        ab::Result<std::vector<ab::SupportedConfigRange>> supported_output_configs() const override {
            return std::vector<ab::SupportedConfigRange>{};
        }
        ab::Result<ab::DeviceConfig> default_input_config() const override {
            // The error that start has to pass on. The device reports a name and input support, so
            // the search finds it and the start fails only when it asks for the configuration.
            return ab::Result<ab::DeviceConfig>::failure("the device is busy");
        }
        ab::Result<std::unique_ptr<ab::AudioStream>> build_output_stream(const ab::StreamConfig&, SampleFormat,
                                                                         ab::DataCallback, ab::ErrorCallback) override {
            return ab::Result<std::unique_ptr<ab::AudioStream>>::failure("no");
        }
        ab::Result<std::unique_ptr<ab::AudioStream>> build_input_stream(const ab::StreamConfig&, SampleFormat,
                                                                        ab::DataCallback, ab::ErrorCallback) override {
            return ab::Result<std::unique_ptr<ab::AudioStream>>::failure("no");
        }
    };

public:
    ab::Result<std::vector<ab::DevicePtr>> devices() override { return std::vector<ab::DevicePtr>{device}; }
    ab::DevicePtr default_output_device() override { return nullptr; }
    ab::DevicePtr default_input_device() override { return device; }
    // Both listed and given as the default input, so a search by name and the default lead to the
    // same object.
    ab::DevicePtr device = std::make_shared<Device>();
};

TEST(RecorderHandleStart, ErrorsOfTheStart) {
    audio_fixtures::TempDir dir;
    NullHost none({output_only("Speakers")});
    // Errors found before the thread starts come back from start itself. Those the thread meets,
    // such as a stream that will not play, arrive later as an outcome.
    auto r = rec::RecorderHandle::start(none, 0, std::nullopt, dir.path() / "a.wav", false, 1.0f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No audio input device available");

    NoConfigHost odd;
    r = rec::RecorderHandle::start(odd, 0, std::string("Odd"), dir.path() / "a.wav", false, 1.0f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cannot get input config: the device is busy");
    EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing is left behind";
}

// Waits for the recorder thread's outcome; the bound only keeps a broken build from hanging.
std::optional<rec::RecorderOutcome> wait_for_outcome(rec::RecorderHandle& h) {
    // 2000 rounds of 5 ms allow about ten seconds. It looks with has_outcome first because
    // take_result removes the outcome from its cell. Nothing is returned when the time runs out.
    for (int i = 0; i < 2000; ++i) {
        if (h.result->has_outcome()) return h.take_result();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}
// Calls f about every 5 ms, for ten seconds at most, and returns false if it never held. f runs on
// the test's thread while the recorder runs on its own, so it should only read what both may
// touch.
template <class F>
bool wait_until(F f) {
    for (int i = 0; i < 2000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(RecorderThread, RecordsFromArmingToSavedFile) {
    audio_fixtures::TempDir dir;
    NullHost host({input_device("Desk", 4, 8000, SampleFormat::I16)});
    const fs::path out = dir.path() / "take.wav";
    std::string log;
    // Captured by hand instead of with capture_stderr_of, because the recorder's thread logs
    // throughout the test. The text is fetched after join, as the line about the thread's exit is
    // among the last written.
    testing::internal::CaptureStderr();
    auto started = rec::RecorderHandle::start(host, 7, std::string("Desk"), out, false, 1.0f);
    ASSERT_TRUE(started) << started.error();
    rec::RecorderHandle h = started.take();
    EXPECT_EQ(h.device_name, "Desk");
    EXPECT_EQ(h.sample_rate, 8000u);
    EXPECT_EQ(h.channels, 2);

    // The stream is opened by the recorder's thread, not by start, so it may not exist yet when
    // start returns.
    ASSERT_TRUE(wait_until([&] { return open_input(host) && open_input(host)->playing; }));
    auto input = open_input(host);
    auto status = h.status();
    EXPECT_EQ(status.phase, rec::RecordingPhase::Armed);
    EXPECT_EQ(status.button_idx, 7u);
    EXPECT_EQ(status.device_name, "Desk");

    h.request_record();
    // Wait for the phase before feeding: samples that arrive before writing starts are dropped,
    // and the frame count below would never reach 2.
    ASSERT_TRUE(wait_until([&] { return h.status().phase == rec::RecordingPhase::Recording; }));
    feed<std::int16_t>(*input, {100, 200, 300, 400, -100, -200, -300, -400});
    // Eight samples from a four-channel device are two frames, of which two channels each are
    // kept; the elapsed time is computed from these frames, 2 / 8000 s.
    ASSERT_TRUE(wait_until([&] { return h.shared->frames_written.load() == 2; }));
    EXPECT_FLOAT_EQ(h.status().elapsed_secs, 2.0f / 8000.0f);
    h.request_stop();
    auto outcome = wait_for_outcome(h);
    h.join();
    log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->is_saved()) << outcome->value;
    // 100 / 32768 x 32767 = 99.997, cut to 99: the trip through float costs one step. Channels
    // three and four, 300 and 400, are not in the file.
    EXPECT_EQ(decoded_pcm(out, 2, 8000), (std::vector<std::int16_t>{99, 199, -99, -199}));
    EXPECT_NE(log.find("[quibex-rec] Armed on 'Desk' | 8000 Hz | 2 ch (device 4 ch) | I16\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[quibex-rec] engine thread exiting (Desk)\n"), std::string::npos) << log;
    EXPECT_TRUE(input->closed);
}

TEST(RecorderThread, DroppingTheHandleCancelsAndDeletesThePartialFile) {
    audio_fixtures::TempDir dir;
    NullHost host({input_device("Desk", 1)});
    testing::internal::CaptureStderr();
    {
        auto h = rec::RecorderHandle::start(host, 0, std::nullopt, dir.path() / "take.wav", false, 1.0f).take();
        ASSERT_TRUE(wait_until([&] { return open_input(host) != nullptr; }));
        h.request_record();
        // Waits until there is a partial file to delete; dropping the handle any sooner would test
        // only an armed recorder.
        ASSERT_TRUE(wait_until([&] { return fs::exists(dir.path() / ".tmp_take.wav"); }));
        feed<float>(*open_input(host), {0.5f});
    }
    testing::internal::GetCapturedStderr();
    // The handle went out of scope above. The folder can be checked right away because its
    // destructor does not return before the thread has cancelled and cleaned up.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(RecorderThread, StatusOfAnEndedThreadIsFinishingUntilTaken) {
    audio_fixtures::TempDir dir;
    auto d = input_device("Desk", 1);
    // Lets start succeed and the thread fail at once, which gives an ended recorder without any
    // recording.
    d.play_error = "busy";
    NullHost host({d});
    testing::internal::CaptureStderr();
    auto h = rec::RecorderHandle::start(host, 0, std::nullopt, dir.path() / "take.wav", false, 1.0f).take();
    ASSERT_TRUE(wait_until([&] { return h.result->has_outcome(); }));
    h.join();
    testing::internal::GetCapturedStderr();
    // While the outcome waits to be collected the status reads Finishing, although the thread has
    // been joined. Taking it returns the error and lets the status fall back to Armed.
    EXPECT_EQ(h.status().phase, rec::RecordingPhase::Finishing);
    auto outcome = h.take_result();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->value, "Cannot start input stream: busy");
    EXPECT_EQ(h.status().phase, rec::RecordingPhase::Armed);
}

// ---- a recorder killed mid-way ----------------------------------------------------------------

TEST(RecordingFile, AKilledRecorderLeavesAReadableFile) {
    audio_fixtures::TempDir dir;
    const fs::path temp = dir.path() / ".tmp_take.wav";
    // The child leaves by signal or _exit, never by returning, so it does not run the TempDir
    // destructor, which would delete the folder the parent is about to read.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto w = rec::StreamingWavWriter::create(temp, 8000, 2);
        if (!w) _exit(1);
        auto writer = w.take();
        const std::vector<std::int16_t> first = {1, -1, 2, -2, 3, -3};
        // write and sync return an error when they fail. After sync the header and the three
        // frames are in the file, so the kill cannot take them back. Each exit code names the step
        // that went wrong.
        if (writer.write(first) || writer.sync()) _exit(2);
        const std::vector<std::int16_t> unsynced = {9, 9};  // still in the writer's buffer
        if (writer.write(unsynced)) _exit(3);
        raise(SIGKILL);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Proves the child got as far as the kill; any earlier failure would have ended it with an
    // exit code.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);

    // Only the synced frames are there: the pair of nines was lost with the process, and the
    // header does not promise it.
    EXPECT_EQ(decoded_pcm(temp, 2, 8000), (std::vector<std::int16_t>{1, -1, 2, -2, 3, -3}));
    // Finalising the left-over file by hand gives a whole broadcast-wave recording.
    const fs::path saved = dir.path() / "take.wav";
    ASSERT_EQ(quibex_core::audio_conversion::insert_bext_chunk(temp, saved), std::nullopt);
    EXPECT_EQ(decoded_pcm(saved, 2, 8000), (std::vector<std::int16_t>{1, -1, 2, -2, 3, -3}));
}

// A write the disk refuses ends the take where the file ends: it is finished and saved under
// its name, its header covering what reached the disk (a plain WAV: the copy with the bext
// chunk finds no room), nothing is left under the temporary name, and the recorder says why it
// stopped.
TEST(RecordingFile, AFullDiskEndsTheTakeWithEveryFrameThatWasWritten) {
    audio_fixtures::TempDir dir;
    const fs::path out = dir.path() / "take.wav";
    const fs::path temp = dir.path() / ".tmp_take.wav";
    // The size limit below binds a whole process, so it is set in a child where it cannot disturb
    // the other tests.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for the header and 1000 mono samples: the file system refuses the rest.
        signal(SIGXFSZ, SIG_IGN);
        if (!std::freopen("/dev/null", "w", stderr)) _exit(1);
        // 44 bytes of header plus 1000 samples of 2 bytes. With SIGXFSZ ignored, a write beyond
        // that fails with "File too large" instead of killing the process.
        const rlimit limit{44 + 2000, 44 + 2000};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(1);
        NullHost host({input_device("In", 1)});
        auto dev = host.default_input_device();
        auto shared = std::make_shared<rec::EngineShared>();
        auto result = std::make_shared<rec::ResultCell>();
        rec::RecorderEngine engine({out, "In", dev, shared, result, dev->default_input_config().value(), {}, std::nullopt});
        if (engine.open()) _exit(2);
        shared->command.store(static_cast<std::uint8_t>(rec::RecorderCommand::Record));
        if (engine.pass()) _exit(3);
        // 1500 samples need 3000 bytes, so the last 500 find no room. The same pass that meets the
        // failed write must end the take and save it.
        feed<float>(*open_input(host), std::vector<float>(1500, 0.5f));
        auto outcome = engine.pass();
        if (!outcome || !outcome->is_saved() || outcome->value != out.string()) _exit(4);
        const auto said = shared->last_error->get();
        // 1000 frames at 8000 Hz are 0.125 s, given as 0.1 s in the message.
        if (!said || !said->starts_with("Recording stopped: File too large. The take keeps the first 0.1 s")) _exit(5);
        engine.finish(*outcome);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(temp));
    // Exactly the 1000 samples that fitted, which also means the header was corrected to their
    // number and does not claim the 1500 that were sent.
    EXPECT_EQ(decoded_pcm(out, 1, 8000), std::vector<std::int16_t>(1000, 16383));
}

TEST(RecordingFile, DiscardingAFileAlreadyRemovedSucceeds) {
    audio_fixtures::TempDir dir;
    auto w = rec::StreamingWavWriter::create(dir.path() / ".tmp_x.wav", 8000, 1);
    ASSERT_TRUE(w);
    // Removes the file behind the writer's back, so that discard finds nothing to delete and has
    // to accept that.
    fs::remove(dir.path() / ".tmp_x.wav");
    // discard is called on an rvalue and uses the writer up, so w must not be touched afterwards.
    std::move(w.value()).discard();
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
