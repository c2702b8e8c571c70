// The media maintenance commands never remove or relink what is not the program's own media.
// Each case runs in a scratch HOME laid out as a user's: the data folder is Documents/Quibex
// beside the user's own files, and the database, its journals, a backup, a peak cache, a PDF
// and audio outside the media folders lie around as decoys that must survive.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "audio_fixtures.hpp"
#include "command_fixture.hpp"
#include "quibex_core/media_scan/media_scan.hpp"

namespace {

using namespace commandtest;
namespace fs = std::filesystem;
namespace ms = quibex_core::media_scan;

void write_bytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A short WAV whose samples carry `value`, so two files with the same value are duplicates.
void write_wav(const fs::path& p, float value) {
    fs::create_directories(p.parent_path());
    audio_fixtures::write_wav_f32(p.string(), 1, 8000, std::vector<float>(800, value));
}

Value path_list(const std::vector<fs::path>& paths) {
    Value a = Value::array();
    for (const auto& p : paths) a.push_back(Value(p.string()));
    return a;
}

class MediaSafety : public CommandFixture {
protected:
    MediaSafety() : home(dir / "home"), data(home / "Documents" / "Quibex") {
        fs::create_directories(data);
        const char* old = std::getenv("HOME");
        old_home = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("HOME", home.c_str(), 1);
    }
    ~MediaSafety() override {
        if (old_home) ::setenv("HOME", old_home->c_str(), 1);
        else ::unsetenv("HOME");
    }

    // The show's database lives in the data folder, as the program's default folder has it;
    // `others` are further projects stored before the active one.
    void start_show(const qb::SessionData& show, const std::vector<std::pair<std::string, qb::SessionData>>& others = {}) {
        auto r = quibex_core::database::AppDatabase::open_with_recovery(data / "quibex.db");
        ASSERT_TRUE(r.ok()) << r.error;
        auto db = std::move(*r.db);
        ASSERT_TRUE(db.set_app_data_dir(data).ok());
        for (const auto& [name, session] : others) {
            auto id = db.create_project(name);
            ASSERT_TRUE(id.ok());
            ASSERT_TRUE(db.save_project(id.value(), session).ok());
            other_ids.push_back(id.value());
        }
        store_project(db, show);
        start_with(std::move(db));
        handle = qs::StateHandle(std::move(state));
        services.runner = std::make_shared<qs::InlineActionRunner>();
        cmd::register_commands(registry, handle, services);
        lock()->hash_file_contents = [](const std::string& p) { return ms::hash_file_contents(p); };
    }

    // Files that no media command may touch.
    std::vector<fs::path> decoys() {
        const std::vector<fs::path> list = {
            data / "quibex.db",
            data / "quibex.db-wal",
            data / "quibex.db-shm",
            data / "quibex.db.bak.20240101-120000",
            data / "Show.pek",
            data / "notes.pdf",
            data / "loose.wav",
            data / "library" / "manual.pdf",
            home / "Music" / "song.wav",
            home / "Documents" / "other.db",
        };
        for (const auto& p : list)
            if (!fs::exists(p)) write_bytes(p, "decoy " + p.filename().string());
        return list;
    }

    void expect_all_exist(const std::vector<fs::path>& files) {
        for (const auto& p : files) EXPECT_TRUE(fs::exists(p)) << p << " was removed";
    }

    std::string slot_path(std::size_t slot) {
        auto g = lock();
        return g->buttons[slot].file_path ? g->buttons[slot].file_path->string() : "";
    }

