#pragma once

// The program itself, started headless in a test's own HOME: its standard error is kept in a
// file there, and the bridge's address is read off the line that names the UI's URL.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "http_test_client.hpp"
#include "quibex_json/value.hpp"
#include "velko_quibex/bridge/server.hpp"

extern char** environ;

namespace programtest {

namespace fs = std::filesystem;

class Program {
public:
    // `launcher` goes before the program on its command line (such as prlimit and its options).
    // An entry of `extra_env` replaces the default of the same name (QUIBEX_HEADLESS=0 with a
    // DISPLAY opens the window).
    Program(const fs::path& home, std::vector<std::string> extra_env, std::vector<std::string> launcher = {},
            const std::string& program = QUIBEX_BIN)
        : err_(home / "stderr.txt") {
        // The control listeners take ports the system picks (the test build's hook): no port
        // is chosen before the program binds it, and no other run's program can hold it.
        std::vector<std::string> env = {"HOME=" + home.string(), "QUIBEX_HEADLESS=1", "PATH=/usr/bin:/bin",
                                        "ASAN_OPTIONS=detect_leaks=0", "QUIBEX_TEST_EPHEMERAL_PORTS=1"};
        for (auto& e : extra_env) {
            const std::string name = e.substr(0, e.find('=') + 1);
            std::erase_if(env, [&](const std::string& d) { return d.rfind(name, 0) == 0; });
            env.push_back(e);
        }
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&fa, home.c_str());
        launcher.push_back(program);
        std::vector<char*> argv;
        for (auto& a : launcher) argv.push_back(a.data());
        argv.push_back(nullptr);
        // SIGPIPE at its default, as from a shell: a test that ignores it for itself must not
        // pass that on (what the program does about it is under test).
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &pipe);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        // A program that cannot be started says so where its own lines would be: every wait on
        // them then fails with the reason (benchmarks use this without a test framework).
        if (const int rc = posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()); rc != 0) {
            pid_ = -1;
            std::ofstream(err_) << "posix_spawn " << argv[0] << ": " << std::strerror(rc) << "\n";
        }
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Program() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string err() const {
        std::ifstream in(err_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool wait_for_stderr(const std::string& text, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (err().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The port a listener names in its whole "<prefix><host>:<port>" line, once it is there; 0
    // when it never comes within the limit.
    int listening_port(const std::string& prefix, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const std::string text = err();
            const std::size_t at = text.find(prefix);
            const std::size_t eol = at == std::string::npos ? at : text.find('\n', at);
            if (eol != std::string::npos) {
                const std::string line = text.substr(at, eol - at);
                const std::size_t colon = line.rfind(':');
                return std::atoi(line.c_str() + colon + 1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }
    // The exit status, or -1 when the process is still running after the limit (looked at
    // once at least, so a limit of 0 asks whether it has ended by now).
    int wait_exit(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            if (exited_) return exit_status_;
            if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return exit_status_;
            }
            if (std::chrono::steady_clock::now() >= end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void signal(int sig) {
        if (pid_ > 0) kill(pid_, sig);
    }
    pid_t pid() const { return pid_; }

private:
    fs::path err_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int exit_status_ = -1;
};

// The bridge's port and token, read off the "[quibex] UI: <url>" line the program prints.
struct BridgeAddress {
    std::uint16_t port = 0;
    testhttp::Headers auth;
};
inline BridgeAddress bridge_of(const std::string& err) {
    const std::string prefix = "[quibex] UI: http://127.0.0.1:";
    const std::size_t at = err.find(prefix) + prefix.size();
    const std::size_t hash = err.find('#', at);
    return {static_cast<std::uint16_t>(std::stoi(err.substr(at))),
            {{velko_quibex::bridge::TOKEN_HEADER, err.substr(hash + 1, err.find('\n', hash) - hash - 1)}}};
}

// The first snapshot a new connection to the bridge's event stream receives (it carries every
// part), or null when none came within the limit.
inline quibex_json::Value first_snapshot(const BridgeAddress& bridge, std::chrono::milliseconds limit) {
    std::string received;
    testhttp::Connection sse(bridge.port);
    if (!sse.send(testhttp::request("GET", "/bridge/events", bridge.port, bridge.auth))) return {};
    const std::string head = "event: snapshot\ndata: ";
    const auto until = std::chrono::steady_clock::now() + limit;
    const auto whole_snapshot = [&] {
        const std::size_t s = received.find(head);
        return s != std::string::npos && received.find("\n\n", s) != std::string::npos;
    };
    while (!whole_snapshot() && std::chrono::steady_clock::now() < until)
        received += sse.read_some(std::chrono::milliseconds(500));
    const std::size_t s = received.find(head);
    if (s == std::string::npos || !whole_snapshot()) return {};
    const std::size_t data = s + head.size();
    return quibex_json::Value::parse(received.substr(data, received.find('\n', data) - data));
}

}  // namespace programtest
