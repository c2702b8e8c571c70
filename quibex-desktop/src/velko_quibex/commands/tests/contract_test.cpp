// The page's command contract is taken from the registry itself: every command, each argument
// its readers take with its type and choices, and the lane a page sends it in. A command that
// reads an argument its readers do not note cannot be described, so the contract never lists
// fewer arguments than a command reads.
#include <gtest/gtest.h>

#include <algorithm>

#include "command_fixture.hpp"
#include "velko_quibex/commands/arguments.hpp"
#include "velko_quibex/commands/contract.hpp"
#include "velko_quibex/commands/program_commands.hpp"
#include "velko_quibex/commands/stems_commands.hpp"

namespace {

using namespace commandtest;
namespace args = velko_quibex::commands::arguments;
namespace contract = velko_quibex::commands::contract;

// The pointer leads into the vector passed in, so it holds only while that vector lives unchanged.
// An unknown name gives nullptr, which is why callers assert on it before they dereference.
const contract::CommandEntry* entry(const std::vector<contract::CommandEntry>& all, const std::string& name) {
    auto it = std::find_if(all.begin(), all.end(), [&](const contract::CommandEntry& e) { return e.name == name; });
    return it == all.end() ? nullptr : &*it;
}

// "name:type" per argument, "?" after an optional one's name, the choices after the type.
std::string signature(const contract::CommandEntry& e) {
    std::string out;
    for (const auto& a : e.arguments) {
        if (!out.empty()) out += ' ';
        // The type is written as the enum's integer: an optional Path argument called path comes
        // out as "path?:" followed by the number of ArgKind::Path. Expected texts therefore have
        // to be built with the same cast.
        out += a.read.name + (a.required ? "" : "?") + ':' + std::to_string(static_cast<int>(a.read.kind));
        // Each choice carries its own leading bar, so an argument without choices ends right after
        // its type number.
        for (const auto& c : a.read.choices) out += '|' + c;
    }
    return out;
}

// Fixture for the tests that describe a full registry: it adds the shell, alert and update
// commands to the show's before launching a one-clip project. Tests that need only a few sample
// commands build their own Registry instead.
class Contract : public CommandFixture {
protected:
    // The separation model's check is one of the commands called: it looks on a loopback port
    // nothing listens on, not on the network.
    void SetUp() override {
        ::setenv(cmd::kStemManifestEnv, "http://127.0.0.1:1/manifest.json", 1);
        cmd::register_shell_commands(registry, {});
        cmd::register_alert_commands(registry, {});
        cmd::register_update_commands(registry, {});
        launch(project_with({clip("a.wav", 0.5f, 0.2)}));
    }
    // The environment belongs to the whole test process, so the variable has to go again or later
    // tests in the same binary would look for the manifest on the loopback port too.
    void TearDown() override { ::unsetenv(cmd::kStemManifestEnv); }
};

TEST_F(Contract, DescribesEveryRegisteredCommandWithTheArgumentsItReads) {
    auto described = contract::describe(registry);
    // describe answers with either the list or an error text. The streamed std::get<std::string>
    // is evaluated only when the assertion fails; on success it would throw, because the variant
    // then holds the list.
    ASSERT_TRUE(std::holds_alternative<std::vector<contract::CommandEntry>>(described)) << std::get<std::string>(described);
    const auto& all = std::get<std::vector<contract::CommandEntry>>(described);
    std::vector<std::string> names;
    for (const auto& e : all) names.push_back(e.name);
    // Comparing the whole vectors checks order and count as well, so a command listed twice, left
    // out or moved fails here.
    EXPECT_EQ(names, registry.names());
    // The program's own commands are listed with the show's.
    for (const char* name : {"app_info", "confirm_close", "get_alerts", "get_update_status"}) {
        ASSERT_NE(entry(all, name), nullptr) << name;
        EXPECT_TRUE(entry(all, name)->arguments.empty()) << name;
    }
    // The numbers come from the enum at run time, so reordering ArgKind does not break the
    // expected signatures below.
    const auto kText = std::to_string(static_cast<int>(args::ArgKind::Text));
    const auto kChoice = std::to_string(static_cast<int>(args::ArgKind::Choice));
    const auto kTextList = std::to_string(static_cast<int>(args::ArgKind::TextList));
    const auto kPath = std::to_string(static_cast<int>(args::ArgKind::Path));
    const struct {
        const char* command;
        std::string arguments;
    } cases[] = {
        // The multi-channel device travels as device_name; the mode is one of two texts.
        {"set_audio_backend", "mode:" + kChoice + "|device_per_output|multi_channel device_name?:" + kText},
        {"set_import_copy_mode", "mode:" + kChoice + "|never|always_copy|ask_each_time"},
        // Looked up only when given: optional, and listed all the same.
        {"list_folder", "path?:" + kPath + " extensions?:" + kTextList},
    };
    for (const auto& c : cases) {
        // ASSERT leaves the test when the command is missing, before the next line would
        // dereference a null pointer.
        ASSERT_NE(entry(all, c.command), nullptr) << c.command;
        // The full signature has to match: one more argument, another order or a changed "?" is a
        // failure, not just a missing name.
        EXPECT_EQ(signature(*entry(all, c.command)), c.arguments) << c.command;
    }
}

// Two ways of touching an argument without a noting reader, each with its own wording: absent
// gives "reads", need gives "asks for". Both errors name the command and the argument, so the
// offending handler can be found from the text alone.
TEST_F(Contract, ACommandThatReadsAnArgumentWithoutNotingItCannotBeDescribed) {
    // A registry of its own keeps these two commands away from the fixture's, which has to stay
    // describable.
    cmd::Registry r;
    args::add_checked(r, "hidden_lookup", cmd::Kind::Quick, [](const Value& a) -> cmd::Result {
        // absent only tells whether the key is there. It says nothing about a type, so there is
        // nothing the contract could list for "secret".
        return Value(args::absent(a, "secret"));
    });
    auto found = contract::discover(r, "hidden_lookup");
    ASSERT_TRUE(std::holds_alternative<std::string>(found));
    EXPECT_EQ(std::get<std::string>(found), "hidden_lookup reads secret without a reader that notes it");

    args::add_checked(r, "hidden_need", cmd::Kind::Quick, [](const Value& a) -> cmd::Result { return args::need(a, "secret"); });
    found = contract::discover(r, "hidden_need");
    ASSERT_TRUE(std::holds_alternative<std::string>(found));
    EXPECT_EQ(std::get<std::string>(found), "hidden_need asks for secret without a reader that notes it");
    // One command that cannot be described turns the answer for the whole registry into an error
    // text; no partial list comes back.
    EXPECT_TRUE(std::holds_alternative<std::string>(contract::describe(r)));
}

TEST(ContractModule, TypesEachArgumentAsThePageMustSendIt) {
    cmd::Registry r;
    // The values read are thrown away, because only the act of reading matters: each reader notes
    // the name, type and choices that the expected TypeScript line is made from.
    args::add_checked(r, "sample", cmd::Kind::Blocking, [](const Value& a) -> cmd::Result {
        (void)args::index_arg(a, "slot");
        (void)args::u64_arg(a, "offset");
        (void)args::opt_text_arg(a, "name");
        (void)args::text_choice_arg(a, "mode", {"a", "b\"c"});
        (void)args::bool_arg(a, "on");
        (void)args::path_list_arg(a, "paths");
        return Value();
    });
    // A handler that reads nothing gets the named type NoArgs instead of an empty object type.
    args::add_checked(r, "nothing", cmd::Kind::Quick, [](const Value&) -> cmd::Result { return Value(); });
    auto described = contract::describe(r);
    ASSERT_TRUE(std::holds_alternative<std::vector<contract::CommandEntry>>(described));
    const std::string ts = contract::typescript(std::get<std::vector<contract::CommandEntry>>(described));
    EXPECT_NE(ts.find(R"(  "nothing": NoArgs;)"), std::string::npos) << ts;
    // Required arguments come first in reading order and optional ones follow: name is read third
    // but printed last. The 64-bit offset also admits bigint, since a JavaScript number is exact
    // only up to 2^53, and the quote inside the choice b"c has to come out escaped.
    EXPECT_NE(ts.find(R"(  "sample": { "slot": number; "offset": number | bigint; "mode": "a" | "b\"c"; "on": boolean; )"
                      R"("paths": readonly string[]; "name"?: string | null; };)"),
              std::string::npos)
        << ts;
    // This search shows only that at least one of the two entries is in the ordered lane, not
    // which one.
    EXPECT_NE(ts.find(R"("lane": "ordered")"), std::string::npos) << ts;
}

