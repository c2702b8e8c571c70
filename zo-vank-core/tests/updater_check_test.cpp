// The update check: versions, dates, placeholders, and the feed's answers from a loopback
// HTTPS server, each with its exact result.

#include <gtest/gtest.h>

#include "update_fixtures.hpp"
#include "zo_vank_core/semver.hpp"
#include "zo_vank_core/updater.hpp"

using namespace zo_vank_core;
using namespace update_fixtures;
using updater::UpdateCheckResult;

namespace {

// A text that does not parse is reported with its value, and the get then throws, which ends the
// test.
semver::Version v(const std::string& text) {
    auto r = semver::parse(text);
    EXPECT_TRUE(std::holds_alternative<semver::Version>(r)) << text;
    return std::get<semver::Version>(r);
}

TEST(Semver, OrderPreReleaseThenBuild) {
    struct Case {
        const char* a;
        const char* b;
        int cmp;
    };
    // Numeric parts compare as numbers, so beta.2 comes before beta.11, and they rank below words,
    // so alpha.1 comes before alpha.beta. With an equal start the longer list is higher, and any
    // pre-release is below its release. Build metadata counts here, although the semver standard
    // ignores it for precedence: 0.7.6+2 is above 0.7.6, and +b above +a.
    const Case cases[] = {
        {"0.7.7", "0.7.6", 1},          {"0.7.6", "0.7.6", 0},          {"0.7.5", "0.7.6", -1},
        {"0.7.7-beta.1", "0.7.6", 1},   {"0.7.6-beta.1", "0.7.6", -1},  {"0.7.6+2", "0.7.6", 1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0-rc.1", "1.0.0", -1}, {"0.10.0", "0.9.9", 1},
        {"1.0.0+b", "1.0.0+a", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(semver::compare(v(c.a), v(c.b)), c.cmp) << c.a << " vs " << c.b;
    // Both suffixes survive parsing and printing, in their original order.
    EXPECT_EQ(v("1.0.0-rc.1+build.5").to_string(), "1.0.0-rc.1+build.5");
    // Covers missing and non-numeric parts, leading zeros in a number or a numeric pre-release
    // part, an empty suffix after its sign, and a trailing space.
    for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3 "})
        EXPECT_TRUE(std::holds_alternative<std::string>(semver::parse(bad))) << bad;
}

TEST(PubDate, ShownFormAndErrors) {
    // Both alternatives of the result are strings, so only the index tells them apart: 0 is the
    // shown date, 1 the reason for refusing it.
    EXPECT_EQ(std::get<0>(updater::format_pub_date("2025-03-01T14:05:00Z")), "2025-03-01 14:05:00.0 +00:00:00");
    // The hour loses its leading zero, 04 becoming 4, and the fraction its trailing ones, .250
    // becoming .25. At least one digit stays, which is why a time without a fraction shows .0
    // above. The offset gains a seconds part.
    EXPECT_EQ(std::get<0>(updater::format_pub_date("2025-03-01T04:05:06.250+02:30")), "2025-03-01 4:05:06.25 +02:30:00");
    // A lower-case t is accepted, 2024 is a leap year, and all nine digits of the fraction are
    // kept.
    EXPECT_EQ(std::get<0>(updater::format_pub_date("2024-02-29t23:59:59.000000001-05:00")),
              "2024-02-29 23:59:59.000000001 -05:00:00");
    // A leap day in a common year, no time, no offset, plain words, and a thirteenth month.
    for (const char* bad : {"2025-02-29T00:00:00Z", "2025-03-01", "2025-03-01T14:05:00", "yesterday", "2025-13-01T00:00:00Z"})
        EXPECT_EQ(updater::format_pub_date(bad).index(), 1u) << bad;
}

TEST(Placeholders, EncodedAndPlainFormsReplaced) {
    EXPECT_EQ(updater::fill_placeholders("https://h/feed/{{target}}/{{arch}}/{{current_version}}", v("0.7.6")),
              "https://h/feed/linux/x86_64/0.7.6");
    // %7B%7B and %7D%7D are the encoded braces, and one address may mix both forms. The plus sign
    // of build metadata goes in as %2B, because a bare plus in a query is commonly read as a
    // space.
    EXPECT_EQ(updater::fill_placeholders("https://h/%7B%7Btarget%7D%7D?v={{current_version}}", v("1.0.0+build.5")),
              "https://h/linux?v=1.0.0%2Bbuild.5");
}

// One server and one install folder for every feed case.
class FeedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        server_ = new TlsServer(dir_->path());
        // The program sits two levels down so that a test can link to inst and reach the same
        // program through the link.
        fs::create_directories(dir_->path() / "inst" / "Quibex");
        write_file(dir_->path() / "inst" / "Quibex" / "quibex", "program");
    }
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
    }
    // Handlers and log from the previous test are dropped, which the exact comparisons of
    // requests() rely on.
    void SetUp() override { server_->clear(); }

    updater::UpdaterConfig config(std::vector<std::string> paths) {
        updater::UpdaterConfig c;
        // A path starting with a slash is put on the test server: "/a" becomes its base address
        // plus "/a". Anything else, such as "not a url", is passed on as written.
        for (const auto& p : paths) c.endpoints.push_back(p.rfind("/", 0) == 0 ? server_->base() + p : p);
        // The check hands signature and key on without verifying them, so any text will do here.
        c.pubkey = "unused";
        c.current_version = "0.7.6";
        c.executable = dir_->path() / "inst" / "Quibex" / "quibex";
        c.ca_file = server_->ca_file();
        // Generous bounds: a loaded test machine can take seconds for a TLS handshake. The stall
        // case sets its own tight ones.
        c.limits.connect_timeout = std::chrono::milliseconds(30000);
        c.limits.low_speed_time = std::chrono::seconds(20);
        c.limits.feed_timeout = std::chrono::milliseconds(60000);
        return c;
    }
    void serve(const std::string& path, int status, const std::string& reason, const std::string& body) {
        // Captures copies, since the handler runs on a server thread after this call has returned.
        server_->on(path, [=](const std::string&) { return reply(status, reason, body); });
    }

    static inline TempDir* dir_ = nullptr;
    static inline TlsServer* server_ = nullptr;
};

// Exercises what the check tolerates: a leading v on the version, blank space around the notes and
// an upper-case format. Inside the raw string, \n is a JSON escape and not a line break.
const std::string FLAT =
    R"({"version":"v0.7.7","notes":"\n  Fixed things.\n","pub_date":"2025-03-01T14:05:00Z","url":"https://x/p.tar.gz","signature":"c2ln","format":"APP"})";

TEST_F(FeedTest, DocumentsGiveTheirResults) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> error;  // none: success
        std::optional<std::string> version;  // an update's version; none: no update
    };
    // The root has only the version; address, signature and format come from the entry whose key
    // is PLATFORM_KEY.
    const std::string platforms =
        R"({"version":"0.8.0","platforms":{"linux-x86_64":{"url":"https://x/l.tar.gz","signature":"s","format":"appimage"}}})";
    // The rows also pin the order of the steps. A platforms object is used even when the root has
    // a full set of fields, so a missing entry is an error; but with version 0.7.0 the empty
    // object does no harm, because the comparison with the current version comes first. The field
    // name stands in for version, so giving both counts as a duplicate. In "key twice" the opening
    // part up to the comma takes 19 columns and the second key the next 9, hence column 28.
    const std::vector<Case> cases = {
        {"flat", FLAT, std::nullopt, "0.7.7"},
        {"platforms", platforms, std::nullopt, "0.8.0"},
        {"same version", R"({"version":"0.7.6","url":"u","signature":"s","format":"app"})", std::nullopt, std::nullopt},
        {"older", R"({"version":"0.7.5","url":"u","signature":"s","format":"app"})", std::nullopt, std::nullopt},
        {"pre-release of current", R"({"version":"0.7.6-beta.1","url":"u","signature":"s","format":"app"})", std::nullopt, std::nullopt},
        {"pre-release of next", R"({"version":"0.7.7-beta.1","url":"u","signature":"s","format":"app"})", std::nullopt, "0.7.7-beta.1"},
        {"build metadata", R"({"version":"0.7.6+2","url":"u","signature":"s","format":"app"})", std::nullopt, "0.7.6+2"},
        {"name in place of version", R"({"name":"0.9.0","url":"u","signature":"s","format":"wix"})", std::nullopt, "0.9.0"},
        {"platform missing", R"({"version":"0.8.0","url":"u","signature":"s","format":"app","platforms":{"macos-x86_64":{"url":"u","signature":"s","format":"app"}}})",
         "the platform `linux-x86_64` was not found on the response `platforms` object", std::nullopt},
        {"platform missing but not newer", R"({"version":"0.7.0","platforms":{}})", std::nullopt, std::nullopt},
        {"version and name", R"({"version":"0.8.0","name":"0.8.0","url":"u","signature":"s","format":"app"})",
         "duplicate field `version`", std::nullopt},
        {"key twice", R"({"version":"0.8.0","version":"0.9.0"})", "duplicate field `version` at line 1 column 28", std::nullopt},
        {"no version", R"({"url":"u","signature":"s","format":"app"})", "missing field `version`", std::nullopt},
        {"no url", R"({"version":"0.8.0","signature":"s","format":"app"})", "the `url` field was not set on the updater response", std::nullopt},
        {"no signature", R"({"version":"0.8.0","url":"u","format":"app"})", "the `signature` field was not set on the updater response", std::nullopt},
        {"no format", R"({"version":"0.8.0","url":"u","signature":"s"})", "the `format` field was not set on the updater response", std::nullopt},
        {"zip format", R"({"version":"0.8.0","url":"u","signature":"s","format":"zip"})", updater::UNKNOWN_FORMAT, std::nullopt},
        {"entry without format", R"({"version":"0.8.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})", "missing field `format`", std::nullopt},
        {"bad date", R"({"version":"0.8.0","pub_date":"2025-02-30T00:00:00Z","url":"u","signature":"s","format":"app"})",
         "invalid value for `pub_date`: the 'day' component could not be parsed", std::nullopt},
        {"bad version", R"({"version":"0.8","url":"u","signature":"s","format":"app"})",
         "unexpected end of input while parsing patch version number", std::nullopt},
        {"syntax", "{\"version\":\n  \"0.8.0\",,}", std::nullopt, std::nullopt},
        {"trailing", R"({"version":"0.8.0","url":"u","signature":"s","format":"app"} x)", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row replaces the handler for the same path, so the server and its certificate are
        // reused.
        serve("/feed.json", 200, "OK", c.body);
        const UpdateCheckResult r = updater::check_for_update(config({"/feed.json"}));
        // For these two rows the parser's wording is left open and only a position is required;
        // the error column of the table is not consulted.
        if (std::string(c.name) == "syntax" || std::string(c.name) == "trailing") {
            ASSERT_TRUE(r.error);
            EXPECT_NE(r.error->find(" at line "), std::string::npos) << *r.error;
            continue;
        }
        // Both sides are optional, so this also checks that a row without an expected error
        // produced none.
        EXPECT_EQ(r.error, c.error);
        if (c.version) {
            ASSERT_TRUE(r.update);
            EXPECT_EQ(r.update->version, *c.version);
        } else {
            // Holds for the error rows as well: an error never comes with an update.
            EXPECT_FALSE(r.update);
        }
    }
}

