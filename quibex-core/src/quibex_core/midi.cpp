/*
 * Turns raw MIDI bytes into messages, finds the mapping a message triggers, and describes mappings
 * and their filters as JSON records. MidiParser keeps its status, pending data and expected length
 * between calls of feed, so a message split over two calls is completed by the second; each input
 * stream therefore needs a parser of its own. A finished message can go to find_first_match, which
 * asks matches about one mapping after another.
 */
#include "quibex_core/midi.hpp"

using quibex_core::midi::MidiMapping;
using quibex_core::midi::MidiMessageFilter;

template <>
struct quibex_json::RecordDesc<MidiMessageFilter> {
    static constexpr std::string_view name = "MidiMessageFilter";
    // The three fields marked empty() are optional: matches() lets an unset one fit anything,
    // while the kind is always compared.
    static constexpr auto fields = std::make_tuple(
        field("kind", &MidiMessageFilter::kind),
        field("channel", &MidiMessageFilter::channel).empty(),
        field("number", &MidiMessageFilter::number).empty(),
        field("value", &MidiMessageFilter::value).empty());
};
QUIBEX_JSON_RECORD_CODEC(MidiMessageFilter)

template <>
struct quibex_json::RecordDesc<MidiMapping> {
    static constexpr std::string_view name = "MidiMapping";
    // `enabled` defaults to true because matches() turns away a mapping that has it false.
    static constexpr auto fields = std::make_tuple(
        field("id", &MidiMapping::id),
        field("enabled", &MidiMapping::enabled).dflt([] { return true; }),
        field("name", &MidiMapping::name).empty(),
        field("filter", &MidiMapping::filter),
        field("action", &MidiMapping::action));
};
QUIBEX_JSON_RECORD_CODEC(MidiMapping)

