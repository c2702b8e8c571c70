// The slot and cart menus' own commands through the registry: turning an action slot back into
// a clip, MIDI learn and removal for an event, the quick panels' MIDI read, the filled-slot
// count, and the folder listing of the page's file picker.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "command_fixture.hpp"
#include "velko_quibex/commands/menu_commands.hpp"

namespace commandtest {
namespace {

namespace fs = std::filesystem;
namespace qm = quibex_core::midi;

// The tests send commands by name, with JSON text as arguments, through ok and err, and compare
// the answers with the state read under lock() or with the project reloaded from the database.
// MenuCommands seeds a fixed row of slots and a gang, and the removal and label tests put mappings
// built by mapping() straight into the running state. FolderListing builds a small tree on disk
// instead and checks what list_folder answers for it. In both fixtures the session has to be
// launched before a test locks the state or sends a command.
qm::MidiMapping mapping(std::string id, qm::MidiMessageKind kind, std::optional<std::uint8_t> number,
                        qm::MidiMappingAction action, bool enabled = true) {
    qm::MidiMapping m;
    m.id = std::move(id);
    m.enabled = enabled;
    m.filter.kind = kind;
    m.filter.channel = 0;
    // An absent number is passed on as absent, not turned into 0; the "gang" mapping of the quick
    // MIDI test depends on that.
    m.filter.number = number;
    m.action = std::move(action);
    return m;
}

class MenuCommands : public CommandFixture {
protected:
    // Slots: 0 a clip with a file, 1 a Stop All action without a file, 2 a Stop Gang action
    // with a file, 3 empty; gang GNG:007 exists.
    void SetUp() override {
        // The clip takes index 0 and each push below takes the next one, so the order of these
        // blocks fixes the slot numbers the tests send.
        auto session = project_with({clip("a.wav", 0.25f, 1.0)});
        qb::ButtonData stop;
        stop.name = "Stop All";
        stop.button_function = qb::ButtonFunction::StopAll;
        session.buttons.push_back(stop);
        qb::ButtonData gang_stop;
        gang_stop.name = "Bed";
        gang_stop.file_path = clip("bed.wav", 0.25f, 1.0);
        gang_stop.button_function = qb::ButtonFunction::StopGang;
        gang_stop.stop_gang_id = "GNG:007";
        session.buttons.push_back(gang_stop);
        session.buttons.emplace_back();
        launch(session);
        qb::GangData g;
        g.id = "GNG:007";
        g.name = "Openers";
        // The gang is added to the running state after launch, so the session handed to launch
        // does not hold it.
        lock()->gangs.push_back(g);
    }
    // Reads the project back from the database rather than from memory, so a command that changes
    // the running state without saving it fails the test. The lock is held until the load is done.
    qb::SessionData stored() {
        auto g = lock();
        auto loaded = g->db.load_project(g->project_id);
        EXPECT_TRUE(loaded);
        return loaded ? *loaded : qb::SessionData{};
    }
};

// The two slots differ in having a file. Slot 1 has none, so its name "Stop All" goes with the
// action; slot 2 keeps "Bed" and its file and loses only the action and its gang reference.
TEST_F(MenuCommands, ConvertToClipKeepsAFileAndItsNameClearsTheRestAndSaves) {
    const Value none = ok("convert_to_clip", R"({"slot":1})");
    EXPECT_EQ(none.find("button_function")->as_string(), "clip");
    EXPECT_EQ(none.find("name")->as_string(), "");
    EXPECT_EQ(stored().buttons[1].button_function, qb::ButtonFunction::Clip);
    EXPECT_EQ(stored().buttons[1].name, "");

    ok("convert_to_clip", R"({"slot":2})");
    const auto slot = stored().buttons[2];
    EXPECT_EQ(slot.button_function, qb::ButtonFunction::Clip);
    EXPECT_EQ(slot.name, "Bed");
    EXPECT_TRUE(slot.file_path);
    EXPECT_FALSE(slot.stop_gang_id);
}

TEST_F(MenuCommands, ConvertToClipRefusesBadArgumentsAndChangesNothing) {
    // Taken before the calls, so that a refused index which still lengthened the slot list would
    // show.
    const std::size_t count = lock()->buttons.size();
    // 100000 is a valid 32-bit number and fails only against the slot list, while -1 below is
    // refused as an argument, with the permitted range in the message.
    EXPECT_EQ(err("convert_to_clip", R"({"slot":100000})"), "button index out of range");
    EXPECT_EQ(err("convert_to_clip", R"({})"), "Missing argument: slot");
    EXPECT_EQ(err("convert_to_clip", R"({"slot":-1})"), "Argument slot must be an integer from 0 to 4294967295");
    EXPECT_EQ(lock()->buttons.size(), count);
    EXPECT_EQ(lock()->buttons[1].button_function, qb::ButtonFunction::StopAll);
}

TEST_F(MenuCommands, EventLearnArmsStopAllAndExistingGangsOnly) {
    struct Case {
        const char* ref;
        const char* error;  // nullptr: accepted
    };
    // "evn:7" shows that lower case and missing zeros still lead to GNG:007. EVN:008 and EVN:100
    // are well formed but have no gang, so they get a different error from "EVN" and "stop", which
    // are not references at all.
    for (const Case& c : {Case{"EVN:000", nullptr}, Case{"evn:7", nullptr}, Case{"EVN:008", "Unsupported event reference"},
                          Case{"EVN:100", "Unsupported event reference"}, Case{"EVN", "Invalid event reference"},
                          Case{"stop", "Invalid event reference"}}) {
        // A slot learn armed before: a refused event leaves it as it was.
        ok("start_midi_learn_button", R"({"slot":0})");
        const std::string args = std::string(R"({"event_ref":")") + c.ref + "\"}";
        if (c.error) {
            EXPECT_EQ(err("start_midi_learn_event", args), c.error) << c.ref;
            EXPECT_EQ(lock()->midi_learn_target, std::optional<std::size_t>(0)) << c.ref;
            EXPECT_FALSE(lock()->midi_learn_event_ref) << c.ref;
        } else {
            ok("start_midi_learn_event", args);
            // The reference is kept as it was typed, "evn:7" included, and arming it disarms the
            // slot: an event and a slot are not armed together.
            EXPECT_EQ(lock()->midi_learn_event_ref, std::optional<std::string>(c.ref)) << c.ref;
            EXPECT_FALSE(lock()->midi_learn_target) << c.ref;
            EXPECT_TRUE(lock()->midi_learn_started_at) << c.ref;
        }
    }
    EXPECT_EQ(err("start_midi_learn_event", R"({})"), "Missing argument: event_ref");
    // 100 characters exceed the limit of 64, and the length error is expected even though the text
    // is no valid reference either.
    EXPECT_EQ(err("start_midi_learn_event", R"({"event_ref":")" + std::string(100, '0') + "\"}"),
              "Argument event_ref is too long (at most 64 characters)");
}

TEST_F(MenuCommands, EventRemovalDropsExactlyThatEventsMappingsInOrderAndSaves) {
    using A = qm::MidiMappingAction;
    // Only m1 and m3 match. m3 is a disabled Cc mapping, so neither the kind nor the enabled flag
    // protects a mapping; m4 stays because the reference is compared exactly, case included.
    lock()->midi_mappings = {
        mapping("m1", qm::MidiMessageKind::NoteOn, 60, A::trigger_event("EVN:000")),
        mapping("m2", qm::MidiMessageKind::NoteOn, 61, A::fire_button(0)),
        mapping("m3", qm::MidiMessageKind::Cc, 7, A::trigger_event("EVN:000"), false),
        mapping("m4", qm::MidiMessageKind::NoteOn, 62, A::trigger_event("evn:000")),
        mapping("m5", qm::MidiMessageKind::NoteOn, 63, A::stop_all()),
    };
    EXPECT_EQ(ok("remove_event_midi_mappings", R"({"event_ref":"EVN:000"})"), Value(std::uint64_t{2}));
    std::vector<std::string> ids;
    // The loop's reference to the member keeps the whole temporary session alive until the loop
    // ends.
    for (const auto& m : stored().midi_mappings) ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"m2", "m4", "m5"}));
    // Nothing left to remove: nothing changes.
    EXPECT_EQ(ok("remove_event_midi_mappings", R"({"event_ref":"EVN:000"})"), Value(std::uint64_t{0}));
    EXPECT_EQ(lock()->midi_mappings.size(), 3u);
}

