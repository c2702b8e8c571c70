// The media-library jobs and the import conversion queue through the command registry.
#include <gtest/gtest.h>

#include <fstream>

#include "audio_encode.hpp"
#include "command_fixture.hpp"
#include "velko_quibex/commands/info.hpp"
#include "velko_quibex/commands/media_commands.hpp"

namespace {

using namespace commandtest;
namespace fs = std::filesystem;

void write_bytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

class MediaCommands : public CommandFixture {
protected:
    void launch_with(const std::vector<std::string>& paths) {
        services.runner = std::make_shared<qs::InlineActionRunner>();
        services.start_conversion =
            cmd::conversion_starter(services, [this](const std::string& title, const std::string& text) {
                dialogs.emplace_back(title, text);
            });
        CommandFixture::launch(project_with(paths));
    }
    fs::path data() { return lock()->data_dir; }
    std::string slot_path(std::size_t slot) {
        auto g = lock();
        return g->buttons[slot].file_path ? g->buttons[slot].file_path->string() : "";
    }

    std::vector<std::pair<std::string, std::string>> dialogs;
};

TEST_F(MediaCommands, AQueuedConversionLoadsTheConvertedFileIntoItsSlot) {
    launch_with({});
    const fs::path src = dir / "import" / "Intro.flac";
    fs::create_directories(src.parent_path());
    ASSERT_EQ(audio_fixtures::encode_file(src.string(), "flac", 2, 48000,
                                          audio_fixtures::sine(4800, 2, 48000, 440.0, 0.5), "flac"),
              "");

    ok("queue_conversion", R"({"slot":2,"path":)" + Value(src.string()).dump() + "}");

    const fs::path wav = data() / "converted_audio" / "Show" / "Intro.wav";
    EXPECT_TRUE(fs::is_regular_file(wav));
    EXPECT_EQ(slot_path(2), wav.string());
    EXPECT_TRUE(dialogs.empty());
    auto g = lock();
    EXPECT_FALSE(g->conversion_queue.active.has_value());
    EXPECT_TRUE(g->conversion_queue.pending.empty());
    ASSERT_EQ(g->conversion_queue.history.size(), 1u);
    const auto& job = g->conversion_queue.history[0];
    EXPECT_EQ(job.message, "Converted Intro.flac");
    EXPECT_EQ(job.output_path, wav.string());
    EXPECT_EQ(job.status, 2);
    EXPECT_EQ(job.progress, 100);
    EXPECT_FALSE(g->is_slot_reserved(2));
    // The session was saved with the converted file.
    auto stored = g->db.load_project(g->project_id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->buttons[2].file_path, wav.string());
}

TEST_F(MediaCommands, AFailedConversionIsReportedAndAnUnplayableOriginalNotLoaded) {
    launch_with({});
    const fs::path junk = dir / "broken.mp3";
    write_bytes(junk, std::string(3000, 'j'));

    ok("queue_conversion", R"({"slot":1,"path":)" + Value(junk.string()).dump() + "}");

    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].first, "Import Conversion Failed");
    const std::string& text = dialogs[0].second;
    EXPECT_EQ(text.rfind("Could not convert the selected file to WAV.\n\nCannot decode audio file: ", 0), 0u) << text;
    // The original cannot play either, so the slot keeps what it had.
    EXPECT_TRUE(text.ends_with("\n\nThe original file cannot be played either (not an audio file), so the slot is "
                               "left as it was."))
        << text;
    EXPECT_EQ(slot_path(1), "");
    EXPECT_FALSE(fs::exists(data() / "converted_audio"));
    auto g = lock();
    EXPECT_FALSE(g->is_slot_reserved(1));
    ASSERT_EQ(g->conversion_queue.history.size(), 1u);
    EXPECT_EQ(g->conversion_queue.history[0].output_path, junk.string());
}

