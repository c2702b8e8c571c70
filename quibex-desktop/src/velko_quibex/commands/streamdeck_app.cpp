// Closing the Stream Deck vendor's desktop application so that the decks are free.
// Linux has no scripting host: the quit request is SIGTERM and the kill SIGKILL, each sent by
// pkill to the processes named exactly "Stream Deck". Every program starts from an argument
// vector through posix_spawnp, never through a shell, with its output thrown away.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "velko_quibex/commands/commands.hpp"

extern char** environ;

namespace velko_quibex::commands::kill_elgato {

namespace {

constexpr const char* kProcessName = "Stream Deck";
constexpr std::chrono::milliseconds kCheckPause{200};
constexpr int kChecksAfterFirst = 5;
constexpr std::chrono::seconds kHoldBack{10};

// Sleeps the whole pause, resuming after a signal.
void sleep_through(std::chrono::milliseconds d) {
    timespec left{static_cast<time_t>(d.count() / 1000), static_cast<long>((d.count() % 1000) * 1'000'000)};
    while (::nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

void pause(const Platform& p) {
    if (p.sleep) p.sleep(kCheckPause);
    else sleep_through(kCheckPause);
}

std::optional<int> run(const Platform& p, std::vector<std::string> argv) {
    return p.run ? p.run(argv) : run_process(argv);
}

}  // namespace

std::optional<int> run_process(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::nullopt;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;

    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r == -1 && errno == EINTR);
    if (r != pid || !WIFEXITED(status)) return std::nullopt;
    // A program that could not be executed after the spawn reports 127.
    if (WEXITSTATUS(status) == 127) return std::nullopt;
    return WEXITSTATUS(status);
}

bool elgato_still_running(const Platform& p) {
    const auto status = run(p, {"pgrep", "-x", kProcessName});
    return status && *status == 0;
}

bool wait_for_exit(const Platform& p) {
    if (!elgato_still_running(p)) return true;
    bool running = true;
    for (int i = 0; i < kChecksAfterFirst && running; ++i) {
        pause(p);
        running = elgato_still_running(p);
    }
    return !running;
}

bool kill_elgato(const StateHandle& h, const Platform& p) {
    // 1. Ask it to quit.
    (void)run(p, {"pkill", "-TERM", "-x", kProcessName});
    // 2. Wait, and kill it when asking did not work.
    if (!wait_for_exit(p)) {
        (void)run(p, {"pkill", "-KILL", "-x", kProcessName});
        (void)wait_for_exit(p);
    }
    // 3. Still there: nothing changes.
    if (elgato_still_running(p)) return false;
    // 4. The notice goes, and the manager's check leaves it off for a while.
    auto g = h.lock();
    g->streamdeck_notice.reset();
    g->streamdeck_notice_until = g->clock->now() + kHoldBack;
    return true;
}

}  // namespace velko_quibex::commands::kill_elgato
