/*
 * Checks the text of a panic report, then real panics that end a process with code 101. Each fatal
 * call runs in a child process through EXPECT_EXIT, which matches its exit code and stderr. The
 * log file is what the parent can still read afterwards, so the fixture gives each test its own
 * folder and working directory.
 */
#include "velko_quibex/app/panic.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "quibex_core/state/fatal.hpp"

namespace fs = std::filesystem;
using namespace velko_quibex::app;

namespace {

TEST(PanicFormat, ReportWithAndWithoutMessage) {
    // A message follows the position on a new line after a colon; without one, that colon goes
    // too.
    EXPECT_EQ(panic_report(panic_description("src/x.cpp", 12, 5, std::string("disk full"))),
              "[quibex] PANIC: panicked at src/x.cpp:12:5:\ndisk full");
    EXPECT_EQ(panic_report(panic_description("src/x.cpp", 12, 5, std::nullopt)), "[quibex] PANIC: panicked at src/x.cpp:12:5");
    EXPECT_EQ(panic_log_entry("[quibex] PANIC: panicked at a:1:2:\nm", 1700000000, 42),
              "[quibex] PANIC: panicked at a:1:2:\nm SystemTime { tv_sec: 1700000000, tv_nsec: 42 }\n");
}

class PanicLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = fs::current_path();
        dir_ = fs::temp_directory_path() / ("quibex_panic_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Not emptied here: a death test's child runs this again and must not remove what an
        // earlier child wrote.
        fs::create_directories(dir_);
        // The panic calls are given no folder, so their log is found under dir_ only because the
        // working directory moves there first.
        fs::current_path(dir_);
    }
    void TearDown() override {
        // Leave the folder before removing it, or the next test's SetUp would ask for a working
        // directory that no longer exists.
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    std::string log() {
        std::ifstream in(dir_ / PANIC_LOG_FILE);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path old_, dir_;
};

TEST_F(PanicLogTest, PanicWritesStderrAndAppendsTimedEntries) {
    EXPECT_EXIT(panic("first failure"), ::testing::ExitedWithCode(101),
                "\\[quibex\\] PANIC: panicked at .*panic_test\\.cpp:[0-9]+:[0-9]+:\nfirst failure");
    // A second process writes to the same log, so finding both messages below shows that entries
    // are appended.
    EXPECT_EXIT(panic("second"), ::testing::ExitedWithCode(101), "second");
    const std::string text = log();
    // The captured message allows only lower-case letters and spaces, so it ends before the
    // capital S of SystemTime.
    const std::regex entry(
        "\\[quibex\\] PANIC: panicked at [^\n]*panic_test\\.cpp:[0-9]+:[0-9]+:\n([a-z ]+) SystemTime \\{ tv_sec: "
        "[0-9]{10}, tv_nsec: [0-9]+ \\}\n");
    std::vector<std::string> messages;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it)
        messages.push_back((*it)[1]);
    EXPECT_EQ(messages, (std::vector<std::string>{"first failure", "second"})) << text;
}

TEST_F(PanicLogTest, CoreFatalErrorsAndUncaughtExceptionsGoThroughTheHook) {
    EXPECT_EXIT(
        {
            install_panic_hook();
            quibex_core::state::fatal_error("show state lock poisoned");
        },
        ::testing::ExitedWithCode(101), "\\[quibex\\] PANIC: show state lock poisoned");
    // An exception leaving a thread's function ends in std::terminate, so join never returns here;
    // unlike fatal_error's report, this one carries a position line.
    EXPECT_EXIT(
        {
            install_panic_hook();
            std::thread([] { throw std::runtime_error("unexpected"); }).join();
        },
        ::testing::ExitedWithCode(101), "\\[quibex\\] PANIC: panicked at [^\n]*:\nunexpected");
    const std::string text = log();
    EXPECT_NE(text.find("[quibex] PANIC: show state lock poisoned SystemTime { tv_sec: "), std::string::npos) << text;
    EXPECT_NE(text.find(":\nunexpected SystemTime { tv_sec: "), std::string::npos) << text;
}

TEST_F(PanicLogTest, UnwritableLogIsSilent) {
    fs::create_directories(dir_ / PANIC_LOG_FILE);  // a folder where the file should be
    // Runs in the test process itself, so an exception or exit on the failed open would break the
    // test.
    append_panic_log("[quibex] PANIC: x");
    EXPECT_TRUE(fs::is_directory(dir_ / PANIC_LOG_FILE));
}

}  // namespace