TEST_F(MenuCommands, QuickMidiStateNamesTheFirstEnabledNoteOnMappingOfTheEvent) {
    using A = qm::MidiMappingAction;
    Value st = ok("get_quick_midi_state", R"({"event_ref":"EVN:000"})");
    EXPECT_EQ(st.find("port_selected")->as_bool(), false);
    EXPECT_TRUE(st.find("bound_label")->is_null());

    lock()->selected_midi_input_port = "Keys";
    // "off" is passed over as disabled and "cc" for its kind, so the third entry gives the label;
    // "second" would fit too but comes later.
    lock()->midi_mappings = {
        mapping("off", qm::MidiMessageKind::NoteOn, 50, A::trigger_event("EVN:000"), false),
        mapping("cc", qm::MidiMessageKind::Cc, 51, A::trigger_event("EVN:000")),
        mapping("first", qm::MidiMessageKind::NoteOn, 60, A::trigger_event("EVN:000")),
        mapping("second", qm::MidiMessageKind::NoteOn, 61, A::trigger_event("EVN:000")),
        mapping("gang", qm::MidiMessageKind::NoteOn, std::nullopt, A::trigger_event("EVN:007")),
    };
    st = ok("get_quick_midi_state", R"({"event_ref":"EVN:000"})");
    EXPECT_EQ(st.find("port_selected")->as_bool(), true);
    // Note 60 is 5 times 12 with remainder 0, and octaves count from -1, hence C4. The two escaped
    // bytes are the middle dot in UTF-8.
    EXPECT_EQ(st.find("bound_label")->as_string(), "C4 \xC2\xB7 60");
    // The mapping without a number is labelled as note 0, which is C in octave -1.
    EXPECT_EQ(ok("get_quick_midi_state", R"({"event_ref":"EVN:007"})").find("bound_label")->as_string(), "C-1 \xC2\xB7 0");
    EXPECT_TRUE(ok("get_quick_midi_state").find("bound_label")->is_null());
}

