// The periodic checks, one tick at a time: the missing-media alert once per project visit,
// the latest no-output slot, and the 3 s status record.
#include "velko_quibex/app/polls.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "state_fixtures.hpp"

namespace {

namespace app = velko_quibex::app;
namespace cmd = velko_quibex::commands;
namespace qs = quibex_core::state;
namespace qb = quibex_core::button;
using namespace std::chrono_literals;
using quibex_json::Value;

struct AlertsFixture {
    velko_quibex::bridge::EventHub hub;
    velko_quibex::bridge::EventHub::Cursor cursor = hub.subscribe();
    app::Alerts alerts{hub};

    // The events pushed since the last call, as "name payload".
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (auto& m : hub.wait(cursor, 0ms)) {
            if (m.event != "event") continue;
            const Value v = Value::parse(m.data);
            out.push_back(v.find("name")->as_string() + " " + v.find("payload")->dump());
        }
        return out;
    }
};

const std::vector<std::string> RAISED{"missing_media_alert {}"};
const std::vector<std::string> NOTHING{};

TEST(MissingMediaAlert, OpensOncePerProjectVisit) {
    AlertsFixture f;
    int asked = 0;
    bool missing = true;
    auto has_missing = [&] {
        ++asked;
        return missing;
    };
    // Project 1 misses media: raised at the first tick, then not again during the visit,
    // neither while open nor after the operator closed it.
    f.alerts.missing_media_tick(1, has_missing);
    EXPECT_EQ(f.events(), RAISED);
    f.alerts.missing_media_tick(1, has_missing);
    f.alerts.close_missing_media();
    f.alerts.missing_media_tick(1, has_missing);
    EXPECT_EQ(f.events(), NOTHING);
    EXPECT_EQ(asked, 1);
    // Another project whose media are present raises nothing; back to project 1 raises again.
    missing = false;
    f.alerts.missing_media_tick(2, has_missing);
    EXPECT_EQ(f.events(), NOTHING);
    missing = true;
    f.alerts.missing_media_tick(1, has_missing);
    EXPECT_EQ(f.events(), RAISED);
    EXPECT_EQ(f.alerts.current().dump(), R"({"patch_mode_alert_slot":null,"show_missing_media_alert":true})");
}

TEST(MissingMediaAlert, StaysArmedUntilSomethingIsMissing) {
    AlertsFixture f;
    bool missing = false;
    auto has_missing = [&] { return missing; };
    for (int i = 0; i < 3; ++i) f.alerts.missing_media_tick(7, has_missing);
    EXPECT_EQ(f.events(), NOTHING);
    // A file found missing later by the refresh raises the alert at the next tick.
    missing = true;
    f.alerts.missing_media_tick(7, has_missing);
    EXPECT_EQ(f.events(), RAISED);
}

TEST(MissingMediaAlert, ASwitchWhileTheAlertIsOpenWaitsForItsClose) {
    AlertsFixture f;
    auto has_missing = [] { return true; };
    f.alerts.missing_media_tick(1, has_missing);
    EXPECT_EQ(f.events(), RAISED);
    // Project 2 also misses media, but the alert for project 1 still shows.
    f.alerts.missing_media_tick(2, has_missing);
    EXPECT_EQ(f.events(), NOTHING);
    f.alerts.close_missing_media();
    f.alerts.missing_media_tick(2, has_missing);
    EXPECT_EQ(f.events(), RAISED);
}

TEST(NoOutputAlert, TheLatestSlotWinsAndACloseForgetsIt) {
    AlertsFixture f;
    f.alerts.no_output_tick(std::nullopt);
    EXPECT_EQ(f.events(), NOTHING);
    f.alerts.no_output_tick(3);
    f.alerts.no_output_tick(0);
    EXPECT_EQ(f.events(), (std::vector<std::string>{R"(no_output_alert {"slot":3})", R"(no_output_alert {"slot":0})"}));
    EXPECT_EQ(f.alerts.current().dump(), R"({"patch_mode_alert_slot":0,"show_missing_media_alert":false})");
    f.alerts.close_no_output();
    EXPECT_EQ(f.alerts.current().dump(), R"({"patch_mode_alert_slot":null,"show_missing_media_alert":false})");
}

