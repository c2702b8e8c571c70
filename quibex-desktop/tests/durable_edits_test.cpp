// Edits answered ok are in the database file: the program killed right after an answer keeps
// every edit it acknowledged, of every kind; a save that fails answers the error.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database_fixtures.hpp"
#include "support/full_disk.hpp"
#include "zip_fixtures.hpp"
#include "program_runner.hpp"

namespace fs = std::filesystem;

namespace {

using programtest::bridge_of;
using programtest::Program;
using quibex_json::Value;

class DurableEdits : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() / ("quibex_durable_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_);
        tone_ = home_ / "tone.wav";
        write_tone(tone_);
    }
    void TearDown() override { fs::remove_all(home_); }

    fs::path db() const { return home_ / "Documents" / "Quibex" / "quibex.db"; }

    // Half a second of a mono 16-bit tone.
    static void write_tone(const fs::path& p) {
        const std::uint32_t rate = 44100, frames = rate / 2;
        std::ofstream f(p, std::ios::binary);
        auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
        f.write("RIFF", 4);
        u32(36 + frames * 2);
        f.write("WAVEfmt ", 8);
        u32(16);
        u16(1);
        u16(1);
        u32(rate);
        u32(rate * 2);
        u16(2);
        u16(16);
        f.write("data", 4);
        u32(frames * 2);
        for (std::uint32_t i = 0; i < frames; ++i) u16(static_cast<std::uint16_t>((i % 100) * 300));
    }

