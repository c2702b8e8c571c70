/*
 * Turns decoded OSC packets into commands that pair a kind with a typed reference, and describes
 * the same interface as JSON. A packet is walked depth first; a message's address is normalised,
 * then tried against the addresses that carry the number in their path, and after that against
 * those that take it from the first argument or stand for a fixed reference. A message that
 * matches nothing gives no command. The tables are constants and no state is kept between calls.
 */
#include "quibex_core/control_protocol/osc_commands.hpp"

#include <array>

namespace quibex_core::control_protocol {

namespace {

struct PrefixRow {
    std::string_view prefix;
    std::string_view letters;
    OscCommandKind kind;
};

// Compared with the output of normalise_osc_address, so the prefixes must be lower case; the
// closing "/" puts the number right after the prefix.
constexpr std::array<PrefixRow, 4> kPrefixRows{{
    {"/quibex/id/", "ID", OscCommandKind::Clip},
    {"/quibex/prj/", "PRJ", OscCommandKind::Project},
    {"/quibex/evn/", "EVN", OscCommandKind::Event},
    {"/quibex/gng/", "GNG", OscCommandKind::Gang},
}};

struct ArgumentRow {
    std::string_view address;
    std::string_view letters;  // empty: a fixed reference
    OscCommandKind kind;
};

// Matched as whole addresses after normalising, so an entry with a capital or a trailing "/" could
// not match. Some commands have two spellings, such as "/quibex/trigger" and
// "/quibex/clip/trigger".
constexpr std::array<ArgumentRow, 8> kArgumentRows{{
    {"/quibex/event", "EVN", OscCommandKind::Event},
    {"/quibex/trigger", "ID", OscCommandKind::Clip},
    {"/quibex/stop_all", "", OscCommandKind::Event},
    {"/quibex/clip/trigger", "ID", OscCommandKind::Clip},
    {"/quibex/prj/activate", "PRJ", OscCommandKind::Project},
    {"/quibex/gang/trigger", "GNG", OscCommandKind::Gang},
    {"/quibex/trigger/event", "EVN", OscCommandKind::Event},
    {"/quibex/project/activate", "PRJ", OscCommandKind::Project},
}};

void collect(const OscPacket& packet, std::vector<OscCommand>& out) {
    if (const auto* msg = std::get_if<OscMessage>(&packet.value)) {
        // A message that gives no command is passed over, and the rest of its bundle still counts.
        if (auto cmd = osc_command_for_message(*msg)) out.push_back(std::move(*cmd));
        return;
    }
    for (const auto& inner : std::get<OscBundle>(packet.value).content) collect(inner, out);
}

}  // namespace

std::vector<OscArgValue> osc_arg_values(std::span<const OscArgument> args) {
    std::vector<OscArgValue> out;
    out.reserve(args.size());
    for (const auto& arg : args) {
        if (const auto* i = std::get_if<std::int32_t>(&arg.value)) out.emplace_back(std::int64_t{*i});
        else if (const auto* h = std::get_if<std::int64_t>(&arg.value)) out.emplace_back(*h);
        else if (const auto* f = std::get_if<float>(&arg.value)) out.emplace_back(*f);
        else if (const auto* d = std::get_if<double>(&arg.value)) out.emplace_back(*d);
        else if (const auto* s = std::get_if<std::string>(&arg.value)) out.emplace_back(*s);
    }
    return out;
}

// " /Quibex/ID/007/ " becomes "/quibex/id/007". The bytes of multi-byte UTF-8 characters lie
// outside A to Z and stay as they are.
std::string normalise_osc_address(std::string_view address) {
    std::string out(trim_unicode_whitespace(address));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::optional<OscCommand> osc_command_for_message(const OscMessage& message) {
    const std::string address = normalise_osc_address(message.address);
    for (const auto& row : kPrefixRows) {
        // The number is a whole segment: "/quibex/id/001abc" is no clip's address, while
        // "/quibex/id/001/more" is clip 001's.
        if (address.starts_with(row.prefix)) {
            // In "/quibex/id/001/more" the prefix takes 11 characters and the next "/" is at 14,
            // so the segment is the 3 characters "001"; without a further "/" it runs to the end.
            const std::size_t end = address.find('/', row.prefix.size());
            const std::string_view segment = std::string_view(address).substr(
                row.prefix.size(), end == std::string::npos ? std::string::npos : end - row.prefix.size());
            // The search must go on here instead of ending with no command: "/quibex/prj/activate"
            // also begins with "/quibex/prj/" and is found in the argument table below.
            if (segment.find_first_not_of("0123456789") != std::string_view::npos) continue;
        }
        // The digits come back padded to three, so "/quibex/id/7" gives "ID:007". An empty
        // segment, as in "/quibex/id//7", has no digits and gives no value.
        if (auto digits = strip_prefix_value(address, row.prefix)) {
            std::string ref(row.letters);
            ref += ':';
            ref += *digits;
            return OscCommand{row.kind, std::move(ref)};
        }
    }
    for (const auto& row : kArgumentRows) {
        if (address != row.address) continue;
        // The arguments are not looked at for a fixed reference, so a stop works with or without
        // them.
        if (row.letters.empty()) return OscCommand{row.kind, "EVN:000"};
        const auto values = osc_arg_values(message.args);
        // For "/quibex/trigger", an integer 7 or a float 7.9 gives "ID:007"; a negative number or
        // no usable argument gives no command.
        auto ref = first_arg_as_ref(values, row.letters);
        if (!ref) return std::nullopt;
        return OscCommand{row.kind, std::move(*ref)};
    }
    return std::nullopt;
}

std::vector<OscCommand> osc_commands_for_packet(const OscPacket& packet) {
    std::vector<OscCommand> out;
    collect(packet, out);
    return out;
}

quibex_json::Value osc_capabilities(std::string_view bind_address, const OscActiveProject& project) {
    // These texts are written by hand and not built from the tables above, so a changed address
    // has to be changed here too. Only one spelling of each argument address is listed.
    quibex_json::Value addresses = quibex_json::Value::object();
    addresses.set("clip_direct", "/quibex/id/{nnn}");
    addresses.set("project_direct", "/quibex/prj/{nnn}");
    addresses.set("event_direct", "/quibex/evn/{nnn}");
    addresses.set("gang_direct", "/quibex/gng/{nnn}");
    addresses.set("trigger_with_arg", "/quibex/trigger (arg: ID ref)");
    addresses.set("project_with_arg", "/quibex/project/activate (arg: PRJ ref)");
    addresses.set("event_with_arg", "/quibex/event (arg: EVN ref)");
    addresses.set("gang_with_arg", "/quibex/gang/trigger (arg: GNG ref)");
    addresses.set("stop_all", "/quibex/stop_all");

    quibex_json::Value examples = quibex_json::Value::object();
    examples.set("clip", "/quibex/id/001 -> ID:001");
    examples.set("project", "/quibex/prj/001 -> PRJ:001");
    examples.set("event_stop_all", "/quibex/evn/000 -> EVN:000");
    examples.set("event_stop_gang", "/quibex/evn/001 stops playback of gang GNG:001");
    examples.set("gang", "/quibex/gng/001 -> GNG:001");

    quibex_json::Value active = quibex_json::Value::object();
    active.set("id", project.id);
    active.set("ref", project.ref);
    active.set("name", project.name);

    quibex_json::Value caps = quibex_json::Value::object();
    caps.set("enabled", true);
    caps.set("transport", "udp");
    caps.set("bind", std::string(bind_address));
    caps.set("addresses", std::move(addresses));
    caps.set("examples", std::move(examples));
    caps.set("active_project", std::move(active));
    return caps;
}

}  // namespace quibex_core::control_protocol
