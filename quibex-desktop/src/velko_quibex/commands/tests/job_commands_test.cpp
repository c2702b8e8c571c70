// The clip editor's reads, the normalise and waveform jobs, the duration scan and the
// media-presence sweep through the registry.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "commands_test_fixture.hpp"
#include "quibex_core/regular_file.hpp"

namespace {

using namespace commandtest;

// ---- clip editor reads -------------------------------------------------------------------------

TEST_F(CommandsTest, EditorReadsKeepOnlyWhatFiresTheSlotAndListChoicesInOrder) {
    // Slot 1 is the one asked about. The other cues, mappings and rules differ from a match in one
    // respect each, so a filter that is too wide lets a wrong id through.
    launch(named_slots(3));
    namespace qm = quibex_core::midi;
    {
        // The block ends the lock before the first command runs. Keep new setup inside it and
        // commands outside.
        auto g = lock();
        auto cue = [](const char* id, qb::TimecodeCueAction a, bool on) {
            qb::TimecodeCue c;
            c.id = id;
            c.enabled = on;
            c.action = a;
            return c;
        };
        // Just "a" and "d" fire slot 1. "d" is disabled and still expected, since the editor lists
        // a cue whether or not it is switched on.
        g->timecode_cues = {cue("a", qb::TimecodeCueAction::fire_button(1), true),
                            cue("b", qb::TimecodeCueAction::stop_button(1), true),
                            cue("c", qb::TimecodeCueAction::fire_button(2), true),
                            cue("d", qb::TimecodeCueAction::fire_button(1), false),
                            cue("e", qb::TimecodeCueAction::trigger_event("EVN:001"), true)};
        auto map = [](const char* id, qm::MidiMappingAction a, bool on) {
            qm::MidiMapping m;
            m.id = id;
            m.enabled = on;
            m.action = a;
            return m;
        };
        g->midi_mappings = {map("m1", qm::MidiMappingAction::fire_button(1), false),
                            map("m2", qm::MidiMappingAction::stop_button(1), true),
                            map("m3", qm::MidiMappingAction::fire_button(1), true)};
        qb::GangData gang;
        gang.id = "GNG:002";
        gang.name = "Band";
        g->gangs = {gang};
        quibex_core::playlist::PlaylistData pl;
        pl.id = 7;
        pl.name = "Walk-in";
        g->playlists = {pl};
        auto rule = [](std::optional<qb::EventTarget> t) {
            qb::EventRule r;
            r.target = std::move(t);
            return r;
        };
        qb::ButtonEventChain c0, c2;
        // Of these four rules two give an event id: the button target and the missing target are
        // passed over. The two ids that differ in letter case count as different.
        c0.rules = {rule(qb::EventTarget::event("EVN:004")), rule(qb::EventTarget::button(1)), rule(std::nullopt),
                    rule(qb::EventTarget::event("evn:004"))};
        c2.rules = {rule(qb::EventTarget::event("EVN:004")), rule(qb::EventTarget::event("EVN:000")),
                    rule(qb::EventTarget::event("EVN:009"))};
        g->buttons[0].event_chain = c0;
        g->buttons[2].event_chain = c2;
    }
    std::string ids;
    const Value cues = ok("get_button_timecode_cues", R"({"slot":1})");
    for (const auto& c : cues.as_array()) ids += c.find("id")->as_string();
    EXPECT_EQ(ids, "ad");
    ids.clear();
    // The reply is an array with the mappings as its first element. That element is copied out
    // because the reply itself is a temporary.
    const Value maps = ok("get_button_midi_mappings_and_learn_status", R"({"slot":1})").as_array()[0];
    for (const auto& m : maps.as_array()) ids += m.find("id")->as_string();
    EXPECT_EQ(ids, "m1m3");
    EXPECT_EQ(ok("get_midi_mappings").as_array().size(), 3u);
    // An index past the end gives an empty list here, not an error.
    EXPECT_EQ(ok("get_button_timecode_cues", R"({"slot":99})").dump(), "[]");
    // Three lists in a fixed order: playlists, gangs, event ids. The ids come in slot order, then
    // rule order, each at its first appearance, so the second EVN:004 adds nothing. EVN:001, named
    // just by a timecode cue, is not offered.
    EXPECT_EQ(ok("get_clip_editor_options").dump(),
              R"([[[7,"Walk-in"]],[["GNG:002","Band"]],["EVN:004","evn:004","EVN:000","EVN:009"]])");
    lock()->buttons[2].event_chain.reset();
    // EVN:000 stays although no rule names it any more: it is offered in every case, at the end
    // unless a rule has already given it a place.
    EXPECT_EQ(ok("get_clip_editor_options").as_array()[2].dump(), R"(["EVN:004","evn:004","EVN:000"])");
    lock()->buttons[0].event_chain.reset();
    EXPECT_EQ(ok("get_clip_editor_options").as_array()[2].dump(), R"(["EVN:000"])");
}

// ---- normalise and waveform ----------------------------------------------------------------------

TEST_F(CommandsTest, NormaliseMeasuresTheFileAndPicksTheMethod) {
    // The gain is the target minus the measured level, turned from decibels into a factor. For
    // half.wav, Peak gives -1 + 6.02 = 5.02 dB, or 1.78, and Rms gives -12 + 6.02 = -5.98 dB, or
    // 0.50.
    launch(named_slots(1));
    const std::string half = clip("half.wav", 0.5f, 0.5);  // peak and RMS both -6.02 dB
    const std::string full = clip("full.wav", 1.0f, 0.5);
    const std::string silent = clip("silent.wav", 0.0f, 0.5);
    struct Case {
        std::string path;
        const char* method;  // null: the argument is left out
        std::string project_method;
        std::string message;
        float gain;
    };
    // The stored method text is matched in any letter case but not trimmed, so "peak " with a
    // space falls to Rms, as an empty text does. Silence would need an enormous gain, which is
    // held at 4.00. Keep the silent row last: the refusals below expect its gain.
    const Case cases[] = {
        {half, "Peak", "", "Applied gain 1.78x using Peak (target -1.0 dB)", 1.7823f},
        {half, "Rms", "peak", "Applied gain 0.50x using Rms (target -12.0 dB)", 0.5024f},
        // Without the argument, the project's stored text, "peak" in any letter case.
        {half, nullptr, "peak", "Applied gain 1.78x using Peak (target -1.0 dB)", 1.7823f},
        {half, nullptr, "PEAK", "Applied gain 1.78x using Peak (target -1.0 dB)", 1.7823f},
        {half, nullptr, "peak ", "Applied gain 0.50x using Rms (target -12.0 dB)", 0.5024f},
        {half, nullptr, "", "Applied gain 0.50x using Rms (target -12.0 dB)", 0.5024f},
        {full, "Peak", "", "Applied gain 0.89x using Peak (target -1.0 dB)", 0.8913f},
        {silent, "Peak", "", "Applied gain 4.00x using Peak (target -1.0 dB)", 4.0f},
    };
    for (const auto& c : cases) {
        {
            auto g = lock();
            g->buttons[0].file_path = c.path;
            // Resetting the gain to 1 makes each case prove that its own run wrote the value,
            // since none of the expected gains is 1.
            g->buttons[0].gain = 1.0f;
            g->normalization_method = c.project_method;
        }
        const std::string args = c.method ? std::string(R"({"slot":0,"method":")") + c.method + "\"}" : R"({"slot":0})";
        const Value r = ok("normalize_button_gain", args);
        EXPECT_EQ(r.find("message")->as_string(), c.message) << args;
        EXPECT_NEAR(*r.find("gain")->as_f64(), c.gain, 1e-3) << args;
        EXPECT_NEAR(lock()->buttons[0].gain, c.gain, 1e-3) << args;
    }
    // A method text outside the list is refused and the gain stays.
    for (const char* method : {"PEAK", "peak", "rms", ""}) {
        // The argument is stricter than the stored text: it must match exactly, so "PEAK" is
        // accepted from the project but refused here.
        EXPECT_EQ(err("normalize_button_gain", std::string(R"({"slot":0,"method":")") + method + "\"}"),
                  std::string(R"(Argument method must be "Peak" or "Rms", not ")") + method + "\"");
        // 4.0 is what the last case of the table, the silent file, left in the slot.
        EXPECT_FLOAT_EQ(lock()->buttons[0].gain, 4.0f);
    }
    lock()->buttons[0].file_path = silent;
    const Value r = ok("normalize_button_gain", R"({"slot":0,"method":"Rms"})");
    // Silence has no finite level in decibels, so both measurements report the floor of -96 and
    // the JSON holds ordinary numbers.
    EXPECT_EQ(*r.find("peak_db")->as_f64(), -96.0);
    EXPECT_EQ(*r.find("rms_db")->as_f64(), -96.0);
    EXPECT_EQ(*r.find("target_db")->as_f64(), -12.0);
    EXPECT_EQ(r.find("method")->as_string(), "Rms");
}

TEST_F(CommandsTest, NormaliseFailuresLeaveTheGainAlone) {
    launch(named_slots(2));
    const std::string empty = (dir.path() / "empty.wav").string();
    // A well-formed WAV file with no samples: it opens, but there is nothing to measure. The next
    // file has the right extension and contents that are not audio.
    audio_fixtures::write_wav_f32(empty, 2, 48000, {});
    const std::string text = (dir.path() / "notes.wav").string();
    std::ofstream(text) << "not audio at all";
    {
        auto g = lock();
        // 0.7 is neither the default gain nor a likely result, so a reset and a stray write would
        // both be noticed.
        g->buttons[0].gain = 0.7f;
    }
    EXPECT_EQ(err("normalize_button_gain", R"({"slot":100000})"), "button index out of range");
    EXPECT_EQ(err("normalize_button_gain", R"({"slot":1})"), "No file loaded on this clip");
    for (const std::string& p : {empty, text, (dir.path() / "gone.wav").string()}) {
        lock()->buttons[0].file_path = p;
        const std::string e = err("normalize_button_gain", R"({"slot":0})");
        // The exact words are fixed just for the empty file. The other two failures must give some
        // text, but its wording is left open.
        if (p == empty) EXPECT_EQ(e, "Audio file had no decodable samples");
        else EXPECT_FALSE(e.empty()) << p;
        EXPECT_FLOAT_EQ(lock()->buttons[0].gain, 0.7f) << p;
    }
}

TEST_F(CommandsTest, NormaliseSetsPlayingInstancesToTheNewGain) {
    launch(named_slots(2));
    const std::string full = clip("full.wav", 1.0f, 0.5);
    // Builds a playing instance by hand at level 1. With `shared` it carries a shared volume, and
    // that decides whether the new gain arrives as a ramp or at once.
    auto instance = [](std::size_t slot, bool shared) {
        cmd::AppState::ActiveCart c;
        c.button_idx = slot;
        if (shared) c.state.volume = std::make_shared<quibex_core::playback::SharedVolume>(1.0f);
        c.state.level = 1.0f;
        return c;
    };
    // New gain 0.891 (a full-scale file to -1 dB peak): a playing instance's level is its gain,
    // whatever gain it started with.
    constexpr float kNewGain = 0.8913f;
    // The level starts at 1 whatever the old gain was, so scaling by new over old would be caught:
    // with 0.5 it would give about 1.78 instead of 0.89. The old gain of 0 would even mean
    // dividing by zero.
    for (const float old_gain : {0.5f, 0.0f, 0.1f}) {
        {
            auto g = lock();
            g->buttons[0].file_path = full;
            g->buttons[0].gain = old_gain;
            g->cart_a.clear();
            g->cart_a.push_back(instance(0, false));
            g->cart_a.push_back(instance(1, false));
            g->exclusive_carts.clear();
            // The matching instance sits in the second list, so an update that looked no further
            // than the first would miss it.
            g->exclusive_carts.resize(2);
            g->exclusive_carts[1].push_back(instance(0, true));
        }
        ok("normalize_button_gain", R"({"slot":0,"method":"Peak"})");
        auto g = lock();
        EXPECT_NEAR(g->cart_a[0].state.level, kNewGain, 1e-3);
        // Without a shared volume the level is set directly, and no ramp may be left running.
        EXPECT_FALSE(g->cart_a[0].state.ramp_started_at);
        EXPECT_FLOAT_EQ(g->cart_a[1].state.level, 1.0f);  // another slot
        const auto& ramped = g->exclusive_carts[1][0].state;
        ASSERT_TRUE(ramped.ramp_started_at);
        EXPECT_EQ(ramped.ramp_ms, 300u);
        // The ramp starts from the level the instance had, 1.0, and runs to the new gain over 300
        // ms, so the listener hears no jump.
        EXPECT_FLOAT_EQ(ramped.ramp_from, 1.0f);
        EXPECT_NEAR(ramped.ramp_to, kNewGain, 1e-3);
    }
    lock()->cart_a.clear();
    lock()->exclusive_carts.clear();
}

TEST_F(CommandsTest, WaveformComesThroughTheCacheOrTheFile) {
    launch(named_slots(2));
    const std::string path = (dir.path() / "ramp.wav").string();
    std::vector<float> samples;
    // 4800 samples at 48000 Hz last 100 ms. The first half is 0.25 and the second -0.75, so two
    // bins cover 2400 samples each and give [0.25,0.75]: peaks are magnitudes, without a sign.
    for (int i = 0; i < 4800; ++i) samples.push_back(i < 2400 ? 0.25f : -0.75f);
    audio_fixtures::write_wav_f32(path, 1, 48000, samples);
    lock()->buttons[0].file_path = path;
    EXPECT_EQ(ok("get_button_waveform", R"({"slot":0,"bins":2})").dump(), "[0.25,0.75]");
    // With a known length the cache serves the dialog's display width (at least 128 peaks).
    lock()->buttons[0].duration = std::chrono::milliseconds(100);
    // The first call with a known length fills the cache and the second is served from it. Both
    // must give the same text, or the picture would change when the dialog is opened again.
    const std::string miss = ok("get_button_waveform", R"({"slot":0,"bins":2})").dump();
    const Value hit = ok("get_button_waveform", R"({"slot":0,"bins":2})");
    EXPECT_EQ(hit.dump(), miss);
    ASSERT_EQ(hit.as_array().size(), 128u);
    // The first and last of the 128 peaks lie well inside the two constant halves, so their values
    // do not depend on where the bins meet in the middle.
    EXPECT_EQ(*hit.as_array().front().as_f64(), 0.25);
    EXPECT_EQ(*hit.as_array().back().as_f64(), 0.75);
    EXPECT_EQ(err("get_button_waveform", R"({"slot":1,"bins":2})"), "No file loaded on this clip");
    EXPECT_EQ(err("get_button_waveform", R"({"slot":100000,"bins":2})"), "button index out of range");
}

// ---- durations and media presence ------------------------------------------------------------------

TEST_F(CommandsTest, DurationScanProbesEachFileOnceAndMarksOnlyAbsentFiles) {
    // Four kinds of file are covered: one without a known length, one whose slot already has a
    // length, one that cannot be decoded, and one that is absent.
    const std::string a = clip("a.wav", 0.1f, 0.5);
    const std::string b = clip("b.wav", 0.1f, 0.25);
    const std::string bad = (dir.path() / "bad.wav").string();
    std::ofstream(bad) << "not audio";
    const std::string gone = (dir.path() / "gone.wav").string();
    qb::SessionData session = ShowFixture::project_with({a, b, bad, gone});
    quibex_core::playlist::PlaylistData pl;
    pl.id = 1;
    pl.name = "List";
    // The same file as slot 0, spelled with a doubled separator.
    pl.tracks = {std::filesystem::path(dir.path().string() + "//a.wav"), b};
    session.playlists = {pl};
    launch(session);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    services.job_progress = [&](const std::string& job, std::uint64_t done, std::uint64_t total) {
        EXPECT_EQ(job, "scan_missing_durations");
        progress.emplace_back(done, total);
    };
    {
        auto g = lock();
        // Lengths are cleared after launch so that the scan has work to do. The 5 seconds for
        // b.wav are deliberately wrong, which shows that a known length is not overwritten.
        for (auto& btn : g->buttons) btn.duration.reset();
        g->buttons[1].duration = std::chrono::seconds(5);  // known already: kept
        g->missing_media.clear();
    }
    cmd::scan_missing_durations(handle, services);
    // The total is 4 although the project names six entries: the playlist's two tracks are files
    // the slots already use, and the doubled separator does not make a.wav a fifth file.
    EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
    {
        auto g = lock();
        EXPECT_EQ(g->buttons[0].duration, std::chrono::milliseconds(500));
        EXPECT_EQ(g->buttons[1].duration, std::chrono::seconds(5));
        EXPECT_FALSE(g->buttons[2].duration);
        EXPECT_FALSE(g->buttons[3].duration);
        EXPECT_NEAR(g->db.get_cached_duration(a).value_or(0), 0.5, 1e-9);
        // The cache gets the true 0.25 seconds for b.wav even though slot 1 keeps its 5.
        EXPECT_NEAR(g->db.get_cached_duration(b).value_or(0), 0.25, 1e-9);
        EXPECT_FALSE(g->db.get_cached_duration(bad));
        EXPECT_EQ(g->missing_media.size(), 1u);
        // The undecodable file is present on disk, so it gets no length but does not count as
        // missing.
        EXPECT_TRUE(g->missing_media.count(gone));
    }
    // Cached files are not opened again, the track's other spelling of a.wav included (the
    // cache key is the path without empty parts); the undecodable and absent ones are.
    progress.clear();
    cmd::scan_missing_durations(handle, services);
    EXPECT_EQ(progress.size(), 2u);
}

// The scan looks at each file, and probes those the cache does not describe, without the state
// lock: while a look at one of them hangs (a share that stopped answering), a trigger, the
// engine pass and stop-all answer, and the scan finishes once the file answers.
TEST_F(CommandsTest, DurationScanLooksAtNoFileUnderTheLock) {
    const std::string a = clip("a.wav", 0.1f, 0.5), held = clip("held.wav", 0.1f, 0.25);
    launch(ShowFixture::project_with({a, held}));
    {
        auto g = lock();
        for (auto& btn : g->buttons) btn.duration.reset();
        // The held file is cached beforehand, so the hang strikes at the plain look that checks
        // whether the cache still describes it. a.wav is not cached and has to be probed.
        g->db.set_cached_duration(held, 0.25);
    }
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::atomic<bool> first{true};
    // Holds the first opening of held.wav alone; later ones pass, since setting the promise twice
    // would throw. The wait ends after 20 seconds at most, so a failing test cannot hang for good.
    quibex_core::regular_file::set_open_hook([&](const std::filesystem::path& p) {
        if (p != held || !first.exchange(false)) return;
        entered.set_value();
        released.wait_for(std::chrono::seconds(20));
    });
    // Removes the hook on an early return too. `scan` is declared later and so destroyed first,
    // and its destructor waits for the thread, so the hook and the promises it uses outlive the
    // scan.
    struct Unhook {
        ~Unhook() { quibex_core::regular_file::set_open_hook(nullptr); }
    } unhook;

    auto scan = std::async(std::launch::async, [&] { cmd::scan_missing_durations(handle, services); });
    // Nothing is tried until the scan is known to be stuck inside the hook; otherwise the actions
    // could finish before the hang and prove nothing.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto answered = operator_acts();
    // 5 seconds is well below the hook's 20, so an answer in time came while the file was still
    // held. A failure here does not stop the test, so the release below still happens.
    EXPECT_EQ(answered.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    release.set_value();
    scan.wait();
    answered.wait();
    auto g = lock();
    EXPECT_EQ(g->buttons[0].duration, std::chrono::milliseconds(500));
    EXPECT_NEAR(g->db.get_cached_duration(a).value_or(0), 0.5, 1e-9);
}

TEST_F(CommandsTest, PresenceSweepReplacesTheSetAndRefusesASecondSweep) {
    const std::string a = clip("a.wav", 0.1f, 0.1);
    const std::string gone = (dir.path() / "gone.wav").string();
    launch(ShowFixture::project_with({a, gone, a}));
    // This entry belongs to no slot of the project. It must be gone after the sweep, which shows
    // that the set is replaced and not added to.
    lock()->missing_media = {std::filesystem::path("/elsewhere/old.wav")};
    bool inner_ran = false;
    // The callback runs in the middle of the first sweep, so it can start another at a known
    // moment without a second thread. `inner_ran` limits that to one attempt.
    services.job_progress = [&](const std::string& job, std::uint64_t, std::uint64_t) {
        if (job != "refresh_media_presence" || inner_ran) return;
        inner_ran = true;
        EXPECT_TRUE(cmd::media_presence_sweep_active());
        // A sweep that starts meanwhile returns at once (it would otherwise wait for the lock
        // or clear the first sweep's set).
        cmd::refresh_media_presence(handle, cmd::Services{});
        // The refused sweep must leave the active mark alone, since it belongs to the sweep still
        // running.
        EXPECT_TRUE(cmd::media_presence_sweep_active());
    };
    cmd::refresh_media_presence(handle, services);
    EXPECT_TRUE(inner_ran);
    EXPECT_FALSE(cmd::media_presence_sweep_active());
    {
        auto g = lock();
        EXPECT_EQ(g->missing_media.size(), 1u);
        EXPECT_TRUE(g->missing_media.count(gone));
    }
    // No media at all: nothing is swept and the set stays as it was.
    {
        auto g = lock();
        // With no file paths left there is nothing to look at. The earlier finding stays in the
        // set, and the active mark must not be left on.
        for (auto& btn : g->buttons) btn.file_path.reset();
    }
    ok("refresh_media_presence");
    EXPECT_EQ(lock()->missing_media.size(), 1u);
    EXPECT_FALSE(cmd::media_presence_sweep_active());
    EXPECT_EQ(registry.kind_of("scan_missing_durations"), cmd::Kind::LongJob);
}

// The page reads its rows again when a sweep reports its last step, and when the background sweep
// says it changed the set: by then the state holds what the sweep found (a file deleted while the
// playlist dialog is open shows as missing).
TEST_F(CommandsTest, SweepsReportTheirLastStepOnceTheFindingsAreInTheState) {
    const std::string a = clip("a.wav", 0.1f, 0.1);
    const std::string gone = (dir.path() / "gone.wav").string();
    launch(ShowFixture::project_with({a, gone}));
    lock()->missing_media.clear();
    int ends = 0;
    // Taking the lock inside the callback works because the sweep does not hold it while
    // reporting. Code that moves the report under the lock would block here.
    services.job_progress = [&](const std::string& job, std::uint64_t done, std::uint64_t total) {
        if (done < total) return;
        ++ends;
        EXPECT_TRUE(lock()->missing_media.count(gone)) << job;
    };
    // The result says whether the set changed, not whether files are missing: the second call
    // finds the same file absent and returns false.
    EXPECT_TRUE(cmd::refresh_media_presence(handle, services)) << "gone.wav found missing";
    EXPECT_FALSE(cmd::refresh_media_presence(handle, services)) << "the same files missing again";
    // Cleared so that the duration scan has to find the missing file by itself.
    lock()->missing_media.clear();
    cmd::scan_missing_durations(handle, services);
    // Two sweeps and one scan make three ends, so each run reports its last step exactly once, the
    // sweep that changed nothing included.
    EXPECT_EQ(ends, 3);
}

TEST_F(CommandsTest, FollowUpScansThenSweepsOnTheRunner) {
    const std::string gone = (dir.path() / "gone.wav").string();
    const std::string a = clip("a.wav", 0.1f, 0.5);
    launch(ShowFixture::project_with({a, gone}));
    {
        auto g = lock();
        g->buttons[0].duration.reset();
        g->missing_media.clear();
    }
    std::vector<std::string> jobs;
    // Repeated reports of one job are folded into one entry, so the list shows the order of the
    // jobs and not their number of steps. Interleaved jobs would appear as extra entries.
    services.job_progress = [&](const std::string& job, std::uint64_t, std::uint64_t) {
        if (jobs.empty() || jobs.back() != job) jobs.push_back(job);
    };
    cmd::start_media_follow_up(handle, services);
    EXPECT_EQ(jobs, (std::vector<std::string>{"scan_missing_durations", "refresh_media_presence"}));
    // The state is read straight after the call, with no wait, so the runner used here must have
    // finished both jobs by then.
    auto g = lock();
    EXPECT_EQ(g->buttons[0].duration, std::chrono::milliseconds(500));
    EXPECT_TRUE(g->missing_media.count(gone));
}

}  // namespace