    // The first column of the first row, or "<none>": read from a copy of the file with its log
    // (a running program keeps every other process out of the file itself), read/write so that
    // a log left by a kill is taken in.
    std::string value(const std::string& sql) { return value_in(db(), sql); }
    std::string value_in(const fs::path& file, const std::string& sql) {
        std::string out = "<none>";
        if (!fs::exists(file)) return out;
        const dbtest::CommittedCopy copy(file);
        sqlite3* h = nullptr;
        if (sqlite3_open_v2(copy.path().c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(h, 5000);
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
                const auto* t = sqlite3_column_text(st, 0);
                out = t ? reinterpret_cast<const char*>(t) : "<null>";
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(h);
        return out;
    }
    std::string slot_column(int slot, const std::string& column) { return slot_column_in(db(), slot, column); }
    std::string slot_column_in(const fs::path& file, int slot, const std::string& column) {
        return value_in(file, "SELECT " + column + " FROM buttons WHERE slot = " + std::to_string(slot) +
                                  " AND project_id = (SELECT active_project_id FROM meta WHERE id = 1)");
    }

    // The program started again shows `tone` in each of `slots`, and quits cleanly.
    void expect_next_start_shows(const std::string& tone, std::initializer_list<int> slots) {
        Program again(home_, {});
        ASSERT_TRUE(again.wait_for_stderr("[quibex] UI: http://127.0.0.1:", std::chrono::seconds(60))) << again.err();
        const Value shown = programtest::first_snapshot(bridge_of(again.err()), std::chrono::seconds(30));
        const Value* buttons = shown.is_null() ? nullptr : shown.find("buttons");
        ASSERT_TRUE(buttons && buttons->is_array() && buttons->as_array().size() > static_cast<std::size_t>(std::max(slots)))
            << again.err();
        for (int slot : slots) {
            const Value* path = buttons->as_array()[static_cast<std::size_t>(slot)].find("file_path");
            EXPECT_TRUE(path && path->is_string() && path->as_string() == tone) << slot;
        }
        again.signal(SIGTERM);
        EXPECT_EQ(again.wait_exit(std::chrono::seconds(30)), 0) << again.err();
    }

    fs::path home_;
    fs::path tone_;
};

struct Answer {
    bool ok = false;
    std::string error;
};

Answer call(const programtest::BridgeAddress& bridge, const std::string& command, const std::string& args) {
    auto r = testhttp::exchange(bridge.port, "POST", "/bridge/" + command, bridge.auth, args, std::chrono::seconds(30));
    if (!r) return {false, "no answer"};
    const Value v = Value::parse(r->body);
    const Value* ok = v.find("ok");
    const Value* error = v.find("error");
    return {ok && ok->is_bool() && ok->as_bool(), error && error->is_string() ? error->as_string() : r->body};
}

// The result of a command that answered ok; null otherwise.
Value result_of(const programtest::BridgeAddress& bridge, const std::string& command, const std::string& args) {
    auto r = testhttp::exchange(bridge.port, "POST", "/bridge/" + command, bridge.auth, args, std::chrono::seconds(30));
    if (!r) return {};
    const Value v = Value::parse(r->body);
    const Value* ok = v.find("ok");
    const Value* result = v.find("result");
    return ok && ok->is_bool() && ok->as_bool() && result ? *result : Value();
}

// The pages' event stream, read as a page reads it.
class PageEvents {
public:
    // Returns once the stream is open: its first snapshot has come.
    explicit PageEvents(const programtest::BridgeAddress& bridge) : conn_(bridge.port) {
        conn_.send(testhttp::request("GET", "/bridge/events", bridge.port, bridge.auth));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (received_.find("event: snapshot") == std::string::npos && std::chrono::steady_clock::now() < end)
            received_ += conn_.read_some(std::chrono::milliseconds(500));
    }
    // The text of the first notice the page was sent that holds `part`; empty when none came
    // within the limit.
    std::string notice_with(const std::string& part, std::chrono::seconds limit) {
        // One-shot events come as {"name": ..., "payload": ...}.
        const std::string head = "event: event\ndata: ";
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (std::size_t at = received_.find(head); at != std::string::npos; at = received_.find(head, at + 1)) {
                const std::size_t data = at + head.size();
                const std::size_t eol = received_.find('\n', data);
                if (eol == std::string::npos) break;
                const Value v = Value::parse(received_.substr(data, eol - data));
                const Value* name = v.find("name");
                const Value* text = v.find("payload") ? v.find("payload")->find("text") : nullptr;
                if (name && name->is_string() && name->as_string() == "notice" && text && text->is_string() &&
                    text->as_string().find(part) != std::string::npos)
                    return text->as_string();
            }
            if (std::chrono::steady_clock::now() >= end) return {};
            received_ += conn_.read_some(std::chrono::milliseconds(500));
        }
    }

private:
    testhttp::Connection conn_;
    std::string received_;
};

// One edit, and what the file holds once it is in it.
struct Edit {
    std::string command;
    std::string args;
    std::string sql;
    std::string expected;
};

TEST_F(DurableEdits, EveryAcknowledgedEditIsInTheFileAfterAKill) {
    // A round starts the program, makes one edit of every kind (a slot load, the slot menu's
    // fades, live gain, retrigger mode, stop-all protection and Clear, a setting) and kills it
    // the moment the last answer arrives; each round another kind goes last. Every edit
    // answered ok must be in the file. The disk is slow (each batch of the disk writer waits a
    // moment first), so an answer given before the commit would show.
    constexpr int kRounds = 14;
    const char* modes[] = {"restart", "ignore", "pause_resume"};
    int cleared_slot = -1;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Program p(home_, {"QUIBEX_TEST_DISK_DELAY_MS=30"});
        ASSERT_TRUE(p.wait_for_stderr("[quibex] UI: http://127.0.0.1:", std::chrono::seconds(60))) << p.err();
        const auto bridge = bridge_of(p.err());
        const int base = 1 + round * 6;  // slots of this round
        const std::string s = std::to_string(base);
        const float fade = 0.5f * static_cast<float>(round + 1);
        const float gain = 0.25f * static_cast<float>(round % 8 + 1);
        auto slot_sql = [&](int slot, const std::string& column) {
            return "SELECT " + column + " FROM buttons WHERE slot = " + std::to_string(slot) +
                   " AND project_id = (SELECT active_project_id FROM meta WHERE id = 1)";
        };
        if (cleared_slot < 0) {
            // Something for the first round's Clear to take away.
            ASSERT_TRUE(call(bridge, "set_button_fades", R"({"slot":0,"fade_in_secs":2,"fade_out_secs":2})").ok);
            cleared_slot = 0;
        }
        std::vector<Edit> edits = {
            {"load_path_into_button", R"({"slot":)" + s + R"(,"path":")" + tone_.string() + R"("})",
             slot_sql(base, "file_path IS NOT NULL AND name <> ''"), "1"},
            {"set_button_fades",
             R"({"slot":)" + std::to_string(base + 1) + R"(,"fade_in_secs":)" + std::to_string(fade) +
                 R"(,"fade_out_secs":1})",
             slot_sql(base + 1, "fade_in_secs = " + std::to_string(fade)), "1"},
            {"set_active_clip_gain", R"({"slot":)" + std::to_string(base + 2) + R"(,"gain":)" + std::to_string(gain) + "}",
             slot_sql(base + 2, "gain = " + std::to_string(gain)), "1"},
            {"set_button_retrigger_mode",
             R"({"slot":)" + std::to_string(base + 3) + R"(,"mode":")" + modes[round % 3] + R"("})",
             slot_sql(base + 3, "retrigger_mode"), modes[round % 3]},
            {"set_button_protected_from_stop_all", R"({"slot":)" + std::to_string(base + 4) + R"(,"protected":true})",
             slot_sql(base + 4, "protected_from_stop_all"), "1"},
            {"clear_button", R"({"slot":)" + std::to_string(cleared_slot) + "}", slot_sql(cleared_slot, "fade_in_secs = 0"),
             "1"},
            {"set_audit_retention_limit", R"({"limit":)" + std::to_string(1000 + round) + "}",
             "SELECT json_extract(settings_json, '$.audit_retention_limit') FROM global_settings",
             std::to_string(1000 + round)},
        };
        // The next round clears the slot whose fades this one set.
        cleared_slot = base + 1;
        std::rotate(edits.begin(), edits.begin() + (round % edits.size()), edits.end());
        for (const auto& e : edits) {
            const Answer a = call(bridge, e.command, e.args);
            ASSERT_TRUE(a.ok) << e.command << ": " << a.error;
        }
        p.signal(SIGKILL);
        ASSERT_NE(p.wait_exit(std::chrono::seconds(30)), -1);
        for (const auto& e : edits) EXPECT_EQ(value(e.sql), e.expected) << e.command << " " << e.args;
    }
}

