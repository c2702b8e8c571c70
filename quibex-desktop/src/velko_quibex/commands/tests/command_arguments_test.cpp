// Every argument of every registered command is checked before the command acts. The
// arguments are found from the registry itself: each command is called with what it has asked
// for so far until it asks for nothing more, its readers noting each argument's kind, range and
// cap on the argument log. A command added later is covered without touching this file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>

#include "command_fixture.hpp"
#include "velko_quibex/commands/arguments.hpp"
#include "velko_quibex/commands/contract.hpp"
#include "velko_quibex/commands/stems_commands.hpp"

namespace {

using namespace commandtest;
namespace args = velko_quibex::commands::arguments;
namespace fs = std::filesystem;

// HOME and PATH point at empty scratch folders while commands run with made-up arguments, so
// that nothing outside the test's own folder is read, written or started; the separation
// model's manifest is looked for on a loopback port nothing listens on.
class Sandbox {
public:
    explicit Sandbox(const fs::path& root) {
        fs::create_directories(root / "home");
        fs::create_directories(root / "bin");
        keep("HOME", root / "home");
        keep("PATH", root / "bin");
        keep(cmd::kStemManifestEnv, "http://127.0.0.1:1/manifest.json");
    }
    ~Sandbox() {
        for (const auto& [name, old] : saved_) {
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    void keep(const std::string& name, const fs::path& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class CommandArguments : public CommandFixture {
protected:
    void SetUp() override {
        qb::SessionData s = project_with({clip("a.wav", 0.5f, 0.2), clip("b.wav", 0.25f, 0.2)});
        quibex_core::playlist::PlaylistData first;
        first.id = 1;
        first.name = "First";
        s.playlists.push_back(first);
        launch(s);
    }

    // What the show looks like from outside: equal before and after a refused command.
    std::string fingerprint() {
        std::string out;
        for (const char* read : {"get_buttons", "get_session_info", "get_preferences", "get_device_config",
                                 "get_midi_mappings", "get_cart_status", "get_import_copy_mode"}) {
            auto r = registry.call(read, Value::object());
            out += read;
            out += std::holds_alternative<Value>(r) ? std::get<Value>(r).dump() : std::get<cmd::Error>(r).text;
            out += '\n';
        }
        return out;
    }

    // The arguments a command reads, each with an accepted value (contract.hpp).
    std::vector<args::ArgumentRead> discover(const std::string& name) {
        auto found = cmd::contract::discover(registry, name);
        std::vector<args::ArgumentRead> reads;
        if (auto* e = std::get_if<std::string>(&found)) {
            ADD_FAILURE() << *e;
            return reads;
        }
        for (const auto& a : std::get<std::vector<cmd::contract::Argument>>(found)) reads.push_back(a.read);
        return reads;
    }

    Value with(const std::vector<args::ArgumentRead>& reads, const std::string& name, Value v) {
        Value a = Value::object();
        for (const auto& r : reads) a.set(r.name, r.name == name ? v : r.sample);
        return a;
    }

    std::map<std::string, std::vector<args::ArgumentRead>> discover_all() {
        std::map<std::string, std::vector<args::ArgumentRead>> all;
        for (const auto& name : registry.names()) all[name] = discover(name);
        return all;
    }
};

bool in_range(const Value& v, const args::ArgumentRead& r) {
    if (auto u = v.as_u64()) return *u <= r.max;
    if (auto i = v.as_i64()) return *i >= r.min;
    return false;
}

TEST_F(CommandArguments, EveryIntegerArgumentIsCheckedAgainstWhatItBecomes) {
    Sandbox sandbox(dir / "sandbox");
    const auto all = discover_all();
    // The table must have found the commands it is about, optional arguments included.
    ASSERT_TRUE(all.count("set_playlist_mode"));
    auto reads_of = [&](const std::string& command) {
        std::set<std::string> names;
        for (const auto& r : all.at(command)) names.insert(r.name);
        return names;
    };
    EXPECT_TRUE(reads_of("set_button_output_letter").count("output"));
    EXPECT_TRUE(reads_of("set_button_playlist_id").count("playlist_id"));
    // Slots, outputs, pages, playlists, layouts and counts all stay below 2^32; only the
    // project ids, the channel offset and the audit viewer's page mark (an entry number) are
    // 64-bit where they are kept.
    const std::set<std::string> wide = {"project_id", "offset", "before"};
    std::size_t integers = 0;
    const std::vector<std::pair<std::string, Value>> bad = {
        {"2^32", Value(std::uint64_t{1} << 32)},
        {"2^53", Value(std::uint64_t{1} << 53)},
        {"-1", Value(std::int64_t{-1})},
        {"0.5", Value(0.5)},
    };
    std::optional<std::string> before;
    for (const auto& [name, reads] : all) {
        for (const auto& r : reads) {
            if (r.kind != args::ArgKind::Integer) continue;
            ++integers;
            if (!wide.count(r.name)) {
                EXPECT_LE(r.max, std::uint64_t{0xFFFFFFFF}) << name << " " << r.name;
            }
            for (const auto& [label, v] : bad) {
                SCOPED_TRACE(name + " " + r.name + " = " + label);
                const Value a = with(reads, r.name, v);
                if (!before) before = fingerprint();
                auto result = registry.call(name, a);
                if (in_range(v, r)) {
                    // A value the target holds: the command's own rules apply, and may change the show.
                    before.reset();
                    continue;
                }
                const auto* e = std::get_if<cmd::Error>(&result);
                ASSERT_NE(e, nullptr) << "accepted: " << std::get<Value>(result).dump();
                EXPECT_EQ(e->text, "Argument " + r.name + " must be an integer from " + std::to_string(r.min) + " to " +
                                       std::to_string(r.max));
                EXPECT_EQ(fingerprint(), *before);
            }
        }
    }
    EXPECT_GT(integers, 40u);
}

TEST_F(CommandArguments, EveryTextArgumentIsBounded) {
    Sandbox sandbox(dir / "sandbox");
    const auto all = discover_all();
    std::size_t texts = 0;
    for (const auto& [name, reads] : all) {
        for (const auto& r : reads) {
            Value v;
            switch (r.kind) {
                case args::ArgKind::Text:
                case args::ArgKind::Choice: v = Value(std::string(r.cap + 1, 'x')); break;
                case args::ArgKind::Path: v = Value("/" + std::string(r.cap, 'p')); break;
                case args::ArgKind::TextList: {
                    v = Value::array();
                    v.push_back(Value("/" + std::string(r.cap, 'p')));
                    break;
                }
                default: continue;
            }
            ++texts;
            SCOPED_TRACE(name + " " + r.name);
            const std::string before = fingerprint();
            auto result = registry.call(name, with(reads, r.name, v));
            const auto* e = std::get_if<cmd::Error>(&result);
            ASSERT_NE(e, nullptr) << "accepted";
            EXPECT_TRUE(e->text.starts_with("Argument " + r.name + " is too long")) << e->text;
            EXPECT_EQ(fingerprint(), before);
        }
    }
    EXPECT_GT(texts, 30u);
}

// A caller may refuse a command's arguments beyond a few kilobytes without reading them, except
// for the commands that take records or lists: the registry names exactly those.
TEST_F(CommandArguments, OnlyCommandsWithRecordOrListArgumentsTakeLargeArguments) {
    Sandbox sandbox(dir / "sandbox");
    std::size_t large = 0;
    for (const auto& [name, reads] : discover_all()) {
        const bool needs = std::any_of(reads.begin(), reads.end(), [](const args::ArgumentRead& r) {
            return r.kind == args::ArgKind::Record || r.kind == args::ArgKind::TextList;
        });
        EXPECT_EQ(registry.takes_large_arguments(name), needs) << name;
        large += needs;
    }
    // The table found commands of both kinds.
    EXPECT_GT(large, 0u);
    EXPECT_TRUE(registry.contains("paste_button_data"));
}

// A text outside an argument's list is refused with every accepted text named, before the
// command acts: never taken for the setter's default.
TEST_F(CommandArguments, EveryChoiceArgumentRefusesATextOutsideItsList) {
    Sandbox sandbox(dir / "sandbox");
    const auto all = discover_all();
    std::size_t choices = 0;
    for (const auto& [name, reads] : all) {
        for (const auto& r : reads) {
            if (r.kind != args::ArgKind::Choice) continue;
            ++choices;
            SCOPED_TRACE(name + " " + r.name);
            ASSERT_FALSE(r.choices.empty());
            // A near miss, a known text in another letter case, and the empty text.
            std::string upper = r.choices.front();
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            for (const std::string& wrong : {std::string("always"), upper, std::string()}) {
                if (std::find(r.choices.begin(), r.choices.end(), wrong) != r.choices.end()) continue;
                const std::string before = fingerprint();
                auto result = registry.call(name, with(reads, r.name, Value(wrong)));
                const auto* e = std::get_if<cmd::Error>(&result);
                ASSERT_NE(e, nullptr) << "accepted \"" << wrong << "\"";
                EXPECT_TRUE(e->text.starts_with("Argument " + r.name + " must be ")) << e->text;
                EXPECT_TRUE(e->text.ends_with(", not \"" + wrong + "\"")) << e->text;
                for (const auto& c : r.choices) EXPECT_NE(e->text.find('"' + c + '"'), std::string::npos) << e->text;
                EXPECT_EQ(fingerprint(), before);
            }
        }
    }
    EXPECT_GT(choices, 25u);
}

TEST_F(CommandArguments, AnImportCopyModeOutsideTheListIsAnErrorAndChangesNothing) {
    EXPECT_EQ(err("set_import_copy_mode", R"({"mode":"always"})"),
              R"(Argument mode must be "never", "always_copy" or "ask_each_time", not "always")");
    EXPECT_EQ(ok("get_import_copy_mode").as_string(), "ask_each_time");
    ok("set_import_copy_mode", R"({"mode":"always_copy"})");
    EXPECT_EQ(ok("get_import_copy_mode").as_string(), "always_copy");
}

TEST_F(CommandArguments, APlaylistIdPastThirtyTwoBitsDoesNotReachPlaylistOne) {
    const std::string before = fingerprint();
    EXPECT_EQ(err("set_playlist_mode", R"({"playlist_id":4294967297,"mode":"Random"})"),
              "Argument playlist_id must be an integer from 0 to 4294967295");
    EXPECT_EQ(err("set_playlist_replay_action", R"({"playlist_id":4294967297,"action":"Restart"})"),
              "Argument playlist_id must be an integer from 0 to 4294967295");
    EXPECT_EQ(err("set_button_playlist_id", R"({"slot":0,"playlist_id":4294967297})"),
              "Argument playlist_id must be an integer from 0 to 4294967295");
    EXPECT_EQ(fingerprint(), before);
    EXPECT_EQ(lock()->playlists[0].mode, quibex_core::playlist::PlaylistMode::Sequential);
    // A slot number past 32 bits is refused the same way, not taken as a slot far past the end.
    EXPECT_EQ(err("set_button_fades", R"({"slot":4294967296,"fade_in_secs":1,"fade_out_secs":1})"),
              "Argument slot must be an integer from 0 to 4294967295");
    // And inside a list of records: a gang member's slot.
    EXPECT_EQ(err("create_gang", R"({"name":"G","members":[{"button_idx":4294967297,"output_letter":0}]})"),
              "Argument button_idx must be an integer from 0 to 4294967295");
    EXPECT_TRUE(lock()->gangs.empty());
}

TEST_F(CommandArguments, OversizedRequestsAreRefusedWithAClearText) {
    const std::string before = fingerprint();
    EXPECT_EQ(err("get_button_waveform", R"({"slot":0,"bins":1000000000000})"),
              "Argument bins must be an integer from 0 to 65536");
    auto direct = cmd::get_button_waveform(handle, 0, 65537);
    ASSERT_TRUE(std::holds_alternative<cmd::Error>(direct));
    EXPECT_EQ(std::get<cmd::Error>(direct).text, "Too many waveform bins (at most 65536)");
    EXPECT_EQ(ok("get_button_waveform", R"({"slot":0,"bins":64})").as_array().size(), 64u);

    // A name past the caps, whichever way it comes: a slot's record, a gang's name, a slot action.
    const std::string huge(std::size_t{1} << 20, 'n');
    Value data = ok("copy_button_data", R"({"slot":0})");
    data.set("name", Value(huge));
    Value paste = Value::object();
    paste.set("slot", Value(1u));
    paste.set("data", data);
    paste.set("clip_only", Value(false));
    EXPECT_EQ(err("paste_button_data", paste.dump()), "Argument data is too large (at most 1048576 bytes)");
    data.set("name", Value(std::string(1025, 'n')));
    paste.set("data", data);
    EXPECT_EQ(err("paste_button_data", paste.dump()),
              "Argument data: the text of name is too long (at most 1024 characters)");
    Value fire = Value::object();
    fire.set("slot", Value(1u));
    fire.set("gang_id", Value("g1"));
    fire.set("gang_name", Value(huge));
    EXPECT_EQ(err("set_button_action_fire_gang", fire.dump()), "Argument gang_name is too long (at most 1024 characters)");
    Value gang = Value::object();
    gang.set("name", Value(huge));
    gang.set("members", Value::array());
    EXPECT_EQ(err("create_gang", gang.dump()), "Argument name is too long (at most 1024 characters)");
    EXPECT_EQ(fingerprint(), before);
    // Characters, not bytes: 1024 two-byte letters are a name that fits.
    std::string letters;
    for (int i = 0; i < 1024; ++i) letters += "\xc3\xa9";
    fire.set("gang_name", Value(letters));
    ok("set_button_action_fire_gang", fire.dump());
    EXPECT_EQ(lock()->buttons[1].name, "Fire " + letters);

    // A number a float cannot hold would be stored as infinity.
    EXPECT_EQ(err("set_button_fades", R"({"slot":0,"fade_in_secs":1e39,"fade_out_secs":1})"),
              "Argument fade_in_secs is out of range");
}

}  // namespace
