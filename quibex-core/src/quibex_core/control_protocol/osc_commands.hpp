#pragma once

// What an OSC message asks of the show: the address table of the OSC listener as pure
// functions. The listener calls the command of each result; nothing here touches the show.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quibex_core/control_protocol/osc_packet.hpp"
#include "quibex_core/control_protocol/references.hpp"
#include "quibex_json/value.hpp"

namespace quibex_core::control_protocol {

enum class OscCommandKind : std::uint8_t {
    Clip,     // trigger_clip_ref_with_source, source osc
    Project,  // switch_project_ref
    Event,    // trigger_event_ref_with_source, source osc
    Gang,     // trigger_gang_ref
};

struct OscCommand {
    OscCommandKind kind = OscCommandKind::Clip;
    std::string reference;
    bool operator==(const OscCommand&) const = default;
};

// The trigger source the clip and event commands are given for OSC input.
inline constexpr std::uint8_t kOscTriggerSource = 4;

// The usable arguments in order: integers, floats and strings; every other type is left out,
// so the first of these is "the first argument".
std::vector<OscArgValue> osc_arg_values(std::span<const OscArgument> args);

// White space trimmed at both ends, ASCII letters lower-cased, trailing "/" removed while
// more than one character remains.
std::string normalise_osc_address(std::string_view address);

// The command a message asks for; none for an address outside the table or an argument
// that gives no reference.
std::optional<OscCommand> osc_command_for_message(const OscMessage& message);

// The commands of a packet in order: a bundle's messages one after another, nested bundles
// included; its time tag is not waited for.
std::vector<OscCommand> osc_commands_for_packet(const OscPacket& packet);

struct OscActiveProject {
    std::int64_t id = 0;
    std::string ref;
    std::string name;
};

// The description of the OSC interface published by the HTTP API.
quibex_json::Value osc_capabilities(std::string_view bind_address, const OscActiveProject& project);

}  // namespace quibex_core::control_protocol
