/*
 * Checks the fixed grid layouts and the user-defined CustomLayout, including its JSON form. The
 * layout tests tie together the enum values, their order in kAllLayouts, their names and their
 * grid shapes, then show when a custom layout's own size replaces the fixed shape. The
 * CustomLayout tests separate two ways in: create() limits the size, while from_json keeps the
 * numbers it reads. Failed reads go through read_error, so the exact message and column can be
 * compared as text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quibex_core/layout.hpp"

using namespace quibex_core;
using quibex_json::from_json;
using quibex_json::to_json;
using layout::CustomLayout;
using layout::GridShape;
using layout::Layout;

namespace {

// Gives the message of the JsonError, or "no error" when the text parses, so input accepted by
// mistake shows up as a plain string mismatch. Other exception types are not caught here.
std::string read_error(std::string_view text) {
    try {
        from_json<CustomLayout>(text);
    } catch (const quibex_json::JsonError& e) {
        return e.what();
    }
    return "no error";
}

TEST(Layout, TextNamesAndShapes) {
    struct Case {
        Layout layout;
        const char* name;
        std::size_t cols, rows, slots;
    };
    const Case cases[] = {
        {Layout::Desktop, "Desktop", 6, 3, 18},
        {Layout::Desktop43, "Desktop43", 6, 4, 24},
        {Layout::DesktopPortrait, "DesktopPortrait", 3, 6, 18},
        {Layout::Desktop43Portrait, "Desktop43Portrait", 4, 6, 24},
        {Layout::Custom, "Custom", 6, 3, 18},  // the fixed stand-in for a custom grid
        {Layout::StreamDeckXL, "StreamDeckXL", 8, 4, 32},
        {Layout::StreamDeckXLPortrait, "StreamDeckXLPortrait", 4, 8, 32},
        {Layout::StreamDeckStandard, "StreamDeckStandard", 5, 3, 15},
        {Layout::StreamDeckStandardPortrait, "StreamDeckStandardPortrait", 3, 5, 15},
        {Layout::StreamDeckMini, "StreamDeckMini", 3, 2, 6},
        {Layout::StreamDeckMiniPortrait, "StreamDeckMiniPortrait", 2, 3, 6},
        {Layout::StreamDeckPlus, "StreamDeckPlus", 2, 4, 8},
        {Layout::StreamDeckPlusPortrait, "StreamDeckPlusPortrait", 4, 2, 8},
    };
    // Must stop the test on a mismatch, because the loop uses the same index for both arrays. A
    // layout added to kAllLayouts without a row here fails at this point.
    ASSERT_EQ(std::size(cases), layout::kAllLayouts.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // Row order matters: the enum value, the position in kAllLayouts and the row index must
        // all agree.
        EXPECT_EQ(static_cast<std::size_t>(c.layout), i);
        EXPECT_EQ(layout::kAllLayouts[i], c.layout);
        EXPECT_EQ(layout::layout_name(c.layout), c.name);
        EXPECT_EQ(layout::layout_from_string(c.name), c.layout);
        GridShape g = layout::fixed_grid_shape(c.layout);
        EXPECT_EQ(g, (GridShape{c.cols, c.rows})) << c.name;
        EXPECT_EQ(g.slots_per_page(), c.slots) << c.name;
    }
}

TEST(Layout, FromStringIsExact) {
    for (const char* text : {"desktop43", "Desktop43 ", " Desktop43", "Desktop 4:3", "", "DESKTOP", "Desk", "custom"}) {
        EXPECT_EQ(layout::layout_from_string(text), std::nullopt) << '"' << text << '"';
    }
    EXPECT_EQ(layout::layout_from_string("Custom"), Layout::Custom);
    // The explicit length 8 keeps the trailing NUL in the view after the seven letters of
    // "Desktop". Without it the view would end at the NUL and match.
    EXPECT_EQ(layout::layout_from_string(std::string_view("Desktop\0", 8)), std::nullopt);
}

TEST(Layout, CustomShapeComesFromTheLayoutInUse) {
    CustomLayout wide{"Wide", 10, 2};
    EXPECT_EQ(layout::grid_shape(Layout::Custom, wide), (GridShape{10, 2}));
    EXPECT_EQ(layout::grid_shape(Layout::Custom, wide).slots_per_page(), 20u);
    // A fixed layout ignores the custom one passed with it: 3 x 2 here, not 10 x 2.
    EXPECT_EQ(layout::grid_shape(Layout::StreamDeckMini, wide), (GridShape{3, 2}));
    // A read layout keeps 0 x 0; a page still holds one slot, so paging never divides by 0.
    EXPECT_EQ(layout::grid_shape(Layout::Custom, CustomLayout{"z", 0, 0}).slots_per_page(), 1u);
}

TEST(CustomLayout, CreateClamps) {
    struct Case {
        std::size_t cols, rows;
        std::uint64_t want_cols, want_rows;
    };
    // Each side is limited to 1 through 12 on its own, so 13 x 100 becomes 12 x 12 and SIZE_MAX x
    // 0 becomes 12 x 1.
    const Case cases[] = {{0, 0, 1, 1}, {13, 100, 12, 12}, {12, 1, 12, 1}, {5, 7, 5, 7}, {SIZE_MAX, 0, 12, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(CustomLayout::create("Custom", c.cols, c.rows), (CustomLayout{"Custom", c.want_cols, c.want_rows}))
            << c.cols << "x" << c.rows;
    }
}

TEST(CustomLayout, JsonForms) {
    CustomLayout wide = from_json<CustomLayout>(R"({"name":"Wide","cols":10,"rows":2})");
    EXPECT_EQ(wide, (CustomLayout{"Wide", 10, 2}));
    EXPECT_EQ(to_json(wide), R"({"name":"Wide","cols":10,"rows":2})");
    EXPECT_EQ(from_json<CustomLayout>(to_json(wide)), wide);
    // The qualifier is needed because plain Layout names the grid enum in this file.
    EXPECT_EQ(to_json(wide, quibex_json::Layout::Pretty), "{\n  \"name\": \"Wide\",\n  \"cols\": 10,\n  \"rows\": 2\n}");
    // Key order does not matter and nothing is clamped on reading.
    EXPECT_EQ(from_json<CustomLayout>(R"({"cols":0,"rows":0,"name":"Z","note":[1]})"), (CustomLayout{"Z", 0, 0}));
    // The array form has no keys, so its values are taken by position: name, cols, rows.
    EXPECT_EQ(from_json<CustomLayout>(R"(["Wide",10,2])"), wide);

    std::vector<CustomLayout> list{wide, CustomLayout::create("Custom", 4, 4)};
    EXPECT_EQ(to_json(list), R"([{"name":"Wide","cols":10,"rows":2},{"name":"Custom","cols":4,"rows":4}])");
    EXPECT_EQ(to_json(std::vector<CustomLayout>{}), "[]");
    EXPECT_EQ(from_json<std::vector<CustomLayout>>(to_json(list, quibex_json::Layout::Pretty)), list);
    // One incomplete element makes the whole list fail; the valid first element is not returned
    // alone.
    EXPECT_THROW(from_json<std::vector<CustomLayout>>(R"([{"name":"a","cols":1,"rows":1},{"name":"b"}])"),
                 quibex_json::JsonError);
}

TEST(CustomLayout, ReaderErrors) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Columns count from 1 and point at the last character read. In the first case that is the
    // closing brace, character 25; for a duplicate key it is the closing quote of the second
    // "name", character 18; for -1 it is the digit, character 21. With several fields missing, as
    // in {"rows":1}, only name is reported.
    const Case cases[] = {
        {R"({"name":"Wide","cols":10})", "missing field `rows` at line 1 column 25"},
        {R"({"rows":1})", "missing field `name` at line 1 column 10"},
        {R"({"name":"a","name":"b","cols":1,"rows":1})", "duplicate field `name` at line 1 column 18"},
        {R"({"name":"a","cols":-1,"rows":1})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
        {R"({"name":"a","cols":2.5,"rows":1})", "invalid type: floating point `2.5`, expected u64 at line 1 column 22"},
        {R"({"name":"a","cols":"2","rows":1})", "invalid type: string \"2\", expected u64 at line 1 column 22"},
        {R"(["Wide",10])", "invalid length 2, expected struct CustomLayout with 3 elements at line 1 column 11"},
        {R"(["Wide",10,2,0])", "invalid length 4, expected struct CustomLayout with 3 elements at line 1 column 15"},
        {"7", "invalid type: integer `7`, expected struct CustomLayout at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

}  // namespace