// The data folder on a small file system of its own: once it is full, a save fails in the
// middle of its write, as on a real disk.
TEST_F(DurableEdits, ASaveTheFileRefusesAnswersTheErrorAndStopAllStillActs) {
    test_support::FullDisk disk(home_ / "Documents", 16 << 20, "Quibex");
    if (!disk.mounted()) GTEST_SKIP() << "a full disk needs a file system of its own: " << disk.how();
    Program p(home_, {});
    ASSERT_TRUE(p.wait_for_stderr("[quibex] UI: http://127.0.0.1:", std::chrono::seconds(60))) << p.err();
    const auto bridge = bridge_of(p.err());
    ASSERT_TRUE(call(bridge, "set_button_fades", R"({"slot":3,"fade_in_secs":1,"fade_out_secs":1})").ok);

    {
        // No room for any write of the file from now on.
        const auto full = disk.full();
        const Answer refused = call(bridge, "set_button_fades", R"({"slot":3,"fade_in_secs":4,"fade_out_secs":1})");
        EXPECT_FALSE(refused.ok);
        EXPECT_NE(refused.error.find("full"), std::string::npos) << refused.error;
        EXPECT_NE(refused.error.find("The change is kept"), std::string::npos) << refused.error;
        EXPECT_EQ(slot_column(3, "fade_in_secs = 1"), "1");
        // Stop-all is no edit: it answers at once whatever the disk does.
        EXPECT_TRUE(call(bridge, "stop_all", "{}").ok);
    }

    // Once the file takes writes again, the refused edit is in it with the next one.
    const Answer next = call(bridge, "set_button_retrigger_mode", R"({"slot":4,"mode":"restart"})");
    EXPECT_TRUE(next.ok) << next.error;
    EXPECT_EQ(slot_column(3, "fade_in_secs = 4"), "1");
    EXPECT_EQ(slot_column(4, "retrigger_mode"), "restart");
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 0) << p.err();
}

TEST_F(DurableEdits, ARemovedDatabaseIsWrittenBackWithEveryAnsweredEdit) {
    Program p(home_, {});
    ASSERT_TRUE(p.wait_for_stderr("[quibex] UI: http://127.0.0.1:", std::chrono::seconds(60))) << p.err();
    const auto bridge = bridge_of(p.err());
    const std::string tone = tone_.string();
    ASSERT_TRUE(call(bridge, "load_path_into_button", R"({"slot":0,"path":")" + tone + R"("})").ok);
    ASSERT_TRUE(call(bridge, "set_button_fades", R"({"slot":1,"fade_in_secs":2,"fade_out_secs":1})").ok);
    PageEvents page(bridge);

    // The file and its companions are deleted under the running program.
    for (const char* side : {"", "-wal", "-shm"}) fs::remove(db().string() + side);
    for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
             {"load_path_into_button", R"({"slot":2,"path":")" + tone + R"("})"},
             {"set_button_fades", R"({"slot":3,"fade_in_secs":3,"fade_out_secs":1})"}}) {
        const Answer a = call(bridge, command, args);
        EXPECT_TRUE(a.ok) << command << ": " << a.error;
    }
    const std::string told = page.notice_with("was removed", std::chrono::seconds(30));
    EXPECT_NE(told.find(db().string()), std::string::npos) << "the page is told: " << told;
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait_exit(std::chrono::seconds(30)), 0) << p.err();
    EXPECT_NE(p.err().find("written back"), std::string::npos) << p.err();

    EXPECT_EQ(value("SELECT count(*) FROM buttons WHERE project_id = (SELECT active_project_id FROM meta WHERE id = 1)"),
              "100");
    EXPECT_EQ(slot_column(0, "file_path IS NOT NULL"), "1");
    EXPECT_EQ(slot_column(1, "fade_in_secs"), "2.0");
    EXPECT_EQ(slot_column(2, "file_path IS NOT NULL"), "1");
    EXPECT_EQ(slot_column(3, "fade_in_secs"), "3.0");

    // The next start opens the show with every slot.
    expect_next_start_shows(tone, {0, 2});
}

TEST_F(DurableEdits, AReplacedDatabaseIsLeftAsItIsAndTheShowIsSavedBesideIt) {
    Program p(home_, {});
    ASSERT_TRUE(p.wait_for_stderr("[quibex] UI: http://127.0.0.1:", std::chrono::seconds(60))) << p.err();
    const auto bridge = bridge_of(p.err());
    const std::string tone = tone_.string();
    ASSERT_TRUE(call(bridge, "set_button_fades", R"({"slot":0,"fade_in_secs":2,"fade_out_secs":1})").ok);
    // An older copy of the file, as a backup tool makes it.
    const fs::path older = home_ / "older.db";
    dbtest::backup_copy(db(), older);
    ASSERT_TRUE(call(bridge, "set_button_fades", R"({"slot":1,"fade_in_secs":3,"fade_out_secs":1})").ok);
    PageEvents page(bridge);

    // The older copy is renamed over the show's file; two loads and an edit follow.
    fs::rename(older, db());
    const std::string foreign = dbtest::file_bytes(db());
    for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
             {"load_path_into_button", R"({"slot":4,"path":")" + tone + R"("})"},
             {"load_path_into_button", R"({"slot":5,"path":")" + tone + R"("})"},
             {"set_button_fades", R"({"slot":6,"fade_in_secs":4,"fade_out_secs":1})"}}) {
        const Answer a = call(bridge, command, args);
        EXPECT_TRUE(a.ok) << command << ": " << a.error;
    }
    const std::string told = page.notice_with("quibex-recovered-", std::chrono::seconds(30));
    std::vector<fs::path> recovered;
    for (const auto& e : fs::directory_iterator(db().parent_path()))
        if (e.path().filename().string().starts_with("quibex-recovered-") && e.path().extension() == ".db")
            recovered.push_back(e.path());
    ASSERT_EQ(recovered.size(), 1u) << told << p.err();
    EXPECT_NE(told.find(recovered[0].string()), std::string::npos) << "the page names the file: " << told;
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait_exit(std::chrono::seconds(30)), 0) << p.err();
    // Said when it happened, and again as the program quits.
    const std::string err = p.err();
    const std::size_t first = err.find(recovered[0].string());
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_NE(err.find(recovered[0].string(), first + 1), std::string::npos) << err;

    // The file put at the path was never written into.
    EXPECT_EQ(dbtest::file_bytes(db()), foreign);
    EXPECT_EQ(slot_column(1, "fade_in_secs"), "0.0") << "the older copy holds the older show";
    // The copy beside it holds every edit answered.
    EXPECT_EQ(slot_column_in(recovered[0], 0, "fade_in_secs"), "2.0");
    EXPECT_EQ(slot_column_in(recovered[0], 1, "fade_in_secs"), "3.0");
    EXPECT_EQ(slot_column_in(recovered[0], 4, "file_path IS NOT NULL"), "1");
    EXPECT_EQ(slot_column_in(recovered[0], 5, "file_path IS NOT NULL"), "1");
    EXPECT_EQ(slot_column_in(recovered[0], 6, "fade_in_secs"), "4.0");
}

