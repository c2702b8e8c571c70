#pragma once

// The show the sound-server tests open, with the default settings, written into a test's own
// HOME: slot 1 plays a 30 s stereo tone at half level, slot 2 a 5 s one at 0.3 (on output B,
// routed to `b_device`, when one is named).

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "audio_fixtures.hpp"
#include "quibex_core/database/app_database.hpp"

namespace tone_show {

constexpr float kLongLevel = 0.5f;   // slot 1: a long tone
constexpr float kShortLevel = 0.3f;  // slot 2: a short one

inline void write(const std::filesystem::path& home, const std::optional<std::string>& b_device = std::nullopt) {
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

}  // namespace tone_show
