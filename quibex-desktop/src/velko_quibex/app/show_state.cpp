// The show backed by the core's show state (built only when the core provides AppState).
#include <atomic>
#include <cmath>
#include <memory>

#include "quibex_core/audio_backend/rtaudio_host.hpp"
#include "quibex_core/json/codec.hpp"
#include "quibex_core/playback/meter.hpp"
#include "quibex_core/state/app_state.hpp"
#include "velko_quibex/app/orientation.hpp"
#include "velko_quibex/app/show.hpp"

namespace velko_quibex::app {

namespace {

using quibex_core::json::Value;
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

// A loudness value as JSON: minus infinity (silence, no meter) is null.
Value loudness(float v) { return std::isfinite(v) ? Value(static_cast<double>(v)) : Value(); }

// One OutputLevelInfo per output letter ("A" alone in single-output mode), from meter i; an
// output without a meter reads 0 and minus infinity.
Value output_levels(const AppState& s) {
    const std::size_t count = s.single_output() ? 1 : s.output_total();
    Value list = Value::array();
    for (std::size_t i = 0; i < count; ++i) {
        const auto* meter = i < s.meters.size() ? s.meters[i].get() : nullptr;
        const auto r = quibex_core::playback::read_meter(meter);
        Value v = Value::object();
        v.set("letter", std::string(1, static_cast<char>('A' + i)));
        v.set("channel_peaks", Value(Value::Array{static_cast<double>(r.left_peak), static_cast<double>(r.right_peak)}));
        v.set("index", static_cast<std::uint64_t>(i));
        v.set("peak", static_cast<double>(r.peak));
        v.set("momentary_lufs", loudness(r.momentary_lufs));
        v.set("integrated_lufs", loudness(r.integrated_lufs));
        list.push_back(std::move(v));
    }
    return list;
}

class StateShow final : public Show {
public:
    explicit StateShow(StateHandle handle) : handle_(std::move(handle)) {}

    void request_close() override { handle_.lock()->close_requested = true; }
    void finalize_session(std::string_view reason) override {
        auto g = handle_.lock();
        if (!g->session_finalized) ++finalize_count_;
        g->finalize_session(reason);
    }
    void set_app_closing() override { handle_.lock()->app_closing = true; }
    bool app_closing() override { return handle_.lock()->app_closing; }
    void set_streamdeck_released() override { handle_.lock()->streamdeck_released = true; }
    bool streamdeck_released() override { return handle_.lock()->streamdeck_released; }

    PassResult engine_pass() override {
        PassResult r;
        Value snap = Value::object();
        {
            auto g = handle_.lock();
            g->tick_playback();
            r.app_closing = g->app_closing;
            r.streamdeck_released = g->streamdeck_released;
            r.close_requested = std::exchange(g->close_requested, false);
            snap.set("lock_out_mode", lock_out_name(g->lock_out_mode));
            snap.set("app_closing", g->app_closing);
            snap.set("project_name", g->project_name);
            snap.set("recording_error", g->recording_error ? Value(*g->recording_error) : Value());
            snap.set("pending_save_error", g->pending_save_notice ? Value(*g->pending_save_notice) : Value());
            snap.set("output_levels", output_levels(*g));
        }
        // The cart statuses, slot page, project summary and meters join the snapshot when the
        // command layer provides their builders.
        r.snapshot = std::move(snap);
        return r;
    }

    Value initial_ui() override {
        auto g = handle_.lock();
        Value v = Value::object();
        v.set("notice_message", g->db_recovery_notice ? Value(*g->db_recovery_notice) : Value());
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

private:
    StateHandle handle_;
    std::atomic<int> finalize_count_{0};
};

}  // namespace

std::unique_ptr<Show> make_show(quibex_core::database::AppDatabase db, std::optional<std::string> notice,
                                const ShowSettings& settings) {
    quibex_core::state::StateServices services;
    services.host = std::shared_ptr<quibex_core::audio_backend::AudioHost>(quibex_core::audio_backend::make_rtaudio_host());
    services.clock = std::make_shared<quibex_core::state::SystemClock>();
    services.runner = std::make_shared<quibex_core::state::ThreadActionRunner>();
    StateHandle handle(AppState::init(std::move(db), std::move(notice), std::move(services)));
    {
        auto g = handle.lock();
        g->web_api_port = settings.web_api_port;
        g->osc_port = settings.osc_port;
        g->updates_unavailable = settings.updates_unavailable;
    }
    return std::make_unique<StateShow>(std::move(handle));
}

}  // namespace velko_quibex::app