TEST_F(FeedTest, UpdateInfoCarriesTrimmedNotesDateAndEntry) {
    serve("/feed.json", 200, "OK", FLAT);
    const auto r = updater::check_for_update(config({"/feed.json"}));
    ASSERT_TRUE(r.update) << r.error.value_or("");
    // Only the blank space at the ends is removed, here a line break and two spaces before and a
    // line break after.
    EXPECT_EQ(r.update->notes, "Fixed things.");
    EXPECT_EQ(r.update->pub_date, "2025-03-01 14:05:00.0 +00:00:00");
    EXPECT_EQ(r.update->update.download_url, "https://x/p.tar.gz");
    // The folder that holds the program, not the program itself, in its resolved form.
    EXPECT_EQ(r.update->update.bundle_path, fs::canonical(dir_->path() / "inst" / "Quibex"));
    // Notes of nothing but blank space count as absent, as does a date that was not given.
    serve("/feed.json", 200, "OK", R"({"version":"0.8.0","notes":"  \n ","url":"u","signature":"s","format":"app"})");
    const auto blank = updater::check_for_update(config({"/feed.json"}));
    ASSERT_TRUE(blank.update);
    EXPECT_FALSE(blank.update->notes);
    EXPECT_FALSE(blank.update->pub_date);
}

