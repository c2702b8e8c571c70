#include "velko_quibex/app/startup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace velko_quibex::app;

namespace {

TEST(InstallLocation, BundleDirectlyInApplicationsOnly) {
    struct Case {
        std::optional<fs::path> exe;
        std::optional<std::string> problem;
    };
    const std::optional<std::string> none;
    const std::vector<Case> cases = {
        {fs::path("/Applications/Quibex.app/Contents/MacOS/quibex"), none},
        {fs::path("/Applications//Quibex.app/Contents/MacOS/quibex"), none},
        {fs::path("/Applications/Quibex.APP/Contents/MacOS/quibex"), none},
        {fs::path("/Applications/Tools/Quibex.app/Contents/MacOS/quibex"), std::string(NOT_IN_APPLICATIONS_PROBLEM)},
        {fs::path("/home/op/Applications/Quibex.app/Contents/MacOS/quibex"), std::string(NOT_IN_APPLICATIONS_PROBLEM)},
        {fs::path("/Users/op/Downloads/Quibex.app/Contents/MacOS/quibex"), std::string(NOT_IN_APPLICATIONS_PROBLEM)},
        {fs::path("/usr/local/bin/quibex"), std::string(NOT_IN_BUNDLE_PROBLEM)},
        {fs::path("/opt/.app/Contents/MacOS/quibex"), std::string(NOT_IN_BUNDLE_PROBLEM)},
        {fs::path("/work/build/quibex-desktop/quibex"), std::string(NOT_IN_BUNDLE_PROBLEM)},
        {fs::path("/a/quibex"), none},  // fewer than three folders above the program
        {std::nullopt, none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(install_location_problem(c.exe), c.problem) << (c.exe ? c.exe->string() : "(none)");
    }
}

TEST(Messages, DialogTexts) {
    // Neither text advises deleting the database, which holds every show.
    EXPECT_EQ(database_failure_message("disk I/O error", false),
              "Failed to open or recover the database.\n\ndisk I/O error\n\nPlease check that the Quibex folder and "
              "quibex.db can be read and written, and restart.");
    EXPECT_EQ(database_failure_message("database or disk is full", true),
              "The disk is full: Quibex could not write its database.\n\ndatabase or disk is full\n\nPlease free some "
              "space on the disk and start Quibex again.");
    EXPECT_EQ(install_location_message("P."),
              "P.\n\nYou can continue using Quibex, but updates will be disabled until it is moved to /Applications.");
}

class LegacyTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("quibex_legacy_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        exe_ = root_ / "bin";
        db_ = root_ / "home" / "Documents" / "Quibex" / "quibex.db";
        fs::create_directories(exe_);
    }
    void TearDown() override { fs::remove_all(root_); }
    static void write(const fs::path& p, const std::string& t) { std::ofstream(p, std::ios::binary) << t; }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path root_, exe_, db_;
};

TEST_F(LegacyTest, LegacyDatabaseMovesIntoPlaceWithItsSideFiles) {
    write(exe_ / "quibex.db", "main");
    write(exe_ / "quibex.db-wal", "wal");
    carry_over_legacy_database(db_, exe_);
    EXPECT_EQ(read(db_), "main");
    EXPECT_EQ(read(db_.parent_path() / "quibex.db-wal"), "wal");
    EXPECT_FALSE(fs::exists(db_.parent_path() / "quibex.db-shm"));
    EXPECT_EQ(read(exe_ / "quibex.db.legacy"), "main");
    EXPECT_EQ(read(exe_ / "quibex.db-wal.legacy"), "wal");
    EXPECT_FALSE(fs::exists(exe_ / "quibex.db"));
    EXPECT_FALSE(fs::exists(exe_ / "quibex.db-shm.legacy"));
}

TEST_F(LegacyTest, ExistingDatabaseLeavesTheLegacyOneAlone) {
    fs::create_directories(db_.parent_path());
    write(db_, "current");
    write(exe_ / "quibex.db", "old");
    carry_over_legacy_database(db_, exe_);
    EXPECT_EQ(read(db_), "current");
    EXPECT_EQ(read(exe_ / "quibex.db"), "old");
    EXPECT_FALSE(fs::exists(exe_ / "quibex.db.legacy"));
}

TEST_F(LegacyTest, FailedCopyReportsAndMovesNothing) {
    write(exe_ / "quibex.db", "old");
    fs::create_directories(root_ / "home");
    write(root_ / "home" / "Documents", "a file where the folder should be");
    testing::internal::CaptureStderr();
    carry_over_legacy_database(db_, exe_);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[quibex] legacy database migration failed: Failed to create app data dir: ", 0), 0u) << err;
    EXPECT_TRUE(fs::exists(exe_ / "quibex.db"));
}

}  // namespace
