// The media maintenance commands never remove or relink what is not the program's own media.
// Each case runs in a scratch HOME laid out as a user's: the data folder is Documents/Quibex
// beside the user's own files, and the database, its journals, a backup, a peak cache, a PDF
// and audio outside the media folders lie around as decoys that must survive.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "audio_fixtures.hpp"
#include "command_fixture.hpp"
#include "quibex_core/audio_backend/null_host.hpp"
#include "quibex_core/file_identity.hpp"
#include "quibex_core/in_flight.hpp"
#include "quibex_core/media_scan/media_scan.hpp"
#include "quibex_core/pack/import_folder.hpp"
#include "quibex_core/playback/decoder.hpp"
#include "quibex_core/recorder/paths.hpp"
#include "quibex_core/recorder/recorder.hpp"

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
        // The user's Trash is the scratch home's, whatever the environment says.
        const char* xdg = std::getenv("XDG_DATA_HOME");
        old_xdg = xdg ? std::optional<std::string>(xdg) : std::nullopt;
        ::unsetenv("XDG_DATA_HOME");
    }
    ~MediaSafety() override {
        if (old_home) ::setenv("HOME", old_home->c_str(), 1);
        else ::unsetenv("HOME");
        if (old_xdg) ::setenv("XDG_DATA_HOME", old_xdg->c_str(), 1);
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
    std::optional<std::string> old_home, old_xdg;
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
    EXPECT_EQ(r.find("moved_to_trash")->as_u64(), 1u) << r.dump();
    // Every other path is named with its reason.
    EXPECT_EQ(r.find("refused")->as_array().size(), asked.size() - 1) << r.dump();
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

// ---- one file, many spellings --------------------------------------------------------------------

// The ways one file can be named besides its plain path: a "." or ".." step, doubled separators,
// a linked folder, HOME reached through a link, and a second name (hard link).
struct Spelling {
    const char* name;
    fs::path (*spell)(const fs::path& file, const fs::path& home, const fs::path& scratch);
};

const Spelling kSpellings[] = {
    {"dot", [](const fs::path& f, const fs::path&, const fs::path&) { return f.parent_path() / "." / f.filename(); }},
    {"dot-dot",
     [](const fs::path& f, const fs::path&, const fs::path&) {
         fs::create_directories(f.parent_path() / "sub");
         return f.parent_path() / "sub" / ".." / f.filename();
     }},
    {"doubled separators",
     [](const fs::path& f, const fs::path&, const fs::path&) {
         return fs::path(f.parent_path().string() + "//" + f.filename().string());
     }},
    {"linked folder",
     [](const fs::path& f, const fs::path& home, const fs::path&) {
         const fs::path link = home / "links" / f.parent_path().filename();
         fs::create_directories(link.parent_path());
         fs::create_directory_symlink(f.parent_path(), link);
         return link / f.filename();
     }},
    {"linked home",
     [](const fs::path& f, const fs::path& home, const fs::path& scratch) {
         const fs::path link = scratch / "home-link";
         if (!fs::exists(link)) fs::create_directory_symlink(home, link);
         return link / f.lexically_relative(home);
     }},
    {"hard link",
     [](const fs::path& f, const fs::path& home, const fs::path&) {
         const fs::path second = home / "Music" / (f.parent_path().filename().string() + ".wav");
         fs::create_directories(second.parent_path());
         fs::create_hard_link(f, second);
         return second;
     }},
};

class SpelledReferences : public MediaSafety {
protected:
    struct Case {
        fs::path file;     // the file in the library, as the scan finds it
        fs::path spelled;  // how a slot names it
    };
    // One library file per spelling, each with distinct audio, named by the returned texts.
    std::vector<Case> make_cases() {
        std::vector<Case> cases;
        float value = 0.05f;
        for (const auto& sp : kSpellings) {
            std::string folder = sp.name;
            std::replace(folder.begin(), folder.end(), ' ', '-');
            const fs::path file = data / "library" / folder / "song.wav";
            write_wav(file, value += 0.05f);
            cases.push_back({file, sp.spell(file, home, dir.path())});
        }
        return cases;
    }
    std::vector<std::string> spelled_texts(const std::vector<Case>& cases) {
        std::vector<std::string> out;
        for (const auto& c : cases) out.push_back(c.spelled.string());
        return out;
    }
    std::vector<std::string> orphan_paths(const Value& report) {
        std::vector<std::string> out;
        for (const auto& o : report.find("orphaned_files")->as_array()) out.push_back(o.find("path")->as_string());
        return out;
    }
    void delete_listed(const Value& report) {
        Value args = Value::object();
        Value paths = Value::array();
        for (const auto& p : orphan_paths(report)) paths.push_back(Value(p));
        args.set("paths", paths);
        deleted = ok("delete_orphaned_files", args.dump()).find("moved_to_trash")->as_u64().value_or(0);
    }
    std::uint64_t deleted = 0;
};

TEST_F(SpelledReferences, AFileASlotNamesInAnySpellingIsNeitherListedNorDeleted) {
    const fs::path orphan = data / "library" / "orphan.wav";
    write_wav(orphan, -0.5f);
    // The cases are made before the show starts: the rows hold the spellings as they are.
    const auto cases = make_cases();
    // A file no slot plays but a stem record names as the stems' source.
    const fs::path source = data / "library" / "source" / "original.wav";
    write_wav(source, 0.7f);
    auto show = project_with(spelled_texts(cases));
    show.buttons.back().stem_metadata =
        quibex_core::vocal_removal::StemMetadata{data / "library" / "." / "source" / "original.wav",
                                                 quibex_core::vocal_removal::StemType::Vocals, "2024-01-01", "model"};
    start_show(show);
    const auto keep = decoys();
    // Through the data folder as configured, and through the same folder reached by the link.
    for (const fs::path& folder : {data, dir.path() / "home-link" / "Documents" / "Quibex"}) {
        SCOPED_TRACE(folder.string());
        lock()->data_dir = folder;
        const Value report = ok("scan_media_library");
        const auto listed = orphan_paths(report);
        ASSERT_EQ(listed.size(), 1u) << report.dump();
        EXPECT_TRUE(ms::lies_inside(listed[0], folder) && fs::equivalent(listed[0], orphan)) << listed[0];
        // Delete, asked for every library file: only the orphan goes.
        std::vector<fs::path> asked{listed[0], folder / source.lexically_relative(data)};
        for (const auto& c : cases) asked.push_back(folder / c.file.lexically_relative(data));
        Value args = Value::object();
        args.set("paths", path_list(asked));
        ok("delete_orphaned_files", args.dump());
        for (const auto& c : cases) EXPECT_TRUE(fs::exists(c.file)) << c.spelled;
        EXPECT_TRUE(fs::exists(source));
        EXPECT_FALSE(fs::exists(orphan));
        write_wav(orphan, -0.5f);  // for the second round
    }
    expect_all_exist(keep);
}

TEST_F(SpelledReferences, ASlotGivenTheFileAfterTheScanKeepsIt) {
    const fs::path orphan = data / "library" / "orphan.wav";
    write_wav(orphan, -0.5f);
    const auto cases = make_cases();
    start_show(project_with({}));
    // Nothing uses the files at the scan: all are listed.
    const Value report = ok("scan_media_library");
    ASSERT_EQ(orphan_paths(report).size(), cases.size() + 1) << report.dump();
    // Then each is given to a slot, spelt its own way, as a row read as it is stored.
    {
        auto g = lock();
        for (std::size_t i = 0; i < cases.size(); ++i) g->buttons[i].file_path = cases[i].spelled;
        g->save_session();
    }
    delete_listed(report);
    EXPECT_EQ(deleted, 1u);
    EXPECT_FALSE(fs::exists(orphan));
    for (const auto& c : cases) EXPECT_TRUE(fs::exists(c.file)) << c.spelled;
}

TEST_F(SpelledReferences, DeletingAProjectKeepsWhatAnotherProjectNamesInAnySpelling) {
    const auto cases = make_cases();
    const fs::path own = data / "recorded_audio" / "Old" / "take.wav";
    write_wav(own, 0.9f);
    std::vector<std::string> old_paths{own.string()};
    for (const auto& c : cases) old_paths.push_back(c.file.string());
    start_show(project_with(spelled_texts(cases)), {{"Old", project_with(old_paths)}});
    const auto keep = decoys();
    const std::string id = std::to_string(other_ids.at(0));

    // Only the recording is the old project's alone.
    const Value stats = ok("get_project_asset_stats", R"({"project_id":)" + id + "}");
    EXPECT_EQ(stats.find("exclusive_count")->as_u64(), 1u) << stats.dump();
    EXPECT_EQ(stats.find("exclusive_bytes")->as_u64(), fs::file_size(own));
    EXPECT_EQ(stats.find("file_count")->as_u64(), cases.size() + 1);
    // A file under two names (the hard link) holds one copy: no duplicate to consolidate.
    const Value report = ok("scan_media_library");
    EXPECT_TRUE(report.find("duplicate_groups")->as_array().empty()) << report.dump();

    const Value r = ok("delete_project", R"({"project_id":)" + id + R"(,"renumber":false,"delete_media":true})");
    EXPECT_EQ(r.find("deleted_files")->as_u64(), 1u) << r.dump();
    EXPECT_EQ(r.find("kept_shared_files")->as_u64(), cases.size());
    EXPECT_FALSE(fs::exists(own));
    for (const auto& c : cases) EXPECT_TRUE(fs::exists(c.file)) << c.spelled;
    expect_all_exist(keep);
}

TEST_F(SpelledReferences, ConsolidationRelinksEverySpellingOfTheCopiesItReplaces) {
    const fs::path a = data / "library" / "take.wav";
    const fs::path b = data / "imported_audio" / "take.wav";
    write_wav(a, 0.25f);
    write_wav(b, 0.25f);
    // Another project names each copy its own way; the scan's group lists the open one's texts.
    const std::string a_doubled = data.string() + "//library//take.wav";
    const fs::path link = home / "links" / "imported";
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(b.parent_path(), link);
    const std::string b_linked = (link / "take.wav").string();
    start_show(project_with({a.string(), b.string()}), {{"Other", project_with({a_doubled, b_linked})}});
    {
        auto g = lock();
        g->playlists.push_back({});
        g->playlists.back().id = 1;
        g->playlists.back().tracks = {fs::path(a_doubled)};
        g->save_session();
    }
    const Value report = ok("scan_media_library");
    ASSERT_EQ(report.find("duplicate_groups")->as_array().size(), 1u) << report.dump();
    Value group = Value::array();
    for (const auto& f : report.find("duplicate_groups")->as_array()[0].find("files")->as_array())
        group.push_back(*f.find("path"));
    Value args = Value::object();
    args.set("paths", group);
    const Value r = ok("consolidate_duplicate_group", args.dump());
    const fs::path target = data / "consolidated" / "take.wav";
    EXPECT_TRUE(r.find("verified")->as_bool()) << r.dump();
    EXPECT_EQ(r.find("moved_to_orphaned")->as_u64(), 2u) << r.dump();
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    // No slot or track of any project is left on a copy that went to the orphaned folder.
    EXPECT_EQ(slot_path(0), target.string());
    EXPECT_EQ(slot_path(1), target.string());
    EXPECT_EQ(lock()->playlists.back().tracks[0], target);
    for (const std::string& old : {a.string(), a_doubled, b.string(), b_linked})
        EXPECT_EQ(lock()->db.count_file_references(old), 0) << old;
    EXPECT_EQ(lock()->db.count_file_references(target.string()), 5);
}

TEST_F(SpelledReferences, SlotsAndTracksStoreTheNormalSpelling) {
    const auto cases = make_cases();
    start_show(project_with({}));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].spelled.string());
        const Value args = Value::parse(R"({"slot":)" + std::to_string(i) + R"(,"path":)" +
                                        Value(cases[i].spelled.string()).dump() + "}");
        ok("load_path_into_button", args.dump());
        const std::string stored = slot_path(i);
        EXPECT_EQ(stored, quibex_core::file_identity::normal_path(cases[i].spelled).string());
        EXPECT_EQ(stored.find("/./"), std::string::npos);
        EXPECT_EQ(stored.find("/../"), std::string::npos);
        EXPECT_EQ(stored.find("//"), std::string::npos);
        EXPECT_TRUE(fs::equivalent(stored, cases[i].file));
    }
}

