// The program itself, started headless with an empty HOME.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "database_fixtures.hpp"
#include "program_runner.hpp"

namespace fs = std::filesystem;

namespace {

using programtest::bridge_of;
using programtest::BridgeAddress;
using programtest::Program;

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() / ("quibex_prog_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_);
    }
    void TearDown() override { fs::remove_all(home_); }

    fs::path db() const { return home_ / "Documents" / "Quibex" / "quibex.db"; }

    // Rows of a one-column query, read from a copy of the file with its log: a running program
    // keeps every other process out of the file itself.
    std::vector<std::string> query(const std::string& sql) {
        std::vector<std::string> out;
        if (!fs::exists(db())) return out;
        const dbtest::CommittedCopy copy(db());
        sqlite3* h = nullptr;
        if (sqlite3_open_v2(copy.path().c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(h);
            return out;
        }
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                const auto* t = sqlite3_column_text(st, 0);
                out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
            }
        }
        sqlite3_finalize(st);
        sqlite3_close(h);
        return out;
    }

    // Entries of a kind in every project's stored log (its rows, and the column of the older form).
    std::size_t entries_of_kind(const std::string& kind) {
        const std::string needle = "\"kind\":\"" + kind + "\"";
        std::size_t n = 0;
        std::vector<std::string> texts = query("SELECT playback_audit_log FROM projects");
        for (auto& row : query("SELECT entry FROM audit_journal")) texts.push_back(std::move(row));
        for (const auto& log : texts) {
            for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
        }
        return n;
    }
    std::size_t session_close_entries() { return entries_of_kind("session_close"); }

    fs::path home_;
};

TEST_F(ProgramTest, EmptyHomeCreatesTheDatabaseAndServesTheUi) {
    Program p(home_, {});
    ASSERT_TRUE(p.wait_for_stderr("[quibex] UI: http://127.0.0.1:", std::chrono::seconds(60))) << p.err();
    EXPECT_TRUE(fs::exists(db()));
    EXPECT_EQ(query("SELECT name FROM projects"), (std::vector<std::string>{"Default"}));
    // Without a window the window's libraries are never loaded: the toolkit and its web view
    // are large, and a process whose memory a real-time sound server locks would hold them all.
    std::ifstream maps("/proc/" + std::to_string(p.pid()) + "/maps");
    std::string line;
    std::size_t lines = 0;
    while (std::getline(maps, line)) {
        ++lines;
        for (const char* library : {"libwebkit2gtk", "libjavascriptcoregtk", "libgtk-3", "quibex-window"})
            EXPECT_EQ(line.find(library), std::string::npos) << line;
    }
    EXPECT_GT(lines, 0u);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 0) << p.err();
}

// A display is named but cannot be reached: the window cannot be shown, and the program runs
// as without a display, its UI served for a browser.
TEST_F(ProgramTest, AWindowThatCannotReachItsDisplayFallsBackToRunningWithoutIt) {
    Program p(home_, {"QUIBEX_HEADLESS=0", "DISPLAY=:59999", "XDG_RUNTIME_DIR=" + home_.string()});
    ASSERT_TRUE(p.wait_for_stderr("[quibex] UI: http://127.0.0.1:", std::chrono::seconds(60))) << p.err();
    EXPECT_NE(p.err().find("[quibex] the window cannot be shown (its display cannot be opened); running without it"),
              std::string::npos)
        << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 0) << p.err();
}