TEST(AlertCommands, TheUiReadsAndClosesThePair) {
    AlertsFixture f;
    cmd::Registry registry;
    app::register_alert_commands(registry, f.alerts);
    f.alerts.no_output_tick(5);
    f.alerts.missing_media_tick(1, [] { return true; });
    auto call = [&](const char* name) { return std::get<Value>(registry.call(name, Value::object())).dump(); };
    EXPECT_EQ(call("get_alerts"), R"({"patch_mode_alert_slot":5,"show_missing_media_alert":true})");
    call("close_missing_media_alert");
    call("close_patch_mode_alert");
    EXPECT_EQ(call("get_alerts"), R"({"patch_mode_alert_slot":null,"show_missing_media_alert":false})");
}

TEST(DeviceNames, ReadFromTheDeviceConfiguration) {
    const auto n = app::device_names_of(
        Value::parse(R"({"cart_device_names":[null,"Booth",null],"selected_device_name":"Desk","mode":"device_per_output"})"));
    EXPECT_EQ(n.main, std::optional<std::string>("Desk"));
    EXPECT_EQ(n.outputs, (std::vector<std::optional<std::string>>{std::nullopt, "Booth", std::nullopt}));
    const auto none = app::device_names_of(Value::parse(R"({"selected_device_name":null})"));
    EXPECT_FALSE(none.main);
    EXPECT_TRUE(none.outputs.empty());
}

class PollsOnShow : public statetest::ShowFixture {
protected:
    void launch(const qb::SessionData& session) {
        start(session);
        handle = qs::StateHandle(std::move(state));
    }
    ~PollsOnShow() override {
        if (handle) handle.lock()->session_finalized = true;
    }
    qs::StateHandle handle;
};

TEST_F(PollsOnShow, MissingMediaOfTheActiveProjectRaisesTheAlert) {
    const std::string path = clip("a.wav", 0.5f, 0.1);
    launch(project_with({path}));
    AlertsFixture f;
    handle.lock()->missing_media.clear();
    app::missing_media_pass(handle, f.alerts);
    EXPECT_EQ(f.events(), NOTHING);
    handle.lock()->missing_media.insert(path);
    app::missing_media_pass(handle, f.alerts);
    EXPECT_EQ(f.events(), RAISED);
}

TEST_F(PollsOnShow, OnlyTheLastNoOutputSlotBetweenTwoTicksReachesTheUi) {
    launch(project_with({}));
    AlertsFixture f;
    handle.lock()->pending_no_output_alert = 2;
    handle.lock()->pending_no_output_alert = 6;
    app::no_output_pass(handle, f.alerts);
    app::no_output_pass(handle, f.alerts);
    EXPECT_EQ(f.events(), (std::vector<std::string>{R"(no_output_alert {"slot":6})"}));
    EXPECT_FALSE(handle.lock()->pending_no_output_alert);
}

// A show at rest is looked at by both checks several times a second: the looks must not count
// as holds of the show, or the engine pass would wake for each of them and the API's readers
// would build their answers anew.
TEST_F(PollsOnShow, ChecksThatFindNothingDoNotCountAsHoldingTheShow) {
    const std::string path = clip("a.wav", 0.5f, 0.1);
    launch(project_with({path}));
    AlertsFixture f;
    handle.lock()->missing_media.clear();
    const std::uint64_t before = handle.lock_count();
    for (int i = 0; i < 3; ++i) {
        app::missing_media_pass(handle, f.alerts);
        app::no_output_pass(handle, f.alerts);
    }
    EXPECT_EQ(handle.lock_count(), before);
    EXPECT_EQ(f.events(), NOTHING);
}

