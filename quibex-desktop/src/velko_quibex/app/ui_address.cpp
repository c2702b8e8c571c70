/*
 * Reads, plans and writes the small JSON file that fixes the UI's port and token. Planning takes a
 * stored address if the file passes the parser, else draws a random port and asks the caller for a
 * token, and then lets the environment override the port alone. It saves nothing itself: writing
 * the file is a separate call, which can wait until the final port is known.
 */
#include "velko_quibex/app/ui_address.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>

#include "quibex_core/replace_file.hpp"
#include "quibex_json/value.hpp"
#include "velko_quibex/control_endpoints.hpp"

namespace velko_quibex::app {

namespace fs = std::filesystem;
using quibex_json::Value;

std::optional<UiAddress> parse_ui_address(std::string_view text) {
    try {
        const Value v = Value::parse(text);
        const Value* port = v.find("port");
        const Value* token = v.find("token");
        if (!port || !token || !token->is_string()) return std::nullopt;
        // Port 0 is refused here although UiAddress allows it: a stored address must name a real
        // port.
        const auto p = port->as_u64();
        if (!p || *p == 0 || *p > 65535) return std::nullopt;
        // regex_match must cover the whole token, so one upper-case digit or a trailing space
        // rejects the file.
        static const std::regex hex("[0-9a-f]{16,128}");
        if (!std::regex_match(token->as_string(), hex)) return std::nullopt;
        return UiAddress{static_cast<std::uint16_t>(*p), token->as_string()};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Checks nothing: an address still at port 0 is written as it stands, and parse_ui_address refuses
// it at the next read.
std::string write_ui_address(const UiAddress& address) {
    Value v = Value::object();
    v.set("port", static_cast<std::uint64_t>(address.port));
    v.set("token", address.token);
    return v.dump() + "\n";
}

// Picks from at most 16384 ports directly below the outgoing range, none under 10000. For 32768
// the span is 16384 and the result lies in 16384..32767; for 12000 the span is 2000 and it lies in
// 10000..11999. A limit of 10001 or less gives 0.
std::uint16_t first_ui_port(unsigned outgoing_lowest, std::uint32_t random) {
    constexpr unsigned lowest = 10000;
    if (outgoing_lowest <= lowest + 1 || outgoing_lowest > 65536) return 0;
    const unsigned span = std::min(outgoing_lowest - lowest, 16384u);
    return static_cast<std::uint16_t>(outgoing_lowest - span + random % span);
}

namespace {

// The lowest port of the system's range for outgoing connections (Linux's default 32768).
unsigned outgoing_lowest_port() {
    unsigned lo = 0, hi = 0;
    if (std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range"); in >> lo >> hi) return lo;
    return 32768;
}

}  // namespace

std::variant<UiAddressPlan, std::string> plan_ui_address(const fs::path& folder,
                                                         const std::optional<std::string>& port_env,
                                                         const std::function<std::string()>& make_token) {
    UiAddressPlan plan;
    std::string text;
    // A file that cannot be opened is passed over silently, as on a first start; only one with
    // unusable content is reported.
    if (FILE* f = std::fopen((folder / UI_ADDRESS_FILE).c_str(), "rb")) {
        char buf[512];
        std::size_t n = 0;
        // The file is a few dozen bytes; anything longer is not ours.
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 4096) text.append(buf, n);
        std::fclose(f);
        if (auto stored = parse_ui_address(text)) {
            plan.address = *stored;
            plan.stored = true;
        } else {
            std::fprintf(stderr, "[quibex] %s is not readable; the UI gets a new address\n", UI_ADDRESS_FILE);
        }
    }
    if (!plan.stored) {
        // Port and token are replaced together, so a file with only a bad port loses its token
        // too.
        plan.address = UiAddress{first_ui_port(outgoing_lowest_port(), std::random_device{}()), make_token()};
        plan.picked = plan.address.port != 0;
    }
    if (port_env) {
        const auto port = control_endpoints::parse_value_port(*port_env, UI_PORT_ENV, 0);
        if (const auto* err = std::get_if<std::string>(&port)) return *err;
        // A result of 0 leaves the port chosen above. Any other replaces it for this plan, while
        // the token and the stored flag stay.
        if (std::get<std::uint16_t>(port) != 0) {
            plan.address.port = std::get<std::uint16_t>(port);
            plan.picked = false;
        }
    }
    return plan;
}

bool store_ui_address(const fs::path& folder, const UiAddress& address) {
    // Readable by the user alone: the token lets a page drive the show.
    quibex_core::replace_file::Options options;
    options.mode = 0600;
    // write_file gives back a failure or nothing, hence the negation.
    return !quibex_core::replace_file::write_file(folder / UI_ADDRESS_FILE, write_ui_address(address), options);
}

}  // namespace velko_quibex::app
