#include "velko_quibex/app/startup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "support/full_disk.hpp"

namespace fs = std::filesystem;
using namespace velko_quibex::app;

namespace {

// The install folder is the program's own folder; updates need its parent to be writable.
// No notice where that holds (a build folder, a folder in the user's home), whatever the
// folder is called.
TEST(InstallLocation, ParentOfTheInstallFolderMustBeWritable) {
    const fs::path root = fs::temp_directory_path() / ("quibex_install_" + std::to_string(::getpid()));
    fs::create_directories(root / "apps" / "Quibex");
    std::ofstream(root / "apps" / "Quibex" / "quibex") << "p";
    EXPECT_EQ(install_location_problem(root / "apps" / "Quibex" / "quibex"), std::nullopt);
    EXPECT_EQ(install_location_problem(std::nullopt), std::nullopt);
    // The program at the top of the file system: its folder cannot be replaced.
    EXPECT_EQ(install_location_problem(fs::path("/quibex")), std::string(UPDATES_UNAVAILABLE_NOTICE) + " (/)");
    if (::geteuid() != 0) {
        fs::permissions(root / "apps", fs::perms::owner_write, fs::perm_options::remove);
        EXPECT_EQ(install_location_problem(root / "apps" / "Quibex" / "quibex"),
                  std::string(UPDATES_UNAVAILABLE_NOTICE) + " (" + (root / "apps").string() + ")");
        fs::permissions(root / "apps", fs::perms::owner_write, fs::perm_options::add);
    }
    fs::remove_all(root);
}

// The program as built: its parent folder is writable, so start-up prints no notice (it
// printed another platform's folder rule on every start).
TEST(InstallLocation, NoNoticeAtStartWhenTheRuleHolds) {
    EXPECT_EQ(install_location_problem(fs::canonical(QUIBEX_BIN)), std::nullopt);
}

TEST(Messages, DialogTexts) {
    // Neither text advises deleting the database, which holds every show.
    EXPECT_EQ(database_failure_message("disk I/O error", false),
              "Failed to open or recover the database.\n\ndisk I/O error\n\nPlease check that the Quibex folder and "
              "quibex.db can be read and written, and restart.");
    EXPECT_EQ(database_failure_message("database or disk is full", true),
              "The disk is full: Quibex could not write its database.\n\ndatabase or disk is full\n\nPlease free some "
              "space on the disk and start Quibex again.");
    EXPECT_EQ(database_failure_message("database is locked", false, true),
              "Another program has the database file open: Quibex keeps quibex.db for itself while it runs.\n\n"
              "database is locked\n\nClose the program that has quibex.db open and start Quibex again.");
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

// A copy cut short by a full disk leaves no database in the new place (the next start would
// open it instead of carrying the old one over again) and no log file beside none; the old
// database stays where it was, for the next start to carry over.
TEST_F(LegacyTest, ACopyCutShortLeavesNoDatabaseBehind) {
    test_support::FullDisk disk(root_);
    SCOPED_TRACE(disk.how());
    db_ = disk.folder() / "Quibex" / "quibex.db";
    fs::create_directories(db_.parent_path());
    write(exe_ / "quibex.db", std::string(300000, 'd'));
    write(exe_ / "quibex.db-wal", "wal");
    testing::internal::CaptureStderr();
    {
        const auto full = disk.full();
        carry_over_legacy_database(db_, exe_);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string("[quibex] legacy database migration failed: Failed to copy legacy DB: ") +
                       std::strerror(disk.mounted() ? ENOSPC : EFBIG) + "\n");
    EXPECT_TRUE(fs::is_empty(db_.parent_path()));
    EXPECT_TRUE(read(exe_ / "quibex.db") == std::string(300000, 'd')) << "the old database was changed";
    EXPECT_TRUE(fs::exists(exe_ / "quibex.db-wal"));
    // With room again it is carried over whole.
    carry_over_legacy_database(db_, exe_);
    EXPECT_TRUE(read(db_) == std::string(300000, 'd')) << "not carried over whole";
    EXPECT_EQ(read(db_.parent_path() / "quibex.db-wal"), "wal");
}

// The lock is per data folder and held for the life of the process: a second take on the same
// folder (another instance) is refused, another folder is free, and a folder where no lock file
// can be made does not stop start-up.
TEST(InstanceLock, OneHolderPerDataFolder) {
    const fs::path root = fs::temp_directory_path() / ("quibex_lock_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "a");
    fs::create_directories(root / "b");
    EXPECT_TRUE(lock_data_folder(root / "a"));
    EXPECT_FALSE(lock_data_folder(root / "a"));
    EXPECT_TRUE(fs::exists(root / "a" / INSTANCE_LOCK_FILE));
    EXPECT_TRUE(lock_data_folder(root / "b"));
    EXPECT_TRUE(lock_data_folder(root / "missing"));
    EXPECT_EQ(already_running_line(root / "a"),
              "[quibex] Quibex is already running: the data folder " + (root / "a").string() +
                  " is in use by another instance\n");
    fs::remove_all(root);
}

}  // namespace

#include "velko_quibex/app/ui_address.hpp"

namespace {

// The stored UI address reads back as written; anything else in the file is not taken (the
// page then gets a new address, which a damaged file must not stop).
TEST(UiAddress, StoredFormReadsBackAndNothingElseIsTaken) {
    const UiAddress a{38125, std::string(64, 'a')};
    EXPECT_EQ(parse_ui_address(write_ui_address(a)), a);
    for (const char* text : {"", "{}", R"({"port":0,"token":"aaaaaaaaaaaaaaaa"})",
                             R"({"port":65536,"token":"aaaaaaaaaaaaaaaa"})", R"({"port":8000,"token":"AAAAAAAAAAAAAAAA"})",
                             R"({"port":8000,"token":"short"})", R"({"port":"8000","token":"aaaaaaaaaaaaaaaa"})",
                             R"({"port":8000,"token":"aaaaaaaaaaaaaaaa"} trailing)"})
        EXPECT_EQ(parse_ui_address(text), std::nullopt) << text;

    const fs::path dir = fs::temp_directory_path() / ("quibex_ui_address_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    int made = 0;
    const auto token = [&made] { return std::to_string(++made) + std::string(63, 'b'); };
    auto plan = plan_ui_address(dir, std::nullopt, token);
    ASSERT_TRUE(std::holds_alternative<UiAddressPlan>(plan));
    EXPECT_FALSE(std::get<UiAddressPlan>(plan).stored);
    // A first start's port lies below the range outgoing connections take theirs from.
    EXPECT_LT(std::get<UiAddressPlan>(plan).address.port, 32768);
    ASSERT_TRUE(store_ui_address(dir, UiAddress{40000, std::get<UiAddressPlan>(plan).address.token}));
    plan = plan_ui_address(dir, std::string("41000"), token);
    ASSERT_TRUE(std::holds_alternative<UiAddressPlan>(plan));
    EXPECT_EQ(std::get<UiAddressPlan>(plan).address, (UiAddress{41000, "1" + std::string(63, 'b')}));
    EXPECT_TRUE(std::get<UiAddressPlan>(plan).stored);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(std::get<std::string>(plan_ui_address(dir, std::string("x"), token)), "Invalid port in QUIBEX_UI_PORT: 'x'");
    std::ofstream(dir / UI_ADDRESS_FILE) << "garbage";
    plan = plan_ui_address(dir, std::nullopt, token);
    EXPECT_FALSE(std::get<UiAddressPlan>(plan).stored);
    EXPECT_EQ(made, 2);
    fs::remove_all(dir);
}

TEST(UiAddress, AFirstStartsPortStaysBelowTheOutgoingRange) {
    struct Case { unsigned outgoing_lowest; unsigned from; unsigned below; };
    for (const Case c : {Case{32768, 16384, 32768}, Case{12000, 10000, 12000}, Case{49152, 32768, 49152}}) {
        for (std::uint32_t r : {0u, 1u, 16383u, 4000000000u}) {
            const unsigned port = first_ui_port(c.outgoing_lowest, r);
            EXPECT_GE(port, c.from) << c.outgoing_lowest << " " << r;
            EXPECT_LT(port, c.below) << c.outgoing_lowest << " " << r;
        }
    }
    // No room above the privileged ports, or a range that is not one: the system picks.
    EXPECT_EQ(first_ui_port(1024, 7), 0);
    EXPECT_EQ(first_ui_port(10001, 7), 0);
    EXPECT_EQ(first_ui_port(70000, 7), 0);
}

}  // namespace
