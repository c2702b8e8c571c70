#include "velko_quibex/app/workers.hpp"

#include <chrono>
#include <string>
#include <thread>

#include "velko_quibex/volume_monitor.hpp"

namespace velko_quibex::app {

using quibex_core::json::Value;

namespace {

// Until the Stream Deck subsystem lands, the manager has no decks: at quit (the close was
// confirmed, or the run flag was cleared) it reports them released at once.
void run_streamdeck_thread(WorkerContext ctx) {
    while (ctx.running->load() && !ctx.show->app_closing()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.show->set_streamdeck_released();
}

}  // namespace

void start_worker_threads(const WorkerContext& ctx) {
    // 1. Stream Deck manager.
    std::thread(run_streamdeck_thread, ctx).detach();
    // 2. HTTP API server on "0.0.0.0:" + web_api_port, with the OSC address for its
    //    description: started here by the remote-control subsystem.
    // 3. OSC listener on "0.0.0.0:" + osc_port.
    // 4. LTC reader (ltc_control::run_ltc_thread).
    // 5. MTC reader.
    // 6. MIDI trigger listener (midi_control::run_midi_trigger_thread).
}

void start_polls(const WorkerContext& ctx, bridge::EventHub& hub) {
    std::thread([ctx, &hub] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            // Stream Deck status, device configuration, missing devices, output volume, stem
            // separation and conversion status join this record as their subsystems land.
            const auto names = ctx.show->output_device_names();
            Value status = Value::object();
            status.set("streamdeck_connected", false);
            status.set("streamdeck_app_running", false);
            status.set("volume_warning", volume_monitor::check_volume_warning(names.main, names.outputs));
            status.set("missing_devices", Value::array());
            hub.publish_status(status);
        }
    }).detach();
    // 500 ms missing-media check, 200 ms no-output alert, the missing-duration scan and the
    // 5 s media-presence refresh: hooks for the command layer's get_missing_media,
    // pending_no_output_alert, scan_missing_durations and refresh_media_presence.
}

}  // namespace velko_quibex::app
