#pragma once

// The output-volume check: are any of the devices the show plays through muted or below full
// volume in the system's sound settings? On this platform the devices are the sound server's
// output sinks (PulseAudio or a server that speaks its protocol). The check only reads; the
// banner's "Fix it" raises the same devices to full volume and unmutes them.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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

// The same on the live device list; false when the server cannot be asked.
bool check_volume_warning(const std::optional<std::string>& main_device,
                          const std::vector<std::optional<std::string>>& output_devices);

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