// The file changed where it lies, under the same name and inode (emptied, an older copy of the
// show copied over it, its log emptied), is a replaced file: noticed before the next batch is
// written, never written into again, the show saved beside it with every answered edit and the
// page told. After a kill the next start names the copy.
TEST_F(DurableEdits, AFileChangedInPlaceIsLeftAsItIsAndTheShowIsSavedBesideIt) {
    struct Case {
        const char* name;
        bool keeps_copied_in;  // the file at the path holds what was copied in
        std::function<void(const fs::path& db, const fs::path& older)> change;
    };
    const Case cases[] = {
        {"emptied", false, [](const fs::path& db, const fs::path&) { fs::resize_file(db, 0); }},
        {"an older copy copied over it", true,
         [](const fs::path& db, const fs::path& older) {
             const std::string bytes = dbtest::file_bytes(older);
             std::ofstream out(db, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
             out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
         }},
        {"its log emptied", false, [](const fs::path& db, const fs::path&) { fs::resize_file(db.string() + "-wal", 0); }},
    };
    const std::string tone = tone_.string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(home_))
            if (e.path() != tone_) fs::remove_all(e.path());
        Program p(home_, {});
        ASSERT_TRUE(p.wait_for_stderr("[quibex] UI: http://127.0.0.1:", std::chrono::seconds(60))) << p.err();
        const auto bridge = bridge_of(p.err());
        ASSERT_TRUE(call(bridge, "load_path_into_button", R"({"slot":0,"path":")" + tone + R"("})").ok);
        const fs::path older = home_ / "older.db";
        dbtest::backup_copy(db(), older);
        ASSERT_TRUE(call(bridge, "set_button_fades", R"({"slot":1,"fade_in_secs":2,"fade_out_secs":1})").ok);
        PageEvents page(bridge);

        struct stat before {};
        ASSERT_EQ(::stat(db().c_str(), &before), 0);
        c.change(db(), older);
        const std::string left = dbtest::file_bytes(db());
        std::vector<std::pair<std::string, std::string>> answered;
        for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
                 {"load_path_into_button", R"({"slot":4,"path":")" + tone + R"("})"},
                 {"set_button_fades", R"({"slot":6,"fade_in_secs":4,"fade_out_secs":1})"}}) {
            const Answer a = call(bridge, command, args);
            if (a.ok) answered.emplace_back(command, args);
        }
        const std::string told = page.notice_with("quibex-recovered-", std::chrono::seconds(30));
        EXPECT_FALSE(told.empty()) << "the page was not told\n" << p.err();
        p.signal(SIGKILL);
        ASSERT_NE(p.wait_exit(std::chrono::seconds(30)), -1);

        std::vector<fs::path> recovered;
        for (const auto& e : fs::directory_iterator(db().parent_path()))
            if (e.path().filename().string().starts_with("quibex-recovered-") && e.path().extension() == ".db")
                recovered.push_back(e.path());
        ASSERT_EQ(recovered.size(), 1u) << p.err();
        EXPECT_NE(told.find(recovered[0].string()), std::string::npos) << told;
        // The file at the path was never written into again (the same file: only changed in place).
        struct stat after {};
        ASSERT_EQ(::stat(db().c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_TRUE(dbtest::file_bytes(db()) == left) << "the file changed in place was written into";
        if (c.keeps_copied_in) {
            EXPECT_EQ(slot_column(1, "fade_in_secs"), "0.0") << "the copied-in file holds its own show";
        }
        // Every edit answered is in the copy beside it, those before the change as those after.
        EXPECT_EQ(slot_column_in(recovered[0], 0, "file_path IS NOT NULL"), "1");
        EXPECT_EQ(slot_column_in(recovered[0], 1, "fade_in_secs"), "2.0");
        for (const auto& [command, args] : answered) {
            if (command == "load_path_into_button") EXPECT_EQ(slot_column_in(recovered[0], 4, "file_path IS NOT NULL"), "1");
            else EXPECT_EQ(slot_column_in(recovered[0], 6, "fade_in_secs"), "4.0");
        }

        // The next start opens what lies at the path, and says where the newer show is.
        Program again(home_, {});
        ASSERT_TRUE(again.wait_for_stderr("[quibex] UI: http://127.0.0.1:", std::chrono::seconds(60))) << again.err();
        const Value info = result_of(bridge_of(again.err()), "app_info", "{}");
        const Value* notice = info.find("initial") ? info.find("initial")->find("notice_message") : nullptr;
        ASSERT_TRUE(notice && notice->is_string()) << info.dump();
        EXPECT_NE(notice->as_string().find(recovered[0].string()), std::string::npos) << notice->as_string();
        again.signal(SIGTERM);
        EXPECT_EQ(again.wait_exit(std::chrono::seconds(30)), 0) << again.err();
    }
}

