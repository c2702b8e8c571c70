/*
 * Two tables check which form of a stored layout is used and how a page index is kept in range.
 * The first runs a chain: the setting text becomes a mode, mode and monitor shape give portrait or
 * not, and that answer turns the stored layout into the expected one.
 */
#include "velko_quibex/app/orientation.hpp"

#include <gtest/gtest.h>

using namespace velko_quibex::app;
using quibex_core::layout::Layout;

namespace {

TEST(Orientation, SettingAndMonitorChooseTheForm) {
    struct Case {
        const char* setting;
        int width, height;
        Layout stored, expected;
    };
    // Each row except Custom stores the opposite form to the one expected, so returning the stored
    // layout unchanged would fail. Custom stays as it is even under Portrait.
    const std::vector<Case> cases = {
        {"Auto", 1080, 1920, Layout::Desktop, Layout::DesktopPortrait},
        {"Auto", 1920, 1080, Layout::DesktopPortrait, Layout::Desktop},
        {"Auto", 1920, 1920, Layout::StreamDeckXLPortrait, Layout::StreamDeckXL},  // square is landscape
        {"Landscape", 1080, 1920, Layout::StreamDeckMiniPortrait, Layout::StreamDeckMini},
        {"Portrait", 1920, 1080, Layout::Desktop43, Layout::Desktop43Portrait},
        {"Portrait", 1920, 1080, Layout::Custom, Layout::Custom},
        {"portrait", 1920, 1080, Layout::StreamDeckPlusPortrait, Layout::StreamDeckPlus},  // wrong case: Auto
        {"Portrait", 1920, 1080, Layout::StreamDeckStandard, Layout::StreamDeckStandardPortrait},
    };
    for (const auto& c : cases) {
        const auto mode = parse_orientation(c.setting);
        EXPECT_EQ(oriented_layout(c.stored, wants_portrait(mode, is_portrait(c.width, c.height))), c.expected)
            << c.setting << " " << c.width << "x" << c.height;
    }
    EXPECT_EQ(orientation_name(parse_orientation("portrait")), "Auto");
}

TEST(Orientation, PageStaysWithinTheLayout) {
    struct Case {
        std::size_t page, slots, per_page, expected;
    };
    // Pages count from zero and a part-filled page counts: 40 slots at 6 per page make 7 pages, so
    // page 16 drops to 6.
    const std::vector<Case> cases = {
        {4, 100, 24, 4},   // Desktop43 to its portrait twin: 5 pages either way
        {16, 40, 6, 6},    // StreamDeckMini: 7 pages
        {3, 0, 18, 0},     // no slots still make one page
        {2, 32, 32, 0},    // Custom 8 x 4
        {1, 19, 18, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(clamp_page(c.page, c.slots, c.per_page), c.expected);
}

}  // namespace
