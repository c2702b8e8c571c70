// The audit viewer's window and the two export formats, byte for byte.
#include <thread>
#include <chrono>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>

#include "command_fixture.hpp"
#include "stalled_fifo.hpp"
#include "velko_quibex/commands/audit_commands.hpp"

namespace commandtest {
namespace {

namespace qa = quibex_core::audit;

qa::AuditLogEntry entry(std::uint64_t ts, qa::AuditEventKind kind, std::string source, std::string message) {
    qa::AuditLogEntry e;
    e.timestamp_unix_ms = ts;
    e.kind = kind;
    e.source = std::move(source);
    e.message = std::move(message);
    return e;
}

TEST(AuditExport, TimeOfDayTruncatesHundredthsInUtc) {
    EXPECT_EQ(cmd::audit_time_of_day(0), "00:00:00.00");
    EXPECT_EQ(cmd::audit_time_of_day(999), "00:00:00.99");
    EXPECT_EQ(cmd::audit_time_of_day(250), "00:00:00.25");
    EXPECT_EQ(cmd::audit_time_of_day(86400000ull + 50587250ull), "14:03:07.25");
}

TEST(AuditExport, FormatsByteForByte) {
    EXPECT_EQ(cmd::audit_text({}), "");
    const std::string header =
        "timestamp_unix_ms,time,kind,source,clip_ref,event_ref,button_idx,button_name,cart,playlist_id,gangs,"
        "loop_count,loop_entry_secs,loop_exit_secs,stop_reason,message\n";
    EXPECT_EQ(cmd::audit_csv({}), header);

    auto a = entry(250, qa::AuditEventKind::ClipStart, "ui", "clip started");
    a.clip_ref = "ID:001";
    a.button_idx = 0;
    a.button_name = "Intro";
    auto b = entry(1000, qa::AuditEventKind::LoopPass, "", "a, b\nnext");
    b.button_name = "Say \"hi\"";
    b.gang_names = {"A1", "B,2"};
    b.loop_count = 3;
    b.loop_entry_secs = 2.5f;
    b.stop_reason = "tab\there";
    b.event_ref = "EVT:001";
    auto c = entry(5, qa::AuditEventKind::Error, "", "");
    c.loop_entry_secs = 0.1234f;
    const cmd::AuditLog log{a, b, c};

    EXPECT_EQ(cmd::audit_csv(log),
              header + "250,00:00:00.25,clip_start,ui,ID:001,,0,Intro,,,,,,,,clip started\n" +
                  "1000,00:00:01.00,loop_pass,,,EVT:001,,\"Say \"\"hi\"\"\",,,\"A1|B,2\",3,2.500,,tab\there,\"a, b\nnext\"\n" +
                  "5,00:00:00.00,error,,,,,,,,,,0.123,,,\n");
    EXPECT_EQ(cmd::audit_text(log),
              "ts_ms=250 kind=clip_start source=ui clip_ref=ID:001 button_idx=0 button=Intro message=clip started\n"
              "ts_ms=1000 kind=loop_pass event_ref=EVT:001 button=Say \"hi\" gangs=A1|B,2 loop_count=3 "
              "loop_entry_secs=2.500 stop_reason=tab here message=a, b next\n"
              "ts_ms=5 kind=error loop_entry_secs=0.123\n");
}

// The viewer's question on the stored log of a running show: the entries are appended as the
// engine appends them (rows written by the disk writer) and read back through the command.
class AuditView : public CommandFixture {
protected:
    void SetUp() override {
        launch(project_with({}));
        auto a = entry(1, qa::AuditEventKind::ClipStart, "ui", "clip started");
        a.cart = "A";
        a.button_name = "INTRO";
        auto b = entry(2, qa::AuditEventKind::EventTriggered, "midi", "event fired");
        b.playlist_id = 42;
        b.gang_names = {"Openers"};
        auto c = entry(3, qa::AuditEventKind::ClipStop, " osc ", "clip stopped");
        c.cart = "b";
        auto g = lock();
        // Only these three: the session's own entries go.
        g->db.connection().prepare("DELETE FROM audit_journal WHERE project_id = ?1").bind(1, g->project_id).run();
        g->stored_log_replaced();
        for (const auto& e : {a, b, c}) g->append_audit(e);
    }
    std::vector<std::uint64_t> stamps(const cmd::AuditFilter& f) {
        std::vector<std::uint64_t> out;
        for (const auto& e : cmd::get_audit_log_view(handle, f, std::nullopt, 100).rows) out.push_back(e.timestamp_unix_ms);
        return out;
    }
};

TEST_F(AuditView, FiltersNewestFirst) {
    using V = std::vector<std::uint64_t>;
    struct Case {
        cmd::AuditFilter f;
        V want;
    } cases[] = {
        {{}, V{3, 2, 1}},
        {{"event_triggered", "all", "", ""}, V{2}},
        {{"all", "ui", "", ""}, V{1}},
        {{"all", "osc", "", ""}, V{}},  // exact: the stored source has spaces
        {{"all", "all", " a ", ""}, V{1}},
        {{"all", "all", "B", ""}, V{3}},
        {{"all", "all", "   ", ""}, V{3, 2, 1}},
        {{"all", "all", "", " Intro "}, V{1}},
        {{"all", "all", "", "ui clip"}, V{1}},  // across two fields
        {{"all", "all", "", "42"}, V{2}},
        {{"all", "all", "", "openers"}, V{2}},
        {{"all", "all", "", "i"}, V{3, 2, 1}},
        {{"all", "all", "", "b "}, V{}},  // the cart is not searched
        {{"all", "all", "", "%"}, V{}},   // no pattern language: a percent sign is itself
        {{"clip_stop", "ui", "", ""}, V{}},
        {{"stop_restart", "all", "", ""}, V{}},  // a kind that names none matches nothing
    };
    for (const auto& c : cases)
        EXPECT_EQ(stamps(c.f), c.want) << c.f.kind << "|" << c.f.source << "|" << c.f.cart << "|" << c.f.search;
    const auto v = cmd::get_audit_log_view(handle, {}, std::nullopt, 100);
    EXPECT_EQ(v.sources, (std::vector<std::string>{"midi", "osc", "ui"}));
    EXPECT_EQ(v.total, 3u);
    EXPECT_FALSE(v.next);
    const auto filtered = cmd::get_audit_log_view(handle, {"all", "all", "", "clip"}, std::nullopt, 100);
    EXPECT_EQ(filtered.total, 3u);
    EXPECT_EQ(filtered.matched, 2u);
}

// An entry appended a moment ago is on the first page: the view waits for the disk writer.
TEST_F(AuditView, AnEntryJustAppendedIsShown) {
    handle.lock()->append_audit(entry(99, qa::AuditEventKind::Error, "ui", "just now"));
    const auto v = cmd::get_audit_log_view(handle, {}, std::nullopt, 1);
    ASSERT_EQ(v.rows.size(), 1u);
    EXPECT_EQ(v.rows[0].message, "just now");
    EXPECT_EQ(v.total, 4u);
    ASSERT_TRUE(v.next);
    const auto rest = cmd::get_audit_log_view(handle, {}, *v.next, 10);
    ASSERT_EQ(rest.rows.size(), 3u);
    EXPECT_EQ(rest.rows[0].timestamp_unix_ms, 3u);
}

class AuditCommands : public CommandFixture {};

TEST_F(AuditCommands, ExportWritesTheWholeLogAndReportsAWriteFailure) {
    launch(project_with({}));
    {
        auto g = lock();
        g->db.connection().prepare("DELETE FROM audit_journal WHERE project_id = ?1").bind(1, g->project_id).run();
        g->stored_log_replaced();
        g->append_audit(entry(250, qa::AuditEventKind::ClipStart, "ui", "clip started"));
    }
    const auto path = (dir.path() / "log.txt").string();
    ok("export_audit_log_text", R"({"path":")" + path + R"("})");
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "ts_ms=250 kind=clip_start source=ui message=clip started\n");
    EXPECT_EQ(err("export_audit_log_csv", R"({"path":")" + (dir.path() / "gone/x.csv").string() + R"("})"),
              "No such file or directory");
    // A FIFO named as the target is refused at once, never waited on for a reader.
    testfifo::StalledFifo fifo(dir.path() / "pipe.csv");
    EXPECT_EQ(err("export_audit_log_csv", R"({"path":")" + fifo.string() + R"("})"), "not a regular file");
    EXPECT_FALSE(fifo.had_to_release());
    const Value v = ok("get_audit_log_view", R"({"kind":"clip_start","count":1})");
    EXPECT_EQ(v.find("matched")->as_u64(), 1u);
    EXPECT_EQ(v.find("rows")->as_array()[0].find("message")->as_string(), "clip started");
    EXPECT_TRUE(v.find("next")->is_null());
}

// A log twice as long as the retention ceiling, built in the project's rows in one transaction:
// the viewer's pages, its filters and counts, the export and the retention cut, each against a
// plain query of the same rows. Entry i (1 to kEntries, oldest first) is shape i % 20 with the
// time 1 700 000 000 000 + i. (The audit viewer bench builds a million the same way and times
// them; here the count is kept to what a sanitized build reads in a few seconds.)
class AuditLongLog : public CommandFixture {
protected:
    static constexpr std::int64_t kEntries = 200'000;
    static constexpr int kShapes = 20;