TEST_F(FeedTest, EndpointsAskedInOrder) {
    const std::string good = R"({"version":"0.8.0","url":"u","signature":"s","format":"app"})";
    // 204 ends the check at once: the second endpoint is not asked.
    serve("/a", 204, "No Content", "");
    serve("/b", 200, "OK", good);
    auto r = updater::check_for_update(config({"/a", "/b"}));
    EXPECT_FALSE(r.error);
    EXPECT_FALSE(r.update);
    // The second address never appears in the log, although it had a newer version to offer.
    EXPECT_EQ(server_->requests(), std::vector<std::string>{"/a"});
    // 404, then a description.
    server_->clear();
    // clear() dropped the handlers along with the log, so /b has to be registered again; /missing
    // stays without one and gets 404.
    serve("/b", 200, "OK", good);
    r = updater::check_for_update(config({"/missing", "/b"}));
    ASSERT_TRUE(r.update);
    EXPECT_EQ(r.update->version, "0.8.0");
    // Only non-2xx answers: the fixed text.
    server_->clear();
    r = updater::check_for_update(config({"/x", "/y"}));
    EXPECT_EQ(r.error, std::string(updater::NO_VALID_RELEASE));
    // A closed endpoint, then a 404: the transport failure, in a sentence naming the server.
    r = updater::check_for_update(config({"https://127.0.0.1:1/feed", "/y"}));
    // The later 404 does not displace the earlier failure; two plain 404s would have given the
    // fixed text checked above.
    EXPECT_EQ(r.error, std::string("Could not connect to 127.0.0.1. Check the network connection."));
    // A name that resolves nowhere (the reserved ".invalid" domain) is said so, named.
    r = updater::check_for_update(config({"https://updates.quibex.invalid/feed"}));
    EXPECT_EQ(r.error, std::string("Could not find the server updates.quibex.invalid (its name does not resolve). Check the network "
                                   "connection."));
    // Placeholders reach the server filled in.
    server_->clear();
    // No handler matches, so the check itself fails; only the path that reached the server matters
    // here.
    updater::check_for_update(config({"/feed/{{target}}/{{arch}}/{{current_version}}"}));
    EXPECT_EQ(server_->requests(), std::vector<std::string>{"/feed/linux/x86_64/0.7.6"});
}

