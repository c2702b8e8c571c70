#pragma once

// The headless UI's address kept across starts: its port and its token are stored in the data
// folder on the first start and used again at every later one, so that a bookmarked page or a
// second screen keeps working after a restart. A new token is made only when the file is gone.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velko_quibex::app {

inline constexpr const char* UI_ADDRESS_FILE = "quibex_ui_address.json";
inline constexpr const char* UI_PORT_ENV = "QUIBEX_UI_PORT";

struct UiAddress {
    std::uint16_t port = 0;  // 0: none chosen yet, the system picks one
    std::string token;
    bool operator==(const UiAddress&) const = default;
};

// {"port":<1..65535>,"token":"<16..128 lower-case hex digits>"}; none when it is not that.
std::optional<UiAddress> parse_ui_address(std::string_view text);
std::string write_ui_address(const UiAddress& address);

// What this start uses: the stored address, or a new token (and no port) when there is no
// readable file; QUIBEX_UI_PORT, when set, names the port for this start. An error text for a
// QUIBEX_UI_PORT that is not a port.
struct UiAddressPlan {
    UiAddress address;
    bool stored = false;  // read from the file
    bool picked = false;  // a first start's own choice of port, not one asked for
};

// A first start's port: one below the range the system hands to outgoing connections (given as
// its lowest port), so that no connection this machine makes can hold it at a later start; 0
// (the system picks) when that range leaves no room above 1024.
std::uint16_t first_ui_port(unsigned outgoing_lowest, std::uint32_t random);
std::variant<UiAddressPlan, std::string> plan_ui_address(const std::filesystem::path& folder,
                                                         const std::optional<std::string>& port_env,
                                                         const std::function<std::string()>& make_token);

// Writes the file (mode 0600: it holds the token), replacing it whole; false when it cannot.
bool store_ui_address(const std::filesystem::path& folder, const UiAddress& address);

}  // namespace velko_quibex::app