    static qa::AuditLogEntry shape(int k) {
        static const char* const sources[] = {"ui", "midi", "osc", "timecode", " ui "};
        qa::AuditLogEntry e = entry(0, static_cast<qa::AuditEventKind>(k % 8), sources[k % 5], "m" + std::to_string(k));
        if (k % 3 == 0) e.cart = std::string(1, static_cast<char>('a' + k % 4));
        if (k % 4 == 1) e.button_name = "Jingle " + std::to_string(k);
        if (k % 7 == 2) e.gang_names = {"Openers"};
        if (k % 5 == 3) e.playlist_id = static_cast<std::uint32_t>(40 + k);
        return e;
    }
    static qa::AuditLogEntry entry_at(std::int64_t i) {
        qa::AuditLogEntry e = shape(static_cast<int>(i % kShapes));
        e.timestamp_unix_ms = 1'700'000'000'000ull + static_cast<std::uint64_t>(i);
        return e;
    }

    void SetUp() override {
        launch(project_with({}));
        auto g = lock();
        auto& conn = g->db.connection();
        project = g->project_id;
        conn.execute("BEGIN");
        conn.prepare("DELETE FROM audit_journal WHERE project_id = ?1").bind(1, project).run();
        conn.execute("CREATE TEMP TABLE shapes (k INTEGER PRIMARY KEY, entry TEXT, kind TEXT, source TEXT, cart TEXT, search TEXT)");
        for (int k = 0; k < kShapes; ++k) {
            const auto e = shape(k);
            const auto d = quibex_core::database::audit_store::derive(e);
            // Each entry's text is its shape's with the time put in front ({"timestamp_unix_ms":0,...).
            ASSERT_EQ(quibex_json::to_json(e).substr(0, 23), "{\"timestamp_unix_ms\":0,");
            conn.prepare("INSERT INTO shapes VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
                .bind(1, k)
                .bind(2, quibex_json::to_json(e))
                .bind(3, d.kind)
                .bind(4, d.source)
                .bind(5, d.cart)
                .bind(6, d.search)
                .run();
        }
        // Numbered before every other row (as the log of an older file is moved into rows), so
        // that the show's own entries follow them.
        conn.prepare(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
                "INSERT INTO audit_journal (seq, project_id, entry, kind, source, cart, search) "
                "SELECT i - ?2 - 1, ?1, '{\"timestamp_unix_ms\":' || (1700000000000 + i) || substr(s.entry, 23), s.kind, s.source, "
                "s.cart, s.search FROM n JOIN shapes s ON s.k = i % 20")
            .bind(1, project)
            .bind(2, kEntries)
            .run();
        conn.prepare("INSERT OR REPLACE INTO audit_journal_mark (project_id, through_seq) VALUES (?1, ?2)")
            .bind(1, project)
            .bind(2, -kEntries - 1)
            .run();
        conn.execute("DROP TABLE shapes");
        conn.execute("COMMIT");
        g->stored_log_replaced();
    }
    // The entry numbers (1 to kEntries) of the newest `count` entries whose shape is in `shapes`.
    std::vector<std::int64_t> plain_newest(const std::set<int>& shapes, std::size_t count) {
        std::vector<std::int64_t> out;
        for (std::int64_t i = kEntries; i >= 1 && out.size() < count; --i)
            if (shapes.count(static_cast<int>(i % kShapes))) out.push_back(i);
        return out;
    }
    // The shapes a filter passes, by the viewer's rules applied to each shape directly.
    static std::set<int> passing(const cmd::AuditFilter& filter) {
        // The needles as the viewer takes them: trimmed, the cart in capitals, the search in
        // small letters.
        cmd::AuditFilter f = filter;
        auto trim = [](std::string t) {
            while (!t.empty() && t.back() == ' ') t.pop_back();
            while (!t.empty() && t.front() == ' ') t.erase(t.begin());
            return t;
        };
        f.cart = trim(f.cart);
        f.search = trim(f.search);
        for (char& c : f.cart) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (char& c : f.search) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::set<int> out;
        for (int k = 0; k < kShapes; ++k) {
            const auto e = shape(k);
            std::string text = e.source + " " + e.message + " ";
            for (const auto* o : {&e.clip_ref, &e.event_ref, &e.button_name, &e.stop_reason})
                if (*o) text += **o + " ";
            if (e.playlist_id) text += std::to_string(*e.playlist_id) + " ";
            for (const auto& g : e.gang_names) text += g + " ";
            std::string lower = text, cart = e.cart.value_or("");
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            for (char& c : cart) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            const std::string kind(quibex_json::enum_text(e.kind));
            if (f.kind != "all" && f.kind != kind) continue;
            if (f.source != "all" && f.source != e.source) continue;
            if (!f.cart.empty() && (!e.cart || cart.find(f.cart) == std::string::npos)) continue;
            if (!f.search.empty() && lower.find(f.search) == std::string::npos) continue;
            out.insert(k);
        }
        return out;
    }
    static std::size_t plain_count(const std::set<int>& shapes) {
        std::size_t n = 0;
        for (std::int64_t i = 1; i <= kEntries; ++i) n += shapes.count(static_cast<int>(i % kShapes));
        return n;
    }

    std::int64_t project = 0;
};

TEST_F(AuditLongLog, ViewerExportAndRetentionAgreeWithPlainQueries) {
    // The first page, the counts and the sources; then filters, each paged a few pages deep.
    const auto first = cmd::get_audit_log_view(handle, {}, std::nullopt, 200);
    EXPECT_EQ(first.total, static_cast<std::uint64_t>(kEntries));
    EXPECT_EQ(first.matched, first.total);
    EXPECT_EQ(first.sources, (std::vector<std::string>{"midi", "osc", "timecode", "ui"}));
    const cmd::AuditFilter filters[] = {
        {},
        {"clip_stop", "all", "", ""},
        {"all", " ui ", "", ""},
        {"all", "all", "b", ""},
        {"all", "all", "", "jingle 1"},
        {"all", "all", "", "openers"},
        {"all", "all", "", "43"},
        {"loop_pass", "midi", "", "m"},
        {"error", "all", "", "nothing like this"},
    };
    for (const auto& f : filters) {
        const std::string name = f.kind + "|" + f.source + "|" + f.cart + "|" + f.search;
        const auto shapes = passing(f);
        const std::vector<std::int64_t> want = plain_newest(shapes, 3 * 200 + 17);
        std::vector<std::int64_t> got;
        auto page = cmd::get_audit_log_view(handle, f, std::nullopt, 200);
        EXPECT_EQ(page.matched, plain_count(shapes)) << name;
        for (int n = 0; n < 4; ++n) {
            for (const auto& e : page.rows) got.push_back(static_cast<std::int64_t>(e.timestamp_unix_ms - 1'700'000'000'000ull));
            if (!page.next || got.size() >= want.size()) break;
            page = cmd::get_audit_log_view(handle, f, *page.next, n == 2 ? 17 : 200);
        }
        got.resize(std::min(got.size(), want.size()));
        EXPECT_EQ(got, want) << name;
    }

    // The export: every entry, oldest first, each line as the format makes it.
    const auto path = (dir.path() / "long_log.txt").string();
    ok("export_audit_log_text", R"({"path":")" + path + R"("})");
    {
        std::ifstream in(path, std::ios::binary);
        std::string line;
        std::int64_t i = 0;
        std::size_t wrong = 0;
        while (std::getline(in, line)) {
            ++i;
            // Every line is checked for its place; a sample of them whole.
            if (line.rfind("ts_ms=" + std::to_string(1'700'000'000'000ll + i) + " ", 0) != 0) ++wrong;
            if (i % 99'991 == 1) {
                std::string expected;
                cmd::append_audit_text_line(expected, entry_at(i));
                EXPECT_EQ(line + "\n", expected) << i;
            }
        }
        EXPECT_EQ(i, kEntries);
        EXPECT_EQ(wrong, 0u);
    }

    // Retention: the next append starts cutting the log to the newest 100 000 (the ceiling), the
    // new one last; the rest goes in small steps while the writer has nothing else to do.
    static_assert(kEntries > 100'000);
    {
        auto g = lock();
        g->audit_retention_limit = 100'000;
        g->append_audit(entry(1'800'000'000'000, qa::AuditEventKind::Error, "ui", "after the long log"));
    }
    auto cut = cmd::get_audit_log_view(handle, {}, std::nullopt, 2);
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         cut.total > 100'000u && std::chrono::steady_clock::now() < until;
         cut = cmd::get_audit_log_view(handle, {}, std::nullopt, 2))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(cut.total, 100'000u);
    ASSERT_EQ(cut.rows.size(), 2u);
    EXPECT_EQ(cut.rows[0].message, "after the long log");
    EXPECT_EQ(cut.rows[1].timestamp_unix_ms, 1'700'000'000'000ull + kEntries);
    auto g = lock();
    EXPECT_EQ(dbtest::scalar(g->db, "SELECT min(json_extract(entry, '$.timestamp_unix_ms')) FROM audit_journal "
                                    "WHERE project_id = " + std::to_string(project)),
              std::to_string(1'700'000'000'000ll + kEntries - 100'000 + 2));
}

}  // namespace
}  // namespace commandtest