// The log beside the database is the database: removed, or another file renamed over it while
// the program runs, it is noticed (before the next edit is written, and within seconds when no
// edit comes), and every edit answered ok, before the change as after it, survives a kill: in
// the file at the path when the log was removed (the show is written back whole over its own
// file), in the copy beside it that the page names when another log took the path.
TEST_F(DurableEdits, ALogRemovedOrReplacedUnderTheProgramLosesNoAnsweredEdit) {
    struct Case {
        const char* name;
        bool replaced;    // another file at the log's path (else nothing there)
        bool edit_after;  // edits follow the change (else the program is killed without one)
    };
    const Case cases[] = {
        {"removed, then edits", false, true},
        {"removed, no edit after", false, false},
        {"replaced by a copy of itself, then edits", true, true},
        {"replaced by a copy of itself, no edit after", true, false},
    };
    const std::string tone = tone_.string();
    const fs::path log = db().string() + "-wal";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(home_))
            if (e.path() != tone_) fs::remove_all(e.path());
        Program p(home_, {});
        ASSERT_TRUE(p.wait_for_stderr("[quibex] UI: http://127.0.0.1:", std::chrono::seconds(60))) << p.err();
        const auto bridge = bridge_of(p.err());
        PageEvents page(bridge);
        // Answered before the change: in the log, which no checkpoint has folded in yet.
        ASSERT_TRUE(call(bridge, "load_path_into_button", R"({"slot":0,"path":")" + tone + R"("})").ok);
        ASSERT_TRUE(call(bridge, "set_button_fades", R"({"slot":1,"fade_in_secs":2,"fade_out_secs":1})").ok);
        ASSERT_TRUE(fs::exists(log));

        if (c.replaced) {
            // The log as it is now, copied and renamed over its own path: the same bytes, another file.
            const fs::path twin = home_ / "twin-wal";
            fs::copy_file(log, twin);
            fs::rename(twin, log);
        } else {
            fs::remove(log);
        }
        if (c.edit_after) {
            for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
                     {"load_path_into_button", R"({"slot":4,"path":")" + tone + R"("})"},
                     {"set_button_fades", R"({"slot":6,"fade_in_secs":4,"fade_out_secs":1})"}}) {
                const Answer a = call(bridge, command, args);
                ASSERT_TRUE(a.ok) << command << ": " << a.error;
            }
        }
        const std::string told = page.notice_with(c.replaced ? "was replaced by another file" : "was removed",
                                                  std::chrono::seconds(30));
        ASSERT_FALSE(told.empty()) << "the page was not told\n" << p.err();
        EXPECT_NE(told.find(log.string()), std::string::npos) << told;
        p.signal(SIGKILL);
        ASSERT_NE(p.wait_exit(std::chrono::seconds(30)), -1);

        std::vector<fs::path> recovered;
        for (const auto& e : fs::directory_iterator(db().parent_path()))
            if (e.path().filename().string().starts_with("quibex-recovered-") && e.path().extension() == ".db")
                recovered.push_back(e.path());
        fs::path show = db();
        if (c.replaced) {
            ASSERT_EQ(recovered.size(), 1u) << p.err();
            EXPECT_NE(told.find(recovered[0].string()), std::string::npos) << "the page names the copy: " << told;
            show = recovered[0];
        } else {
            EXPECT_TRUE(recovered.empty()) << p.err();
        }
        EXPECT_EQ(slot_column_in(show, 0, "file_path IS NOT NULL"), "1") << p.err();
        EXPECT_EQ(slot_column_in(show, 1, "fade_in_secs"), "2.0") << p.err();
        if (c.edit_after) {
            EXPECT_EQ(slot_column_in(show, 4, "file_path IS NOT NULL"), "1") << p.err();
            EXPECT_EQ(slot_column_in(show, 6, "fade_in_secs"), "4.0") << p.err();
        }
    }
}

