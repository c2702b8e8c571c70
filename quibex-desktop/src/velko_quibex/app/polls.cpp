#include "velko_quibex/app/polls.hpp"

#include <cstdio>
#include <exception>
#include <thread>

#include "velko_quibex/commands/program_commands.hpp"
#include "velko_quibex/volume_monitor.hpp"

namespace velko_quibex::app {

using quibex_json::Value;
using quibex_core::state::StateHandle;

void Alerts::missing_media_tick(std::int64_t active_project, const std::function<bool()>& has_missing_media) {
    {
        std::lock_guard l(m_);
        if (alerted_project_ && *alerted_project_ != active_project) alerted_project_.reset();
        if (alerted_project_ || missing_media_open_) return;
    }
    // Read without holding the alerts' lock: the list takes the state lock.
    if (!has_missing_media()) return;
    {
        std::lock_guard l(m_);
        if (missing_media_open_) return;
        missing_media_open_ = true;
        alerted_project_ = active_project;
    }
    hub_.push_event("missing_media_alert", Value::object());
}

void Alerts::no_output_tick(std::optional<std::size_t> taken) {
    if (!taken) return;
    {
        std::lock_guard l(m_);
        no_output_slot_ = taken;
    }
    Value payload = Value::object();
    payload.set("slot", static_cast<std::uint64_t>(*taken));
    hub_.push_event("no_output_alert", payload);
}

void Alerts::close_missing_media() {
    std::lock_guard l(m_);
    missing_media_open_ = false;
}

void Alerts::close_no_output() {
    std::lock_guard l(m_);
    no_output_slot_.reset();
}

Value Alerts::current() const {
    std::lock_guard l(m_);
    Value v = Value::object();
    v.set("patch_mode_alert_slot", no_output_slot_ ? Value(static_cast<std::uint64_t>(*no_output_slot_)) : Value());
    v.set("show_missing_media_alert", missing_media_open_);
    return v;
}

// The two checks look without being counted as holding the show: at rest they find nothing,
// and a counted hold several times a second would wake the engine pass and spoil what the
// API's readers keep, for nothing.
void missing_media_pass(const StateHandle& h, Alerts& alerts) {
    std::int64_t project = 0;
    bool any_missing = false;
    {
        auto g = h.lock_unnoted();
        project = g->project_id;
        any_missing = !g->missing_media.empty();
    }
    alerts.missing_media_tick(project, [&h, any_missing] {
        if (!any_missing) return false;
        const Value list = commands::get_missing_media(h);
        return list.is_array() && !list.as_array().empty();
    });
}

void no_output_pass(const StateHandle& h, Alerts& alerts) {
    // The pending alert is read by this check alone.
    alerts.no_output_tick(std::exchange(h.lock_unnoted()->pending_no_output_alert, std::nullopt));
}

void register_alert_commands(commands::Registry& registry, Alerts& alerts) {
    commands::register_alert_commands(registry, {[&alerts] { return alerts.current(); },
                                                 [&alerts] { alerts.close_missing_media(); },
                                                 [&alerts] { alerts.close_no_output(); }});
}

OutputDeviceNames device_names_of(const Value& config) {
    OutputDeviceNames names;
    if (!config.is_object()) return names;
    if (const Value* main = config.find("selected_device_name"); main && main->is_string()) names.main = main->as_string();
    if (const Value* list = config.find("cart_device_names"); list && list->is_array()) {
        for (const auto& n : list->as_array())
            names.outputs.push_back(n.is_string() ? std::optional<std::string>(n.as_string()) : std::nullopt);
    }
    return names;
}

namespace {

// A check's answer when it came by the deadline; else its last answer, or `fallback` when it
// never answered; `fallback` too when it threw.
template <class T>
T answer_or(quibex_core::audio_backend::BoundedQuery<T>& query,
            typename quibex_core::audio_backend::BoundedQuery<T>::Ticket ticket,
            std::chrono::steady_clock::time_point deadline, T fallback, const char* what) {
    try {
        if (auto answer = query.await(ticket, deadline)) return *answer;
        return query.last_answer().value_or(std::move(fallback));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[quibex] %s failed: %s\n", what, e.what());
    } catch (...) {
        std::fprintf(stderr, "[quibex] %s failed\n", what);
    }
    return fallback;
}

// A check started; a check that could not start answers with the reason as its exception.
template <class T>
typename quibex_core::audio_backend::BoundedQuery<T>::Ticket start(quibex_core::audio_backend::BoundedQuery<T>& query,
                                                                   std::function<T()> fn) {
    try {
        return query.begin(std::move(fn));
    } catch (...) {
        return typename quibex_core::audio_backend::BoundedQuery<T>::Ticket{};
    }
}

}  // namespace

StatusChecks::StatusChecks(MissingDeviceCheck missing, VolumeCheck volume, std::chrono::milliseconds limit)
    : missing_(std::move(missing)),
      volume_(std::move(volume)),
      limit_(limit),
      missing_query_("the missing-device check", "its last answer is used meanwhile", limit),
      volume_query_("the output-volume check", "its last answer is used meanwhile", limit) {}

Value status_cycle(const StateHandle& h, StatusChecks& checks) {
    const auto [deck_connected, deck_app_running] = commands::get_streamdeck_status(h);
    const OutputDeviceNames names = device_names_of(commands::get_device_config(h));
    const auto deadline = std::chrono::steady_clock::now() + checks.limit_;
    const auto missing_job = start(checks.missing_query_, checks.missing_);
    const auto volume_job =
        start<bool>(checks.volume_query_, [volume = checks.volume_, names] { return volume(names.main, names.outputs); });
    Value ai = commands::get_ai_split_status(h);
    Value conversion = commands::get_conversion_status(h);
    const auto missing_devices = answer_or(checks.missing_query_, missing_job, deadline,
                                           std::vector<commands::MissingDevice>{}, "missing-device check");
    const bool warning = answer_or(checks.volume_query_, volume_job, deadline, false, "output-volume check");

    Value status = Value::object();
    status.set("streamdeck_connected", deck_connected);
    status.set("streamdeck_app_running", deck_app_running);
    status.set("volume_warning", warning);
    Value devices = Value::array();
    for (const auto& d : missing_devices) devices.push_back(commands::to_json(d));
    status.set("missing_devices", std::move(devices));
    status.set("ai_split_status", std::move(ai));
    status.set("conversion_status", std::move(conversion));
    return status;
}

namespace {

// Sleeps in short steps so that a cleared run flag ends the loop soon; false once cleared.
bool wait_running(const std::shared_ptr<std::atomic<bool>>& running, std::chrono::milliseconds period) {
    const auto end = std::chrono::steady_clock::now() + period;
    while (running->load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(100)));
    }
    return false;
}

}  // namespace

