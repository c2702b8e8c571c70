// Diagnostics written piecewise from many threads at once reach standard error as whole
// lines, never cut into each other.
#include "velko_quibex/app/stderr_lines.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using velko_quibex::app::LineBuffer;

TEST(StderrLines, ThreadsWritingPiecewiseProduceWholeLines) {
    std::mutex m;
    std::vector<std::string> writes;
    // The sink can be entered from several writer threads, so the vector is filled under the
    // mutex.
    LineBuffer buffer([&](std::string_view text) {
        std::lock_guard lock(m);
        writes.emplace_back(text);
    });
    std::ostream err(&buffer);
    // Each << then ends in a flush, so one line below arrives as six flushed pieces, with other
    // threads' pieces in between.
    err.setf(std::ios::unitbuf);  // as std::cerr: flushed after every piece

    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&err, t] {
            for (int i = 0; i < kLines; ++i) err << "[worker-" << t << "] listening on " << "udp://0.0.0.0:" << i << "\n";
        });
    }
    // Joining first lets the checks read writes without the lock.
    for (auto& th : threads) th.join();

    // The worker number is matched as one digit, which holds up to ten threads.
    const std::regex line_re(R"(\[worker-(\d)\] listening on udp://0\.0\.0\.0:(\d+))");
    std::set<std::pair<int, int>> seen;
    for (const auto& w : writes) {
        ASSERT_FALSE(w.empty());
        // One write may carry several lines, but has to end at a line break.
        ASSERT_EQ(w.back(), '\n') << w;
        std::istringstream lines(w);
        for (std::string line; std::getline(lines, line);) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(line, match, line_re)) << line;
            seen.insert({std::stoi(match[1]), std::stoi(match[2])});
        }
    }
    // 8 threads times 300 lines give 2400 distinct pairs; a lost line leaves the set short.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(StderrLines, AFlushWithoutALineBreakWaitsForTheRestOfTheLine) {
    std::vector<std::string> writes;
    LineBuffer buffer([&](std::string_view text) { writes.emplace_back(text); });
    std::ostream err(&buffer);
    err << "[quibex] half" << std::flush;
    EXPECT_TRUE(writes.empty());
    // Only the text up to the line break goes out; "next" is held back.
    err << " and the rest\nnext";
    EXPECT_EQ(writes, std::vector<std::string>{"[quibex] half and the rest\n"});
    // The line break from endl completes the held "next".
    err << std::endl;
    EXPECT_EQ(writes.back(), "next\n");
}

}  // namespace
