#pragma once

// The output-volume check: are any of the devices the show plays through muted or below full
// volume in the system's sound settings? On this platform the devices are the sound server's
// output sinks (PulseAudio or a server that speaks its protocol). The check only reads; the
// banner's "Fix it" raises the same devices to full volume and unmutes them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quibex_core/audio_backend/device_cache.hpp"

namespace velko_quibex::volume_monitor {

struct OutputDevice {
    std::optional<std::string> name;  // what the audio engine calls the device
    std::uint32_t device_id = 0;      // the sink's index
    float volume = 1.0f;              // 0..1; 0 when muted; 1 when no volume is reported
    bool is_default = false;
    std::uint8_t channels = 0;        // the sink's channel count (its volume is per channel)
};

// The sinks in the server's order, or an error code when the server cannot be asked.
std::variant<std::vector<OutputDevice>, int> query_output_devices();

// True when a used device is below full volume. None as a main name means the default
// device; absent per-output names are skipped; equal names are looked at once; a device that
// is not connected is no volume problem.
bool check_volume_warning(const std::optional<std::string>& main_device,
                          const std::vector<std::optional<std::string>>& output_devices,
                          const std::vector<OutputDevice>& devices);

// The same on the server's sinks now, read on the kept connection (ServerWatch); false when
// the server cannot be asked within the device-call limit.
bool check_volume_warning(const std::optional<std::string>& main_device,
                          const std::vector<std::optional<std::string>>& output_devices);

// The sound server as the program keeps hearing it: one connection, opened on first use and
// kept, on which the volume check reads the sinks each time (no new client of the server per
// check). It also tells its listeners when sinks or sources come or go, when the server's
// defaults change and when the server itself ends or comes back; while anyone listens and the
// server is away, it looks for it again every second.
class ServerWatch {
public:
    static ServerWatch& instance();
    // The sinks as the server lists them now (a connection is opened first when none is
    // open); none when the server cannot be asked within `limit`.
    std::optional<std::vector<OutputDevice>> sinks(std::chrono::milliseconds limit);
    bool connected() const;
    // `changed` is called on the connection's thread and must not block.
    std::uint64_t listen(std::function<void()> changed);
    void unlisten(std::uint64_t id);

    struct Impl;
    ~ServerWatch();

private:
    ServerWatch();
    std::unique_ptr<Impl> impl_;
};

// The server's word for the device cache of a PulseAudio host.
std::unique_ptr<quibex_core::audio_backend::DeviceWatch> make_pulse_watch(std::function<void()> changed);

// The devices "Fix it" raises: for the main name (none: the default device) and every present
// per-output name, the first listed device it means; names without a device are skipped and
// each device appears once.
std::vector<OutputDevice> devices_to_raise(const std::optional<std::string>& main_device,
                                           const std::vector<std::optional<std::string>>& output_devices,
                                           const std::vector<OutputDevice>& devices);

// Sets each device's volume to full on every channel and unmutes it. Refused changes are
// ignored (the re-check shows what stuck).
void raise_to_full_volume(const std::vector<OutputDevice>& devices);

// "Fix it": raise the used devices (none when the server cannot be asked), then check again;
// returns the new check's answer.
bool fix_volume(const std::optional<std::string>& main_device,
                const std::vector<std::optional<std::string>>& output_devices);

// ASCII letters compared without case, every other byte exactly.
bool same_device_name(const std::string& a, const std::string& b);

}  // namespace velko_quibex::volume_monitor
