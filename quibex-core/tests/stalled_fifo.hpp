#pragma once

// A FIFO nobody writes to or reads from, put where a user could name a file: code that opens
// it blocking waits for ever. For tests of code that must never wait on one: should the code
// under test wait after all, the FIFO lets it go once the test ends or a limit passes (by
// opening its other ends), so that the test fails instead of hanging.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testfifo {

class StalledFifo {
public:
    explicit StalledFifo(std::filesystem::path path, std::chrono::milliseconds limit = std::chrono::seconds(20))
        : path_(std::move(path)) {
        // A writer let go by a reader that then closes must not end the test program.
        std::signal(SIGPIPE, SIG_IGN);
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_.string());
        releaser_ = std::thread([this, limit] {
            std::unique_lock l(m_);
            if (cv_.wait_for(l, limit, [this] { return ending_; })) return;
            // The limit passed: whoever waits on it now, or comes to, is let go until the end.
            released_.store(true);
            while (!cv_.wait_for(l, std::chrono::milliseconds(50), [this] { return ending_; })) release_now();
        });
    }
    ~StalledFifo() {
        {
            std::lock_guard l(m_);
            ending_ = true;
        }
        cv_.notify_all();
        if (releaser_.joinable()) releaser_.join();
        release_now();
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    StalledFifo(const StalledFifo&) = delete;
    StalledFifo& operator=(const StalledFifo&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string string() const { return path_.string(); }
    // True when the limit passed before the test ended.
    bool had_to_release() const { return released_.load(); }

    // Lets go of whatever waits on it now: an open for writing waits for a reader to come, an
    // open for reading for a writer, and either one returns once the other end was opened, even
    // when it is closed again at once (the reader then reads the end of the file).
    void release_now() const {
        const int r = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int w = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) ::close(w);
        if (r >= 0) ::close(r);
    }

private:
    std::filesystem::path path_;
    std::mutex m_;
    std::condition_variable cv_;
    bool ending_ = false;
    std::atomic<bool> released_{false};
    std::thread releaser_;
};

}  // namespace testfifo