TEST_F(ProgramTest, TheBridgeCarriesTheLiveSnapshotAndTheAlerts) {
    using quibex_json::Value;
    Program p(home_, {});
    ASSERT_TRUE(p.wait_for_stderr("[quibex] UI: http://127.0.0.1:", std::chrono::seconds(60))) << p.err();
    const auto [port, auth] = bridge_of(p.err());

    // The engine pass's first snapshot reaches a new connection at once, with every part the
    // views show live.
    const Value snap = programtest::first_snapshot({port, auth}, std::chrono::seconds(10));
    ASSERT_TRUE(snap.is_object());
    for (const char* key : {"cart_statuses", "active_carts", "buttons", "session_info", "lock_out_mode", "output_levels",
                            "output_views", "recording_status", "recording_error", "pending_save_error",
                            "pending_midi_rebind"})
        EXPECT_NE(snap.find(key), nullptr) << key;
    EXPECT_EQ(snap.find("output_views")->as_array().size(), snap.find("output_levels")->as_array().size());
    EXPECT_EQ(snap.find("pending_midi_rebind")->dump(), "null");

    // No alert is raised for a project whose media are all present.
    auto alerts = testhttp::exchange(port, "POST", "/bridge/get_alerts", auth, "{}");
    ASSERT_TRUE(alerts);
    EXPECT_EQ(alerts->body, R"({"ok":true,"result":{"patch_mode_alert_slot":null,"show_missing_media_alert":false}})");

    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 0) << p.err();
}

TEST_F(ProgramTest, AProjectMissingMediaRaisesTheMissingMediaAlert) {
    {
        Program first(home_, {});
        ASSERT_TRUE(first.wait_for_stderr("[quibex] UI: http://127.0.0.1:", std::chrono::seconds(60))) << first.err();
        first.signal(SIGTERM);
        ASSERT_EQ(first.wait_exit(std::chrono::seconds(30)), 0) << first.err();
    }
    // The active project's first slot plays a file that is not there.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &h), SQLITE_OK);
    char* failure = nullptr;
    const int rc = sqlite3_exec(h,
                                "DELETE FROM buttons WHERE slot = 0;"
                                "INSERT INTO buttons(project_id, slot, file_path, name) "
                                "SELECT id, 0, '/nonexistent/quibex/gone.wav', 'Gone' FROM projects;",
                                nullptr, nullptr, &failure);
    EXPECT_EQ(rc, SQLITE_OK) << (failure ? failure : "");
    sqlite3_free(failure);
    sqlite3_close(h);

    Program p(home_, {});
    ASSERT_TRUE(p.wait_for_stderr("[quibex] UI: http://127.0.0.1:", std::chrono::seconds(60))) << p.err();
    const auto [port, auth] = bridge_of(p.err());
    const std::string raised = R"({"ok":true,"result":{"patch_mode_alert_slot":null,"show_missing_media_alert":true}})";
    std::string body;
    // The check runs every half second; wait for its answer, within a generous bound.
    for (int i = 0; i < 300 && body != raised; ++i) {
        if (auto r = testhttp::exchange(port, "POST", "/bridge/get_alerts", auth, "{}")) body = r->body;
        if (body != raised) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(body, raised);
    // The alert's close is the operator's: the program then holds it closed.
    ASSERT_TRUE(testhttp::exchange(port, "POST", "/bridge/close_missing_media_alert", auth, "{}"));
    auto after = testhttp::exchange(port, "POST", "/bridge/get_alerts", auth, "{}");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, R"({"ok":true,"result":{"patch_mode_alert_slot":null,"show_missing_media_alert":false}})");
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 0) << p.err();
}

TEST_F(ProgramTest, InterruptsFinaliseOnceAndTheProcessEnds) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        Program p(home_, {});
        ASSERT_TRUE(p.wait_for_stderr("[quibex] UI: ", std::chrono::seconds(60))) << p.err();
        const std::size_t before = session_close_entries();
        p.signal(sig);
        p.signal(sig);
        EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 0) << p.err();
        // The write-ahead log was checkpointed into the database.
        EXPECT_EQ(fs::exists(home_ / "Documents/Quibex/quibex.db-wal") ? fs::file_size(home_ / "Documents/Quibex/quibex.db-wal") : 0u, 0u);
        EXPECT_EQ(session_close_entries(), before + 1);
    }
}

