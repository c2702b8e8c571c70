#pragma once

// A private PulseAudio server for tests: null sinks on a socket in a scratch folder, with its
// own home and runtime folders, so suites running side by side never meet. Also the client
// tools the tests drive it with (pactl, and parec recording a sink's monitor to a file).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace sound_server {

class PulseServer {
public:
    static bool installed() { return ::access("/usr/bin/pulseaudio", X_OK) == 0 && ::access("/usr/bin/pactl", X_OK) == 0; }

    PulseServer() = default;
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;
    ~PulseServer() {
        stop();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    // Starts the server with one null sink per name (each described by its name) at `rate`,
    // and waits (boundedly) until it answers. False when it did not come up.
    bool start(const std::vector<std::string>& sinks, unsigned rate = 48000) {
        if (dir_.empty()) {
            char tmpl[] = "/tmp/quibex-pulse-XXXXXX";
            if (!::mkdtemp(tmpl)) return false;
            dir_ = tmpl;
        }
        sinks_ = sinks;
        rate_ = rate;
        return launch();
    }

    // Ends the server (the socket goes away with it); start_again() brings the same sinks back
    // on the same socket, as a sound server restarted by its user.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    bool start_again() { return launch(); }

    // "unix:<socket>": the value for PULSE_SERVER.
    std::string address() const { return "unix:" + (dir_ / "native").string(); }
    const std::filesystem::path& dir() const { return dir_; }

    // Runs pactl against this server; its exit status (-1 when it could not run).
    int pactl(std::vector<std::string> args) const {
        args.insert(args.begin(), "/usr/bin/pactl");
        const pid_t pid = spawn(args, {"PULSE_SERVER=" + address()}, dir_ / "pactl.log");
        if (pid <= 0) return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Records a sink's monitor as raw 32-bit float mono at the server's rate into a file,
    // until the recording is dropped; samples() reads what has been written so far.
    class Recording {
    public:
        Recording(const PulseServer& server, const std::string& sink, const std::string& name)
            : path_(server.dir() / (name + ".raw")), rate_(server.rate_) {
            std::error_code ec;
            std::filesystem::remove(path_, ec);  // a recording of the same name before this one
            pid_ = spawn({"/usr/bin/parec", "-d", sink + ".monitor", "--raw", "--format=float32le", "--channels=1",
                          "--rate=" + std::to_string(rate_), "--latency-msec=10", path_.string()},
                         {"PULSE_SERVER=" + server.address()}, server.dir() / (name + ".log"));
        }
        ~Recording() { finish(); }
        Recording(const Recording&) = delete;
        Recording& operator=(const Recording&) = delete;
        bool running() const { return pid_ > 0; }
        // Samples written so far.
        size_t written() const {
            std::error_code ec;
            const auto bytes = std::filesystem::file_size(path_, ec);
            return ec ? 0 : size_t(bytes / sizeof(float));
        }
        // Waits until `samples` samples have been written, or `bound` has passed.
        bool wait_for(size_t samples, std::chrono::milliseconds bound) const {
            const auto until = std::chrono::steady_clock::now() + bound;
            while (written() < samples) {
                if (std::chrono::steady_clock::now() >= until) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return true;
        }
        void finish() {
            if (pid_ <= 0) return;
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        // The samples written so far from sample `from` on, read in one go: the test polls
        // this while it measures the processor time of its own process.
        std::vector<float> samples(size_t from = 0) const {
            const size_t count = written();
            if (count <= from) return {};
            std::vector<float> out(count - from);
            std::ifstream in(path_, std::ios::binary);
            in.seekg(std::streamoff(from * sizeof(float)));
            in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size() * sizeof(float)));
            out.resize(size_t(in.gcount()) / sizeof(float));
            return out;
        }
        unsigned rate() const { return rate_; }

    private:
        std::filesystem::path path_;
        unsigned rate_;
        pid_t pid_ = -1;
    };

    static pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                       const std::filesystem::path& log) {
        // The caller's environment, with the given variables replacing any of the same name.
        auto key = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            bool replaced = false;
            for (const auto& x : extra_env) replaced = replaced || key(x) == key(entry);
            if (!replaced) env.push_back(entry);
        }
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> argv, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    }

private:
    bool launch() {
        // The server's own home and runtime folders, so it reads no user configuration and
        // meets no other server. Should the test die without stopping it, it ends by itself
        // once it has had no client for a while.
        std::vector<std::string> args = {"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=30",
                                         "--disable-shm=yes", "--use-pid-file=no", "--log-target=stderr",
                                         "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + (dir_ / "native").string()};
        for (const auto& name : sinks_)
            args.insert(args.end(), {"-L", "module-null-sink sink_name=" + name + " rate=" + std::to_string(rate_) +
                                               " sink_properties=device.description=" + name});
        pid_ = spawn(args, {"HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + dir_.string(),
                            "PULSE_RUNTIME_PATH=" + (dir_ / "rt").string()},
                     dir_ / "server.log");
        if (pid_ <= 0) return false;
        // Ready when it answers; the answer, not the time, is what counts (bounded tries).
        for (int i = 0; i < 200; ++i) {
            if (pactl({"info"}) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop();
        return false;
    }

    std::filesystem::path dir_;
    std::vector<std::string> sinks_;
    unsigned rate_ = 48000;
    pid_t pid_ = -1;
};

}  // namespace sound_server
