#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "audio_fixtures.hpp"
#include "spoton_fixtures.hpp"
#include "quibex_core/spoton/spoton.hpp"

using namespace quibex_core::spoton;
using audio_fixtures::TempDir;
using quibex_core::button::ButtonFunction;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using namespace spoton_fixtures;

namespace {

fs::path write_file(const TempDir& dir, const std::string& name, const Bytes& b) {
    fs::path p = dir.path() / name;
    std::ofstream o(p, std::ios::binary);
    o.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return p;
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const PkgError& e) {
        return e.what();
    }
    return "<no error>";
}

Bytes fix_footer(Bytes b) {
    const std::uint64_t n = b.size();
    for (int i = 0; i < 8; ++i) b[n - 16 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return b;
}

}  // namespace

TEST(Spoton, HeaderAndFooterFailures) {
    TempDir dir;
    Bytes good = package({{0, "C:\\a.wav", wav(10, 100), Cart{}.bytes()}});
    Bytes bad_marker = good;
    bad_marker[12] = 98;
    Bytes bad_cookie = good;
    bad_cookie.back() ^= 1;
    Bytes short_size = good;
    short_size.resize(short_size.size() - 24);
    put(short_size, 0, 8);
    put(short_size, 1234, 8);
    put(short_size, "COOKIE!!");
    Bytes no_records = package({});
    struct Case {
        Bytes bytes;
        std::string error;
    } cases[] = {
        {Bytes(39, 0), "spoton pkg: file too small"},
        {bad_marker, "spoton pkg: bad format marker"},
        {bad_cookie, "spoton pkg: footer cookie mismatch (not a pkg, or truncated file?)"},
        {Bytes(good.begin(), good.end() - 5), "spoton pkg: footer cookie mismatch (not a pkg, or truncated file?)"},
        {short_size, "spoton pkg: footer size 1234 != actual " + std::to_string(short_size.size()) + " (truncated file?)"},
        {no_records, "spoton pkg: no file records found"},
    };
    for (const auto& c : cases) {
        fs::path p = write_file(dir, "x.pkg", c.bytes);
        EXPECT_EQ(error_of([&] { index_pkg(p); }), c.error);
    }
    EXPECT_NE(error_of([&] { index_pkg(dir.path() / "absent.pkg"); }), "<no error>");

    // Another file kind is only logged.
    fs::path p = write_file(dir, "k.pkg", package({{3, "C:\\a.wav", wav(10, 100), Cart{}.bytes()}}, 3));
    testing::internal::CaptureStderr();
    auto index = index_pkg(p);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[quibex] spoton: unexpected pkg file kind 3 (2 expected); continuing"), std::string::npos);
    ASSERT_EQ(index.entries.size(), 1u);
    EXPECT_EQ(index.entries[0].cart, 3u);
}

