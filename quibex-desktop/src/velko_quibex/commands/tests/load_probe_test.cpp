// A file that cannot play is refused when it is loaded into a slot, with its name and the
// reason, and the slot keeps what it had.
#include <gtest/gtest.h>

#include <fstream>

#include "audio_encode.hpp"
#include "audio_fixtures.hpp"
#include "command_fixture.hpp"
#include "quibex_core/global_settings.hpp"
#include "unplayable_fixtures.hpp"
#include "velko_quibex/commands/import_commands.hpp"
#include "velko_quibex/commands/media_commands.hpp"

namespace {

using namespace commandtest;
namespace fs = std::filesystem;

void write_bytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

void put(std::string& s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A RIFF WAVE file with a format chunk of the given format tag and `data` as its data chunk.
std::string wave(std::uint16_t format_tag, const std::string& data) {
    std::string fmt;
    put(fmt, format_tag, 2);
    put(fmt, 1, 2);          // channels
    put(fmt, 8000, 4);       // rate
    put(fmt, 16000, 4);      // bytes per second
    put(fmt, 2, 2);          // block align
    put(fmt, 16, 2);         // bits
    std::string body = "WAVEfmt ";
    put(body, static_cast<std::uint32_t>(fmt.size()), 4);
    body += fmt + "data";
    put(body, static_cast<std::uint32_t>(data.size()), 4);
    body += data;
    std::string out = "RIFF";
    put(out, static_cast<std::uint32_t>(body.size()), 4);
    return out + body;
}

class LoadProbe : public CommandFixture {
protected:
    void SetUp() override { launch(project_with({clip("kept.wav", 0.5f, 0.1)})); }

    std::string load(std::size_t slot, const fs::path& p) {
        return err("load_path_into_button", R"({"slot":)" + std::to_string(slot) + R"(,"path":)" +
                                                 Value(p.string()).dump() + "}");
    }
    std::string slot_path(std::size_t slot) {
        auto g = lock();
        return g->buttons[slot].file_path ? g->buttons[slot].file_path->string() : "";
    }
};

TEST_F(LoadProbe, FilesThatCannotPlayAreRefusedWithTheirReason) {
    const std::string kept = slot_path(0);
    const fs::path text = dir / "notes.wav";
    write_bytes(text, "These are my notes, not a sound.\n");
    const fs::path empty = dir / "empty.wav";
    write_bytes(empty, "");
    const fs::path silent = dir / "header only.wav";
    write_bytes(silent, wave(1, ""));
    const fs::path odd = dir / "odd codec.wav";
    write_bytes(odd, wave(0x7777, std::string(4000, '\x11')));
    const struct {
        fs::path file;
        std::string reason;
    } cases[] = {
        {text, "not an audio file"},
        {empty, "not an audio file (the file is empty)"},
        {silent, "no audio in the file"},
        {odd, "unsupported codec (format tag 0x7777)"},
        {dir / "folder.wav", "not a regular file"},
    };
    fs::create_directories(dir / "folder.wav");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        EXPECT_EQ(load(0, c.file), "Cannot load " + c.file.string() + ": " + c.reason);
        EXPECT_EQ(slot_path(0), kept);
    }

    // Every road into a slot asks first: the import, the answers to its questions, the queue.
    lock()->settings.import_copy_to_library = quibex_core::global_settings::ImportCopyMode::Never;
    const std::string slot_arg = R"({"slot":1,"path":)" + Value(text.string()).dump();
    const std::string refused = "Cannot load " + text.string() + ": not an audio file";
    EXPECT_EQ(err("import_audio_file", slot_arg + "}"), refused);
    EXPECT_EQ(err("import_audio_file_with_library_choice", slot_arg + R"(,"copy":true})"), refused);
    EXPECT_EQ(err("import_audio_file_with_action", slot_arg + R"(,"action":"leave_as_native"})"), refused);
    EXPECT_EQ(err("load_with_library_pref", slot_arg + "}"), refused);
    const fs::path fake_mp3 = dir / "talk.mp3";
    write_bytes(fake_mp3, std::string(3000, 'j'));
    EXPECT_EQ(err("import_audio_file_with_action",
                  R"({"slot":1,"path":)" + Value(fake_mp3.string()).dump() + R"(,"action":"always_convert"})"),
              "Cannot load " + fake_mp3.string() + ": not an audio file");
    EXPECT_EQ(slot_path(1), "");
    EXPECT_TRUE(lock()->conversion_queue.pending.empty());

    // A real clip still loads.
    const std::string good = clip("good.wav", 0.25f, 0.1);
    ok("load_path_into_button", R"({"slot":1,"path":)" + Value(good).dump() + "}");
    EXPECT_EQ(slot_path(1), good);
}

// ---- every road by which a file enters a slot or a playlist -----------------------------------

using quibex_core::global_settings::ImportCopyMode;

class EveryRoad : public CommandFixture {
protected:
    void SetUp() override {
        services.runner = std::make_shared<qs::InlineActionRunner>();
        services.start_conversion = cmd::conversion_starter(
            services, [this](const std::string& title, const std::string& text) { dialogs.push_back(title + ": " + text); });
        kept = clip("kept.wav", 0.5f, 0.1);
        qb::SessionData s = project_with({kept});
        quibex_core::playlist::PlaylistData pl;
        pl.id = 1;
        pl.name = "Walk-in";
        pl.tracks = {kept};
        s.playlists = {pl};
        launch(s);
        lock()->hash_file_contents = [](const std::string& p) { return quibex_core::media_scan::hash_file_contents(p); };
    }
    void modes(ImportCopyMode copy, qb::NonWavImportAction action) {
        auto g = lock();
        g->settings.import_copy_to_library = copy;
        g->non_wav_import_action = action;
    }
    std::string slot_path(std::size_t slot) {
        auto g = lock();
        return g->buttons[slot].file_path ? g->buttons[slot].file_path->string() : "";
    }
    std::vector<std::filesystem::path> tracks() { return lock()->playlists.at(0).tracks; }
    static std::string args(std::size_t slot, const std::string& path, const std::string& more = "") {
        return R"({"slot":)" + std::to_string(slot) + R"(,"path":)" + Value(path).dump() + more + "}";
    }
    static std::string track_args(const std::vector<std::string>& paths) {
        Value list = Value::array();
        for (const auto& p : paths) list.push_back(Value(p));
        return R"({"playlist_id":1,"paths":)" + list.dump() + "}";
    }
    fs::path library() { return lock()->media_library_dir(); }
    double secs(const std::optional<std::chrono::nanoseconds>& d) {
        return d ? std::chrono::duration<double>(*d).count() : -1.0;
    }