TEST_F(MediaCommands, DeletesOnlyUnreferencedFilesInsideTheDataFolder) {
    const fs::path used = dir / "library" / "used.wav";
    write_bytes(used, "used");
    launch_with({used.string()});
    const fs::path orphan = data() / "library" / "old.wav";
    const fs::path outside = dir / ".." / (dir.path().filename().string() + "-outside") / "keep.wav";
    const fs::path escape = data() / "library" / ".." / ".." / (dir.path().filename().string() + "-outside") / "keep.wav";
    write_bytes(orphan, "12345");
    write_bytes(outside, "keep");
    fs::create_directories(data() / "library" / "sub.wav");
    ok("scan_media_library");

    auto list = [](std::initializer_list<fs::path> ps) {
        Value a = Value::array();
        for (const auto& p : ps) a.push_back(Value(p.string()));
        return a;
    };
    const Value r = ok("delete_orphaned_files",
                       R"({"paths":)" +
                           list({outside, escape, used, orphan, orphan, data() / "library" / "sub.wav"}).dump() + "}");
    EXPECT_EQ(r.dump(), "[1,5]");
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(used));
    EXPECT_TRUE(fs::is_directory(data() / "library" / "sub.wav"));  // a folder is never removed
    EXPECT_EQ(ok("delete_orphaned_files", R"({"paths":[]})").dump(), "[0,0]");
    EXPECT_EQ(err("delete_orphaned_files", R"({"paths":"x"})"), "Argument paths must be a list of texts");
    fs::remove_all(outside.parent_path());
}

TEST_F(MediaCommands, LibraryCopyScanAndConsolidation) {
    const fs::path a = dir / "imported_audio" / "a.wav";
    const fs::path b = dir / "recorded_audio" / "a.wav";
    write_bytes(a, "same");
    write_bytes(b, "same");
    launch_with({a.string(), b.string()});
    lock()->hash_file_contents = [](const std::string& p) { return quibex_core::media_scan::hash_file_contents(p); };

    const Value copied = ok("copy_into_library", R"({"path":)" + Value(a.string()).dump() + "}");
    EXPECT_EQ(copied.as_string(), (data() / "library" / "a.wav").string());
    EXPECT_TRUE(ok("copy_into_library", R"({"path":"/nonexistent/x.wav"})").is_null());

    const Value report = ok("scan_media_library");
    ASSERT_EQ(report.find("duplicate_groups")->as_array().size(), 1u);
    const Value& group = report.find("duplicate_groups")->as_array()[0];
    EXPECT_EQ(group.find("wasted_bytes")->as_u64(), 4u);
    // The library copy is not referenced, so it is an orphan.
    ASSERT_EQ(report.find("orphaned_files")->as_array().size(), 1u);
    EXPECT_EQ(report.find("orphaned_files")->as_array()[0].find("path")->as_string(),
              (data() / "library" / "a.wav").string());

    Value paths = Value::array();
    for (const auto& f : group.find("files")->as_array()) paths.push_back(*f.find("path"));
    Value args = Value::object();
    args.set("paths", paths);
    const Value result = ok("consolidate_duplicate_group", args.dump());
    EXPECT_EQ(result.find("consolidated_path")->as_string(), (data() / "consolidated" / "a.wav").string());
    EXPECT_EQ(result.find("buttons_relinked")->as_u64(), 2u);
    EXPECT_EQ(result.find("moved_to_orphaned")->as_u64(), 2u);
    EXPECT_TRUE(result.find("verified")->as_bool());
    EXPECT_EQ(slot_path(0), (data() / "consolidated" / "a.wav").string());
    EXPECT_EQ(err("consolidate_duplicate_group", R"({"paths":["/x.wav"]})"),
              "Need at least two duplicate paths to consolidate");
}

}  // namespace

namespace {

// Reveal File opens the file's folder with the desktop's opener (a file:// URI, never the
// path as an argument that could read as an option); where there is no file manager (the
// opener fails, or cannot be started) the answer carries the full path for the page to show.
TEST_F(MediaCommands, RevealFileFallsBackToThePathWhereNoFileManagerShowsIt) {
    std::vector<std::vector<std::string>> started;
    std::optional<int> outcome;
    services.spawn_detached = [&](const std::vector<std::string>& argv, std::chrono::milliseconds) {
        started.push_back(argv);
        return outcome;
    };
    launch(project_with({}));
    const fs::path file = dir.path() / "-odd" / "a.wav";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
    const std::string args = R"({"path":")" + (dir.path() / "-odd" / "." / "a.wav").string() + R"("})";

    struct Case {
        std::optional<int> status;
        const char* answer;
    };
    const std::string shown = R"({"path":")" + file.string() + R"(","revealed":false})";
    for (const Case& c : {Case{std::nullopt, R"({"revealed":true})"}, Case{0, R"({"revealed":true})"},
                          Case{3, shown.c_str()}, Case{-1, shown.c_str()}}) {
        outcome = c.status;
        EXPECT_EQ(cmd::sorted_keys(ok("reveal_file", args)).dump(), c.answer);
    }
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started[0], (std::vector<std::string>{"xdg-open", "file://" + file.parent_path().string()}));
    EXPECT_NE(err("reveal_file", R"({"path":"/no/such/file.wav"})").find("does not exist"), std::string::npos);
}

}  // namespace
