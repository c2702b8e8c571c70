/*
 * Checks how audit log entries are read from and written to JSON, and how the CSV, sanitising and
 * clock helpers behave. The JSON tests parse text into entries, compare them with entries built in
 * memory, and match written text character by character, so key order and number formatting are
 * pinned too. Failing input goes through read_error, which turns the thrown JsonError into a
 * string that a table can hold.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quibex_core/audit.hpp"

using namespace quibex_core;
using audit::AuditEventKind;
using audit::AuditLogEntry;
using quibex_json::from_json;
using quibex_json::to_json;
using Log = std::vector<AuditLogEntry>;

namespace {

AuditLogEntry entry(std::uint64_t at, AuditEventKind kind) {
    AuditLogEntry e;
    e.timestamp_unix_ms = at;
    e.kind = kind;
    return e;
}

// Input that parses gives "no error", so a case that wrongly succeeds shows up as a plain text
// mismatch. An exception that is not a JsonError is left to reach the test framework.
std::string read_error(std::string_view text) {
    try {
        from_json<Log>(text);
    } catch (const quibex_json::JsonError& e) {
        return e.what();
    }
    return "no error";
}

// Adjacent raw literals join without a separator, so a new key must be added at its exact place in
// the written order.
constexpr const char* kMinimalWritten =
    R"({"timestamp_unix_ms":5,"kind":"error","source":"","message":"","button_idx":null,"clip_ref":null,)"
    R"("button_name":null,"cart":null,"playlist_id":null,"event_ref":null,"gang_names":[],"loop_count":null,)"
    R"("loop_entry_secs":null,"loop_exit_secs":null,"stop_reason":null})";

TEST(AuditLogEntry, MinimalEntryTakesDefaultsAndWritesAllFifteenKeys) {
    Log log = from_json<Log>(R"([{"kind":"error","timestamp_unix_ms":5}])");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], entry(5, AuditEventKind::Error));
    EXPECT_EQ(to_json(log[0]), kMinimalWritten);
    // The array form: a timestamp and a kind, every later field at its default.
    EXPECT_EQ(from_json<Log>(R"([[5,"error"]])"), log);
    EXPECT_EQ(from_json<Log>(R"([[5,{"error":null},"ui"]])")[0].source, "ui");
}

TEST(AuditLogEntry, FullEntryRoundTripsInBothLayouts) {
    // The initialisers are positional and follow the order of the keys expected below. 1.5f and
    // 2.0f have exact binary values, so their text is predictable, and 4294967295 is the largest
    // u32.
    AuditLogEntry e{1700000000123, AuditEventKind::LoopExit, "midi", "Loop \"A\" exited\n", 4, "ID:005", "Bed",
                    "A", 4294967295u, "EVN:000", {"Intro", "Bed"}, 3, 1.5f, 2.0f, "manual"};
    std::string compact = to_json(Log{e});
    EXPECT_EQ(compact,
              R"([{"timestamp_unix_ms":1700000000123,"kind":"loop_exit","source":"midi","message":"Loop \"A\" exited\n",)"
              R"("button_idx":4,"clip_ref":"ID:005","button_name":"Bed","cart":"A","playlist_id":4294967295,)"
              R"("event_ref":"EVN:000","gang_names":["Intro","Bed"],"loop_count":3,"loop_entry_secs":1.5,)"
              R"("loop_exit_secs":2.0,"stop_reason":"manual"}])");
    EXPECT_EQ(from_json<Log>(compact), Log{e});
    EXPECT_EQ(from_json<Log>(to_json(Log{e, e}, quibex_json::Layout::Pretty)), (Log{e, e}));
    EXPECT_EQ(to_json(Log{}), "[]");
}

TEST(AuditLogEntry, EveryKindRoundTrips) {
    const std::pair<AuditEventKind, const char*> kinds[] = {
        {AuditEventKind::SessionStart, "session_start"}, {AuditEventKind::SessionClose, "session_close"},
        {AuditEventKind::ClipStart, "clip_start"},       {AuditEventKind::ClipStop, "clip_stop"},
        {AuditEventKind::LoopPass, "loop_pass"},         {AuditEventKind::LoopExit, "loop_exit"},
        {AuditEventKind::EventTriggered, "event_triggered"}, {AuditEventKind::Error, "error"},
    };
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        // Ties the enumerator's numeric value to its row, so reordering the enum fails here even
        // when the names still match.
        EXPECT_EQ(static_cast<std::size_t>(kinds[i].first), i);
        EXPECT_EQ(to_json(kinds[i].first), std::string("\"") + kinds[i].second + "\"");
        EXPECT_EQ(from_json<AuditEventKind>(to_json(kinds[i].first)), kinds[i].first);
    }
}

TEST(AuditLogEntry, NonFiniteLoopTimesAreWrittenAsNull) {
    AuditLogEntry e = entry(1, AuditEventKind::LoopPass);
    // JSON has no NaN or infinity, so both loop times become null, and the optional fields read
    // that null back as absent.
    e.loop_entry_secs = std::nanf("");
    e.loop_exit_secs = std::numeric_limits<float>::infinity();
    std::string text = to_json(e);
    EXPECT_NE(text.find(R"("loop_entry_secs":null,"loop_exit_secs":null)"), std::string::npos);
    AuditLogEntry back = from_json<AuditLogEntry>(text);
    EXPECT_FALSE(back.loop_entry_secs);
    EXPECT_FALSE(back.loop_exit_secs);
}

TEST(AuditLogEntry, ReaderAcceptsOptionalNullsAndSkipsUnknownKeys) {
    // The unknown keys hold nested arrays and objects, so the reader must skip a whole value to
    // find the next key. The integer 2 is accepted for a float field, and button_idx carries the
    // u64 maximum.
    Log log = from_json<Log>(
        R"([{"timestamp_unix_ms":1,"kind":"clip_stop","cart":null,"extra":{"a":[1,{"b":null}]},"more":[[]],)"
        R"("loop_entry_secs":2,"playlist_id":4294967295,"button_idx":18446744073709551615}])");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FALSE(log[0].cart);
    EXPECT_EQ(log[0].loop_entry_secs, 2.0f);
    EXPECT_EQ(log[0].playlist_id, 4294967295u);
    EXPECT_EQ(log[0].button_idx, std::numeric_limits<std::uint64_t>::max());
}

TEST(AuditLogEntry, ReaderErrorsFailTheWholeList) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Columns point at the last character consumed. A missing field is reported at the closing
    // brace, column 24 in the first case; a duplicate at the end of the second key, column 62,
    // before its value is read; and a bad value at its own last character.
    const Case cases[] = {
        {R"([{"timestamp_unix_ms":1}])", "missing field `kind` at line 1 column 24"},
        {R"([{"kind":"error"}])", "missing field `timestamp_unix_ms` at line 1 column 17"},
        {R"([{}])", "missing field `timestamp_unix_ms` at line 1 column 3"},
        {R"([{"timestamp_unix_ms":1,"kind":"Error"}])",
         "unknown variant `Error`, expected one of `session_start`, `session_close`, `clip_start`, `clip_stop`, "
         "`loop_pass`, `loop_exit`, `event_triggered`, `error` at line 1 column 38"},
        {R"([{"timestamp_unix_ms":1,"kind":"error","gang_names":null}])",
         "invalid type: null, expected a sequence at line 1 column 56"},
        {R"([{"timestamp_unix_ms":1,"kind":"error","source":null}])",
         "invalid type: null, expected a string at line 1 column 52"},
        {R"([{"timestamp_unix_ms":null,"kind":"error"}])", "invalid type: null, expected u64 at line 1 column 26"},
        {R"([{"timestamp_unix_ms":1,"kind":"error","playlist_id":4294967296}])",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 63"},
        {R"([{"timestamp_unix_ms":1,"kind":"error","loop_count":-1}])",
         "invalid value: integer `-1`, expected u32 at line 1 column 54"},
        {R"([{"timestamp_unix_ms":1,"kind":"error","message":"a","message":"b"}])",
         "duplicate field `message` at line 1 column 62"},
        {R"([[1]])", "invalid length 1, expected struct AuditLogEntry with 15 elements at line 1 column 4"},
        {R"([[1,"error","","",null,null,null,null,null,null,[],null,null,null,null,0]])",
         "invalid length 16, expected struct AuditLogEntry with 15 elements at line 1 column 73"},
        {R"([{"timestamp_unix_ms":1,"kind":"error"},{"kind":"error"}])",
         "missing field `timestamp_unix_ms` at line 1 column 56"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(Audit, CsvField) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Comma, double quote, line feed and carriage return force quoting, while tabs and outer
    // spaces do not. A quote inside is doubled, so a lone quote becomes four: two enclosing and
    // two for the character.
    const Case cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"\t", "\t"},
        {"  padded  ", "  padded  "},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"cr\r", "\"cr\r\""},
        {"\"", "\"\"\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(audit::csv_field(c.in), c.out) << c.in;
}

TEST(Audit, Sanitize) {
    EXPECT_EQ(audit::sanitize("a\nb\tc"), "a b c");
    EXPECT_EQ(audit::sanitize("x\r\ny"), "x  y");
    EXPECT_EQ(audit::sanitize(""), "");
    // The explicit length keeps the embedded NUL, which would otherwise end the string after three
    // bytes. The control bytes and the two-byte UTF-8 character pass through unchanged.
    const std::string bytes("\x01\xc3\xa9\0z", 5);
    EXPECT_EQ(audit::sanitize(bytes), bytes);
}

TEST(Audit, NowUnixMsFollowsTheSystemClock) {
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    std::uint64_t now = audit::now_unix_ms();
    auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    // The bounds are inclusive because the three clock readings may fall in the same millisecond.
    EXPECT_GE(now, static_cast<std::uint64_t>(before));
    EXPECT_LE(now, static_cast<std::uint64_t>(after));
}

}  // namespace
