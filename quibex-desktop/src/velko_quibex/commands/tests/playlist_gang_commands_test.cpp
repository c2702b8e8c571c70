// The playlist dialog's and the gang editor's commands through the registry, against a live
// show on NullHost: every change saves and answers the summary, a refused one answers its
// exact text and changes nothing; gang ids are never handed out twice; membership follows a
// swap.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>

#include "command_fixture.hpp"
#include "quibex_core/database/app_database.hpp"
#include "quibex_core/global_settings.hpp"
#include "quibex_core/regular_file.hpp"
#include "velko_quibex/commands/playlist_gang_commands.hpp"

namespace {

using namespace commandtest;
namespace fs = std::filesystem;
namespace qp = quibex_core::playlist;
using quibex_core::global_settings::ImportCopyMode;

// Escapes the text the way the answers do, so a path can be spliced into an expected JSON string.
// A backslash or a quote in the path would otherwise make the expected text differ from the dump.
std::string quoted(const std::string& s) { return Value(s).dump(); }

// Indices count from 0 and names from 1, so slots(3) gives "Slot 1" at index 0 and "Slot 3" at
// index 2. The buttons get nothing but a name; playlists, gangs and actions are added by the test.
qb::SessionData slots(std::size_t n) {
    qb::SessionData s;
    for (std::size_t i = 0; i < n; ++i) {
        qb::ButtonData b;
        b.name = "Slot " + std::to_string(i + 1);
        s.buttons.push_back(b);
    }
    return s;
}

class PlaylistGangCommands : public CommandFixture {
protected:
    // The runner and the file picker go into services before launch(), so the show starts with
    // them. With the inline runner a command's follow-up work is done by the time ok() returns,
    // and a test can check its results on the next line without waiting.
    void launch_with(const qb::SessionData& session) {
        services.runner = std::make_shared<qs::InlineActionRunner>();
        // The picker reads `picked` when it is called, not when it is installed, so a test may
        // fill it after the launch. `asked` keeps the filter's name and the number of extensions,
        // as in "Audio:7".
        services.pick_open_files = [this](const std::string& filter, const std::vector<std::string>& exts) {
            asked = filter + ":" + std::to_string(exts.size());
            return picked;
        };
        launch(session);
    }
    // A project with playlists 1 ("Beds", two tracks) and 2 ("Idents"), slot 0 playing 1.
    void launch_playlists() {
        // The counter starts at 3, one above the highest id. The slot gets only its playlist id:
        // playlist_track_count is left unset on purpose, since a test below expects the launch
        // itself to have filled in 2. Neither /m/ path is a file made by the test.
        qb::SessionData s = slots(3);
        qp::PlaylistData beds;
        beds.id = 1;
        beds.name = "Beds";
        beds.tracks = {"/m/a.wav", "/m/b.wav"};
        qp::PlaylistData idents;
        idents.id = 2;
        idents.name = "Idents";
        s.playlists = {beds, idents};
        s.next_playlist_id = 3;
        s.buttons[0].playlist_id = 1;
        launch_with(s);
    }
    // Writes a real clip of the given length below the fixture's own folder, so the path exists
    // and its duration can be measured. The parent folder is made first, because opening a file
    // for writing does not create it; calling this again for a second name is harmless.
    fs::path wav(const std::string& name, double secs) {
        const fs::path p = dir.path() / "in" / name;
        fs::create_directories(p.parent_path());
        statetest::write_dc_clip(p.string(), 0.25f, secs);
        return p;
    }
    // Answers a copy. The guard from lock() is a temporary that lives until the copy is made and
    // is gone when the helper returns, so a test can keep a snapshot across later commands without
    // holding the lock.
    std::vector<qp::PlaylistData> playlists() { return lock()->playlists; }
    std::vector<qb::GangData> gangs() { return lock()->gangs; }
    // A slot in no gang answers "-", which lets a test compare plain strings instead of optionals.
    // The index is not checked, so it must be below the number of slots launched.
    std::string slot_gang(std::size_t i) { return lock()->buttons[i].gang_id.value_or("-"); }

