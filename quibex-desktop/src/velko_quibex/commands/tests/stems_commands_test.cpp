// Stem separation in the command layer: queueing with slot reservations, the queue processor
// with a separation stand-in (which takes the state lock itself, so a processor holding the
// lock across the split would hang), progress relayed into the job, stems loaded only into
// the project that queued them, the queue's views, the stem count setting and the model check
// against a tiny model served on the loopback address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "command_fixture.hpp"
#include "loopback_server.hpp"
#include "stem_splitter_core/io/crypto.hpp"
#include "stem_splitter_core/io/progress.hpp"
#include "tiny_models.hpp"
#include "unplayable_fixtures.hpp"
#include "velko_quibex/commands/stems_commands.hpp"

namespace {

using namespace commandtest;
using ::testing::HasSubstr;
namespace vr = quibex_core::vocal_removal;
namespace fs = std::filesystem;

// Stem jobs run here on real state and real audio files, with just the separation replaced by a
// function that returns prepared files. A test queues a job from a source slot, which reserves
// target slots, then calls run_next_stem_job to take that job through to the history. It then
// reads ai_queue and the buttons under the lock. The one test that starts the background processor
// has to poll for the result instead.
class StemCommands : public CommandFixture {
protected:
    // Slots: 0 source, 1 occupied, the rest empty (n slots in all).
    void launch_with(std::size_t n, std::uint8_t stems = 4) {
        source_ = clip("song.wav", 0.1f, 0.5);
        qb::SessionData s;
        for (std::size_t i = 0; i < n; ++i) {
            qb::ButtonData b;
            if (i == 0) b.file_path = source_, b.name = "Song";
            if (i == 1) b.file_path = clip("other.wav", 0.2f, 0.2), b.name = "Other";
            s.buttons.push_back(b);
        }
        s.vocal_separation_stems = stems;
        launch(s);
        // The project may hold more slots than were given: those are filled, so that only the
        // first n slots can take stems.
        auto g = lock();
        for (std::size_t i = n; i < g->buttons.size(); ++i) g->buttons[i].file_path = source_;
        // The real grid may be larger than n, so this is the first index that is truly out of
        // range.
        slot_count_ = g->buttons.size();
    }

    // Stem files the stand-in separation hands back.
    vr::StemFiles stem_files(std::size_t n) {
        // The order matters, since a test compares it with the slots the stems land in. n may be
        // at most 4, or the loop reads past this array.
        const vr::StemType kinds[] = {vr::StemType::Vocals, vr::StemType::Drums, vr::StemType::Bass, vr::StemType::Other};
        vr::StemFiles out;
        for (std::size_t i = 0; i < n; ++i) out.emplace_back(clip("stem" + std::to_string(i) + ".wav", 0.05f, 0.3), kinds[i]);
        return out;
    }

    cmd::StemSplitFn returning(vr::StemFiles files) {
        // The files are captured by value because the function runs after the argument is gone. It
        // also writes to the fixture through this, without taking the state lock, so read seen
        // once the job is over.
        return [this, files](const cmd::StemJobInputs& in) -> vr::JobResult<vr::StemFiles> {
            seen.push_back(in);
            return files;
        };
    }

    // For requests that should succeed: an error is reported as a test failure and gives an empty
    // list. Tests that expect a refusal call queue_stem_split themselves.
    std::vector<std::size_t> queued_targets(std::size_t slot) {
        auto r = cmd::queue_stem_split(handle, slot);
        if (auto* e = std::get_if<cmd::Error>(&r)) {
            ADD_FAILURE() << e->text;
            return {};
        }
        return std::get<cmd::StemSplitResult>(r).target_slots;
    }