TEST(Spoton, ChainWalkFindsTheRealRecords) {
    TempDir dir;
    // The first record's audio holds a record of its own; the chain from there is shorter, so
    // the index still starts at the real first record.
    Bytes carrier = wav(20, 100);
    Bytes fake = record_bytes({1, "C:\\fake.wav", wav(2, 1), Cart{}.bytes()});
    carrier.insert(carrier.end(), fake.begin(), fake.end());
    std::vector<Record> recs = {
        {0, "C:\\a.wav", carrier, Cart{}.bytes()},
        {1, "\\\\server\\b.wav", wav(20, 100), Cart{}.bytes()},
        {2, "D:\\c.mp3", {}, Cart{}.bytes()},
    };
    Bytes b = package(recs);
    auto index = index_pkg(write_file(dir, "a.pkg", b));
    ASSERT_EQ(index.entries.size(), 3u);
    EXPECT_EQ(index.entries[0].path, "C:\\a.wav");
    EXPECT_EQ(index.entries[1].path, "\\\\server\\b.wav");
    EXPECT_EQ(index.entries[2].audio_len, 0u);
    EXPECT_EQ(index.file_size, b.size());
    EXPECT_EQ(index.residue_len, 7u);
    EXPECT_EQ(index.records_end, b.size() - 24 - 7);
    // The audio offset points at the embedded file.
    EXPECT_EQ(std::memcmp(&b[index.entries[0].audio_offset], "RIFF", 4), 0);

    // Records whose path breaks a rule end the chain: a byte outside printable ASCII, a path
    // of two bytes that are not two backslashes.
    for (std::string bad : {std::string("C:\\b\x7f.wav"), std::string("C:")}) {
        auto more = recs;
        more.insert(more.begin() + 1, Record{5, bad, wav(4, 1), Cart{}.bytes()});
        auto idx = index_pkg(write_file(dir, "b.pkg", package(more)));
        ASSERT_FALSE(idx.entries.empty()) << bad;
        EXPECT_EQ(idx.entries.size(), 2u) << bad;  // the chain starting after the bad record wins
        EXPECT_EQ(idx.entries[0].cart, 1u) << bad;
    }

    // A fourth record whose audio length reaches past the footer ends the chain after three;
    // so do lengths that would overflow and cart data over its limit.
    for (std::uint64_t len : {std::uint64_t{1} << 20, ~std::uint64_t{0}, ~std::uint64_t{0} - 10}) {
        Bytes c = package(recs);
        Bytes tail = record_bytes({3, "C:\\d.wav", wav(4, 1), Cart{}.bytes()});
        std::size_t len_at = 4 + 4 + 8;  // cart, path length, path
        for (int i = 0; i < 8; ++i) tail[len_at + i] = static_cast<std::uint8_t>(len >> (8 * i));
        c.insert(c.end() - 24 - 7, tail.begin(), tail.end());
        auto idx = index_pkg(write_file(dir, "c.pkg", fix_footer(c)));
        EXPECT_EQ(idx.entries.size(), 3u);
    }
    Bytes big = package(recs);
    Bytes tail = record_bytes({3, "C:\\d.wav", {}, {}});
    tail.resize(tail.size() - 4);
    put(tail, 67108865, 4);
    big.insert(big.end() - 24 - 7, tail.begin(), tail.end());
    EXPECT_EQ(index_pkg(write_file(dir, "d.pkg", fix_footer(big))).entries.size(), 3u);
}

