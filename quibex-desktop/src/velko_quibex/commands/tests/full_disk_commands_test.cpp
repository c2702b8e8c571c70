// What a full disk leaves behind. Every export written over an existing file answers the
// failure and leaves that file whole, with nothing beside it; every import road asked to copy
// into a library on a full data folder answers the copy's error and changes nothing (the slot
// keeps what it had, no partial copy is left), and Add Tracks names the file it left out.
#include <gtest/gtest.h>

#include <cstring>
#include <chrono>
#include <thread>
#include <functional>
#include <fstream>

#include "command_fixture.hpp"
#include "quibex_core/audit.hpp"
#include "quibex_core/global_settings.hpp"
#include "support/full_disk.hpp"
#include "quibex_core/recorder/interrupted_takes.hpp"
#include "velko_quibex/commands/database_repair_commands.hpp"
#include "velko_quibex/commands/project_commands.hpp"
#include "velko_quibex/commands/recorder_service.hpp"

namespace {

using namespace commandtest;
namespace fs = std::filesystem;
namespace qa = quibex_core::audit;
using quibex_core::global_settings::ImportCopyMode;

std::string quoted(const std::string& s) { return Value(s).dump(); }

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_plain(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Every file below `folder`, as paths relative to it.
std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (!it->is_directory() && it->path().filename() != "filler")
            out.push_back(it->path().lexically_relative(folder).string());
    std::sort(out.begin(), out.end());
    return out;
}

class FullDiskCommands : public CommandFixture {
protected:
    FullDiskCommands() : disk(dir.path()) {}

    // The disk's own text: "No space left on device" on the tmpfs, "File too large" past the
    // size limit.
    std::string no_room() const { return std::strerror(disk.mounted() ? ENOSPC : EFBIG); }

    test_support::FullDisk disk;
};

// ---- exports over an existing file ---------------------------------------------------------------

TEST_F(FullDiskCommands, AnExportThatFailsLeavesTheFileItWouldReplaceWhole) {
    SCOPED_TRACE(disk.how());
    const std::string clip_path = clip("bed.wav", 0.25f, 2.0);
    launch(project_with({clip_path}));
    {
        // A log long enough that its export is far bigger than the file it replaces.
        auto g = lock();
        for (std::uint64_t i = 0; i < 3000; ++i) {
            qa::AuditLogEntry e;
            e.timestamp_unix_ms = 1'700'000'000'000 + i;
            e.kind = qa::AuditEventKind::ClipStart;
            e.source = "ui";
            e.message = "clip started on the main output, entry " + std::to_string(i) + " of the long log";
            e.button_name = "Bed";
            g->append_audit(e);
        }
    }
    const std::string old_bytes(95000, 'x');
    const std::string ports_before = "{\n  \"web_api_port\": 8000,\n  \"osc_port\": 9000\n}";
    struct Case {
        const char* command;
        fs::path target;
        std::string args;
        std::string old;
        std::size_t limit;  // the largest file where no tmpfs could be mounted
        std::string error;  // the whole answer, or (for the pack, whose writer adds its step) a part
    };
    const fs::path csv = disk.folder() / "quibex-audit-log.csv";
    const fs::path txt = disk.folder() / "quibex-audit-log.txt";
    const fs::path pack = disk.folder() / "show.qpack";
    const fs::path ports = disk.folder() / "quibex_control_endpoints.json";
    const Case cases[] = {
        {"export_audit_log_csv", csv, R"({"path":)" + quoted(csv.string()) + "}", old_bytes, 65536, no_room()},
        {"export_audit_log_text", txt, R"({"path":)" + quoted(txt.string()) + "}", old_bytes, 65536, no_room()},
        {"export_quibex_pack", pack, R"({"path":)" + quoted(pack.string()) + "}", old_bytes, 512, no_room()},
        {"save_control_ports", ports, R"({"web_api_port":8100,"osc_port":9100})", ports_before, 16,
         "failed to write " + ports.string() + ": " + no_room()},
    };
    lock()->data_dir = disk.folder();
    for (const auto& c : cases) write_plain(c.target, c.old);
    const auto before = files_below(disk.folder());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::string error;
        {
            const auto full = disk.full(c.limit);
            error = err(c.command, c.args);
        }
        if (c.target == pack) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_TRUE(read_file(c.target) == c.old) << c.target << " was changed";
        EXPECT_EQ(files_below(disk.folder()), before);
    }
    EXPECT_EQ(lock()->web_api_port, 8000u);
    // With room again, each replaces its file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ok(c.command, c.args);
        EXPECT_NE(read_file(c.target), c.old);
    }
    EXPECT_TRUE(read_file(csv).starts_with("timestamp_unix_ms,time,kind,"));
    EXPECT_EQ(files_below(disk.folder()), before);
}

