// The show's file work never holds the state lock: a length read when a file comes into a
// slot, a playlist's next track (queued behind the one playing, or started after a skip), a
// loop's crossfaded buffer and its plain passes, a jump, and both previews open and read their
// files on the start runner's file threads. Each case below holds an open of its file (as a
// share that stopped answering would) and shows that meanwhile the engine pass, a trigger of
// another slot, a stop of it, a fade-out of a third and stop-all all answer, and that the work
// comes through once the file answers (or, where stop-all calls it off, never starts). A stop or
// fade-out of the very slot whose file is held answers too, and the work, once in, does not
// bring that slot back.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "quibex_core/regular_file.hpp"
#include "state_fixtures.hpp"

namespace statetest {
namespace {

using namespace std::chrono_literals;
using qs::TriggerSource;
namespace fs = std::filesystem;

// Holds every open of one path until released (or, should the code under test wait on it
// after all, until a limit passes, so that the test fails instead of hanging).
class StalledOpens {
public:
    explicit StalledOpens(std::string path) : shared_(std::make_shared<Shared>()) {
        shared_->path = std::move(path);
        quibex_core::regular_file::set_open_hook([s = shared_](const std::filesystem::path& p) {
            if (p.string() != s->path) return;
            std::unique_lock l(s->m);
            if (!s->armed) return;
            ++s->entered;
            s->cv.notify_all();
            s->cv.wait_for(l, 20s, [&] { return s->released; });
        });
    }
    ~StalledOpens() {
        release();
        quibex_core::regular_file::set_open_hook(nullptr);
    }
    void arm() {
        std::lock_guard l(shared_->m);
        shared_->armed = true;
    }
    bool wait_entered() {
        std::unique_lock l(shared_->m);
        return shared_->cv.wait_for(l, 10s, [&] { return shared_->entered > 0; });
    }
    void release() {
        std::lock_guard l(shared_->m);
        shared_->released = true;
        shared_->armed = false;
        shared_->cv.notify_all();
    }

private:
    struct Shared {
        std::string path;
        std::mutex m;
        std::condition_variable cv;
        bool armed = false;
        bool released = false;
        int entered = 0;
    };
    std::shared_ptr<Shared> shared_;
};

enum Slot : std::size_t { kOther = 0, kCrossfadedLoop, kPlainLoop, kPlaylist, kJump, kEmpty, kPreview, kFaded };

struct StallCase {
    std::string name;
    const char* file;  // the file whose opens are held
    // Before the hold (lock held): a slot started, whose start must not be held.
    std::optional<std::size_t> started;
    std::function<void(qs::AppState&)> before;
    // What sets off the held work (lock held).
    std::function<void(qs::AppState&)> act;
    // The work came through, once its file answered.
    std::function<bool(qs::AppState&)> done;
    // Stop-all calls the work off; it then never starts.
    bool called_off_by_stop_all = false;
    // The fade-out the started slot is stopped with, where the case stops it.
    float stop_fade_secs = 0.0f;
};

const qb::ClipPlaybackEditor& editor_of(const qs::AppState& s, std::size_t slot) {
    return *s.buttons[slot].editor_metadata;
}

const qs::AppState::ActiveCart* instance_of(const qs::AppState& s, std::size_t slot) {
    for (const auto& c : s.cart_a)
        if (c.button_idx == slot) return &c;
    return nullptr;
}

// A file of the show's folder.
std::string sibling(const qs::AppState& s, const char* name) {
    return (s.buttons[kOther].file_path->parent_path() / name).string();
}

std::vector<StallCase> cases() {
    return {
        {"LengthOfAFileLoadedIntoASlot", "len.wav", std::nullopt, nullptr,
         [](qs::AppState& s) { s.load_file_into_button(kEmpty, sibling(s, "len.wav")); },
         [](qs::AppState& s) {
             return s.buttons[kEmpty].duration && std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      *s.buttons[kEmpty].duration) == 2000ms;
         }},
        // A length the duration cache holds is used only while its row still describes the
        // file, and that look at the file is file work too.
        {"CachedLengthOfAFileLoadedIntoASlot", "len.wav", std::nullopt,
         [](qs::AppState& s) { s.db.set_cached_duration(sibling(s, "len.wav"), 1.5); },
         [](qs::AppState& s) { s.load_file_into_button(kEmpty, sibling(s, "len.wav")); },
         [](qs::AppState& s) {
             return s.buttons[kEmpty].duration && std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      *s.buttons[kEmpty].duration) == 1500ms;
         }},
        {"CachedLengthsOfAPlaylistsTracksAtItsStart", "next.wav", std::nullopt,
         [](qs::AppState& s) { s.db.set_cached_duration(sibling(s, "next.wav"), 1.5); },
         [](qs::AppState& s) { s.play_or_stop_with_source_inner(kPlaylist, TriggerSource::Ui, 0); },
         [](qs::AppState& s) {
             const auto* c = instance_of(s, kPlaylist);
             const auto* rt = c ? qs::playlist_runtime(*c) : nullptr;
             if (!rt) return false;
             const auto it = rt->known_durations.find(sibling(s, "next.wav"));
             return it != rt->known_durations.end() &&
                    std::chrono::duration_cast<std::chrono::milliseconds>(it->second) == 1500ms;
         },
         true},
        {"PlaylistTrackQueuedBehindTheOnePlaying", "next.wav", kPlaylist, nullptr,
         [](qs::AppState& s) { s.tick_playback(); },
         [](qs::AppState& s) {
             s.tick_playback();
             const auto* c = instance_of(s, kPlaylist);
             return c && c->next_track_source.has_value() && c->pending_end.has_value();
         }},
        {"PlaylistTrackStartedAfterASkip", "next.wav", kPlaylist, nullptr,
         [](qs::AppState& s) { s.skip_playlist_track(kPlaylist); },
         [](qs::AppState& s) {
             const auto* c = instance_of(s, kPlaylist);
             const auto* rt = c ? qs::playlist_runtime(*c) : nullptr;
             return rt && rt->current_index == 1;
         },
         true},
        {"CrossfadedLoopBuffer", "loopx.wav", kCrossfadedLoop,
         [](qs::AppState& s) { s.loop_xfade_cache.clear(); },
         [](qs::AppState& s) { s.tick_playback(); },
         [](qs::AppState& s) {
             return s.cached_loop_xfade_buffer(kCrossfadedLoop, editor_of(s, kCrossfadedLoop).loop_blocks[0],
                                               s.buttons[kCrossfadedLoop].file_path->string()) != nullptr;
         }},
        // A playing loop keeps its first pass as it plays it; a pass nothing kept (an instance
        // stopped before its first pass was in) is read from the file.
        {"PlainLoopPass", "loop.wav", std::nullopt, nullptr,
         [](qs::AppState& s) { s.ensure_loop_pass_buffer(kPlainLoop, sibling(s, "loop.wav"), 1.0f, 1.0f, 0.005f); },
         [](qs::AppState& s) { return !s.loop_pass_cache.empty(); }},
        {"JumpWithinAPlayingClip", "jump.wav", kJump, nullptr,
         [](qs::AppState& s) { s.jump_button_to_secs(kJump, 1.5f); },
         [](qs::AppState& s) {
             const auto* c = instance_of(s, kJump);
             return c && c->state.start_offset_secs == 1.5f;
         }},
        {"ClipEditorPreview", "preview.wav", std::nullopt, nullptr,
         [](qs::AppState& s) { s.play_or_stop_editor_preview(kPreview); },
         [](qs::AppState& s) { return s.editor_preview && s.editor_preview_slot == kPreview; }},
        {"GridPreview", "preview.wav", std::nullopt, nullptr,
         [](qs::AppState& s) { s.play_or_stop_slot_preview(kPreview); },
         [](qs::AppState& s) { return s.slot_preview && s.slot_preview_slot == kPreview; }, true},
    };
}