// Each kind of command has its own label in both files; a stop command is never called "quick".
TEST(ContractModule, LabelsEveryKindOfCommand) {
    const struct {
        const char* name;
        cmd::Kind kind;
        const char* label;
    } cases[] = {
        {"a_quick_one", cmd::Kind::Quick, "quick"},
        {"a_blocking_one", cmd::Kind::Blocking, "blocking"},
        {"a_long_job", cmd::Kind::LongJob, "long_job"},
        {"a_stop", cmd::Kind::Stop, "stop"},
    };
    for (const auto& c : cases) {
        // With a fresh registry holding a single command, a label found in the output can only
        // come from this case.
        cmd::Registry r;
        args::add_checked(r, c.name, c.kind, [](const Value&) -> cmd::Result { return Value(); });
        auto described = contract::describe(r);
        ASSERT_TRUE(std::holds_alternative<std::vector<contract::CommandEntry>>(described)) << c.name;
        const auto& all = std::get<std::vector<contract::CommandEntry>>(described);
        // The quotes are part of the searched text, giving for example "kind": "stop", so a label
        // that merely contains the word does not match.
        const std::string kind = std::string(R"("kind": ")") + c.label + '"';
        EXPECT_NE(contract::json(all).find(kind), std::string::npos) << c.name << '\n' << contract::json(all);
        EXPECT_NE(contract::typescript(all).find(kind), std::string::npos) << c.name;
    }
    // The page's declaration admits every label the files carry.
    EXPECT_NE(contract::typescript({}).find("readonly kind: 'quick' | 'blocking' | 'long_job' | 'stop';"), std::string::npos);
}