// ---- imports with copies into the library --------------------------------------------------------

class FullLibrary : public FullDiskCommands {
protected:
    void SetUp() override {
        services.pick_open_file = [this](const std::string&, const std::vector<std::string>&) { return picked; };
        old_clip = clip("old.wav", 0.1f, 0.2);
        launch(project_with({old_clip, old_clip, old_clip, old_clip, old_clip}));
        auto g = lock();
        g->data_dir = disk.folder();
        g->settings.import_copy_to_library = ImportCopyMode::AlwaysCopy;
        g->non_wav_import_action = qb::NonWavImportAction::LeaveAsNative;
        fs::create_directories(g->media_library_dir());
    }
    fs::path library() { return lock()->media_library_dir(); }
    std::string copy_failure(const fs::path& source) {
        return "Could not copy into the media library: Could not copy " + source.string() + " to " +
               (library() / source.filename()).string() + ": " + no_room() + " (os error " +
               std::to_string(disk.mounted() ? ENOSPC : EFBIG) + ")";
    }

    std::string old_clip;
    std::optional<std::string> picked;
};

TEST_F(FullLibrary, EveryImportRoadAnswersTheCopysErrorAndChangesNothing) {
    SCOPED_TRACE(disk.how());
    const fs::path source = clip("Jingle.wav", 0.5f, 1.0);
    picked = source.string();
    const std::string at = R"("path":)" + quoted(source.string());
    struct Case {
        const char* command;
        std::size_t slot;
        std::string args;
    };
    const Case cases[] = {
        {"pick_and_import_audio_file", 0, R"({"slot":0})"},
        {"import_audio_file", 1, R"({"slot":1,)" + at + "}"},
        {"import_audio_file_with_action", 2, R"({"slot":2,"action":"leave_as_native",)" + at + "}"},
        {"import_audio_file_with_library_choice", 3, R"({"slot":3,"copy":true,)" + at + "}"},
        {"load_with_library_pref", 4, R"({"slot":4,)" + at + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::string error;
        {
            const auto full = disk.full();
            error = err(c.command, c.args);
        }
        EXPECT_EQ(error, copy_failure(source));
        EXPECT_EQ(slot_path(c.slot), old_clip);
        EXPECT_EQ(stored_path(c.slot), old_clip);
        EXPECT_EQ(files_below(disk.folder()), std::vector<std::string>{});
    }
    // With room again, the copy is what the slot plays.
    ok("import_audio_file", cases[1].args);
    EXPECT_EQ(slot_path(1), (library() / "Jingle.wav").string());
}

TEST_F(FullLibrary, AddTracksNamesEachFileWhoseCopyFailedAndAddsTheOthers) {
    SCOPED_TRACE(disk.how());
    // Larger than the size limit where no tmpfs could be mounted, which leaves room for the
    // database's own writes as the good file is added.
    const fs::path big = clip("Big bed.wav", 0.5f, 10.0);
    const fs::path other = clip("Other.wav", 0.3f, 10.0);
    constexpr std::size_t kLimit = 2 << 20;
    // Already in the library: taken from where it lies, nothing to copy.
    const fs::path kept = library() / "Kept.wav";
    fs::create_directories(kept.parent_path());
    statetest::write_dc_clip(kept.string(), 0.2f, 0.1);
    ok("create_playlist");
    const auto id = lock()->playlists.back().id;
    auto args = [&](const std::vector<fs::path>& files) {
        Value a = Value::object();
        a.set("playlist_id", Value(static_cast<std::uint64_t>(id)));
        Value list = Value::array();
        for (const auto& f : files) list.push_back(Value(f.string()));
        a.set("paths", list);
        return a.dump();
    };
    Value added;
    {
        const auto full = disk.full(kLimit);
        added = ok("add_tracks_to_playlist", args({big, kept}));
    }
    const Value* not_added = added.find("not_added");
    ASSERT_TRUE(not_added && not_added->is_array()) << added.dump();
    ASSERT_EQ(not_added->as_array().size(), 1u) << added.dump();
    EXPECT_EQ(not_added->as_array()[0].as_string(), copy_failure(big));
    EXPECT_EQ(lock()->playlists.back().tracks, std::vector<fs::path>{kept});
    EXPECT_EQ(files_below(disk.folder()), std::vector<std::string>{"library/Kept.wav"});
    // Nothing could be added: the answer is the error, naming each file.
    std::string error;
    {
        const auto full = disk.full(kLimit);
        error = err("add_tracks_to_playlist", args({big, other}));
    }
    EXPECT_EQ(error, copy_failure(big) + "; " + copy_failure(other));
    EXPECT_EQ(lock()->playlists.back().tracks, std::vector<fs::path>{kept});
    EXPECT_EQ(files_below(disk.folder()), std::vector<std::string>{"library/Kept.wav"});
}

// ---- a take on a full disk ------------------------------------------------------------------------

bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// On a disk that takes nothing more: the arm says that it armed and why the input it chose is
// not saved; Record answers that the take's file cannot be made, leaves no file, and the
// recorder stays armed, so the next start finds nothing to call cut off by a crash. With room
// again the same recorder records into the slot.
TEST_F(FullDiskCommands, ATakeThatCannotBeMadeIsAnsweredAtRecordAndLeavesNothing) {
    SCOPED_TRACE(disk.how());
    namespace ab = quibex_core::audio_backend;
    namespace rec = quibex_core::recorder;
    ab::NullDeviceScript mic;
    mic.name = "Desk Mic";
    mic.output = false;
    mic.input = true;
    mic.default_config = {1, 8000, ab::SampleFormat::F32};
    host->set_devices({main_device(), mic}, 0);
    services.start_recorder = cmd::start_recorder_for;
    qb::SessionData empty_slots;
    empty_slots.buttons.resize(3);
    launch(empty_slots);
    {
        auto g = lock();
        g->data_dir = disk.folder();
        g->record_count_in = false;
        // The settings cannot be written, as on a full disk that holds the database too.
        g->db.connection().execute_batch(
            "CREATE TRIGGER refuse_settings BEFORE UPDATE ON global_settings BEGIN SELECT RAISE(ABORT, 'disk is full'); END;"
            "CREATE TRIGGER refuse_new_settings BEFORE INSERT ON global_settings BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
    }
    const fs::path takes = disk.folder() / "recorded_audio" / "Show";
    fs::create_directories(takes);
    const auto armed = [&] {
        auto g = lock();
        return g->recorder && g->recorder->status().phase == rec::RecordingPhase::Armed && !host->streams().empty() &&
               !host->streams().back()->output;
    };
    {
        const auto full = disk.full(16);
        const Value answer = ok("start_recording_monitor", R"({"slot":1,"input_device":"Desk"})");
        ASSERT_TRUE(answer.find("armed") && answer.find("armed")->is_bool()) << answer.dump();
        EXPECT_TRUE(answer.find("armed")->as_bool());
        const Value* save_error = answer.find("save_error");
        ASSERT_TRUE(save_error && save_error->is_string()) << answer.dump();
        EXPECT_NE(save_error->as_string().find("disk is full"), std::string::npos) << answer.dump();
        ASSERT_TRUE(eventually(armed));

        EXPECT_EQ(err("start_recording"), "Cannot create recording file: " + no_room());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // four passes of the recorder
        EXPECT_TRUE(armed()) << "the recorder waits for another try";
        EXPECT_EQ(files_below(disk.folder()), std::vector<std::string>{});
    }
    lock()->db.connection().execute_batch("DROP TRIGGER refuse_settings; DROP TRIGGER refuse_new_settings;");

    // With room again.
    ok("start_recording");
    ASSERT_TRUE(eventually(
        [&] { return lock()->recorder->status().phase == rec::RecordingPhase::Recording; }));
    auto input = host->streams().back();
    std::vector<float> samples = {0.5f, -0.25f, 0.125f};
    ab::StreamBuffer block{input->format, samples.data(), samples.size(), 1};
    input->data(block);
    ASSERT_TRUE(eventually([&] { return lock()->recorder->shared->frames_written.load() == 3; }));
    ok("stop_recording");
    ASSERT_TRUE(eventually([&] { return lock()->recorder->result->has_outcome(); }));
    lock()->tick_playback();
    const auto files = files_below(disk.folder());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].starts_with("recorded_audio/Show/Recording ")) << files[0];
    EXPECT_EQ(slot_path(1), (disk.folder() / files[0]).string());
    EXPECT_TRUE(rec::keep_interrupted_takes(disk.folder()).empty());
}