// A listener thread that fails is reported and started again on its port after a pause, and the
// rest of the program never stops.
TEST_F(ProgramTest, AFailingListenerIsStartedAgainAndTheShowRunsOn) {
    Program p(home_, {"QUIBEX_TEST_WORKER_FAULT=quibex-web-api,quibex-osc,quibex-ltc,quibex-mtc,quibex-midi-trigger"});
    const std::string web_line = "[quibex-web-api] listening on http://";
    const std::string osc_line = "[quibex-osc] listening on udp://";
    const int web = p.listening_port(web_line, std::chrono::seconds(60));
    const int osc = p.listening_port(osc_line, std::chrono::seconds(60));
    ASSERT_GT(web, 0) << p.err();
    ASSERT_GT(osc, 0) << p.err();
    // The OSC listener fails on the first datagram it receives.
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(osc));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char datagram[] = "/quibex/stop_all\0\0\0";
    ::sendto(udp, datagram, sizeof datagram - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(udp);

    for (const char* thread : {"quibex-web-api", "quibex-osc", "quibex-ltc", "quibex-mtc", "quibex-midi-trigger"}) {
        const std::string line =
            std::string("[quibex] PANIC: panicked in thread '") + thread + "':\nfault injected for a test\n";
        EXPECT_TRUE(p.wait_for_stderr(line, std::chrono::seconds(30))) << thread << "\n" << p.err();
    }
    // The API and OSC come back on the ports they had.
    for (const char* thread : {"quibex-web-api", "quibex-osc"})
        EXPECT_TRUE(p.wait_for_stderr(std::string("[quibex] ") + thread + " failed; starting it again in 1 s\n",
                                      std::chrono::seconds(30)))
            << p.err();
    const std::string osc_again = osc_line + "0.0.0.0:" + std::to_string(osc) + "\n";
    const auto osc_listening = [&] {
        const std::string err = p.err();
        const auto first = err.find(osc_again);
        return first != std::string::npos && err.find(osc_again, first + 1) != std::string::npos;
    };
    for (int i = 0; i < 300 && !osc_listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(osc_listening()) << p.err();
    std::optional<testhttp::Reply> session;
    for (int i = 0; i < 300 && !(session && session->status == 200); ++i) {
        session = testhttp::exchange(static_cast<std::uint16_t>(web), "GET", "/api/v1/session");
        if (!session) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(session) << p.err();
    EXPECT_EQ(session->status, 200);
    // The program is still there: the UI's bridge answers and an interrupt ends it normally.
    ASSERT_TRUE(p.wait_for_stderr("[quibex] UI: http://127.0.0.1:", std::chrono::seconds(60))) << p.err();
    const auto [port, auth] = bridge_of(p.err());
    auto info = testhttp::exchange(port, "POST", "/bridge/get_session_info", auth, "{}");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->body.rfind(R"({"ok":true,)", 0), 0u) << info->body;
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(1)), -1);
    // The panic log keeps each failure.
    std::ifstream log(home_ / "quibex_panic.log");
    std::stringstream logged;
    logged << log.rdbuf();
    EXPECT_NE(logged.str().find("panicked in thread 'quibex-osc'"), std::string::npos) << logged.str();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 0) << p.err();
}