TEST(ContractModule, LanesKeepTheOperatorsControlsAheadOfEdits) {
    // Neither kind nor a name's beginning settles the lane. start_recording and
    // start_recording_monitor are both Blocking, yet one goes Now and the other Ordered;
    // get_editor_preview_status and set_editor_preview_draft are both Quick, yet one goes After
    // and the other Ordered. A new command is therefore worth a row here.
    const struct {
        const char* name;
        cmd::Kind kind;
        contract::Lane lane;
    } cases[] = {
        {"stop_all", cmd::Kind::Blocking, contract::Lane::Now},
        {"stop_all_force_nonblocking", cmd::Kind::Quick, contract::Lane::Now},
        {"stop_button_nonblocking_with_source", cmd::Kind::Quick, contract::Lane::Now},
        {"play_or_stop_nonblocking_with_source", cmd::Kind::Quick, contract::Lane::Now},
        {"trigger_clip_ref_with_source", cmd::Kind::Blocking, contract::Lane::Now},
        {"play_test_tone", cmd::Kind::Quick, contract::Lane::Now},
        {"start_recording", cmd::Kind::Blocking, contract::Lane::Now},
        {"set_page", cmd::Kind::Quick, contract::Lane::Now},
        {"set_lock_out_mode", cmd::Kind::Blocking, contract::Lane::Now},
        {"get_editor_preview_status", cmd::Kind::Quick, contract::Lane::After},
        {"list_projects", cmd::Kind::Blocking, contract::Lane::After},
        {"pick_audio_files", cmd::Kind::Blocking, contract::Lane::After},
        {"import_audio_file", cmd::Kind::LongJob, contract::Lane::After},
        {"set_audio_backend", cmd::Kind::Blocking, contract::Lane::Ordered},
        {"set_editor_preview_draft", cmd::Kind::Quick, contract::Lane::Ordered},
        {"start_recording_monitor", cmd::Kind::Blocking, contract::Lane::Ordered},
        {"save_clip_settings", cmd::Kind::Blocking, contract::Lane::Ordered},
    };
    for (const auto& c : cases) EXPECT_EQ(contract::lane_of(c.name, c.kind), c.lane) << c.name;
}

}  // namespace
