/*
 * Pins the JSON text of a button's event chain, of the rules in it and of the target a rule can
 * act on. Values are built in memory, written with to_json, read with from_json and compared
 * exactly; rejected input is checked by its error text. A chain holds rules in a list, and a rule
 * may hold a target, so errors and defaults deep inside are also tested through the outer types.
 * Reading accepts objects or positional arrays and fills in defaults, while writing gives objects
 * with optional fields shown as null.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/json_errors.hpp"
#include "quibex_core/button/event_chain.hpp"
#include "quibex_core/button/pre_post.hpp"

using namespace quibex_core::button;
using namespace quibex_json;

namespace {

using quibex_test::read_error;
using quibex_test::read_message;

// Expected text for a chain with nothing set. A change to any default, to the key order or to the
// key names breaks the comparison and alters what gets stored.
constexpr const char* kDefaultChainJson = R"({"version":1,"step_to_next":false,"max_depth":8,"lockout_ms":250,"rules":[]})";

// Sets the three fields a rule must have in JSON and leaves the others at their defaults. Tests
// then assign just what differs, so a comparison with this result also proves that the untouched
// fields kept their defaults.
EventRule rule(std::string id, EventSource source, EventAction action) {
    EventRule r;
    r.id = std::move(id);
    r.source = source;
    r.action = action;
    return r;
}

// A chain with one rule of each shape.
ButtonEventChain sample_chain() {
    // The zero lockout and the depth of 3 differ from the defaults of 250 and 8, so a field lost
    // in a round trip would come back with a different value.
    ButtonEventChain c;
    c.version = 1;
    c.step_to_next = true;
    c.max_depth = 3;
    c.lockout_ms = 0;
    EventRule a = rule("r1", EventSource::OnMarker, EventAction::FireTarget);
    // Exercises the deepest nesting: a range object inside a target, inside a rule, inside the
    // list.
    a.target = EventTarget::button_range(2, 5);
    a.priority = 7;
    a.marker_id = "m1";
    EventRule b = rule("r2", EventSource::OnNearEnd, EventAction::SetPage);
    b.enabled = false;
    // The largest 64-bit unsigned value, 2^64 - 1. A double cannot hold it exactly, so a reader
    // that passed integers through floating point would return another number and fail the round
    // trip.
    b.set_page = 18446744073709551615ull;
    EventRule d = rule("r3", EventSource::OnLoopExit, EventAction::JumpToMarkerAndPause);
    d.jump_marker_id = "j";
    c.rules = {a, b, d};
    return c;
}

// ---- chains -------------------------------------------------------------------------------

TEST(ButtonEventChain, EmptyFormsReadAsTheDefaultChain) {
    // Serves as the reference for both empty forms, after its own fields have been checked one by
    // one.
    ButtonEventChain d;
    EXPECT_EQ(d.version, 1);
    EXPECT_FALSE(d.step_to_next);
    EXPECT_EQ(d.max_depth, 8);
    EXPECT_EQ(d.lockout_ms, 250u);
    EXPECT_TRUE(d.rules.empty());
    EXPECT_EQ(from_json<ButtonEventChain>("{}"), d);
    EXPECT_EQ(to_json(from_json<ButtonEventChain>("{}")), kDefaultChainJson);
    EXPECT_EQ(from_json<ButtonEventChain>("[]"), d);
    // One value sets the version, and the four positions left out take their defaults.
    ButtonEventChain v2 = from_json<ButtonEventChain>("[2]");
    EXPECT_EQ(v2.version, 2);
    EXPECT_EQ(v2.max_depth, 8);
    EXPECT_EQ(v2.lockout_ms, 250u);
}

TEST(ButtonEventChain, CompactAndPrettyLayouts) {
    ButtonEventChain c = sample_chain();
    // Keeps just the first rule so the expected texts stay short. That rule has a target and a
    // marker id but no jump marker or page, so both filled and null optional fields are written.
    c.rules.resize(1);
    EXPECT_EQ(to_json(c),
              R"({"version":1,"step_to_next":true,"max_depth":3,"lockout_ms":0,"rules":[)"
              R"({"id":"r1","enabled":true,"source":"on_marker","action":"fire_target","priority":7,)"
              R"("target":{"button_range":{"start":2,"end":5}},"jump_marker_id":null,"set_page":null,"marker_id":"m1"}]})");
    // Each level adds two spaces, down to the range bounds at ten. The null fields keep their own
    // lines instead of being left out.
    EXPECT_EQ(to_json(c, Layout::Pretty),
              "{\n"
              "  \"version\": 1,\n"
              "  \"step_to_next\": true,\n"
              "  \"max_depth\": 3,\n"
              "  \"lockout_ms\": 0,\n"
              "  \"rules\": [\n"
              "    {\n"
              "      \"id\": \"r1\",\n"
              "      \"enabled\": true,\n"
              "      \"source\": \"on_marker\",\n"
              "      \"action\": \"fire_target\",\n"
              "      \"priority\": 7,\n"
              "      \"target\": {\n"
              "        \"button_range\": {\n"
              "          \"start\": 2,\n"
              "          \"end\": 5\n"
              "        }\n"
              "      },\n"
              "      \"jump_marker_id\": null,\n"
              "      \"set_page\": null,\n"
              "      \"marker_id\": \"m1\"\n"
              "    }\n"
              "  ]\n"
              "}");
}

TEST(ButtonEventChain, RoundTripsInBothLayouts) {
    // Uses all three rules, so the disabled rule, the large page number and the jump marker pass
    // through both layouts.
    ButtonEventChain c = sample_chain();
    EXPECT_EQ(from_json<ButtonEventChain>(to_json(c)), c);
    EXPECT_EQ(from_json<ButtonEventChain>(to_json(c, Layout::Pretty)), c);
}

TEST(ButtonEventChain, ArrayForm) {
    // Positions follow the write order: version, step_to_next, max_depth, lockout_ms, rules. The
    // rule is an array as well, with enabled second and priority fifth, and it stops before the
    // four optional fields.
    auto c = from_json<ButtonEventChain>(R"([3, true, 2, 1000, [["x", false, "on_stop", "stop_target", 4]]])");
    EXPECT_EQ(c.version, 3);
    EXPECT_TRUE(c.step_to_next);
    EXPECT_EQ(c.max_depth, 2);
    EXPECT_EQ(c.lockout_ms, 1000u);
    ASSERT_EQ(c.rules.size(), 1u);
    // The comparison covers the whole rule, so the four fields missing from the array must come
    // back empty.
    EventRule expected = rule("x", EventSource::OnStop, EventAction::StopTarget);
    expected.enabled = false;
    expected.priority = 4;
    EXPECT_EQ(c.rules[0], expected);
    // A sixth value fails even though it is harmless data; column 20 is the closing bracket.
    EXPECT_EQ(read_error<ButtonEventChain>("[1,false,8,250,[],0]"),
              "invalid length 6, expected struct ButtonEventChain with 5 elements at line 1 column 20");
}

TEST(ButtonEventChain, ColumnAndNestedReaders) {
    // The column reader takes exactly one chain.
    EXPECT_EQ(read_error<ButtonEventChain>("null"),
              "invalid type: null, expected struct ButtonEventChain at line 1 column 4");
    // Anything but whitespace after the first value is an error, reported at the first extra
    // character. The later check with a newline, a tab and spaces shows what may follow.
    EXPECT_EQ(read_error<ButtonEventChain>("{} x"), "trailing characters at line 1 column 4");
    // A JSON string that contains chain text is not unpacked. Text that was encoded twice
    // therefore fails as a string.
    EXPECT_EQ(read_error<ButtonEventChain>("\"{}\""),
              "invalid type: string \"{}\", expected struct ButtonEventChain at line 1 column 4");
    EXPECT_EQ(from_json<ButtonEventChain>(" {}\n\t "), ButtonEventChain{});
    // The nested reader takes null as no chain.
    EXPECT_EQ(from_json<std::optional<ButtonEventChain>>("null"), std::nullopt);
    // Here too an empty array means a chain of defaults, so it must be told apart from null.
    EXPECT_EQ(from_json<std::optional<ButtonEventChain>>("[]"), ButtonEventChain{});
    EXPECT_NE(read_error<std::optional<ButtonEventChain>>("true"), "no error");
}

TEST(ButtonEventChain, ReadErrors) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The limits depend on the field: 256 is one past u8 for max_depth, 4294967296 one past u32
    // for lockout_ms and 65536 one past u16 for a rule's priority. The last row shows that an
    // error inside a rule passes out through the chain with its position in the full text. Null is
    // refused for rules and version, which have defaults but are not optional.
    const Case cases[] = {
        {R"({"rules":null})", "invalid type: null, expected a sequence at line 1 column 13"},
        {R"({"version":null})", "invalid type: null, expected u16 at line 1 column 15"},
        {R"({"lockout_ms":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 16"},
        {R"({"lockout_ms":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
        {R"({"max_depth":256})", "invalid value: integer `256`, expected u8 at line 1 column 16"},
        {R"({"max_depth":1.5})", "invalid type: floating point `1.5`, expected u8 at line 1 column 16"},
        {R"({"step_to_next":0})", "invalid type: integer `0`, expected a boolean at line 1 column 17"},
        {R"({"rules":[],"rules":[]})", "duplicate field `rules` at line 1 column 19"},
        {R"({"rules":[{"id":"a","source":"on_play","action":"fire_target","priority":65536}]})",
         "invalid value: integer `65536`, expected u16 at line 1 column 78"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<ButtonEventChain>(c.text), c.error) << c.text;
    // Both largest accepted values in one text. Had max_depth rejected 255, the read would fail
    // before lockout_ms is compared.
    EXPECT_EQ(from_json<ButtonEventChain>(R"({"lockout_ms":4294967295,"max_depth":255})").lockout_ms, 4294967295u);
}

TEST(ButtonEventChain, UnknownKeysAreSkipped) {
    // The skipped value nests an array and an object, so the reader must get past all of it before
    // it reaches max_depth. The key is then gone from the written text.
    auto c = from_json<ButtonEventChain>(R"({"editor":{"open":[true,{"x":1}]},"max_depth":4})");
    EXPECT_EQ(c.max_depth, 4);
    EXPECT_EQ(to_json(c).find("editor"), std::string::npos);
}

TEST(ButtonEventChain, CopiesAreIndependent) {
    ButtonEventChain a = sample_chain();
    ButtonEventChain b = a;
    // Replaces a range by a group, so the target switches to another variant in the copy while the
    // original must keep its range. The last rule is edited before it is removed, so storage
    // shared by the two lists would show in a.
    b.rules[0].target = EventTarget::group("g");
    b.rules[2].jump_marker_id = "other";
    b.rules.pop_back();
    EXPECT_EQ(a, sample_chain());
}

// ---- rules --------------------------------------------------------------------------------

TEST(EventRule, OnlyIdSourceAndActionAreRequired) {
    // The required keys come in a different order from the written one, which shows that they are
    // matched by name.
    auto r = from_json<EventRule>(R"({"action":"exit_loop","id":"a","source":"on_play"})");
    EXPECT_EQ(r, rule("a", EventSource::OnPlay, EventAction::ExitLoop));
    EXPECT_TRUE(r.enabled);
    EXPECT_EQ(r.priority, 0);
    EXPECT_EQ(to_json(r),
              R"({"id":"a","enabled":true,"source":"on_play","action":"exit_loop","priority":0,"target":null,)"
              R"("jump_marker_id":null,"set_page":null,"marker_id":null})");
    // The optional keys take null as absent.
    EXPECT_EQ(from_json<EventRule>(
                  R"({"id":"a","source":"on_play","action":"exit_loop","target":null,"jump_marker_id":null,)"
                  R"("set_page":null,"marker_id":null})"),
              r);
}

TEST(EventRule, ReadErrors) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Missing fields are reported in the order id, source, action, so an empty object names id.
    // Giving enabled or priority as null is an error although both have defaults; only target,
    // jump_marker_id, set_page and marker_id take null. Names are case-sensitive, and stop, which
    // loop exit actions accept, is unknown as a rule action. The length messages speak of nine
    // elements even though four are enough.
    const Case cases[] = {
        {"{}", "missing field `id` at line 1 column 2"},
        {R"({"action":"exit_loop"})", "missing field `id` at line 1 column 22"},
        {R"({"id":"a"})", "missing field `source` at line 1 column 10"},
        {R"({"id":"a","source":"on_play"})", "missing field `action` at line 1 column 29"},
        {R"({"id":"a","source":"on_play","action":"exit_loop","enabled":null})",
         "invalid type: null, expected a boolean at line 1 column 64"},
        {R"({"id":"a","source":"on_play","action":"exit_loop","priority":null})",
         "invalid type: null, expected u16 at line 1 column 65"},
        {R"({"id":null,"source":"on_play","action":"exit_loop"})",
         "invalid type: null, expected a string at line 1 column 10"},
        {R"({"id":"a","source":"On_play","action":"exit_loop"})",
         "unknown variant `On_play`, expected one of `on_play`, `on_stop`, `on_near_end`, `on_loop_exit`, "
         "`on_pre_action`, `on_post_action`, `on_marker` at line 1 column 28"},
        {R"({"id":"a","source":"on_play","action":"stop"})",
         "unknown variant `stop`, expected one of `fire_target`, `stop_target`, `stop_all_crash`, `exit_loop`, "
         "`jump_to_marker`, `jump_to_marker_and_pause`, `set_page` at line 1 column 44"},
        {R"({"id":"a","source":null,"action":"exit_loop"})",
         "invalid type: null, expected enum EventSource at line 1 column 23"},
        {R"({"id":"a","source":"on_play","action":"exit_loop","set_page":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 63"},
        {R"({"id":"a","id":"b","source":"on_play","action":"exit_loop"})", "duplicate field `id` at line 1 column 14"},
        {R"(["a", true, "on_play"])", "invalid length 3, expected struct EventRule with 9 elements at line 1 column 22"},
        {R"(["a"])", "invalid length 1, expected struct EventRule with 9 elements at line 1 column 5"},
        {R"(["a",true,"on_play","exit_loop",0,null,null,null,null,1])",
         "invalid length 10, expected struct EventRule with 9 elements at line 1 column 56"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<EventRule>(c.text), c.error) << c.text;
}

TEST(EventRule, ArrayFormNeedsFourValues) {
    // Enabled is optional as a key but not here, since it sits between id and source and positions
    // cannot be skipped. Three values therefore fail in the table above and four succeed.
    EXPECT_EQ(from_json<EventRule>(R"(["a", true, "on_play", "fire_target"])"),
              rule("a", EventSource::OnPlay, EventAction::FireTarget));
    // All nine positions are filled, with a target object in the sixth. Each optional value is
    // different, so fields read in the wrong order would not match.
    auto r = from_json<EventRule>(R"(["a",true,"on_marker","fire_target",1,{"output":2},"j",3,"m"])");
    EXPECT_EQ(r.target, EventTarget::output(2));
    EXPECT_EQ(r.jump_marker_id, "j");
    EXPECT_EQ(r.set_page, 3u);
    EXPECT_EQ(r.marker_id, "m");
}

TEST(EventRule, EveryEnumerationValueRoundTrips) {
    // One row per source name; the loop tests just the rows listed, so a new value needs its own
    // row.
    const std::pair<EventSource, const char*> sources[] = {
        {EventSource::OnPlay, "on_play"},           {EventSource::OnStop, "on_stop"},
        {EventSource::OnNearEnd, "on_near_end"},     {EventSource::OnLoopExit, "on_loop_exit"},
        {EventSource::OnPreAction, "on_pre_action"}, {EventSource::OnPostAction, "on_post_action"},
        {EventSource::OnMarker, "on_marker"},
    };
    for (const auto& [value, text] : sources) {
        // Writing gives the bare string. The object form with null, tested two lines on, is
        // accepted as input but is not what comes out.
        EXPECT_EQ(to_json(value), std::string("\"") + text + "\"");
        EXPECT_EQ(from_json<EventSource>(to_json(value)), value);
        EXPECT_EQ(from_json<EventSource>(std::string("{\"") + text + "\":null}"), value);
    }
    const std::pair<EventAction, const char*> actions[] = {
        {EventAction::FireTarget, "fire_target"},
        {EventAction::StopTarget, "stop_target"},
        {EventAction::StopAllCrash, "stop_all_crash"},
        {EventAction::ExitLoop, "exit_loop"},
        {EventAction::JumpToMarker, "jump_to_marker"},
        {EventAction::JumpToMarkerAndPause, "jump_to_marker_and_pause"},
        {EventAction::SetPage, "set_page"},
    };
    // The same three checks as for the sources: the written string, its round trip and the object
    // form with null.
    for (const auto& [value, text] : actions) {
        EXPECT_EQ(to_json(value), std::string("\"") + text + "\"");
        EXPECT_EQ(from_json<EventAction>(to_json(value)), value);
        EXPECT_EQ(from_json<EventAction>(std::string("{\"") + text + "\":null}"), value);
    }
    // Sources carry no data, so any value other than null is refused after a valid name.
    EXPECT_EQ(read_message<EventSource>(R"({"on_play":1})"), "invalid type: integer `1`, expected unit");
}

// ---- targets ------------------------------------------------------------------------------

TEST(EventTarget, EveryVariantRoundTrips) {
    // The rows must stand in the order of EventTarget::Kind, because the loop works out the
    // expected kind by counting. The playlist and output rows use the largest u32 and u64 values
    // to show that nothing is lost at the top of either range.
    const std::pair<EventTarget, const char*> cases[] = {
        {EventTarget::button(3), R"({"button":3})"},
        {EventTarget::button_range(2, 5), R"({"button_range":{"start":2,"end":5}})"},
        {EventTarget::playlist(4294967295u), R"({"playlist":4294967295})"},
        {EventTarget::group("gang-1"), R"({"group":"gang-1"})"},
        {EventTarget::event("EVN:000"), R"({"event":"EVN:000"})"},
        {EventTarget::output(18446744073709551615ull), R"({"output":18446744073709551615})"},
    };
    EventTarget::Kind kind = EventTarget::Kind::Button;
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(value.kind(), kind);
        // Steps to the next kind for the following row: after button it expects button_range, and
        // so on. Inserting a row in the middle shifts each expectation after it.
        kind = static_cast<EventTarget::Kind>(static_cast<int>(kind) + 1);
        EXPECT_EQ(to_json(value), text);
        EXPECT_EQ(from_json<EventTarget>(text), value) << text;
    }
    // A range may also be given as a pair, start first. In the object form the keys can be in
    // either order, and an unknown key between them is skipped.
    EXPECT_EQ(from_json<EventTarget>(R"({"button_range":[2, 5]})"), EventTarget::button_range(2, 5));
    EXPECT_EQ(from_json<EventTarget>(R"({"button_range":{"end":5,"x":[1],"start":2}})"),
              EventTarget::button_range(2, 5));
    // A range with start after end is kept as it is.
    EXPECT_EQ(from_json<EventTarget>(R"({"button_range":[5,2]})"), EventTarget::button_range(5, 2));
    // A target that was never set is a valid one that points at button 0, so it does not stand for
    // no target. A rule expresses that with an empty optional.
    EXPECT_EQ(EventTarget{}, EventTarget::button(0));
}

TEST(EventTarget, ReadErrors) {
    // The accepted names in the order of the error message, kept as a std::string so that the rows
    // can add a position to it.
    const std::string six = "expected one of `button`, `button_range`, `playlist`, `group`, `event`, `output`";
    struct Case {
        const char* text;
        std::string error;
    };
    // A bare name fails because each target needs data, and the wording tells a single value
    // (newtype variant) from a range (struct variant). Number limits differ by variant: playlist
    // is a u32, button a u64. A range needs both ends in either form: [2] reports its length at
    // the closing bracket, while {"start":2} reports the missing end at the closing brace, column
    // 27.
    const Case cases[] = {
        {R"("button")", "invalid type: unit variant, expected newtype variant at line 1 column 8"},
        {R"("button_range")", "invalid type: unit variant, expected struct variant at line 1 column 14"},
        {R"({"slot":3})", "unknown variant `slot`, " + six + " at line 1 column 7"},
        {R"({"Button":3})", "unknown variant `Button`, " + six + " at line 1 column 9"},
        {R"({"playlist":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
        {R"({"button":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 12"},
        {R"({"group":1})", "invalid type: integer `1`, expected a string at line 1 column 10"},
        {R"({"button_range":[2]})",
         "invalid length 1, expected struct variant EventTarget::ButtonRange with 2 elements at line 1 column 19"},
        {R"({"button_range":[2,5,7]})",
         "invalid length 3, expected struct variant EventTarget::ButtonRange with 2 elements at line 1 column 23"},
        {R"({"button_range":{"start":2}})", "missing field `end` at line 1 column 27"},
        {R"({"button_range":{"start":2,"end":3,"start":4}})", "duplicate field `start` at line 1 column 42"},
        {R"({"button_range":7})",
         "invalid type: integer `7`, expected struct variant EventTarget::ButtonRange at line 1 column 17"},
        {"3", "invalid type: integer `3`, expected enum EventTarget at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<EventTarget>(c.text), c.error) << c.text;
    // An empty object and a second member fail (the wording is the reader's own).
    EXPECT_NE(read_error<EventTarget>("{}"), "no error");
    // Both members are valid alone, so this fails only because a target may hold a single one.
    EXPECT_NE(read_error<EventTarget>(R"({"button":3,"output":1})"), "no error");
    // Null in place of the button number is an error, whereas null in place of the whole target is
    // accepted by a rule, as the next check shows.
    EXPECT_NE(read_error<EventTarget>(R"({"button":null})"), "no error");
    // Inside a rule, null is no target.
    EXPECT_FALSE(from_json<EventRule>(R"({"id":"a","source":"on_play","action":"stop_target","target":null})").target);
    // Making the field optional adds null as an accepted value and nothing more: a malformed
    // target still fails the rule instead of being read as no target.
    EXPECT_NE(read_error<EventRule>(R"({"id":"a","source":"on_play","action":"stop_target","target":"button"})"),
              "no error");
}

}  // namespace
