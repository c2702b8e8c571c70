#include "velko_quibex/app/engine_loop.hpp"

#include <pthread.h>

#include <cstdio>

namespace velko_quibex::app {

using quibex_json::Value;

EngineLoop::EngineLoop(Show& show, bridge::EventHub& hub, std::shared_ptr<std::atomic<bool>> running,
                       EngineLoopHooks hooks)
    : show_(show), hub_(hub), running_(std::move(running)), hooks_(std::move(hooks)) {}

EngineLoop::~EngineLoop() {
    stop_ = true;
    show_.wake_waits();
    if (thread_.joinable()) thread_.join();
}

void EngineLoop::start() {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "quibex-engine");
        std::chrono::steady_clock::time_point last{};
        while (!stop_.load()) {
            // At rest the thread sleeps until the show is held by another thread or the rest
            // runs out; passes stay an interval apart however often the show is held.
            if (rest_until_ && running_->load()) show_.wait_for_change(*rest_until_, stop_);
            std::this_thread::sleep_until(last + ENGINE_PASS_INTERVAL);
            if (stop_.load()) break;
            const auto now = std::chrono::steady_clock::now();
            if (due(now)) {
                last = now;
                pass(now);
            }
        }
    });
}

bool EngineLoop::due(std::chrono::steady_clock::time_point now) {
    if (!rest_until_ || now >= *rest_until_ || !running_->load()) return true;
    return show_.changed_since_pass();
}

void EngineLoop::pass(std::chrono::steady_clock::time_point now) {
    PassResult r = show_.engine_pass();
    // An armed recorder waiting for its page, or the window's close road, keeps the passes going.
    const bool may_rest = r.rest && !r.recorder_armed && !r.app_closing && !closing_since_ && running_->load();
    if (may_rest) rest_until_ = now + *r.rest;
    else rest_until_.reset();
    if (!r.rest) {
        resting_since_.reset();
        unsettled_ = true;
    } else if (!resting_since_) {
        resting_since_ = now;
    }
    if (unsettled_ && resting_since_ && now - *resting_since_ >= SETTLED_AFTER) {
        unsettled_ = false;
        if (hooks_.settled) hooks_.settled();
    }
    // A pass in which nothing changed has nothing to publish; the clients keep the last one.
    if (!r.snapshot.is_null()) hub_.publish_snapshot(r.snapshot);
    // Each reaches the pages once, as the notice banner's text.
    for (const auto& text : r.notices) {
        Value payload = Value::object();
        payload.set("text", text);
        hub_.push_event("notice", payload);
    }

    // An armed recorder is shown by every page's record dialog; with no page left, nothing can
    // reach it, so it is let go once the time a reload takes has passed.
    if (!r.recorder_armed || hub_.pages() > 0) {
        unattended_since_.reset();
    } else if (!unattended_since_) {
        unattended_since_ = now;
    } else if (now - *unattended_since_ >= UNATTENDED_RECORDER_BOUND) {
        show_.release_unattended_recorder();
        unattended_since_.reset();
    }

    // A consumed close request asks the UI for the confirmation (which it shows unless it is
    // already showing it or closing) and brings the window to the front. Made while the page
    // is still loading, it waits for the page.
    if (r.close_requested) {
        hub_.push_request("close_requested", Value::object());
        if (hooks_.present_window) hooks_.present_window();
    }
    if (r.app_closing && !closing_sent_) {
        closing_sent_ = true;
        hub_.push_event("closing", Value::object());
    }

    // The window closes once the Stream Deck manager has released the decks, or, should it
    // never report, after a bounded wait.
    if (window_closed_) return;
    const bool winding_down = r.app_closing || !running_->load();
    if (winding_down && !closing_since_) closing_since_ = now;
    bool close = r.streamdeck_released;
    if (!close && closing_since_ && now - *closing_since_ >= STREAMDECK_RELEASE_BOUND) {
        std::fprintf(stderr, "[quibex] Stream Deck release not reported within %lld ms; closing the window\n",
                     static_cast<long long>(STREAMDECK_RELEASE_BOUND.count()));
        close = true;
    }
    if (close) {
        window_closed_ = true;
        if (hooks_.close_window) hooks_.close_window();
    }
}

}  // namespace velko_quibex::app