// The index file of the log ("-shm" beside the database) removed, cut to nothing or replaced by
// other bytes under the running program: nothing crashes, edits go on being answered, and every
// edit answered ok, before the change as after it, is in the show after a kill. The program
// keeps the log's index in its own memory, so no copy of the show is needed either.
TEST_F(DurableEdits, TheLogsIndexFileRemovedCutOrReplacedNeitherCrashesNorLosesAnAnsweredEdit) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& index)> change;
    };
    const Case cases[] = {
        {"removed", [](const fs::path& index) { fs::remove(index); }},
        {"cut to nothing", [](const fs::path& index) { std::ofstream(index, std::ios::binary | std::ios::trunc).flush(); }},
        {"other bytes written over it where it lies",
         [](const fs::path& index) {
             std::string bytes(64 * 1024, '\0');
             for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
             std::ofstream out(index, std::ios::binary | std::ios::in | std::ios::out);
             if (!out) out.open(index, std::ios::binary | std::ios::out);
             out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
         }},
        {"another file renamed over it",
         [](const fs::path& index) {
             const fs::path twin = index.string() + ".twin";
             std::string bytes(64 * 1024, '\0');
             for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
             dbtest::write_bytes(twin, bytes);
             fs::rename(twin, index);
         }},
    };
    const std::string tone = tone_.string();
    const fs::path index = db().string() + "-shm";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(home_))
            if (e.path() != tone_) fs::remove_all(e.path());
        Program p(home_, {});
        ASSERT_TRUE(p.wait_for_stderr("[quibex] UI: http://127.0.0.1:", std::chrono::seconds(60))) << p.err();
        const auto bridge = bridge_of(p.err());
        ASSERT_TRUE(call(bridge, "load_path_into_button", R"({"slot":0,"path":")" + tone + R"("})").ok);
        ASSERT_TRUE(call(bridge, "set_button_fades", R"({"slot":1,"fade_in_secs":2,"fade_out_secs":1})").ok);

        c.change(index);
        // Each edit reads the log's index before it writes.
        const std::vector<std::pair<std::string, std::string>> after = {
            {"load_path_into_button", R"({"slot":4,"path":")" + tone + R"("})"},
            {"set_button_fades", R"({"slot":6,"fade_in_secs":4,"fade_out_secs":1})"},
            {"set_button_retrigger_mode", R"({"slot":7,"mode":"ignore"})"},
            {"set_button_fades", R"({"slot":8,"fade_in_secs":3,"fade_out_secs":1})"},
        };
        for (const auto& [command, args] : after) {
            const Answer a = call(bridge, command, args);
            ASSERT_TRUE(a.ok) << command << ": " << a.error << "\n" << p.err();
        }
        ASSERT_EQ(p.wait_exit(std::chrono::seconds(0)), -1) << "the program ended\n" << p.err();
        p.signal(SIGKILL);
        ASSERT_EQ(p.wait_exit(std::chrono::seconds(30)), 128 + SIGKILL) << p.err();

        for (const auto& e : fs::directory_iterator(db().parent_path()))
            EXPECT_FALSE(e.path().filename().string().starts_with("quibex-recovered-")) << e.path() << "\n" << p.err();
        EXPECT_EQ(slot_column(0, "file_path IS NOT NULL"), "1") << p.err();
        EXPECT_EQ(slot_column(1, "fade_in_secs"), "2.0") << p.err();
        EXPECT_EQ(slot_column(4, "file_path IS NOT NULL"), "1") << p.err();
        EXPECT_EQ(slot_column(6, "fade_in_secs"), "4.0") << p.err();
        EXPECT_EQ(slot_column(7, "retrigger_mode"), "ignore") << p.err();
        EXPECT_EQ(slot_column(8, "fade_in_secs"), "3.0") << p.err();

        // The next start opens the show with the slots loaded before and after the change.
        expect_next_start_shows(tone, {0, 4});
    }
}

// The program's own Repair Database puts a new file in the database's place: the disk writer
// follows it (no copy is saved beside it, the edits after it land in it), and a change of that
// file from outside is still noticed.
TEST_F(DurableEdits, TheProgramsOwnRepairIsFollowedAndAnOutsideChangeAfterItIsStillNoticed) {
    Program p(home_, {});
    ASSERT_TRUE(p.wait_for_stderr("[quibex] UI: http://127.0.0.1:", std::chrono::seconds(60))) << p.err();
    const auto bridge = bridge_of(p.err());
    const std::string tone = tone_.string();
    ASSERT_TRUE(call(bridge, "load_path_into_button", R"({"slot":0,"path":")" + tone + R"("})").ok);
    ASSERT_TRUE(call(bridge, "set_button_fades", R"({"slot":1,"fade_in_secs":2,"fade_out_secs":1})").ok);
    struct stat before {};
    ASSERT_EQ(::stat(db().c_str(), &before), 0);
    const Answer repaired = call(bridge, "repair_database", "{}");
    ASSERT_TRUE(repaired.ok) << repaired.error;
    struct stat after {};
    ASSERT_EQ(::stat(db().c_str(), &after), 0);
    ASSERT_NE(after.st_ino, before.st_ino) << "the repair puts a new file in place";
    PageEvents page(bridge);

    auto recovered = [&] {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(db().parent_path()))
            if (e.path().filename().string().starts_with("quibex-recovered-") && e.path().extension() == ".db")
                out.push_back(e.path());
        return out;
    };
    // Edits after the repair: answered and in the new file, nothing saved beside it.
    for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
             {"load_path_into_button", R"({"slot":4,"path":")" + tone + R"("})"},
             {"set_button_fades", R"({"slot":5,"fade_in_secs":3,"fade_out_secs":1})"},
             {"set_button_fades", R"({"slot":6,"fade_in_secs":4,"fade_out_secs":1})"}}) {
        const Answer a = call(bridge, command, args);
        EXPECT_TRUE(a.ok) << command << ": " << a.error;
    }
    EXPECT_TRUE(recovered().empty()) << "the repair was taken for a change from outside\n" << p.err();
    EXPECT_EQ(slot_column(0, "file_path IS NOT NULL"), "1");
    EXPECT_EQ(slot_column(1, "fade_in_secs"), "2.0");
    EXPECT_EQ(slot_column(4, "file_path IS NOT NULL"), "1");
    EXPECT_EQ(slot_column(5, "fade_in_secs"), "3.0");
    EXPECT_EQ(slot_column(6, "fade_in_secs"), "4.0");

    // The repaired file cut short from outside: noticed, the show saved beside it.
    fs::resize_file(db(), 0);
    (void)call(bridge, "set_button_fades", R"({"slot":7,"fade_in_secs":5,"fade_out_secs":1})");
    const std::string told = page.notice_with("quibex-recovered-", std::chrono::seconds(30));
    EXPECT_FALSE(told.empty()) << "the page was not told\n" << p.err();
    const auto beside = recovered();
    ASSERT_EQ(beside.size(), 1u) << p.err();
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait_exit(std::chrono::seconds(30)), 0) << p.err();
    EXPECT_EQ(slot_column_in(beside[0], 5, "fade_in_secs"), "3.0");
    EXPECT_EQ(slot_column_in(beside[0], 6, "fade_in_secs"), "4.0");
    EXPECT_EQ(fs::file_size(db()), 0u) << "the file cut short was written into";
}

