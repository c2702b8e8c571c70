// Datagrams from the network: decoding and the address table must never crash or read
// past the datagram.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "quibex_core/control_protocol/osc_commands.hpp"
#include "quibex_core/control_protocol/osc_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quibex_core::control_protocol;
    auto decoded = decode_osc_packet(std::span<const std::uint8_t>(data, size));
    if (auto* packet = std::get_if<OscPacket>(&decoded)) {
        auto commands = osc_commands_for_packet(*packet);
        (void)commands;
    }
    return 0;
}
