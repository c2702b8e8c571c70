// The window as a process of its own (see window_process.hpp). Each window process gets one end
// of a socket pair as its descriptor 3, and a thread here reads what it says. Requests that
// wait for an answer (dialogs, pickers, the monitor's shape) carry an id; when the window ends
// first, each is answered as cancelled. The page's address, with its launch token, goes over
// the socket: it never appears on a command line.
#include "velko_quibex/app/window_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/window/window_protocol.hpp"
#include "velko_quibex/app/startup.hpp"

extern char** environ;

namespace velko_quibex::app {

namespace {

namespace wp = window_protocol;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kWindowProgram = "quibex-window";
// The window program's exit status when it cannot open its display.
constexpr int kNoDisplay = 3;
// From "close" to the window process's end; then it is ended.
constexpr auto kEndBound = 2s;

std::string describe_status(int status) {
    if (status < 0) return "it could not be started";
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* name = sigabbrev_np(sig);
        return std::string("ended by signal ") + (name ? std::string("SIG") + name : std::to_string(sig));
    }
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == kNoDisplay) return "its display cannot be opened";
        return "ended with exit status " + std::to_string(WEXITSTATUS(status));
    }
    return "ended";
}

// One window process.
struct Child {
    pid_t pid = -1;
    Clock::time_point started = Clock::now();
    std::thread reader;
    // The program's end of the socket; guarded by `write_m`, -1 once the process has ended.
    std::mutex write_m;
    int fd = -1;
    // Under the platform's mutex.
    bool ready = false;  // it said so: its display is open
    bool ended = false;  // its end has been seen and the process collected
    int status = -1;     // how it ended (waitpid status), -1 when it never started

    bool send(const wp::Message& message, bool wait = true) {
        std::lock_guard l(write_m);
        return fd >= 0 && wp::send_message(fd, message, wait);
    }
};

// A request waiting for its answer.
struct Pending {
    std::shared_ptr<Child> child;
    bool done = false;
    std::optional<wp::Message> answer;  // none: cancelled (the window ended first)
};

class WindowProcessPlatform final : public Platform {
public:
    WindowProcessPlatform(std::filesystem::path program, std::function<void()> on_close_request,
                          std::function<void(const std::string&)> on_menu)
        : program_(std::move(program)), on_close_request_(std::move(on_close_request)), on_menu_(std::move(on_menu)) {}

    ~WindowProcessPlatform() override {
        std::shared_ptr<Child> c;
        {
            std::lock_guard l(m_);
            closed_ = true;
            c = child_;
        }
        cv_.notify_all();
        if (c) end_child(c);
    }

    // Starts the first window process and waits until it can show dialogs; the reason when it
    // did not come up within the bound.
    std::optional<std::string> start(std::chrono::milliseconds bound) {
        auto c = launch();
        std::unique_lock l(m_);
        child_ = c;
        cv_.wait_for(l, bound, [&] { return c->ready || c->ended; });
        if (c->ready) return std::nullopt;
        const bool came_up_late = !c->ended;
        l.unlock();
        end_child(c);
        if (came_up_late) return "it did not start within " + std::to_string(bound.count()) + " ms";
        return describe_status(c->status);
    }

    bool headless() const override { return false; }

    bool monitor_is_portrait() override {
        const auto answer = request({"portrait"});
        return answer && !answer->empty() && (*answer)[0] == "1";
    }

    void message(const std::string& title, const std::string& text) override {
        if (!request({"message", title, text})) say(title, text);
    }

    DialogChoice ask(const std::string& title, const std::string& text, const std::string& confirm,
                     const std::string& cancel) override {
        const auto answer = request({"ask", title, text, confirm, cancel});
        if (!answer) say(title, text + " (answered: " + cancel + ")");
        return answer && !answer->empty() && (*answer)[0] == "confirm" ? DialogChoice::Confirm : DialogChoice::Cancel;
    }

    std::optional<std::string> pick_file(const FilePick& request) override {
        const char* kind = request.kind == FilePick::Kind::Save     ? "save"
                           : request.kind == FilePick::Kind::Folder ? "folder"
                                                                    : "open";
        const auto answer = pick(kind, request);
        if (!answer || answer->empty()) return std::nullopt;
        return answer->front();
    }

    std::vector<std::string> pick_files(const FilePick& request) override {
        auto answer = pick("open-many", request);
        return answer ? std::move(*answer) : std::vector<std::string>{};
    }

