#pragma once

// The loosely written input of the remote-control paths (the tail of an OSC address, the
// arguments of an OSC message, the method and path of an HTTP request) turned into the
// reference texts of the project model ("ID:007", "EVN:000", "GNG:002", "PRJ:001") and into
// HTTP API routes. The references are not checked here: the commands that receive them
// parse them again and report what is wrong.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quibex_core::control_protocol {

// One usable OSC argument: a text, an integer (32-bit ones widened with their sign) or a
// float (32-bit ones widened). Arguments of every other OSC type have none.
using OscArgValue = std::variant<std::string, std::int64_t, double>;

// The digits right after `prefix` in `address`, zero-padded to three ("/quibex/id/5" with
// "/quibex/id/" gives "005"; "0042" stays "0042"). None when the address does not begin
// with the prefix or no digit follows it.
std::optional<std::string> strip_prefix_value(std::string_view address, std::string_view prefix);

// A reference built from the first argument, with the reference letters ("ID", "EVN", "GNG"
// or "PRJ", without the colon). None for no argument, a negative number, or a text that is
// neither a bare number nor a reference with these letters.
std::optional<std::string> first_arg_as_ref(std::span<const OscArgValue> args, std::string_view letters);

enum class WebApiRouteKind : std::uint8_t {
    WebApi,
    Session,
    Projects,
    Buttons,
    Carts,
    Trigger,          // reference
    ActivateProject,  // reference
    Event,            // reference
    Page,             // page
};

struct WebApiRoute {
    WebApiRouteKind kind = WebApiRouteKind::WebApi;
    std::string reference;               // Trigger, ActivateProject and Event: as given, only trimmed
    std::optional<std::uint64_t> page;   // Page: none when the text is no page number
    bool operator==(const WebApiRoute&) const = default;
};

// The API route of a request; the method comes trimmed and upper-cased, the path cut at the
// query and percent-decoded. None for every request that is not an API route. A POST to a
// route that takes a reference or a page is that route whatever follows its prefix: an empty
// reference is passed on for the command to refuse, and a page that is no number (read as a
// clip reference's number is: blanks around it, digits only, no sign) has no page.
std::optional<WebApiRoute> parse_web_api_route(std::string_view method, std::string_view path);

// Trims Unicode white space at both ends of a UTF-8 text (bytes that are not valid UTF-8 are
// never taken for white space).
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace quibex_core::control_protocol
