#pragma once

// The output-volume check: are any of the devices the show plays through muted or below full
// volume in the system's sound settings? On this platform the devices are the sound server's
// output sinks (PulseAudio or a server that speaks its protocol). The check only reads.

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

// ASCII letters compared without case, every other byte exactly.
bool same_device_name(const std::string& a, const std::string& b);

}  // namespace velko_quibex::volume_monitor