    void run(const std::string& url, const std::string& title, bool fullscreen) override {
        std::unique_lock l(m_);
        open_ = {"open", url, title, fullscreen ? "1" : "0"};
        url_ = url;
        for (;;) {
            if (closed_) break;
            auto c = child_;
            if (c && c->ready && !c->ended) {
                // The window is up: it shows the page and stays until it ends or is closed.
                l.unlock();
                c->send(open_);
                l.lock();
                cv_.wait(l, [&] { return closed_ || c->ended; });
                if (closed_) break;
            } else if (c && !c->ended) {
                // Starting: wait until it can show the page, or give it up.
                if (!cv_.wait_until(l, c->started + start_bound_, [&] { return closed_ || c->ready || c->ended; })) {
                    l.unlock();
                    end_child(c);
                    l.lock();
                }
                continue;
            }
            // No window: start one, unless it keeps ending.
            const auto lived = c ? Clock::now() - c->started : Clock::duration::zero();
            const auto delay = restarts_.after_end(lived);
            if (c && c->pid > 0)
                std::fprintf(stderr, "[quibex] the window ended (%s)%s\n", describe_status(c->status).c_str(),
                             delay ? "; it is opened again" : "");
            if (!delay) {
                std::fprintf(stderr,
                             "[quibex] the window ended %d times within %lld s of its start; it is not opened again, "
                             "and the show goes on without it\n[quibex] UI: %s\n",
                             WindowRestarts::kMaxFailedStarts, static_cast<long long>(WindowRestarts::kSteady.count()),
                             url_.c_str());
                std::fflush(stderr);
                cv_.wait(l, [&] { return closed_; });
                break;
            }
            if (cv_.wait_for(l, *delay, [&] { return closed_; })) break;
            l.unlock();
            if (c && c->reader.joinable()) c->reader.join();
            auto next = launch();
            l.lock();
            child_ = next;
        }
        auto c = child_;
        l.unlock();
        if (c) {
            // The window closes itself on "close"; one that does not is ended.
            c->send({"close"}, false);
            end_child(c, kEndBound);
        }
    }

    void present() override {
        std::shared_ptr<Child> c;
        {
            std::lock_guard l(m_);
            if (open_.empty() || !child_ || !child_->ready || child_->ended) return;
            c = child_;
        }
        c->send({"present"}, false);  // never waits: the engine pass calls this
    }

    void close() override {
        {
            std::lock_guard l(m_);
            closed_ = true;
        }
        cv_.notify_all();
    }

    void set_start_bound(std::chrono::milliseconds bound) { start_bound_ = bound; }

private:
    // Headless's form of a dialog that no window can show: a standard-error line.
    static void say(const std::string& title, const std::string& text) {
        std::fprintf(stderr, "[quibex] %s: %s\n", title.c_str(), text.c_str());
        std::fflush(stderr);
    }

    // The picker of several files offers the named filter only, as it always has.
    std::optional<wp::Message> pick(const char* kind, const FilePick& request) {
        const bool many = std::string_view(kind) == "open-many";
        wp::Message m{"pick", kind, request.title, request.filter_name,
                      request.kind == FilePick::Kind::Save ? request.suggested_name : "",
                      request.all_files && !many ? "1" : "0"};
        for (const auto& p : request.filter_patterns) m.push_back(p);
        return this->request(std::move(m));
    }

    // Sends a request (an id is put after its kind) and waits for its answer: the fields after
    // the id, or none when there is no window or it ended first.
    std::optional<wp::Message> request(wp::Message m) {
        Pending pending;
        std::uint64_t id = 0;
        {
            std::lock_guard l(m_);
            if (!child_ || !child_->ready || child_->ended) return std::nullopt;
            pending.child = child_;
            id = ++next_id_;
            pending_[id] = &pending;
        }
        m.insert(m.begin() + 1, std::to_string(id));
        const bool sent = pending.child->send(m);
        std::unique_lock l(m_);
        if (sent) cv_.wait(l, [&] { return pending.done; });
        pending_.erase(id);
        return sent ? std::move(pending.answer) : std::nullopt;
    }

    std::shared_ptr<Child> launch() {
        auto c = std::make_shared<Child>();
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            c->ended = true;
            return c;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, sv[1], 3);
        // Nothing else of the program's: its sockets, devices and the data folder's lock
        // stay with it.
        posix_spawn_file_actions_addclosefrom_np(&fa, 4);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::string path = program_.string();
        char* argv[] = {path.data(), nullptr};
        const int rc = ::posix_spawn(&c->pid, path.c_str(), &fa, &attr, argv, environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        ::close(sv[1]);
        if (rc != 0) {
            ::close(sv[0]);
            std::fprintf(stderr, "[quibex] the window program %s cannot be started: %s\n", path.c_str(),
                         std::strerror(rc));
            c->pid = -1;
            c->ended = true;
            return c;
        }
        c->fd = sv[0];
        c->started = Clock::now();
        c->reader = std::thread([this, c] { read_from(c); });
        return c;
    }

