// Pack export and import through the command registry: a whole show moved to a second data
// folder and played there, hostile values, failures that leave the disk and the open show as
// they were, and the same pack imported twice.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "audio_encode.hpp"
#include "command_fixture.hpp"
#include "quibex_json/number_text.hpp"
#include "quibex_core/media_scan/media_scan.hpp"
#include "quibex_core/pack/pack.hpp"
#include "unplayable_fixtures.hpp"
#include "velko_quibex/commands/pack_commands.hpp"
#include "zip_fixtures.hpp"

namespace {

using namespace commandtest;
namespace fs = std::filesystem;
namespace qp = quibex_core::pack;
using quibex_core::database::AppDatabase;

std::string quoted(const std::string& s) { return Value(s).dump(); }

std::string hash(const fs::path& p) {
    auto h = quibex_core::media_scan::hash_file_contents(p);
    return h.ok() ? h.value() : "unreadable " + p.string();
}

// Every name under `root`, relative to it, sorted.
std::vector<std::string> listing(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// The configuration entry of a pack, as written.
std::string config_text(const fs::path& pack) {
    qp::ZipReader zip(pack);
    auto r = zip.open(*zip.find(qp::kConfigEntry));
    std::string text;
    std::vector<std::byte> buf(65536);
    for (std::size_t n; (n = r->read(buf)) > 0;) text.append(reinterpret_cast<const char*>(buf.data()), n);
    return text;
}

class PackCommands : public CommandFixture {
protected:
    // Closes the open show and starts another on a data folder of its own, holding one empty
    // project "Default": the second machine a show moves to.
    void relaunch_in(const fs::path& home) {
        handle.lock()->session_finalized = true;
        auto r = AppDatabase::open_with_recovery(home / "quibex.db");
        ASSERT_TRUE(r.ok()) << r.error;
        AppDatabase db = std::move(*r.db);
        ASSERT_TRUE(db.set_app_data_dir(home).ok());
        store_project(db, qb::SessionData{}, "Default");
        start_with(std::move(db));
        handle = qs::StateHandle(std::move(state));
        cmd::register_commands(registry, handle, services);
    }

    std::string flac(const std::string& name) {
        const std::string p = (dir.path() / name).string();
        EXPECT_EQ(audio_fixtures::encode_file(p, "flac", 2, statetest::kRate,
                                              audio_fixtures::sine(statetest::kRate / 2, 2, statetest::kRate, 440.0, 0.5),
                                              "flac"),
                  "");
        return p;
    }

    // The level heard once the level ramp has settled.
    float heard() { return render(1024).back(); }
    // Stops everything and runs engine steps of 10 ms until nothing plays.
    void stop_everything() {
        ok("stop_all_force_nonblocking");
        for (int step = 0; step < 300 && !lock()->cart_a.empty(); ++step) {
            lock()->tick_playback();
            render(480);
            advance_ms(10);
        }
        EXPECT_TRUE(lock()->cart_a.empty());
    }

    Value import(const fs::path& pack, const std::string& target) {
        return ok("import_quibex_pack", R"({"path":)" + quoted(pack.string()) + R"(,"target":")" + target + "\"}");
    }
    std::vector<std::string> summary_of(const Value& answer) {
        std::vector<std::string> out;
        for (const auto& line : answer.find("import_summary")->as_array()) out.push_back(line.as_string());
        return out;
    }
};

// A show with five slots (two files named kick.wav from two folders, one FLAC), a playlist of
// three tracks (one of them used by no slot), a gang, colours and fades, exported on one data
// folder and imported as a new project on another: every slot, track and byte comes back, a
// slot and a playlist track play from the imported copies, and the import exports again to
// the same configuration.
TEST_F(PackCommands, ShowMovesToAnotherDataFolderWhole) {
    fs::create_directories(dir.path() / "a");
    fs::create_directories(dir.path() / "b");
    const std::string kick_a = clip("a/kick.wav", 0.25f, 0.5);
    const std::string kick_b = clip("b/kick.wav", 0.5f, 0.5);
    const std::string horn = flac("horn.flac");
    const std::string sting = clip("sting.wav", 0.125f, 0.5);
    const std::string bed = clip("bed.wav", 0.2f, 2.0);
    qb::SessionData show = project_with({kick_a, kick_b, horn, sting});
    show.buttons[0].color = {200, 10, 10};
    show.buttons[0].custom_color_hex = "#a3e635";
    show.buttons[1].gradient_end_color = qb::Rgb{1, 2, 3};
    show.buttons[1].fade_in_secs = 0.5f;
    show.buttons[1].fade_out_secs = 1.25f;
    show.buttons[2].gain = 0.5f;
    show.buttons[1].gang_id = "GNG:001";
    show.buttons[2].gang_id = "GNG:001";
    qb::ButtonData list;
    list.name = "Morning list";
    list.playlist_id = 7;
    show.buttons.push_back(list);
    qb::GangData gang;
    gang.id = "GNG:001";
    gang.name = "Hits";
    gang.members = {{1, 0}, {2, 1}};
    gang.color = {9, 8, 7};
    gang.custom_color_hex = "#112233";
    show.gangs = {gang};
    quibex_core::playlist::PlaylistData pl;
    pl.id = 7;
    pl.name = "Morning";
    pl.tracks = {bed, kick_b, horn};
    pl.crossfade_secs = 0.5f;
    pl.color = {4, 5, 6};
    show.playlists = {pl};
    show.next_playlist_id = 8;
    launch(show);

    // A name typed without an extension is saved with ".qpack".
    ok("export_quibex_pack", R"({"path":)" + quoted((dir.path() / "morning-show").string()) + "}");
    const fs::path pack = dir.path() / "morning-show.qpack";
    ASSERT_TRUE(fs::exists(pack));
    EXPECT_FALSE(fs::exists(dir.path() / "morning-show"));
    const qb::SessionData before = lock()->build_session_data();
    std::map<std::string, std::string> hashes;
    for (const auto& f : {kick_a, kick_b, horn, sting, bed}) hashes[f] = hash(f);

    // The second machine: the pack under another name, the first machine's audio gone.
    dbtest::TempDir home;
    fs::copy_file(pack, home.path() / "x.bin");
    relaunch_in(home.path());
    for (const auto& f : {kick_a, kick_b, horn, sting, bed}) fs::remove(f);
    testing::internal::CaptureStderr();
    const Value answer = import(home.path() / "x.bin", "new");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[quibex] Starting Quibex Pack import from \"" + (home.path() / "x.bin").string() + "\"\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[quibex] Quibex Pack import complete into project 'x' (100 buttons, 1 playlists)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(summary_of(answer), std::vector<std::string>{});
    EXPECT_EQ(answer.find("project_name")->as_string(), "x");

    qb::SessionData after = lock()->build_session_data();
    const fs::path folder = home.path() / "imported_audio" / "x";
    ASSERT_EQ(after.buttons.size(), before.buttons.size());
    qb::SessionData expected = before;
    for (std::size_t i = 0; i < after.buttons.size(); ++i) {
        auto& b = after.buttons[i];
        auto& a = expected.buttons[i];
        ASSERT_EQ(a.file_path.has_value(), b.file_path.has_value()) << i;
        if (!b.file_path) continue;
        EXPECT_EQ(b.file_path->parent_path(), folder) << i;
        EXPECT_EQ(hash(*b.file_path), hashes[a.file_path->string()]) << i;
        a.file_path = b.file_path;
    }
    ASSERT_EQ(after.playlists.size(), 1u);
    ASSERT_EQ(after.playlists[0].tracks.size(), 3u);
    for (std::size_t t = 0; t < 3; ++t) {
        EXPECT_EQ(after.playlists[0].tracks[t].parent_path(), folder) << t;
        EXPECT_EQ(hash(after.playlists[0].tracks[t]), hashes[expected.playlists[0].tracks[t].string()]) << t;
        expected.playlists[0].tracks[t] = after.playlists[0].tracks[t];
    }
    // The two files named kick.wav stay two files; the slot and the track share one copy.
    EXPECT_NE(after.buttons[0].file_path, after.buttons[1].file_path);
    EXPECT_EQ(after.buttons[1].file_path, after.playlists[0].tracks[1]);
    EXPECT_EQ(listing(folder), (std::vector<std::string>{"bed.wav", "horn.flac", "kick.wav", "kick_2.wav", "sting.wav"}));
    EXPECT_EQ(quibex_json::to_json(after, quibex_json::Layout::Pretty),
              quibex_json::to_json(expected, quibex_json::Layout::Pretty))
        << "every other field comes back as it was";

    // Exported again from the second machine: the same configuration.
    ok("export_quibex_pack", R"({"path":)" + quoted((home.path() / "again.qpack").string()) + "}");
    EXPECT_EQ(config_text(home.path() / "again.qpack"), config_text(pack));

    // A slot and a playlist track play from the imported copies.
    ok("play_or_stop_nonblocking_with_source", R"({"slot":0})");
    ASSERT_EQ(playing(0), 1u);
    EXPECT_FLOAT_EQ(heard(), 0.25f);
    stop_everything();
    ok("play_or_stop_nonblocking_with_source", R"({"slot":4})");
    ASSERT_EQ(playing(4), 1u);
    EXPECT_FLOAT_EQ(heard(), 0.2f) << "the playlist's first track, bed.wav";
    stop_everything();
}

// Values out of their setters' range are limited as the setters limit them, listed in the
// answer, and the slot plays at the limited level: a gain of 1e30 plays at 4.0, not clipped
// at full scale.
TEST_F(PackCommands, HostileValuesAreLimitedAsTheirSettersLimitThem) {
    launch(project_with({clip("probe.wav", 0.1f, 1.0)}), "Default");
    using zip_fixtures::entry;
    qb::ButtonData b;
    b.file_path = fs::path("tone.wav");
    b.name = "Tone";
    std::vector<qb::ButtonData> slots(8, b);
    slots[0].gain = 1e30f;
    slots[1].gain = 1000.0f;
    slots[2].gain = -1.0f;
    slots[3].fade_in_secs = -5.0f;
    slots[4].editor_metadata = qb::ClipPlaybackEditor{};
    slots[4].editor_metadata->speed = 0.0f;
    slots[5].editor_metadata = qb::ClipPlaybackEditor{};
    slots[5].editor_metadata->speed = 1e9f;
    slots[6].editor_metadata = qb::ClipPlaybackEditor{};
    slots[6].editor_metadata->loop_blocks = {qb::LoopBlock{"loop-1", 0.75f, 0.25f, 1, {}, 0.0f}};
    qb::EventRule rule;
    rule.id = "page";
    rule.action = qb::EventAction::SetPage;
    rule.set_page = std::uint64_t{1} << 32;
    slots[7].event_chain = qb::ButtonEventChain{};
    slots[7].event_chain->rules = {rule};
    std::string config = "{\"buttons\": " + quibex_json::to_json(slots) + ", \"playlists\": []}";
    const fs::path pack = dir.path() / "hostile.qpack";
    std::ofstream(pack, std::ios::binary) << zip_fixtures::build(
        {entry("quibex_pack_config.json", config), entry("audio/tone.wav", [&] {
             std::ifstream in(dir.path() / "probe.wav", std::ios::binary);
             return std::string(std::istreambuf_iterator<char>(in), {});
         }())});

    const Value answer = import(pack, "new");
    const auto summary = summary_of(answer);
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].rfind("8 values were out of range and were limited: slot 1 gain 1e30 → 4.0; ", 0), 0u)
        << summary[0];
    for (const char* item : {"slot 3 gain -1.0 → 0.1", "slot 4 fade-in -5.0 → 0.0", "slot 5 speed 0.0 → 0.1",
                             "slot 6 speed 1000000000.0 → 2.0", "slot 7 loop \"loop-1\" removed",
                             "slot 8 rule \"page\" page 4294967297 → 6"})
        EXPECT_NE(summary[0].find(item), std::string::npos) << item;
    {
        auto g = lock();
        EXPECT_EQ(g->buttons[0].gain, 4.0f);
        EXPECT_EQ(g->buttons[2].gain, 0.1f);
        EXPECT_EQ(g->buttons[3].fade_in_secs, 0.0f);
        EXPECT_EQ(g->buttons[4].editor_metadata->speed, 0.1f);
        EXPECT_EQ(g->buttons[5].editor_metadata->speed, 2.0f);
        EXPECT_TRUE(g->buttons[6].editor_metadata->loop_blocks.empty());
        EXPECT_EQ(g->buttons[7].event_chain->rules[0].set_page, 5u);
    }
    // The setters, given the same values on another slot, store what the import stored.
    for (std::size_t slot : {0, 1, 2}) {
        const float given = slots[slot].gain;
        ok("set_active_clip_gain", R"({"slot":20,"gain":)" + quibex_json::format_f32(given) + "}");
        auto g = lock();
        EXPECT_EQ(g->buttons[20].gain, g->buttons[slot].gain) << given;
    }
    ok("set_button_fades", R"({"slot":20,"fade_in_secs":-5.0,"fade_out_secs":0.0})");
    {
        auto g = lock();
        EXPECT_EQ(g->buttons[20].fade_in_secs, g->buttons[3].fade_in_secs);
    }

    ok("play_or_stop_nonblocking_with_source", R"({"slot":0})");
    ASSERT_EQ(playing(0), 1u);
    EXPECT_FLOAT_EQ(heard(), 0.4f) << "0.1 at the limited gain of 4.0";
    stop_everything();
}