    std::string kept;
    std::vector<std::string> dialogs;
};

TEST_F(EveryRoad, UnplayableFilesAreRefusedOnEveryRoadAndNothingChanges) {
    struct Road {
        const char* command;
        const char* more;
        ImportCopyMode copy;
        qb::NonWavImportAction action;
    };
    const Road roads[] = {
        {"load_path_into_button", "", ImportCopyMode::Never, qb::NonWavImportAction::Ask},
        {"import_audio_file", "", ImportCopyMode::Never, qb::NonWavImportAction::LeaveAsNative},
        {"import_audio_file", "", ImportCopyMode::AlwaysCopy, qb::NonWavImportAction::LeaveAsNative},
        {"import_audio_file", "", ImportCopyMode::Never, qb::NonWavImportAction::AlwaysConvert},
        {"import_audio_file_with_library_choice", R"(,"copy":true)", ImportCopyMode::AskEachTime, qb::NonWavImportAction::Ask},
        {"import_audio_file_with_library_choice", R"(,"copy":false)", ImportCopyMode::AskEachTime, qb::NonWavImportAction::Ask},
        {"import_audio_file_with_action", R"(,"action":"leave_as_native")", ImportCopyMode::AlwaysCopy,
         qb::NonWavImportAction::Ask},
        {"import_audio_file_with_action", R"(,"action":"always_convert")", ImportCopyMode::Never, qb::NonWavImportAction::Ask},
        {"load_with_library_pref", "", ImportCopyMode::AlwaysCopy, qb::NonWavImportAction::Ask},
    };
    const auto cases = unplayable::write_cases(dir / "in");
    for (const auto& road : roads) {
        modes(road.copy, road.action);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(road.command) + road.more + " " + c.name);
            EXPECT_EQ(err(road.command, args(0, c.path, road.more)), "Cannot load " + c.path + ": " + c.reason);
            EXPECT_EQ(slot_path(0), kept);
        }
    }
    // Playlist tracks: when none of the files can play, the addition is refused naming each.
    // (With some that play, those are added: see the next test.)
    modes(ImportCopyMode::AlwaysCopy, qb::NonWavImportAction::Ask);
    std::string all;
    std::vector<std::string> bad;
    for (const auto& c : cases) {
        all += (all.empty() ? "" : "; ") + ("Cannot load " + c.path + ": " + c.reason);
        bad.push_back(c.path);
    }
    EXPECT_EQ(err("add_tracks_to_playlist", track_args(bad)), all);
    EXPECT_EQ(tracks(), std::vector<std::filesystem::path>{kept});

    EXPECT_TRUE(lock()->conversion_queue.pending.empty());
    EXPECT_TRUE(lock()->conversion_queue.history.empty());
    EXPECT_FALSE(fs::exists(library())) << "nothing was copied into the library";
    EXPECT_TRUE(dialogs.empty());
}

