// Whether the show can be heard: the snapshot's list of device streams and silent outputs, and
// a remote trigger that answers an error, not a start, when its clip has no output to play on.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "command_fixture.hpp"
#include "quibex_core/audio_backend/null_host.hpp"
#include "velko_quibex/commands/output_status.hpp"

namespace commandtest {
namespace {

using quibex_core::audio_backend::NullDeviceScript;
using quibex_core::audio_backend::NullHost;

NullDeviceScript device(const std::string& name) {
    NullDeviceScript d;
    d.name = name;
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
};

TEST_F(OutputStatus, WithoutAnyDeviceTheStatusNamesTheMissingOutputAndTriggersSaySo) {
    host->set_devices({}, std::nullopt);
    launch(show());
    EXPECT_EQ(status(),
              R"({"streams":[{"label":"Main mix","device":"System default","state":"missing","error":null}],)"
              R"("silent_outputs":["A","B","C","D","E","F"]})");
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
              R"("silent_outputs":["A","C","D","E","F"]})");
    EXPECT_EQ(trigger("ID:002"), "ok");
    EXPECT_EQ(playing(1), 1u);
    EXPECT_EQ(trigger("ID:001"), "error: no audio output is open for output A");
    EXPECT_EQ(trigger("ID:002"), "ok") << "stopping what plays needs no output";
}

TEST_F(OutputStatus, AFailingMainMixIsShownWithItsErrorAndSilencesTheOutputsUntilItIsBack) {
    launch(show());
    EXPECT_EQ(status(), R"({"streams":[{"label":"Main mix","device":"Main","state":"open","error":null}],"silent_outputs":[]})");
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
              R"("error":"audio write error, Invalid argument."}],"silent_outputs":["A","B","C","D","E","F"]})");
    EXPECT_EQ(trigger("ID:002"), "ok") << "a stream being reopened still takes the clip";

    // The server is back: the stream is opened again and every output is heard.
    host->set_build_failure(std::nullopt);
    const auto back = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (status().find("failing") != std::string::npos && std::chrono::steady_clock::now() < back)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(status(), R"({"streams":[{"label":"Main mix","device":"Main","state":"open","error":null}],"silent_outputs":[]})");
}

}  // namespace
}  // namespace commandtest
