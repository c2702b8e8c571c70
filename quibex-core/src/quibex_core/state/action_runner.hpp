#pragma once

// Where short actions run so that the user interface never waits: a detached thread each in
// the program, inline on the caller's thread in tests (deterministic order).

#include <functional>
#include <thread>

namespace quibex_core::state {

class ActionRunner {
public:
    virtual ~ActionRunner() = default;
    virtual void run(std::function<void()> action) = 0;
};

class ThreadActionRunner final : public ActionRunner {
public:
    void run(std::function<void()> action) override { std::thread(std::move(action)).detach(); }
};

class InlineActionRunner final : public ActionRunner {
public:
    void run(std::function<void()> action) override { action(); }
};

}  // namespace quibex_core::state
