// The audit viewer's window and the two export formats, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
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

class AuditView : public ::testing::Test {
protected:
    cmd::AuditLog log;
    void SetUp() override {
        auto a = entry(1, qa::AuditEventKind::ClipStart, "ui", "clip started");
        a.cart = "A";
        a.button_name = "INTRO";
        auto b = entry(2, qa::AuditEventKind::EventTriggered, "midi", "event fired");
        b.playlist_id = 42;
        b.gang_names = {"Openers"};
        auto c = entry(3, qa::AuditEventKind::ClipStop, " osc ", "clip stopped");
        c.cart = "b";
        log = {a, b, c};
    }
    std::vector<std::uint64_t> stamps(const cmd::AuditFilter& f, std::size_t offset = 0, std::size_t count = 100) {
        std::vector<std::uint64_t> out;
        for (const auto& e : cmd::audit_view(log, f, offset, count).rows) out.push_back(e.timestamp_unix_ms);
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
        {{"clip_stop", "ui", "", ""}, V{}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stamps(c.f), c.want) << c.f.kind << "|" << c.f.source << "|" << c.f.cart << "|" << c.f.search;
    const auto v = cmd::audit_view(log, {}, 0, 100);
    EXPECT_EQ(v.sources, (std::vector<std::string>{"midi", "osc", "ui"}));
    EXPECT_EQ(v.total, 3u);
}

TEST_F(AuditView, WindowsALargeLog) {
    log.clear();
    for (std::uint64_t i = 0; i < 100000; ++i) {
        auto e = entry(i, i % 2 ? qa::AuditEventKind::ClipStart : qa::AuditEventKind::ClipStop, "ui", "m");
        log.push_back(std::move(e));
    }
    const auto v = cmd::audit_view(log, {"clip_start", "all", "", ""}, 10, 5);
    EXPECT_EQ(v.total, 100000u);
    EXPECT_EQ(v.matched, 50000u);
    ASSERT_EQ(v.rows.size(), 5u);
    EXPECT_EQ(v.rows.front().timestamp_unix_ms, 99999u - 20u);
    EXPECT_EQ(v.rows.back().timestamp_unix_ms, 99999u - 28u);
}

class AuditCommands : public CommandFixture {};

TEST_F(AuditCommands, ExportWritesTheWholeLogAndReportsAWriteFailure) {
    launch(project_with({}));
    {
        auto g = lock();
        g->playback_audit_log.clear();
        g->playback_audit_log.push_back(entry(250, qa::AuditEventKind::ClipStart, "ui", "clip started"));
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
}

}  // namespace
}  // namespace commandtest
