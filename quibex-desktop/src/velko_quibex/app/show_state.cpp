// The show backed by the core's show state.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "quibex_core/audio_backend/bounded_call.hpp"
#include "quibex_json/codec.hpp"
#include "quibex_core/media_scan/media_scan.hpp"
#include "quibex_core/state/app_state.hpp"
#include "quibex_core/state/diagnostics.hpp"
#include "velko_quibex/app/device_layer.hpp"
#include "velko_quibex/app/orientation.hpp"
#include "velko_quibex/app/show.hpp"
#include "velko_quibex/app/snapshot.hpp"
#include "velko_quibex/commands/info.hpp"
#include "velko_quibex/commands/output_status.hpp"

namespace velko_quibex::app {

namespace {

using quibex_json::Value;
using quibex_core::state::AppState;
using quibex_core::state::StateHandle;

std::string lock_out_name(quibex_core::global_settings::LockOutMode mode) {
    using M = quibex_core::global_settings::LockOutMode;
    switch (mode) {
        case M::PartialLockOut: return "PartialLockOut";
        case M::FullLockOut: return "FullLockOut";
        default: return "NoLockOut";
    }
}

template <class T>
Value json_list(const std::vector<T>& items) {
    Value list = Value::array();
    for (const auto& item : items) list.push_back(commands::to_json(item));
    return list;
}

// Everything a snapshot holds besides the slot page and the project summary, as plain data.
struct PassView {
    std::optional<std::string> pending_save_error;
    std::uint64_t save_failures = 0;
    std::vector<commands::CartStatusInfo> cart_statuses;
    std::vector<commands::CartStatusInfo> active_carts;
    std::vector<OutputView> outputs;
    commands::OutputStatus audio_outputs;
    quibex_core::global_settings::LockOutMode lock_out_mode{};
    std::uint64_t time_display_resolution = 0;
    bool truncate_button_names = false;
    bool gang_members_use_gang_color = false;
    bool large_menus = false;
    bool app_closing = false;
    std::string project_name;
    Value recording_status;
    std::optional<std::string> recording_error;
    Value pending_midi_rebind;

    bool operator==(const PassView&) const = default;
};

// Nothing in the show moves by itself: no instance plays, fades or previews, no start is on
// its way and nothing records. The pass then changes only the clock and the meters' decay.
bool at_rest(const AppState& s) {
    if (!s.cart_a.empty() || !s.fading.empty() || s.editor_preview || s.slot_preview || s.recorder ||
        s.pending_start_count() != 0)
        return false;
    return std::all_of(s.exclusive_carts.begin(), s.exclusive_carts.end(), [](const auto& l) { return l.empty(); });
}

// Nothing is due on its own either: the show clock follows the system clock (the page moves
// its shown hundredths on by itself; an external time comes with its reader's news), no
// timecode cue waits for its time and no test tone sounds.
bool runs_alone(const AppState& s) {
    if (s.timecode_source != 0 || (s.test_tone && !s.test_tone->is_finished())) return false;
    return std::none_of(s.timecode_cues.begin(), s.timecode_cues.end(), [](const auto& c) { return c.enabled; });
}

// The shown time without its hundredths ("hh:mm:ss").
std::string_view shown_second(const std::string& display) {
    const auto dot = display.rfind('.');
    return std::string_view(display).substr(0, dot == std::string::npos ? display.size() : dot);
}

// A recorder that monitors its input and has not been told to record.
bool armed(const AppState& s) {
    return s.recorder && s.recorder->shared &&
           s.recorder->shared->current_state() == quibex_core::recorder::RecorderState::Armed;
}

class StateShow final : public Show {
public:
    explicit StateShow(StateHandle handle) : handle_(std::move(handle)) {}

    void request_close() override { handle_.lock()->close_requested = true; }
    void finalize_session(std::string_view reason) override {
        // The program ends: a sound system that does not answer is not waited for.
        quibex_core::audio_backend::quit_device_calls();
        auto g = handle_.lock();
        if (!g->session_finalized) ++finalize_count_;
        g->finalize_session(reason);
    }
    void set_app_closing() override {
        handle_.lock()->app_closing = true;
        closing_.store(true);
    }
    bool app_closing_unlocked() override { return closing_.load(); }
    bool app_closing() override { return handle_.lock()->app_closing; }
    void set_streamdeck_released() override { handle_.lock()->streamdeck_released = true; }
    bool streamdeck_released() override { return handle_.lock()->streamdeck_released; }