class OffLock : public ShowFixture, public ::testing::WithParamInterface<StallCase> {
protected:
    ~OffLock() override {
        stall.reset();  // lets go of any held open before the state goes
        if (handle) handle->lock()->session_finalized = true;
    }

    void launch() {
        auto s = project_with({clip("other.wav", 0.5f, 4.0), clip("loopx.wav", 0.25f, 4.0),
                               clip("loop.wav", 0.25f, 4.0), clip("a.wav", 0.25f, 4.0), clip("jump.wav", 0.25f, 4.0),
                               clip("preview.wav", 0.25f, 2.0), clip("faded.wav", 0.5f, 4.0)});
        clip("next.wav", 0.5f, 2.0);
        clip("len.wav", 0.5f, 2.0);
        s.buttons.insert(s.buttons.begin() + kEmpty, qb::ButtonData{});
        s.buttons[kFaded].fade_out_secs = 1.0f;
        qb::ClipPlaybackEditor crossfaded;
        crossfaded.loop_blocks.push_back(loop_block(1.0f, 3.0f, 0.2f));
        s.buttons[kCrossfadedLoop].editor_metadata = crossfaded;
        qb::ClipPlaybackEditor plain;
        plain.loop_blocks.push_back(loop_block(1.0f, 2.0f, 0.0f));
        s.buttons[kPlainLoop].editor_metadata = plain;
        quibex_core::playlist::PlaylistData pl;
        pl.id = 1;
        pl.name = "Walk-in";
        pl.tracks = {dir.path() / "a.wav", dir.path() / "next.wav"};
        s.playlists.push_back(pl);
        s.buttons[kPlaylist].playlist_id = 1;

        auto db = open_db();
        store_project(db, s);
        starts = std::make_shared<qs::PooledStartRunner>();
        handle.emplace(start_pooled(std::move(db), starts));
    }