// An import that fails, at any step, leaves the data folder's listing, the projects and the
// open show as they were.
TEST_F(PackCommands, FailedImportsLeaveTheDiskAndTheShowAsTheyWere) {
    launch(project_with({clip("a.wav", 0.25f, 0.5), clip("b.wav", 0.5f, 0.5)}), "Default");
    const fs::path good = dir.path() / "good.qpack";
    ok("export_quibex_pack", R"({"path":)" + quoted(good.string()) + "}");
    std::string bytes;
    {
        std::ifstream in(good, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto write = [&](const std::string& name, const std::string& data) {
        std::ofstream(dir.path() / name, std::ios::binary) << data;
        return dir.path() / name;
    };
    using zip_fixtures::entry;
    // (A damaged audio entry costs only its slots, which the summary names; a damaged
    // configuration ends the import.)
    auto bad_crc = entry("quibex_pack_config.json", config_text(good), 93);
    bad_crc.crc ^= 1;
    const fs::path truncated = write("truncated.qpack", bytes.substr(0, bytes.size() / 2));
    const fs::path crc = write("crc.qpack", zip_fixtures::build({bad_crc, entry("audio/a.wav", "aaaa")}));
    // The database refuses the pack's rows, and only those: the open show's own saves go on.
    auto refuse_rows = [&] {
        lock()->db.connection().execute(
            "CREATE TRIGGER refuse_pack BEFORE INSERT ON buttons WHEN NEW.name = 'Clip 2' AND NEW.file_path LIKE "
            "'%imported_audio%' BEGIN SELECT RAISE(ABORT, 'simulated failure'); END");
    };
    auto allow_rows = [&] { lock()->db.connection().execute("DROP TRIGGER IF EXISTS refuse_pack"); };
    auto small_disk = [] { qp::set_free_space_probe([](const fs::path&) { return qp::kKeepFree + 100; }); };
    auto big_disk = [] { qp::set_free_space_probe(nullptr); };
    struct Case {
        const char* what;
        fs::path pack;
        const char* target;
        std::function<void()> before, after;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"truncated archive", truncated, "new", {}, {}, "not a ZIP archive"},
        {"CRC error on the configuration", crc, "new", {}, {}, "Invalid checksum"},
        {"database error into a new project", good, "new", refuse_rows, allow_rows, "simulated failure"},
        {"database error into the open project", good, "current", refuse_rows, allow_rows, "simulated failure"},
        {"more audio than the disk can take", good, "current", small_disk, big_disk, "Not enough free space"},
    };
    for (const auto& c : cases) {
        if (c.before) c.before();
        const auto files = listing(dir.path());
        const qb::SessionData show = lock()->build_session_data();
        const auto projects = lock()->db.list_projects().value();
        const std::string error =
            err("import_quibex_pack", R"({"path":)" + quoted(c.pack.string()) + R"(,"target":")" + c.target + "\"}");
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(listing(dir.path()), files) << c.what;
        {
            auto g = lock();
            EXPECT_EQ(g->db.list_projects().value(), projects) << c.what;
            EXPECT_EQ(g->build_session_data(), show) << c.what;
            EXPECT_EQ(g->db.load_project(g->project_id)->buttons, show.buttons) << c.what;
        }
        if (c.after) c.after();
    }
}

