// Arming a recorder (start_recording_monitor) through the registry, against a live
// show on NullHost with a scratch project database and a fake recorder start.
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "command_fixture.hpp"
#include "quibex_core/playback/decoder.hpp"
#include "velko_quibex/commands/recorder_service.hpp"

namespace {

using namespace commandtest;

class RecordingTest : public commandtest::CommandFixture {
protected:
    // Slot 0 holds a clip; the rest are empty.
    void launch(bool with_recorder = true) {
        auto session = project_with({clip("a.wav", 0.25f, 1.0)});
        for (int i = 0; i < 5; ++i) session.buttons.push_back(qb::ButtonData{});
        if (with_recorder) {
            services.start_recorder = [this](const cmd::RecordingStart& r) -> cmd::Outcome<qs::RecorderHandle> {
                starts.push_back(r);
                if (fail_with) return cmd::Error{*fail_with};
                return qs::RecorderHandle{};
            };
        }
        CommandFixture::launch(session);
    }

    std::string err(const std::string& args) {
        auto r = registry.call("start_recording_monitor", Value::parse(args));
        if (auto* e = std::get_if<cmd::Error>(&r)) return e->text;
        return {};
    }
    void expect_no_recording() {
        auto g = lock();
        EXPECT_FALSE(g->recorder);
        EXPECT_FALSE(g->recording_target_slot);
    }

    std::vector<cmd::RecordingStart> starts;
    std::optional<std::string> fail_with;
};

TEST_F(RecordingTest, ArmsTheRecorderForAnEmptySlotAndSaves) {
    launch();
    clock->set_unix_ms(1'765'000'000'000);
    {
        auto g = lock();
        g->recording_error = "old failure";
        g->record_count_in = false;
        g->record_input_gain = 1.5f;
        // A stem split that reserves another slot does not matter.
        qs::AiJob job;
        job.target_slots = {3};
        g->ai_queue.active = job;
    }
    EXPECT_EQ(err(R"({"slot":2,"input_device":"USB Mic"})"), "");
    ASSERT_EQ(starts.size(), 1u);
    const auto& r = starts[0];
    EXPECT_EQ(r.slot, 2u);
    EXPECT_EQ(r.input_device, "USB Mic");
    EXPECT_EQ(r.project_name, "Show");
    EXPECT_EQ(r.data_dir, lock()->data_dir);
    EXPECT_EQ(r.unix_ms, 1'765'000'000'000u);
    EXPECT_FALSE(r.count_in);
    EXPECT_EQ(r.gain, 1.5f);
    auto g = lock();
    ASSERT_TRUE(g->recorder);
    EXPECT_EQ(g->recorder->button_idx, 2u);
    EXPECT_EQ(g->recording_target_slot, 2u);
    EXPECT_FALSE(g->recording_error);
    EXPECT_EQ(g->record_input_device_name, "USB Mic");
    // Saved: the stored settings hold the new device.
    EXPECT_EQ(g->db.load_global_settings().record_input_device_name, "USB Mic");
}

TEST_F(RecordingTest, ChecksRunInTheirOrderAndChangeNothing) {
    launch();
    {
        auto g = lock();
        g->record_input_device_name = "Stored";
        g->buttons[2].playlist_id = 7;  // only a linked playlist
        g->buttons[3].button_function = qb::ButtonFunction::StopAll;
        qs::ConversionJob job;
        job.slot = 4;
        g->conversion_queue.pending.push_back(job);
        qs::AiJob stem;
        stem.target_slots = {5};
        g->ai_queue.pending.push_back(stem);
    }
    const std::size_t count = lock()->buttons.size();
    EXPECT_EQ(err(R"({"slot":0,"input_device":"Other"})"), "slot is not empty") << "a clip";
    EXPECT_EQ(err(R"({"slot":2,"input_device":"Other"})"), "slot is not empty") << "a playlist only";
    EXPECT_EQ(err(R"({"slot":3,"input_device":"Other"})"), "slot is not empty") << "an action slot";
    EXPECT_EQ(err(R"({"slot":4,"input_device":"Other"})"), "This slot is reserved for a file conversion");
    EXPECT_EQ(err(R"({"slot":5,"input_device":"Other"})"), "This slot is reserved for a stem");
    EXPECT_EQ(err(R"({"slot":)" + std::to_string(count) + R"(,"input_device":"Other"})"), "button index out of range");
    EXPECT_TRUE(starts.empty());
    expect_no_recording();
    EXPECT_EQ(lock()->record_input_device_name, "Stored") << "no check failure touches the device";
}

TEST_F(RecordingTest, OnlyOneRecordingAtATime) {
    launch();
    EXPECT_EQ(err(R"({"slot":1})"), "");
    EXPECT_EQ(err(R"({"slot":2})"), "a recording is already active");
    EXPECT_EQ(err(R"({"slot":1})"), "This slot is reserved for a recording") << "the reservation answers first";
    EXPECT_EQ(starts.size(), 1u);
    EXPECT_EQ(lock()->recording_target_slot, 1u);
    // After the recorder has ended the target stays reserved until the pass loads the file.
    lock()->recorder.reset();
    EXPECT_EQ(err(R"({"slot":2})"), "");
    EXPECT_EQ(lock()->recording_target_slot, 2u);
    // cancel_recording throws it away and frees the target.
    ASSERT_TRUE(std::holds_alternative<Value>(registry.call("cancel_recording", Value::object())));
    expect_no_recording();
}

TEST_F(RecordingTest, NoDeviceKeepsTheStoredOne) {
    launch();
    lock()->record_input_device_name = "Stored";
    EXPECT_EQ(err(R"({"slot":1})"), "");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].input_device, "Stored");
    EXPECT_EQ(lock()->record_input_device_name, "Stored");
    lock()->recorder.reset();
    lock()->recording_target_slot.reset();
    lock()->record_input_device_name.reset();
    EXPECT_EQ(err(R"({"slot":1,"input_device":null})"), "");
    EXPECT_FALSE(starts[1].input_device) << "none stored: the system's default input";
}