// ---- the data folder setter ---------------------------------------------------------------------

TEST_F(MediaSafety, TheDataFolderMustBeEmptyOrAlreadyAQuibexFolder) {
    start_show(project_with({}));
    const fs::path music = home / "Music";
    write_wav(music / "album" / "01.wav", 0.5f);
    write_bytes(music / "cover.jpg", "jpg");
    const fs::path library_music = home / "Collection";
    write_wav(library_music / "library" / "Album" / "01.wav", 0.5f);
    const fs::path linked = home / "Linked";
    fs::create_directories(linked);
    fs::create_directory_symlink(music, linked / "library");
    const fs::path a_file = home / "notes.txt";
    write_bytes(a_file, "notes");
    const fs::path marked = home / "Shows" / "Marked";
    write_wav(marked / "library" / "old.wav", 0.2f);
    ms::mark_data_folder(marked);
    const fs::path unmarked = home / "Shows" / "Unmarked";
    const fs::path used_take = unmarked / "recorded_audio" / "Show" / "Recording 1.wav";
    write_wav(used_take, 0.1f);
    {
        auto g = lock();
        g->buttons[3].file_path = used_take;
        g->save_session();
    }
    const fs::path program_only = home / "Shows" / "ProgramOnly";
    for (const char* name : {"quibex.db", "quibex.db-wal", "quibex.db-shm", "quibex.db.bak.20240101-120000",
                             "quibex.lock", "quibex_control_endpoints.json", "quibex_ui_address.json"})
        write_bytes(program_only / name, "x");
    write_wav(program_only / "converted_audio" / "Show" / "x.wav", 0.3f);

    const fs::path only_media = home / "Shows" / "OnlyMedia";
    for (const char* name : {"quibex_control_endpoints.json", "quibex_ui_address.json"})
        write_bytes(only_media / name, "x");
    fs::create_directories(only_media / "converted_audio" / "Show");

    const std::string empty_folder = (home / "Shows" / "Empty").string();
    fs::create_directories(empty_folder);
    const std::string refused = "Storage location must be an empty folder or a Quibex data folder: ";
    const struct {
        std::string folder;
        std::string answer;  // the stored folder, or the start of the refusal
        bool accepted;
    } cases[] = {
        {empty_folder, empty_folder, true},
        {(home / "Shows" / "New").string(), (home / "Shows" / "New").string(), true},
        {only_media.string(), only_media.string(), true},
        // Another installation's database, and a mark that names none, say it is not this one's.
        {program_only.string(),
         "The data folder " + program_only.string() + " holds another Quibex database (" +
             (program_only / "quibex.db").string() + "): its media is not this library's",
         false},
        {marked.string(),
         "The data folder " + marked.string() + " carries a Quibex mark that names no database", false},
        {unmarked.string() + "/./", unmarked.string(), true},
        {library_music.string(), refused + library_music.string() + " holds \"library/Album/01.wav\"", false},
        {linked.string(), refused + linked.string() + " holds \"library\"", false},
        {music.string(), refused + music.string() + " holds \"album\"", false},
        {a_file.string(), "Storage location is not a folder: " + a_file.string(), false},
        {"/", refused + "/ holds ", false},
        {home.string(), refused + home.string() + " holds \"", false},
        {"relative/place", "Storage location must be an absolute path: relative/place", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string args = R"({"folder":)" + Value(c.folder).dump() + "}";
        if (c.accepted) {
            EXPECT_EQ(ok("set_app_data_dir", args).as_string(), c.answer);
            EXPECT_EQ(lock()->data_dir, fs::path(c.answer));
            EXPECT_TRUE(fs::exists(fs::path(c.answer) / ms::kDataFolderMark));
        } else {
            const fs::path before = lock()->data_dir;
            const std::string text = err("set_app_data_dir", args);
            EXPECT_EQ(text.rfind(c.answer, 0), 0u) << text;
            EXPECT_EQ(lock()->data_dir, before);
            EXPECT_EQ(lock()->db.get_app_data_dir(), before);
        }
    }
    // The folder in use stays acceptable, whatever else lies in it.
    const fs::path in_use = lock()->data_dir;
    write_bytes(in_use / "notes.pdf", "pdf");
    EXPECT_EQ(ok("set_app_data_dir", R"({"folder":)" + Value(in_use.string()).dump() + "}").as_string(),
              in_use.string());
    // Back to the default folder after the moves: the database's folder with its lock file.
    write_bytes(data / "quibex.lock", "");
    const std::string default_dir = ok("get_default_app_data_dir").as_string();
    EXPECT_EQ(default_dir, data.string());
    EXPECT_EQ(ok("set_app_data_dir", R"({"folder":)" + Value(default_dir).dump() + "}").as_string(), data.string());
    EXPECT_EQ(lock()->data_dir, data);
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

// ---- clean-up: work in flight, the Trash, the folder's owner ---------------------------------------

namespace ab = quibex_core::audio_backend;

bool wait_until(const std::function<bool()>& f) {
    for (int i = 0; i < 2000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::shared_ptr<ab::NullStreamRecord> open_input(const ab::NullHost& host) {
    for (const auto& st : host.streams())
        if (!st->output && !st->closed) return st;
    return nullptr;
}

void feed(ab::NullStreamRecord& stream, std::vector<float> samples) {
    ab::StreamBuffer b{stream.format, samples.data(), samples.size(), stream.config.channels};
    stream.data(b);
}

std::string percent_decoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::vector<std::string> listed_orphans(const Value& report) {
    std::vector<std::string> out;
    for (const auto& o : report.find("orphaned_files")->as_array()) out.push_back(o.find("path")->as_string());
    return out;
}

// Each refused path with its reason, as "path: reason".
std::vector<std::string> refusals(const Value& answer) {
    std::vector<std::string> out;
    for (const auto& item : answer.find("refused")->as_array())
        out.push_back(item.find("path")->as_string() + ": " + item.find("reason")->as_string());
    return out;
}

TEST_F(MediaSafety, WorkInFlightIsNeverListedNorTouchedAndARealOrphanGoesToTheTrash) {
    start_show(project_with({}));
    // A recording under way: its hidden take grows in the recordings folder.
    ab::NullDeviceScript mic;
    mic.name = "Desk";
    mic.output = false;
    mic.input = true;
    mic.default_config = {1, 8000, ab::SampleFormat::F32};
    ab::NullHost host({mic});
    const fs::path take = data / "recorded_audio" / "Show" / "Recording 1.wav";
    const fs::path take_temp = quibex_core::recorder::temporary_recording_path(take);
    fs::create_directories(take.parent_path());
    testing::internal::CaptureStderr();
    auto started = quibex_core::recorder::RecorderHandle::start(host, 0, std::nullopt, take, false, 1.0f);
    ASSERT_TRUE(started) << started.error();
    auto recording = started.take();
    ASSERT_TRUE(wait_until([&] { return open_input(host) != nullptr; }));
    recording.request_record();
    ASSERT_TRUE(wait_until([&] { return fs::exists(take_temp); }));
    feed(*open_input(host), std::vector<float>(800, 0.25f));
    ASSERT_TRUE(wait_until([&] { return recording.shared->frames_written.load() == 800; }));
    // An import under way: its files are in the hidden staging folder.
    auto import = quibex_core::pack::ImportFolder::create(data / "imported_audio", "Morning Show");
    std::vector<fs::path> staged;
    for (int i = 0; i < 3; ++i) {
        staged.push_back(import.staging() / ("cart " + std::to_string(i) + ".wav"));
        write_wav(staged.back(), 0.1f * static_cast<float>(i + 1));
    }
    // A real orphan, with a name that the Trash's info file must encode.
    const fs::path orphan = data / "library" / "old take #1 %.wav";
    write_wav(orphan, 0.6f);
    const std::string orphan_bytes = read_bytes(orphan);

    const Value report = ok("scan_media_library");
    EXPECT_EQ(listed_orphans(report), std::vector<std::string>{orphan.string()}) << report.dump();

    // Asked for everything, as a page that kept an old list might.
    std::vector<fs::path> asked{orphan, take_temp, take};
    asked.insert(asked.end(), staged.begin(), staged.end());
    Value args = Value::object();
    args.set("paths", path_list(asked));
    const Value r = ok("delete_orphaned_files", args.dump());
    EXPECT_EQ(r.find("moved_to_trash")->as_u64(), 1u) << r.dump();
    EXPECT_EQ(refusals(r).size(), asked.size() - 1) << r.dump();
    for (const auto& p : staged) EXPECT_TRUE(fs::exists(p)) << p;

    // The recording goes on and ends whole; the import completes with every file.
    feed(*open_input(host), std::vector<float>(800, -0.25f));
    ASSERT_TRUE(wait_until([&] { return recording.shared->frames_written.load() == 1600; }));
    recording.request_stop();
    std::optional<quibex_core::recorder::RecorderOutcome> outcome;
    ASSERT_TRUE(wait_until([&] { return (outcome = recording.take_result()).has_value(); }));
    recording.join();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(outcome->is_saved()) << outcome->value;
    auto decoded = quibex_core::playback::decode_file(take.string());
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded.value().samples.size(), 1600u);
    import.commit();
    import.keep();
    for (const auto& p : staged) EXPECT_TRUE(fs::exists(import.path() / p.filename())) << p;

    // The orphan is in the Trash, with the info file that puts it back.
    const fs::path trash = home / ".local" / "share" / "Trash";
    const fs::path trashed = trash / "files" / orphan.filename();
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_EQ(read_bytes(trashed), orphan_bytes);
    const std::string info = read_bytes(trash / "info" / (orphan.filename().string() + ".trashinfo"));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(info, m, std::regex("\\[Trash Info\\]\nPath=(.+)\nDeletionDate=(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d)\n")))
        << info;
    EXPECT_EQ(m[1].str().find_first_of(" #"), std::string::npos) << "encoded: " << m[1];
    const fs::path original = percent_decoded(m[1].str());
    EXPECT_EQ(original, orphan);
    fs::rename(trashed, original);
    EXPECT_EQ(read_bytes(orphan), orphan_bytes);

    // A second file of the same name gets a name of its own in the Trash.
    const Value again = ok("scan_media_library");
    ASSERT_EQ(listed_orphans(again), std::vector<std::string>{orphan.string()});
    args.set("paths", path_list({orphan}));
    EXPECT_EQ(ok("delete_orphaned_files", args.dump()).find("moved_to_trash")->as_u64(), 1u);
    EXPECT_EQ(read_bytes(trash / "files" / "old take #1 %.2.wav"), orphan_bytes);
    EXPECT_TRUE(fs::exists(trash / "info" / "old take #1 %.2.wav.trashinfo"));
}

TEST_F(MediaSafety, AFileTheProgramBeginsToWriteAfterTheScanStaysWhereItIs) {
    start_show(project_with({}));
    const fs::path file = data / "converted_audio" / "Show" / "Intro.wav";
    write_wav(file, 0.3f);
    const Value report = ok("scan_media_library");
    ASSERT_EQ(listed_orphans(report), std::vector<std::string>{file.string()});
    // A conversion begins writing into the folder before the user confirms.
    const quibex_core::in_flight::Hold conversion(file.parent_path());
    Value args = Value::object();
    args.set("paths", path_list({file}));
    const Value r = ok("delete_orphaned_files", args.dump());
    EXPECT_EQ(r.find("moved_to_trash")->as_u64(), 0u);
    EXPECT_EQ(refusals(r), std::vector<std::string>{file.string() + ": the program is still writing it"});
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(MediaSafety, AFolderMarkedByAnotherDatabaseIsRefusedAndNeverScanned) {
    start_show(project_with({}));
    // The show's own folder carries this database's name.
    EXPECT_TRUE(ms::data_folder_owner(data) && fs::equivalent(*ms::data_folder_owner(data), data / "quibex.db"));
    // A second installation (its own database) shares the folder and marks it as its own.
    const fs::path theirs = home / "Second" / "quibex.db";
    write_bytes(theirs, "their database");
    const fs::path their_copy = data / "library" / "their copy.wav";
    write_wav(their_copy, 0.4f);
    ms::mark_data_folder(data, theirs);

    const Value report = ok("scan_media_library");
    EXPECT_TRUE(listed_orphans(report).empty()) << report.dump();
    const Value* withheld = report.find("orphans_withheld");
    ASSERT_TRUE(withheld && withheld->is_string()) << report.dump();
    EXPECT_NE(withheld->as_string().find("belongs to another Quibex database (" + theirs.string() + ")"), std::string::npos);
    Value args = Value::object();
    args.set("paths", path_list({their_copy}));
    const Value r = ok("delete_orphaned_files", args.dump());
    EXPECT_EQ(r.find("moved_to_trash")->as_u64(), 0u);
    ASSERT_EQ(refusals(r).size(), 1u);
    EXPECT_NE(refusals(r)[0].find("belongs to another Quibex database"), std::string::npos) << refusals(r)[0];
    EXPECT_TRUE(fs::exists(their_copy));

    // Choosing another installation's folder is refused with the reason; its mark stays.
    const fs::path shared = home / "Shared";
    write_wav(shared / "library" / "a.wav", 0.5f);
    ms::mark_data_folder(shared, theirs);
    const fs::path before = lock()->data_dir;
    const std::string text = err("set_app_data_dir", R"({"folder":)" + Value(shared.string()).dump() + "}");
    EXPECT_EQ(text, "The data folder " + shared.string() + " belongs to another Quibex database (" + theirs.string() +
                        "): its media is not this library's");
    EXPECT_EQ(lock()->data_dir, before);
    EXPECT_EQ(ms::data_folder_owner(shared), theirs);
}

// Another installation's folder that lost its hidden mark (a copy or a backup that skips dot
// files) still holds its database: choosing it is refused with the reason, and nothing in it is
// listed for clean-up or removed, whatever mark it carries. This database's own folders stay
// acceptable: its default folder (the database is there, the same file on disk) and a folder its
// mark names, each with media no project uses.
TEST_F(MediaSafety, AFolderHoldingAnotherDatabaseIsRefusedAndNeverScannedWithOrWithoutItsMark) {
    const fs::path used = data / "recorded_audio" / "Show" / "take.wav";
    write_wav(used, 0.1f);
    start_show(project_with({used.string()}));
    const fs::path ours = data / "quibex.db";
    // Installation A's data folder: its database, lock, library copies and a take.
    auto installation = [&](const fs::path& folder) {
        write_bytes(folder / "quibex.db", "their database");
        write_bytes(folder / "quibex.lock", "");
        write_wav(folder / "library" / "their copy.wav", 0.3f);
        write_wav(folder / "recorded_audio" / "Show" / "their take.wav", 0.4f);
        return folder;
    };
    const fs::path lost = installation(home / "A-lost");
    const fs::path old_form = installation(home / "A-old-form");
    write_bytes(old_form / ms::kDataFolderMark, "This folder holds the media of Quibex.\n");
    const fs::path ours_by_mistake = installation(home / "A-marked-ours");
    ms::mark_data_folder(ours_by_mistake, ours);
    const fs::path older = home / "Older";
    write_wav(older / "library" / "loose.wav", 0.2f);
    write_bytes(older / ms::kDataFolderMark, "This folder holds the media of Quibex.\n");
    const fs::path older_empty = home / "OlderEmpty";
    write_bytes(older_empty / ms::kDataFolderMark, "This folder holds the media of Quibex.\n");
    // This database's folders: a second name of its database under an older mark, and a folder
    // its mark names; each with audio no project uses.
    const fs::path linked = home / "Linked";
    write_wav(linked / "library" / "spare.wav", 0.5f);
    write_bytes(linked / ms::kDataFolderMark, "This folder holds the media of Quibex.\n");
    fs::create_hard_link(ours, linked / "quibex.db");
    const fs::path previous = home / "Previous";
    write_wav(previous / "recorded_audio" / "Show" / "spare take.wav", 0.6f);
    ms::mark_data_folder(previous, ours);
    // The default folder loses its mark while another folder is in use.
    const fs::path elsewhere = home / "Elsewhere";
    EXPECT_EQ(ok("set_app_data_dir", R"({"folder":)" + Value(elsewhere.string()).dump() + "}").as_string(), elsewhere.string());
    write_wav(data / "library" / "spare.wav", 0.7f);
    fs::remove(data / ms::kDataFolderMark);

    auto holds_another = [](const fs::path& folder) {
        return "The data folder " + folder.string() + " holds another Quibex database (" + (folder / "quibex.db").string() +
               "): its media is not this library's";
    };
    auto names_none = [](const fs::path& folder) {
        return "The data folder " + folder.string() +
               " carries a Quibex mark that names no database: its media may be another installation's";
    };
    const struct {
        fs::path folder;
        std::string refusal;  // empty: accepted
    } cases[] = {
        {lost, holds_another(lost)},
        {old_form, holds_another(old_form)},
        {ours_by_mistake, holds_another(ours_by_mistake)},
        {older, names_none(older)},
        {older_empty, names_none(older_empty)},
        {linked, ""},
        {previous, ""},
        {data, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string());
        const std::string args = R"({"folder":)" + Value(c.folder.string()).dump() + "}";
        const fs::path mark = c.folder / ms::kDataFolderMark;
        const bool marked = fs::exists(mark);
        const std::string mark_bytes = marked ? read_bytes(mark) : "";
        if (c.refusal.empty()) {
            EXPECT_EQ(ok("set_app_data_dir", args).as_string(), c.folder.string());
            EXPECT_EQ(lock()->data_dir, c.folder);
            // Marked again, as this database's.
            ASSERT_TRUE(ms::data_folder_owner(c.folder));
            EXPECT_TRUE(fs::equivalent(*ms::data_folder_owner(c.folder), ours));
            EXPECT_EQ(ok("set_app_data_dir", R"({"folder":)" + Value(elsewhere.string()).dump() + "}").as_string(),
                      elsewhere.string());
        } else {
            EXPECT_EQ(err("set_app_data_dir", args), c.refusal);
            EXPECT_EQ(lock()->data_dir, elsewhere);
            EXPECT_EQ(lock()->db.get_app_data_dir(), elsewhere);
            // The mark is left as it was: none stays none.
            EXPECT_EQ(fs::exists(mark), marked);
            if (marked) {
                EXPECT_EQ(read_bytes(mark), mark_bytes);
            }
        }
    }

    // A show already pointed at such a folder (by a program that rewrote the mark) lists none of
    // its media and removes nothing; a start there does not claim it.
    EXPECT_EQ(ms::claim_data_folder(lost, ours), holds_another(lost));
    EXPECT_FALSE(fs::exists(lost / ms::kDataFolderMark));
    for (const fs::path& folder : {lost, ours_by_mistake}) {
        SCOPED_TRACE(folder.string());
        lock()->data_dir = folder;
        const Value report = ok("scan_media_library");
        EXPECT_TRUE(listed_orphans(report).empty()) << report.dump();
        const Value* withheld = report.find("orphans_withheld");
        ASSERT_TRUE(withheld && withheld->is_string()) << report.dump();
        EXPECT_EQ(withheld->as_string(), holds_another(folder));
        Value args = Value::object();
        args.set("paths", path_list({folder / "library" / "their copy.wav"}));
        const Value r = ok("delete_orphaned_files", args.dump());
        EXPECT_EQ(r.find("moved_to_trash")->as_u64(), 0u);
        EXPECT_EQ(refusals(r), std::vector<std::string>{(folder / "library" / "their copy.wav").string() + ": " +
                                                        holds_another(folder)});
        EXPECT_TRUE(fs::exists(folder / "library" / "their copy.wav"));
        EXPECT_TRUE(fs::exists(folder / "recorded_audio" / "Show" / "their take.wav"));
    }
}

TEST_F(MediaSafety, ARecoveredDatabaseTellsTheScanThatRowsMayBeLost) {
    start_show(project_with({}));
    write_wav(data / "library" / "lost slot.wav", 0.2f);
    EXPECT_FALSE(ok("scan_media_library").find("recovery_lost_rows")->as_bool());
    lock()->recovered_at_start = true;
    const Value report = ok("scan_media_library");
    EXPECT_TRUE(report.find("recovery_lost_rows")->as_bool()) << report.dump();
    EXPECT_EQ(listed_orphans(report).size(), 1u);
}

TEST_F(MediaSafety, FailuresAnswerAnErrorOrANamedItemNeverABareOk) {
    const fs::path used = data / "recorded_audio" / "Show" / "take.wav";
    write_wav(used, 0.1f);
    start_show(project_with({used.string()}));
    const fs::path before = lock()->data_dir;
    auto set_dir = [&](const fs::path& folder) {
        return err("set_app_data_dir", R"({"folder":)" + Value(folder.string()).dump() + "}");
    };
    auto copy = [&](const fs::path& file) {
        return err("copy_into_library", R"({"path":)" + Value(file.string()).dump() + "}");
    };
    struct Case {
        const char* what;
        std::function<std::string()> run;
        std::string starts;
    };
    const fs::path nowhere = "/proc/quibex-data-folder";
    const std::vector<Case> cases = {
        {"a data folder that cannot be made", [&] { return set_dir(nowhere); },
         "Storage location cannot be created: " + nowhere.string() + ": "},
        {"a library copy of a file that is not there", [&] { return copy(home / "gone.wav"); },
         "Could not copy into the media library: Source file not found: " + (home / "gone.wav").string()},
        {"a library copy where no library can be made",
         [&] {
             lock()->data_dir = nowhere;
             const std::string e = copy(used);
             lock()->data_dir = before;
             return e;
         },
         "Could not copy into the media library: Could not create media library " + (nowhere / "library").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = c.run();
        EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text;
        EXPECT_EQ(lock()->data_dir, before);
        EXPECT_EQ(lock()->db.get_app_data_dir(), before);
    }
    // A folder that exists but takes no file (only where this user's writes can be refused).
    if (::geteuid() != 0) {
        const fs::path read_only = home / "ReadOnly";
        fs::create_directories(read_only);
        fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
        const std::string text = set_dir(read_only);
        EXPECT_EQ(text.rfind("Storage location cannot be written: " + read_only.string() + ": ", 0), 0u) << text;
        fs::permissions(read_only, fs::perms::owner_all);
        EXPECT_EQ(lock()->data_dir, before);
    }
    // A refused orphan is named with its reason.
    Value args = Value::object();
    args.set("paths", path_list({used}));
    ok("scan_media_library");
    EXPECT_EQ(refusals(ok("delete_orphaned_files", args.dump())),
              std::vector<std::string>{used.string() + ": the latest media scan did not list it as orphaned"});
    EXPECT_TRUE(fs::exists(used));
}

// ---- save targets -------------------------------------------------------------------------------

TEST_F(MediaSafety, ExportsNeverWriteOverTheDatabaseTheProgramsFilesOrMediaInUse) {
    const fs::path used = data / "recorded_audio" / "Show" / "take.wav";
    write_wav(used, 0.1f);
    const fs::path track = data / "library" / "track.wav";
    write_wav(track, 0.2f);
    start_show(project_with({used.string()}));
    {
        auto g = lock();
        g->playlists.push_back({});
        g->playlists.back().id = 1;
        g->playlists.back().tracks = {track};
        g->save_session();
    }
    const fs::path db = data / "quibex.db";
    write_bytes(data / "quibex.lock", "");
    write_bytes(data / "quibex_ui_address.json", R"({"port":4312,"token":"secret"})");
    write_bytes(data / "quibex_control_endpoints.json", R"({"web_api_port":4311})");
    write_bytes(data / "quibex.db.bak.20240101_120000", "a backup");
    const fs::path db_link = home / "shows" / "database.qpack";
    fs::create_directories(db_link.parent_path());
    fs::create_hard_link(db, db_link);
    const fs::path take_link = home / "shows" / "take.csv";
    fs::create_symlink(used, take_link);
    lock();  // every save written

    const struct {
        fs::path target;
        const char* command;
        const char* reason;
    } cases[] = {
        {db, "export_quibex_pack", "Cannot save over the Quibex database or its companion files: "},
        {data / "quibex.db-wal", "export_quibex_pack", "Cannot save over the Quibex database or its companion files: "},
        {data / "quibex.db-shm", "export_audit_log_csv", "Cannot save over the Quibex database or its companion files: "},
        {data / "quibex.db.bak.20240101_120000", "export_audit_log_text", "Cannot save over the Quibex database or its companion files: "},
        {data / "library" / ".." / "quibex.db-journal", "export_quibex_pack", "Cannot save over the Quibex database or its companion files: "},
        {db_link, "export_quibex_pack", "Cannot save over a file Quibex keeps for itself: "},
        {used, "export_quibex_pack", "Cannot save over media a slot, track or stem uses: "},
        {track, "export_audit_log_csv", "Cannot save over media a slot, track or stem uses: "},
        {take_link, "export_audit_log_csv", "Cannot save over media a slot, track or stem uses: "},
        {data / "quibex_ui_address.json", "export_quibex_pack", "Cannot save over a file Quibex keeps for itself: "},
        {data / "quibex_control_endpoints.json", "export_audit_log_text", "Cannot save over a file Quibex keeps for itself: "},
        {data / "quibex.lock", "export_audit_log_csv", "Cannot save over a file Quibex keeps for itself: "},
        {data / ".quibex-data-folder", "export_audit_log_text", "Cannot save over a file Quibex keeps for itself: "},
        {data / "quibex-recovered-20261215-101010.db", "export_audit_log_csv", "Cannot save over a file Quibex keeps for itself: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.string());
        const bool existed = fs::exists(c.target);
        // The shared-memory index changes with every read of the database; the rest must not.
        const std::string bytes = existed && !c.target.string().ends_with("-shm") ? read_bytes(c.target) : "";
        const auto id = quibex_core::file_identity::identify(c.target);
        const std::string text = err(c.command, R"({"path":)" + Value(c.target.string()).dump() + "}");
        EXPECT_EQ(text, c.reason + quibex_core::file_identity::lexically_normal_path(c.target).string());
        EXPECT_EQ(fs::exists(c.target), existed);
        EXPECT_EQ(quibex_core::file_identity::identify(c.target), id);
        if (existed && !c.target.string().ends_with("-shm")) {
            EXPECT_EQ(read_bytes(c.target), bytes);
        }
    }
    // The show is whole: the database still holds the slot and the track.
    {
        auto g = lock();
        auto stored = g->db.load_project(g->project_id);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->buttons[0].file_path, used);
    }
    // Any other file is the user's to replace (the page has asked before).
    const fs::path old = home / "shows" / "old.qpack";
    write_bytes(old, "old pack");
    ok("export_quibex_pack", R"({"path":)" + Value(old.string()).dump() + "}");
    EXPECT_EQ(read_bytes(old).rfind("PK", 0), 0u);
}

}  // namespace