    void read_from(const std::shared_ptr<Child>& c) {
        wp::Reader reader;
        std::vector<char> buf(65536);
        for (;;) {
            const ssize_t n = ::read(c->fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            reader.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
            while (auto m = reader.next()) handle(c, *m);
            if (reader.broken()) {
                std::fprintf(stderr, "[quibex] the window's messages cannot be read; it is ended\n");
                ::kill(c->pid, SIGKILL);
                break;
            }
        }
        // The window has ended (or is ending): whatever waits on it is answered as cancelled.
        {
            std::lock_guard l(m_);
            for (auto& [id, p] : pending_)
                if (p->child == c) p->done = true;
        }
        cv_.notify_all();
        const int status = collect(c->pid, kEndBound);
        {
            std::lock_guard wl(c->write_m);
            ::close(c->fd);
            c->fd = -1;
        }
        {
            std::lock_guard l(m_);
            c->status = status;
            c->ended = true;
        }
        cv_.notify_all();
    }

    void handle(const std::shared_ptr<Child>& c, const wp::Message& m) {
        const std::string& kind = m[0];
        if (kind == "ready") {
            {
                std::lock_guard l(m_);
                c->ready = true;
            }
            cv_.notify_all();
        } else if (kind == "answer" && m.size() >= 2) {
            {
                std::lock_guard l(m_);
                const auto it = pending_.find(std::strtoull(m[1].c_str(), nullptr, 10));
                if (it == pending_.end() || it->second->child != c) return;
                it->second->answer = wp::Message(m.begin() + 2, m.end());
                it->second->done = true;
            }
            cv_.notify_all();
        } else if (kind == "close-request") {
            if (on_close_request_) on_close_request_();
        } else if (kind == "menu" && m.size() >= 2) {
            if (on_menu_) on_menu_(m[1]);
        }
    }

    // Waits up to `bound` for the process to end, then ends it; its waitpid status.
    static int collect(pid_t pid, Clock::duration bound) {
        const auto until = Clock::now() + bound;
        int status = 0;
        for (;;) {
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) return status;
            if (r < 0 && errno != EINTR) return -1;
            if (Clock::now() >= until) break;
            std::this_thread::sleep_for(10ms);
        }
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) return -1;
        return status;
    }

    // Ends a window process (at once, or once `grace` has passed) and waits until its reader
    // has collected it.
    void end_child(const std::shared_ptr<Child>& c, Clock::duration grace = Clock::duration::zero()) {
        if (c->pid > 0) {
            std::unique_lock l(m_);
            if (!cv_.wait_for(l, grace, [&] { return c->ended; })) ::kill(c->pid, SIGKILL);
        }
        if (c->reader.joinable()) c->reader.join();
    }

    const std::filesystem::path program_;
    const std::function<void()> on_close_request_;
    const std::function<void(const std::string&)> on_menu_;
    std::chrono::milliseconds start_bound_{30'000};

    std::mutex m_;
    std::condition_variable cv_;
    std::shared_ptr<Child> child_;
    std::map<std::uint64_t, Pending*> pending_;
    std::uint64_t next_id_ = 0;
    wp::Message open_;  // what shows the page, once run() has it
    std::string url_;
    bool closed_ = false;
    WindowRestarts restarts_;
};

}  // namespace

std::optional<std::chrono::milliseconds> WindowRestarts::after_end(std::chrono::steady_clock::duration lived) {
    if (lived >= kSteady) {
        failed_in_a_row_ = 0;
        return kFirstDelay;
    }
    if (++failed_in_a_row_ >= kMaxFailedStarts) return std::nullopt;
    return kFirstDelay * (1 << (failed_in_a_row_ - 1));
}

std::unique_ptr<Platform> make_window_process_platform(const std::filesystem::path& program,
                                                       std::function<void()> on_close_request,
                                                       std::function<void(const std::string&)> on_menu,
                                                       std::chrono::milliseconds start_bound) {
    auto platform =
        std::make_unique<WindowProcessPlatform>(program, std::move(on_close_request), std::move(on_menu));
    platform->set_start_bound(start_bound);
    if (const auto failed = platform->start(start_bound)) {
        std::fprintf(stderr, "[quibex] the window cannot be shown (%s); running without it\n", failed->c_str());
        return nullptr;
    }
    return platform;
}

std::unique_ptr<Platform> make_window_platform(std::function<void()> on_close_request,
                                               std::function<void(const std::string&)> on_menu) {
    const auto exe = executable_path();
    const std::filesystem::path dir = exe && exe->has_parent_path() ? exe->parent_path() : std::filesystem::path(".");
    return make_window_process_platform(dir / kWindowProgram, std::move(on_close_request), std::move(on_menu));
}

}  // namespace velko_quibex::app