// A take that fills the disk ends where the disk did: the recorder finishes it with a header
// that says what the file holds, and it goes into its slot (a plain WAV under its own name when
// there is no room for the copy with its bext chunk). Nothing is left under the hidden
// temporary name, so the next start finds no take cut off by a crash; the dialog says why the
// take stopped.
TEST_F(FullDiskCommands, ATakeThatFillsTheDiskIsFinishedAndKeptInItsSlot) {
    SCOPED_TRACE(disk.how());
    namespace ab = quibex_core::audio_backend;
    namespace rec = quibex_core::recorder;
    ab::NullDeviceScript mic;
    mic.name = "Desk Mic";
    mic.output = false;
    mic.input = true;
    mic.default_config = {1, 8000, ab::SampleFormat::F32};
    host->set_devices({main_device(), mic}, 0);
    services.start_recorder = cmd::start_recorder_for;
    qb::SessionData empty_slots;
    empty_slots.buttons.resize(3);
    launch(empty_slots);
    {
        auto g = lock();
        g->data_dir = disk.folder();
        g->record_count_in = false;
    }
    fs::create_directories(disk.folder() / "recorded_audio" / "Show");
    ok("start_recording_monitor", R"({"slot":1,"input_device":"Desk"})");
    ASSERT_TRUE(eventually([&] {
        auto g = lock();
        return g->recorder && g->recorder->status().phase == rec::RecordingPhase::Armed && !host->streams().empty() &&
               !host->streams().back()->output;
    }));
    ok("start_recording");
    ASSERT_TRUE(eventually([&] { return lock()->recorder->status().phase == rec::RecordingPhase::Recording; }));
    auto input = host->streams().back();
    std::vector<float> samples(4000, 0.25f);
    const auto feed = [&] {
        ab::StreamBuffer block{input->format, samples.data(), samples.size(), 1};
        input->data(block);
    };
    const auto frames = [&] { return lock()->recorder->shared->frames_written.load(); };
    const auto ended = [&] { return lock()->recorder->result->has_outcome(); };
    feed();
    ASSERT_TRUE(eventually([&] { return frames() == 4000; }));
    {
        // Room for no more than a block and a half where no tmpfs could be mounted.
        const auto full = disk.full(44 + 8000 + 4000);
        for (int i = 0; i < 50 && !ended(); ++i) {
            const auto before = frames();
            feed();
            ASSERT_TRUE(eventually([&] { return frames() != before || ended(); }));
        }
        ASSERT_TRUE(ended()) << "the take never met the full disk";
        lock()->tick_playback();
    }
    const auto files = files_below(disk.folder());
    ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(files);
    EXPECT_TRUE(files[0].starts_with("recorded_audio/Show/Recording ")) << files[0];
    EXPECT_EQ(slot_path(1), (disk.folder() / files[0]).string());
    // The data chunk says what the file holds: it ends the file, a whole number of frames.
    const std::string bytes = read_file(disk.folder() / files[0]);
    const auto at = bytes.find("data");
    ASSERT_NE(at, std::string::npos);
    std::uint32_t claimed = 0;
    std::memcpy(&claimed, bytes.data() + at + 4, 4);
    EXPECT_EQ(at + 8 + claimed, bytes.size());
    EXPECT_GE(claimed, 8000u);
    EXPECT_EQ(claimed % 2, 0u);
    EXPECT_TRUE(rec::keep_interrupted_takes(disk.folder()).empty());
    const auto said = lock()->recording_error;
    ASSERT_TRUE(said.has_value());
    EXPECT_TRUE(said->starts_with("Recording stopped: ")) << *said;
}