    fs::path home, data;
    std::optional<std::string> old_home;
    std::vector<std::int64_t> other_ids;
};

// ---- orphan deletion ----------------------------------------------------------------------------

TEST_F(MediaSafety, OrphanDeletionRemovesOnlyAudioTheScanListedInTheMediaFolders) {
    const fs::path used = data / "recorded_audio" / "Show" / "take.wav";
    write_wav(used, 0.1f);
    start_show(project_with({used.string()}));
    const auto keep = decoys();
    const fs::path orphan = data / "library" / "old.wav";
    write_wav(orphan, 0.2f);

    // The scan lists only the media folders' unreferenced audio: not the loose WAV beside the
    // database, not the PDF in the library, not the user's music.
    const Value report = ok("scan_media_library");
    const auto& orphans = report.find("orphaned_files")->as_array();
    ASSERT_EQ(orphans.size(), 1u) << report.dump();
    EXPECT_EQ(orphans[0].find("path")->as_string(), orphan.string());

    // Made after the scan: an audio file in a media folder that the scan never listed.
    const fs::path late = data / "converted_audio" / "Show" / "late.wav";
    write_wav(late, 0.3f);

    std::vector<fs::path> asked = keep;
    asked.push_back(used);
    asked.push_back(late);
    asked.push_back(orphan);
    asked.push_back(data / "library" / ".." / "quibex.db");
    Value args = Value::object();
    args.set("paths", path_list(asked));
    const Value r = ok("delete_orphaned_files", args.dump());
    EXPECT_EQ(r.as_array()[0].as_u64(), 1u) << r.dump();
    EXPECT_FALSE(fs::exists(orphan));
    expect_all_exist(keep);
    expect_all_exist({used, late});
    // The database still holds the show.
    EXPECT_EQ(lock()->db.count_file_references(used.string()), 1);
}

TEST_F(MediaSafety, DeletingAProjectWithItsMediaRemovesOnlyItsAudioInTheMediaFolders) {
    const fs::path own = data / "converted_audio" / "Old" / "x.wav";
    write_wav(own, 0.4f);
    start_show(project_with({}), {});
    const auto keep = decoys();
    // A damaged or hostile project whose slots point at the database and the user's files.
    std::vector<std::string> paths{own.string()};
    for (const auto& p : keep) paths.push_back(p.string());
    std::int64_t old_id = 0;
    {
        auto g = lock();
        auto id = g->db.create_project("Old");
        ASSERT_TRUE(id.ok());
        old_id = id.value();
        ASSERT_TRUE(g->db.save_project(old_id, project_with(paths)).ok());
    }
    const Value r = ok("delete_project", R"({"project_id":)" + std::to_string(old_id) +
                                             R"(,"renumber":false,"delete_media":true})");
    EXPECT_EQ(r.find("deleted_files")->as_u64(), 1u) << r.dump();
    EXPECT_FALSE(fs::exists(own));
    expect_all_exist(keep);
}

// ---- the data folder setter ---------------------------------------------------------------------

TEST_F(MediaSafety, TheDataFolderMustBeEmptyOrAlreadyAQuibexFolder) {
    start_show(project_with({}));
    const fs::path music = home / "Music";
    write_wav(music / "album" / "01.wav", 0.5f);
    write_bytes(music / "cover.jpg", "jpg");

    const std::string refused = err("set_app_data_dir", R"({"folder":)" + Value(music.string()).dump() + "}");
    EXPECT_TRUE(refused.starts_with("Storage location must be an empty folder or a Quibex data folder")) << refused;
    EXPECT_EQ(lock()->data_dir, data);
    EXPECT_EQ(lock()->db.get_app_data_dir(), data);

    EXPECT_TRUE(err("set_app_data_dir", R"({"folder":"relative/place"})").starts_with("Storage location must be"));
    // The folder in use stays acceptable, whatever else lies in it.
    write_bytes(data / "notes.pdf", "pdf");
    EXPECT_EQ(ok("set_app_data_dir", R"({"folder":)" + Value(data.string()).dump() + "}").as_string(), data.string());

    // A new folder, an empty one and one the program already filled are all accepted.
    const fs::path fresh = home / "Shows" / "New";
    EXPECT_EQ(ok("set_app_data_dir", R"({"folder":)" + Value(fresh.string()).dump() + "}").as_string(), fresh.string());
    EXPECT_TRUE(fs::is_directory(fresh));
    const fs::path used = home / "Shows" / "Used";
    write_wav(used / "recorded_audio" / "Show" / "Recording 1.wav", 0.1f);
    write_bytes(used / "quibex_control_endpoints.json", "{}");
    EXPECT_EQ(ok("set_app_data_dir", R"({"folder":)" + Value(used.string()).dump() + "}").as_string(), used.string());
    EXPECT_EQ(lock()->data_dir, used);
}

// ---- consolidation ------------------------------------------------------------------------------

TEST_F(MediaSafety, ConsolidationTakesOnlyTheLatestScansGroupsAndSkipsChangedFiles) {
    const fs::path a = data / "library" / "take.wav";
    const fs::path b = data / "imported_audio" / "take.wav";
    const fs::path c = data / "recorded_audio" / "Show" / "take.wav";
    for (const auto& p : {a, b, c}) write_wav(p, 0.25f);
    start_show(project_with({a.string(), b.string(), c.string()}));
    const auto keep = decoys();

    const Value report = ok("scan_media_library");
    ASSERT_EQ(report.find("duplicate_groups")->as_array().size(), 1u) << report.dump();
    Value group = Value::array();
    for (const auto& f : report.find("duplicate_groups")->as_array()[0].find("files")->as_array())
        group.push_back(*f.find("path"));
    ASSERT_EQ(group.as_array().size(), 3u);

    // One file is recorded again after the scan: same length, new audio.
    write_wav(c, -0.75f);
    const std::string c_bytes = read_bytes(c);

    Value args = Value::object();
    args.set("paths", group);
    const Value r = ok("consolidate_duplicate_group", args.dump());
    const fs::path target = data / "consolidated" / "take.wav";
    EXPECT_EQ(r.find("consolidated_path")->as_string(), target.string());
    EXPECT_TRUE(r.find("verified")->as_bool());
    EXPECT_EQ(slot_path(0), target.string());
    EXPECT_EQ(slot_path(1), target.string());
    // The changed file keeps its place, its audio and its slot.
    EXPECT_EQ(slot_path(2), c.string());
    EXPECT_EQ(read_bytes(c), c_bytes);
    EXPECT_EQ(lock()->db.count_file_references(c.string()), 1);
    expect_all_exist(keep);

    // Paths that were never a group of the scan, from anywhere: refused, nothing copied in.
    write_bytes(home / "x" / "one.wav", "same");
    write_bytes(home / "x" / "two.wav", "same");
    for (const auto& list : {std::vector<fs::path>{home / "x" / "one.wav", home / "x" / "two.wav"},
                             std::vector<fs::path>{"/etc/hostname", home / "x" / "one.wav"},
                             std::vector<fs::path>{a, c}}) {
        Value bad = Value::object();
        bad.set("paths", path_list(list));
        EXPECT_EQ(err("consolidate_duplicate_group", bad.dump()),
                  "These files are not a duplicate group of the latest media scan; scan again");
    }
    EXPECT_FALSE(fs::exists(data / "consolidated" / "one.wav"));
    EXPECT_FALSE(fs::exists(data / "consolidated" / "hostname"));
}

TEST_F(MediaSafety, ConsolidationRelinksTheExactPathOnly) {
    // On this system A.wav and a.wav are two files; only A.wav has a duplicate.
    const fs::path upper = data / "library" / "A.wav";
    const fs::path lower = data / "library" / "a.wav";
    const fs::path copy = data / "imported_audio" / "A.wav";
    write_wav(upper, 0.5f);
    write_wav(copy, 0.5f);
    write_wav(lower, -0.5f);
    start_show(project_with({upper.string(), lower.string(), copy.string()}));
    {
        auto g = lock();
        g->playlists.push_back({});
        g->playlists.back().id = 1;
        g->playlists.back().tracks = {lower, upper};
    }

    const Value report = ok("scan_media_library");
    ASSERT_EQ(report.find("duplicate_groups")->as_array().size(), 1u) << report.dump();
    Value args = Value::object();
    args.set("paths", path_list({upper, copy}));
    const Value r = ok("consolidate_duplicate_group", args.dump());
    const fs::path target = data / "consolidated" / "A.wav";
    EXPECT_EQ(r.find("consolidated_path")->as_string(), target.string());
    EXPECT_EQ(slot_path(0), target.string());
    EXPECT_EQ(slot_path(1), lower.string());
    EXPECT_EQ(slot_path(2), target.string());
    auto g = lock();
    EXPECT_EQ(g->playlists.back().tracks[0], lower);
    EXPECT_EQ(g->playlists.back().tracks[1], target);
    EXPECT_EQ(g->db.count_file_references(lower.string()), 1);
    EXPECT_TRUE(fs::exists(lower));
}

}  // namespace