    std::vector<std::string> picked;
    std::string asked;
};

// ---- playlists -----------------------------------------------------------------------------------

TEST_F(PlaylistGangCommands, CreateNamesByTheCounterAndNeverDuplicatesAnId) {
    launch_playlists();
    // The counter stands at 3, so the new playlist gets id 3 and its name from that number, and
    // the counter moves to 4. The answer is kept in a named value because `list` below is a
    // reference into it.
    Value info = ok("create_playlist");
    const auto& list = info.find("playlists")->as_array();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].find("name")->as_string(), "Playlist 3");
    EXPECT_EQ(lock()->next_playlist_id, 4u);
    const auto p = playlists()[2];
    EXPECT_EQ(p.color, (qb::Rgb{38, 38, 58}));
    EXPECT_EQ(p.mode, qp::PlaylistMode::Sequential);
    EXPECT_EQ(p.on_replay, qp::PlaylistReplayAction::Stop);

    // A counter behind the playlists (an older project) steps past the numbers in use; a
    // counter stuck at its maximum, with that number taken, takes the lowest free one.
    lock()->next_playlist_id = 2;
    // Ids 1, 2 and 3 are in use and the counter says 2, so 2 and 3 are stepped over, 4 is handed
    // out and the counter ends at 5.
    ok("create_playlist");
    EXPECT_EQ(playlists().back().id, 4u);
    EXPECT_EQ(lock()->next_playlist_id, 5u);
    {
        // The guard sits in its own block so that the lock is released before the next command
        // runs. After this edit the ids in use are 1, 2, 3 and 4294967295.
        auto g = lock();
        g->playlists.back().id = 4294967295u;
        g->next_playlist_id = 4294967295u;
    }
    ok("create_playlist");
    // With the counter's number taken and nothing above it, the search starts from the bottom: 0
    // is free and counts as a valid id. The counter must stay at its maximum rather than wrap
    // round.
    EXPECT_EQ(playlists().back().id, 0u);
    EXPECT_EQ(playlists().back().name, "Playlist 0");
    EXPECT_EQ(lock()->next_playlist_id, 4294967295u);
}

