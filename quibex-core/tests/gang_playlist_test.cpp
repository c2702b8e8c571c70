/*
 * Pins down the JSON forms of gangs, colours and playlists, then the stepping, comparing and
 * shuffling of track paths. The JSON tests read literal text with from_json, compare the resulting
 * records, and compare to_json output character by character. Refused texts go through read_error,
 * which turns the exception into a string so that tables of ErrorCase can hold the expected
 * messages. The path tests need no JSON; they work on plain lists of paths, with fixed seeds where
 * an exact order is expected.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quibex_core/button/gang.hpp"
#include "quibex_core/playlist.hpp"

using namespace quibex_core;
using button::GangData;
using button::GangMember;
using quibex_json::from_json;
using quibex_json::Layout;
using quibex_json::to_json;
using playlist::PlaylistData;
using playlist::PlaylistMode;
using playlist::PlaylistReplayAction;
using playlist::PlaylistRuntimeState;
using Paths = std::vector<std::filesystem::path>;

namespace {

// T has to be named by the caller, since it appears only in the return type of the read. Only
// JsonError is turned into text; an exception of another type escapes and fails the test. Accepted
// input yields "no error", so a text that unexpectedly parses shows up as a mismatch instead of
// passing silently.
template <class T>
std::string read_error(std::string_view text) {
    try {
        from_json<T>(text);
    } catch (const quibex_json::JsonError& e) {
        return e.what();
    }
    return "no error";
}

// One refused input and its message. In the Playlist ValueForms test, text is only a mode name to
// be spliced into a larger object, and error leaves out the position.
struct ErrorCase {
    const char* text;
    const char* error;
};

// ---- gangs ---------------------------------------------------------------------------------

TEST(Gang, MinimalObjectTakesDefaultsAndWritesEveryKey) {
    GangData g = from_json<GangData>(R"({"id":"GNG:001","name":"Intro","members":[]})");
    EXPECT_EQ(g.color, (button::Rgb{38, 38, 58}));
    EXPECT_FALSE(g.custom_color_hex);
    // The two optional keys are written even when they were absent from the input, with null for
    // the missing hex text.
    EXPECT_EQ(to_json(g), R"({"id":"GNG:001","name":"Intro","members":[],"color":[38,38,58],"custom_color_hex":null})");
}

TEST(Gang, FullGangRoundTripsInBothLayouts) {
    // Each inner pair is button_idx, then output_letter. The quotes in the name make both layouts
    // prove their escaping.
    GangData g{"GNG:012", "Bed \"A\"", {{4, 0}, {5, 1}}, {1, 2, 255}, "#0102ff"};
    std::string compact = to_json(g);
    EXPECT_EQ(compact,
              R"({"id":"GNG:012","name":"Bed \"A\"","members":[{"button_idx":4,"output_letter":0},)"
              R"({"button_idx":5,"output_letter":1}],"color":[1,2,255],"custom_color_hex":"#0102ff"})");
    EXPECT_EQ(from_json<GangData>(compact), g);
    std::string pretty = to_json(g, Layout::Pretty);
    EXPECT_EQ(pretty,
              "{\n  \"id\": \"GNG:012\",\n  \"name\": \"Bed \\\"A\\\"\",\n  \"members\": [\n    {\n"
              "      \"button_idx\": 4,\n      \"output_letter\": 0\n    },\n    {\n      \"button_idx\": 5,\n"
              "      \"output_letter\": 1\n    }\n  ],\n  \"color\": [\n    1,\n    2,\n    255\n  ],\n"
              "  \"custom_color_hex\": \"#0102ff\"\n}");
    EXPECT_EQ(from_json<GangData>(pretty), g);
    EXPECT_EQ(from_json<std::vector<GangData>>(to_json(std::vector<GangData>{g, g})), (std::vector<GangData>{g, g}));
}

TEST(Gang, ArrayForm) {
    // The array form has no keys, so the values must stand in the order in which the object form
    // writes them: id, name, members, color, custom_color_hex.
    GangData g = from_json<GangData>(R"(["G","N",[[1,2]],[1,2,3],"#abc"])");
    EXPECT_EQ(g, (GangData{"G", "N", {{1, 2}}, {1, 2, 3}, "#abc"}));
    // The trailing two values may be left off and then take their defaults, as absent keys do.
    g = from_json<GangData>(R"(["G","N",[]])");
    EXPECT_EQ(g.color, button::default_color());
}

TEST(Gang, ReaderErrors) {
    // The column is where reading stopped. A missing field is noticed only at the closing brace,
    // so {"id":"G"} reports column 10, its length. A duplicate is reported at the end of the
    // second key: 34 characters precede the second "name", whose six characters end at column 40.
    // Length errors name the full five elements, although three are enough to be accepted.
    const ErrorCase cases[] = {
        {R"({"id":"G"})", "missing field `name` at line 1 column 10"},
        {R"({"id":"G","name":"N"})", "missing field `members` at line 1 column 21"},
        {R"({"id":"G","name":"N","members":[],"name":"M"})", "duplicate field `name` at line 1 column 40"},
        {R"({"id":"G","name":"N","members":null})", "invalid type: null, expected a sequence at line 1 column 35"},
        {R"({"id":"G","name":"N","members":[],"color":null})",
         "invalid type: null, expected an array of length 3 at line 1 column 46"},
        {R"({"id":7,"name":"N","members":[]})", "invalid type: integer `7`, expected a string at line 1 column 7"},
        {R"(["G","N"])", "invalid length 2, expected struct GangData with 5 elements at line 1 column 9"},
        {R"(["G","N",[],[1,2,3],null,0])", "invalid length 6, expected struct GangData with 5 elements at line 1 column 27"},
        {R"("GNG:001")", "invalid type: string \"GNG:001\", expected struct GangData at line 1 column 9"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<GangData>(c.text), c.error) << c.text;
}

TEST(GangMember, OlderCartKeyIsReadAsOutputLetter) {
    // "cart" is accepted on reading only; writing the member back produces "output_letter", so old
    // text changes its key the first time it is saved.
    GangMember m = from_json<GangMember>(R"({"button_idx": 2, "cart": 1})");
    EXPECT_EQ(m, (GangMember{2, 1}));
    EXPECT_EQ(to_json(m), R"({"button_idx":2,"output_letter":1})");
    EXPECT_EQ(from_json<GangMember>("[2, 1]"), m);
    // Keys may come in another order, an unknown key is skipped together with its nested value,
    // and the full unsigned 64-bit range is kept.
    EXPECT_EQ(from_json<GangMember>(R"({"output_letter":18446744073709551615,"button_idx":0,"x":[{}]})"),
              (GangMember{0, std::numeric_limits<std::uint64_t>::max()}));
}

TEST(GangMember, ReaderErrors) {
    // Both spellings fill one field, so using the two together is a duplicate in either order, and
    // the message names output_letter even when "cart" came second. Both rows end at column 40: 16
    // + 9 + 15 characters in the first, 16 + 18 + 6 in the second.
    const ErrorCase cases[] = {
        {R"({"button_idx":2,"cart":1,"output_letter":1})", "duplicate field `output_letter` at line 1 column 40"},
        {R"({"button_idx":2,"output_letter":1,"cart":1})", "duplicate field `output_letter` at line 1 column 40"},
        {R"({"cart":1})", "missing field `button_idx` at line 1 column 10"},
        {R"({"button_idx":2})", "missing field `output_letter` at line 1 column 16"},
        {"[2]", "invalid length 1, expected struct GangMember with 2 elements at line 1 column 3"},
        {"[2,1,0]", "invalid length 3, expected struct GangMember with 2 elements at line 1 column 7"},
        {R"({"button_idx":2,"output_letter":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 34"},
        {R"({"button_idx":2,"output_letter":1.5})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 35"},
        {R"({"button_idx":"2","output_letter":1})", "invalid type: string \"2\", expected u64 at line 1 column 17"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<GangMember>(c.text), c.error) << c.text;
}

TEST(GangMember, MemberColumnText) {
    std::vector<GangMember> members{{4, 0}, {5, 1}};
    // The list is written in the compact layout, as an array of objects; an empty list is "[]",
    // not null or an empty string.
    EXPECT_EQ(button::write_gang_members(members), R"([{"button_idx":4,"output_letter":0},{"button_idx":5,"output_letter":1}])");
    EXPECT_EQ(button::write_gang_members({}), "[]");
    EXPECT_EQ(button::read_gang_members(button::write_gang_members(members)), members);
    EXPECT_TRUE(button::read_gang_members(" [] ").empty());
    // The first bad member fails the whole list; no partial list comes back.
    EXPECT_THROW(button::read_gang_members(R"([{"button_idx":1,"cart":0},{"button_idx":1}])"), quibex_json::JsonError);
    EXPECT_THROW(button::read_gang_members("not json"), quibex_json::JsonError);
    // A lone member object is refused: the outer value has to be an array even for one member.
    EXPECT_THROW(button::read_gang_members(R"({"button_idx":1,"cart":0})"), quibex_json::JsonError);
}

// ---- colours -------------------------------------------------------------------------------

TEST(Colour, TripleIsStrict) {
    // Components are neither clamped nor rounded: 256 and -1 are out of range, 1.5 is the wrong
    // type. The length must be exactly three, so a fourth component is an error and is not
    // ignored. A hex string is not an alternative spelling of the triple.
    const ErrorCase cases[] = {
        {"[38,38]", "invalid length 2, expected an array of length 3 at line 1 column 7"},
        {"[38,38,58,0]", "invalid length 4, expected an array of length 3 at line 1 column 12"},
        {"[256,0,0]", "invalid value: integer `256`, expected u8 at line 1 column 4"},
        {"[-1,0,0]", "invalid value: integer `-1`, expected u8 at line 1 column 3"},
        {"[1.5,0,0]", "invalid type: floating point `1.5`, expected u8 at line 1 column 4"},
        {"\"#26263a\"", "invalid type: string \"#26263a\", expected an array of length 3 at line 1 column 9"},
        {"null", "invalid type: null, expected an array of length 3 at line 1 column 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<button::Rgb>(c.text), c.error) << c.text;
    // Only null means no colour. A malformed triple still throws, so bad input cannot pass for an
    // absent value.
    EXPECT_EQ(from_json<std::optional<button::Rgb>>("null"), std::nullopt);
    EXPECT_EQ(from_json<std::optional<button::Rgb>>("[0,255,7]"), (button::Rgb{0, 255, 7}));
    EXPECT_THROW(from_json<std::optional<button::Rgb>>("[0,255]"), quibex_json::JsonError);
}

// ---- playlists -----------------------------------------------------------------------------

constexpr const char* kMinimalPlaylist =
    R"({"id":3,"name":"Walk-in","tracks":["/m/a.wav","/m/b.wav"],"mode":"Sequential","crossfade_secs":1.5,"on_replay":"Skip"})";

TEST(Playlist, SixRequiredKeysReadWithDefaults) {
    PlaylistData p = from_json<PlaylistData>(kMinimalPlaylist);
    EXPECT_EQ(p.id, 3u);
    EXPECT_EQ(p.tracks, (Paths{"/m/a.wav", "/m/b.wav"}));
    EXPECT_EQ(p.mode, PlaylistMode::Sequential);
    // 1.5 has an exact binary form, so plain equality is reliable here.
    EXPECT_EQ(p.crossfade_secs, 1.5f);
    EXPECT_EQ(p.on_replay, PlaylistReplayAction::Skip);
    EXPECT_EQ(p.color, button::default_color());
    EXPECT_FALSE(p.custom_color_hex);
    EXPECT_FALSE(p.total_duration_secs);
    EXPECT_EQ(to_json(p),
              R"({"id":3,"name":"Walk-in","tracks":["/m/a.wav","/m/b.wav"],"mode":"Sequential","crossfade_secs":1.5,)"
              R"("on_replay":"Skip","color":[38,38,58],"custom_color_hex":null})");
}

TEST(Playlist, TotalDurationStaysInMemory) {
    PlaylistData p = from_json<PlaylistData>(kMinimalPlaylist);
    // A value is set first so that its absence from the text proves the writer leaves it out, not
    // that there was nothing to write.
    p.total_duration_secs = 12.5f;
    std::string text = to_json(p, Layout::Pretty);
    EXPECT_EQ(text.find("total_duration"), std::string::npos);
    // A key of that name in the text is an unknown key: skipped, the field stays none.
    PlaylistData back = from_json<PlaylistData>(
        R"({"id":1,"name":"x","tracks":[],"mode":"Random","crossfade_secs":0,"on_replay":"Stop","total_duration_secs":9})");
    EXPECT_FALSE(back.total_duration_secs);
    // The text carries no duration, so p must drop its own before the two records can be equal.
    p.total_duration_secs.reset();
    EXPECT_EQ(from_json<PlaylistData>(text), p);
}

TEST(Playlist, ValueForms) {
    // Builds a playlist text with one value replaced by raw JSON: with("id", "4294967296") turns
    // {"id":3,"name":... into {"id":4294967296,"name":... The key must be one of the six in base,
    // and a string value must bring its own quotes.
    auto with = [](const std::string& key, const std::string& value) {
        std::string base = R"({"id":3,"name":"n","tracks":[],"mode":"Sequential","crossfade_secs":0.0,"on_replay":"Stop"})";
        std::string needle = "\"" + key + "\":";
        auto at = base.find(needle) + needle.size();
        // The old value is taken to end at the next comma or closing brace. That holds because no
        // value in base contains either character; a base track list with two entries would be cut
        // in the middle.
        auto end = base.find_first_of(",}", at);
        return base.substr(0, at) + value + base.substr(end);
    };
    // An enumeration value may also be an object with the name as its key and null as its content.
    // It is written back as the plain string, so the longer form does not survive a save.
    EXPECT_EQ(from_json<PlaylistData>(with("mode", R"({"Random": null})")).mode, PlaylistMode::Random);
    EXPECT_NE(to_json(from_json<PlaylistData>(with("mode", R"({"Random": null})"))).find(R"("mode":"Random")"),
              std::string::npos);
    EXPECT_EQ(from_json<PlaylistData>(with("id", "4294967295")).id, 4294967295u);
    PlaylistData two = from_json<PlaylistData>(with("crossfade_secs", "2"));
    // An integer is accepted for a float field, but the writer adds ".0", so 2 comes back out as
    // 2.0.
    EXPECT_EQ(two.crossfade_secs, 2.0f);
    EXPECT_NE(to_json(two).find(R"("crossfade_secs":2.0,)"), std::string::npos);
    EXPECT_EQ(from_json<PlaylistData>(with("crossfade_secs", "2.5e-1")).crossfade_secs, 0.25f);

    const ErrorCase cases[] = {
        {"random", "unknown variant `random`, expected `Sequential` or `Random`"},
        {"RANDOM", "unknown variant `RANDOM`, expected `Sequential` or `Random`"},
    };
    for (const auto& c : cases) {
        std::string err = read_error<PlaylistData>(with("mode", std::string("\"") + c.text + "\""));
        // The position depends on where the value lands in base, so it is cut off before
        // comparing. If the text were accepted, find would return npos and the whole "no error"
        // would be compared, which still fails.
        EXPECT_EQ(err.substr(0, err.find(" at line")), c.error);
    }
    std::string err = read_error<PlaylistData>(with("on_replay", R"("Pause")"));
    EXPECT_EQ(err.substr(0, err.find(" at line")), "unknown variant `Pause`, expected `Stop` or `Skip`");
    err = read_error<PlaylistData>(with("id", "4294967296"));
    EXPECT_EQ(err.substr(0, err.find(" at line")), "invalid value: integer `4294967296`, expected u32");
    err = read_error<PlaylistData>(with("crossfade_secs", "null"));
    EXPECT_EQ(err.substr(0, err.find(" at line")), "invalid type: null, expected f32");
    // In the object form the content must be null; any payload is a type error even though the
    // name is known.
    err = read_error<PlaylistData>(with("mode", R"({"Random": 1})"));
    EXPECT_EQ(err.substr(0, err.find(" at line")), "invalid type: integer `1`, expected unit");
    err = read_error<PlaylistData>(with("mode", R"({"Random": null, "Sequential": null})"));
    // Two names in one enumeration object must fail, but the wording of that error is left open.
    EXPECT_NE(err, "no error");
    err = read_error<PlaylistData>(with("tracks", R"(["a",3])"));
    EXPECT_EQ(err.substr(0, err.find(" at line")), "invalid type: integer `3`, expected path string");
}

TEST(Playlist, ReaderErrors) {
    // When several fields are missing, the first in field order is named: {"name":"n"} lacks five
    // required ones and reports only `id`. Array errors quote all eight elements, although six are
    // enough, because the last two have defaults.
    const ErrorCase cases[] = {
        {R"({"id":1,"name":"n","tracks":[],"mode":"Random","on_replay":"Stop","color":[1,2,3]})",
         "missing field `crossfade_secs` at line 1 column 82"},
        {R"({"id":1,"name":"n","tracks":[],"mode":"Random","crossfade_secs":0})",
         "missing field `on_replay` at line 1 column 66"},
        {R"({"name":"n"})", "missing field `id` at line 1 column 12"},
        {R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
        {R"([1,"n",[],"Random",0])", "invalid length 5, expected struct PlaylistData with 8 elements at line 1 column 21"},
        {R"([1,"n",[],"Random",0,"Stop",[1,2,3],null,0])",
         "invalid length 9, expected struct PlaylistData with 8 elements at line 1 column 43"},
        {"true", "invalid type: boolean `true`, expected struct PlaylistData at line 1 column 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<PlaylistData>(c.text), c.error) << c.text;
    // Six values are the shortest accepted array, one more than the five refused above; the colour
    // then takes its default.
    PlaylistData p = from_json<PlaylistData>(R"([1,"n",["x"],"Random",0,"Stop"])");
    EXPECT_EQ(p.mode, PlaylistMode::Random);
    EXPECT_EQ(p.color, button::default_color());
}

TEST(Playlist, EveryEnumerationValueRoundTrips) {
    for (auto mode : {PlaylistMode::Sequential, PlaylistMode::Random}) {
        for (auto replay : {PlaylistReplayAction::Stop, PlaylistReplayAction::Skip}) {
            // The last initializer, the total duration, has to stay empty: it is not written, so
            // any other value would break the round trip.
            PlaylistData p{7, "p", {"a b.wav"}, mode, 0.5f, replay, {9, 8, 7}, std::nullopt, std::nullopt};
            EXPECT_EQ(from_json<PlaylistData>(to_json(p)), p);
            EXPECT_EQ(from_json<PlaylistData>(to_json(p, Layout::Pretty)), p);
        }
    }
    EXPECT_EQ(to_json(PlaylistMode::Random), "\"Random\"");
    EXPECT_EQ(to_json(PlaylistReplayAction::Skip), "\"Skip\"");
}

TEST(Playlist, WriterFailures) {
    PlaylistData p = from_json<PlaylistData>(kMinimalPlaylist);
    // JSON has no NaN, so the writer puts null and reports nothing. The failure appears only on
    // reading, where this field refuses null.
    p.crossfade_secs = std::nanf("");
    std::string text = to_json(p);
    EXPECT_NE(text.find(R"("crossfade_secs":null)"), std::string::npos);
    EXPECT_THROW(from_json<PlaylistData>(text), quibex_json::JsonError);  // null is refused on reading

    // The NaN is replaced so that the bad path is the only thing left that can go wrong.
    p.crossfade_secs = 0.0f;
    p.tracks.push_back(std::filesystem::path(std::string("/m/\xff.wav")));
    try {
        // The playlist sits inside a list to show that a failure deep in the value comes out of
        // the outermost to_json call.
        to_json(std::vector<PlaylistData>{p});
        FAIL() << "a non-UTF-8 track must not be written";
    } catch (const quibex_json::WriteError& e) {
        EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
    }
}

TEST(Playlist, NewPlaylistTakesTheProjectCounter) {
    std::uint32_t counter = 3;
    // The counter is passed by reference: the playlist takes its current value as id and in its
    // name, then the counter moves on, here from 3 to 4.
    PlaylistData p = playlist::new_playlist(counter);
    EXPECT_EQ(counter, 4u);
    EXPECT_EQ(p, (PlaylistData{3, "Playlist 3", {}, PlaylistMode::Sequential, 0.0f, PlaylistReplayAction::Stop,
                               {38, 38, 58}, std::nullopt, std::nullopt}));
    // At the top of the range the counter stays where it is instead of wrapping to 0, from where
    // numbering would run into ids already given out.
    counter = std::numeric_limits<std::uint32_t>::max();
    p = playlist::new_playlist(counter);
    EXPECT_EQ(p.id, 4294967295u);
    EXPECT_EQ(p.name, "Playlist 4294967295");
    EXPECT_EQ(counter, 4294967295u);
}

// ---- stepping and shuffling ----------------------------------------------------------------

TEST(PlaylistRuntime, NextAvailableIndex) {
    const Paths abc{"/m/a.wav", "/m/b.wav", "/m/c.wav"};
    // expected is the index of the first track that is not excluded, searching from start and
    // wrapping round once; it is empty when the list is empty or every track is excluded.
    struct Case {
        Paths tracks;
        std::size_t start;
        playlist::PathSet excluded;
        std::optional<std::size_t> expected;
    };
    // The start is reduced by the number of tracks, so 7 with three tracks begins at 7 % 3 = 1.
    // From 1 with b and c excluded, the search tries 1 and 2, wraps, and returns 0. An empty list
    // has to be answered before that reduction, since a remainder by zero is undefined.
    const Case cases[] = {
        {{}, 0, {}, std::nullopt},
        {{}, 5, {"/m/a.wav"}, std::nullopt},
        {abc, 7, {}, 1},
        {abc, 0, {}, 0},
        {abc, 1, {"/m/b.wav"}, 2},
        {abc, 1, {"/m/b.wav", "/m/c.wav"}, 0},
        {abc, 1, {"/m/a.wav", "/m/b.wav", "/m/c.wav"}, std::nullopt},
        {abc, std::numeric_limits<std::size_t>::max(), {"/m/a.wav"}, 1},  // max % 3 == 0, a excluded
        // Paths compare by components: doubled and trailing separators make no difference.
        {abc, 0, {"/m//a.wav", "/m/b.wav/"}, 2},
        {{"/m//a.wav/", "/m/b.wav"}, 0, {"/m/a.wav"}, 1},
        // ... but a different name is a different file.
        {abc, 0, {"/m/A.wav"}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PlaylistRuntimeState::next_available_idx(c.tracks, c.start, c.excluded), c.expected)
            << "start " << c.start << ", " << c.tracks.size() << " tracks";
    }
}

TEST(PlaylistRuntime, PathsCompareByComponents) {
    // The comparison works on the text alone, so none of these paths need to exist. A trailing or
    // doubled separator adds no component, while a root does count: "/a/b" and "a/b" differ.
    EXPECT_TRUE(playlist::same_path("a/b/", "a/b"));
    EXPECT_TRUE(playlist::same_path("/a//b", "/a/b"));
    EXPECT_FALSE(playlist::same_path("/a/b", "a/b"));
    EXPECT_FALSE(playlist::same_path("a/b", "a/bc"));
    EXPECT_FALSE(playlist::same_path("a", "a/b"));
    EXPECT_TRUE(playlist::same_path("/m/./a.wav", "/m/a.wav"));
    EXPECT_TRUE(playlist::same_path("/./m", "/m"));
    // A "." is dropped after the root or inside a path, as in the two lines above, but kept at the
    // start of a relative path.
    EXPECT_FALSE(playlist::same_path("./a", "a"));
    EXPECT_FALSE(playlist::same_path("/m/../a", "/a"));  // ".." is a component: no resolving
    playlist::DurationMap durations;
    durations["/m/a.wav"] = std::chrono::seconds(3);
    // The map's keys follow the same rule, so a duration stored under one spelling is found under
    // another. Its key comparison must stay in step with same_path.
    EXPECT_EQ(durations.count("/m//a.wav"), 1u);
}

// Makes one single-letter path per character, so "abc" becomes the list a, b, c and an empty
// string becomes an empty list. Orders can then be written as short strings in the tables.
Paths letters(const char* s) {
    Paths out;
    for (; *s; ++s) out.emplace_back(std::string(1, *s));
    return out;
}

TEST(PlaylistRuntime, LcgShuffleVectors) {
    // With seed 0 the first generator value is the increment itself.
    EXPECT_EQ(0ULL * 6364136223846793005ULL + 1442695040888963407ULL, 0x14057b7ef767814fULL);
    struct Case {
        const char* in;
        const char* out;
    };
    // These orders fix both the generator and the way its values choose the swaps. A change to
    // either one gives another order for the same seed and shows up here.
    const Case cases[] = {{"", ""}, {"a", "a"}, {"abc", "bac"}, {"abcde", "edbac"}};
    for (const auto& c : cases) {
        Paths t = letters(c.in);
        playlist::lcg_shuffle_with_seed(t, 0);
        EXPECT_EQ(t, letters(c.out)) << c.in;
    }
}

TEST(PlaylistRuntime, LcgShuffleFromClockIsAPermutation) {
    // With fewer than two entries there is only one possible order, so the result can be checked
    // exactly whatever the seed.
    for (const char* in : {"", "a"}) {
        Paths t = letters(in);
        playlist::lcg_shuffle(t);
        EXPECT_EQ(t, letters(in));
    }
    Paths t = letters("abcdefghijklmnop");
    playlist::lcg_shuffle(t);
    // The seed comes from the clock, so the order cannot be predicted. Sorting a copy proves that
    // no entry was lost or doubled; the test does not demand a changed order, because a shuffle
    // may return the original one.
    Paths sorted = t;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, letters("abcdefghijklmnop"));
    EXPECT_LT(playlist::shuffle_seed_from_clock(), 1'000'000'000u);
}

}  // namespace