std::function<std::vector<std::string>()> kept_for(std::chrono::milliseconds period,
                                                   std::function<std::vector<std::string>()> list) {
    struct Kept {
        std::mutex m;
        std::optional<std::vector<std::string>> ports;
        std::chrono::steady_clock::time_point at{};
    };
    auto kept = std::make_shared<Kept>();
    return [kept, period, list = std::move(list)] {
        {
            std::lock_guard l(kept->m);
            if (kept->ports && std::chrono::steady_clock::now() - kept->at < period) return *kept->ports;
        }
        auto ports = list();
        std::lock_guard l(kept->m);
        kept->ports = ports;
        kept->at = std::chrono::steady_clock::now();
        return ports;
    };
}

void start_polls(const WorkerContext& ctx, bridge::EventHub& hub, Alerts& alerts) {
    if (!ctx.state) return;
    const StateHandle h = *ctx.state;
    const auto running = ctx.running;
    const commands::Services services = ctx.services;

    // 3 s status poll: the wait comes first. The MIDI ports it checks are listed again only
    // every 30 s (each listing is a client of the sound system).
    std::thread([h, running, services, &hub] {
        commands::Services polled = services;
        if (polled.midi_input_ports) polled.midi_input_ports = kept_for(MIDI_PORTS_KEPT, polled.midi_input_ports);
        StatusChecks checks([h, polled] { return commands::check_missing_devices(h, polled); },
                            [](const std::optional<std::string>& main,
                               const std::vector<std::optional<std::string>>& outputs) {
                                return volume_monitor::check_volume_warning(main, outputs);
                            });
        while (wait_running(running, STATUS_POLL_INTERVAL)) hub.publish_status(status_cycle(h, checks));
    }).detach();

    // 500 ms missing-media check and 200 ms no-output check: the first tick runs at once.
    std::thread([h, running, &alerts] {
        do {
            missing_media_pass(h, alerts);
        } while (wait_running(running, MISSING_MEDIA_INTERVAL));
    }).detach();
    std::thread([h, running, &alerts] {
        do {
            no_output_pass(h, alerts);
        } while (wait_running(running, NO_OUTPUT_INTERVAL));
    }).detach();

    // The background scans touch only the show state; they report no progress to the UI (the
    // refresh would otherwise send one event per file every five seconds). A sweep that changed
    // what is missing says so once: the open playlist dialog reads its rows again.
    commands::Services quiet = services;
    quiet.job_progress = nullptr;
    std::thread([h, quiet] { commands::scan_missing_durations(h, quiet); }).detach();
    std::thread([h, running, quiet, &hub] {
        do {
            if (commands::refresh_media_presence(h, quiet)) hub.push_event("media_presence_changed", Value::object());
        } while (wait_running(running, MEDIA_PRESENCE_INTERVAL));
    }).detach();
}

}  // namespace velko_quibex::app