// A start that finds a copy of the show newer than its database offers it: the copy chosen is
// the database at the next start, the database that lay there (with the edits made after the
// choice) kept under a backup name of its own, and the copy itself left as it is. Only a copy
// the start offered can be chosen.
TEST_F(DurableEdits, ANewerCopyOfferedAtStartIsTheShowAtTheNextStartAndTheDatabaseIsKept) {
    {
        Program p(home_, {});
        ASSERT_TRUE(p.wait_for_stderr("[quibex] UI: http://127.0.0.1:", std::chrono::seconds(60))) << p.err();
        ASSERT_TRUE(call(bridge_of(p.err()), "set_button_fades", R"({"slot":1,"fade_in_secs":2,"fade_out_secs":1})").ok);
        p.signal(SIGTERM);
        ASSERT_EQ(p.wait_exit(std::chrono::seconds(30)), 0) << p.err();
    }
    // A copy of the show with another fade, newer than the database.
    const fs::path copy = db().parent_path() / "quibex-recovered-20991231-235959.db";
    dbtest::backup_copy(db(), copy);
    {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(copy.c_str(), &h), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(h,
                               "UPDATE buttons SET fade_in_secs = 7 WHERE slot = 1 AND project_id = "
                               "(SELECT active_project_id FROM meta WHERE id = 1)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(h);
    }
    const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const char* side : {"", "-wal"})
        if (fs::exists(db().string() + side)) fs::last_write_time(db().string() + side, an_hour_ago);
    const std::string copy_bytes = dbtest::file_bytes(copy);

    {
        Program p(home_, {});
        ASSERT_TRUE(p.wait_for_stderr("[quibex] UI: http://127.0.0.1:", std::chrono::seconds(60))) << p.err();
        const auto bridge = bridge_of(p.err());
        const Value info = result_of(bridge, "app_info", "{}");
        const Value* offered = info.find("initial") ? info.find("initial")->find("newer_copies") : nullptr;
        ASSERT_TRUE(offered && offered->is_array() && offered->as_array().size() == 1) << info.dump();
        EXPECT_EQ(offered->as_array()[0].as_string(), copy.string());
        // A file the start did not offer is refused, and nothing is noted.
        const Answer other = call(bridge, "use_newer_copy", R"({"path":")" + (home_ / "tone.wav").string() + R"("})");
        EXPECT_FALSE(other.ok);
        EXPECT_NE(other.error.find("Not a copy of the show offered"), std::string::npos) << other.error;
        const Answer chosen = call(bridge, "use_newer_copy", R"({"path":")" + copy.string() + R"("})");
        ASSERT_TRUE(chosen.ok) << chosen.error;
        // An edit made after the choice goes into the database, which is kept.
        ASSERT_TRUE(call(bridge, "set_button_fades", R"({"slot":3,"fade_in_secs":5,"fade_out_secs":1})").ok);
        p.signal(SIGTERM);
        ASSERT_EQ(p.wait_exit(std::chrono::seconds(30)), 0) << p.err();
    }

    Program again(home_, {});
    ASSERT_TRUE(again.wait_for_stderr("[quibex] UI: http://127.0.0.1:", std::chrono::seconds(60))) << again.err();
    const Value info = result_of(bridge_of(again.err()), "app_info", "{}");
    const Value* notice = info.find("initial") ? info.find("initial")->find("notice_message") : nullptr;
    ASSERT_TRUE(notice && notice->is_string()) << info.dump();
    EXPECT_NE(notice->as_string().find("is now the database"), std::string::npos) << notice->as_string();
    const Value* offered = info.find("initial")->find("newer_copies");
    EXPECT_TRUE(offered && offered->is_array() && offered->as_array().empty()) << info.dump();
    again.signal(SIGTERM);
    ASSERT_EQ(again.wait_exit(std::chrono::seconds(30)), 0) << again.err();

    // The copy's show is the database's; the copy is as it was.
    EXPECT_EQ(slot_column(1, "fade_in_secs"), "7.0");
    EXPECT_EQ(dbtest::file_bytes(copy), copy_bytes);
    // The database that lay there is kept, with the edit made after the choice.
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(db().parent_path()))
        if (e.path().filename().string().starts_with("quibex.db.bak.") && !e.path().string().ends_with("-wal"))
            kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(notice->as_string().find(kept[0].string()), std::string::npos) << notice->as_string();
    EXPECT_EQ(slot_column_in(kept[0], 1, "fade_in_secs"), "2.0");
    EXPECT_EQ(slot_column_in(kept[0], 3, "fade_in_secs"), "5.0");
}