    std::string source_;
    std::size_t slot_count_ = 0;
    // One entry for each call of a function made by returning(), so an empty list shows that the
    // split was not reached.
    std::vector<cmd::StemJobInputs> seen;
};

TEST_F(StemCommands, QueueingRefusesAndReservesSlotsByTheStemCount) {
    launch_with(8, 2);
    // slot_count_ is one past the last index.
    EXPECT_EQ(std::get<cmd::Error>(cmd::queue_stem_split(handle, slot_count_)).text, "Button index out of range");
    EXPECT_EQ(std::get<cmd::Error>(cmd::queue_stem_split(handle, 2)).text, "No file loaded on this clip");
    // Slot 1 is occupied: the two targets are 2 and 3.
    EXPECT_EQ(queued_targets(0), (std::vector<std::size_t>{2, 3}));
    // A second request skips the slots the first one reserved.
    EXPECT_EQ(queued_targets(0), (std::vector<std::size_t>{4, 5}));
    EXPECT_TRUE(lock()->is_slot_reserved_for_stem_split(4));
    ASSERT_EQ(lock()->ai_queue.pending.size(), 2u);
    EXPECT_EQ(lock()->ai_queue.pending[0].message, "Queued");
    {
        // The guard lives in its own scope because queued_targets goes through the handle again
        // right after it.
        auto g = lock();
        g->vocal_separation_stems = 4;
    }
    // The search starts after slot 1. Slots 2 to 5 are reserved by the first two jobs, and
    // whatever lies beyond slot 7 was filled by launch_with, so 6 and 7 are what remains.
    EXPECT_EQ(queued_targets(1), (std::vector<std::size_t>{6, 7}));  // fewer than four were free
    // With no slot left at all the request is refused, rather than queued with no targets.
    EXPECT_EQ(std::get<cmd::Error>(cmd::queue_stem_split(handle, 1)).text,
              "No empty slots available after this clip for stems");

    // The queue dialog's view, and withdrawing the waiting jobs of one source slot.
    Value q = ok("get_ai_queue");
    EXPECT_TRUE(q.find("running")->is_null());
    ASSERT_EQ(q.find("queued")->as_array().size(), 3u);
    // Comparing the dumped text pins the key order and the null error along with the values.
    EXPECT_EQ(q.find("queued")->as_array()[0].dump(),
              R"({"source_slot":0,"target_slots":[2,3],"status_text":"Queued","error":null,"status":0,"progress":0,"source_name":"Song"})");
    // Two of the three jobs come from slot 0, so just the one queued from slot 1 stays.
    ok("cancel_queued_stem_jobs", R"({"source_slot":0})");
    ASSERT_EQ(lock()->ai_queue.pending.size(), 1u);
    EXPECT_EQ(lock()->ai_queue.pending[0].slot, 1u);
    // Slot 2 belonged to the first withdrawn job; removing a job from the queue also frees its
    // slots.
    EXPECT_FALSE(lock()->is_slot_reserved_for_stem_split(2));
}

TEST_F(StemCommands, AFinishedSplitLoadsItsStemsIntoFreeSlotsAfterTheSource) {
    launch_with(8);
    clock->set_unix_ms(1741348800000);  // 2025-03-07 12:00 UTC
    // The project's count is 4 at this point, so four targets are reserved.
    EXPECT_EQ(queued_targets(0), (std::vector<std::size_t>{2, 3, 4, 5}));
    {
        auto g = lock();
        g->vocal_separation_stems = 2;  // read when the job starts, not when it was queued
        g->vocal_separation_model = "htdemucs";
    }
    testing::internal::CaptureStderr();
    ASSERT_TRUE(cmd::run_next_stem_job(handle, returning(stem_files(4))));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[quibex] StemSplitter: done \u2013 4 stem(s) created\n"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].stems, 2);
    // The setting's short name is turned into the full model name before the split, and the same
    // full name is stored with each stem below.
    EXPECT_EQ(seen[0].model_name, "htdemucs_ort_v1");
    EXPECT_EQ(seen[0].source_file, source_);
    EXPECT_EQ(seen[0].data_dir, dir.path().string());

    // The guard is held to the end of the test, so everything after it reads through g instead of
    // calling a helper that locks.
    auto g = lock();
    EXPECT_FALSE(g->ai_queue.active);
    ASSERT_EQ(g->ai_queue.history.size(), 1u);
    // Across these tests a job's status is 0 while queued, 1 while running, 2 when complete and 3
    // when failed.
    EXPECT_EQ(g->ai_queue.history[0].status, 2);
    EXPECT_EQ(g->ai_queue.history[0].message, "Complete");
    EXPECT_EQ(g->ai_queue.history[0].progress, 100);
    const vr::StemType kinds[] = {vr::StemType::Vocals, vr::StemType::Drums, vr::StemType::Bass, vr::StemType::Other};
    // Stems fill the slots in the order they were returned: file 0 goes to slot 2, file 3 to slot
    // 5.
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& b = g->buttons[2 + i];
        ASSERT_TRUE(b.file_path) << i;
        // The name is the source's for each stem; the kind is told apart by the metadata alone.
        EXPECT_EQ(b.name, "Song");
        ASSERT_TRUE(b.stem_metadata);
        EXPECT_EQ(b.stem_metadata->stem_type, kinds[i]);
        EXPECT_EQ(b.stem_metadata->source_file, fs::path(source_));
        EXPECT_EQ(b.stem_metadata->model_used, "htdemucs_ort_v1");
        // Ten characters, as in 2025-03-07.
        EXPECT_EQ(b.stem_metadata->separation_date.size(), 10u);
        EXPECT_TRUE(b.duration.has_value());
    }
    EXPECT_EQ(g->buttons[1].name, "Other");
    // Slot 6 was free too, but four files need just slots 2 to 5.
    EXPECT_FALSE(g->buttons[6].file_path);
}

