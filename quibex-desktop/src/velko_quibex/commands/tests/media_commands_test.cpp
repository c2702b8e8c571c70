// The media-library jobs and the import conversion queue through the command registry.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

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

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

// The user's Trash in the scratch folder for the whole test, never the real one.
struct ScratchTrash {
    explicit ScratchTrash(const fs::path& base) {
        if (const char* v = std::getenv("XDG_DATA_HOME")) old = v;
        ::setenv("XDG_DATA_HOME", (base / "xdg").c_str(), 1);
    }
    ~ScratchTrash() {
        if (old) ::setenv("XDG_DATA_HOME", old->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    }
    std::optional<std::string> old;
};

TEST_F(MediaCommands, MovesOnlyUnreferencedFilesInsideTheDataFolderToTheTrash) {
    const ScratchTrash trash(dir.path());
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
    // One moved; every other path named with why it stayed (not a bare count).
    EXPECT_EQ(r.find("moved_to_trash")->as_u64(), 1u) << r.dump();
    EXPECT_EQ(r.find("bytes")->as_u64(), 5u);
    std::vector<std::string> reasons;
    for (const auto& item : r.find("refused")->as_array())
        reasons.push_back(item.find("path")->as_string() + ": " + item.find("reason")->as_string());
    EXPECT_EQ(reasons, (std::vector<std::string>{
                           outside.string() + ": it is outside the data folder",
                           escape.string() + ": it is outside the data folder",
                           used.string() + ": the latest media scan did not list it as orphaned",
                           (data() / "library" / "sub.wav").string() + ": the latest media scan did not list it as orphaned",
                           orphan.string() + ": it is no longer there",
                       }));
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_EQ(read_text(dir / "xdg" / "Trash" / "files" / "old.wav"), "12345");
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(used));
    EXPECT_TRUE(fs::is_directory(data() / "library" / "sub.wav"));  // a folder is never removed
    const Value none = ok("delete_orphaned_files", R"({"paths":[]})");
    EXPECT_EQ(none.find("moved_to_trash")->as_u64(), 0u);
    EXPECT_TRUE(none.find("refused")->as_array().empty());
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
    // A copy that fails answers why, never ok with nothing.
    EXPECT_EQ(err("copy_into_library", R"({"path":"/nonexistent/x.wav"})"),
              "Could not copy into the media library: Source file not found: /nonexistent/x.wav");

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

// The library copy reads its files without the show's lock: while its hashing waits (a stalled
// mount), stop-all still takes the lock at once.
TEST_F(MediaCommands, TheLibraryCopyHoldsNoLockWhileItReads) {
    const fs::path src = dir / "import" / "Intro.wav";
    launch_with({});
    write_bytes(src, "content");
    write_bytes(data() / "library" / "Intro.wav", "CONTENT");  // the same size: both are hashed
    std::promise<void> hashing, release;
    std::atomic<int> calls{0};
    auto released = release.get_future().share();
    lock()->hash_file_contents = [&, released](const std::string& p) {
        if (calls.fetch_add(1) == 0) {
            hashing.set_value();
            released.wait();
        }
        return quibex_core::media_scan::hash_file_contents(p);
    };
    auto job = std::async(std::launch::async, [&] { return cmd::copy_into_library(handle, src.string()); });
    ASSERT_EQ(hashing.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Should the copy hold the lock after all, stop-all waits until the hashing is let go below,
    // so that the test fails instead of hanging.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        cmd::stop_all(handle);
        stopped = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stopped && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(stopped.load()) << "stop-all waited for the library copy";
    release.set_value();
    stopper.join();
    const auto copied = job.get();
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, (data() / "library" / "Intro-2.wav").string());
}

// One conversion stalled on its file (a drive that stopped answering) is given up once it has
// made no progress for the stall limit, and the queue goes on; a slow one that keeps moving is
// waited for, however long it takes.
TEST_F(MediaCommands, AStalledConversionIsGivenUpAndTheQueueMovesOn) {
    using namespace std::chrono_literals;
    const fs::path stalled = dir / "import" / "stalled.flac";
    const fs::path slow = dir / "import" / "slow.flac";
    const fs::path quick = dir / "import" / "quick.flac";
    std::promise<void> let_go;
    auto released = let_go.get_future().share();
    // What a finished conversion leaves: a WAV that plays (the queue probes it before loading).
    const fs::path converted = clip("converted.wav", 0.1f, 1.0);
    cmd::ConversionOptions options;
    options.stall_limit = 300ms;
    options.convert = [released, stalled, slow, converted](const std::string& source, const std::string&, const std::string&,
                                                std::atomic<std::uint8_t>& progress,
                                                std::atomic<std::uint64_t>* activity)
        -> quibex_core::audio_backend::Result<std::string> {
        progress.store(10);
        if (source == stalled.string()) {
            released.wait();  // a read that never returns
            return quibex_core::audio_backend::Result<std::string>::failure("let go");
        }
        if (source == slow.string()) {
            // Three times the stall limit in all, a block every 100 ms.
            for (int i = 0; i < 9; ++i) {
                std::this_thread::sleep_for(100ms);
                activity->fetch_add(1);
            }
        }
        progress.store(100);
        fs::copy_file(converted, source + ".wav", fs::copy_options::overwrite_existing);
        return source + ".wav";
    };
    services.runner = std::make_shared<qs::PooledActionRunner>();
    services.start_conversion = cmd::conversion_starter(
        services, [this](const std::string& title, const std::string& text) { dialogs.emplace_back(title, text); },
        options);
    CommandFixture::launch(project_with({clip("a.wav", 0.1f, 1.0), clip("b.wav", 0.1f, 1.0), clip("c.wav", 0.1f, 1.0)}));
    for (const auto& f : {stalled, slow, quick}) write_bytes(f, "audio");
    ok("queue_conversion", R"({"slot":0,"path":)" + Value(stalled.string()).dump() + "}");
    ok("queue_conversion", R"({"slot":1,"path":)" + Value(slow.string()).dump() + "}");
    ok("queue_conversion", R"({"slot":2,"path":)" + Value(quick.string()).dump() + "}");

    const auto until = std::chrono::steady_clock::now() + 30s;
    while (lock()->conversion_queue.history.size() < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    {
        auto g = lock();
        const auto& h = g->conversion_queue.history;
        ASSERT_EQ(h.size(), 3u);
        // In queue order: the stalled one given up, the slow and the quick one converted.
        EXPECT_EQ(h[0].source_path, stalled.string());
        ASSERT_TRUE(h[0].error);
        EXPECT_EQ(*h[0].error, "the conversion made no progress for 300 ms (its file stopped answering)");
        EXPECT_EQ(h[1].output_path, slow.string() + ".wav");
        EXPECT_FALSE(h[1].error);
        EXPECT_EQ(h[2].output_path, quick.string() + ".wav");
        EXPECT_FALSE(g->is_slot_reserved(0));
    }
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_NE(dialogs[0].second.find("so the slot is left as it was"), std::string::npos) << dialogs[0].second;
    // The stalled slot keeps its clip.
    EXPECT_EQ(slot_path(0), (dir / "a.wav").string());
    let_go.set_value();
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