// The refusals run first, against one snapshot, and the accepted edits follow. A new refusal
// belongs in the table, before the comparison with `before`, or its lack of side effects goes
// unchecked.
TEST_F(PlaylistGangCommands, EditsChangeTheFirstPlaylistWithTheIdAndRefusalsChangeNothing) {
    launch_playlists();
    const auto before = playlists();
    struct Refused {
        const char* command;
        const char* args;
        const char* error;
    };
    for (const Refused& r : {
             Refused{"rename_playlist", R"({"playlist_id":9,"name":"X"})", "Playlist not found"},
             Refused{"rename_playlist", R"({"playlist_id":1,"name":" \t\u00a0 "})", "Playlist name cannot be empty"},
             Refused{"delete_playlist", R"({"playlist_id":9})", "Playlist not found"},
             Refused{"remove_playlist_track", R"({"playlist_id":1,"track_index":2})", "Track index out of range"},
             Refused{"remove_playlist_track", R"({"playlist_id":9,"track_index":0})", "Playlist not found"},
             Refused{"set_playlist_color", R"({"playlist_id":9,"color":[1,2,3]})", "Playlist not found"},
             Refused{"set_playlist_color", R"({"playlist_id":1,"color":[1,2,256]})",
                     "Invalid argument: invalid value: integer `256`, expected u8 at line 1 column 8"},
             Refused{"set_playlist_color", R"({"playlist_id":1,"color":[1,2,3],"custom_color_hex":"red;x"})",
                     "Argument custom_color_hex must be a colour text such as #a3e635"},
             Refused{"set_playlist_crossfade", R"({"playlist_id":9,"secs":1})", "Playlist not found"},
             Refused{"get_playlist_rows", R"({"playlist_id":9})", "Playlist not found"},
             Refused{"add_tracks_to_playlist", R"({"playlist_id":9,"paths":["/m/c.wav"]})", "Playlist not found"},
             Refused{"add_tracks_to_playlist", R"({"playlist_id":1,"paths":["/m/c.wav",""]})",
                     "Argument paths must be a list of file paths"},
             // 2^32 + 1 must not become playlist 1.
             Refused{"rename_playlist", R"({"playlist_id":4294967297,"name":"X"})",
                     "Argument playlist_id must be an integer from 0 to 4294967295"},
             Refused{"delete_playlist", R"({"playlist_id":4294967297})",
                     "Argument playlist_id must be an integer from 0 to 4294967295"},
             Refused{"remove_playlist_track", R"({"playlist_id":4294967297,"track_index":0})",
                     "Argument playlist_id must be an integer from 0 to 4294967295"},
             Refused{"remove_playlist_track", R"({"playlist_id":1,"track_index":4294967296})",
                     "Argument track_index must be an integer from 0 to 4294967295"},
             Refused{"set_playlist_color", R"({"playlist_id":4294967297,"color":[1,2,3]})",
                     "Argument playlist_id must be an integer from 0 to 4294967295"},
             Refused{"set_playlist_crossfade", R"({"playlist_id":4294967297,"secs":1})",
                     "Argument playlist_id must be an integer from 0 to 4294967295"},
             Refused{"get_playlist_rows", R"({"playlist_id":-1})",
                     "Argument playlist_id must be an integer from 0 to 4294967295"},
             Refused{"add_tracks_to_playlist", R"({"playlist_id":4294967297,"paths":[]})",
                     "Argument playlist_id must be an integer from 0 to 4294967295"},
         }) {
        // Many rows share an error text, so the command and its arguments are printed to tell
        // which row failed.
        EXPECT_EQ(err(r.command, r.args), r.error) << r.command << " " << r.args;
    }
    // A number no float holds is refused (by the argument reader or the command itself).
    EXPECT_FALSE(err("set_playlist_crossfade", R"({"playlist_id":1,"secs":1e300})").empty());
    // One comparison covers the whole table. It also shows that adding is all or nothing: the list
    // with "/m/c.wav" and an empty path leaves not even the good path behind.
    EXPECT_EQ(playlists(), before);
    EXPECT_EQ(lock()->buttons[0].playlist_id, 1u);

    // Blanks are trimmed at both ends, the no-break space included, while the space inside
    // "Morning Beds" stays.
    ok("rename_playlist", R"({"playlist_id":1,"name":"\u00a0 Morning Beds \t"})");
    ok("set_playlist_color", R"({"playlist_id":1,"color":[163,230,53],"custom_color_hex":"#A3E635"})");
    Value info = ok("set_playlist_crossfade", R"({"playlist_id":1,"secs":2.5})");
    // 2.5 has an exact binary form, so it prints without stray digits however it is widened from
    // float. A value such as 0.1 would be a poor choice for this check.
    EXPECT_EQ(info.find("playlists")->as_array()[0].find("crossfade_secs")->dump(), "2.5");
    // A negative crossfade is accepted and stored as 0, unlike the number too large for a float
    // above, which is refused.
    ok("set_playlist_crossfade", R"({"playlist_id":2,"secs":-3})");
    auto p = playlists();
    EXPECT_EQ(p[0].name, "Morning Beds");
    EXPECT_EQ(p[0].color, (qb::Rgb{163, 230, 53}));
    EXPECT_EQ(p[0].custom_color_hex, "#a3e635");
    EXPECT_EQ(p[0].crossfade_secs, 2.5f);
    EXPECT_EQ(p[1].crossfade_secs, 0.0f);
    // A swatch pick clears the custom text.
    ok("set_playlist_color", R"({"playlist_id":1,"color":[47,126,137]})");
    EXPECT_FALSE(playlists()[0].custom_color_hex);
    // Saved: the stored project reads back the same.
    auto g = lock();
    // Reads the project from the database again instead of looking at the state in memory, so an
    // edit that was made but not saved would show up here.
    auto stored = g->db.load_project(g->project_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->playlists[0].name, "Morning Beds");
    EXPECT_EQ(stored->playlists[0].crossfade_secs, 2.5f);
}

TEST_F(PlaylistGangCommands, RemovingTracksAndPlaylistsKeepsLinkedSlotsTrue) {
    launch_playlists();
    // The launch helper set just the playlist id, so the 2 comes from loading the project. The
    // slot keeps its own copy of the count, which has to follow each edit below: 2, then 1 after
    // the removal, then empty.
    EXPECT_EQ(lock()->buttons[0].playlist_track_count, 2u);
    ok("remove_playlist_track", R"({"playlist_id":1,"track_index":0})");
    EXPECT_EQ(playlists()[0].tracks, (std::vector<fs::path>{"/m/b.wav"}));
    EXPECT_EQ(lock()->buttons[0].playlist_track_count, 1u);
    Value info = ok("delete_playlist", R"({"playlist_id":1})");
    EXPECT_EQ(info.find("playlists")->as_array().size(), 1u);
    // Deleting the playlist clears both the link and the count. A link left behind would point at
    // an id that no playlist has.
    EXPECT_FALSE(lock()->buttons[0].playlist_id);
    EXPECT_FALSE(lock()->buttons[0].playlist_track_count);
}

TEST_F(PlaylistGangCommands, RowsCarryCachedDurationsAndMissingMarks) {
    launch_playlists();
    const fs::path a = wav("a.wav", 0.5), b = wav("b.wav", 0.25), gone = dir.path() / "in" / "gone.wav";
    {
        // The tracks are replaced directly, past the commands, so the totals have to be
        // recalculated by hand. The cached 30.0 and 45.5 differ from the real lengths 0.5 and
        // 0.25: an answer that measured the files instead of reading the cache would fail.
        auto g = lock();
        g->playlists[0].tracks = {a, b, gone, "/m/uncached.wav"};
        g->db.set_cached_duration(a, 30.0);
        g->db.set_cached_duration(b, 45.5);
        g->missing_media.insert(gone);
        g->recalculate_playlist_totals();
    }
    // The exact text also fixes the order of the keys. An unknown duration is null and adds
    // nothing, so the total is 30.0 + 45.5 = 75.5. The uncached path is not on the list of missing
    // media and is therefore not marked, which shows that the mark comes from that list.
    EXPECT_EQ(ok("get_playlist_rows", R"({"playlist_id":1})").dump(),
              R"({"rows":[{"duration_secs":30.0,"missing":false,"path":)" + quoted(a.string()) +
                  R"(},{"duration_secs":45.5,"missing":false,"path":)" + quoted(b.string()) +
                  R"(},{"duration_secs":null,"missing":true,"path":)" + quoted(gone.string()) +
                  R"(},{"duration_secs":null,"missing":false,"path":"/m/uncached.wav"}],"total_duration_secs":75.5})");
}

// The dialog's reads of the duration cache (the look at each track's file, the cache's rows)
// are made without the lock: with one of them held, as a share or a database that stopped
// answering would hold it, a trigger, the engine pass and stop-all answer, and the command
// answers as before once it is let go.
TEST_F(PlaylistGangCommands, DurationCacheReadsHoldUpNoOperatorControl) {
    struct Case {
        const char* name;
        bool row;  // the cache's row of the second track is held, else the look at its file
        const char* command;
        const char* args;
        std::string answer;  // what the command's answer holds
        std::optional<float> total;  // the playlist's total after it
    };
    launch_playlists();
    const fs::path a = wav("a.wav", 0.5), b = wav("b.wav", 0.25);
    // Both cases hold the second track, b. In the removal case a goes, so b's row is the one the
    // new total of 45.5 depends on. A case without a total leaves that check out.
    const Case table[] = {
        {"RowsLookAtEachFile", false, "get_playlist_rows", R"({"playlist_id":1})",
         R"("rows":[{"duration_secs":30.0,"missing":false,"path":)" + quoted(a.string()) +
             R"(},{"duration_secs":45.5,"missing":false,"path":)" + quoted(b.string()) + "}]",
         std::nullopt},
        {"TotalAfterARemovalReadsTheRows", true, "remove_playlist_track", R"({"playlist_id":1,"track_index":0})",
         R"("tracks":[)" + quoted(b.string()) + "]", 45.5f},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        {
            // Puts both tracks and durations back for each case, because the removal case takes a
            // track away.
            auto g = lock();
            g->playlists[0].tracks = {a, b};
            g->db.set_cached_duration(a, 30.0);
            g->db.set_cached_duration(b, 45.5);
        }
        // `entered` tells the test that the command has reached the held read; `release` lets that
        // read go on. The shared future can be copied along with the lambda into the hook, which a
        // plain future cannot.
        std::promise<void> entered, release;
        auto released = release.get_future().share();
        std::atomic<bool> first{true};
        auto hold = [&, released](const fs::path& p) {
            // Holds just the first look at b. The path is tested first, so a look at a does not
            // use up the flag. The exchange is atomic because the hook may be called from several
            // threads, and a second set_value on the promise would throw.
            if (p != b || !first.exchange(false)) return;
            entered.set_value();
            // The wait has a limit, so the held thread comes back even when the test leaves early
            // through a failed assertion.
            released.wait_for(std::chrono::seconds(20));
        };
        if (c.row) quibex_core::database::set_duration_row_hook(hold);
        else quibex_core::regular_file::set_open_hook(hold);
        // Clears both hooks, whichever was set, also when an assertion returns early. It is
        // declared after the promises and the flag, so it is destroyed before them and no hook is
        // left that refers to them.
        struct Unhook {
            ~Unhook() {
                quibex_core::database::set_duration_row_hook(nullptr);
                quibex_core::regular_file::set_open_hook(nullptr);
            }
        } unhook;
        // Needs a thread of its own, since the call blocks inside the hook. If the test returns
        // early, the future's destructor waits for the command to end while the hook's promises
        // still exist.
        auto command = std::async(std::launch::async, [&] { return ok(c.command, c.args).dump(); });
        ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
        auto answered = operator_acts();
        // Five seconds is well short of the twenty the read can be held, so an answer in this time
        // cannot have waited for the hold to run out. The check does not return on failure, so the
        // release below is still reached.
        EXPECT_EQ(answered.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        release.set_value();
        // Waits for the operator's actions even if they were late, so they are finished before the
        // next case changes the state.
        answered.wait();
        const std::string answer = command.get();
        EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
        if (c.total) {
            EXPECT_EQ(playlists()[0].total_duration_secs, c.total);
        }
    }
}

TEST_F(PlaylistGangCommands, AddsPickedTracksInOrderAndMeasuresThemAfterwards) {
    launch_playlists();
    lock()->settings.import_copy_to_library = ImportCopyMode::AskEachTime;  // never asked here
    const fs::path c = wav("c.wav", 0.5), d = wav("d.wav", 0.25);
    picked = {c.string(), d.string()};
    Value chosen = ok("pick_audio_files");
    // Shows that the picker was asked with the filter named "Audio" and seven extensions.
    EXPECT_EQ(asked, "Audio:7");
    Value args = Value::object();
    args.set("playlist_id", Value(std::uint64_t{1}));
    Value paths = Value::array();
    for (const auto& p : chosen.as_array()) paths.push_back(p);
    paths.push_back(Value(c.string()));  // twice is allowed
    args.set("paths", paths);
    ok("add_tracks_to_playlist", args.dump());
    auto p = playlists()[0];
    // New tracks go after the existing ones in the order given, the repeated one included. The
    // paths are the picked ones, so with the ask setting nothing was copied to the library.
    EXPECT_EQ(p.tracks, (std::vector<fs::path>{"/m/a.wav", "/m/b.wav", c, d, c}));
    EXPECT_EQ(lock()->buttons[0].playlist_track_count, 5u);
    // The follow-up ran (inline here): the new files have durations, /m/ ones are missing.
    ASSERT_TRUE(p.total_duration_secs);
    // The repeated clip counts twice: 0.5 + 0.25 + 0.5 = 1.25. The two /m/ tracks have no duration
    // and add nothing.
    EXPECT_FLOAT_EQ(*p.total_duration_secs, 1.25f);
    EXPECT_TRUE(lock()->missing_media.contains(fs::path("/m/a.wav")));

    // Always copy: the library copies are added.
    lock()->settings.import_copy_to_library = ImportCopyMode::AlwaysCopy;
    args.set("playlist_id", Value(std::uint64_t{2}));
    Value one = Value::array();
    one.push_back(Value(d.string()));
    args.set("paths", one);
    ok("add_tracks_to_playlist", args.dump());
    // Playlist 2 started without tracks, so the copy is at index 0; at() throws if nothing was
    // added.
    const fs::path copy = playlists()[1].tracks.at(0);
    EXPECT_EQ(copy, lock()->media_library_dir() / "d.wav");
    EXPECT_TRUE(fs::exists(copy));
}

// ---- gangs ----------------------------------------------------------------------------------------

TEST_F(PlaylistGangCommands, GangIdsAreNeverHandedOutAgain) {
    launch_with(slots(4));
    ok("create_gang", R"({"name":"A","members":[]})");
    ok("create_gang", R"({"name":"B","members":[]})");
    ok("create_gang", R"({"name":"C","members":[{"button_idx":0,"output_letter":0}]})");
    ok("set_button_action_fire_gang", R"({"slot":3,"gang_id":"GNG:003","gang_name":"C"})");
    // Deleting the highest gang must not let the next one take its id: the Fire slot would
    // fire the new gang.
    ok("delete_gang", R"({"gang_id":"GNG:003"})");
    // A, B and C took 001 to 003. The Fire slot still names 003 after the deletion, and the next
    // gang gets 004. After 004 is deleted as well, E gets 005 although no slot ever named 004.
    EXPECT_EQ(ok("create_gang", R"({"name":"D","members":[]})").find("id")->as_string(), "GNG:004");
    ok("delete_gang", R"({"gang_id":"GNG:004"})");
    EXPECT_EQ(ok("create_gang", R"({"name":"E","members":[]})").find("id")->as_string(), "GNG:005");
    // A number only a timecode cue or a rule still names is not handed out either.
    {
        auto g = lock();
        qb::TimecodeCue cue;
        cue.action = qb::TimecodeCueAction::trigger_event("EVN:009");
        g->timecode_cues.push_back(cue);
    }
    // The cue's target is written EVN:009, not GNG:009, and its number still counts. The highest
    // gang number so far is 5, so without the cue the answer would have been GNG:006.
    EXPECT_EQ(ok("create_gang", R"({"name":"F","members":[]})").find("id")->as_string(), "GNG:010");

    // The deleted gang's Fire slot kept its target and name, and does nothing.
    EXPECT_EQ(lock()->buttons[3].fire_gang_id, "GNG:003");
    EXPECT_EQ(lock()->buttons[3].name, "Fire C");
    EXPECT_EQ(slot_gang(0), "-");
    // Pressing the slot whose target is gone is answered as a success, not as an error.
    ok("play_or_stop_nonblocking_with_source", R"({"slot":3})");
    EXPECT_TRUE(lock()->cart_a.empty());
}

TEST_F(PlaylistGangCommands, RenameChecksTheNameKeepsItAsTypedAndRepairsMembership) {
    launch_with(slots(4));
    // The show has four slots, so button_idx 9 lies past the end. Creation accepts it, and the
    // rename below must keep it listed.
    ok("create_gang", R"({"name":"Horns","members":[{"button_idx":0,"output_letter":1},{"button_idx":9,"output_letter":0}]})");
    ok("create_gang", R"({"name":"Strings","members":[]})");
    ok("set_button_action_stop_gang", R"({"slot":3,"gang_id":"GNG:001","gang_name":"Horns"})");
    {
        // Puts the slots at odds with the gang behind the commands' back. The snapshot below is
        // taken after this, so it covers the gangs as they stand before the refusals.
        auto g = lock();
        g->buttons[2].gang_id = "GNG:001";  // claims the gang without being listed
        g->buttons[0].output_letter = 4;    // strayed from the output the gang records
    }
    const auto before = gangs();
    // Names are compared without outer blanks and without regard to case, so " strings " clashes
    // with "Strings". The error quotes the trimmed name in the case it was typed.
    EXPECT_EQ(err("rename_gang", R"({"gang_id":"GNG:001","name":" strings "})"), "A gang named \"strings\" already exists");
    EXPECT_EQ(err("rename_gang", R"({"gang_id":"GNG:001","name":"  "})"), "Gang name cannot be empty");
    EXPECT_EQ(err("rename_gang", R"({"gang_id":"GNG:404","name":"Brass"})"), "gang not found");
    EXPECT_EQ(gangs(), before);
    // A refused rename repairs nothing either: the unlisted slot still claims the gang until the
    // accepted rename below.
    EXPECT_EQ(slot_gang(2), "GNG:001");

    ok("rename_gang", R"({"gang_id":"GNG:001","name":" Brass "})");
    auto g = lock();
    EXPECT_EQ(g->gangs[0].name, " Brass ");
    EXPECT_EQ(g->gangs[0].members.size(), 2u);  // the member past the slots stays listed
    EXPECT_FALSE(g->buttons[2].gang_id);
    // The gang's record wins over the slot: output 1 from the member list replaces the slot's 4,
    // and the unlisted slot 2 loses its claim.
    EXPECT_EQ(g->buttons[0].output_letter, 1u);
    // The name is kept with its blanks, and the Stop slot's label is built from it, hence the two
    // spaces after "Stop".
    EXPECT_EQ(g->buttons[3].name, "Stop  Brass ");
}

TEST_F(PlaylistGangCommands, RenamingToItsOwnNameInAnotherCaseIsAccepted) {
    launch_with(slots(2));
    ok("create_gang", R"({"name":"Horns","members":[]})");
    // The clash check ignores case, so it has to leave out the gang being renamed; otherwise a
    // gang could not change the case of its own name.
    ok("rename_gang", R"({"gang_id":"GNG:001","name":"HORNS"})");
    EXPECT_EQ(gangs()[0].name, "HORNS");
}

TEST_F(PlaylistGangCommands, ColourAndDeletionReachTheSlots) {
    launch_with(slots(4));
    ok("create_gang", R"({"name":"Horns","members":[{"button_idx":0,"output_letter":2}]})");
    ok("set_button_action_fire_gang", R"({"slot":1,"gang_id":"GNG:001","gang_name":"Horns"})");
    EXPECT_EQ(err("set_gang_color", R"({"gang_id":"GNG:404","color":[1,2,3]})"), "gang not found");
    EXPECT_EQ(err("set_gang_color", R"({"gang_id":"GNG:001","color":[1,2,3],"custom_color_hex":"#12g456"})"),
              "Argument custom_color_hex must be a colour text such as #a3e635");
    ok("set_gang_color", R"({"gang_id":"GNG:001","color":[220,38,38],"custom_color_hex":"#DC2626"})");
    {
        auto g = lock();
        EXPECT_EQ(g->gangs[0].color, (qb::Rgb{220, 38, 38}));
        EXPECT_EQ(g->gangs[0].custom_color_hex, "#dc2626");
        // Slot 1 is not a member of the gang, it merely fires it, and still takes the new colour
        // and the lower-cased custom text.
        EXPECT_EQ(g->buttons[1].color, (qb::Rgb{220, 38, 38}));
        EXPECT_EQ(g->buttons[1].custom_color_hex, "#dc2626");
    }
    EXPECT_EQ(err("delete_gang", R"({"gang_id":"GNG:404"})"), "gang not found");
    ok("delete_gang", R"({"gang_id":"GNG:001"})");
    auto g = lock();
    EXPECT_TRUE(g->gangs.empty());
    EXPECT_FALSE(g->buttons[0].gang_id);
    EXPECT_EQ(g->buttons[0].output_letter, 2u);  // the former member keeps its output
    // The Fire slot keeps its label and colour after the gang is gone; the deletion clears
    // membership on the member slots.
    EXPECT_EQ(g->buttons[1].name, "Fire Horns");
    EXPECT_EQ(g->buttons[1].color, (qb::Rgb{220, 38, 38}));
}

TEST_F(PlaylistGangCommands, MembershipFollowsSwappedSlots) {
    launch_with(slots(4));
    ok("create_gang", R"({"name":"Horns","members":[{"button_idx":0,"output_letter":0},{"button_idx":1,"output_letter":1}]})");
    EXPECT_EQ(ok("swap_buttons", R"({"from":1,"to":3})").as_bool(), true);
    auto g = lock();
    // Members are pairs of slot and output. Slot 1 went to 3 and took its output 1 along, while
    // slot 0 is untouched. The member list and the slots' own gang_id record the same fact twice,
    // so a swap has to move both.
    EXPECT_EQ(g->gangs[0].members, (std::vector<qb::GangMember>{{0, 0}, {3, 1}}));
    EXPECT_EQ(g->buttons[3].gang_id, "GNG:001");
    EXPECT_FALSE(g->buttons[1].gang_id);
}

}  // namespace