TEST_F(RecordingTest, RecorderFailureKeepsTheNewDeviceInMemoryOnly) {
    launch();
    lock()->record_input_device_name = "Stored";
    lock()->recording_error = "old failure";
    fail_with = "Could not open the input device";
    EXPECT_EQ(err(R"({"slot":1,"input_device":"USB Mic"})"), "Could not open the input device");
    expect_no_recording();
    auto g = lock();
    EXPECT_EQ(g->record_input_device_name, "USB Mic");
    EXPECT_EQ(g->recording_error, "old failure");
}

TEST_F(RecordingTest, WithoutARecorderRecordingIsNotAvailable) {
    launch(false);
    EXPECT_EQ(err(R"({"slot":0})"), "slot is not empty") << "the checks still come first";
    EXPECT_EQ(err(R"({"slot":1,"input_device":"USB Mic"})"), "Recording is not available");
    expect_no_recording();
}

// Polls under the state lock; the bound only keeps a broken build from hanging.
template <class F>
bool eventually(F f) {
    for (int i = 0; i < 2000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST_F(RecordingTest, TheProgramsRecorderRecordsIntoTheSlot) {
    quibex_core::audio_backend::NullDeviceScript mic;
    mic.name = "Desk Mic";
    mic.output = false;
    mic.input = true;
    mic.default_config = {1, 8000, quibex_core::audio_backend::SampleFormat::F32};
    host->set_devices({main_device(), mic}, 0);
    services.start_recorder = cmd::start_recorder_for;
    launch(false);
    clock->set_unix_ms(1'765'000'000'000);
    lock()->record_count_in = false;

    testing::internal::CaptureStderr();
    EXPECT_EQ(err(R"({"slot":1,"input_device":"Desk"})"), "");
    ASSERT_TRUE(eventually([&] { return lock()->recorder->status().phase == quibex_core::recorder::RecordingPhase::Armed &&
                                        !host->streams().empty() && !host->streams().back()->output; }));
    auto input = host->streams().back();
    lock()->recorder->request_record();
    ASSERT_TRUE(eventually(
        [&] { return lock()->recorder->status().phase == quibex_core::recorder::RecordingPhase::Recording; }));
    std::vector<float> samples = {0.5f, -0.25f, 0.125f};
    quibex_core::audio_backend::StreamBuffer block{input->format, samples.data(), samples.size(), 1};
    input->data(block);
    ASSERT_TRUE(eventually([&] { return lock()->recorder->shared->frames_written.load() == 3; }));
    lock()->recorder->request_stop();
    ASSERT_TRUE(eventually([&] { return lock()->recorder->result->has_outcome(); }));
    lock()->tick_playback();
    const std::string log = testing::internal::GetCapturedStderr();

    // "Recording " and the local time of arming, in the project's folder of the data folder.
    const std::time_t armed = 1'765'000'000;
    std::tm local{};
    localtime_r(&armed, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const auto expected = lock()->data_dir / "recorded_audio" / "Show" / (std::string("Recording ") + stamp + ".wav");
    auto g = lock();
    EXPECT_FALSE(g->recorder);
    EXPECT_FALSE(g->recording_target_slot);
    EXPECT_FALSE(g->recording_error);
    EXPECT_EQ(g->buttons[1].file_path, expected.string()) << log;
    EXPECT_EQ(g->buttons[1].name, std::string("Recording ") + stamp);
    EXPECT_NE(log.find("[quibex-rec] Recording finished, loading into slot 1\n"), std::string::npos) << log;
    auto decoded = quibex_core::playback::decode_file(expected.string());
    ASSERT_TRUE(decoded) << decoded.error();
    std::vector<float> expect;
    for (float x : samples) expect.push_back(static_cast<float>(static_cast<std::int16_t>(x * 32767.0f)) / 32768.0f);
    EXPECT_EQ(decoded.value().samples, expect);
}

TEST_F(RecordingTest, TheProgramsRecorderReportsAMissingInput) {
    services.start_recorder = cmd::start_recorder_for;
    launch(false);
    EXPECT_EQ(err(R"({"slot":1})"), "No audio input device available");
    expect_no_recording();
    // The recordings folder is made before the device is looked for.
    EXPECT_TRUE(std::filesystem::is_directory(lock()->data_dir / "recorded_audio" / "Show"));
}

TEST_F(RecordingTest, TheRecordDialogControlsReachTheArmedRecorder) {
    launch();
    // Without a recorder: the two control errors; the settings still change and are saved.
    EXPECT_EQ(CommandFixture::err("start_recording"), "No recorder is armed");
    EXPECT_EQ(CommandFixture::err("stop_recording"), "No recording is active");
    ok("set_record_input_gain", R"({"gain":3.5})");
    ok("set_record_count_in", R"({"on":false})");
    EXPECT_EQ(ok("get_record_input_gain").as_f64(), 2.0);
    EXPECT_EQ(ok("get_record_count_in").as_bool(), false);
    {
        const auto stored = lock()->db.load_global_settings();
        EXPECT_EQ(stored.record_input_gain, 2.0f);
        EXPECT_FALSE(stored.record_count_in);
    }
    EXPECT_EQ(CommandFixture::err("set_record_input_gain", R"({"gain":-1e39})"), "Argument gain is out of range");
    EXPECT_EQ(ok("get_record_input_gain").as_f64(), 2.0);

    // Armed: each control lands in the recorder's shared cells.
    ASSERT_EQ(err(R"({"slot":2})"), "");
    const auto shared = lock()->recorder->shared;
    ok("start_recording");
    EXPECT_EQ(shared->command.load(), static_cast<std::uint8_t>(quibex_core::recorder::RecorderCommand::Record));
    ok("set_record_input_gain", R"({"gain":-0.5})");
    EXPECT_EQ(shared->gain.load(), 0.0f);
    ok("set_record_count_in", R"({"on":true})");
    EXPECT_TRUE(shared->count_in.load());
    ok("stop_recording");
    EXPECT_EQ(shared->command.load(), static_cast<std::uint8_t>(quibex_core::recorder::RecorderCommand::Stop));
    const auto stored = lock()->db.load_global_settings();
    EXPECT_EQ(stored.record_input_gain, 0.0f);
    EXPECT_TRUE(stored.record_count_in);
}

// The dialog's input change: in one step the armed recorder ends and one armed on the new
// input takes its place, so the slot never shows without its recorder and none is left over.
TEST_F(RecordingTest, SwitchingTheInputLeavesExactlyOneRecorderOnTheNewInput) {
    launch();
    lock()->record_input_device_name = "Desk Mic";
    ASSERT_EQ(err(R"({"slot":2})"), "");
    const auto first = lock()->recorder->shared;
    ok("switch_recording_input", R"({"slot":2,"input_device":"USB Mic"})");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].slot, 2u);
    EXPECT_EQ(starts[1].input_device, "USB Mic");
    {
        auto g = lock();
        ASSERT_TRUE(g->recorder);
        EXPECT_NE(g->recorder->shared, first) << "a new recorder";
        EXPECT_EQ(g->recorder->button_idx, 2u);
        EXPECT_EQ(g->recording_target_slot, 2u);
        EXPECT_EQ(g->db.load_global_settings().record_input_device_name, "USB Mic");
    }
    EXPECT_EQ(first->command.load(), static_cast<std::uint8_t>(quibex_core::recorder::RecorderCommand::Cancel))
        << "the old recorder was told to end";
    // No name: the stored input again.
    ok("switch_recording_input", R"({"slot":2})");
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[2].input_device, "USB Mic");
    // Record Clip elsewhere is still refused: one recorder at a time.
    EXPECT_EQ(err(R"({"slot":3})"), "a recording is already active");
}