TEST_F(FeedTest, ConfigurationErrorsComeFirst) {
    // None of the configurations in this test may lead to a request, which the last line confirms
    // for all of them together.
    auto c = config({});
    EXPECT_EQ(updater::check_for_update(c).error, std::string(updater::NO_ENDPOINTS));
    c = config({"/feed.json"});
    c.current_version = "0.7";
    // The message quotes the configured value and then gives the version parser's own reason.
    EXPECT_EQ(updater::check_for_update(c).error,
              std::string("invalid current_version '0.7': unexpected end of input while parsing patch version number"));
    c = config({"not a url"});
    ASSERT_TRUE(updater::check_for_update(c).error);
    // Only the start is compared, since the rest is the address parser's reason.
    EXPECT_EQ(updater::check_for_update(c).error->rfind("invalid update endpoint 'not a url': ", 0), 0u);
    // A program reached through a symbolic link on its path.
    fs::create_directory_symlink(dir_->path() / "inst", dir_->path() / "linked");
    c = config({"/feed.json"});
    // The same program as before, but one folder on its path is now a link.
    c.executable = dir_->path() / "linked" / "Quibex" / "quibex";
    const auto r = updater::check_for_update(c);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->find("symbolic link"), std::string::npos);
    // The refusal names the path as configured, so the user can recognise it.
    EXPECT_NE(r.error->find(c.executable->string()), std::string::npos);
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(FeedTest, NetworkBounds) {
    // Too large a description, a stalled server, and a certificate nobody vouches for.
    serve("/big", 200, "OK", std::string(4096, ' ') + "{}");
    auto c = config({"/big"});
    // The body is 4096 spaces and "{}", 4098 bytes in all. Leading blank space is valid JSON, so
    // it is the size that fails, well above these 1024 bytes.
    c.limits.feed_max_bytes = 1024;
    EXPECT_EQ(updater::check_for_update(c).error, std::string(updater::FEED_TOO_LARGE));
    server_->on("/stall", [](const std::string&) {
        Reply r = reply(200, "OK", "{\"version\":");
        // The header announces 11 bytes but only 9 are sent, so the client keeps waiting for the
        // last two.
        r.raw = r.raw.substr(0, r.raw.size() - 2);  // the body never completes
        r.stall = std::chrono::milliseconds(120000);
        return r;
    });
    auto tight = config({"/stall"});
    // Either bound may end the transfer: one second of near silence or five seconds in all.
    tight.limits.low_speed_time = std::chrono::seconds(1);
    tight.limits.feed_timeout = std::chrono::milliseconds(5000);
    const auto start = std::chrono::steady_clock::now();
    const auto stalled = updater::check_for_update(tight);
    // Far below the server's stall: the check ends on its own bounds, not when the server lets go.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    // Which of the two bounds trips first is not fixed, so only the presence of an error is
    // required.
    ASSERT_TRUE(stalled.error);
    // The feed itself is a good one, so the certificate is the only thing left to fail.
    serve("/feed.json", 200, "OK", FLAT);
    c = config({"/feed.json"});
    c.ca_file.reset();  // the system's roots do not know the test certificate
    const auto untrusted = updater::check_for_update(c);
    ASSERT_TRUE(untrusted.error);
    EXPECT_EQ(*untrusted.error,
              "The server 127.0.0.1 could not prove who it is (its certificate is not trusted), so nothing was taken from it.");
    // Plain HTTP is refused.
    c = config({"http://127.0.0.1:1/feed.json"});
    // The message is about the address and not about a failed connection, which is what the same
    // port gives over https, so the scheme is judged before anything is dialled.
    const auto plain = updater::check_for_update(c);
    ASSERT_TRUE(plain.error);
    EXPECT_EQ(*plain.error, "The address of 127.0.0.1 is not a secure (https) one; only secure connections are used.");
}

}  // namespace