TEST_F(DurableEdits, ATakeCutOffByAKillIsKeptInItsSlotAtTheNextStart) {
    Program p(home_, {"QUIBEX_TEST_DEVICE_LAYER=microphone"});
    ASSERT_TRUE(p.wait_for_stderr("[quibex] UI: http://127.0.0.1:", std::chrono::seconds(60))) << p.err();
    const auto bridge = bridge_of(p.err());
    ASSERT_TRUE(call(bridge, "set_record_count_in", R"({"on":false})").ok);
    const Answer armed = call(bridge, "start_recording_monitor", R"({"slot":5,"input_device":"Mic"})");
    ASSERT_TRUE(armed.ok) << armed.error;
    ASSERT_TRUE(call(bridge, "start_recording", "{}").ok);
    // Recording: the hidden take grows; the program is killed mid-take.
    const fs::path takes = db().parent_path() / "recorded_audio" / "Default";
    fs::path take;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (take.empty() && std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(takes, ec))
            if (e.path().filename().string().starts_with(".tmp_") && fs::file_size(e.path(), ec) > 44 + 9600)
                take = e.path();
        if (take.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(take.empty()) << p.err();
    p.signal(SIGKILL);
    ASSERT_NE(p.wait_exit(std::chrono::seconds(30)), -1);
    ASSERT_TRUE(fs::exists(take));

    Program again(home_, {});
    ASSERT_TRUE(again.wait_for_stderr("[quibex] UI: http://127.0.0.1:", std::chrono::seconds(60))) << again.err();
    const auto next = bridge_of(again.err());
    EXPECT_FALSE(fs::exists(take));
    const Value shown = programtest::first_snapshot(next, std::chrono::seconds(30));
    const Value* buttons = shown.is_null() ? nullptr : shown.find("buttons");
    ASSERT_TRUE(buttons && buttons->is_array() && buttons->as_array().size() > 5) << again.err();
    const Value* path = buttons->as_array()[5].find("file_path");
    ASSERT_TRUE(path && path->is_string()) << again.err();
    const fs::path kept = path->as_string();
    EXPECT_EQ(kept.parent_path(), takes);
    EXPECT_TRUE(kept.filename().string().starts_with("Recording ")) << kept;
    EXPECT_TRUE(fs::exists(kept));
    // The start-up notice names it.
    const Value info = result_of(next, "app_info", "{}");
    const Value* notice = info.find("initial") ? info.find("initial")->find("notice_message") : nullptr;
    ASSERT_TRUE(notice && notice->is_string()) << info.dump();
    EXPECT_NE(notice->as_string().find(kept.string()), std::string::npos) << notice->as_string();
    // The clean-up does not offer it.
    const Value scan = result_of(next, "scan_media_library", "{}");
    ASSERT_TRUE(scan.find("orphaned_files")) << scan.dump();
    for (const auto& o : scan.find("orphaned_files")->as_array()) {
        EXPECT_NE(o.find("path")->as_string(), kept.string());
        EXPECT_EQ(o.find("path")->as_string().find(".tmp_"), std::string::npos) << o.dump();
    }
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait_exit(std::chrono::seconds(30)), 0) << again.err();
    EXPECT_EQ(slot_column(5, "file_path"), kept.string());
}

// A pack import cut off by a kill leaves its hidden folder and the empty name it reserved: the
// next start removes both, with a line, and nothing else in the folder.
TEST_F(DurableEdits, WhatAnImportCutByAKillLeftIsRemovedAtTheNextStart) {
    const fs::path pack = home_ / "show.qpack";
    zip_fixtures::write_with_large_stored_entry(
        pack.string(), {zip_fixtures::entry("quibex_pack_config.json", R"({"buttons": [], "playlists": []})")},
        "audio/bed.wav", 160);
    const fs::path root = db().parent_path() / "imported_audio";
    const fs::path hidden = root / ".show.importing";
    {
        Program p(home_, {});
        ASSERT_TRUE(p.wait_for_stderr("[quibex] UI: http://127.0.0.1:", std::chrono::seconds(60))) << p.err();
        const auto bridge = bridge_of(p.err());
        // An import kept before this one stays.
        fs::create_directories(root / "earlier");
        std::ofstream(root / "earlier" / "jingle.wav") << "RIFF";
        std::thread importing([&] {
            (void)testhttp::exchange(bridge.port, "POST", "/bridge/import_quibex_pack", bridge.auth,
                                     R"({"path":")" + pack.string() + R"(","target":"new"})",
                                     std::chrono::seconds(5));
        });
        // Killed while the audio is being written into the hidden folder.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool writing = false;
        while (!writing && std::chrono::steady_clock::now() < until) {
            std::error_code ec;
            writing = fs::file_size(hidden / "bed.wav", ec) > 0 && !ec;
            if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        p.signal(SIGKILL);
        ASSERT_NE(p.wait_exit(std::chrono::seconds(30)), -1);
        importing.join();
        ASSERT_TRUE(writing) << p.err();
        ASSERT_TRUE(fs::exists(hidden));
        ASSERT_TRUE(fs::is_empty(root / "show"));
    }
    Program again(home_, {});
    ASSERT_TRUE(again.wait_for_stderr("[quibex] UI: http://127.0.0.1:", std::chrono::seconds(60))) << again.err();
    EXPECT_FALSE(fs::exists(hidden));
    EXPECT_FALSE(fs::exists(root / "show"));
    EXPECT_TRUE(fs::exists(root / "earlier" / "jingle.wav"));
    EXPECT_NE(again.err().find("[quibex] pack: removing " + hidden.string() + ", left by an import that did not finish"),
              std::string::npos)
        << again.err();
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait_exit(std::chrono::seconds(30)), 0) << again.err();
}

}  // namespace
