// The older cart software's packages through the command registry: the summary the import
// dialog shows, the import into a new project (playing slots, Stop All buttons), the errors,
// and the picker.
#include <gtest/gtest.h>

#include <fstream>

#include "command_fixture.hpp"
#include "spoton_fixtures.hpp"
#include "velko_quibex/commands/spoton_commands.hpp"

namespace {

using namespace commandtest;
using namespace spoton_fixtures;
namespace fs = std::filesystem;

// Both command tests read the one small package built here, so the slot numbers and counts they
// expect come from write_package. A test first opens a project with launch(), then sends a command
// with its arguments as JSON text, and checks either the returned value or the state under the
// lock.
class SpotonCommands : public CommandFixture {
protected:
    // Slot 1 is left out, so four carts span five slots. Each cart stands for one case: 0 has a
    // loop, 2 is short audio with an ordinary title, 3 has the stop title in lower case with
    // leading spaces and no audio bytes of its own, 4 is not an audio file.
    std::string write_package(const std::string& name) {
        auto titled = [](std::string title, std::uint8_t loops = 0) {
            Cart c;
            c.title = std::move(title);
            c.loops = loops;
            c.signature = false;
            return c.bytes();
        };
        Bytes b = package({
            {0, "C:\\show\\bed.wav", wav(24000, 8000), titled("Bed", 1)},
            {2, "C:\\show\\hush.wav", wav(4800, 10), titled("Hush")},
            {3, "C:\\show\\bed.wav", {}, titled("  stop all")},
            {4, "C:\\notes.txt", Bytes(4, 'x'), titled("Notes")},
        });
        fs::path p = dir.path() / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a command opens the path.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                 static_cast<std::streamsize>(b.size()));
        return p.string();
    }
    // dump() adds the quotes and the JSON escapes, so a path can be pasted straight into argument
    // text.
    static std::string quoted(const std::string& s) { return Value(s).dump(); }
};

TEST_F(SpotonCommands, SummaryCountsTheCarts) {
    launch(project_with({}));
    const std::string pkg = write_package("a.pkg");
    const Value s = ok("index_spoton_pkg", R"({"path":)" + quoted(pkg) + "}");
    EXPECT_EQ(s.find("cart_count")->as_u64(), 4u);
    EXPECT_EQ(s.find("audio_file_count")->as_u64(), 2u);
    EXPECT_EQ(s.find("linked_cart_count")->as_u64(), 1u);
    EXPECT_EQ(s.find("stop_all_count")->as_u64(), 1u);
    EXPECT_EQ(s.find("loop_enabled_count")->as_u64(), 1u);
    // The four bytes of notes.txt are left out: just the two wavs add up.
    EXPECT_EQ(s.find("audio_bytes")->as_u64(), wav(24000, 8000).size() + wav(4800, 10).size());
    // The highest cart number is 4, and slots count from 0.
    EXPECT_EQ(s.find("clip_slot_count")->as_u64(), 5u);
    EXPECT_EQ(s.find("package_bytes")->as_u64(), fs::file_size(pkg));
    const auto& suspects = s.find("suspected_stop_alls")->as_array();
    ASSERT_EQ(suspects.size(), 1u);
    // Cart 3 is not listed here because its title already makes it a Stop All; cart 2 is a
    // suspicion the user may confirm.
    EXPECT_EQ(suspects[0].find("title")->as_string(), "Hush");
    EXPECT_EQ(suspects[0].find("cart_number")->as_u64(), 2u);

    // An empty index cannot come from a package (no records is an error); a foreign file
    // gives the reader's text.
    fs::path junk = dir.path() / "junk.pkg";
    std::ofstream(junk) << std::string(100, 'j');
    EXPECT_EQ(err("index_spoton_pkg", R"({"path":)" + quoted(junk.string()) + "}"), "spoton pkg: bad format marker");
}

TEST_F(SpotonCommands, ImportOpensANewProjectThatPlays) {
    launch(project_with({}));
    std::int64_t before = 0;
    {
        // The scope releases the state before the import command needs it.
        auto g = lock();
        before = g->project_id;
    }
    const std::string pkg = write_package("Studio A.pkg");
    // Cart 2 is named as a Stop All here, while cart 3 becomes one by its title, so slots 2 and 3
    // get the same function by different routes.
    const Value info = ok("import_spoton_pkg", R"({"path":)" + quoted(pkg) +
                                                   R"(,"stop_all_carts":[2],"import_colors":true,"import_loops":false,)"
                                                   R"("import_in_out":true,"import_stop_all":true,"apply_default_fade_out":false})");
    ASSERT_TRUE(info.is_object());
    {
        auto g = lock();
        EXPECT_NE(g->project_id, before);
        ASSERT_GE(g->buttons.size(), 5u);  // the grid may show more slots than the package has
        EXPECT_EQ(g->buttons[0].name, "Bed");
        // The folder is named after the package file without its extension.
        EXPECT_EQ(g->buttons[0].file_path, g->data_dir / "imported_audio" / "Studio A" / "bed.wav");
        EXPECT_EQ(g->buttons[2].button_function, quibex_core::button::ButtonFunction::StopAll);
        EXPECT_EQ(g->buttons[3].button_function, quibex_core::button::ButtonFunction::StopAll);
        EXPECT_FALSE(g->buttons[4].file_path);
    }
    ok("play_or_stop_nonblocking_with_source", R"({"slot":0})");
    EXPECT_EQ(playing(0), 1u);
    ok("stop_all_force_nonblocking");

    // A truncated package fails with the reader's text and leaves the open project as it is.
    std::int64_t now = 0;
    {
        auto g = lock();
        now = g->project_id;
    }
    // The cookie is looked for at the end of the file, so losing three bytes is enough to miss it.
    fs::resize_file(pkg, fs::file_size(pkg) - 3);
    EXPECT_EQ(err("import_spoton_pkg", R"({"path":)" + quoted(pkg) +
                                          R"(,"stop_all_carts":[],"import_colors":true,"import_loops":true,)"
                                          R"("import_in_out":true,"import_stop_all":true,"apply_default_fade_out":true})"),
              "spoton pkg: footer cookie mismatch (not a pkg, or truncated file?)");
    EXPECT_EQ(lock()->project_id, now);
}

TEST_F(SpotonCommands, PickerAsksForPackages) {
    std::string asked;
    std::vector<std::string> extensions;
    services.pick_open_file = [&](const std::string& filter, const std::vector<std::string>& ext) {
        asked = filter;
        extensions = ext;
        return std::optional<std::string>("/x/a.pkg");
    };
    launch(project_with({}));
    EXPECT_EQ(ok("pick_spoton_pkg_file").as_string(), "/x/a.pkg");
    EXPECT_EQ(asked, "SpotOn Package");
    EXPECT_EQ(extensions, std::vector<std::string>{"pkg"});
}

}  // namespace
