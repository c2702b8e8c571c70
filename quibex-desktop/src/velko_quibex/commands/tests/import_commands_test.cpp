// Audio file import into a slot through the command registry: the picker, the non-WAV and
// library questions and their answers, reserved slots, and the JSON of every outcome.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <tuple>

#include "audio_encode.hpp"
#include "command_fixture.hpp"
#include "quibex_core/global_settings.hpp"
#include "velko_quibex/commands/import_commands.hpp"
#include "velko_quibex/commands/media_commands.hpp"

namespace {

using namespace commandtest;
namespace fs = std::filesystem;
using quibex_core::global_settings::ImportCopyMode;

// Dumping the text as a JSON value adds the quotes and escapes, so a path with a backslash or a
// quote in it still gives valid arguments when it is spliced into a hand-built object.
std::string quoted(const std::string& s) {
    return Value(s).dump();
}

// A test calls launch_import first, makes its source files under dir/in, and then drives the
// commands by name. Replies are compared as whole JSON text, and the slot and the stored project
// are read separately to show what the reply alone cannot.
class ImportCommands : public CommandFixture {
protected:
    // `convert`: queued conversions run at once (inline); otherwise they stay pending.
    void launch_import(ImportCopyMode mode, qb::NonWavImportAction action, bool convert = false) {
        // The inline runner does queued work before the command returns, which is why tests can
        // read the slot straight after an import, with no wait.
        services.runner = std::make_shared<qs::InlineActionRunner>();
        // Stands in for the file dialog. It notes what it was asked for and answers with `picked`
        // as it is at the moment of the call, so a test can change the answer between commands.
        services.pick_open_file = [this](const std::string& filter, const std::vector<std::string>& exts) {
            asked_filter = filter;
            asked_extensions = exts;
            return picked;
        };
        // Without a starter a queued job just stays in `pending`, where a test can count it and
        // see its slot reserved. The starter is made from `services`, so the runner is set above
        // before this.
        if (convert) {
            services.start_conversion = cmd::conversion_starter(
                services, [this](const std::string& title, const std::string&) { dialogs.push_back(title); });
        }
        launch(project_with({}));
        // Both choices are written into the running state after launch. Commands read them at
        // import time, so a test may also switch them later without launching again.
        auto g = lock();
        g->settings.import_copy_to_library = mode;
        g->non_wav_import_action = action;
    }
    // Writes a tenth of a second of the constant value 0.25 as real WAV data, whatever extension
    // the name has. The gain expected in the defaults test depends on that 0.25.
    fs::path wav(const std::string& name) {
        const fs::path p = dir / "in" / name;
        fs::create_directories(p.parent_path());
        statetest::write_dc_clip(p.string(), 0.25f, 0.1);
        return p;
    }
    // Encodes 4800 frames at 48000 Hz, a tenth of a second, of a stereo sine with amplitude 0.5.
    // The encoder returns an empty text on success, so a failed encode shows its own message here.
    fs::path flac(const std::string& name) {
        const fs::path p = dir / "in" / name;
        fs::create_directories(p.parent_path());
        EXPECT_EQ(audio_fixtures::encode_file(p.string(), "flac", 2, 48000,
                                              audio_fixtures::sine(4800, 2, 48000, 440.0, 0.5), "flac"),
                  "");
        return p;
    }
    // `more` is spliced in just before the closing brace, so it has to bring its own leading
    // comma, as in `,"copy":false`.
    static std::string args(std::size_t slot, const fs::path& path, const std::string& more = "") {
        return R"({"slot":)" + std::to_string(slot) + R"(,"path":)" + quoted(path.string()) + more + "}";
    }
    // The loaded outcome's exact JSON, built from the slot as it now is.
    std::string loaded_json(std::size_t slot) {
        // Call this before the slot changes again. It shows that the reply agrees with the state,
        // not that the state is right, so the tests check the slot's path as well.
        Value v = Value::object();
        v.set("Loaded", cmd::to_json(cmd::button_to_info(*lock(), slot)));
        return v.dump();
    }
    // The key order matters, path before file_name, because the comparison is on text. Path and
    // name are passed separately since the shown text can differ from the file's raw bytes.
    static std::string question_json(const char* variant, const std::string& path, const std::string& name) {
        return std::string(R"({")") + variant + R"(":{"path":)" + quoted(path) + R"(,"file_name":)" + quoted(name) +
               "}}";
    }
    fs::path library() { return lock()->media_library_dir(); }

    // An empty value stands for a dialog the user dismissed, which the command reports as
    // "cancelled".
    std::optional<std::string> picked;
    std::string asked_filter;
    std::vector<std::string> asked_extensions;
    std::vector<std::string> dialogs;
};

// With copying set to Never and a WAV file there is no question to ask, so the picker's answer
// goes straight into the slot and into the stored project.
TEST_F(ImportCommands, AWavFileIsLoadedAndSaved) {
    launch_import(ImportCopyMode::Never, qb::NonWavImportAction::Ask);
    const fs::path file = wav("Take.WAV");  // the WAV test ignores letter case
    picked = file.string();

    const Value r = ok("pick_and_import_audio_file", R"({"slot":3})");
    EXPECT_EQ(asked_filter, "Audio");
    // The list is compared in order, so adding or moving an extension in the picker's filter needs
    // the same change here.
    EXPECT_EQ(asked_extensions, (std::vector<std::string>{"mp3", "wav", "ogg", "flac", "m4a", "aac", "wma"}));
    EXPECT_EQ(r.dump(), loaded_json(3));
    EXPECT_EQ(r.find("Loaded")->find("file_path")->as_string(), file.string());
    EXPECT_EQ(r.find("Loaded")->find("name")->as_string(), "Take");
    EXPECT_EQ(slot_path(3), file.string());
    EXPECT_EQ(stored_path(3), file.string());
    EXPECT_TRUE(lock()->buttons[3].duration.has_value());
}

// One launch serves all three blocks. The later ones switch the copy mode in the running state,
// and each import takes an empty slot so that its result can be told apart.
TEST_F(ImportCommands, LibraryCopyModes) {
    // Never loads in place, AlwaysCopy loads the library copy, AskEachTime asks first.
    {
        launch_import(ImportCopyMode::AlwaysCopy, qb::NonWavImportAction::Ask);
        const fs::path file = wav("Bed.wav");
        const Value r = ok("import_audio_file", args(1, file));
        // The copy keeps the source's file name, and both the slot and the database must point to
        // the copy instead of the source.
        const fs::path copy = library() / "Bed.wav";
        EXPECT_TRUE(fs::is_regular_file(copy));
        EXPECT_EQ(slot_path(1), copy.string());
        EXPECT_EQ(stored_path(1), copy.string());
        EXPECT_EQ(r.dump(), loaded_json(1));
        // A file already in the library is loaded from where it lies; nothing new is made.
        ok("import_audio_file", args(2, copy));
        // Two signs of a needless second copy are checked: a changed path in the slot, and a
        // numbered file next to the first.
        EXPECT_EQ(slot_path(2), copy.string());
        EXPECT_FALSE(fs::exists(library() / "Bed-2.wav"));
    }
    {
        lock()->settings.import_copy_to_library = ImportCopyMode::AskEachTime;
        const fs::path file = wav("Sting.wav");
        const Value r = ok("import_audio_file", args(4, file));
        EXPECT_EQ(r.dump(), question_json("AskLibraryCopy", file.string(), "Sting.wav"));
        EXPECT_EQ(slot_path(4), "") << "a question changes nothing";

        // The answers: copy false loads in place, copy true loads the library copy.
        const Value in_place = ok("import_audio_file_with_library_choice", args(4, file, R"(,"copy":false)"));
        EXPECT_EQ(in_place.dump(), loaded_json(4));
        EXPECT_EQ(slot_path(4), file.string());
        const Value copied = ok("import_audio_file_with_library_choice", args(5, file, R"(,"copy":true)"));
        EXPECT_EQ(copied.dump(), loaded_json(5));
        EXPECT_EQ(slot_path(5), (library() / "Sting.wav").string());
    }
    {
        // `load_with_library_pref` obeys the same copy mode: under Never the slot gets the source
        // path and the library receives no file.
        lock()->settings.import_copy_to_library = ImportCopyMode::Never;
        const fs::path file = wav("Outro.wav");
        ok("load_with_library_pref", args(6, file));
        EXPECT_EQ(slot_path(6), file.string());
        EXPECT_FALSE(fs::exists(library() / "Outro.wav"));
    }
}

// A copy the user asked for that cannot be made is the import's error; the slot stays empty
// (the full-disk cases of every road are in full_disk_commands_test).
TEST_F(ImportCommands, AFailedLibraryCopyIsTheImportsErrorAndLoadsNothing) {
    launch_import(ImportCopyMode::AlwaysCopy, qb::NonWavImportAction::Ask);
    const fs::path file = wav("Jingle.wav");
    // The library folder cannot be made: a file stands where it should be.
    fs::create_directories(library().parent_path());
    // The temporary stream closes at the end of this statement, so the blocking file is on disk
    // before the import runs. Its parent folder has to exist first, or the stream would not open.
    std::ofstream(library()) << "x";
    const std::string e = err("import_audio_file", args(0, file));
    // `rfind` with position 0 can match only at the start, which makes this a prefix test. What
    // follows the last colon is left open because the system's error text varies.
    EXPECT_EQ(e.rfind("Could not copy into the media library: Could not create media library " + library().string() + ": ", 0),
              0u)
        << e;
    EXPECT_EQ(slot_path(0), "");
    EXPECT_EQ(stored_path(0), "");
}

// The two questions form a chain: first convert or keep, then, for a kept file, copy or not. Each
// answer goes through its own command, and nothing reaches a slot until the chain has ended.
TEST_F(ImportCommands, NonWavFileFollowsTheProjectAction) {
    launch_import(ImportCopyMode::AskEachTime, qb::NonWavImportAction::Ask);
    const fs::path file = flac("Intro.flac");

    // Ask comes before the library question.
    EXPECT_EQ(ok("import_audio_file", args(0, file)).dump(),
              question_json("AskNonWavAction", file.string(), "Intro.flac"));
    // Keeping it native leads on to the library question.
    EXPECT_EQ(ok("import_audio_file_with_action", args(0, file, R"(,"action":"leave_as_native")")).dump(),
              question_json("AskLibraryCopy", file.string(), "Intro.flac"));
    EXPECT_EQ(slot_path(0), "");
    // Converting queues a job that reserves the slot.
    EXPECT_EQ(ok("import_audio_file_with_action", args(1, file, R"(,"action":"always_convert")")).dump(),
              "\"ConversionQueued\"");
    // No starter was installed, so the job is still pending and its slot still taken. The same
    // file is refused there too.
    EXPECT_EQ(err("import_audio_file", args(1, file)), "This slot is reserved for a file conversion");
    // Any other text is refused, and nothing is queued or loaded.
    EXPECT_EQ(err("import_audio_file_with_action", args(2, file, R"(,"action":"whatever")")),
              R"(Argument action must be "always_convert" or "leave_as_native", not "whatever")");
    EXPECT_EQ(slot_path(2), "");
    auto g = lock();
    // One job in all: neither the refused second import into slot 1 nor the unknown action text
    // added another. The size is asserted first because the next line reads element 0.
    ASSERT_EQ(g->conversion_queue.pending.size(), 1u);
    EXPECT_EQ(g->conversion_queue.pending[0].source_path, file.string());
    EXPECT_EQ(g->non_wav_import_action, qb::NonWavImportAction::Ask) << "the answer is not stored";
}

// The copy mode is AskEachTime on purpose: the converted file must load without that question,
// while the plain WAV must still raise it.
TEST_F(ImportCommands, ProjectActionsConvertOrKeepNative) {
    launch_import(ImportCopyMode::AskEachTime, qb::NonWavImportAction::AlwaysConvert, /*convert=*/true);
    const fs::path file = flac("Intro.flac");
    const fs::path plain = wav("Plain.wav");

    // The converted file is loaded directly; no library question for it.
    EXPECT_EQ(ok("import_audio_file", args(0, file)).dump(), "\"ConversionQueued\"");
    // The result keeps the source's stem and takes the extension .wav, so Intro.flac becomes
    // Intro.wav under the data folder, not beside the source.
    const fs::path converted = lock()->data_dir / "converted_audio" / "Show" / "Intro.wav";
    EXPECT_EQ(slot_path(0), converted.string());
    EXPECT_TRUE(dialogs.empty());
    // A WAV file is never converted.
    EXPECT_EQ(ok("import_audio_file", args(1, plain)).dump(),
              question_json("AskLibraryCopy", plain.string(), "Plain.wav"));

    // With both settings answering in advance, the same FLAC file that was converted for slot 0
    // now loads from where it lies into slot 2.
    lock()->non_wav_import_action = qb::NonWavImportAction::LeaveAsNative;
    lock()->settings.import_copy_to_library = ImportCopyMode::Never;
    const Value r = ok("import_audio_file", args(2, file));
    EXPECT_EQ(r.dump(), loaded_json(2));
    EXPECT_EQ(slot_path(2), file.string());
}

// A slot can be held for three kinds of unfinished work, and each has its own text. The import
// commands must give that text whether the request carries an answer or not.
TEST_F(ImportCommands, RefusalsChangeNothing) {
    launch_import(ImportCopyMode::Never, qb::NonWavImportAction::LeaveAsNative);
    const fs::path file = wav("Take.wav");
    {
        auto g = lock();
        qs::ConversionJob job;
        job.slot = 4;
        g->conversion_queue.pending.push_back(job);
        qs::AiJob stem;
        stem.target_slots = {5};
        g->ai_queue.pending.push_back(stem);
        g->recording_target_slot = 6;
    }
    // The slot count itself is the first index past the end, so it tests the boundary exactly.
    const std::size_t count = lock()->buttons.size();
    const std::string copy = R"(,"copy":false)", keep = R"(,"action":"leave_as_native")";
    struct Case {
        std::size_t slot;
        const char* text;
    };
    // Each case goes through four commands with a file that exists and settings that need no
    // answer, so the slot is the one thing left to refuse.
    for (const Case& c :
         {Case{4, "This slot is reserved for a file conversion"}, Case{5, "This slot is reserved for a stem"},
          Case{6, "This slot is reserved for a recording"}, Case{count, "button index out of range"}}) {
        EXPECT_EQ(err("import_audio_file", args(c.slot, file)), c.text);
        EXPECT_EQ(err("import_audio_file_with_action", args(c.slot, file, keep)), c.text);
        EXPECT_EQ(err("import_audio_file_with_library_choice", args(c.slot, file, copy)), c.text);
        // The picker is given a valid file each time, otherwise "cancelled" could hide the refusal
        // expected here.
        picked = file.string();
        EXPECT_EQ(err("pick_and_import_audio_file", R"({"slot":)" + std::to_string(c.slot) + "}"), c.text);
    }
    EXPECT_EQ(err("load_path_into_button", args(count, file)), "button index out of range");
    for (std::size_t slot : {4u, 5u, 6u}) EXPECT_EQ(slot_path(slot), "") << slot;

    // A dismissed picker, and a program without one.
    picked.reset();
    EXPECT_EQ(err("pick_and_import_audio_file", R"({"slot":0})"), "cancelled");
    services.pick_open_file = nullptr;
    // The commands are registered again so that they work with the changed services. A program
    // with no picker must answer like a dismissed one.
    cmd::register_import_commands(registry, handle, services);
    EXPECT_EQ(err("pick_and_import_audio_file", R"({"slot":0})"), "cancelled");
    EXPECT_EQ(err("import_audio_file", R"({"slot":0})"), "Missing argument: path");
}

// Slot 0 is filled first, so the test can tell an error that leaves the slot alone from one that
// empties it.
TEST_F(ImportCommands, AMissingFileIsAnErrorAndKeepsTheSlot) {
    launch_import(ImportCopyMode::Never, qb::NonWavImportAction::LeaveAsNative);
    const fs::path kept = wav("Kept.wav");
    ok("import_audio_file", args(0, kept));
    const fs::path gone = dir / "in" / "Gone.wav";
    const fs::path gone_mp3 = dir / "in" / "Gone.mp3";
    const std::string text = "Audio file not found: " + gone.string();
    // Each road that would load, copy or convert it.
    EXPECT_EQ(err("import_audio_file", args(0, gone)), text);
    EXPECT_EQ(err("load_path_into_button", args(0, gone)), text);
    EXPECT_EQ(err("import_audio_file_with_library_choice", args(0, gone, R"(,"copy":false)")), text);
    EXPECT_EQ(err("import_audio_file_with_library_choice", args(0, gone, R"(,"copy":true)")), text);
    EXPECT_EQ(err("import_audio_file_with_action", args(0, gone_mp3, R"(,"action":"always_convert")")),
              "Audio file not found: " + gone_mp3.string());
    // The folder exists, so it gets a different text from a missing file: it is there but cannot
    // be loaded as one.
    EXPECT_EQ(err("import_audio_file", args(0, dir / "in")),
              "Cannot load " + (dir / "in").string() + ": not a regular file")
        << "a folder";
    // Even when a copy would be made first, the missing source is reported in the plain words,
    // without the "Could not copy into the media library" prefix.
    lock()->settings.import_copy_to_library = ImportCopyMode::AlwaysCopy;
    EXPECT_EQ(err("import_audio_file", args(0, gone)), text);
    EXPECT_EQ(slot_path(0), kept.string());
    EXPECT_EQ(stored_path(0), kept.string());
    EXPECT_TRUE(lock()->conversion_queue.pending.empty());
    EXPECT_FALSE(fs::exists(library() / "Gone.wav"));
}

TEST_F(ImportCommands, QuestionsNameTheFile) {
    launch_import(ImportCopyMode::AskEachTime, qb::NonWavImportAction::Ask);
    // The lone byte E9 is legal in a file name on Linux but not in UTF-8. The reply shows U+FFFD
    // in its place, the bytes EF BF BD, so the JSON stays valid text.
    const fs::path odd = dir / "in" / "Caf\xE9.mp3";  // Latin-1 bytes, not UTF-8
    fs::create_directories(odd.parent_path());
    std::ofstream(odd) << "x";
    picked = odd.string();
    const std::string text = (dir / "in").string() + "/Caf\xEF\xBF\xBD.mp3";
    EXPECT_EQ(ok("pick_and_import_audio_file", R"({"slot":0})").dump(),
              question_json("AskNonWavAction", text, "Caf\xEF\xBF\xBD.mp3"));

    struct Name {
        const char* path;
        const char* name;
    };
    // A trailing separator or single dot is skipped to reach the last real part, so
    // "/media/show/." gives "show". Paths that end in "..", or have no named part, fall back to
    // the general words.
    for (const Name& n :
         {Name{"/media/show/..", "The selected file"}, Name{"/", "The selected file"}, Name{"", "The selected file"},
          Name{"./", "The selected file"}, Name{"/media/Take.wav", "Take.wav"}, Name{"Take.wav", "Take.wav"},
          Name{"/media/show/", "show"}, Name{"/media/show/.", "show"}}) {
        EXPECT_EQ(cmd::import_file_name(n.path), n.name) << n.path;
    }
    // Only the extension counts, never the contents.
    for (const char* name : {"take.wav.mp3", ".wav"}) {
        // Both files hold real WAV data. The first has the extension .mp3; in the second the
        // leading dot belongs to the name, so the standard path rules see no extension at all.
        const fs::path p = wav(name);
        EXPECT_EQ(ok("import_audio_file", args(1, p)).dump(), question_json("AskNonWavAction", p.string(), name))
            << name;
    }
}

// The project's import defaults reach every clip that comes into a slot without a file, by
// every road that adds one, and are stored with it; a file that replaces a clip's file keeps
// that clip's fades and level, and changing the defaults changes no clip already there.
TEST_F(ImportCommands, ImportDefaultsReachEveryNewClipByEveryRoadAndNoExistingOne) {
    launch_import(ImportCopyMode::Never, qb::NonWavImportAction::AlwaysConvert, /*convert=*/true);
    const fs::path old_file = wav("Old.wav");
    {
        auto g = lock();
        // Slot 7 is filled directly in the state before the defaults exist. Its fades and gain
        // differ from the defaults set below, so any overwrite would show.
        g->buttons[7].file_path = old_file;
        g->buttons[7].fade_in_secs = 0.2f;
        g->buttons[7].fade_out_secs = 0.3f;
        g->buttons[7].gain = 0.8f;
    }
    ok("set_import_settings", R"({"auto_apply_default_fades":true,"default_fade_in_secs":1.5,"default_fade_out_secs":2.5,)"
                              R"("auto_apply_normalization":true,"normalization_method":"Peak"})");
    // The clips hold one value (0.25, -12.04 dBFS) or a sine of 0.5 (-6.02 dBFS): Peak brings
    // them to -1 dBFS.
    const float dc_gain = std::pow(10.0f, (-1.0f - 20.0f * std::log10(0.25f)) / 20.0f);
    // For the sine, -1 + 6.02 is 5.02 dB, a factor of about 1.78. For the constant 0.25, -1 +
    // 12.04 is 11.04 dB, a factor of about 3.57.
    const float sine_gain = std::pow(10.0f, (-1.0f - 20.0f * std::log10(0.5f)) / 20.0f);
    // The functions run in the loop below, not while the table is built, so each file is made and
    // each mode switched in its turn. A new way of adding a clip belongs here, with the same slot
    // in its column and in its command.
    const struct {
        const char* road;
        std::size_t slot;
        std::function<void()> add;
        float gain;
    } roads[] = {
        {"Add Clip through the picker", 1, [&] {
             picked = wav("A.wav").string();
             ok("pick_and_import_audio_file", R"({"slot":1})");
         }, dc_gain},
        {"import of a chosen path", 2, [&] { ok("import_audio_file", args(2, wav("B.wav"))); }, dc_gain},
        {"library copy by the answer", 3,
         [&] { ok("import_audio_file_with_library_choice", args(3, wav("C.wav"), R"(,"copy":true)")); }, dc_gain},
        {"library copy by the copy mode", 4, [&] {
             lock()->settings.import_copy_to_library = ImportCopyMode::AlwaysCopy;
             ok("import_audio_file", args(4, wav("D.wav")));
             // The mode is put back to Never so that the roads after this one do not copy as well.
             lock()->settings.import_copy_to_library = ImportCopyMode::Never;
         }, dc_gain},
        {"a path loaded as it is", 5, [&] { ok("load_path_into_button", args(5, wav("E.wav"))); }, dc_gain},
        {"conversion of a non-WAV file", 6, [&] { ok("import_audio_file", args(6, flac("F.flac"))); }, sine_gain},
    };
    for (const auto& r : roads) {
        r.add();
        ASSERT_NE(slot_path(r.slot), "") << r.road;
        // Queued writes have to reach the database before `load_project` reads it, or the stored
        // half of the check could see the project as it was earlier.
        lock()->flush_disk_writes();
        auto g = lock();
        const auto stored = g->db.load_project(g->project_id);
        ASSERT_TRUE(stored) << r.road;
        // The same three checks run on the live slot and on the stored one. 1.5 and 2.5 have exact
        // float values and are compared as equal; the gain comes from measured audio and gets a
        // tolerance.
        for (const auto& [what, fade_in, fade_out, gain] :
             {std::tuple{"live", g->buttons[r.slot].fade_in_secs, g->buttons[r.slot].fade_out_secs, g->buttons[r.slot].gain},
              std::tuple{"stored", stored->buttons[r.slot].fade_in_secs, stored->buttons[r.slot].fade_out_secs,
                         stored->buttons[r.slot].gain}}) {
            EXPECT_EQ(fade_in, 1.5f) << r.road << ", " << what;
            EXPECT_EQ(fade_out, 2.5f) << r.road << ", " << what;
            EXPECT_NEAR(gain, r.gain, 0.01f) << r.road << ", " << what;
        }
    }

    // The clip that was there before the defaults, and the same clip after its file is replaced.
    auto unchanged = [&](const char* what) {
        auto g = lock();
        EXPECT_EQ(g->buttons[7].fade_in_secs, 0.2f) << what;
        EXPECT_EQ(g->buttons[7].fade_out_secs, 0.3f) << what;
        EXPECT_EQ(g->buttons[7].gain, 0.8f) << what;
    };
    unchanged("the defaults set");
    const fs::path new_file = wav("New.wav");
    // Slot 7 already has a file, so this import counts as a replacement: the path changes and the
    // clip's own settings stay, even though the defaults are on.
    ok("import_audio_file", args(7, new_file));
    EXPECT_EQ(slot_path(7), new_file.string());
    unchanged("its file replaced");

    // Defaults turned off: a new clip comes in as it is.
    ok("set_import_settings", R"({"auto_apply_default_fades":false,"default_fade_in_secs":1.5,"default_fade_out_secs":2.5,)"
                              R"("auto_apply_normalization":false,"normalization_method":"Peak"})");
    // The fade lengths 1.5 and 2.5 are still sent, but the switches are off. The slot must get
    // zero fades and a gain of 1, which shows that the switches decide, not the numbers.
    ok("import_audio_file", args(8, wav("G.wav")));
    auto g = lock();
    EXPECT_EQ(g->buttons[8].fade_in_secs, 0.0f);
    EXPECT_EQ(g->buttons[8].fade_out_secs, 0.0f);
    EXPECT_EQ(g->buttons[8].gain, 1.0f);
}

}  // namespace