    // The show with the case's slot started, the case's file held and its work set off.
    void hold_work(const StallCase& c) {
        launch();
        stall.emplace((dir.path() / c.file).string());
        if (c.started) {
            fire(*c.started);
            ASSERT_TRUE(eventually([&](qs::AppState& s) { return playing_instances(s, *c.started) == 1; }));
        }
        if (c.before) c.before(*handle->lock());
        stall->arm();
        ASSERT_TRUE(answers(c.act));
        ASSERT_TRUE(stall->wait_entered()) << "the work never opened its file";
    }

    static qb::LoopBlock loop_block(float start, float end, float crossfade) {
        qb::LoopBlock b;
        b.id = "L1";
        b.start_secs = start;
        b.end_secs = end;
        b.crossfade_secs = crossfade;
        return b;
    }

    // Runs `f` under the lock on a thread of its own; false when it has not returned in time
    // (far longer than any of these takes on a loaded machine, far shorter than the hold).
    bool answers(const std::function<void(qs::AppState&)>& f) {
        auto done = std::async(std::launch::async, [&] {
            auto g = handle->lock();
            f(*g);
        });
        return done.wait_for(5s) == std::future_status::ready;
    }

    // Waits (bounded) for a condition of the state.
    bool eventually(const std::function<bool(qs::AppState&)>& pred) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            {
                auto g = handle->lock();
                if (pred(*g)) return true;
            }
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(2ms);
        }
    }

    void fire(std::size_t slot) {
        advance_ms(100);  // past the debounce
        handle->lock()->play_or_stop_with_source_inner(slot, TriggerSource::Ui, 0);
    }

    std::shared_ptr<qs::PooledStartRunner> starts;
    std::optional<qs::StateHandle> handle;
    std::optional<StalledOpens> stall;
};

TEST_P(OffLock, TheShowGoesOnWhileTheFileIsHeldAndTheWorkComesThroughAfter) {
    const StallCase& c = GetParam();
    hold_work(c);
    if (HasFatalFailure()) return;

    // While the file is held: the engine pass, another slot's trigger and stop, a third's
    // fade-out, and stop-all.
    EXPECT_TRUE(answers([](qs::AppState& s) { s.tick_playback(); }));
    fire(kOther);
    EXPECT_TRUE(eventually([](qs::AppState& s) { return playing_instances(s, kOther) == 1; }));
    EXPECT_TRUE(answers([](qs::AppState& s) { s.stop_button(kOther, TriggerSource::Ui); }));
    EXPECT_EQ(playing_instances(*handle->lock(), kOther), 0u);
    fire(kFaded);
    EXPECT_TRUE(eventually([](qs::AppState& s) { return playing_instances(s, kFaded) == 1; }));
    const std::size_t fading_before = handle->lock()->fading.size();
    advance_ms(100);  // past the debounce
    EXPECT_TRUE(answers([](qs::AppState& s) { s.stop_button(kFaded, TriggerSource::Ui); }));
    {
        auto g = handle->lock();
        EXPECT_EQ(playing_instances(*g, kFaded), 0u);
        EXPECT_EQ(g->fading.size(), fading_before + 1) << "the stop of a slot with a fade-out fades it";
    }
    EXPECT_FALSE(c.done(*handle->lock()));
    if (!c.called_off_by_stop_all) {
        EXPECT_TRUE(answers([](qs::AppState& s) { s.stop_all_with_source_impl(TriggerSource::Ui, "stop_all", false); }));
    }

    stall->release();
    EXPECT_TRUE(eventually(c.done)) << c.name;
}