TEST_F(StemCommands, PlacementSkipsSlotsHeldByOtherJobsAndStopsWhenNoneIsLeft) {
    launch_with(5);
    // A count of 4 finds three free slots in a grid cut to five, so the job is queued with three.
    EXPECT_EQ(queued_targets(0), (std::vector<std::size_t>{2, 3, 4}));
    {
        // A second job waits with slot 3 reserved: the first job's stems may not land there.
        auto g = lock();
        // The job is built by hand because queue_stem_split would not give out slot 3 a second
        // time. Its project_id matches the open project, so it is a valid holder of the slot.
        qs::AiJob other;
        other.slot = 1;
        other.target_slots = {3};
        other.project_id = g->project_id;
        g->ai_queue.pending.push_back(other);
    }
    // Jobs are taken from the front, so the hand-made one is still waiting, and still holding slot
    // 3, while these stems are placed.
    ASSERT_TRUE(cmd::run_next_stem_job(handle, returning(stem_files(4))));
    auto g = lock();
    EXPECT_TRUE(g->buttons[2].file_path);
    EXPECT_FALSE(g->buttons[3].file_path);
    EXPECT_FALSE(g->buttons[3].stem_metadata);
    EXPECT_TRUE(g->buttons[4].file_path);
    // Four stems met two usable slots, 2 and 4. The two left over are dropped and the job still
    // counts as complete.
    EXPECT_EQ(g->ai_queue.history.back().status, 2);
}

// Slots that hold an action (Stop All, a gang, a stop of an output) or a playlist have no file
// but are not empty: a split never reserves them nor writes a stem over them.
TEST_F(StemCommands, StemsGoOnlyIntoEmptyClipSlotsNeverOverActionSlots) {
    launch_with(10);
    {
        // Slots 2 to 6 each get a different use without a file, so a search that looked at
        // file_path alone would take them for empty.
        auto g = lock();
        g->buttons[2].button_function = qb::ButtonFunction::StopAll;
        g->buttons[2].name = "Stop All";
        g->buttons[3].button_function = qb::ButtonFunction::FireGang;
        g->buttons[3].fire_gang_id = "GNG:001";
        g->buttons[4].button_function = qb::ButtonFunction::StopOutput;
        g->buttons[4].stop_output_letter = 1;
        g->buttons[5].playlist_id = 7;
        g->buttons[6].button_function = qb::ButtonFunction::StopGang;
        g->buttons[6].stop_gang_id = "GNG:001";
    }
    EXPECT_EQ(queued_targets(0), (std::vector<std::size_t>{7, 8, 9}));
    {
        // The actions move after the queueing: the placement looks again and still skips them.
        auto g = lock();
        // Slot 8 is one of this job's own reserved targets, so a reservation alone does not allow
        // writing to it.
        g->buttons[8].button_function = qb::ButtonFunction::StopAll;
        g->buttons[8].name = "Stop All";
    }
    // Four stems come back for the two slots still usable, 7 and 9.
    ASSERT_TRUE(cmd::run_next_stem_job(handle, returning(stem_files(4))));
    auto g = lock();
    EXPECT_TRUE(g->buttons[7].file_path);
    EXPECT_TRUE(g->buttons[9].file_path);
    for (std::size_t i : {2u, 3u, 4u, 5u, 6u, 8u}) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(g->buttons[i].file_path);
        EXPECT_FALSE(g->buttons[i].stem_metadata);
    }
    // The actions and their names must survive too, not just stay without a file.
    EXPECT_EQ(g->buttons[2].button_function, qb::ButtonFunction::StopAll);
    EXPECT_EQ(g->buttons[2].name, "Stop All");
    EXPECT_EQ(g->buttons[8].button_function, qb::ButtonFunction::StopAll);
    EXPECT_EQ(g->buttons[8].name, "Stop All");
    EXPECT_EQ(g->buttons[5].playlist_id, 7u);
}