    // The engine step and the live snapshot, in one hold of the lock: a pass that took it
    // several times would queue behind the triggers that come in between each time. What the
    // snapshot shows is copied under it as plain data and compared with the last pass's; only
    // what changed is made into JSON after it, and a pass in which nothing changed publishes
    // nothing (the clients keep what they have).
    PassResult engine_pass() override {
        PassResult r;
        PassView view;
        std::vector<commands::ButtonInfo> buttons;
        commands::SessionInfo session;
        bool buttons_changed = false;
        bool session_changed = false;
        bool clock_alone = false;
        bool alone = false;
        std::string display;  // the clock as shown now
        std::uint64_t shown_hundredths = 0;
        {
            // Served before the operations that queue for the lock after it: no flood of them
            // (project switches back to back) keeps the pass, and so the fades of a stop, waiting.
            auto g = handle_.lock_urgent();
            AppState& s = *g;
            // The record changes only under the lock: when nothing but the passes has held it
            // since the last one and nothing plays, the slot page and the summary are still
            // what the last pass built, but for the clock this pass moves on.
            const std::uint64_t locks = handle_.lock_count();
            const bool undisturbed = last_locks_ && locks == *last_locks_ + 1 && at_rest(s);
            last_locks_ = locks;
            s.tick_playback();
            const bool resting = at_rest(s);
            const bool unchanged = undisturbed && resting && last_buttons_ && last_session_;
            clock_alone = resting && s.timecode_source == 0;
            alone = resting && runs_alone(s);
            shown_hundredths = s.timecode_hundredths;
            view.pending_save_error = s.pending_save_notice;
            view.save_failures = s.save_failures;
            view.cart_statuses = commands::build_cart_status(s);
            view.active_carts = commands::build_all_active_carts(s);
            view.outputs = output_views(s);
            view.audio_outputs = commands::output_status(s);
            r.app_closing = s.app_closing;
            r.streamdeck_released = s.streamdeck_released;
            r.recorder_armed = armed(s);
            r.close_requested = std::exchange(s.close_requested, false);
            r.notices = std::exchange(s.start_notices, {});
            view.lock_out_mode = s.lock_out_mode;
            view.time_display_resolution = static_cast<std::uint64_t>(s.time_display_resolution);
            view.truncate_button_names = s.truncate_button_names;
            view.gang_members_use_gang_color = s.gang_members_use_gang_color;
            view.large_menus = s.large_menus;
            view.app_closing = s.app_closing;
            view.project_name = s.project_name;
            // The clock travels in every snapshot on its own: a summary that differs only by
            // it is the same summary, and is not sent again for each hundredth.
            if (unchanged) {
                commands::SessionInfo& last = *last_session_;
                const std::string source = last.timecode_source;
                const std::string effective = last.timecode_effective_source;
                const bool faulty = last.timecode_faulty;
                commands::set_timecode_info(last, s);
                display = last.timecode_display;
                session_changed = last.timecode_source != source || last.timecode_effective_source != effective ||
                                  last.timecode_faulty != faulty;
            } else {
                buttons = commands::build_buttons(s);
                session = commands::state_to_session_info(s);
                display = session.timecode_display;
                buttons_changed = !last_buttons_ || buttons != *last_buttons_;
                if (last_session_) {
                    session.timecode_display = last_session_->timecode_display;
                    session_changed = session != *last_session_;
                    session.timecode_display = display;
                } else {
                    session_changed = true;
                }
                if (session_changed) last_session_ = std::move(session);
                else last_session_->timecode_display = display;
            }
            view.recording_status = recording_status_json(s);
            view.recording_error = s.recording_error;
            // The UI asks the question only while it is not asking one already; the state
            // keeps the pending rebind until the question's answer settles it.
            view.pending_midi_rebind = midi_rebind_question(s);
        }
        // The slot page and the project summary change seldom: their JSON is made only when
        // they differ from the last pass's (the hub sends a part a client lacks only when it
        // is new, so a pass without them leaves what the clients have).
        // The per-output lists likewise: the hub keeps each one and sends it to a client
        // only when the client lacks it.
        const bool view_changed = !last_view_ || view != *last_view_;
        // Resting: the meters have settled and the slot page holds; the next pass waits for a
        // change, or for the clock's next second at the latest.
        if (alone && !view_changed && !buttons_changed)
            r.rest = std::chrono::milliseconds(10 * (100 - shown_hundredths % 100));
        // At rest on the system clock the pages move the shown hundredths on by themselves:
        // only a new second is news.
        const bool clock_changed =
            !published_display_ || (clock_alone ? shown_second(display) != shown_second(*published_display_)
                                                : display != *published_display_);
        if (!buttons_changed && !session_changed && !view_changed && !clock_changed) return r;  // nothing to publish
        const PassView* last = last_view_ ? &*last_view_ : nullptr;
        Value snap = Value::object();
        snap.set("pending_save_error", view.pending_save_error ? Value(*view.pending_save_error) : Value());
        // Counts every failed save: the page asks again about each new one.
        snap.set("save_failures", view.save_failures);
        if (!last || view.cart_statuses != last->cart_statuses) snap.set("cart_statuses", json_list(view.cart_statuses));
        if (!last || view.active_carts != last->active_carts) snap.set("active_carts", json_list(view.active_carts));
        if (!last || view.outputs != last->outputs) {
            snap.set("output_levels", output_levels_json(view.outputs));
            snap.set("output_views", output_views_json(view.outputs));
        }
        if (!last || view.audio_outputs != last->audio_outputs)
            snap.set("audio_outputs", commands::output_status_json(view.audio_outputs));
        snap.set("lock_out_mode", lock_out_name(view.lock_out_mode));
        // The card and cart-strip time texts follow the setting (0 ms, 1 hundredths, 2 tenths).
        snap.set("time_display_resolution", view.time_display_resolution);
        // The display preferences the views read follow a change at the next pass.
        snap.set("truncate_button_names", view.truncate_button_names);
        snap.set("gang_members_use_gang_color", view.gang_members_use_gang_color);
        snap.set("large_menus", view.large_menus);
        snap.set("app_closing", view.app_closing);
        snap.set("project_name", view.project_name);
        snap.set("recording_status", view.recording_status);
        snap.set("recording_error", view.recording_error ? Value(*view.recording_error) : Value());
        snap.set("pending_midi_rebind", view.pending_midi_rebind);
        // The header clock's text; the summary's copy of it is sent only with the summary.
        snap.set("timecode_display", display);
        published_display_ = std::move(display);
        if (buttons_changed) {
            snap.set("buttons", json_list(buttons));
            last_buttons_ = std::move(buttons);
        }
        if (session_changed) snap.set("session_info", commands::to_json(*last_session_));
        last_view_ = std::move(view);
        r.snapshot = std::move(snap);
        return r;
    }