// The work that starts something (a playlist's track after a skip, a preview) is called off by
// stop-all while its file is held, and never starts once the file answers.
class CalledOff : public OffLock {};

TEST_P(CalledOff, StopAllWhileTheFileIsHeldCallsOffWhatWouldStart) {
    const StallCase& c = GetParam();
    hold_work(c);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(answers([](qs::AppState& s) { s.stop_all_with_source_impl(TriggerSource::Ui, "stop_all", false); }));
    stall->release();
    ASSERT_TRUE(starts->wait_idle(10s));
    auto g = handle->lock();
    EXPECT_FALSE(c.done(*g));
    EXPECT_FALSE(g->slot_preview.has_value());
    EXPECT_EQ(playing_instances(*g, kPlaylist), 0u);
}

// Opening another project looks up the lengths of its slots' files in the duration cache: each
// lookup looks at its file, so it is made with the project's read, never under the lock.
class ProjectSwitch : public OffLock {};

TEST_F(ProjectSwitch, TheShowGoesOnWhileAFileOfTheProjectBeingOpenedIsHeld) {
    launch();
    const std::string len = (dir.path() / "len.wav").string();
    std::int64_t other = 0;
    {
        auto g = handle->lock();
        auto id = g->db.create_project("Other");
        ASSERT_TRUE(id.ok());
        other = id.value();
        ASSERT_TRUE(g->db.save_project(other, project_with({len})).ok());
        g->db.set_cached_duration(len, 1.5);
    }
    fire(kOther);
    ASSERT_TRUE(eventually([](qs::AppState& s) { return playing_instances(s, kOther) == 1; }));
    stall.emplace(len);
    stall->arm();
    auto switched = std::async(std::launch::async, [&] { return qs::switch_project(*handle, other); });
    ASSERT_TRUE(stall->wait_entered()) << "the switch never looked at the file";

    EXPECT_TRUE(answers([](qs::AppState& s) { s.tick_playback(); }));
    EXPECT_TRUE(answers([](qs::AppState& s) { s.stop_all_with_source_impl(TriggerSource::Ui, "stop_all", false); }));
    EXPECT_NE(handle->lock()->project_id, other);

    stall->release();
    ASSERT_EQ(switched.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(switched.get());
    auto g = handle->lock();
    EXPECT_EQ(g->project_id, other);
    ASSERT_TRUE(g->buttons[0].duration.has_value());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*g->buttons[0].duration), 1500ms);
}

// A playlist's shown total is summed under the lock from the duration cache, without looking at
// the tracks' files.
class PlaylistTotal : public OffLock {};

TEST_F(PlaylistTotal, IsSummedFromTheCacheWithoutLookingAtTheTracks) {
    launch();
    const std::string a = (dir.path() / "a.wav").string(), next = (dir.path() / "next.wav").string();
    {
        auto g = handle->lock();
        g->db.set_cached_duration(a, 4.0);
        g->db.set_cached_duration(next, 2.5);
    }
    stall.emplace(next);
    stall->arm();
    EXPECT_TRUE(answers([](qs::AppState& s) { s.recalculate_playlist_totals(); }));
    stall->release();
    auto g = handle->lock();
    ASSERT_TRUE(g->playlists.at(0).total_duration_secs.has_value());
    EXPECT_FLOAT_EQ(*g->playlists.at(0).total_duration_secs, 6.5f);
}

// A file coming into a slot is made ready before the lock is taken: a path with a ".." step is
// looked at on disk for the spelling it is stored in, and a length the probe measured is
// written to the duration cache's file. Each case holds that look at the file (as a share that
// stopped answering would): the engine pass, a trigger and stop-all answer meanwhile, and the
// load comes through once the file answers, a start of it going by the measured length.
class IncomingFileOffLock : public OffLock {};