// ---- a repair on a full disk ---------------------------------------------------------------------

// The show's database lives on the full disk: a repair that cannot write its backup or its new
// file answers that the disk is full, and leaves the database as it was with nothing beside it
// (no new file under the temporary name, no backup). With room again the repair runs.
class FullDiskRepair : public CommandFixture {
protected:
    // Room for the database, its backup and the new file while the disk is not full.
    FullDiskRepair() : disk(dir.path() / "repair", 16 << 20) {}
    void SetUp() override {
        auto opened = quibex_core::database::AppDatabase::open_with_recovery(disk.folder() / "quibex.db");
        ASSERT_TRUE(opened.ok()) << opened.error;
        quibex_core::database::AppDatabase db = std::move(*opened.db);
        ASSERT_TRUE(db.set_app_data_dir(disk.folder()).ok());
        store_project(db, project_with({}), "Show");
        ASSERT_TRUE(db.create_project("Other").ok());
        start_with(std::move(db));
        handle = qs::StateHandle(std::move(state));
        services.runner = std::make_shared<qs::InlineActionRunner>();
        cmd::register_commands(registry, handle, services);
    }
    std::vector<std::string> projects() {
        std::vector<std::string> out;
        for (const auto& p : cmd::list_projects(handle)) out.push_back(p.name);
        std::sort(out.begin(), out.end());
        return out;
    }

