#pragma once

// Storage that stops answering, for tests: a gate on the decoder's opens and reads that makes
// those of chosen files wait until the test lets them go (a share whose server went away and
// came back). Everything waiting is let go when the gate goes, so a test that fails never hangs.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "quibex_core/playback/decoder.hpp"

namespace stalltest {

class StorageGate {
public:
    StorageGate() {
        quibex_core::playback::set_file_gate(std::make_shared<const quibex_core::playback::FileGate>(
            [this](const std::string& path) { pass(path); }));
    }
    ~StorageGate() {
        answer_all();
        quibex_core::playback::set_file_gate(nullptr);
        // Whoever is still inside pass() leaves before the gate's state goes.
        std::unique_lock l(m_);
        left_.wait(l, [&] { return inside_ == 0; });
    }
    StorageGate(const StorageGate&) = delete;
    StorageGate& operator=(const StorageGate&) = delete;

    // Opens and reads of `path` wait from now on.
    void stall(const std::string& path) {
        std::lock_guard l(m_);
        stalled_.insert(path);
    }
    // The storage answers again: every waiting open and read goes on.
    void answer_all() {
        {
            std::lock_guard l(m_);
            stalled_.clear();
        }
        cv_.notify_all();
    }
    // How many opens or reads wait right now.
    int waiting() const {
        std::lock_guard l(m_);
        return waiting_;
    }

private:
    void pass(const std::string& path) {
        std::unique_lock l(m_);
        ++inside_;
        if (stalled_.contains(path)) {
            ++waiting_;
            cv_.wait(l, [&] { return !stalled_.contains(path); });
            --waiting_;
        }
        --inside_;
        left_.notify_all();
    }

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::condition_variable left_;
    std::set<std::string> stalled_;
    int waiting_ = 0;
    int inside_ = 0;
};

}  // namespace stalltest