TEST(Spoton, CartDataFields) {
    Cart full;
    full.loops = 1;
    full.level = -6;
    full.in_pos = 375;
    full.end_pos = 123456;
    SpotonEntry e = parse_cart_data(full.bytes());
    EXPECT_EQ(e.title, "Jingle");
    EXPECT_EQ(e.color, (std::array<std::uint8_t, 3>{0x10, 0x20, 0x30}));
    EXPECT_TRUE(e.loops);
    EXPECT_EQ(e.level_db, -6);
    EXPECT_EQ(e.in_pos, 375);
    EXPECT_EQ(e.end_pos, 123456u);
    EXPECT_EQ(e.sample_rate, 44100u);
    EXPECT_EQ(e.channels, 2);
    EXPECT_EQ(e.bits_per_sample, 16);

    // Bare entries: too short, or a title over its limit.
    Bytes b121(121, 0);
    Cart long_title;
    long_title.title_len_override = 1025;
    for (const Bytes& bare : {b121, long_title.bytes()}) {
        SpotonEntry x = parse_cart_data(bare);
        EXPECT_EQ(x.title, "");
        EXPECT_FALSE(x.color);
        EXPECT_FALSE(x.loops);
    }
    // A block ending right after the colour.
    Bytes cut = full.bytes();
    std::size_t t = 118 + 4 + 6 + 4 + 6 + 4 + 6;
    cut.resize(t + 4);
    SpotonEntry c = parse_cart_data(cut);
    EXPECT_EQ(c.title, "Jingle");
    EXPECT_TRUE(c.color);
    EXPECT_FALSE(c.loops);
    EXPECT_EQ(c.level_db, 0);
    // A broken fixed block keeps title, colour, loop and level but drops the positions.
    Bytes broken = full.bytes();
    broken[t + 13] = 27;
    SpotonEntry d = parse_cart_data(broken);
    EXPECT_EQ(d.level_db, -6);
    EXPECT_TRUE(d.loops);
    EXPECT_EQ(d.end_pos, 0u);
    EXPECT_EQ(d.sample_rate, 0u);
    // Invalid UTF-8 in a title is replaced.
    Cart odd;
    odd.title = "A\xff";
    EXPECT_EQ(parse_cart_data(odd.bytes()).title, "A\xEF\xBF\xBD");

    struct Format {
        bool signature;
        std::uint16_t rate, channels, bits;
        std::uint32_t want_rate;
        std::uint16_t want_channels, want_bits;
    } formats[] = {
        {false, 44100, 2, 16, 0, 0, 0},
        {true, 3999, 17, 12, 0, 0, 0},
        {true, 4000, 16, 24, 4000, 16, 24},
        {true, 48000, 0, 8, 48000, 0, 8},
    };
    for (const auto& f : formats) {
        Cart k;
        k.signature = f.signature;
        k.rate = f.rate;
        k.channels = f.channels;
        k.bits = f.bits;
        SpotonEntry x = parse_cart_data(k.bytes());
        EXPECT_EQ(x.sample_rate, f.want_rate);
        EXPECT_EQ(x.channels, f.want_channels);
        EXPECT_EQ(x.bits_per_sample, f.want_bits);
    }
    // Not given: 16-bit, mono, 48000 Hz; 256 bytes of that are 128 frames.
    EXPECT_FLOAT_EQ(position_secs(375, 0, 0, 0), 1.0f);
    EXPECT_FLOAT_EQ(position_secs(750, 16, 2, 48000), 1.0f);
    Bytes tiny = {1, 2, 3};
    EXPECT_FALSE(find_subslice(tiny, 0));
    EXPECT_FALSE(find_subslice(tiny, 9));
}

TEST(Spoton, NameTests) {
    for (auto [path, audio] : std::vector<std::pair<std::string, bool>>{
             {"C:\\x\\a.WAV", true}, {"b.aiff", true}, {"c.m4a", true}, {"a.wave", false},
             {"a.wav.bak", false}, {"wav", false}, {"C:\\notes.txt", false}})
        EXPECT_EQ(is_audio_path(path), audio) << path;
    for (auto [title, stop] : std::vector<std::pair<std::string, bool>>{
             {"  stop all", true}, {"STOPPER", true}, {"\xC2\xA0\tStop", true}, {"#STOP", false}, {"STO", false},
             {"", false}})
        EXPECT_EQ(looks_like_stop_all(title), stop) << title;
}

TEST(Spoton, NearSilentCartsAreSuspects) {
    TempDir dir;
    auto titled = [](std::string t) {
        Cart c;
        c.title = std::move(t);
        c.signature = false;  // lengths from the data: 16-bit mono 48 kHz
        return c.bytes();
    };
    std::vector<Record> recs = {
        {9, "C:\\quiet.wav", wav(96000, 163), titled("Quiet")},     // 2 s, about -46 dB
        {4, "C:\\soft.wav", wav(96000, 186), titled("Soft")},       // about -44.9 dB
        {2, "C:\\zero.wav", wav(48000, 0), titled("Zero")},         // -96 dB
        {1, "C:\\stop.wav", wav(4800, 0), titled("STOP ALL")},      // never tested
        {7, "C:\\long.wav", wav(288000, 0), titled("Long")},        // 6 s: not short
        {3, "C:\\quiet.wav", {}, titled("Linked")},                 // shares quiet.wav
        {2, "C:\\quiet.wav", {}, titled("Linked again")},          // cart 2 is a suspect already
        {5, "C:\\broken.wav", Bytes(1000, 7), titled("Garbage")},  // does not decode
    };
    auto index = index_pkg(write_file(dir, "s.pkg", package(recs)));
    ASSERT_EQ(index.suspects.size(), 3u);
    EXPECT_EQ(index.suspects[0].cart, 2u);
    EXPECT_FLOAT_EQ(index.suspects[0].peak_db, -96.0f);
    EXPECT_EQ(index.suspects[1].cart, 3u);
    EXPECT_EQ(index.suspects[1].title, "Linked");
    EXPECT_EQ(index.suspects[2].cart, 9u);
    EXPECT_NEAR(index.suspects[2].peak_db, -46.07f, 0.05f);
    EXPECT_EQ(index.suspects[1].peak_db, index.suspects[2].peak_db);
    EXPECT_NEAR(index.suspects[2].est_secs, 2.0f, 0.01f);
}