TEST_F(StemCommands, FailuresEndTheJobAndTheNextOneStarts) {
    // With one stem per job the three requests reserve slots 2, 3 and 4, so all of them fit in the
    // queue together.
    launch_with(10, 1);
    queued_targets(0);
    queued_targets(0);
    queued_targets(0);
    testing::internal::CaptureStderr();
    // The first job fails in the ordinary way, by a returned failure.
    ASSERT_TRUE(cmd::run_next_stem_job(handle, [](const cmd::StemJobInputs&) {
        return vr::JobResult<vr::StemFiles>::failure("Audio file is too long");
    }));
    // The second throws. The exception must stop inside run_next_stem_job, or the queue would end
    // with this job. The return type is spelled out because a body that just throws would be
    // deduced as void.
    ASSERT_TRUE(cmd::run_next_stem_job(handle, [](const cmd::StemJobInputs&) -> vr::JobResult<vr::StemFiles> {
        throw std::runtime_error("boom");
    }));
    {
        auto g = lock();
        // The source file is looked up when the job starts, so clearing it after queueing is
        // noticed.
        g->buttons[0].file_path.reset();  // the source went away before the third job started
    }
    // True means that a job was taken from the queue, not that it went well: this one ends before
    // its split is called.
    ASSERT_TRUE(cmd::run_next_stem_job(handle, returning({})));
    const std::string err = testing::internal::GetCapturedStderr();
    // Nothing is pending any more, which is the one case here that gives false.
    EXPECT_FALSE(cmd::run_next_stem_job(handle, returning({})));
    // The last two calls used returning(), which records its inputs, so the split was never
    // reached for the third job.
    EXPECT_TRUE(seen.empty());
    EXPECT_THAT(err, HasSubstr("[quibex] StemSplitter: split failed \u2013 Audio file is too long\n"));
    EXPECT_THAT(err, HasSubstr("[quibex] StemSplitter: task panicked \u2013 boom\n"));
    auto g = lock();
    ASSERT_EQ(g->ai_queue.history.size(), 3u);
    EXPECT_EQ(g->ai_queue.history[0].error, "Audio file is too long");
    EXPECT_EQ(g->ai_queue.history[1].error, "Task panicked: boom");
    EXPECT_EQ(g->ai_queue.history[2].error, "No file loaded on this clip");
    for (const auto& j : g->ai_queue.history) EXPECT_EQ(j.status, 3);
    // A failed job gives its reserved slot back, just as a withdrawn one does.
    EXPECT_FALSE(g->is_slot_reserved_for_stem_split(2));
}

// A stem file that cannot play (cut off, overwritten, a failed write) takes no slot: the job
// fails naming it and why, and none of its stems is placed.
TEST_F(StemCommands, StemsThatCannotPlayAreNotPlaced) {
    launch_with(8);
    queued_targets(0);
    // Two good files come first, so the test would catch a loader that places stems one by one
    // until it meets a bad one.
    vr::StemFiles files = stem_files(2);
    const auto bad = unplayable::write_cases(dir.path(), "stem-");
    files.emplace_back(bad[0].path, vr::StemType::Bass);
    files.emplace_back(bad[2].path, vr::StemType::Other);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(cmd::run_next_stem_job(handle, returning(files)));
    const std::string err = testing::internal::GetCapturedStderr();
    // Every bad file is named, in the order of the list and joined by a semicolon, not just the
    // first.
    const std::string why = "Cannot load " + bad[0].path + ": " + bad[0].reason + "; Cannot load " + bad[2].path +
                            ": " + bad[2].reason;
    EXPECT_THAT(err, HasSubstr("[quibex] StemSplitter: split failed \u2013 " + why + "\n"));
    auto g = lock();
    ASSERT_EQ(g->ai_queue.history.size(), 1u);
    EXPECT_EQ(g->ai_queue.history[0].status, 3);
    EXPECT_EQ(g->ai_queue.history[0].error, why);
    // The check covers all slots after the occupied one, including those the job had not reserved.
    for (std::size_t slot = 2; slot < 8; ++slot) EXPECT_FALSE(g->buttons[slot].file_path) << slot;
    EXPECT_FALSE(g->is_slot_reserved_for_stem_split(2));
}

