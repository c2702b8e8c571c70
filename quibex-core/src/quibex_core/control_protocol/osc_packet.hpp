#pragma once

// Open Sound Control 1.0 packets: messages and bundles decoded from one UDP datagram.
// Every length read from the bytes is checked against what is left; a malformed packet is
// refused with the reason and the offset where decoding stopped.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quibex_core::control_protocol {

// NTP-style time: seconds since 1900 and a binary fraction; 1 means "immediately".
struct OscTimeTag {
    std::uint32_t seconds = 0;
    std::uint32_t fraction = 0;
    bool operator==(const OscTimeTag&) const = default;
};

struct OscMidi {
    std::array<std::uint8_t, 4> bytes{};  // port id, status, data 1, data 2
    bool operator==(const OscMidi&) const = default;
};

struct OscColour {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    bool operator==(const OscColour&) const = default;
};

struct OscArgument;
using OscArray = std::vector<OscArgument>;

// One argument, by type tag: i int32, f float32, s string, S symbol, b blob, h int64,
// d float64, t time tag, c character, r colour, m MIDI message, T/F boolean, N nil,
// I infinitum, [ ... ] array.
struct OscArgument {
    struct Nil {
        bool operator==(const Nil&) const = default;
    };
    struct Infinitum {
        bool operator==(const Infinitum&) const = default;
    };
    struct Symbol {
        std::string text;
        bool operator==(const Symbol&) const = default;
    };
    struct Char {
        std::uint32_t code = 0;
        bool operator==(const Char&) const = default;
    };
    using Blob = std::vector<std::uint8_t>;

    std::variant<std::int32_t, float, std::string, Blob, std::int64_t, double, OscTimeTag, Char, OscColour, OscMidi,
                 bool, Nil, Infinitum, Symbol, OscArray>
        value;

    bool operator==(const OscArgument&) const = default;
};

struct OscMessage {
    std::string address;
    std::vector<OscArgument> args;
    bool operator==(const OscMessage&) const = default;
};

struct OscPacket;

struct OscBundle {
    OscTimeTag time;
    std::vector<OscPacket> content;
    bool operator==(const OscBundle&) const;
};

struct OscPacket {
    std::variant<OscMessage, OscBundle> value;
    bool operator==(const OscPacket&) const = default;
};

enum class OscErrorKind : std::uint8_t {
    Empty,             // no bytes
    Truncated,         // a field runs past the end of its packet
    BadString,         // no terminator, bad padding or not UTF-8
    BadAddress,        // the address does not begin with "/"
    BadTypeTags,       // no leading ",", an unknown tag or unbalanced brackets
    BadBlobSize,       // negative blob size
    BadBundleElement,  // element size not positive, not a multiple of 4, or past the end
    TooDeep,           // bundles or arrays nested too deeply
};

struct OscError {
    OscErrorKind kind = OscErrorKind::Empty;
    std::size_t offset = 0;  // within the datagram
    std::string message() const;
    bool operator==(const OscError&) const = default;
};

// Bundles and arrays nest at most this deep.
inline constexpr int kOscMaxDepth = 16;

// Decodes the packet at the start of the datagram; bytes after a top-level message are
// ignored, as a datagram carries one packet.
std::variant<OscPacket, OscError> decode_osc_packet(std::span<const std::uint8_t> datagram);

}  // namespace quibex_core::control_protocol