TEST_F(PollsOnShow, StatusRecordCarriesEveryCheckAndAFailedJobCountsAsItsEmptyResult) {
    launch(project_with({}));
    {
        auto g = handle.lock();
        g->selected_device_name = "Desk";
        g->cart_device_names = {std::nullopt, std::string("Booth")};
    }
    std::optional<std::string> seen_main;
    std::vector<std::optional<std::string>> seen_outputs;
    app::StatusChecks answering(
        [] { return std::vector<cmd::MissingDevice>{{"Audio Output", "Desk"}}; },
        [&](const std::optional<std::string>& main, const std::vector<std::optional<std::string>>& outputs) {
            seen_main = main;
            seen_outputs = outputs;
            return true;
        });
    const Value ok = app::status_cycle(handle, answering);
    EXPECT_EQ(seen_main, std::optional<std::string>("Desk"));
    EXPECT_EQ(seen_outputs, (std::vector<std::optional<std::string>>{std::nullopt, "Booth"}));
    EXPECT_EQ(ok.find("streamdeck_connected")->dump(), "false");
    EXPECT_EQ(ok.find("streamdeck_app_running")->dump(), "false");
    EXPECT_EQ(ok.find("volume_warning")->dump(), "true");
    EXPECT_EQ(ok.find("missing_devices")->dump(), R"([{"label":"Audio Output","name":"Desk"}])");
    EXPECT_EQ(ok.find("ai_split_status")->dump(), cmd::get_ai_split_status(handle).dump());
    EXPECT_EQ(ok.find("conversion_status")->dump(), cmd::get_conversion_status(handle).dump());

    testing::internal::CaptureStderr();
    app::StatusChecks failing([]() -> std::vector<cmd::MissingDevice> { throw std::runtime_error("no host"); },
                              [](const std::optional<std::string>&, const std::vector<std::optional<std::string>>&) -> bool {
                                  throw std::runtime_error("no server");
                              });
    const Value failed = app::status_cycle(handle, failing);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed.find("volume_warning")->dump(), "false");
    EXPECT_EQ(failed.find("missing_devices")->dump(), "[]");
    EXPECT_NE(err.find("[quibex] missing-device check failed: no host"), std::string::npos) << err;
}

// A check that never answers (a device listing stuck in the sound system's library) holds a
// cycle up for the check's limit once: the cycle then goes on with the check's last answer,
// says so in one line, and later cycles neither wait for it nor start it again.
TEST_F(PollsOnShow, AStuckCheckIsLeftRunningAndItsLastAnswerServed) {
    launch(project_with({}));
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto calls = std::make_shared<std::atomic<int>>(0);
    app::StatusChecks checks(
        [calls, released] {
            // The first call answers; the second hangs until the test ends.
            if (calls->fetch_add(1) > 0) released.wait();
            return std::vector<cmd::MissingDevice>{{"MIDI Device", "Keys"}};
        },
        [](const std::optional<std::string>&, const std::vector<std::optional<std::string>>&) { return false; }, 3s);
    const std::string missing = R"([{"label":"MIDI Device","name":"Keys"}])";
    EXPECT_EQ(app::status_cycle(handle, checks).find("missing_devices")->dump(), missing);

    testing::internal::CaptureStderr();
    std::vector<std::chrono::steady_clock::duration> took;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const Value v = app::status_cycle(handle, checks);
        took.push_back(std::chrono::steady_clock::now() - t0);
        EXPECT_EQ(v.find("missing_devices")->dump(), missing) << "the last answer, cycle " << i;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Waiting the check's limit again would take 3 s; far less is a ceiling, not a speed goal.
    EXPECT_GE(took[0], 3s) << "the check's limit is waited once";
    EXPECT_LT(took[0], 60s) << "bounded by the check's limit";
    EXPECT_LT(took[1], 3s) << "a stuck check is not waited for again";
    EXPECT_LT(took[2], 3s);
    EXPECT_EQ(calls->load(), 2) << "nor started again while it hangs";
    const std::string line = "[quibex] the missing-device check did not answer within 3 s; the call is left running";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line), err.rfind(line)) << "said once: " << err;
    EXPECT_NE(err.find("its last answer is used meanwhile"), std::string::npos) << err;
    EXPECT_EQ(quibex_core::audio_backend::abandoned_device_calls(), 1u);

    // Once it ends, it answers the next cycle again.
    release->set_value();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (quibex_core::audio_backend::abandoned_device_calls() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(quibex_core::audio_backend::abandoned_device_calls(), 0u);
    EXPECT_EQ(app::status_cycle(handle, checks).find("missing_devices")->dump(), missing);
    EXPECT_EQ(calls->load(), 3);
}

}  // namespace