TEST_F(IncomingFileOffLock, TheShowGoesOnWhileTheFileIsLookedAtAndTheLoadComesThroughAfter) {
    struct Case {
        const char* name;
        const char* given;  // in the show's folder
        std::optional<std::chrono::milliseconds> measured;
        std::size_t slot;
        const char* stored;  // the spelling the slot keeps
        std::chrono::milliseconds length;
    };
    const Case table[] = {
        {"MeasuredLength", "len.wav", 1500ms, kEmpty, "len.wav", 1500ms},
        {"PathWithADotDotStep", "sub/../next.wav", std::nullopt, kJump, "next.wav", 2000ms},
    };
    launch();
    fs::create_directories(dir.path() / "sub");
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const std::string given = (dir.path() / c.given).string();
        stall.emplace(given);
        stall->arm();
        auto loading = std::async(std::launch::async, [&] {
            const auto file = qs::ready_incoming_file(*handle, given, c.measured);
            handle->lock()->load_file_into_button(c.slot, file);
        });
        ASSERT_TRUE(stall->wait_entered()) << "the load never looked at the file";

        EXPECT_TRUE(answers([](qs::AppState& s) { s.tick_playback(); }));
        advance_ms(100);  // past the debounce
        EXPECT_TRUE(answers([](qs::AppState& s) { s.play_or_stop_with_source_inner(kOther, TriggerSource::Ui, 0); }));
        EXPECT_TRUE(answers([](qs::AppState& s) { s.stop_all_with_source_impl(TriggerSource::Ui, "stop_all", false); }));

        stall->release();
        ASSERT_EQ(loading.wait_for(10s), std::future_status::ready);
        const fs::path stored = dir.path() / c.stored;
        EXPECT_TRUE(eventually([&](qs::AppState& s) {
            const auto& b = s.buttons[c.slot];
            return b.file_path == stored && b.duration &&
                   std::chrono::duration_cast<std::chrono::milliseconds>(*b.duration) == c.length;
        }));
        if (c.measured) {
            // In the file for a start right after, which goes by it over the container's claim.
            EXPECT_NEAR(handle->lock()->db.get_cached_duration(stored).value_or(0), 1.5, 1e-9);
            advance_ms(100);
            fire(c.slot);
            ASSERT_TRUE(eventually([&](qs::AppState& s) { return playing_instances(s, c.slot) == 1; }));
            auto g = handle->lock();
            for (const auto& i : g->cart_a) {
                if (i.button_idx == c.slot) {
                    EXPECT_NEAR(*i.out_point_secs, 1.5f, 1e-3);
                }
            }
        }
        stall.reset();
    }
}

// The slot whose work is held is stopped, or faded out, while its file is held.
class HeldSlot : public OffLock {};

TEST_P(HeldSlot, StopOrFadeOfTheSlotWhoseFileIsHeldAnswersAndTheWorkDoesNotBringItBack) {
    const StallCase& c = GetParam();
    hold_work(c);
    if (HasFatalFailure()) return;
    const std::size_t slot = *c.started;
    std::size_t fading_before = 0, played = 0;
    {
        auto g = handle->lock();
        fading_before = g->fading.size();
        played = playing_instances(*g, slot);  // none after a skip: the next track is what is held
    }
    advance_ms(100);  // past the debounce
    EXPECT_TRUE(answers([&](qs::AppState& s) {
        for (auto& i : s.cart_a)
            if (i.button_idx == slot) i.fade_out_secs = c.stop_fade_secs;
        s.stop_button(slot, TriggerSource::Ui);
    }));
    {
        auto g = handle->lock();
        EXPECT_EQ(playing_instances(*g, slot), 0u);
        if (c.stop_fade_secs > 0.0f) {
            EXPECT_EQ(g->fading.size(), fading_before + played);
        }
    }
    stall->release();
    ASSERT_TRUE(starts->wait_idle(10s));
    EXPECT_TRUE(answers([](qs::AppState& s) { s.tick_playback(); }));
    ASSERT_TRUE(starts->wait_idle(10s));
    EXPECT_TRUE(answers([](qs::AppState& s) { s.tick_playback(); }));
    EXPECT_EQ(playing_instances(*handle->lock(), slot), 0u) << "the held work brought the stopped slot back";
}

std::vector<StallCase> held_slot_cases() {
    std::vector<StallCase> out;
    for (const auto& c : cases()) {
        if (!c.started) continue;
        for (const auto& [how, fade] : {std::pair{"Stopped", 0.0f}, std::pair{"FadedOut", 0.5f}}) {
            StallCase held = c;
            held.name += how;
            held.stop_fade_secs = fade;
            out.push_back(std::move(held));
        }
    }
    return out;
}

std::vector<StallCase> called_off_cases() {
    std::vector<StallCase> out;
    for (auto& c : cases())
        if (c.called_off_by_stop_all) out.push_back(std::move(c));
    return out;
}

std::string case_name(const ::testing::TestParamInfo<StallCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Stalls, OffLock, ::testing::ValuesIn(cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Stalls, CalledOff, ::testing::ValuesIn(called_off_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Stalls, HeldSlot, ::testing::ValuesIn(held_slot_cases()), case_name);

}  // namespace
}  // namespace statetest