// Every cart of a package that the import leaves out, or imports without its audio, is named
// in the summary with the reason: cart numbers past the last slot, paths that are not the
// package's own, a length that runs past the end (and what follows it), records cut off from
// the run that is read by bytes that are no record, before it or after it in the package's
// trailing data. Each is named once, however many runs of records found it, and bytes inside
// another run's audio that look like a record are no cart of their own.
TEST(Spoton, TheSummaryNamesEveryCartLeftOut) {
    TempDir dir;
    auto cart = [](std::string title) {
        Cart c;
        c.title = std::move(title);
        return c.bytes();
    };
    Bytes lying = record_bytes({3, "C:\\lies.wav", wav(4, 100), cart("Lies")});
    for (int i = 0; i < 8; ++i) lying[4 + 4 + 11 + i] = static_cast<std::uint8_t>((std::uint64_t{1} << 30) >> (8 * i));
    struct Case {
        const char* name;
        std::vector<Record> records;
        Bytes tail;                          // raw bytes after the records
        std::vector<std::uint32_t> imported;  // the carts with their audio
        std::vector<std::string> said;        // parts of the summary, each said once
        std::vector<std::string> unsaid = {};  // parts never said
    };
    // Audio that holds, at its end, bytes that read as a record of cart 1.
    Bytes carrier = wav(20, 100);
    const Bytes fake = record_bytes({1, "C:\\fake.wav", wav(2, 1), cart("Fake")});
    carrier.insert(carrier.end(), fake.begin(), fake.end());
    // Trailing data: bytes that are no record, then two records.
    Bytes trailing(12, 0xFF);
    for (const Record& r : {Record{7, "C:\\late.wav", wav(10, 100), cart("Late")},
                            Record{8, "C:\\later.wav", wav(10, 100), cart("Later")}}) {
        const Bytes rb = record_bytes(r);
        trailing.insert(trailing.end(), rb.begin(), rb.end());
    }
    const std::vector<Case> cases = {
        {"cart numbers past the last slot",
         {{0, "C:\\a.wav", wav(10, 100), cart("A")},
          {5000, "C:\\far.wav", wav(10, 100), cart("Far")},
          {19999, "C:\\farther.wav", wav(10, 100), cart("Farther")},
          {1, "C:\\b.wav", wav(10, 100), cart("B")}},
         {},
         {0, 1},
         {"2 carts of the package were left out",
          "cart 5000 (\"C:\\\\far.wav\"): its cart number is past the last slot (4097)",
          "cart 19999 (\"C:\\\\farther.wav\")"}},
        {"paths that are not the package's own",
         {{0, "C:\\a.wav", wav(10, 100), cart("A")},
          {1, "..\\up.wav", wav(10, 100), cart("Up")},
          {2, "../slash.wav", wav(10, 100), cart("Slash")},
          {3, "/etc/abs.wav", wav(10, 100), cart("Abs")},
          {4, "C:\\e.wav", wav(10, 100), cart("E")}},
         {},
         {0, 4},
         {"3 slots' audio in the pack could not be read",
          "slot 2 cart 1 \"Up\" (\"..\\\\up.wav\"): its path is not one of the package's own",
          "slot 3 cart 2 \"Slash\" (\"../slash.wav\")", "slot 4 cart 3 \"Abs\" (\"/etc/abs.wav\")"}},
        {"carts whose audio is not in the package",
         {{0, "C:\\a.wav", wav(10, 100), cart("A")},
          {1, "C:\\gone.wav", {}, cart("Gone")},
          {2, "C:\\notes.txt", Bytes(5, 'x'), cart("Notes")}},
         {},
         {0},
         {"slot 2 cart 1 \"Gone\" (\"C:\\\\gone.wav\"): linked to audio that is not in the package",
          "slot 3 cart 2 \"Notes\" (\"C:\\\\notes.txt\"): not an audio file"}},
        {"a path that is not text, then a longer run of records",
         {{0, "C:\\a.wav", wav(10, 100), cart("A")},
          {1, "C:\\b.wav", wav(10, 100), cart("B")},
          {2, std::string("C:\\b\x01") + "d.wav", wav(10, 100), cart("Bad")},
          {3, "C:\\c.wav", wav(10, 100), cart("C")},
          {4, "C:\\d.wav", wav(10, 100), cart("D")},
          {5, "C:\\e.wav", wav(10, 100), cart("E")}},
         {},
         {3, 4, 5},
         {"cart 0 (\"C:\\\\a.wav\"): its record comes before bytes that do not read as a record",
          "cart 1 (\"C:\\\\b.wav\"): its record comes before",
          "(which begin as a record of cart 2) do not read as a record; any cart they hold was not read"}},
        {"a length that lies",
         {{0, "C:\\a.wav", wav(10, 100), cart("A")}, {1, "C:\\b.wav", wav(10, 100), cart("B")}},
         lying,
         {0, 1},
         {"1 cart of the package was left out",
          "cart 3 (\"C:\\\\lies.wav\"): its audio length (1073741824 bytes) runs past the end of the package; it "
          "and the "}},
        {"records after the run that is read, in the trailing data",
         {{0, "C:\\a.wav", wav(10, 100), cart("A")},
          {1, "C:\\b.wav", wav(10, 100), cart("B")},
          {2, "C:\\c.wav", wav(10, 100), cart("C")}},
         trailing,
         {0, 1, 2},
         {"3 carts of the package were left out",
          "cart 7 (\"C:\\\\late.wav\"): its record lies in the package's trailing data, after the run of records "
          "that was read (which ends at byte ",
          "cart 8 (\"C:\\\\later.wav\"): its record lies in the package's trailing data",
          "the 12 bytes at byte ", "do not read as a record; any cart they hold was not read"}},
        {"a record inside the audio of a run that is cut off",
         {{0, "C:\\a.wav", carrier, cart("A")},
          {1, "C:\\b.wav", wav(10, 100), cart("B")},
          {2, std::string("C:\\b\x01") + "d.wav", wav(10, 100), cart("Bad")},
          {3, "C:\\c.wav", wav(10, 100), cart("C")},
          {4, "C:\\d.wav", wav(10, 100), cart("D")},
          {5, "C:\\e.wav", wav(10, 100), cart("E")}},
         {},
         {3, 4, 5},
         {"3 carts of the package were left out", "cart 0 (", "cart 1 (\"C:\\\\b.wav\"): its record comes before",
          "cart 1 (", "do not read as a record; any cart they hold was not read"},
         {"fake.wav"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = package(c.records);
        b.insert(b.end() - 24 - 7, c.tail.begin(), c.tail.end());
        fs::path pkg = write_file(dir, "p.pkg", fix_footer(b));
        const fs::path target = dir.path() / "data" / c.name;
        std::atomic<std::uint8_t> progress{0};
        testing::internal::CaptureStderr();
        ImportResult r = import_pkg(pkg, target, ImportOptions{}, progress);
        testing::internal::GetCapturedStderr();
        std::vector<std::uint32_t> with_audio;
        for (std::size_t i = 0; i < r.config.buttons.size(); ++i)
            if (r.config.buttons[i].file_path) with_audio.push_back(static_cast<std::uint32_t>(i));
        EXPECT_EQ(with_audio, c.imported);
        std::string summary;
        for (const auto& line : r.summary.lines()) summary += line + "\n";
        auto times = [&](const std::string& part) {
            std::size_t n = 0;
            for (auto at = summary.find(part); at != std::string::npos; at = summary.find(part, at + 1)) ++n;
            return n;
        };
        for (const auto& part : c.said) EXPECT_EQ(times(part), 1u) << part << "\n" << summary;
        for (const auto& part : c.unsaid) EXPECT_EQ(times(part), 0u) << part << "\n" << summary;
    }
}

TEST(Spoton, ImportBuildsOneSlotPerCart) {
    TempDir dir;
    auto cart = [](std::string title, std::int32_t level = 0) {
        Cart c;
        c.title = std::move(title);
        c.level = level;
        return c.bytes();
    };
    Cart looping;
    looping.title = "Bed";
    looping.loops = 1;
    looping.in_pos = 375;     // 44100 Hz stereo 16-bit: 64 frames a unit
    looping.end_pos = 68906;  // about 100 s
    Cart short_loop = looping;
    short_loop.title = "Short";
    short_loop.end_pos = 100;  // ends before its in point
    std::vector<Record> recs = {
        {0, "C:\\show\\name.wav", wav(10, 100), cart("", -120)},
        {1, "C:\\other\\name.wav", wav(11, 100), cart("Two", 30)},
        {5, "\\\\srv\\x\\name.wav", wav(12, 100), cart("Stop All Music", -6)},
        {7, "C:\\show\\notes.txt", Bytes(5, 'x'), cart("")},
        {8, "C:\\show\\name.wav", {}, cart("Linked")},
        {9, "C:\\gone.wav", {}, cart("Missing")},
        {10, "C:\\..\\..\\..\\etc\\evil.wav", wav(10, 100), looping.bytes()},
        {11, "C:\\s.wav", wav(10, 100), short_loop.bytes()},
        {10, "C:\\bed.wav", wav(10, 100), looping.bytes()},
    };
    fs::path pkg = write_file(dir, "Studio A.pkg", package(recs));
    fs::path target = dir.path() / "data" / "imported_audio";

    std::atomic<std::uint8_t> progress{0};
    ImportOptions all;
    all.stop_all_carts = {1};
    testing::internal::CaptureStderr();
    ImportResult r = import_pkg(pkg, target, all, progress);
    std::string log = testing::internal::GetCapturedStderr();
    r.folder.commit();
    r.folder.keep();
    const fs::path folder = r.folder.path();
    EXPECT_EQ(folder, target / "Studio A");
    EXPECT_EQ(progress.load(), 100);
    const auto& s = r.config.buttons;
    ASSERT_EQ(s.size(), 12u);

    EXPECT_EQ(s[0].name, "Cart 1");
    EXPECT_EQ(s[0].file_path, folder / "name.wav");
    // -120 dB, read as -96 dB, is then limited as the gain setter limits it.
    EXPECT_FLOAT_EQ(s[0].gain, 0.1f);
    EXPECT_EQ(r.summary.limited, std::vector<std::string>{"slot 1 gain 0.000015848926 → 0.1"});
    EXPECT_EQ(s[0].color, (quibex_core::button::Rgb{0x10, 0x20, 0x30}));
    EXPECT_FLOAT_EQ(s[0].fade_out_secs, 3.0f);
    ASSERT_TRUE(s[0].editor_metadata);
    EXPECT_EQ(s[0].editor_metadata->version, 1);
    EXPECT_FALSE(s[0].editor_metadata->in_marker_secs);

    EXPECT_EQ(s[1].button_function, ButtonFunction::StopAll);  // in the Stop All carts list
    EXPECT_FALSE(s[1].file_path);
    EXPECT_FALSE(s[1].editor_metadata);
    EXPECT_EQ(s[5].button_function, ButtonFunction::StopAll);  // STOP-titled
    for (int empty : {2, 3, 4, 6}) EXPECT_EQ(s[empty], quibex_core::button::ButtonData{}) << empty;

    EXPECT_EQ(s[7].name, "Cart 8");
    EXPECT_FALSE(s[7].file_path);  // not audio
    EXPECT_EQ(s[8].file_path, folder / "name.wav");  // linked to cart 0
    EXPECT_EQ(s[9].name, "Missing");
    EXPECT_FALSE(s[9].file_path);

    // Two records numbered 10: the later one stays. Its loop runs from the in point.
    EXPECT_EQ(s[10].file_path, folder / "bed.wav");
    ASSERT_EQ(s[10].editor_metadata->loop_blocks.size(), 1u);
    const auto& loop = s[10].editor_metadata->loop_blocks[0];
    EXPECT_EQ(loop.id, "loop-1");
    EXPECT_NEAR(loop.start_secs, 375 * 64 / 44100.0, 1e-4);
    EXPECT_NEAR(loop.end_secs, 68906 * 64 / 44100.0, 1e-3);
    EXPECT_NEAR(*s[10].editor_metadata->in_marker_secs, 375 * 64 / 44100.0, 1e-4);
    EXPECT_TRUE(s[11].editor_metadata->loop_blocks.empty());

    // Names: the same file name thrice, a hostile path confined to its last component.
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "data")) {
        files.push_back(fs::relative(e.path(), dir.path() / "data").string());
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"imported_audio", "imported_audio/Studio A",
                                               "imported_audio/Studio A/bed.wav", "imported_audio/Studio A/evil.wav",
                                               "imported_audio/Studio A/name.wav", "imported_audio/Studio A/name_2.wav",
                                               "imported_audio/Studio A/name_3.wav",
                                               "imported_audio/Studio A/s.wav"}));
    EXPECT_EQ(fs::file_size(folder / "name_2.wav"), wav(11, 100).size());

    for (const char* line : {
             "[quibex] spoton: extracting cart 5 -> name_3.wav\n",
             "[quibex] spoton: cart 7 (\"\") is not audio (C:\\show\\notes.txt); skipping\n",
             "[quibex] spoton: cart 8 (\"Linked\") is linked to cart Some(0)\n",
             "[quibex] spoton: cart 9 (\"Missing\") is linked but its source audio is not in this package; importing empty\n",
             "[quibex] spoton: cart 1 (\"Two\") imported as Stop All button\n",
             "[quibex] spoton: cart 10 (\"Bed\") loops from 0.544s to 100.000s\n",
             "[quibex] spoton: cart 10 (\"Bed\") trimmed in at 0.544s\n",
             "[quibex] spoton: import complete (12 clip slots)\n",
         })
        EXPECT_NE(log.find(line), std::string::npos) << line;

    // Every option off: default colour, no fade, no loop or in point, STOP titles stay clips;
    // a second import goes to a new folder and leaves the first one's files alone.
    ImportOptions none{{}, false, false, false, false, false};
    ImportResult r2 = import_pkg(pkg, target, none, progress);
    EXPECT_EQ(r2.folder.path(), target / "Studio A_2");
    const auto& n = r2.config.buttons;
    EXPECT_EQ(n[0].color, quibex_core::button::kDefaultColor);
    EXPECT_FLOAT_EQ(n[0].fade_out_secs, 0.0f);
    EXPECT_EQ(n[5].button_function, ButtonFunction::Clip);
    EXPECT_NEAR(n[5].gain, 0.501f, 0.001f);
    EXPECT_FLOAT_EQ(n[1].gain, 4.0f);  // +30 dB, read as +24 dB, limited to the setter's 4.0
    EXPECT_EQ(n[10].editor_metadata, quibex_core::button::ClipPlaybackEditor{});
}