    test_support::FullDisk disk;
};

TEST_F(FullDiskRepair, ARepairWithoutRoomNamesTheFullDiskAndLeavesNothingBehind) {
    SCOPED_TRACE(disk.how());
    const auto before = files_below(disk.folder());
    struct Case {
        const char* when;
        bool full_at_start;  // full when asked, or filled once the repair has begun
    };
    for (const Case c : {Case{"full when asked", true}, Case{"filled while it runs", false}}) {
        SCOPED_TRACE(c.when);
        std::optional<test_support::FullDisk::Full> full;
        if (c.full_at_start) full.emplace(disk, 4096);
        cmd::set_repair_rebuild_hook([&] {
            if (!full) full.emplace(disk, 4096);
        });
        const std::string answer = err("repair_database");
        cmd::set_repair_rebuild_hook(nullptr);
        full.reset();
        EXPECT_TRUE(answer.starts_with("Not enough free space on the disk to repair the database")) << answer;
        EXPECT_EQ(answer.find("locked by another program"), std::string::npos) << answer;
        EXPECT_EQ(files_below(disk.folder()), before);
        EXPECT_EQ(projects(), (std::vector<std::string>{"Other", "Show"}));
    }
    ok("repair_database");
    EXPECT_EQ(projects(), (std::vector<std::string>{"Other", "Show"}));
    for (const auto& f : files_below(disk.folder())) EXPECT_FALSE(f.starts_with("quibex.db.tmp")) << f;
}

}  // namespace
