#pragma once

// The resident memory a benchmark adds while it runs: a watcher thread reads the process's
// resident set every millisecond and keeps its height above the level it started from.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace bench_memory {

inline long resident_bytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

class RssWatch {
public:
    RssWatch() : start_(resident_bytes()), peak_(start_) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                const long now = resident_bytes();
                if (now > peak_.load()) peak_.store(now);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~RssWatch() { finish(); }
    double growth_mb() {
        finish();
        return static_cast<double>(std::max(0L, peak_.load() - start_)) / (1024.0 * 1024.0);
    }

private:
    void finish() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    long start_;
    std::atomic<long> peak_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace bench_memory
