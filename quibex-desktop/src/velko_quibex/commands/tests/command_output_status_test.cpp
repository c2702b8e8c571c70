// Whether the show can be heard: the snapshot's list of device streams and silent outputs, and
// a remote trigger that answers an error, not a start, when its clip has no output to play on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "command_fixture.hpp"
#include "quibex_core/audio_backend/bounded_call.hpp"
#include "quibex_core/audio_backend/null_host.hpp"
#include "quibex_core/state/missing_outputs.hpp"
#include "velko_quibex/commands/output_status.hpp"

namespace commandtest {
namespace {

using quibex_core::audio_backend::NullDeviceScript;
using quibex_core::audio_backend::NullGate;
using quibex_core::audio_backend::NullHost;
using namespace std::chrono_literals;

NullDeviceScript device(const std::string& name, std::uint16_t channels = 2) {
    NullDeviceScript d;
    d.name = name;
    d.default_config.channels = channels;
    return d;
}

class OutputStatus : public CommandFixture {
protected:
    // Slot 1 plays a clip on output A, slot 2 on output B, slot 3 is a stop-all slot.
    qb::SessionData show() {
        const std::string a = clip("a.wav", 0.5f, 1.0);
        qb::SessionData s = project_with({a, a, a});
        s.buttons[1].output_letter = 1;
        s.buttons[2].button_function = qb::ButtonFunction::StopAll;
        return s;
    }
    std::string status() { return cmd::output_status_json(*lock()).dump(); }
    std::string trigger(const std::string& ref) {
        auto r = registry.call("trigger_clip_ref_with_source", Value::parse(R"({"reference":")" + ref + R"("})"));
        if (auto* e = std::get_if<cmd::Error>(&r)) return "error: " + e->text;
        return "ok";
    }
    // Starts the show with every output on the multi-channel device `device`, as saved.
    void launch_multichannel(const qb::SessionData& session, const std::string& device) {
        auto db = open_db();
        store_project(db, session);
        auto gs = db.load_global_settings();
        gs.audio_backend = quibex_core::global_settings::AudioBackend::MultiChannel;
        gs.asio_device_name = device;
        ASSERT_TRUE(db.save_global_settings(gs).ok());
        start_with(std::move(db));
        handle = qs::StateHandle(std::move(state));
        services.runner = std::make_shared<qs::InlineActionRunner>();
        cmd::register_commands(registry, handle, services);
    }
    // One period of the open stream on `device`, interleaved (empty when none is open).
    std::vector<float> render_on(const std::string& device, std::size_t frames) {
        for (const auto& r : host->streams())
            if (r->device_name == device && !r->closed) return NullHost::render_f32(*r, frames);
        return {};
    }
    // Routes output B to its own device, as Preferences does.
    void route_b(const std::string& device) {
        auto g = lock();
        g->cart_device_names[1] = device;
        g->cart_streams[1] = quibex_core::audio_backend::open_named_stream(*g->host, device, 0);
        ASSERT_TRUE(g->cart_streams[1] && *g->cart_streams[1]);
    }
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST_F(OutputStatus, WithoutAnyDeviceTheStatusNamesTheMissingOutputAndTriggersSaySo) {
    host->set_devices({}, std::nullopt);
    launch(show());
    EXPECT_EQ(status(),
              R"({"streams":[{"label":"Main mix","device":"System default","state":"missing","error":null}],)"
              R"("silent_outputs":["A","B","C","D","E","F"],"sound_system_notice":null})");
    EXPECT_EQ(trigger("ID:001"), "error: no audio output is open for output A");
    EXPECT_EQ(trigger("ID:002"), "error: no audio output is open for output B");
    EXPECT_EQ(trigger("ID:003"), "ok") << "a stop-all slot needs no output";
    EXPECT_EQ(playing(0), 0u);
}

TEST_F(OutputStatus, AnOutputWithItsOwnDevicePlaysWhileTheMainMixIsMissing) {
    host->set_devices({device("Booth")}, std::nullopt);
    launch(show());
    {
        // Output B on its own device, as Preferences routes it.
        auto g = lock();
        g->cart_device_names[1] = "Booth";
        g->cart_streams[1] = quibex_core::audio_backend::open_named_stream(*g->host, "Booth", 0);
        ASSERT_TRUE(g->cart_streams[1] && *g->cart_streams[1]);
    }
    EXPECT_EQ(status(),
              R"({"streams":[{"label":"Main mix","device":"System default","state":"missing","error":null},)"
              R"({"label":"Output B","device":"Booth","state":"open","error":null}],)"
              R"("silent_outputs":["A","C","D","E","F"],"sound_system_notice":null})");
    EXPECT_EQ(trigger("ID:002"), "ok");
    EXPECT_EQ(playing(1), 1u);
    EXPECT_EQ(trigger("ID:001"), "error: no audio output is open for output A");
    EXPECT_EQ(trigger("ID:002"), "ok") << "stopping what plays needs no output";
}

TEST_F(OutputStatus, AFailingMainMixIsShownWithItsErrorAndSilencesTheOutputsUntilItIsBack) {
    launch(show());
    EXPECT_EQ(status(), R"({"streams":[{"label":"Main mix","device":"Main","state":"open","error":null}],"silent_outputs":[],"sound_system_notice":null})");
    EXPECT_EQ(trigger("ID:001"), "ok");
    EXPECT_EQ(playing(0), 1u);

    // The server starts failing every write: the stream's watch closes it within a few checks
    // and keeps trying to open it again.
    host->set_build_failure("connection refused");
    NullHost::raise_warnings(*host->last_open_output(), "audio write error, Invalid argument.", 10000);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string seen = status();
    while (seen.find("failing") == std::string::npos && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        seen = status();
    }
    // Nothing is heard while it is closed: the header says there is no output.
    EXPECT_EQ(seen,
              R"({"streams":[{"label":"Main mix","device":"Main","state":"failing",)"
              R"("error":"audio write error, Invalid argument."}],"silent_outputs":["A","B","C","D","E","F"],"sound_system_notice":null})");
    EXPECT_EQ(trigger("ID:002"), "error: no audio output is open for output B")
        << "a stream being reopened has no open stream: a start would play late, if ever";
    EXPECT_EQ(playing(1), 0u);

    // The server is back: the stream is opened again and every output is heard.
    host->set_build_failure(std::nullopt);
    const auto back = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (status().find("failing") != std::string::npos && std::chrono::steady_clock::now() < back)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(status(), R"({"streams":[{"label":"Main mix","device":"Main","state":"open","error":null}],"silent_outputs":[],"sound_system_notice":null})");
    EXPECT_EQ(trigger("ID:002"), "ok");
}

// Output B's device stops answering while its stream is opened again (as a JACK server that
// is killed and started again can leave the library waiting for ever): its next open, start or
// close never returns. Meanwhile the engine pass with its status read, a trigger on output A
// and stop-all all answer (the bound is generous: they take milliseconds).
class StuckDevice : public OutputStatus {
protected:
    enum class Stuck { Open, Start, Close };
    void run(Stuck stuck) {
        auto gate = std::make_shared<NullGate>();
        NullDeviceScript booth = device("Booth");
        (stuck == Stuck::Open ? booth.open_gate : stuck == Stuck::Start ? booth.start_gate : booth.close_gate) = gate;
        host->set_devices({device("Main"), booth}, 0);
        testing::internal::CaptureStderr();
        launch(show());
        route_b("Booth");
        std::shared_ptr<quibex_core::audio_backend::NullStreamRecord> b;
        for (const auto& r : host->streams())
            if (r->device_name == "Booth" && !r->closed) b = r;
        ASSERT_TRUE(b);
        gate->hold();
        NullHost::fail_stream(*b, "server went away");
        ASSERT_TRUE(wait_until([&] { return gate->waiting() > 0; })) << "the supervisor is inside the call";

        std::string seen;
        auto acts = operator_acts([&](qs::AppState& s) { seen = cmd::output_status_json(s).dump(); });
        const bool answered = acts.wait_for(1s) == std::future_status::ready;
        EXPECT_TRUE(answered) << "the pass, a trigger and stop-all wait for the device";
        auto triggered = std::async(std::launch::async, [&] { return trigger("ID:001"); });
        EXPECT_EQ(triggered.wait_for(1s), std::future_status::ready) << "a trigger of output A";
        auto stopped = std::async(std::launch::async, [&] { return registry.call("stop_all", Value::object()); });
        EXPECT_EQ(stopped.wait_for(1s), std::future_status::ready) << "stop-all";
        gate->release();  // the device answers again; everything still waiting ends
        acts.get();
        EXPECT_EQ(triggered.get(), "ok");
        stopped.get();
        EXPECT_NE(seen.find(R"({"label":"Output B","device":"Booth","state":"failing")"), std::string::npos) << seen;
        // Once the device answers, the stream is opened again.
        EXPECT_TRUE(wait_until([&] { return status().find("failing") == std::string::npos; }, 20s)) << status();
        testing::internal::GetCapturedStderr();
    }
};

// Output B's device stops answering while its stream is opened again (as a JACK server that
// is killed and started again can leave the library waiting for ever): its next open, start or
// close never returns. Meanwhile the engine pass with its status read, a trigger on output A
// and stop-all all answer (the bound is generous: they take milliseconds).
TEST_F(StuckDevice, AnOpenThatNeverAnswersHoldsUpNeitherThePassNorTriggersNorStopAll) { run(Stuck::Open); }
TEST_F(StuckDevice, AStartThatNeverAnswersHoldsUpNeitherThePassNorTriggersNorStopAll) { run(Stuck::Start); }
TEST_F(StuckDevice, ACloseThatNeverAnswersHoldsUpNeitherThePassNorTriggersNorStopAll) { run(Stuck::Close); }

// No device at start (the sound server comes later): the outputs are listed as missing, a
// trigger answers the error, and once the devices are there the streams are opened without
// the lock and put in place, unless the routing changed meanwhile.
TEST_F(OutputStatus, OutputsMissingAtStartAreOpenedWhenTheirDevicesCome) {
    host->set_devices({}, std::nullopt);
    launch(show());
    {
        auto g = lock();
        g->cart_device_names[1] = "Booth";
    }
    EXPECT_EQ(trigger("ID:001"), "error: no audio output is open for output A");
    const auto missing = qs::missing_outputs(*lock());
    EXPECT_TRUE(missing.main);
    ASSERT_EQ(missing.outputs.size(), 1u);
    EXPECT_EQ(missing.outputs[0], (std::pair<std::size_t, std::string>{1, "Booth"}));

    // Nothing there yet: nothing opens, and nothing is said for it (the opener says it once).
    testing::internal::CaptureStderr();
    EXPECT_TRUE(qs::open_missing_outputs(missing).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    host->set_devices({device("Main"), device("Booth")}, 0);
    auto opened = qs::open_missing_outputs(missing);
    ASSERT_TRUE(opened.main);
    ASSERT_EQ(opened.outputs.size(), 1u);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(qs::install_outputs(*lock(), std::move(opened)).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[quibex] audio output opened for the main mix on 'Main'\n"
              "[quibex] audio output opened for output B on 'Booth'\n");
    EXPECT_EQ(status(),
              R"({"streams":[{"label":"Main mix","device":"Main","state":"open","error":null},)"
              R"({"label":"Output B","device":"Booth","state":"open","error":null}],"silent_outputs":[],"sound_system_notice":null})");
    EXPECT_EQ(trigger("ID:001"), "ok");
    EXPECT_TRUE(qs::missing_outputs(*lock()).empty());

    // The main mix's device is changed while its stream is being opened: the stream opened for
    // the old choice is handed back, not put in place.
    lock()->main_stream.reset();
    const auto again = qs::missing_outputs(*lock());
    auto late = qs::open_missing_outputs(again);
    lock()->selected_device_name = "Booth";
    auto spare = qs::install_outputs(*lock(), std::move(late));
    EXPECT_EQ(spare.size(), 1u);
    EXPECT_FALSE(lock()->main_stream && *lock()->main_stream);
}

// The opener's thread: an output without a stream is opened within a few tries once its
// device comes, with no trigger or command in between.
TEST_F(OutputStatus, TheOpenerOpensAMissingOutputByItselfOnceItsDeviceComes) {
    host->set_devices({}, std::nullopt);
    launch(show());
    auto running = std::make_shared<std::atomic<bool>>(true);
    testing::internal::CaptureStderr();
    qs::start_output_opener(handle, running, 100ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_THAT(status(), ::testing::HasSubstr(R"("state":"missing")"));
    host->set_devices({device("Main")}, 0);
    EXPECT_TRUE(wait_until([&] { return status().find(R"("state":"open")") != std::string::npos; })) << status();
    EXPECT_EQ(trigger("ID:001"), "ok");
    running->store(false);
    std::this_thread::sleep_for(300ms);  // the thread ends
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::HasSubstr("[quibex] no audio output is open for the main mix; trying again every"));
    EXPECT_THAT(err, ::testing::HasSubstr("[quibex] audio output opened for the main mix on 'Main'"));
}

// Outputs on a multi-channel device that is not there at start (its server comes later): they
// are listed as waiting for their group, and once the device comes the group is opened without
// the lock and put in place, unless the routing changed meanwhile; then each output plays on
// its own channel pair.
TEST_F(OutputStatus, MultiChannelOutputsMissingAtStartAreOpenedWhenTheirDeviceComes) {
    host->set_devices({}, std::nullopt);
    launch_multichannel(show(), "Desk");
    EXPECT_TRUE(lock()->multichannel_groups.empty());
    EXPECT_EQ(trigger("ID:002"), "error: no audio output is open for output B");
    const auto missing = qs::missing_outputs(*lock());
    ASSERT_EQ(missing.groups.size(), 1u);
    EXPECT_EQ(missing.groups[0].device, "Desk");
    EXPECT_EQ(missing.groups[0].outputs, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));

    // Nothing there yet: nothing opens, and nothing is said for it.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(qs::open_missing_outputs(missing).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    host->set_devices({device("Main"), device("Desk", 12)}, 0);
    // Output B is moved to other channels while the group opens: the group opened for the old
    // routing is handed back, not put in place.
    auto stale = qs::open_missing_outputs(missing);
    ASSERT_EQ(stale.groups.size(), 1u);
    lock()->cart_asio_channel_offsets[1] = 4;
    auto spare = qs::install_outputs(*lock(), std::move(stale));
    EXPECT_EQ(spare.groups.size(), 1u);
    EXPECT_TRUE(lock()->multichannel_groups.empty());
    spare = {};

    lock()->cart_asio_channel_offsets[1] = 2;
    auto opened = qs::open_missing_outputs(qs::missing_outputs(*lock()));
    ASSERT_EQ(opened.groups.size(), 1u);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(qs::install_outputs(*lock(), std::move(opened)).empty());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_THAT(said, ::testing::HasSubstr("[quibex] audio output opened for output A on 'Desk'\n"));
    EXPECT_THAT(said, ::testing::HasSubstr("[quibex] audio output opened for output B on 'Desk'\n"));
    EXPECT_TRUE(qs::missing_outputs(*lock()).empty());
    EXPECT_EQ(status(),
              R"({"streams":[{"label":"Main mix","device":"Main","state":"open","error":null},)"
              R"({"label":"Multi-channel","device":"Desk","state":"open","error":null}],"silent_outputs":[],"sound_system_notice":null})");

    // Output B's clip is heard on channels 3-4 of the device, and nowhere else.
    EXPECT_EQ(trigger("ID:002"), "ok");
    const auto out = render_on("Desk", 64);
    ASSERT_EQ(out.size(), 64u * 12);
    for (std::size_t c = 0; c < 12; ++c)
        EXPECT_NEAR(out[12 * 10 + c], c == 2 || c == 3 ? 0.5f : 0.0f, 1e-4) << "channel " << c + 1;
}

// The opener's thread does the same by itself once the device comes.
TEST_F(OutputStatus, TheOpenerOpensAMultiChannelGroupByItselfOnceItsDeviceComes) {
    host->set_devices({device("Main")}, 0);
    launch_multichannel(show(), "Desk");
    auto running = std::make_shared<std::atomic<bool>>(true);
    testing::internal::CaptureStderr();
    qs::start_output_opener(handle, running, 100ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(lock()->multichannel_groups.empty());
    host->set_devices({device("Main"), device("Desk", 12)}, 0);
    EXPECT_TRUE(wait_until([&] { return !lock()->multichannel_groups.empty(); })) << status();
    EXPECT_EQ(trigger("ID:001"), "ok");
    const auto out = render_on("Desk", 64);
    ASSERT_EQ(out.size(), 64u * 12);
    EXPECT_NEAR(out[12 * 10], 0.5f, 1e-4) << "output A on channels 1-2";
    running->store(false);
    std::this_thread::sleep_for(300ms);  // the thread ends
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::HasSubstr("[quibex] no audio output is open for output B; trying again every"));
    EXPECT_THAT(err, ::testing::HasSubstr("[quibex] audio output opened for output B on 'Desk'"));
}

}  // namespace
}  // namespace commandtest