// Add Tracks with files that cannot play among good ones adds the good ones (each copied into
// the library as the settings say) and names every file it left out, with the reason.
TEST_F(EveryRoad, AddTracksAddsTheFilesThatPlayAndNamesThoseThatCannot) {
    modes(ImportCopyMode::AlwaysCopy, qb::NonWavImportAction::Ask);
    const auto cases = unplayable::write_cases(dir / "in");
    const std::string first = clip("first.wav", 0.25f, 0.2), second = clip("second.wav", 0.125f, 0.2);
    std::vector<std::string> chosen{first};
    std::vector<std::string> named;
    for (const auto& c : cases) {
        chosen.push_back(c.path);
        named.push_back("Cannot load " + c.path + ": " + c.reason);
    }
    chosen.push_back(second);
    const Value session = ok("add_tracks_to_playlist", track_args(chosen));
    ASSERT_TRUE(session.find("not_added"));
    std::vector<std::string> answered;
    for (const auto& v : session.find("not_added")->as_array()) answered.push_back(v.as_string());
    EXPECT_EQ(answered, named);
    EXPECT_EQ(tracks(), (std::vector<fs::path>{kept, library() / "first.wav", library() / "second.wav"}));
    // The answer is the project after the addition: the playlist has its three tracks.
    ASSERT_TRUE(session.find("playlists"));
    EXPECT_EQ(session.find("playlists")->as_array().at(0).find("tracks")->as_array().size(), 3u);
    std::vector<std::string> in_library;
    for (const auto& e : fs::directory_iterator(library())) in_library.push_back(e.path().filename().string());
    std::sort(in_library.begin(), in_library.end());
    EXPECT_EQ(in_library, (std::vector<std::string>{"first.wav", "second.wav"})) << "nothing unplayable was copied";
    // Everything good: nothing named.
    const Value quiet = ok("add_tracks_to_playlist", track_args({second}));
    EXPECT_TRUE(quiet.find("not_added")->as_array().empty());
}

// The first half of a 4 s MP3 still claims the whole length: the slot, a start of it and a
// playlist that holds it go by the two seconds that decode.
TEST_F(EveryRoad, ACutOffFileHasTheLengthThatDecodes) {
    const auto mp3 = unplayable::write_cut_mp3(dir / "in");
    ASSERT_FALSE(mp3.half.empty());
    modes(ImportCopyMode::Never, qb::NonWavImportAction::LeaveAsNative);
    const Value info = ok("load_path_into_button", args(2, mp3.half));
    ASSERT_TRUE(info.find("duration_secs"));
    const double real = info.find("duration_secs")->as_f64().value_or(0);
    EXPECT_NEAR(real, 1.99, 0.05);
    EXPECT_NEAR(secs(lock()->buttons[2].duration), real, 1e-6);
    {
        auto g = lock();
        g->play_or_stop_with_source_inner(2, qs::TriggerSource::Ui, 0);
        ASSERT_EQ(g->cart_a.size(), 1u);
        EXPECT_NEAR(secs(g->cart_a[0].state.end_time), real, 1e-3);
    }
    // The library copy and the playlist: the same measured length.
    modes(ImportCopyMode::AlwaysCopy, qb::NonWavImportAction::LeaveAsNative);
    ok("import_audio_file", args(3, mp3.half));
    EXPECT_EQ(slot_path(3), (library() / "first half.mp3").string());
    EXPECT_NEAR(secs(lock()->buttons[3].duration), real, 1e-6);
    const Value session = ok("add_tracks_to_playlist", track_args({mp3.half}));
    const fs::path copy = library() / "first half.mp3";
    EXPECT_EQ(tracks().back(), copy);
    auto g = lock();
    EXPECT_NEAR(g->db.get_cached_duration(copy).value_or(0), real, 1e-6);
    EXPECT_NEAR(g->playlists.at(0).total_duration_secs.value_or(0), real + 0.1, 1e-3);
}

// Jobs held until the test lets them run, so a file can change between queue and conversion.
struct HeldRunner final : qs::ActionRunner {
    std::vector<std::function<void()>> jobs;
    void run(std::function<void()> action) override { jobs.push_back(std::move(action)); }
    void run_all() {
        while (!jobs.empty()) {
            auto job = std::move(jobs.front());
            jobs.erase(jobs.begin());
            job();
        }
    }
};

// The conversion road: a file that could play when queued and cannot by the time its turn
// comes (replaced meanwhile) is neither converted nor loaded, and the operator is told why.
TEST_F(EveryRoad, AFileThatCannotPlayWhenItsConversionRunsIsNotLoaded) {
    auto held = std::make_shared<HeldRunner>();
    services.runner = held;
    services.start_conversion = cmd::conversion_starter(
        services, [this](const std::string& title, const std::string& text) { dialogs.push_back(title + ": " + text); });
    cmd::register_commands(registry, handle, services);
    const fs::path source = dir / "in" / "talk.flac";
    fs::create_directories(source.parent_path());
    ASSERT_EQ(audio_fixtures::encode_file(source.string(), "flac", 2, 48000, audio_fixtures::sine(4800, 2, 48000, 440, 0.5)),
              "");
    modes(ImportCopyMode::Never, qb::NonWavImportAction::AlwaysConvert);
    EXPECT_EQ(ok("import_audio_file", args(1, source.string())).dump(), "\"ConversionQueued\"");
    unplayable::write_bytes(source, unplayable::noise(4096, 7));
    held->run_all();
    EXPECT_EQ(slot_path(1), "");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_NE(dialogs[0].find("The original file cannot be played either (not an audio file)"), std::string::npos)
        << dialogs[0];
    EXPECT_FALSE(lock()->conversion_queue.active);
}

}  // namespace
