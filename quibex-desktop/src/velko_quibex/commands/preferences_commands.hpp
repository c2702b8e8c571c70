#pragma once

// The Preferences dialog's own setters: each locks the show state once, stores its value
// (clamped to the setting's range), saves, and unlocks, so that no other thread sees a change
// that is applied but not yet saved. A refused argument changes nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "velko_quibex/commands/commands.hpp"

namespace velko_quibex::commands {

// The clamps of the numeric settings, shared by the setters and their tests.
std::uint16_t clamp_debounce_ms(std::uint64_t ms);
std::size_t clamp_audit_retention(std::uint64_t limit);
std::uint8_t clamp_streamdeck_brightness(std::uint64_t percent);
std::uint16_t clamp_streamdeck_animation_ms(std::uint64_t ms);
std::uint16_t snap_streamdeck_orientation(std::uint64_t degrees);

// The ports file's text, exactly as written.
std::string control_ports_text(std::uint16_t web_api_port, std::uint16_t osc_port);
// Checks the two ports, writes the ports file into the data folder (through a temporary file
// renamed into place) and stores the ports; the error text otherwise, with nothing changed.
Done save_control_ports(const StateHandle& h, std::uint64_t web_api_port, std::uint64_t osc_port);

// Orientation: the mode, its twin layout and the page clamp under one lock.
void set_ui_orientation(const StateHandle& h, const std::string& orientation);

// The buffer size of every output stream (at most 1000 ms, 0 the host default): playback
// stops and the streams open again with it. False when it was already the stored size.
bool set_audio_buffer_ms(const StateHandle& h, std::uint64_t ms);
// The global output device (none: the system default): the main mix opens again on it; in
// device-per-output mode every playing clip stops, in multi-channel mode only the previews.
void set_global_output_device(const StateHandle& h, std::optional<std::string> device);
// One output's own device (none: it follows the global device): its clips stop, its stream
// opens again, the choice is saved. False for an output the project does not have.
bool set_output_device(const StateHandle& h, std::size_t index, std::optional<std::string> device);

// Play mode ("Default" or "SingleOutput", older names read as they were) and output count
// ("Three" or "3" ... "Twelve"): the per-output structures follow under the same lock.
void set_play_mode(const StateHandle& h, const std::string& mode);
void set_output_count(const StateHandle& h, const std::string& count);

// One output's own multi-channel device (none: the device chosen for all): every clip stops
// and the multi-channel streams are built again. False for an output the project lacks.
bool set_output_mc_device(const StateHandle& h, std::size_t index, std::optional<std::string> device);

// Custom grids of the open project.
void add_custom_layout(const StateHandle& h, const std::string& name);
void rename_custom_layout(const StateHandle& h, std::size_t index, const std::string& name);
void delete_custom_layout(const StateHandle& h, std::size_t index);

// Adds the commands of this header to the registry (called by register_commands).
void register_preferences_commands(Registry& registry, const StateHandle& handle, const Services& services);

}  // namespace velko_quibex::commands
