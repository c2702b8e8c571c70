#pragma once

// The program's side of its window: the window (GTK and its web view) is a process of its
// own, started beside the program and spoken to over a socket (window_protocol.hpp). The
// program itself never maps the toolkit or the web view, so nothing of them is ever locked
// in memory with the audio path; and a window that crashes or is killed is started again
// while the show plays on.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velko_quibex/app/platform.hpp"

namespace velko_quibex::app {

// When an ended window is started again. A window that ends within `kSteady` of its start
// counts as a failed start; after `kMaxFailedStarts` of them in a row it is not started again
// (a window that cannot start, say its display has gone, does not loop for ever). Each start
// after a failed one waits twice as long as the last: 0.5 s, 1 s, 2 s, 4 s. A window that ran
// longer than `kSteady` is started again after 0.5 s, and the count begins afresh.
class WindowRestarts {
public:
    static constexpr int kMaxFailedStarts = 5;
    static constexpr std::chrono::seconds kSteady{30};
    static constexpr std::chrono::milliseconds kFirstDelay{500};

    // The window ended after running for `lived`: the wait before its next start, or none
    // when it is not started again.
    std::optional<std::chrono::milliseconds> after_end(std::chrono::steady_clock::duration lived);

private:
    int failed_in_a_row_ = 0;
};

// The window process `program` (normally quibex-window beside the program), started now; none,
// with a standard-error line, when it does not come up within `start_bound` (no display to
// open, the file missing). The callbacks run on a thread of the platform's own.
std::unique_ptr<Platform> make_window_process_platform(const std::filesystem::path& program,
                                                       std::function<void()> on_close_request,
                                                       std::function<void(const std::string& menu_id)> on_menu,
                                                       std::chrono::milliseconds start_bound = std::chrono::seconds(30));

}  // namespace velko_quibex::app
