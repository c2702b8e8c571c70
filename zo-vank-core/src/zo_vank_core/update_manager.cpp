/*
 * Moves one status value through an update check and an installation. The start methods launch a
 * background thread, keep its receiver and set the running status at once; `poll` later takes what
 * the thread sent and writes the outcome. `running` reads the same status and keeps a second check
 * from starting. There is no lock, so all methods are to be called from one thread.
 */
#include "zo_vank_core/update_manager.hpp"

namespace zo_vank_core::updates {

UpdateManager::UpdateManager(updater::UpdaterConfig config, bool startup_check_pending)
    : config_(std::move(config)), startup_check_pending_(startup_check_pending) {}

bool UpdateManager::running() const {
    return std::holds_alternative<Checking>(status_) || std::holds_alternative<InProgress>(status_);
}

void UpdateManager::maybe_startup_check() {
    // While something else runs, the pending flag stays set, so a later call can still make the
    // startup check.
    if (!startup_check_pending_ || running()) return;
    startup_check_pending_ = false;
    manual_check_ = false;
    check_rx_.reset();
    if (auto rx = updater::Updater::spawn_check(config_)) {
        status_ = Checking{};
        check_rx_ = std::move(*rx);
    } else {
        status_ = CheckFailed{"the update check could not be started"};
    }
}

void UpdateManager::check_now() {
    if (running()) return;
    manual_check_ = true;
    check_rx_.reset();
    if (auto rx = updater::Updater::spawn_check(config_)) {
        status_ = Checking{};
        check_rx_ = std::move(*rx);
    } else {
        status_ = CheckFailed{"the update check could not be started"};
    }
    show_window_ = true;
}

void UpdateManager::start_install() {
    const auto* available = std::get_if<Available>(&status_);
    if (!available) return;
    // A copy, since the assignments to `status_` below destroy the `Available` that the pointer
    // refers to.
    const updater::UpdateInfo info = available->info;
    install_rx_.reset();
    if (auto rx = updater::Updater::spawn_install(info)) {
        status_ = InProgress{{updater::UpdateInstallPhase::Preparing, 0, std::nullopt, std::nullopt}};
        install_rx_ = std::move(*rx);
    } else {
        status_ = InstallFailed{"the installation could not be started"};
    }
}

void UpdateManager::poll() {
    if (check_rx_) {
        if (auto result = check_rx_->try_recv()) {
            check_rx_.reset();
            if (result->error) {
                status_ = CheckFailed{*result->error};
            } else if (!result->update) {
                status_ = UpToDate{};
            } else {
                status_ = Available{std::move(*result->update)};
                // A manual check has already opened the window in `check_now`. An automatic one
                // opens it only when there is an update to show.
                if (!manual_check_) show_window_ = true;
            }
        }
    }
    if (install_rx_) {
        std::optional<updater::UpdateInstallEvent> finished;
        // Takes all waiting events, so the latest progress wins. The final event is held until the
        // loop ends and then decides the status.
        while (auto e = install_rx_->try_recv()) {
            if (e->kind == updater::UpdateInstallEvent::Kind::Progress) status_ = InProgress{e->progress};
            else finished = std::move(*e);
        }
        if (finished) {
            install_rx_.reset();
            if (finished->error) status_ = InstallFailed{*finished->error};
            else status_ = Installed{};
        }
    }
}

}  // namespace zo_vank_core::updates
