#pragma once

// What the recovery tests share: a show's settings and data folder, and a damaged file opened
// with the notice it gives, read against the notice's shape.

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>

#include "database_fixtures.hpp"

namespace dbtest {

using quibex_core::global_settings::GlobalSettings;

// Settings that differ from the defaults in several fields, with the data folder in use (the
// settings keep a copy of it, as every save of the show writes it there).
inline GlobalSettings show_settings(const fs::path& data_dir) {
    GlobalSettings s;
    s.enable_main_mix_output = true;
    s.main_mix_device_name = "Desk";
    s.cart_device_names[1] = "Stage left";
    s.dark_mode = false;
    s.osc_port = 9100;
    s.time_display_resolution = quibex_core::global_settings::TimeDisplayResolution::Tenths;
    s.app_data_dir = data_dir.string();
    return quibex_core::global_settings::normalized(s);
}

// Stores the settings above and a data folder of the show's own, `dir`/data.
inline void store_settings_and_folder(AppDatabase& db, const fs::path& dir) {
    EXPECT_TRUE(db.set_app_data_dir(dir / "data").ok());
    EXPECT_TRUE(db.save_global_settings(show_settings(dir / "data")).ok());
}

struct Recovered {
    AppDatabase db;
    std::string notice;
    std::string log;
};

inline Recovered open_recovering(const fs::path& file) {
    testing::internal::CaptureStderr();
    auto r = AppDatabase::open_with_recovery(file);
    std::string log = testing::internal::GetCapturedStderr();
    if (!r.ok()) throw std::runtime_error("open failed: " + r.error);
    if (!r.recovery_notice) throw std::runtime_error("no recovery notice");
    return {std::move(*r.db), *r.recovery_notice, log};
}

// Groups: the summary, the count, the unreadable slots, the projects not restored, the projects
// kept under a name of their own, the application's rows that were reset, the backup.
inline const std::regex kNotice(
    R"(Database was corrupted \((.+)\)\. (\d+) projects? recovered\.)"
    R"((?: Slots that could not be read: ([^.]+)\.)?(?: Could not restore: ([^.]+)\.)?)"
    R"((?: (?:A project's name and settings|The names and settings of \d+ projects) could not be read; )"
    R"((?:its|their) slots are kept in ([^.]+)\.)?)"
    R"(((?: The settings could not be read and were reset\.)?(?: Some settings could not be read and were reset\.)?)"
    R"((?: The data folder could not be read and was reset to the default folder\.)?))"
    R"( Backup saved at (.+)\.)");

inline constexpr const char* kSettingsReset = " The settings could not be read and were reset.";
inline constexpr const char* kSomeSettingsReset = " Some settings could not be read and were reset.";
inline constexpr const char* kFolderReset = " The data folder could not be read and was reset to the default folder.";

}  // namespace dbtest
