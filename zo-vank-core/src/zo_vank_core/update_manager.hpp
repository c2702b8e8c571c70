#pragma once

// The one place that knows where the program stands with its own updates: whether a check
// runs, what it found, how far an installation got, and whether the update window is shown.
// A plain state machine: it starts the check and install threads, keeps their receivers and
// never waits on them; `poll` (every 500 ms) moves the status from what they sent.

#include <optional>
#include <string>
#include <variant>

#include "zo_vank_core/updater.hpp"

namespace zo_vank_core::updates {

struct Idle {};
struct Checking {};
struct Available {
    updater::UpdateInfo info;
};
struct UpToDate {};
struct CheckFailed {
    std::string error;
};
struct InProgress {
    updater::InstallProgress progress;
};
struct Installed {};
struct InstallFailed {
    std::string error;
};

using UpdateStatus = std::variant<Idle, Checking, Available, UpToDate, CheckFailed, InProgress, Installed, InstallFailed>;

class UpdateManager {
public:
    UpdateManager(updater::UpdaterConfig config, bool startup_check_pending);

    // The automatic check, once per run, when nothing runs.
    void maybe_startup_check();
    // A check asked for by the user; opens the window. Ignored while a check or an
    // installation runs.
    void check_now();
    // Installs the update that `Available` holds; ignored in any other status.
    void start_install();
    void close_window() { show_window_ = false; }
    // One pass of the 500 ms poll: takes the check's result and the install events waiting.
    void poll();

    const UpdateStatus& status() const { return status_; }
    bool show_window() const { return show_window_; }
    bool manual_check() const { return manual_check_; }
    bool startup_check_pending() const { return startup_check_pending_; }
    bool running() const;

private:
    std::optional<updater::Updater::CheckReceiver> check_rx_;
    std::optional<updater::Updater::InstallReceiver> install_rx_;
    UpdateStatus status_ = Idle{};
    updater::UpdaterConfig config_;
    bool manual_check_ = true;
    bool show_window_ = false;
    bool startup_check_pending_;
};

}  // namespace zo_vank_core::updates