TEST_F(MenuCommands, CountFilledSlotsCountsWhatClearingWouldRemove) {
    // Three filled slots of the four given; the rest of the loaded project is empty.
    EXPECT_EQ(ok("count_filled_slots"), Value(std::uint64_t{3}));
    // Slot 1 has no file but counts as filled because of its action, so emptying slot 0 leaves
    // slots 1 and 2.
    ok("clear_button", R"({"slot":0})");
    EXPECT_EQ(ok("count_filled_slots"), Value(std::uint64_t{2}));
}

TEST_F(MenuCommands, MediaLibraryDirIsTheTrimmedCustomFolderElseTheDataFoldersLibrary) {
    const std::string data = lock()->data_dir.string();
    EXPECT_EQ(ok("get_media_library_dir").as_string(), (fs::path(data) / "library").string());
    lock()->settings.media_library_dir = "  /srv/media  ";
    EXPECT_EQ(ok("get_media_library_dir").as_string(), "/srv/media");
    // Blanks alone trim to nothing, which counts as no custom folder.
    lock()->settings.media_library_dir = "   ";
    EXPECT_EQ(ok("get_media_library_dir").as_string(), (fs::path(data) / "library").string());
}

class FolderListing : public CommandFixture {
protected:
    void SetUp() override {
        root = dir.path() / "media";
        fs::create_directories(root / "Beds");
        fs::create_directories(root / "ads");
        fs::create_directories(root / ".cache");
        // The names mix upper and lower case, a hidden file and a foreign extension, so that order
        // and filter both show in one listing. Each temporary stream closes at the end of its
        // statement, so the files are complete before launch.
        for (const char* name : {"b.mp3", "A.WAV", "notes.txt", ".hidden.wav", "c.wav"}) std::ofstream(root / name) << "x";
        launch(qb::SessionData{});
    }
    Value list(const std::string& args) { return ok("list_folder", args); }
    // Marks folders with a leading slash and keeps the order of the answer, so one comparison
    // checks kind, name and order together.
    static std::vector<std::string> names(const Value& listing) {
        std::vector<std::string> out;
        for (const auto& e : listing.find("entries")->as_array())
            out.push_back((e.find("folder")->as_bool() ? "/" : "") + e.find("name")->as_string());
        return out;
    }
    fs::path root;
};

