#pragma once

// The engine loop: its own thread, one pass every 16 ms (never a UI timer, which a hidden web
// view would throttle). A pass runs the show's periodic step, pushes the live snapshot on the
// bridge's event stream and carries out the window-close road.
//
// At rest (nothing plays or moves, nothing is due on its own) a pass has nothing to do but move
// the clock on, which the page does by itself within a second: the thread then sleeps until
// another thread has held the show (a command, a start, a device's news) or the clock's shown
// second moves on, and runs the next pass then. Stop All never waits for a pass: its fades start and take
// effect under its own hold.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "velko_quibex/app/show.hpp"
#include "velko_quibex/bridge/event_hub.hpp"

namespace velko_quibex::app {

inline constexpr std::chrono::milliseconds ENGINE_PASS_INTERVAL{16};
// How long the close road waits for the Stream Deck manager to report its decks released.
inline constexpr std::chrono::milliseconds STREAMDECK_RELEASE_BOUND{5000};

// How long an armed recorder may go without any page listening (a reload comes back well
// within it) before it is released: a recorder nobody can reach never holds its slot.
inline constexpr std::chrono::milliseconds UNATTENDED_RECORDER_BOUND{5000};

// How long the show stays at rest after it played before the memory its voices freed is given
// back (EngineLoopHooks::settled).
inline constexpr std::chrono::milliseconds SETTLED_AFTER{1000};

struct EngineLoopHooks {
    std::function<void()> present_window;  // a close request brings the window to the front
    std::function<void()> close_window;    // the decks are released: the window closes
    // The show has been at rest for SETTLED_AFTER since it last played or changed (and since
    // the start): called once for each such rest, on the loop's thread, outside the show's
    // lock. The program gives back to the system the memory freed meanwhile (release_free_heap).
    std::function<void()> settled;
};

class EngineLoop {
public:
    EngineLoop(Show& show, bridge::EventHub& hub, std::shared_ptr<std::atomic<bool>> running, EngineLoopHooks hooks);
    ~EngineLoop();
    void start();
    // One pass (the thread calls it every interval; tests call it directly).
    void pass(std::chrono::steady_clock::time_point now);
    // Whether the thread runs a pass at `now`: always, unless the last pass found the show at
    // rest, its rest has not run out and nothing may have changed since.
    bool due(std::chrono::steady_clock::time_point now);

private:
    Show& show_;
    bridge::EventHub& hub_;
    std::shared_ptr<std::atomic<bool>> running_;
    EngineLoopHooks hooks_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    bool closing_sent_ = false;
    bool window_closed_ = false;
    std::optional<std::chrono::steady_clock::time_point> closing_since_;
    // Since when a recorder has been armed with no page listening.
    std::optional<std::chrono::steady_clock::time_point> unattended_since_;
    // Until when the show rests after the last pass (none: it does not rest).
    std::optional<std::chrono::steady_clock::time_point> rest_until_;
    // Since when the passes have found the show at rest, and whether it played or changed
    // since the last call of the settled hook.
    std::optional<std::chrono::steady_clock::time_point> resting_since_;
    bool unsettled_ = true;
};

}  // namespace velko_quibex::app