// A second start on the same data folder says that Quibex is already
// running and ends before it touches the database; the first goes on serving.
TEST_F(ProgramTest, ASecondInstanceOnTheSameDataFolderIsRefused) {
    Program first(home_, {});
    const int web = first.listening_port("[quibex-web-api] listening on http://", std::chrono::seconds(60));
    ASSERT_GT(web, 0) << first.err();
    Program second(home_, {});
    EXPECT_EQ(second.wait_exit(std::chrono::seconds(60)), 1);
    const std::string err = second.err();
    const std::string folder = (home_ / "Documents" / "Quibex").string();
    EXPECT_NE(err.find("[quibex] Quibex is already running: the data folder " + folder + " is in use by another instance\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[quibex] Quibex: Quibex is already running.\n\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("[quibex] UI:"), std::string::npos) << err;
    EXPECT_EQ(err.find("[quibex-web-api]"), std::string::npos) << err;

    // The first answers on its port as before.
    for (int i = 0; i < 5; ++i) {
        auto r = testhttp::exchange(static_cast<std::uint16_t>(web), "GET", "/api/v1/session");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(std::chrono::seconds(30)), 0) << first.err();
    // Only the first opened a session.
    EXPECT_EQ(entries_of_kind("session_start"), 1u);
}

// What lies in place of the database and cannot be opened as one is moved aside under the
// backup name; the show starts on a new database and the notice names the backup.
TEST_F(ProgramTest, AnUnreadableDatabaseIsSetAsideAndTheShowStarts) {
    using quibex_json::Value;
    struct Case {
        const char* name;
        void (*make)(const fs::path& db);
    };
    const Case cases[] = {
        {"zeroed header",
         [](const fs::path& db) {
             sqlite3* h = nullptr;
             ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
             ASSERT_EQ(sqlite3_exec(h, "CREATE TABLE t (x); INSERT INTO t VALUES ('weeks of preparation');", nullptr,
                                    nullptr, nullptr),
                       SQLITE_OK);
             sqlite3_close(h);
             std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
             f.write(std::string(100, '\0').data(), 100);
         }},
        {"text file", [](const fs::path& db) { std::ofstream(db) << "not a database\n"; }},
        {"folder", [](const fs::path& db) { fs::create_directories(db / "inside"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_);
        fs::create_directories(db().parent_path());
        c.make(db());
        const bool folder = fs::is_directory(db());
        std::string before;
        if (!folder) {
            std::ifstream in(db(), std::ios::binary);
            before.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }

        Program p(home_, {});
        ASSERT_TRUE(p.wait_for_stderr("[quibex] UI: http://127.0.0.1:", std::chrono::seconds(60))) << p.err();
        const auto [port, auth] = bridge_of(p.err());
        auto info = testhttp::exchange(port, "POST", "/bridge/app_info", auth, "{}");
        ASSERT_TRUE(info);
        const Value body = Value::parse(info->body);
        const Value* notice = body.find("result")->find("initial")->find("notice_message");
        ASSERT_TRUE(notice && notice->is_string()) << info->body;
        const std::string text = notice->as_string();
        const std::string marker = "Backup saved at ";
        const std::size_t at = text.find(marker);
        ASSERT_NE(at, std::string::npos) << text;
        const fs::path backup = text.substr(at + marker.size(), text.size() - at - marker.size() - 1);
        EXPECT_EQ(backup.parent_path(), db().parent_path());
        EXPECT_EQ(backup.filename().string().rfind("quibex.db.bak.", 0), 0u) << backup;
        if (folder) {
            EXPECT_TRUE(fs::is_directory(backup / "inside"));
        } else {
            std::ifstream in(backup, std::ios::binary);
            const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_TRUE(kept == before);
        }
        EXPECT_EQ(query("SELECT name FROM projects"), (std::vector<std::string>{"Default"}));
        EXPECT_EQ(p.err().find("delete"), std::string::npos) << p.err();
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 0) << p.err();
    }
}

// A disk without room at start (a file-size limit stands in for a full disk) is named as such,
// and nothing advises deleting the database.
TEST_F(ProgramTest, AFullDiskAtStartSaysTheDiskIsFull) {
    // Writes past the limit fail instead of ending the process.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    Program p(home_, {}, {"/usr/bin/prlimit", "--fsize=65536"});
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(60)), 0);
    const std::string err = p.err();
    EXPECT_NE(err.find("[quibex] Failed to open database: "), std::string::npos) << err;
    EXPECT_NE(err.find("[quibex] Quibex: The disk is full: Quibex could not write its database.\n\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("\n\nPlease free some space on the disk and start Quibex again.\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("delete"), std::string::npos) << err;
    EXPECT_EQ(err.find("[quibex] UI:"), std::string::npos) << err;
}

TEST_F(ProgramTest, InvalidPortsEndStartUpWithTwoLines) {
    struct Case {
        std::vector<std::string> env;
        std::string first;
    };
    const std::vector<Case> cases = {
        {{"QUIBEX_WEB_API_PORT=9000", "QUIBEX_OSC_PORT=9000"},
         "Web API and OSC must use different ports (both were 9000)"},
        {{"QUIBEX_WEB_API_PORT=http", "QUIBEX_OSC_PORT=0"}, "Invalid port in QUIBEX_WEB_API_PORT: 'http'"},
    };
    for (const auto& c : cases) {
        Program p(home_, c.env);
        EXPECT_EQ(p.wait_exit(std::chrono::seconds(60)), 0);
        const std::string err = p.err();
        EXPECT_NE(err.find("[quibex] control endpoint configuration error: " + c.first +
                           "\n[quibex] set QUIBEX_WEB_API_PORT and QUIBEX_OSC_PORT to different valid ports\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("[quibex] UI:"), std::string::npos) << err;
    }
}

}  // namespace

namespace {

// The headless page's address (port and token) survives a restart, so a bookmark keeps
// working: stored in the data folder, readable by the user alone. When the stored port is
// taken the program uses the next free one for that start and says so, keeping the token;
// QUIBEX_UI_PORT names the port; a removed file gives a new token.
TEST_F(ProgramTest, TheHeadlessAddressIsKeptAcrossStarts) {
    const auto url_of = [](const std::string& err) {
        const std::string prefix = "[quibex] UI: ";
        const std::size_t at = err.find(prefix);
        if (at == std::string::npos) return std::string();
        return err.substr(at + prefix.size(), err.find('\n', at) - at - prefix.size());
    };
    const auto run_once = [&](std::vector<std::string> env) {
        Program p(home_, std::move(env));
        EXPECT_TRUE(p.wait_for_stderr("[quibex] UI: http://127.0.0.1:", std::chrono::seconds(60))) << p.err();
        const std::string err = p.err();
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 0) << p.err();
        return err;
    };
    const std::string first = url_of(run_once({}));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(url_of(run_once({})), first);
    const fs::path stored = home_ / "Documents" / "Quibex" / "quibex_ui_address.json";
    ASSERT_TRUE(fs::exists(stored));
    EXPECT_EQ(fs::status(stored).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const BridgeAddress address = bridge_of("[quibex] UI: " + first + "\n");

    {
        // Another program holds the port: the next free one, the same token.
        const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(address.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(holder, 1), 0);
        const std::string err = run_once({});
        ::close(holder);
        const BridgeAddress moved = bridge_of(err);
        EXPECT_NE(moved.port, address.port);
        EXPECT_EQ(moved.auth, address.auth);
        EXPECT_NE(err.find("[quibex] UI port " + std::to_string(address.port) + " is taken; using " +
                           std::to_string(moved.port) + " for this start\n"),
                  std::string::npos)
            << err;
        // The stored port is still the first one.
        EXPECT_EQ(url_of(run_once({})), first);
    }
    EXPECT_EQ(bridge_of(run_once({"QUIBEX_UI_PORT=" + std::to_string(address.port + 1)})).port, address.port + 1);

    fs::remove(stored);
    const BridgeAddress fresh = bridge_of(run_once({}));
    EXPECT_NE(fresh.auth, address.auth);

    Program bad(home_, {"QUIBEX_UI_PORT=70000"});
    EXPECT_EQ(bad.wait_exit(std::chrono::seconds(60)), 0);
    EXPECT_NE(bad.err().find("Invalid port in QUIBEX_UI_PORT: '70000'"), std::string::npos) << bad.err();
}

}  // namespace
