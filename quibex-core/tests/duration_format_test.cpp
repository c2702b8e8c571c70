/*
 * Checks the text made from a millisecond count at three resolutions, and the data folder derived
 * from HOME. The duration tests compare whole strings from literal inputs. The folder test changes
 * the process environment, so its fixture saves HOME before the test body and restores it
 * afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "quibex_core/constants.hpp"
#include "quibex_core/duration_format.hpp"

using quibex_core::format_duration_millis_with_resolution;
using quibex_core::global_settings::TimeDisplayResolution;

namespace {

TEST(DurationFormat, ThreeResolutions) {
    struct Case {
        std::uint64_t ms;
        const char* millis;
        const char* hundredths;
        const char* tenths;
    };
    // Digits are cut off, not rounded: 59999 gives "00:59.99" and "00:59.9", so the minute never
    // carries early. Minutes are not split into hours and grow past two digits. For the largest
    // value, 307445734561825 whole minutes leave 51615 ms, hence "51.615".
    const Case cases[] = {
        {0, "00:00.000", "00:00.00", "00:00.0"},
        {999, "00:00.999", "00:00.99", "00:00.9"},
        {1005, "00:01.005", "00:01.00", "00:01.0"},
        {59999, "00:59.999", "00:59.99", "00:59.9"},
        {60000, "01:00.000", "01:00.00", "01:00.0"},
        {3600000, "60:00.000", "60:00.00", "60:00.0"},
        {6000000, "100:00.000", "100:00.00", "100:00.0"},
        {62 * 60000 + 3456, "62:03.456", "62:03.45", "62:03.4"},
        {7500000, "125:00.000", "125:00.00", "125:00.0"},
        {18446744073709551615ULL, "307445734561825:51.615", "307445734561825:51.61", "307445734561825:51.6"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_duration_millis_with_resolution(c.ms, TimeDisplayResolution::Milliseconds), c.millis);
        EXPECT_EQ(format_duration_millis_with_resolution(c.ms, TimeDisplayResolution::Hundredths), c.hundredths);
        EXPECT_EQ(format_duration_millis_with_resolution(c.ms, TimeDisplayResolution::Tenths), c.tenths);
    }
}

TEST(DurationFormat, RawResolutionValues) {
    EXPECT_EQ(format_duration_millis_with_resolution(1005, std::uint8_t{0}), "00:01.005");
    EXPECT_EQ(format_duration_millis_with_resolution(1005, std::uint8_t{1}), "00:01.00");
    // Raw 0 and 1 select milliseconds and hundredths; the larger values tried here fall back to
    // tenths.
    for (unsigned v : {2u, 3u, 200u, 255u}) {
        EXPECT_EQ(format_duration_millis_with_resolution(1999, static_cast<std::uint8_t>(v)), "00:01.9") << v;
    }
    EXPECT_EQ(format_duration_millis_with_resolution(1999, static_cast<TimeDisplayResolution>(7)), "00:01.9");
}

// Sets HOME for one test and puts the old value back afterwards.
class HomeEnv : public ::testing::Test {
protected:
    void SetUp() override {
        // The text is copied because a later setenv may invalidate the pointer from getenv. An
        // empty saved_ means HOME was unset, which differs from HOME set to "".
        if (const char* h = std::getenv("HOME")) saved_ = h;
    }
    void TearDown() override {
        if (saved_) setenv("HOME", saved_->c_str(), 1);
        else unsetenv("HOME");
    }
    std::optional<std::string> saved_;
};

TEST_F(HomeEnv, DefaultAppDataDir) {
    using quibex_core::constants::default_app_data_dir;
    struct Case {
        const char* home;  // null: unset
        const char* want;
    };
    const Case cases[] = {
        {"/home/ana", "/home/ana/Documents/Quibex"},
        {"/home/ana/", "/home/ana/Documents/Quibex"},
        {"/", "/Documents/Quibex"},
        {"", "Documents/Quibex"},
        {"rel", "rel/Documents/Quibex"},
        {"/home/\xff", "Quibex"},  // not UTF-8
        {nullptr, "Quibex"},
    };
    for (const auto& c : cases) {
        if (c.home) setenv("HOME", c.home, 1);
        else unsetenv("HOME");
        // native() compares the exact text, so a doubled separator after "/home/ana/" would show;
        // path equality would hide it.
        EXPECT_EQ(default_app_data_dir().native(), c.want) << (c.home ? c.home : "(unset)");
    }
}

}  // namespace