TEST_F(StemCommands, TheSplitRunsWithoutTheLockAndItsProgressReachesTheJob) {
    launch_with(6);
    queued_targets(0);
    // The split function itself plays the observer: it emits one progress event and then watches
    // the running job for the relayed text. The last argument shortens the relay's interval to 5
    // ms.
    ASSERT_TRUE(cmd::run_next_stem_job(
        handle,
        [this](const cmd::StemJobInputs&) -> vr::JobResult<vr::StemFiles> {
            namespace io = stem_splitter_core::io;
            // Chunk 1 of 2 at 50 percent becomes the text "Splitting (50%) 1/2", and the job's
            // number 50 goes with it.
            io::emit_split_progress(io::ChunkEvent{1, 2, 50.0f});
            // Wait (bounded) for the relay to copy the text into the running job.
            for (int i = 0; i < 500; ++i) {
                {
                    // The guard ends before the sleep below, or the relay could not get in to
                    // update the job. The loop gives up after 500 waits of 10 ms, about five
                    // seconds.
                    auto g = lock();
                    if (g->ai_queue.active && g->ai_queue.active->message == "Splitting (50%) 1/2") {
                        EXPECT_EQ(g->ai_queue.active->progress, 50);
                        EXPECT_EQ(g->ai_queue.active->status, 1);
                        // The outcome is carried out as the job's error text, so the history tells
                        // "seen" from "never relayed", and no stems have to be placed.
                        return vr::JobResult<vr::StemFiles>::failure("seen");
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return vr::JobResult<vr::StemFiles>::failure("never relayed");
        },
        std::chrono::milliseconds(5)));
    EXPECT_EQ(lock()->ai_queue.history.back().error, "seen");
}

TEST_F(StemCommands, StemsOfAProjectThatIsNoLongerOpenAreNotLoaded) {
    launch_with(6);
    queued_targets(0);
    std::int64_t other = 0;
    testing::internal::CaptureStderr();
    // The project changes while the split is under way, after the job was queued for the first
    // one.
    ASSERT_TRUE(cmd::run_next_stem_job(handle, [&](const cmd::StemJobInputs&) -> vr::JobResult<vr::StemFiles> {
        auto g = lock();
        other = g->db.create_project("Other").value();
        EXPECT_TRUE(g->switch_project(other));
        // The files are playable, so the switch is the only reason for the job to fail.
        return stem_files(2);
    }));
    testing::internal::GetCapturedStderr();
    auto g = lock();
    EXPECT_EQ(g->project_id, other);
    // The buttons are now those of the other project, and none of them may have received a stem.
    for (const auto& b : g->buttons) EXPECT_FALSE(b.stem_metadata);
    ASSERT_EQ(g->ai_queue.history.size(), 1u);
    EXPECT_EQ(g->ai_queue.history[0].status, 3);
    EXPECT_THAT(*g->ai_queue.history[0].error, HasSubstr("project was switched"));
}

TEST_F(StemCommands, TheHistoryKeepsTheNewestTwenty) {
    // Just slot 2 is free, so each round can queue only because the failure before it released the
    // slot.
    launch_with(3, 1);
    for (int i = 0; i < 21; ++i) {
        queued_targets(0);
        ASSERT_TRUE(cmd::run_next_stem_job(handle, [i](const cmd::StemJobInputs&) {
            return vr::JobResult<vr::StemFiles>::failure("job " + std::to_string(i));
        }));
    }
    auto g = lock();
    ASSERT_EQ(g->ai_queue.history.size(), 20u);
    // Jobs 0 to 20 make 21 entries; the oldest, job 0, is dropped from the front.
    EXPECT_EQ(g->ai_queue.history.front().error, "job 1");
    EXPECT_EQ(g->ai_queue.history.back().error, "job 20");
}

TEST_F(StemCommands, TheStemCountIsOneTwoOrFour) {
    launch_with(2);
    // Each value is read back twice, from the state and through the preferences command, since the
    // two could disagree.
    for (int n : {1, 2, 4}) {
        ok("set_vocal_separation_stems", "{\"stems\":" + std::to_string(n) + "}");
        EXPECT_EQ(lock()->vocal_separation_stems, n);
        EXPECT_EQ(ok("get_preferences").find("vocal_separation_stems")->dump(), std::to_string(n));
    }
    EXPECT_EQ(err("set_vocal_separation_stems", R"({"stems":3})"), "Stem count must be 1, 2 or 4");
    // 256 is one more than a std::uint8_t holds and would wrap to 0, so it has to be refused
    // before it is narrowed. Here and for the missing argument the wording is left open.
    EXPECT_FALSE(err("set_vocal_separation_stems", R"({"stems":256})").empty());
    EXPECT_FALSE(err("set_vocal_separation_stems", R"({"enabled":true})").empty());
    // The refused values leave the last good one, 4, in place.
    EXPECT_EQ(lock()->vocal_separation_stems, 4);
}

TEST(StemProgress, PercentIsReadBetweenTheFirstParenthesisAndPercentSign) {
    // The number is trimmed, cut to a whole and held between 0 and 100: "( 12.9 %)" gives 12,
    // "(250%)" gives 100 and "(-3%)" gives 0. Text without a number there gives 0, and so does a
    // percent sign that comes before the parenthesis.
    const std::pair<const char*, int> cases[] = {
        {"Splitting (42%) 3/7", 42}, {"Writing vocals (100%) 1/1", 100}, {"Finishing (100%)", 100},
        {"( 12.9 %)", 12},          {"(250%)", 100},                     {"(-3%)", 0},
        {"infer", 0},               {"(abc%)", 0},                       {"50%) (", 0},
        {"", 0}};
    for (const auto& [text, pct] : cases) EXPECT_EQ(cmd::progress_percent_of(text), pct) << text;
}

TEST(StemModelCheck, ErrorTextsBecomeTheOperatorsMessages) {
    const std::string net = "Model could not be downloaded. Check your internet connection and try again.";
    const std::string bad = "Model download is corrupted. Delete the model cache and retry.";
    const std::string cache = "Cannot access model cache directory. Check disk permissions.";
    const std::string ort = "ONNX Runtime error. On Windows install the Visual C++ Redistributable; on macOS install "
                            "Xcode Command Line Tools; on Linux install libgomp1 and libstdc++6. Also ensure GPU drivers "
                            "are up to date.";
    // Several texts match more than one rule, so the order of the rules is part of what is tested:
    // "network and cache" is a network error, and a checksum mismatch stays one although its path
    // contains .cache and .onnx. An address in the text supplies the server, with its port if it
    // has one. What matches no rule is quoted in the general message.
    const std::pair<std::string, std::string> cases[] = {
        {"download failed: HTTP status server error (503 Service Unavailable)", net},
        // The server is named when the error names the address.
        {"download failed: error sending request for url (https://huggingface.co/m/model.onnx): Couldn't resolve host "
         "name: Could not resolve host: huggingface.co (curl)",
         "Model could not be downloaded from huggingface.co. Check your internet connection and try again."},
        {"download failed: HTTP status client error (404 Not Found) for url (http://127.0.0.1:8123/gone.json)",
         "Model could not be downloaded from 127.0.0.1:8123. Check your internet connection and try again."},
        {"network and cache", net},
        {"wrong sha256", bad},
        {"Checksum mismatch for /home/u/.cache/stem-splitter-core/models/m.onnx", bad},
        {"Cache dir not available", "StemSplitter model check failed: Cache dir not available. Try restarting the app."},
        {"no CacheDir", cache},
        {"ONNX model broken", ort},
        {"unsupported format", ort},
        {"odd", "StemSplitter model check failed: odd. Try restarting the app."},
    };
    for (const auto& [e, m] : cases) EXPECT_EQ(cmd::model_check_message(e), m) << e;
}

TEST_F(StemCommands, TheModelCheckDownloadsTheModelAndBuildsASession) {
    launch_with(2);
    dbtest::TempDir cache, files;
    // The model cache is moved into a temporary folder before the first check, so nothing is found
    // there from earlier runs and the download really happens.
    setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    loopback::Server server;
    const fs::path model = files.path() / "model.onnx";
    tiny_models::write_separation_model(model, {0.25f, 0.25f, 0.25f, 0.25f}, {0, 0, 0, 0});
    std::string bytes;
    {
        // Read as binary, because the served bytes must hash to the digest taken from the file
        // below.
        std::ifstream in(model, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The digest serves twice: in the manifest, where it must match the download, and in the name
    // of the cached file.
    const std::string digest = stem_splitter_core::io::crypto::sha256_file(model).value();
    // The manifest is put together here because the model's address is not known until the server
    // is up.
    server.script("/manifest.json",
                  {loopback::ok(R"({"name":"tiny","sample_rate":44100,"window":343980,"hop":257985,"artifacts":[)"
                                R"({"file":"model.onnx","sha256":")" + digest + R"(","url":")" +
                                server.url("/model.onnx") + R"(","size_bytes":0}]})")});
    server.script("/model.onnx", {loopback::ok(bytes)});
    server.script("/gone.json", {loopback::status(404)});

    testing::internal::CaptureStderr();
    // The failed check runs first and must not spoil the good one that follows.
    const auto missing = cmd::check_separation_model(handle, server.url("/gone.json"));
    const auto ready = cmd::check_separation_model(handle, server.url("/manifest.json"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(missing.available);
    // The message names host and port alone, so the scheme is cut off the server's address.
    EXPECT_EQ(missing.message, "Model could not be downloaded from " + server.url("").substr(std::string("http://").size()) +
                                   ". Check your internet connection and try again.");
    EXPECT_TRUE(ready.available);
    EXPECT_EQ(ready.message, "StemSplitter ready");
    EXPECT_THAT(err, HasSubstr("[quibex] StemSplitter: model ready\n"));
    EXPECT_THAT(err, HasSubstr("[quibex] StemSplitter: model check failed \u2013 download failed: HTTP status client error (404 Not Found)"));
    // One request is enough for the whole successful check.
    EXPECT_EQ(server.requests("/model.onnx"), 1);
    // The cached file is called after the manifest's name and the first eight characters of the
    // digest, so a model with another digest gets another file.
    EXPECT_TRUE(fs::exists(cache.path() / "stem-splitter-core" / "models" / ("tiny-" + digest.substr(0, 8) + ".onnx")));

    // Through the command: the override comes from the environment; a ready answer is cached.
    setenv(cmd::kStemManifestEnv, server.url("/manifest.json").c_str(), 1);
    testing::internal::CaptureStderr();
    // The first call does the check and the second must answer from memory with the same text; the
    // log line looked for below is written only for a remembered answer.
    EXPECT_EQ(ok("get_vocal_separation_status").dump(), R"({"message":"StemSplitter ready","available":true})");
    EXPECT_EQ(ok("get_vocal_separation_status").dump(), R"({"message":"StemSplitter ready","available":true})");
    const std::string err2 = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err2, HasSubstr("[quibex] StemSplitter status: cached ready\n"));
    // Removed again, as the address is of no use to later tests in this process once the server is
    // gone.
    unsetenv(cmd::kStemManifestEnv);
}

}  // namespace

namespace {

// The command starts the process's one processor, which runs the job off the caller's thread.
TEST_F(StemCommands, TheCommandQueuesAndTheProcessorRunsTheJob) {
    launch_with(6, 2);
    cmd::ensure_ai_queue_processor(handle, returning(stem_files(2)));
    // The reply comes at once with the reserved slots and says nothing about the outcome of the
    // split.
    EXPECT_EQ(ok("split_button_into_stems", R"({"slot":0})").dump(), R"({"message":"Stem split queued","target_slots":[2,3]})");
    EXPECT_EQ(err("split_button_into_stems", "{\"slot\":" + std::to_string(slot_count_) + "}"),
              "Button index out of range");
    bool done = false;
    // The job ends on another thread, so the test polls the history for up to 1000 times 20 ms,
    // about twenty seconds. The guard is a temporary and is gone before each sleep, which lets the
    // processor finish.
    for (int i = 0; i < 1000 && !done; ++i) {
        done = !lock()->ai_queue.history.empty();
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(done);
    Value st = ok("get_ai_split_status");
    EXPECT_EQ(st.find("is_running")->dump(), "false");
    EXPECT_EQ(st.find("finished_count")->dump(), "1");
    auto g = lock();
    EXPECT_EQ(g->ai_queue.history[0].status, 2);
    // Both stems of the returned pair were placed in the slots the reply had named.
    EXPECT_TRUE(g->buttons[2].stem_metadata);
    EXPECT_TRUE(g->buttons[3].stem_metadata);
}

}  // namespace
