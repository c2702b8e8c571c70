/*
 * Checks MIDI handling from raw bytes to the chosen mapping: how mappings are read from and
 * written to JSON, how a byte stream becomes messages, and how a message is compared with filters.
 * Larger sets of cases sit in tables, and a failing row prints its text or title. A MidiParser
 * carries its status, pending data bytes and expected length from one feed call to the next, so
 * tests that need an independent result make a new parser. Reader errors are compared as whole
 * texts with line and column, so a change of wording or of the place where the reader stops shows
 * up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quibex_core/midi.hpp"

using namespace quibex_core;
using quibex_json::from_json;
using quibex_json::to_json;
using midi::MidiMapping;
using midi::MidiMappingAction;
using midi::MidiMessage;
using midi::MidiMessageFilter;
using midi::MidiMessageKind;
using midi::MidiParser;
using Bytes = std::vector<std::uint8_t>;
using Messages = std::vector<MidiMessage>;

namespace {

// Reads text as a T, throws the value away and returns the reader's message. "no error" stands for
// success, so a case that parses although it should not fails with a readable difference.
// Exceptions of another type than JsonError are not turned into text and end the test.
template <class T>
std::string read_error(std::string_view text) {
    try {
        from_json<T>(text);
    } catch (const quibex_json::JsonError& e) {
        return e.what();
    }
    return "no error";
}

// One row of a reader error table: the JSON to read and the exact message expected for it.
struct ErrorCase {
    const char* text;
    const char* error;
};

// ---- mappings ------------------------------------------------------------------------------

TEST(MidiMapping, MinimalObjectTakesDefaultsAndWritesEveryKey) {
    MidiMapping m = from_json<MidiMapping>(R"({"id":"mapping-1","filter":{"kind":"cc"},"action":{"fire_button":3}})");
    EXPECT_TRUE(m.enabled);
    EXPECT_FALSE(m.name);
    // Keys left out of the filter read as nullopt, which matching treats as "no condition" (see
    // FilterRules).
    EXPECT_EQ(m.filter, (MidiMessageFilter{MidiMessageKind::Cc, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(m.action, MidiMappingAction::fire_button(3));
    // Writing is not the mirror of the short input: defaults and empty optionals are written out,
    // the latter as null.
    EXPECT_EQ(to_json(m),
              R"({"id":"mapping-1","enabled":true,"name":null,"filter":{"kind":"cc","channel":null,"number":null,)"
              R"("value":null},"action":{"fire_button":3}})");
}

TEST(MidiMapping, RoundTripsInBothLayouts) {
    // The rows take the edges of the u8 fields (0 and 255), unset fields, an empty name beside an
    // absent one, and actions with and without a payload. An empty name must come back as "" and
    // not as nullopt, or the list comparison fails.
    std::vector<MidiMapping> list{
        {"m1", false, "Intro", {MidiMessageKind::NoteOn, 0, 60, 127}, MidiMappingAction::fire_gang("GNG:001")},
        {"m2", true, std::nullopt, {MidiMessageKind::ProgramChange, 15, 0, std::nullopt}, MidiMappingAction::stop_all()},
        {"m3", true, "", {MidiMessageKind::NoteOff, 255, 255, 255}, MidiMappingAction::stop_button(9)},
        {"m4", true, "x", {MidiMessageKind::Cc, std::nullopt, 7, 0}, MidiMappingAction::trigger_event("EVN:000")},
    };
    std::string compact = to_json(list);
    // 141 is the length of the first element with the opening bracket before it and the comma
    // after it, so this pins the key order without spelling out the whole list.
    EXPECT_EQ(compact.substr(0, 141),
              R"([{"id":"m1","enabled":false,"name":"Intro","filter":{"kind":"note_on","channel":0,"number":60,"value":127},)"
              R"("action":{"fire_gang":"GNG:001"}},)");
    // An action without a payload is written as a bare string, while one with a payload is an
    // object with a single key, such as {"fire_gang":"GNG:001"} above.
    EXPECT_NE(compact.find(R"("action":"stop_all")"), std::string::npos);
    EXPECT_EQ(from_json<std::vector<MidiMapping>>(compact), list);
    EXPECT_EQ(from_json<std::vector<MidiMapping>>(to_json(list, quibex_json::Layout::Pretty)), list);
    EXPECT_EQ(to_json(std::vector<MidiMapping>{}), "[]");
    for (auto kind : {MidiMessageKind::NoteOn, MidiMessageKind::NoteOff, MidiMessageKind::Cc,
                      MidiMessageKind::ProgramChange}) {
        EXPECT_EQ(from_json<MidiMessageKind>(to_json(kind)), kind);
    }
}

TEST(MidiMapping, ArrayForms) {
    // In array form the fields stand by position: id, enabled, name, filter, action. The inner
    // filter stops after two elements, and its number and value become nullopt. The outer array
    // has no such freedom: ReaderErrors shows that four elements are refused.
    MidiMapping m = from_json<MidiMapping>(R"(["a",false,null,["note_on",1],"stop_all"])");
    EXPECT_EQ(m, (MidiMapping{"a", false, std::nullopt, {MidiMessageKind::NoteOn, 1, std::nullopt, std::nullopt},
                              MidiMappingAction::stop_all()}));
    EXPECT_EQ(from_json<MidiMessageFilter>(R"(["cc",null,7,127])"), (MidiMessageFilter{MidiMessageKind::Cc, std::nullopt, 7, 127}));
    // A kind may also be an object whose single key is the variant and whose payload is null.
    EXPECT_EQ(from_json<MidiMessageFilter>(R"({"kind":{"note_off":null},"channel":255})").kind, MidiMessageKind::NoteOff);
}

// The column tells how far the reader had come when it gave up. A missing field is known only at
// the closing brace, so the first case reports column 30, the length of its text. A duplicate is
// reported at the end of the repeated key: 25 characters come before the second "enabled" and the
// key with its quotes takes 9, which gives column 34.
TEST(MidiMapping, ReaderErrors) {
    const ErrorCase cases[] = {
        {R"({"id":"a","action":"stop_all"})", "missing field `filter` at line 1 column 30"},
        {R"({"action":"stop_all"})", "missing field `id` at line 1 column 21"},
        {R"({"id":"a","filter":{"kind":"cc"}})", "missing field `action` at line 1 column 33"},
        {R"({"id":"a","enabled":true,"enabled":false})", "duplicate field `enabled` at line 1 column 34"},
        {R"({"id":"a","enabled":null,"filter":{"kind":"cc"},"action":"stop_all"})",
         "invalid type: null, expected a boolean at line 1 column 24"},
        {R"(["a",true,null,["cc"]])", "invalid length 4, expected struct MidiMapping with 5 elements at line 1 column 22"},
        {R"(["a",true,null,["cc"],"stop_all",1])",
         "invalid length 6, expected struct MidiMapping with 5 elements at line 1 column 35"},
        {R"({"id":"a","filter":{"kind":"cc"},"action":"fire_button"})",
         "invalid type: unit variant, expected newtype variant at line 1 column 55"},
        {R"({"id":"a","filter":{"kind":"cc"},"action":7})",
         "invalid type: integer `7`, expected enum MidiMappingAction at line 1 column 43"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<MidiMapping>(c.text), c.error) << c.text;
}

// For a number out of range the column is that of its last digit: 23 characters stand before 300,
// so the error is at column 26. A negative number and one too large are "invalid value", whereas a
// fraction or a string is "invalid type".
TEST(MidiMessageFilter, ReaderErrors) {
    const ErrorCase cases[] = {
        {R"({"kind":"cc","channel":300})", "invalid value: integer `300`, expected u8 at line 1 column 26"},
        {R"({"kind":"cc","channel":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 25"},
        {R"({"kind":"cc","channel":1.5})", "invalid type: floating point `1.5`, expected u8 at line 1 column 26"},
        {R"({"kind":"cc","value":"1"})", "invalid type: string \"1\", expected u8 at line 1 column 24"},
        {R"({"channel":1})", "missing field `kind` at line 1 column 13"},
        {R"({"kind":"CC"})",
         "unknown variant `CC`, expected one of `note_on`, `note_off`, `cc`, `program_change` at line 1 column 12"},
        {R"({"kind":{"cc":0}})", "invalid type: integer `0`, expected unit at line 1 column 15"},
        {"[]", "invalid length 0, expected struct MidiMessageFilter with 4 elements at line 1 column 2"},
        {R"(["cc",1,2,3,4])", "invalid length 5, expected struct MidiMessageFilter with 4 elements at line 1 column 14"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<MidiMessageFilter>(c.text), c.error) << c.text;
    // The reader's limit is that of u8, not the 16 channels of MIDI, so 255 is accepted as a
    // channel.
    EXPECT_EQ(from_json<MidiMessageFilter>(R"({"kind":"cc","channel":255})").channel, 255);
}

// ---- parser --------------------------------------------------------------------------------

Messages feed_all(const Bytes& bytes) {
    // A new parser for each call, so that no status or pending byte of one case reaches the next.
    MidiParser p;
    return p.feed(bytes);
}

TEST(MidiParser, ByteSequences) {
    using M = MidiMessage;
    struct Case {
        const char* what;
        Bytes bytes;
        Messages expected;
    };
    // The high half of a channel status byte gives the kind and the low half the channel: 0x93 is
    // a note on for channel 3, 0x3C is note 60 and 0x64 is 100. After a complete message further
    // data bytes reuse the status, so 0x3E 0x64 makes a second note. A program change takes one
    // data byte, which is why 0x05 0x06 gives two messages. Real-time bytes such as 0xF8 leave
    // both status and pending data as they are. The data bytes of dropped kinds must still be
    // consumed, or they would turn up in later messages.
    const Case cases[] = {
        {"note on", {0x90, 0x3C, 0x64}, {M::note_on(0, 60, 100)}},
        {"note on with velocity 0 is a note off", {0x93, 0x3C, 0x00}, {M::note_off(3, 60, 0)}},
        {"note off", {0x8F, 0x3C, 0x40}, {M::note_off(15, 60, 64)}},
        {"running status", {0x90, 0x3C, 0x64, 0x3E, 0x64}, {M::note_on(0, 60, 100), M::note_on(0, 62, 100)}},
        {"real-time inside a message", {0x90, 0xF8, 0x3C, 0xFE, 0x64, 0xFF}, {M::note_on(0, 60, 100)}},
        {"control change", {0xB1, 0x07, 0x7F}, {M::cc(1, 7, 127)}},
        {"program change", {0xC2, 0x05}, {M::program_change(2, 5)}},
        {"program change, running", {0xC2, 0x05, 0x06}, {M::program_change(2, 5), M::program_change(2, 6)}},
        {"pitch bend, channel and key pressure are dropped",
         {0xE0, 0x00, 0x40, 0x01, 0x02, 0xD0, 0x40, 0x41, 0xA0, 0x3C, 0x40},
         {}},
        {"a new status abandons an incomplete message", {0x90, 0x3C, 0x80, 0x3C, 0x00}, {M::note_off(0, 60, 0)}},
        {"exclusive clears the status", {0x90, 0x3C, 0x64, 0xF0, 0x7E, 0x01, 0xF7, 0x3C, 0x64},
         {M::note_on(0, 60, 100)}},
        {"data without any status", {0x3C, 0x64, 0x01}, {}},
        // System common bytes end running status (MIDI 1.0): a time-code quarter frame or a
        // song position never turns into a note.
        {"quarter frame after a note", {0x90, 0x3C, 0x64, 0xF1, 0x3C, 0x64}, {M::note_on(0, 60, 100)}},
        {"quarter frame inside a note", {0x90, 0x3C, 0xF1, 0x21, 0x64}, {}},
        {"song position", {0xB0, 0x07, 0x10, 0xF2, 0x01, 0x02, 0x03, 0x04}, {M::cc(0, 7, 16)}},
        {"tune request, then a fresh status", {0x90, 0xF6, 0x3C, 0x64, 0x91, 0x3C, 0x64}, {M::note_on(1, 60, 100)}},
        {"reserved 0xF4 and 0xF5", {0xC0, 0xF4, 0x01, 0xC0, 0x02, 0xF5, 0x03}, {M::program_change(0, 2)}},
    };
    for (const auto& c : cases) EXPECT_EQ(feed_all(c.bytes), c.expected) << c.what;
}

TEST(MidiParser, ChunkSplitsGiveTheSameMessages) {
    // Six messages, two of them by running status (0x3E 0x64 after the note on, 0x08 0x00 after
    // the control change), with a real-time byte between the second and the third. Cuts therefore
    // fall inside messages, between status and data, and before data that relies on an earlier
    // status.
    const Bytes stream{0x90, 0x3C, 0x64, 0x3E, 0x64, 0xF8, 0xB1, 0x07, 0x7F, 0x08, 0x00, 0xC2, 0x05, 0x80, 0x3C, 0x00};
    const Messages whole = feed_all(stream);
    // The count is pinned first, because the comparisons below show only that the splits agree
    // with the whole; they would also hold if both gave nothing.
    ASSERT_EQ(whole.size(), 6u);
    // Every split into two chunks, and one byte per chunk.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        // Both chunks go to the same parser, but each cut starts with a new one. The cuts at 0 and
        // at the full size hand it an empty chunk first or last.
        MidiParser p;
        Messages got = p.feed(std::span(stream).first(cut));
        Messages rest = p.feed(std::span(stream).subspan(cut));
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got, whole) << "cut at " << cut;
    }
    MidiParser p;
    Messages got;
    for (auto b : stream) {
        // The span covers the loop variable, so it is valid for this pass of the loop only.
        auto one = p.feed(std::span(&b, 1));
        got.insert(got.end(), one.begin(), one.end());
    }
    EXPECT_EQ(got, whole);

    MidiParser q;
    // Two of the three bytes give no message yet. The next chunk completes that note and goes on
    // with a second one by running status, and an empty chunk adds nothing.
    EXPECT_TRUE(q.feed(Bytes{0x90, 0x3C}).empty());
    EXPECT_EQ(q.feed(Bytes{0x64, 0x3E, 0x64}), (Messages{MidiMessage::note_on(0, 60, 100), MidiMessage::note_on(0, 62, 100)}));
    EXPECT_TRUE(q.feed(Bytes{}).empty());
}

// Looks at the parser's fields directly, since a wrong state may not show in the messages until
// much later bytes arrive. The steps build on each other and their order matters.
TEST(MidiParser, StateAfterBytes) {
    MidiParser p;
    EXPECT_FALSE(p.status);
    EXPECT_TRUE(p.feed(Bytes{0x90, 0x3C}).empty());
    EXPECT_EQ(p.status, 0x90);
    EXPECT_EQ(p.pending, Bytes{0x3C});
    // Counts data bytes without the status: a note on needs two, of which one is pending here.
    EXPECT_EQ(p.expected_len, 2u);
    p.feed(Bytes{0x64});
    EXPECT_EQ(p.status, 0x90);  // kept for running status
    EXPECT_TRUE(p.pending.empty());
    // After a complete message the length goes back to 0 while the status stays, so the next data
    // byte has to set the length again from the status.
    EXPECT_EQ(p.expected_len, 0u);
    // parse_pending on too few bytes discards them without a message.
    p.feed(Bytes{0x3E});
    EXPECT_EQ(p.parse_pending(), std::nullopt);
    EXPECT_TRUE(p.pending.empty());
    EXPECT_EQ(p.status, 0x90);
    // The start of an exclusive message clears the status, and without a status parse_pending has
    // nothing to build a message from.
    p.feed(Bytes{0xF0});
    EXPECT_FALSE(p.status);
    EXPECT_EQ(p.parse_pending(), std::nullopt);
}

// The field names in the text depend on the kind: notes show note and velocity, a control change
// number and value, a program change a number alone. Text payloads are quoted and numbers are not.
TEST(MidiMessage, DebugTexts) {
    EXPECT_EQ(midi::debug_text(MidiMessage::note_on(0, 60, 100)), "NoteOn { channel: 0, note: 60, velocity: 100 }");
    EXPECT_EQ(midi::debug_text(MidiMessage::note_off(3, 60, 0)), "NoteOff { channel: 3, note: 60, velocity: 0 }");
    EXPECT_EQ(midi::debug_text(MidiMessage::cc(1, 7, 127)), "Cc { channel: 1, number: 7, value: 127 }");
    EXPECT_EQ(midi::debug_text(MidiMessage::program_change(2, 5)), "ProgramChange { channel: 2, number: 5 }");
    EXPECT_EQ(midi::debug_text(MidiMappingAction::fire_button(3)), "FireButton(3)");
    EXPECT_EQ(midi::debug_text(MidiMappingAction::fire_gang("GNG:001")), "FireGang(\"GNG:001\")");
    EXPECT_EQ(midi::debug_text(MidiMappingAction::stop_all()), "StopAll");
}

// ---- matching ------------------------------------------------------------------------------

MidiMapping mapping(std::string id, MidiMessageKind kind, std::optional<std::uint8_t> channel,
                    std::optional<std::uint8_t> number, std::optional<std::uint8_t> value, bool enabled = true) {
    // Name and action are the same for each mapping made here, because these tests vary only the
    // id, the enabled flag and the filter.
    return {std::move(id), enabled, std::nullopt, {kind, channel, number, value}, MidiMappingAction::stop_all()};
}

TEST(MidiMatching, FilterRules) {
    using K = MidiMessageKind;
    using M = MidiMessage;
    struct Case {
        const char* what;
        MidiMapping m;
        MidiMessage msg;
        bool match;
    };
    // An empty {} in a mapping is an unset condition, while a set one must be equal to the
    // message's field. Most rows that fail differ from a matching one in a single condition, so a
    // failure points at the rule that broke. A program change carries no value, and so a filter
    // that asks for one cannot match it, not even with 0.
    const Case cases[] = {
        {"any channel and velocity", mapping("a", K::NoteOn, {}, 60, {}), M::note_on(9, 60, 1), true},
        {"other note", mapping("a", K::NoteOn, {}, 60, {}), M::note_on(0, 61, 100), false},
        {"note on velocity 0 is a note off", mapping("a", K::NoteOn, {}, 60, {}), M::note_off(0, 60, 0), false},
        {"note off filter", mapping("a", K::NoteOff, {}, 60, 0), M::note_off(0, 60, 0), true},
        {"disabled", mapping("a", K::NoteOn, {}, {}, {}, false), M::note_on(0, 60, 1), false},
        {"channel", mapping("a", K::Cc, 1, 7, {}), M::cc(1, 7, 5), true},
        {"other channel", mapping("a", K::Cc, 2, 7, {}), M::cc(1, 7, 5), false},
        {"cc value", mapping("a", K::Cc, {}, 7, 127), M::cc(0, 7, 127), true},
        {"other cc value", mapping("a", K::Cc, {}, 7, 127), M::cc(0, 7, 126), false},
        {"kind differs", mapping("a", K::Cc, {}, 60, {}), M::note_on(0, 60, 100), false},
        {"program number", mapping("a", K::ProgramChange, 2, 5, {}), M::program_change(2, 5), true},
        {"program change with a value never matches", mapping("a", K::ProgramChange, {}, 5, 0), M::program_change(0, 5),
         false},
        {"velocity", mapping("a", K::NoteOn, {}, {}, 100), M::note_on(0, 1, 100), true},
    };
    for (const auto& c : cases) EXPECT_EQ(midi::matches(c.m, c.msg), c.match) << c.what;
}

TEST(MidiMatching, FirstEnabledMatchInListOrderActs) {
    // By filter alone the three mappings would match the note. "off" is passed over because it is
    // disabled, and "first" wins over "second" by its place in the list, although "second" states
    // channel and velocity too and is the narrower filter.
    std::vector<MidiMapping> list{
        mapping("off", MidiMessageKind::NoteOn, {}, 60, {}, false),
        mapping("first", MidiMessageKind::NoteOn, {}, 60, {}),
        mapping("second", MidiMessageKind::NoteOn, 0, 60, 100),
    };
    const MidiMapping* hit = midi::find_first_match(list, MidiMessage::note_on(0, 60, 100));
    // Must stop the test on failure, because the next line dereferences the pointer.
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->id, "first");
    // The same channel and numbers as the note above, so that only the kind keeps it from
    // matching.
    EXPECT_EQ(midi::find_first_match(list, MidiMessage::cc(0, 60, 100)), nullptr);
    EXPECT_EQ(midi::find_first_match({}, MidiMessage::cc(0, 60, 100)), nullptr);
}

}  // namespace
