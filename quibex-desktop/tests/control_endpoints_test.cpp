/*
 * Checks how the web API and OSC ports are settled, from one piece of text up to the pair the
 * program uses. Tables of cases cover the port text parser and the JSON file parser on their own,
 * and the writer is checked by reading its output back. The resolve tests then join these rules on
 * real folders under the temp directory, with a map standing in for the process environment.
 * Failures come back as message strings inside the result, so the tests compare exact texts.
 */
#include "velko_quibex/control_endpoints.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace ce = velko_quibex::control_endpoints;
namespace fs = std::filesystem;

namespace {

struct PortCase {
    const char* value;
    // Holds either the port or the whole error text, so one comparison checks both which outcome
    // occurred and its content.
    std::variant<std::uint16_t, std::string> expected;
};

TEST(ParseValuePort, AcceptsDecimalPortsAndNamesTheVariableInErrors) {
    const char* name = "QUIBEX_WEB_API_PORT";
    // Blank text gives the fallback of 8000, while zero is refused even as "+000". Messages quote
    // the text after trimming, so " 80a " is reported as '80a', but zero is shown without quotes.
    // The literal before 81 is split because a hex escape takes every hex digit that follows:
    // unsplit, \xa0 would swallow the 8 and the 1.
    const std::vector<PortCase> cases = {
        {"8080", std::uint16_t{8080}},
        {"+8080", std::uint16_t{8080}},
        {"  9200  ", std::uint16_t{9200}},
        {"\t00080\n", std::uint16_t{80}},
        {"65535", std::uint16_t{65535}},
        {"", std::uint16_t{8000}},
        {"   ", std::uint16_t{8000}},
        {"\xc2\xa0 \xe3\x80\x80", std::uint16_t{8000}},  // Unicode spaces only: blank
        {"\xc2\xa0" "81\xe2\x80\x83", std::uint16_t{81}},
        {"65536", std::string("Invalid port in QUIBEX_WEB_API_PORT: '65536'")},
        {"80.5", std::string("Invalid port in QUIBEX_WEB_API_PORT: '80.5'")},
        {"-80", std::string("Invalid port in QUIBEX_WEB_API_PORT: '-80'")},
        {"0x50", std::string("Invalid port in QUIBEX_WEB_API_PORT: '0x50'")},
        {" 80a ", std::string("Invalid port in QUIBEX_WEB_API_PORT: '80a'")},
        {"8 0", std::string("Invalid port in QUIBEX_WEB_API_PORT: '8 0'")},
        {"+", std::string("Invalid port in QUIBEX_WEB_API_PORT: '+'")},
        {"-", std::string("Invalid port in QUIBEX_WEB_API_PORT: '-'")},
        {"++80", std::string("Invalid port in QUIBEX_WEB_API_PORT: '++80'")},
        {"99999999999999999999", std::string("Invalid port in QUIBEX_WEB_API_PORT: '99999999999999999999'")},
        {"0", std::string("Invalid port in QUIBEX_WEB_API_PORT: 0")},
        {"+000", std::string("Invalid port in QUIBEX_WEB_API_PORT: 0")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ce::parse_value_port(c.value, name, 8000), c.expected) << "value [" << c.value << "]";
    }
}

struct FileCase {
    const char* text;
    // Empty means the text was refused as a whole; no half-read pair is ever expected.
    std::optional<ce::ControlEndpointsFile> expected;
};

TEST(ParseFile, ObjectOrPairOfIntegersElseInvalidAsAWhole) {
    // Key order is free and unknown keys are skipped, but a missing, repeated or differently cased
    // key spoils the file. In the array form the web API port comes first and there must be
    // exactly two numbers. Zero passes here, unlike in the environment parser.
    const std::vector<FileCase> cases = {
        {R"({"web_api_port": 8100, "osc_port": 9100})", ce::ControlEndpointsFile{8100, 9100}},
        {" [8100, 9100] \n", ce::ControlEndpointsFile{8100, 9100}},
        {R"({"osc_port": 1, "extra": {"x": [1]}, "web_api_port": 0})", ce::ControlEndpointsFile{0, 1}},
        {R"({"web_api_port": 8100})", std::nullopt},
        {R"({"web_api_port": 8100, "osc_port": 9100, "osc_port": 9200})", std::nullopt},
        {R"({"Web_api_port": 8100, "osc_port": 9100})", std::nullopt},
        {R"({"web_api_port": 65536, "osc_port": 9100})", std::nullopt},
        {R"({"web_api_port": -1, "osc_port": 9100})", std::nullopt},
        {R"({"web_api_port": 8100.5, "osc_port": 9100})", std::nullopt},
        {R"({"web_api_port": "8100", "osc_port": 9100})", std::nullopt},
        {"[8100]", std::nullopt},
        {"[8100, 9100, 1]", std::nullopt},
        {R"({"web_api_port": 8100, "osc_port": 9100} x)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ce::parse_file(c.text), c.expected) << c.text;
}

TEST(WriteFile, PrettyObjectReadsBack) {
    const ce::ControlEndpointsFile f{8100, 9100};
    // The text is compared byte for byte: two-space indent, web API port first, no newline at the
    // end.
    EXPECT_EQ(ce::write_file(f), "{\n  \"web_api_port\": 8100,\n  \"osc_port\": 9100\n}");
    EXPECT_EQ(ce::parse_file(ce::write_file(f)), f);
}

// Gives each test its own data and program folders, both empty at the start.
class ResolveTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests running at the same time out of each other's
        // folders.
        root_ = fs::temp_directory_path() / ("quibex_ports_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run that died before TearDown may have left under the same name.
        fs::remove_all(root_);
        data_ = root_ / "data";
        exe_ = root_ / "bin";
        fs::create_directories(data_);
        fs::create_directories(exe_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // The temporary stream closes at the end of the statement, so the text is on disk before
    // resolve reads it. Opening it also empties an existing file, which lets a test replace one.
    void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

    // A name absent from the map reads as unset, which differs from set but empty: with 9100 in
    // the file, an unset QUIBEX_OSC_PORT keeps 9100, while an empty one gives the default 9000.
    ce::PortsResult resolve(std::map<std::string, std::string> env) {
        return ce::resolve(data_, exe_, [env](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        });
    }

    fs::path root_;
    fs::path data_;
    fs::path exe_;
};

TEST_F(ResolveTest, FileValuesAndEnvironmentOverrides) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        const char* file;  // nullptr: no file
        Env env;
        ce::PortsResult expected;
    };
    const char* obj = R"({"web_api_port": 8100, "osc_port": 9100})";
    // Each port is settled separately, then the two are compared, so equal ports are refused
    // whether they came from the file or the environment. When both variables are bad, the web API
    // one is reported.
    const std::vector<Case> cases = {
        {nullptr, {}, ce::Ports{8000, 9000}},
        {obj, {}, ce::Ports{8100, 9100}},
        {obj, {{"QUIBEX_OSC_PORT", "  9200  "}}, ce::Ports{8100, 9200}},
        {obj, {{"QUIBEX_OSC_PORT", ""}}, ce::Ports{8100, 9000}},
        {obj, {{"QUIBEX_WEB_API_PORT", " "}}, ce::Ports{8000, 9100}},
        {R"({"web_api_port": 8100})", {}, ce::Ports{8000, 9000}},
        {"[8100, 9100]", {}, ce::Ports{8100, 9100}},
        {"not json", {{"QUIBEX_WEB_API_PORT", "+8080"}}, ce::Ports{8080, 9000}},
        {nullptr, {{"QUIBEX_WEB_API_PORT", "9000"}, {"QUIBEX_OSC_PORT", "9000"}},
         std::string("Web API and OSC must use different ports (both were 9000)")},
        {R"({"web_api_port": 9000, "osc_port": 9000})", {}, std::string("Web API and OSC must use different ports (both were 9000)")},
        // The file's zero is taken as it is; only the environment's is refused.
        {R"({"web_api_port": 0, "osc_port": 9100})", {}, ce::Ports{0, 9100}},
        {nullptr, {{"QUIBEX_WEB_API_PORT", "x"}, {"QUIBEX_OSC_PORT", "y"}},
         std::string("Invalid port in QUIBEX_WEB_API_PORT: 'x'")},
        {nullptr, {{"QUIBEX_OSC_PORT", "0"}}, std::string("Invalid port in QUIBEX_OSC_PORT: 0")},
    };
    for (const auto& c : cases) {
        // Without this, a case with no file would read the one left by the case before it.
        // Removing a file that isn't there is no error.
        fs::remove(data_ / ce::FILE_NAME);
        if (c.file) write(data_ / ce::FILE_NAME, c.file);
        EXPECT_EQ(resolve(c.env), c.expected) << (c.file ? c.file : "(no file)");
    }
}

TEST_F(ResolveTest, FileBesideTheProgramSeedsTheDataFolderOnce) {
    write(exe_ / ce::FILE_NAME, R"({"web_api_port": 8300, "osc_port": 9300})");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(resolve({}), (ce::PortsResult{ce::Ports{8300, 9300}}));
    ASSERT_TRUE(fs::exists(data_ / ce::FILE_NAME));
    // The data folder's own file wins from then on.
    write(exe_ / ce::FILE_NAME, R"({"web_api_port": 8400, "osc_port": 9400})");
    // Still 8300 although the program's folder now says 8400: the copy made by the first call is
    // read and not replaced.
    EXPECT_EQ(resolve({}), (ce::PortsResult{ce::Ports{8300, 9300}}));
}

TEST(ErrorLines, TwoLinesInOrder) {
    EXPECT_EQ(ce::error_lines("Invalid port in QUIBEX_OSC_PORT: 0"),
              "[quibex] control endpoint configuration error: Invalid port in QUIBEX_OSC_PORT: 0\n"
              "[quibex] set QUIBEX_WEB_API_PORT and QUIBEX_OSC_PORT to different valid ports\n");
}

}  // namespace
