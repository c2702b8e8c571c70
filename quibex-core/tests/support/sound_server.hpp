#pragma once

// A private PulseAudio server for tests: null sinks on a socket in a scratch folder, with its
// own home and runtime folders, so suites running side by side never meet. Also the client
// tools the tests drive it with (pactl, and parec recording a sink's monitor to a file). And a
// private JACK server (the dummy driver, under a name of its own) with a capture client.

#include <fcntl.h>
#include <jack/jack.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quibex_core/audio_backend/jack_registry.hpp"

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
        if (!reserve()) return false;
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

    // Adds a null sink while the server runs, as a device plugged in later; false when the
    // server refused it.
    bool add_sink(const std::string& name, const std::string& description) const {
        return pactl({"load-module", "module-null-sink", "sink_name=" + name, "rate=" + std::to_string(rate_),
                      "sink_properties=device.description=" + description}) == 0;
    }

    // Makes the server's folder, so that its address is known before it starts (for a client
    // started first, which finds the server when it comes).
    bool reserve() {
        if (dir_.empty()) {
            char tmpl[] = "/tmp/quibex-pulse-XXXXXX";
            if (!::mkdtemp(tmpl)) return false;
            dir_ = tmpl;
        }
        return true;
    }

    // The server's process (-1 while it does not run): a test may hold it up (SIGSTOP).
    pid_t pid() const { return pid_; }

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

    // Records a sink's monitor as raw 32-bit floats at the server's rate into a file (mono, or
    // interleaved `channels`), until the recording is dropped; samples() reads what has been
    // written so far. The recorder asks the server for `latency_ms` (10 ms unless said), which
    // the sink then keeps to as well: a sink nobody asks a short latency of works far ahead.
    class Recording {
    public:
        Recording(const PulseServer& server, const std::string& sink, const std::string& name, unsigned channels = 1,
                  unsigned latency_ms = 10)
            : path_(server.dir() / (name + ".raw")), rate_(server.rate_) {
            std::error_code ec;
            std::filesystem::remove(path_, ec);  // a recording of the same name before this one
            pid_ = spawn({"/usr/bin/parec", "-d", sink + ".monitor", "--raw", "--format=float32le",
                          "--channels=" + std::to_string(channels),
                          "--rate=" + std::to_string(rate_), "--latency-msec=" + std::to_string(latency_ms), path_.string()},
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
        const std::filesystem::path& path() const { return path_; }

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

// A private JACK server: the dummy driver without real-time scheduling, under a name of its
// own (its clients find it by that name), so suites running side by side never meet. stop()
// ends it with a signal of the test's choosing; start() brings it back under the same name.
class JackServer {
public:
    static bool installed() { return ::access("/usr/bin/jackd", X_OK) == 0; }

    // `real_time`: the server runs in real time (-R), as on a live machine, where its clients'
    // memory is locked by the client library.
    // The servers of a test process (and the program and clients it starts afterwards) keep
    // their System V shared memory in an IPC namespace of the process's own, where the system
    // allows one: the JACK registry holds eight servers for the whole machine, and a server
    // ended with SIGKILL keeps its entry until one of the same name starts again, so the
    // uniquely named servers that tests kill would soon leave no room for any other server.
    // Processes this one started before the first server was made (an X server, say) stay
    // where they were, so a test makes its server first.
    // Where the system allows none, a server that ends unclean gives its entry back through a
    // clean run of one of the same name when the test is done with it (see ~JackServer).
    static bool own_ipc_namespace() {
        static const bool own = ::unshare(CLONE_NEWIPC) == 0;
        return own;
    }

    // `period`: frames per cycle (256 unless said); `physical`: the driver's playback and
    // capture ports ("system:playback_1", ...), two each unless said.
    explicit JackServer(bool real_time = false, unsigned period = 256, unsigned physical = 2)
        : name_("quibex-test-" + std::to_string(::getpid()) + "-" + std::to_string(next_number()++)),
          real_time_(real_time),
          period_(period),
          physical_(physical) {
        own_ipc_namespace();
    }
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;
    ~JackServer() {
        stop(SIGTERM);
        if (ended_unclean_ && !own_ipc_namespace() && start()) stop(SIGTERM);
    }

    // Starts the server and waits (boundedly) until a client can join it.
    bool start() {
        if (!launch()) return false;
        for (int i = 0; i < 300; ++i) {
            if (jack_client_t* probe = open_client("quibexprobe")) {
                jack_client_close(probe);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop(SIGKILL);
        return false;
    }
    // Starts the server without waiting for it (a caller that joins it itself, as soon as it
    // can); false when it could not be started.
    bool launch() {
        // Without real-time scheduling the server drops for good a client that has not finished its
        // period within half a second; a test's capture client on a machine busy with other tests
        // would then hear nothing more. Such a server gives its clients two seconds, as long as it
        // waits for a client's answer to its news anyway: longer would let one starved client hold
        // the server, and the program's calls into it, past the program's own bounds.
        std::vector<std::string> args = {"/usr/bin/jackd", "-n", name_, real_time_ ? "-R" : "--no-realtime"};
        if (!real_time_) args.insert(args.end(), {"-t", "2000"});
        const std::string ports = std::to_string(physical_);
        args.insert(args.end(), {"-d", "dummy", "-r", "48000", "-p", std::to_string(period_), "-P", ports, "-C", ports});
        pid_ = PulseServer::spawn(args, environment(), log_);
        return pid_ > 0;
    }
    void stop(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);  // a server stopped by the test ends too
        ::kill(pid_, signal);
        int status = 0;
        if (::waitpid(pid_, &status, 0) == pid_) ended_unclean_ = WIFSIGNALED(status);
        pid_ = -1;
    }

    // Sends a signal to the running server (SIGSTOP and SIGCONT to hang it and let it go on);
    // false when none runs.
    bool signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }
    bool running() const { return pid_ > 0; }
    // True once the server has ended without being told to (a real-time server on a starved
    // machine ends itself after too many late cycles); it is reaped then.
    bool ended_by_itself() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        ended_unclean_ = WIFSIGNALED(status);
        pid_ = -1;
        return true;
    }

    const std::string& name() const { return name_; }
    // Where the server's own lines go (nowhere unless said), from its next start on.
    void log_to(std::filesystem::path path) { log_ = std::move(path); }
    // What a client of this server needs in its environment (the server's own name and
    // metadata folder follow it too); no server is ever started by a client.
    std::vector<std::string> environment() const {
        return {"JACK_DEFAULT_SERVER=" + name_, "JACK_NO_START_SERVER=1", "JACK_NO_AUDIO_RESERVATION=1"};
    }
    // A test process that has met servers before (ended, started again) may still read the
    // shared-memory registry of one gone by: it is brought to the current one first, as the
    // program does before each client it opens.
    jack_client_t* open_client(const char* client) const {
        quibex_core::audio_backend::follow_jack_registry();
        return jack_client_open(client, static_cast<jack_options_t>(JackNoStartServer | JackServerName), nullptr,
                                name_.c_str());
    }

private:
    static int& next_number() {
        static int n = 0;
        return n;
    }
    std::string name_;
    bool real_time_ = false;
    unsigned period_ = 256;
    unsigned physical_ = 2;
    std::filesystem::path log_ = "/dev/null";
    pid_t pid_ = -1;
    // The server's last end left its registry entry behind (a signal it does not handle).
    bool ended_unclean_ = false;
};

// Connects the first output ports of the client named `source` to `inputs`, one to one, once
// there are as many; false when they did not come within the bound.
template <std::size_t N>
inline bool connect_outputs(jack_client_t* client, const std::array<jack_port_t*, N>& inputs, const std::string& source,
                            std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    do {
        const char** found = jack_get_ports(client, ("^" + source + ":").c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        std::vector<std::string> outs;
        for (size_t i = 0; found && found[i]; ++i) outs.emplace_back(found[i]);
        if (found) jack_free(found);
        if (outs.size() >= inputs.size()) {
            bool all = true;
            for (size_t i = 0; i < inputs.size(); ++i) {
                const int r = jack_connect(client, outs[i].c_str(), jack_port_name(inputs[i]));
                all = all && (r == 0 || r == EEXIST);
            }
            if (all) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// A client of a JACK server with two input ports that keep the loudest sample reaching them,
// connected to another client's first two output ports. It also counts the clients that join
// the server after it.
class JackCapture {
public:
    explicit JackCapture(const JackServer& server) : client_(server.open_client("quibexcap")) {
        if (!client_) return;
        for (size_t i = 0; i < ports_.size(); ++i)
            ports_[i] = jack_port_register(client_, ("in_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                           JackPortIsInput, 0);
        jack_set_process_callback(client_, &JackCapture::process, this);
        jack_set_client_registration_callback(client_, &JackCapture::client_came, this);
        jack_on_shutdown(client_, &JackCapture::shut, this);
        if (jack_activate(client_) != 0) close();
    }
    ~JackCapture() { close(); }
    JackCapture(const JackCapture&) = delete;
    JackCapture& operator=(const JackCapture&) = delete;

    bool ok() const { return client_ != nullptr; }
    // Connects the first two output ports of the client named `source` once they are there;
    // false when they did not come within the bound.
    bool connect_from(const std::string& source, std::chrono::milliseconds bound) {
        return client_ && connect_outputs(client_, ports_, source, bound);
    }
    float peak() const { return std::max(peaks_[0].load(), peaks_[1].load()); }
    int clients_joined() const { return joined_.load(); }
    // The server has shut this client out (it ended, or it dropped the client for a period
    // not finished in time).
    bool shut_out() const { return shut_out_.load(); }
    void reset() {
        for (auto& p : peaks_) p.store(0.0f);
    }
    // Waits until the peak reaches `level`, or the bound has passed.
    bool wait_for_peak(float level, std::chrono::milliseconds bound) const {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (peak() < level) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // Waits until nothing has reached the ports for a while, or the bound has passed.
    bool wait_for_silence(std::chrono::milliseconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        do {
            reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (peak() == 0.0f) return true;
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

private:
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<JackCapture*>(arg);
        for (size_t p = 0; p < self->ports_.size(); ++p) {
            const auto* in = static_cast<const float*>(jack_port_get_buffer(self->ports_[p], frames));
            float peak = self->peaks_[p].load(std::memory_order_relaxed);
            for (jack_nframes_t i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(in[i]));
            self->peaks_[p].store(peak, std::memory_order_relaxed);
        }
        return 0;
    }
    static void shut(void* arg) { static_cast<JackCapture*>(arg)->shut_out_.store(true); }
    static void client_came(const char*, int registered, void* arg) {
        if (registered) static_cast<JackCapture*>(arg)->joined_.fetch_add(1);
    }
    void close() {
        if (!client_) return;
        jack_client_close(client_);
        client_ = nullptr;
    }

    std::atomic<bool> shut_out_{false};
    jack_client_t* client_ = nullptr;
    std::array<jack_port_t*, 2> ports_{};
    std::array<std::atomic<float>, 2> peaks_{};
    std::atomic<int> joined_{0};
};

}  // namespace sound_server
