#pragma once

// The show the sound-server tests open, with the default settings, written into a test's own
// HOME: slot 1 plays a 30 s stereo tone at half level, slot 2 a 5 s one at 0.3 (on output B,
// routed to `b_device`, when one is named); with `ganged`, both are gang GNG:001.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_fixtures.hpp"
#include "program_runner.hpp"
#include "quibex_core/database/app_database.hpp"

namespace tone_show {

constexpr float kLongLevel = 0.5f;   // slot 1: a long tone
constexpr float kShortLevel = 0.3f;  // slot 2: a short one

inline void write(const std::filesystem::path& home, const std::optional<std::string>& b_device = std::nullopt,
                  bool ganged = false) {
    const std::filesystem::path folder = home / "Documents" / "Quibex";
    std::filesystem::create_directories(folder);
    auto tone = [&](const char* name, double hz, float level, double secs) {
        const uint32_t rate = 22050;
        const std::string path = (home / name).string();
        audio_fixtures::write_wav_f32(path, 2, rate, audio_fixtures::sine(size_t(secs * rate), 2, rate, hz, level));
        return path;
    };
    quibex_core::button::SessionData session;
    quibex_core::button::ButtonData a, b;
    a.name = "Long";
    a.file_path = tone("long.wav", 440.0, kLongLevel, 30.0);
    b.name = "Short";
    b.file_path = tone("short.wav", 660.0, kShortLevel, 5.0);
    if (b_device) b.output_letter = 1;
    if (ganged) {
        a.gang_id = b.gang_id = "GNG:001";
        quibex_core::button::GangData gang;
        gang.id = "GNG:001";
        gang.name = "Both";
        session.gangs = {gang};
    }
    session.buttons = {a, b};
    auto opened = quibex_core::database::AppDatabase::open_with_recovery(folder / "quibex.db");
    ASSERT_TRUE(opened.ok()) << opened.error;
    if (b_device) {
        auto gs = opened.db->load_global_settings();
        gs.cart_device_names = {std::nullopt, *b_device};
        ASSERT_TRUE(opened.db->save_global_settings(gs).ok());
    }
    auto id = opened.db->create_project("Show");
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(opened.db->set_active_project_id(id.value()).ok());
    ASSERT_TRUE(opened.db->save_project(id.value(), session).ok());
}

// Waits (polling) until `done` holds, or `bound` has passed; whether it holds.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A test's own HOME, and the program started in it against a sound server of the test's.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's own JACK clients write to a server that has ended, as the program does.
        ::signal(SIGPIPE, SIG_IGN);
        home_ = std::filesystem::temp_directory_path() /
                ("quibex_audio_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(home_);
        std::filesystem::create_directories(home_);
    }
    void TearDown() override {
        program_.reset();
        std::filesystem::remove_all(home_);
    }

    // Starts the program with the sound system's environment and waits until it serves (the
    // sanitized program on two cores shared with busy processes can take a minute and more to
    // come up: the waits are ceilings for a program that never serves).
    void start(const std::vector<std::string>& env) {
        using namespace std::chrono_literals;
        program_ = std::make_unique<programtest::Program>(home_, env);
        web_ = program_->listening_port("[quibex-web-api] listening on http://", 150s);
        ASSERT_GT(web_, 0) << program_->err();
        ASSERT_TRUE(program_->wait_for_stderr("[quibex] UI: http://127.0.0.1:", 150s)) << program_->err();
        bridge_ = programtest::bridge_of(program_->err());
    }

    // POST to the HTTP API; the answer's body ("" when none came within `limit`).
    std::string api(const std::string& target, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto r = testhttp::exchange(static_cast<std::uint16_t>(web_), "POST", target, {}, {}, limit);
        return r ? r->body : std::string();
    }

    std::filesystem::path home_;
    std::unique_ptr<programtest::Program> program_;
    int web_ = 0;
    programtest::BridgeAddress bridge_;
};

}  // namespace tone_show
