#pragma once

// MIDI mappings (which incoming channel messages fire which show action), the parsed message
// and the byte parser that turns a raw MIDI input stream into messages.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quibex_core/button/timecode_cue.hpp"
#include "quibex_json/codec.hpp"

namespace quibex_core::midi {

enum class MidiMessageKind : std::uint8_t {
    NoteOn = 0,
    NoteOff = 1,
    Cc = 2,
    ProgramChange = 3,
};

// Which messages a mapping matches; an absent field matches any value.
struct MidiMessageFilter {
    MidiMessageKind kind = MidiMessageKind::NoteOn;
    std::optional<std::uint8_t> channel;  // zero-based (messages carry 0..15)
    std::optional<std::uint8_t> number;   // note, controller or program number
    std::optional<std::uint8_t> value;    // velocity or controller value; set never matches a program change

    bool operator==(const MidiMessageFilter&) const = default;
};

struct MidiMappingActionTag {
    static constexpr std::string_view name = "MidiMappingAction";
};
// The same five actions, texts and JSON forms as a timecode cue's action.
using MidiMappingAction = button::ShowAction<MidiMappingActionTag>;

struct MidiMapping {
    std::string id;  // "mapping-<nanoseconds since the epoch>" when learned or added
    bool enabled = true;
    std::optional<std::string> name;
    MidiMessageFilter filter;
    MidiMappingAction action;

    bool operator==(const MidiMapping&) const = default;
};

// One parsed channel message. A note-on with velocity 0 is parsed as a NoteOff.
struct MidiMessage {
    struct NoteOn {
        std::uint8_t channel = 0;
        std::uint8_t note = 0;
        std::uint8_t velocity = 0;
        bool operator==(const NoteOn&) const = default;
    };
    struct NoteOff {
        std::uint8_t channel = 0;
        std::uint8_t note = 0;
        std::uint8_t velocity = 0;
        bool operator==(const NoteOff&) const = default;
    };
    struct Cc {
        std::uint8_t channel = 0;
        std::uint8_t number = 0;
        std::uint8_t value = 0;
        bool operator==(const Cc&) const = default;
    };
    struct ProgramChange {
        std::uint8_t channel = 0;
        std::uint8_t number = 0;
        bool operator==(const ProgramChange&) const = default;
    };

    // In the order of MidiMessageKind.
    using Value = std::variant<NoteOn, NoteOff, Cc, ProgramChange>;
    Value value;

    static MidiMessage note_on(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity) {
        return {NoteOn{channel, note, velocity}};
    }
    static MidiMessage note_off(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity) {
        return {NoteOff{channel, note, velocity}};
    }
    static MidiMessage cc(std::uint8_t channel, std::uint8_t number, std::uint8_t value) {
        return {Cc{channel, number, value}};
    }
    static MidiMessage program_change(std::uint8_t channel, std::uint8_t number) {
        return {ProgramChange{channel, number}};
    }

    MidiMessageKind kind() const { return static_cast<MidiMessageKind>(value.index()); }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&value);
    }

    bool operator==(const MidiMessage&) const = default;
};

// Builds channel messages from a raw byte stream, carried across chunks (running status
// included). System real-time bytes are transparent; system exclusive and system common
// bytes end running status, so their data can never be taken for a channel message.
class MidiParser {
public:
    // Data bytes received since the last status byte or the last completed message.
    std::vector<std::uint8_t> pending;
    // Data bytes the current message needs; 0 when none is known.
    std::size_t expected_len = 0;
    // The last channel status byte (0x80..0xEF); kept after a message for running status.
    std::optional<std::uint8_t> status;

    // Feeds one chunk; returns the messages completed within it, in order.
    std::vector<MidiMessage> feed(std::span<const std::uint8_t> bytes);
    // Turns the pending bytes into at most one message and empties them; keeps the status.
    std::optional<MidiMessage> parse_pending();
};

// True when the mapping is enabled and its filter matches the message.
bool matches(const MidiMapping& mapping, const MidiMessage& message);
// The first mapping in list order that matches; null when none does.
const MidiMapping* find_first_match(const std::vector<MidiMapping>& mappings, const MidiMessage& message);

// The diagnostic text: "NoteOn { channel: 0, note: 60, velocity: 100 }".
std::string debug_text(const MidiMessage& message);
using button::debug_text;  // actions: "FireButton(3)", "StopAll"

}  // namespace quibex_core::midi

template <>
struct quibex_json::EnumDesc<quibex_core::midi::MidiMessageKind> {
    using E = quibex_core::midi::MidiMessageKind;
    static constexpr std::string_view name = "MidiMessageKind";
    static constexpr std::array<EnumText<E>, 4> texts{{
        {"note_on", E::NoteOn},
        {"note_off", E::NoteOff},
        {"cc", E::Cc},
        {"program_change", E::ProgramChange},
    }};
};

QUIBEX_JSON_DECLARE_CODEC(quibex_core::midi::MidiMessageFilter);
QUIBEX_JSON_DECLARE_CODEC(quibex_core::midi::MidiMapping);