// The same pack imported twice as new projects: "Show" and "Show (2)", each with its own
// audio, and nothing else in the folder.
TEST_F(PackCommands, SamePackTwiceGivesTwoProjects) {
    launch(project_with({clip("a.wav", 0.25f, 0.5)}), "Default");
    const fs::path pack = dir.path() / "Show.qpack";
    ok("export_quibex_pack", R"({"path":)" + quoted(pack.string()) + "}");
    EXPECT_EQ(import(pack, "new").find("project_name")->as_string(), "Show");
    const Value second = import(pack, "new");
    EXPECT_EQ(second.find("project_name")->as_string(), "Show (2)");
    EXPECT_EQ(summary_of(second),
              std::vector<std::string>{"The new project is named \"Show (2)\", since \"Show\" exists already"});
    std::vector<std::string> names;
    const auto projects = lock()->db.list_projects().value();
    for (const auto& p : projects) names.push_back(p.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Default", "Show", "Show (2)"}));
    EXPECT_EQ(listing(dir.path() / "imported_audio"),
              (std::vector<std::string>{"Show", "Show/a.wav", "Show_2", "Show_2/a.wav"}));
    EXPECT_EQ(*lock()->buttons[0].file_path, dir.path() / "imported_audio" / "Show_2" / "a.wav");
}

// A slot whose audio does not play is imported, named in the summary and marked: its card
// shows it as a file the show cannot play, and a trigger plays nothing.
TEST_F(PackCommands, AudioThatDoesNotPlayIsImportedAndMarked) {
    const auto cases = unplayable::write_cases(dir.path());
    launch(project_with({cases[0].path, clip("good.wav", 0.25f, 0.5)}), "Default");
    const fs::path pack = dir.path() / "marked.qpack";
    ok("export_quibex_pack", R"({"path":)" + quoted(pack.string()) + "}");
    const Value answer = import(pack, "new");
    EXPECT_EQ(summary_of(answer), std::vector<std::string>{"1 imported file cannot be played: slot 1 \"Clip 1\" (\"" +
                                                           cases[0].name + "\"): " + cases[0].reason});
    const Value buttons = ok("get_buttons");
    EXPECT_TRUE(buttons.as_array()[0].find("media_missing")->as_bool());
    EXPECT_FALSE(buttons.as_array()[1].find("media_missing")->as_bool());
    EXPECT_EQ(*lock()->buttons[0].file_path, dir.path() / "imported_audio" / "marked" / cases[0].name);
    registry.call("play_or_stop_nonblocking_with_source", Value::parse(R"({"slot":0})"));
    EXPECT_EQ(playing(0), 0u);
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

// A project opened while an import runs is the operator's choice, and stays open: the import
// stores its project without opening it and says so. An import into the project that was open
// then goes into a new project, and leaves the project the operator left as it was.
TEST_F(PackCommands, AProjectOpenedWhileAnImportRunsStaysOpen) {
    const auto a = clip("a.wav", 0.25f, 0.5);
    launch(project_with({a}), "Default");
    const std::int64_t first = lock()->project_id;
    const fs::path pack = dir.path() / "Show.qpack";
    ok("export_quibex_pack", R"({"path":)" + quoted(pack.string()) + "}");
    const std::int64_t other = lock()->db.create_project("Other").value();
    struct Unhook {
        ~Unhook() { cmd::set_import_read_hook(nullptr); }
    } unhook;
    for (const std::string target : {"new", "current"}) {
        SCOPED_TRACE(target);
        cmd::set_import_read_hook(nullptr);
        ok("switch_project", R"({"project_id":)" + std::to_string(first) + "}");
        cmd::set_import_read_hook([&] { ok("switch_project", R"({"project_id":)" + std::to_string(other) + "}"); });
        const Value answer = import(pack, target);
        EXPECT_EQ(answer.find("project_name")->as_string(), "Other");
        const std::string stored = target == "new" ? "Show" : "Show (2)";
        EXPECT_EQ(summary_of(answer).back(), "The pack went into the project \"" + stored +
                                                 "\", which was not opened: another project was opened while it was imported");
        auto g = lock();
        EXPECT_EQ(g->project_id, other);
        EXPECT_EQ(g->project_name, "Other");
        // The imported project holds the pack; the project left holds what it held.
        std::optional<std::int64_t> imported;
        const auto projects = g->db.list_projects().value();
        for (const auto& p : projects)
            if (p.name == stored) imported = p.id;
        ASSERT_TRUE(imported);
        const auto record = g->db.load_project(*imported);
        ASSERT_TRUE(record && !record->buttons.empty());
        EXPECT_EQ(record->buttons[0].file_path->parent_path().parent_path(), dir.path() / "imported_audio");
        EXPECT_EQ(*g->db.load_project(first)->buttons[0].file_path, a);
    }
}

// What a pack could not carry is said, never passed over: the export names each slot whose
// audio is missing, and the import names each slot whose entry is not in the pack.
TEST_F(PackCommands, MissingAudioIsNamedByTheExportAndTheImport) {
    const std::string kept = clip("kept.wav", 0.25f, 0.1);
    const std::string gone = (dir.path() / "gone.wav").string();
    qb::SessionData s = project_with({kept, gone});
    s.buttons[0].name = "Kept";
    s.buttons[1].name = "Gone";
    launch(s);
    const std::string pack = (dir.path() / "show.qpack").string();
    testing::internal::CaptureStderr();
    const Value answer = ok("export_quibex_pack", R"({"path":)" + quoted(pack) + "}");
    const std::string printed = testing::internal::GetCapturedStderr();
    const std::string line = "1 slot has no audio file and was packed without it: slot 2 \"Gone\" (" + quoted(gone) + ")";
    ASSERT_TRUE(answer.find("export_summary"));
    ASSERT_EQ(answer.find("export_summary")->as_array().size(), 1u);
    EXPECT_EQ(answer.find("export_summary")->as_array()[0].as_string(), line);
    EXPECT_NE(printed.find("[quibex] pack export: " + line + "\n"), std::string::npos) << printed;

    // The same pack with the audio of slot 1 taken out: the import names that slot.
    const std::string text = config_text(pack);
    const std::string stripped = (dir.path() / "stripped.qpack").string();
    zip_fixtures::write_file(stripped, zip_fixtures::build({zip_fixtures::entry("quibex_pack_config.json", text)}));
    const Value imported = ok("import_quibex_pack", R"({"path":)" + quoted(stripped) + R"(,"target":"new"})");
    ASSERT_TRUE(imported.find("import_summary"));
    std::vector<std::string> summary;
    for (const auto& v : imported.find("import_summary")->as_array()) summary.push_back(v.as_string());
    EXPECT_EQ(summary, std::vector<std::string>{
                           R"(1 slot had no audio in the pack and was imported without it: slot 1 "Kept" ("kept.wav"))"});
    auto g = lock();
    EXPECT_EQ(g->buttons[0].name, "Kept");
    EXPECT_FALSE(g->buttons[0].file_path);
}

// A failed import answers its error (the page shows it) and writes its lines on the program's
// output: the start, the outcome and the reason.
TEST_F(PackCommands, AFailedImportAnswersItsErrorAndPrintsItsLines) {
    launch(project_with({}));
    const std::string broken = (dir.path() / "broken.qpack").string();
    zip_fixtures::write_file(broken, "PK\3\4 this is no archive");
    testing::internal::CaptureStderr();
    const std::string error = err("import_quibex_pack", R"({"path":)" + quoted(broken) + R"(,"target":"new"})");
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(error.empty());
    EXPECT_NE(printed.find("[quibex] App: starting Quibex Pack import for " + broken + "\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("[quibex] Starting Quibex Pack import from " + quoted(broken) + "\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("[quibex] pack: opening archive \"broken.qpack\"\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("[quibex] App: import completed: false\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("[quibex] Import Quibex Pack failed: " + error + "\n"), std::string::npos) << printed;
}

TEST_F(PackCommands, ErrorsAreShown) {
    launch(project_with({}));
    EXPECT_NE(err("import_quibex_pack", R"({"path":"/nonexistent/x.qpack","target":"new"})").find("cannot open archive"),
              std::string::npos);
    EXPECT_EQ(err("import_quibex_pack", R"({"path":"/x.qpack","target":"elsewhere"})"), R"(Argument target must be "current" or "new", not "elsewhere")");
    EXPECT_NE(err("export_quibex_pack", R"({"path":"/nonexistent/folder/x.qpack"})").find("cannot create"),
              std::string::npos);
    // A FIFO as the pack: refused at once, never waited on.
    const std::string fifo = (dir.path() / "fifo.qpack").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(err("import_quibex_pack", R"({"path":)" + quoted(fifo) + R"(,"target":"new"})"),
              "cannot open archive: not a regular file");
    EXPECT_EQ(err("export_quibex_pack", R"({"path":)" + quoted(fifo) + "}"), "cannot write " + fifo + ": not a regular file");
}

}  // namespace

namespace {

using namespace commandtest;

class PackPickers : public CommandFixture {};

// The native save dialog offers the project's name as the pack's; a name given without an
// extension gets ".qpack"; dismissing it is "cancelled".
TEST_F(PackPickers, WindowAsksForTheDestinationAndDismissIsCancelled) {
    std::optional<std::string> answer;
    std::string asked, suggested;
    services.pick_save_file = [&](const std::string& filter, const std::vector<std::string>&, const std::string& name) {
        asked = filter;
        suggested = name;
        return answer;
    };
    launch(project_with({}), "Morning Show");
    EXPECT_EQ(err("export_quibex_pack"), "cancelled");
    EXPECT_EQ(asked, "Quibex Pack");
    EXPECT_EQ(suggested, "Morning Show.qpack");
    answer = (dir.path() / "picked.qpack").string();
    ok("export_quibex_pack");
    EXPECT_TRUE(std::filesystem::exists(*answer));
    answer = (dir.path() / "morning-show").string();
    ok("export_quibex_pack");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "morning-show.qpack"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "morning-show"));
}

// The name a pack is offered under is the project's, as one safe file name.
TEST(PackFileName, IsTheProjectsNameAsOneSafeFileName) {
    const std::pair<const char*, const char*> cases[] = {
        {"Show", "Show.qpack"},           {"Morning Show", "Morning Show.qpack"}, {"AC/DC night", "AC-DC night.qpack"},
        {"..hidden", "hidden.qpack"},     {" . ", "Quibex Pack.qpack"},            {"", "Quibex Pack.qpack"},
        {"Tab\there", "Tab-here.qpack"}, {"Caf\u00e9 ", "Caf\u00e9.qpack"},
    };
    for (const auto& [project, file] : cases) EXPECT_EQ(cmd::pack_file_name(project), file) << project;
}

// The open picker offers "Quibex Pack" and then "All files": a pack is known by its content.
TEST_F(PackPickers, OpenPickerOffersAllFiles) {
    std::vector<std::string> offered;
    services.pick_open_file = [&](const std::string&, const std::vector<std::string>& extensions) {
        offered = extensions;
        return std::optional<std::string>("/shows/x.bin");
    };
    launch(project_with({}));
    EXPECT_EQ(ok("pick_quibex_pack_file").as_string(), "/shows/x.bin");
    EXPECT_EQ(offered, (std::vector<std::string>{"qpack", "tovmar", cmd::kAllFilesExtension}));
}

}  // namespace
