#pragma once

// The two control ports (HTTP JSON API and OSC): settled once at start-up from the ports file
// in the data folder, overridden by QUIBEX_WEB_API_PORT and QUIBEX_OSC_PORT.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velko_quibex::control_endpoints {

inline constexpr std::uint16_t DEFAULT_WEB_API_PORT = 8000;
inline constexpr std::uint16_t DEFAULT_OSC_PORT = 9000;
inline constexpr const char* FILE_NAME = "quibex_control_endpoints.json";

struct ControlEndpointsFile {
    std::uint16_t web_api_port = DEFAULT_WEB_API_PORT;
    std::uint16_t osc_port = DEFAULT_OSC_PORT;
    bool operator==(const ControlEndpointsFile&) const = default;
};

struct Ports {
    std::uint16_t web_api_port = DEFAULT_WEB_API_PORT;
    std::uint16_t osc_port = DEFAULT_OSC_PORT;
    bool operator==(const Ports&) const = default;
};

// A port or the error text.
using PortResult = std::variant<std::uint16_t, std::string>;
using PortsResult = std::variant<Ports, std::string>;

// The file's text as a record: the object form (both keys required, others ignored, a key
// given twice is invalid) or an array of exactly two integers. None when invalid.
std::optional<ControlEndpointsFile> parse_file(std::string_view text);

// The object form, pretty-printed with two-space indentation, web_api_port first.
std::string write_file(const ControlEndpointsFile& file);

// One port value from the environment or a settings field: blank gives the default, else an
// unsigned decimal number 1..65535 with an optional leading "+".
PortResult parse_value_port(std::string_view value, std::string_view name, std::uint16_t default_port);

// Reads an environment variable; none when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// Start-up resolution: seeds the data folder's file from the one beside the executable when
// missing, reads it, applies the environment, and refuses two equal ports.
PortsResult resolve(const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& exe_dir,
                    const EnvLookup& env = process_env);

// The two lines start-up prints when the resolution fails.
std::string error_lines(const std::string& error);

// True when the text is valid UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace velko_quibex::control_endpoints