TEST_F(RecordingTest, SwitchingTheInputIsRefusedWithoutAnArmedRecorderOfTheSlot) {
    namespace rec = quibex_core::recorder;
    launch();
    EXPECT_EQ(CommandFixture::err("switch_recording_input", R"({"slot":2})"), "No recorder is armed");
    ASSERT_EQ(err(R"({"slot":2})"), "");
    EXPECT_EQ(CommandFixture::err("switch_recording_input", R"({"slot":3})"), "No recorder is armed");
    // A count-in or a take under way keeps its input.
    for (auto state : {rec::RecorderState::CountIn, rec::RecorderState::Recording}) {
        lock()->recorder->shared->state.store(static_cast<std::uint8_t>(state));
        EXPECT_EQ(CommandFixture::err("switch_recording_input", R"({"slot":2,"input_device":"USB Mic"})"),
                  "The input cannot change once the recording has begun");
    }
    EXPECT_EQ(starts.size(), 1u);
    auto g = lock();
    EXPECT_TRUE(g->recorder);
    EXPECT_EQ(g->recording_target_slot, 2u);
    EXPECT_NE(g->record_input_device_name, "USB Mic");
}

TEST_F(RecordingTest, ASwitchWhoseNewRecorderCannotStartLeavesNoneAndTheSlotFree) {
    launch();
    ASSERT_EQ(err(R"({"slot":2})"), "");
    const auto first = lock()->recorder->shared;
    fail_with = "Cannot get input config: gone";
    EXPECT_EQ(CommandFixture::err("switch_recording_input", R"({"slot":2,"input_device":"USB Mic"})"),
              "Cannot get input config: gone");
    expect_no_recording();
    EXPECT_EQ(first->command.load(), static_cast<std::uint8_t>(quibex_core::recorder::RecorderCommand::Cancel));
    fail_with.reset();
    EXPECT_EQ(err(R"({"slot":2})"), "") << "the slot can be recorded into again";
}

// A page closing its dialog names its slot: a recorder armed for another slot by another page
// stays; its own is thrown away.
TEST_F(RecordingTest, CancelWithASlotEndsOnlyThatSlotsRecorder) {
    launch();
    ASSERT_EQ(err(R"({"slot":2})"), "");
    ok("cancel_recording", R"({"slot":3})");
    EXPECT_TRUE(lock()->recorder);
    EXPECT_EQ(lock()->recording_target_slot, 2u);
    ok("cancel_recording", R"({"slot":2})");
    expect_no_recording();
}

TEST_F(RecordingTest, RegistryKindAndArgumentErrors) {
    launch();
    EXPECT_EQ(registry.kind_of("start_recording_monitor"), cmd::Kind::Blocking);
    EXPECT_EQ(err("{}"), "Missing argument: slot");
    EXPECT_EQ(err(R"({"slot":1,"input_device":3})"), "Argument input_device must be a text");
    EXPECT_TRUE(starts.empty());
    expect_no_recording();
}

}  // namespace