namespace quibex_core::midi {

namespace {

// Data bytes a channel status needs, by its high four bits. Polyphonic pressure, channel
// pressure and pitch bend give 0: their data is dropped.
std::size_t data_length(std::uint8_t status) {
    // The shift drops the channel, so 0x93, a note-on for channel 3 counted from 0, becomes 0x9
    // and needs two bytes.
    switch (status >> 4) {
        case 0x8:
        case 0x9:
        case 0xB: return 2;
        case 0xC: return 1;
        default: return 0;
    }
}

}  // namespace

std::vector<MidiMessage> MidiParser::feed(std::span<const std::uint8_t> bytes) {
    std::vector<MidiMessage> out;
    for (std::uint8_t b : bytes) {
        // This test must come before the one for 0xF0, which would throw away a half-read message.
        // The bytes 90 3C F8 40 still give note 60 with velocity 64.
        if (b >= 0xF8) continue;  // real-time: may come between any two bytes
        if (b == 0xF7) continue;  // end of exclusive
        if (b >= 0xF0) {
            // Start of exclusive and system common (0xF1..0xF6): end running status, so the
            // data bytes that follow (exclusive data, a time-code quarter frame, a song
            // position) are dropped rather than read as a channel message.
            status.reset();
            pending.clear();
            expected_len = 0;
            continue;
        }
        if (b >= 0x80) {
            status = b;
            // A new status abandons an unfinished message: 90 3C 80 3C 00 gives only the note-off
            // for note 60.
            pending.clear();
            expected_len = data_length(b);
            continue;
        }
        // Running status: parse_pending sets the length to 0 but keeps the status, so a data byte
        // without a new status starts another message of the same kind. The bytes 90 3C 40 3E 40
        // give note-ons for 60 and 62. A status whose length is 0 has its data dropped here, byte
        // by byte.
        if (expected_len == 0) {
            if (!status) continue;
            expected_len = data_length(*status);
            if (expected_len == 0) continue;
        }
        pending.push_back(b);
        if (pending.size() >= expected_len) {
            if (auto m = parse_pending()) out.push_back(*m);
        }
    }
    return out;
}

std::optional<MidiMessage> MidiParser::parse_pending() {
    if (!status) return std::nullopt;
    const std::size_t n = pending.size();
    // The bytes are copied out because `pending` is cleared before they are used. A missing byte
    // reads as 0, but the checks of `n` below keep it out of a message.
    const std::array<std::uint8_t, 2> data{n > 0 ? pending[0] : std::uint8_t{0}, n > 1 ? pending[1] : std::uint8_t{0}};
    pending.clear();
    expected_len = 0;
    // The low four bits give a channel from 0 to 15, and filters are compared with that same
    // number.
    const std::uint8_t channel = *status & 0x0F;
    auto d = [&](std::size_t i) -> std::uint8_t { return data[i] & 0x7F; };
    switch (*status >> 4) {
        case 0x8:
            if (n >= 2) return MidiMessage::note_off(channel, d(0), d(1));
            break;
        case 0x9:
            if (n >= 2) {
                // A note-on with velocity 0 is MIDI's other way to end a note. 90 3C 00 becomes a
                // note-off for note 60, so a note-on filter does not see it.
                if (d(1) == 0) return MidiMessage::note_off(channel, d(0), 0);
                return MidiMessage::note_on(channel, d(0), d(1));
            }
            break;
        case 0xB:
            if (n >= 2) return MidiMessage::cc(channel, d(0), d(1));
            break;
        case 0xC:
            if (n >= 1) return MidiMessage::program_change(channel, d(0));
            break;
        default: break;
    }
    return std::nullopt;
}

bool matches(const MidiMapping& mapping, const MidiMessage& message) {
    if (!mapping.enabled) return false;
    const MidiMessageFilter& f = mapping.filter;
    if (f.kind != message.kind()) return false;
    std::uint8_t channel = 0, number = 0;
    std::optional<std::uint8_t> value;
    // Brings the message kinds to one shape for the tests below: `number` is the note, controller
    // or program, and `value` is the velocity or controller value.
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            channel = m.channel;
            if constexpr (std::is_same_v<M, MidiMessage::Cc> || std::is_same_v<M, MidiMessage::ProgramChange>) {
                number = m.number;
            } else {
                number = m.note;
            }
            if constexpr (std::is_same_v<M, MidiMessage::Cc>) value = m.value;
            else if constexpr (!std::is_same_v<M, MidiMessage::ProgramChange>) value = m.velocity;
        },
        message.value);
    // An unset part of the filter fits anything. A Cc filter with channel 0, number 7 and no value
    // accepts controller 7 on channel 0 at every value.
    if (f.channel && *f.channel != channel) return false;
    if (f.number && *f.number != number) return false;
    if (f.value) {
        // A program change carries no value, so a filter that asks for one never matches it.
        if (!value || *f.value != *value) return false;
    }
    return true;
}

// The order of the list decides when several mappings fit. The result points into `mappings`, so
// it holds only while that vector lives and is not changed; it is null when none fits.
const MidiMapping* find_first_match(const std::vector<MidiMapping>& mappings, const MidiMessage& message) {
    for (const auto& m : mappings) {
        if (matches(m, message)) return &m;
    }
    return nullptr;
}

std::string debug_text(const MidiMessage& message) {
    auto n = [](std::uint8_t v) { return std::to_string(static_cast<unsigned>(v)); };
    return std::visit(
        [&](const auto& m) -> std::string {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, MidiMessage::NoteOn>) {
                return "NoteOn { channel: " + n(m.channel) + ", note: " + n(m.note) + ", velocity: " + n(m.velocity) +
                       " }";
            } else if constexpr (std::is_same_v<M, MidiMessage::NoteOff>) {
                return "NoteOff { channel: " + n(m.channel) + ", note: " + n(m.note) + ", velocity: " + n(m.velocity) +
                       " }";
            } else if constexpr (std::is_same_v<M, MidiMessage::Cc>) {
                return "Cc { channel: " + n(m.channel) + ", number: " + n(m.number) + ", value: " + n(m.value) + " }";
            } else {
                // Program change is what remains after the three tests, so a further message kind
                // would need a branch of its own before this one.
                return "ProgramChange { channel: " + n(m.channel) + ", number: " + n(m.number) + " }";
            }
        },
        message.value);
}

}  // namespace quibex_core::midi