TEST_F(FolderListing, ListsReadableFoldersFirstThenFilesOfTheWantedExtensions) {
    const Value l = list(R"({"path":")" + root.string() + R"(","extensions":["wav","mp3"]})");
    // The answer holds the resolved path, so the expected value is resolved as well, in case the
    // temporary folder is reached through a symbolic link.
    EXPECT_EQ(l.find("path")->as_string(), fs::canonical(root).string());
    EXPECT_EQ(l.find("parent")->as_string(), fs::canonical(root).parent_path().string());
    // Sorting ignores case: by bytes "Beds" would come before "ads". The extension "wav" also
    // matches A.WAV, folders pass the filter, and names starting with a dot are left out.
    EXPECT_EQ(names(l), (std::vector<std::string>{"/ads", "/Beds", "A.WAV", "b.mp3", "c.wav"}));
    EXPECT_FALSE(l.find("truncated")->as_bool());
    // No filter: every file; a path with ".." components is resolved.
    EXPECT_EQ(names(list(R"({"path":")" + (root / "Beds" / "..").string() + R"("})")),
              (std::vector<std::string>{"/ads", "/Beds", "A.WAV", "b.mp3", "c.wav", "notes.txt"}));
    // The root is its own parent_path, so null tells the page that there is no way up.
    EXPECT_TRUE(list(R"({"path":"/"})").find("parent")->is_null());
}

TEST_F(FolderListing, StartsAtHomeWithoutAPath) {
    const char* home = std::getenv("HOME");
    // An assertion that ends the test, because a null HOME must not reach fs::canonical.
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(list("{}").find("path")->as_string(), fs::canonical(home).string());
}

TEST_F(FolderListing, LeavesOutFoldersTheUserCannotEnter) {
    // The superuser passes permission checks, so removing the rights below would hide nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "every folder is readable for the superuser";
    fs::permissions(root / "ads", fs::perms::none);
    EXPECT_EQ(names(list(R"({"path":")" + root.string() + R"(","extensions":["txt"]})")),
              (std::vector<std::string>{"/Beds", "notes.txt"}));
    // Asked for directly, the locked folder is an error and not an empty listing.
    EXPECT_EQ(err("list_folder", R"({"path":")" + (root / "ads").string() + R"("})"),
              "Folder cannot be read: " + (root / "ads").string());
    // Gives the owner the rights back so that the tree can be walked and removed again. The checks
    // above are EXPECT, so a mismatch in them still reaches this line.
    fs::permissions(root / "ads", fs::perms::owner_all);
}

TEST_F(FolderListing, RefusesBadPathsAndArguments) {
    // Holds std::string, not const char*, because some cases are joined at run time from the path
    // of c.wav.
    struct Case {
        std::string args;
        std::string error;
    };
    const std::string file = (root / "c.wav").string();
    // The last case is both relative and 5000 bytes long, and the length error is expected, so
    // length is checked before the path has to be absolute.
    for (const Case& c : {Case{R"({"path":"media"})", "Folder path must be absolute"},
                          Case{R"({"path":"/no/such/folder"})", "Folder not found: /no/such/folder"},
                          Case{R"({"path":")" + file + "\"}", "Not a folder: " + file},
                          Case{R"({"path":"/","extensions":["../x"]})",
                               "Argument extensions must hold plain extensions such as \"wav\""},
                          Case{R"({"path":"/","extensions":"wav"})", "Argument extensions must be a list of at most 32 texts"},
                          Case{R"({"path":")" + std::string(5000, 'a') + "\"}", "Argument path is too long for a path (at most 4096 bytes)"}}) {
        EXPECT_EQ(err("list_folder", c.args), c.error) << c.args;
    }
}

}  // namespace
}  // namespace commandtest
