// The update manager's state machine against real check and install threads.

#include <gtest/gtest.h>

#include "update_fixtures.hpp"
#include "zo_vank_core/update_manager.hpp"

using namespace zo_vank_core;
using namespace zo_vank_core::updates;
using namespace update_fixtures;

namespace {

// The server, key pair and temporary folder serve the whole suite, while each test gets an install
// folder of its own, so a program replaced by one test is not seen by the next.
class ManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        server_ = new TlsServer(dir_->path());
        key_ = new KeyPair();
    }
    static void TearDownTestSuite() {
        // Deleting the server joins its threads, so none is still running when the folder goes.
        delete server_;
        delete key_;
        delete dir_;
    }
    void SetUp() override {
        server_->clear();
        // The counter gives m1, m2 and so on. An installation also works beside Quibex, in its
        // parent, so the parent has to be separate for each test too.
        root_ = dir_->path() / ("m" + std::to_string(++n_));
        fs::create_directories(root_ / "Quibex");
        write_file(root_ / "Quibex" / "quibex", "old");
    }
    updater::UpdaterConfig config() {
        updater::UpdaterConfig c;
        c.endpoints = {server_->base() + "/feed.json"};
        c.pubkey = key_->pubkey();
        c.current_version = "0.7.6";
        // Without this the running test program's own folder would be the one to replace.
        c.executable = root_ / "Quibex" / "quibex";
        c.ca_file = server_->ca_file();
        c.limits.low_speed_time = std::chrono::seconds(20);
        return c;
    }
    void serve_update() {
        // The package's top folder is named Q, not Quibex, and the signature in the feed is made
        // over exactly these bytes.
        const std::string pkg = make_tar_gz({{"Q", AE_IFDIR, 0755}, {"Q/quibex", AE_IFREG, 0755, "new"}});
        const std::string feed = R"({"version":"0.8.0","url":")" + server_->base() + R"(/pkg","signature":")" +
                                 key_->signature(pkg) + R"(","format":"app"})";
        // The handlers run later on server threads, so they capture the texts by value.
        server_->on("/feed.json", [feed](const std::string&) { return reply(200, "OK", feed); });
        server_->on("/pkg", [pkg](const std::string&) { return reply(200, "OK", pkg, true, "application/octet-stream"); });
    }
    // Polls as the 500 ms pass does (faster here) until nothing runs.
    static void settle(UpdateManager& m) {
        // Polls at least once and gives up after 1000 rounds of 10 ms, about ten seconds, so a
        // hung thread fails the test instead of blocking it.
        for (int i = 0; i < 1000 && (m.running() || i == 0); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            m.poll();
        }
        ASSERT_FALSE(m.running());
    }

    static inline TempDir* dir_ = nullptr;
    static inline TlsServer* server_ = nullptr;
    static inline KeyPair* key_ = nullptr;
    static inline int n_ = 0;
    fs::path root_;
};

TEST_F(ManagerTest, StartupCheckRunsOnceAndOpensTheWindowOnlyForAnUpdate) {
    // The second argument switches the startup check; with false the call leaves the state at
    // Idle.
    UpdateManager off(config(), false);
    off.maybe_startup_check();
    EXPECT_TRUE(std::holds_alternative<Idle>(off.status()));

    // No update: the window stays closed.
    server_->on("/feed.json", [](const std::string&) { return reply(204, "No Content", ""); });
    UpdateManager quiet(config(), true);
    quiet.maybe_startup_check();
    EXPECT_TRUE(std::holds_alternative<Checking>(quiet.status()));
    quiet.maybe_startup_check();  // already started
    settle(quiet);
    EXPECT_TRUE(std::holds_alternative<UpToDate>(quiet.status()));
    EXPECT_FALSE(quiet.show_window());
    // One request in the log shows that the second startup call did not start another check.
    EXPECT_EQ(server_->requests().size(), 1u);

    // An update: the window opens by itself.
    serve_update();
    // The startup check runs once per manager, so seeing the other outcome takes a new one.
    UpdateManager found(config(), true);
    found.maybe_startup_check();
    settle(found);
    ASSERT_TRUE(std::holds_alternative<Available>(found.status()));
    EXPECT_TRUE(found.show_window());
}

TEST_F(ManagerTest, ManualCheckInstallAndClose) {
    serve_update();
    UpdateManager m(config(), false);
    m.start_install();  // nothing available yet
    EXPECT_TRUE(std::holds_alternative<Idle>(m.status()));
    m.check_now();
    EXPECT_TRUE(m.show_window());
    m.close_window();
    m.check_now();  // ignored while checking: the window stays closed
    EXPECT_FALSE(m.show_window());
    settle(m);
    ASSERT_TRUE(std::holds_alternative<Available>(m.status()));
    // A manual check opens the window when it starts; its result does not reopen one that was
    // closed meanwhile.
    EXPECT_FALSE(m.show_window());  // closed before the result came
    m.start_install();
    // Read before any poll, so this is the state start_install sets itself, before the install
    // thread's events are taken in.
    const auto* first = std::get_if<InProgress>(&m.status());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->progress, (updater::InstallProgress{updater::UpdateInstallPhase::Preparing, 0, std::nullopt, std::nullopt}));
    settle(m);
    EXPECT_TRUE(std::holds_alternative<Installed>(m.status()));
    EXPECT_EQ(read_file(root_ / "Quibex" / "quibex"), "new");
    m.check_now();  // after Installed a new check runs
    EXPECT_TRUE(std::holds_alternative<Checking>(m.status()));
    // Lets the last check finish before the next test clears the shared server.
    settle(m);
}

TEST_F(ManagerTest, FailuresAreKeptAsText) {
    UpdateManager m(config(), false);
    // No handler is registered yet, so the feed answers 404, which ends in the fixed text.
    m.check_now();
    settle(m);
    ASSERT_TRUE(std::holds_alternative<CheckFailed>(m.status()));
    EXPECT_EQ(std::get<CheckFailed>(m.status()).error, updater::NO_VALID_RELEASE);

    serve_update();
    // Only the package is swapped; the feed still carries the signature of the original bytes, so
    // the download succeeds and verification fails.
    server_->on("/pkg", [](const std::string&) { return reply(200, "OK", "tampered", true, "application/octet-stream"); });
    m.check_now();
    settle(m);
    m.start_install();
    settle(m);
    ASSERT_TRUE(std::holds_alternative<InstallFailed>(m.status()));
    EXPECT_EQ(std::get<InstallFailed>(m.status()).error, minisign::VERIFICATION_FAILED);
    // A rejected package must leave the installed program untouched.
    EXPECT_EQ(read_file(root_ / "Quibex" / "quibex"), "old");
}

}  // namespace
