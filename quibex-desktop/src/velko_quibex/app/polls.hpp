#pragma once

// The root component's slower activities, run by the program itself so that they go on
// without a window: the 3 s status poll, the 500 ms missing-media check, the 200 ms no-output
// check, the one-off missing-duration scan and the 5 s media-presence refresh. What they find
// reaches the UI over the bridge: the status record, and the two alerts as one-shot events.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quibex_core/audio_backend/bounded_call.hpp"
#include "quibex_json/value.hpp"
#include "velko_quibex/app/workers.hpp"
#include "velko_quibex/bridge/event_hub.hpp"
#include "velko_quibex/commands/commands.hpp"
#include "velko_quibex/commands/registry.hpp"

namespace velko_quibex::app {

inline constexpr std::chrono::milliseconds STATUS_POLL_INTERVAL{3000};
inline constexpr std::chrono::milliseconds MISSING_MEDIA_INTERVAL{500};
inline constexpr std::chrono::milliseconds NO_OUTPUT_INTERVAL{200};
inline constexpr std::chrono::milliseconds MEDIA_PRESENCE_INTERVAL{5000};

// The missing-media and no-output alerts. The UI mirrors them in its state: it hears each
// raise as an event ("missing_media_alert", "no_output_alert" with the slot), reads the
// current pair when it connects (a raise may come before any page is open), and reports an
// alert it closed, so that the checks see what the operator sees.
class Alerts {
public:
    explicit Alerts(bridge::EventHub& hub) : hub_(hub) {}

    // One tick of the missing-media check. The alert opens at most once per visit of a
    // project: never again for the active project once raised, again after another project
    // was active in between, and not while it is already open. `has_missing_media` is asked
    // only when an alert could be raised.
    void missing_media_tick(std::int64_t active_project, const std::function<bool()>& has_missing_media);
    // One tick of the no-output check with the slot taken out of the state (if any); a newer
    // slot replaces an alert still open.
    void no_output_tick(std::optional<std::size_t> taken);

    void close_missing_media();
    void close_no_output();
    // {"patch_mode_alert_slot": index or null, "show_missing_media_alert": bool}
    quibex_json::Value current() const;

private:
    bridge::EventHub& hub_;
    mutable std::mutex m_;
    std::optional<std::int64_t> alerted_project_;
    bool missing_media_open_ = false;
    std::optional<std::size_t> no_output_slot_;
};

// One tick of each check on the show state: the active project and its missing media; the
// no-output slot the trigger path left (taken out of the state, so each reaches the UI once).
void missing_media_pass(const quibex_core::state::StateHandle& h, Alerts& alerts);
void no_output_pass(const quibex_core::state::StateHandle& h, Alerts& alerts);

// The UI's side of the alerts: "get_alerts", "close_missing_media_alert", "close_patch_mode_alert".
void register_alert_commands(commands::Registry& registry, Alerts& alerts);

// The main output's device (none: the system default) and each output's device, from the
// device configuration record.
struct OutputDeviceNames {
    std::optional<std::string> main;
    std::vector<std::optional<std::string>> outputs;
};
OutputDeviceNames device_names_of(const quibex_json::Value& device_config);

using VolumeCheck = std::function<bool(const std::optional<std::string>& main,
                                       const std::vector<std::optional<std::string>>& outputs)>;
using MissingDeviceCheck = std::function<std::vector<commands::MissingDevice>()>;

// How long a cycle waits for its two checks: longer than the device-call limit of the
// listings inside them, so that a listing that hangs is reported (and its last list used) by
// the listing itself.
inline constexpr std::chrono::milliseconds STATUS_CHECK_LIMIT{5000};
// How long the status poll keeps a list of MIDI ports before it lists them again.
inline constexpr std::chrono::milliseconds MIDI_PORTS_KEPT{30000};

// The two checks of the 3 s poll, kept from one cycle to the next as bounded calls: a check
// that does not answer in time is left running, never waited for again, and not started again
// while it runs; its last answer is used meanwhile (its empty result before it ever answered).
class StatusChecks {
public:
    StatusChecks(MissingDeviceCheck missing, VolumeCheck volume, std::chrono::milliseconds limit = STATUS_CHECK_LIMIT);

private:
    friend quibex_json::Value status_cycle(const quibex_core::state::StateHandle& h, StatusChecks& checks);
    MissingDeviceCheck missing_;
    VolumeCheck volume_;
    std::chrono::milliseconds limit_;
    quibex_core::audio_backend::BoundedQuery<std::vector<commands::MissingDevice>> missing_query_;
    quibex_core::audio_backend::BoundedQuery<bool> volume_query_;
};

// One cycle of the 3 s poll: the Stream Deck flags and the device configuration, the
// missing-device and output-volume checks as two parallel jobs (a job that fails counts as
// its empty result: no missing device, no warning), then the separation and conversion
// status. `volume_warning` is the check's raw answer; the UI keeps the banner hidden while
// the operator ignores the warning.
quibex_json::Value status_cycle(const quibex_core::state::StateHandle& h, StatusChecks& checks);

// A list of MIDI ports made again only once the last one is `period` old.
std::function<std::vector<std::string>()> kept_for(std::chrono::milliseconds period,
                                                   std::function<std::vector<std::string>()> list);

// Starts the five activities on their own threads; they end when the run flag clears.
void start_polls(const WorkerContext& ctx, bridge::EventHub& hub, Alerts& alerts);

}  // namespace velko_quibex::app
