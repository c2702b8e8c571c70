// Pack export and import through the command registry: the round trip into a new project
// and into the current one, with a slot that plays from the extracted file.
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "velko_quibex/commands/pack_commands.hpp"

namespace {

using namespace commandtest;
namespace fs = std::filesystem;

class PackCommands : public CommandFixture {};

std::string quoted(const std::string& s) { return Value(s).dump(); }

TEST_F(PackCommands, ExportThenImportIntoANewProjectPlays) {
    const auto path = clip("bed.wav", 0.25f, 1.0);
    launch(project_with({path}));
    const std::string pack = (dir.path() / "show.qpack").string();
    ok("export_quibex_pack", R"({"path":)" + quoted(pack) + "}");
    ASSERT_TRUE(fs::exists(pack));

    fs::remove(path);  // the pack must carry the audio itself
    const Value info = ok("import_quibex_pack", R"({"path":)" + quoted(pack) + R"(,"target":"new"})");
    ASSERT_TRUE(info.is_object());
    std::int64_t imported_id = 0;
    {
        auto g = lock();
        imported_id = g->project_id;
        ASSERT_FALSE(g->buttons.empty());
        const auto& file = g->buttons[0].file_path;
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(*file, g->data_dir / "imported_audio" / "show" / "bed.wav");
    }
    EXPECT_NE(imported_id, 0);
    ok("play_or_stop_nonblocking_with_source", R"({"slot":0})");
    EXPECT_EQ(playing(0), 1u);
    ok("stop_all_force_nonblocking");
}

TEST_F(PackCommands, ImportIntoTheCurrentProjectReplacesItsSlots) {
    const auto a = clip("a.wav", 0.25f, 0.5);
    launch(project_with({a}));
    const std::string pack = (dir.path() / "one.qpack").string();
    ok("export_quibex_pack", R"({"path":)" + quoted(pack) + "}");
    std::int64_t before = 0;
    {
        auto g = lock();
        before = g->project_id;
        g->buttons[0].name = "Changed";
    }
    ok("import_quibex_pack", R"({"path":)" + quoted(pack) + R"(,"target":"current"})");
    auto g = lock();
    EXPECT_EQ(g->project_id, before);
    EXPECT_EQ(g->buttons[0].name, "Clip 1");
    EXPECT_EQ(*g->buttons[0].file_path, g->data_dir / "imported_audio" / "one" / "a.wav");
}

TEST_F(PackCommands, ErrorsAreShown) {
    launch(project_with({}));
    EXPECT_NE(err("import_quibex_pack", R"({"path":"/nonexistent/x.qpack","target":"new"})").find("cannot open archive"),
              std::string::npos);
    EXPECT_EQ(err("import_quibex_pack", R"({"path":"/x.qpack","target":"elsewhere"})"), R"(Argument target must be "current" or "new", not "elsewhere")");
    EXPECT_NE(err("export_quibex_pack", R"({"path":"/nonexistent/folder/x.qpack"})").find("cannot create"),
              std::string::npos);
}

}  // namespace

namespace {

using namespace commandtest;

class PackSavePicker : public CommandFixture {};

TEST_F(PackSavePicker, WindowAsksForTheDestinationAndDismissIsCancelled) {
    std::optional<std::string> answer;
    std::string asked;
    services.pick_save_file = [&](const std::string& filter, const std::vector<std::string>&) {
        asked = filter;
        return answer;
    };
    launch(project_with({}));
    EXPECT_EQ(err("export_quibex_pack"), "cancelled");
    EXPECT_EQ(asked, "Quibex Pack");
    answer = (dir.path() / "picked.qpack").string();
    ok("export_quibex_pack");
    EXPECT_TRUE(std::filesystem::exists(*answer));
}

}  // namespace