TEST(Spoton, ImportWithoutAudioAndLoopFromZero) {
    TempDir dir;
    Cart looping;
    looping.title = "Bed";
    looping.loops = 1;
    looping.in_pos = 375;
    looping.end_pos = 750;
    fs::path pkg = write_file(dir, "p.pkg", package({{3, "C:\\x.txt", Bytes(3, 'a'), looping.bytes()}}));
    std::atomic<std::uint8_t> progress{42};
    ImportOptions loops_only{{}, true, true, false, true, true};
    testing::internal::CaptureStderr();
    auto r = import_pkg(pkg, dir.path() / "t", loops_only, progress);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(progress.load(), 42);  // nothing extracted, untouched
    ASSERT_EQ(r.config.buttons.size(), 4u);
    ASSERT_EQ(r.config.buttons[3].editor_metadata->loop_blocks.size(), 1u);
    EXPECT_FLOAT_EQ(r.config.buttons[3].editor_metadata->loop_blocks[0].start_secs, 0.0f);
    EXPECT_NE(log.find("loops from 0.544s to 1.088s"), std::string::npos);
    EXPECT_EQ(r.config.project.output_count, quibex_core::button::OutputCount::Six);
}

// A FIFO named as the package is refused at once; an import that stops (here: more audio
// than the disk may take) leaves nothing in the target folder.
TEST(Spoton, ImportRefusesWhatItCannotFinishAndLeavesNothing) {
    TempDir dir;
    const fs::path fifo = dir.path() / "fifo.pkg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(error_of([&] { index_pkg(fifo); }), "cannot open " + fifo.string() + ": not a regular file");

    fs::path pkg = write_file(dir, "p.pkg", package({{0, "C:\\a.wav", wav(10, 1000), Cart{}.bytes()}}));
    quibex_core::pack::set_free_space_probe([](const fs::path&) { return quibex_core::pack::kKeepFree + 10; });
    struct Restore {
        ~Restore() { quibex_core::pack::set_free_space_probe(nullptr); }
    } restore;
    std::atomic<std::uint8_t> progress{0};
    std::string error = "<no error>";
    try {
        import_pkg(pkg, dir.path() / "t", ImportOptions{}, progress);
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_EQ(error.rfind("Not enough free space: the audio to import takes ", 0), 0u) << error;
    EXPECT_FALSE(fs::exists(dir.path() / "t"));
}

// A cart whose audio does not play is imported all the same, named with the reason and handed
// on to be marked; a cart that plays is not.
TEST(Spoton, AudioThatDoesNotPlayIsImportedNamedAndHandedOn) {
    TempDir dir;
    Cart noise;
    noise.title = "Noise";
    Cart good;
    good.title = "Good";
    Bytes bytes(64 * 1024);
    std::uint32_t x = 7;
    for (auto& b : bytes) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    fs::path pkg = write_file(dir, "n.pkg", package({{0, "C:\\noise.wav", bytes, noise.bytes()},
                                                     {1, "C:\\good.wav", wav(4800, 3000), good.bytes()}}));
    std::atomic<std::uint8_t> progress{0};
    auto r = import_pkg(pkg, dir.path() / "t", ImportOptions{}, progress);
    const fs::path noise_file = r.folder.path() / "noise.wav";
    EXPECT_EQ(r.config.buttons[0].file_path, noise_file);
    EXPECT_EQ(r.summary.unplayable, std::vector<std::string>{R"(slot 1 "Noise" ("noise.wav"): not an audio file)"});
    EXPECT_EQ(r.unplayable_files, std::vector<fs::path>{noise_file});
}