    Value initial_ui() override {
        auto g = handle_.lock();
        Value v = Value::object();
        v.set("notice_message", g->db_recovery_notice ? Value(*g->db_recovery_notice) : Value());
        Value copies = Value::array();
        for (const auto& copy : g->newer_copies) copies.push_back(Value(quibex_core::database::path_text(copy)));
        v.set("newer_copies", std::move(copies));
        v.set("updates_unavailable", g->updates_unavailable);
        v.set("lock_out_mode", lock_out_name(g->lock_out_mode));
        v.set("truncate_button_names", g->truncate_button_names);
        v.set("gang_members_use_gang_color", g->gang_members_use_gang_color);
        v.set("large_menus", g->large_menus);
        v.set("always_fullscreen_on_load", g->always_fullscreen_on_load);
        return v;
    }
    void dismiss_notice() override { handle_.lock()->db_recovery_notice.reset(); }
    int finalize_count() override { return finalize_count_; }
    void apply_orientation(bool monitor_portrait) override {
        auto g = handle_.lock();
        const auto mode = static_cast<OrientationMode>(g->ui_orientation <= 2 ? g->ui_orientation : 0);
        g->settings.ui_orientation = std::string(orientation_name(mode));
        g->monitor_is_portrait = monitor_portrait;
        g->active_layout = oriented_layout(g->active_layout, wants_portrait(mode, monitor_portrait));
        const quibex_core::layout::GridShape shape =
            g->active_layout == quibex_core::layout::Layout::Custom
                ? quibex_core::layout::GridShape{g->custom_layout_cols, g->custom_layout_rows}
                : quibex_core::layout::fixed_grid_shape(g->active_layout);
        g->current_page = clamp_page(g->current_page, g->buttons.size(), shape.slots_per_page());
        g->save_session();
    }
    DeviceNames output_device_names() override {
        auto g = handle_.lock();
        return {g->selected_device_name, g->cart_device_names};
    }
    std::optional<StateHandle> state_handle() override { return handle_; }
    // Every hold of the lock counts it: a count other than the last pass's own is another hold.
    bool changed_since_pass() override { return !last_locks_ || handle_.lock_count() != *last_locks_; }
    void wait_for_change(std::chrono::steady_clock::time_point until, const std::atomic<bool>& stop) override {
        if (last_locks_) handle_.wait_for_lock_after(*last_locks_, until, stop);
    }
    void wake_waits() override { handle_.wake(); }
    bool release_unattended_recorder() override {
        auto g = handle_.lock();
        if (!armed(*g)) return false;
        std::optional<quibex_core::state::RecorderHandle> rec = std::exchange(g->recorder, std::nullopt);
        rec->request_cancel();
        if (!rec->join_for(g->recorder_join_bound))
            quibex_core::state::log_line("[quibex-rec] released recorder thread did not end in time; letting it go");
        g->recording_target_slot.reset();
        quibex_core::state::log_line("[quibex-rec] No page shows the record dialog: the armed recorder is released");
        return true;
    }

private:
    StateHandle handle_;
    std::atomic<int> finalize_count_{0};
    // A copy of the state's app_closing (set only through set_app_closing).
    std::atomic<bool> closing_{false};
    // What the engine pass last put in the snapshot (engine thread only).
    std::optional<std::vector<commands::ButtonInfo>> last_buttons_;
    std::optional<commands::SessionInfo> last_session_;
    std::optional<PassView> last_view_;
    // The clock's text in the last snapshot published.
    std::optional<std::string> published_display_;
    // The lock count in the last pass's hold.
    std::optional<std::uint64_t> last_locks_;
};

}  // namespace

std::unique_ptr<Show> make_show(quibex_core::database::AppDatabase db, std::optional<std::string> notice,
                                const ShowSettings& settings) {
    quibex_core::state::StateServices services;
    services.host = make_device_host();
    services.clock = std::make_shared<quibex_core::state::SystemClock>();
    services.runner = std::make_shared<quibex_core::state::PooledActionRunner>();
    // Clip starts open their files and decode their first blocks there, without the state lock.
    services.starts = std::make_shared<quibex_core::state::PooledStartRunner>();
    services.hash_file_contents = [](const std::string& path) { return quibex_core::media_scan::hash_file_contents(path); };
    return make_show(std::move(db), std::move(notice), settings, std::move(services));
}

std::unique_ptr<Show> make_show(quibex_core::database::AppDatabase db, std::optional<std::string> notice,
                                const ShowSettings& settings, quibex_core::state::StateServices services) {
    auto* pooled = dynamic_cast<quibex_core::state::PooledStartRunner*>(services.starts.get());
    StateHandle handle(AppState::init(std::move(db), std::move(notice), std::move(services)));
    if (pooled) pooled->attach(handle);
    {
        auto g = handle.lock();
        g->web_api_port = settings.web_api_port;
        g->osc_port = settings.osc_port;
        g->updates_unavailable = settings.updates_unavailable;
    }
    return std::make_unique<StateShow>(std::move(handle));
}

}  // namespace velko_quibex::app
