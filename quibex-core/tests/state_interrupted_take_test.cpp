// A take cut off by a crash is kept: its header mended, its final name given, put in its slot
// when that is still free, named in the start-up notice, and never listed as an orphan.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "quibex_core/media_scan/scan.hpp"
#include "quibex_core/recorder/interrupted_takes.hpp"
#include "quibex_core/recorder/paths.hpp"
#include "state_fixtures.hpp"

namespace {

using namespace statetest;
namespace fs = std::filesystem;
namespace rec = quibex_core::recorder;
namespace ms = quibex_core::media_scan;

// Appends the value lowest byte first, as RIFF stores its numbers: 48000 (0xBB80) becomes 80 BB 00
// 00. Shifting makes the result the same whatever the byte order of the machine.
void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v));
    s.push_back(static_cast<char>(v >> 8));
}
// Reads back what put32 writes, from the highest byte down to the lowest. The cast to unsigned
// char matters: a byte from 0x80 up could otherwise be sign-extended and fill the upper bits of
// the result. The caller must leave four bytes after `at`.
std::uint32_t get32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

// A 16-bit PCM take as a crash leaves it: the sizes its header holds, then `audio` bytes of
// samples; a bext chunk before the format when given.
std::string take_bytes(std::uint16_t channels, std::uint32_t riff_size, std::uint32_t data_size, std::size_t audio,
                       const std::string& bext = "") {
    std::string s = "RIFF";
    put32(s, riff_size);
    s += "WAVE";
    // Without this chunk the samples begin at byte 44 (12 of RIFF header, 24 of format chunk, 8 of
    // data header); with a bext of 602 bytes they begin at 654. No pad byte is written, so the
    // text given must have an even length.
    if (!bext.empty()) {
        s += "bext";
        put32(s, static_cast<std::uint32_t>(bext.size()));
        s += bext;
    }
    s += "fmt ";
    put32(s, 16);
    put16(s, 1);
    put16(s, channels);
    put32(s, 48000);
    put32(s, 48000u * channels * 2u);
    put16(s, static_cast<std::uint16_t>(channels * 2));
    put16(s, 16);
    s += "data";
    // Written as given and never checked against `audio`, so a case can claim too little, too much
    // or nothing.
    put32(s, data_size);
    // Neighbouring bytes differ (0, 7, 14, ..., wrapping at 256), so samples that were moved or
    // overwritten show up in a comparison.
    for (std::size_t i = 0; i < audio; ++i) s.push_back(static_cast<char>(i * 7));
    return s;
}

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    dbtest::write_bytes(p, bytes);
}

TEST(InterruptedTake, TheTemporaryNameKeepsTheProjectAndTheSlot) {
    const fs::path out = "/d/Recording 20250302-143005.wav";
    const fs::path temp = rec::temporary_recording_path(out, rec::TakeOwner{3, 12});
    EXPECT_EQ(temp, "/d/.tmp_Recording 20250302-143005.p3.s12.wav");
    struct Case {
        std::string name;
        std::optional<rec::TemporaryTakeName> expected;
    };
    // An owner counts only when both numbers are present and plain and a stem is left before them.
    // Otherwise the whole text between the prefix and the extension is the stem: "x.p01.s2" fails
    // on its leading zero, "x.p1.s-2" on its sign.
    const std::vector<Case> cases = {
        {temp.filename().string(), rec::TemporaryTakeName{"Recording 20250302-143005", rec::TakeOwner{3, 12}}},
        {".tmp_Recording 1-2.p1.s0.wav", rec::TemporaryTakeName{"Recording 1-2", rec::TakeOwner{1, 0}}},
        // Takes named before the owner was kept: the stem alone.
        {".tmp_Recording 20250302-143005.wav", rec::TemporaryTakeName{"Recording 20250302-143005", std::nullopt}},
        {".tmp_a.p1.wav", rec::TemporaryTakeName{"a.p1", std::nullopt}},
        {".tmp_x.p01.s2.wav", rec::TemporaryTakeName{"x.p01.s2", std::nullopt}},
        {".tmp_x.p1.s-2.wav", rec::TemporaryTakeName{"x.p1.s-2", std::nullopt}},
        {".tmp_.p1.s2.wav", rec::TemporaryTakeName{".p1.s2", std::nullopt}},
        // Not a take's.
        {"Recording 1.wav", std::nullopt},
        {".tmp_.wav", std::nullopt},
        {".tmp_take.mp3", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = rec::parse_temporary_take_name(c.name);
        // Stops the test on a mismatch, so past the `continue` below both optionals hold a value
        // and can be dereferenced.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->stem, c.expected->stem) << c.name;
        EXPECT_EQ(got->owner, c.expected->owner) << c.name;
    }
}

TEST(InterruptedTake, TheHeaderIsMendedFromTheFilesLength) {
    dbtest::TempDir dir;
    const std::string bext(602, 'b');
    struct Case {
        std::string what;
        std::string bytes;
        std::optional<std::uint64_t> audio;  // none: refused
    };
    // The expected audio is the whole frames really in the file, whatever the header claims.
    // Stereo 16-bit frames take 4 bytes, so 1003 bytes give 250 frames, or 1000 bytes. The last
    // case is cut at byte 36, just before the data chunk's name.
    const std::vector<Case> cases = {
        {"sizes never written", take_bytes(1, 0, 0, 1000), 1000},
        {"sizes of an earlier block", take_bytes(1, 236, 200, 1000), 1000},
        {"sizes past the end", take_bytes(1, 0xFFFFFFF0u, 0xFFFFFFD0u, 1000), 1000},
        {"a part frame at the end", take_bytes(2, 0, 0, 1003), 1000},
        {"a bext chunk before the format", take_bytes(1, 0, 0, 800, bext), 800},
        {"the header alone", take_bytes(1, 0, 0, 0), 0},
        {"nothing at all (cut off before its header)", "", 0},
        {"no WAV", "hello, this is not audio", std::nullopt},
        {"no data chunk", take_bytes(1, 0, 0, 0).substr(0, 36), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = dir.path() / "take.wav";
        write_file(p, c.bytes);
        const auto mended = rec::mend_cut_off_wav(p);
        ASSERT_EQ(mended.ok(), c.audio.has_value()) << (mended.ok() ? "" : mended.error());
        if (!c.audio) {
            EXPECT_EQ(dbtest::file_bytes(p), c.bytes) << "a refused file is left as it was";
            continue;
        }
        EXPECT_EQ(mended.value(), *c.audio);
        const std::string after = dbtest::file_bytes(p);
        // An empty file is accepted as 0 bytes of audio and gets no header. It has to leave here,
        // since the search for "data" below would find nothing.
        if (c.bytes.empty()) {
            EXPECT_EQ(after, "");
            continue;
        }
        // Skips the chunk's name and its size field to the first sample. The bext text is all 'b',
        // so it can't match first.
        const std::size_t data_at = after.find("data") + 8;
        EXPECT_EQ(after.size(), data_at + *c.audio);
        // The RIFF size leaves out its own 8-byte header: 1000 bytes of audio make a file of 1044
        // and a size of 1036.
        EXPECT_EQ(get32(after, 4), after.size() - 8);
        EXPECT_EQ(get32(after, data_at - 4), *c.audio);
        // Everything but the two sizes is as it was.
        EXPECT_EQ(after.substr(8, data_at - 12), c.bytes.substr(8, data_at - 12));
        // Compares just the audio kept; in the part-frame case the 3 bytes after it are gone from
        // the file.
        EXPECT_EQ(after.substr(data_at), c.bytes.substr(data_at, *c.audio));
    }
}

class InterruptedTakeAtStart : public ShowFixture {
protected:
    // The last folder is the project's name, which must match the default that store_project uses.
    fs::path takes() const { return dir.path() / "recorded_audio" / "Show"; }
    // A take's hidden name while it is written (see TheTemporaryNameKeepsTheProjectAndTheSlot).
    fs::path temp(const std::string& stem, std::optional<std::pair<std::int64_t, std::size_t>> owner) const {
        const std::string tail = owner ? ".p" + std::to_string(owner->first) + ".s" + std::to_string(owner->second) : "";
        return takes() / (".tmp_" + stem + tail + ".wav");
    }
};

TEST_F(InterruptedTakeAtStart, EachTakeIsKeptAndPutInItsSlotWhenThatIsFree) {
    // The database is opened and the takes are laid out before start_with, because they are picked
    // up while the state is being initialised.
    auto db = open_db();
    const std::string busy = clip("busy.wav", 0.5f, 0.25);
    const std::int64_t pid = store_project(db, project_with({busy}));
    const std::size_t second = 96000;  // a second of mono 16-bit audio at 48 kHz
    // The project is stored with one button, so slot 4 lies past its end and is free, while slot 0
    // holds the busy clip.
    const fs::path in_slot = temp("Recording 20250101-101010", std::pair{pid, std::size_t{4}});
    const fs::path slot_taken = temp("Recording 20250101-101011", std::pair{pid, std::size_t{0}});
    const fs::path unnamed = temp("Recording 20250101-101012", std::nullopt);
    const fs::path silent = temp("Recording 20250101-101013", std::pair{pid, std::size_t{6}});
    const fs::path elsewhere = temp("Recording 20250101-101014", std::pair{pid + 100, std::size_t{7}});
    // The odd last byte is half a sample; it is dropped, so the clip still lasts exactly 1000 ms.
    write_file(in_slot, take_bytes(1, 0, 0, second + 1));
    write_file(slot_taken, take_bytes(1, 36, 0, second));
    write_file(unnamed, take_bytes(1, 0, 0, second));
    // A complete one-frame file under the final name: the take must step aside to the name ending
    // in "-2" rather than replace it.
    write_file(takes() / "Recording 20250101-101012.wav", take_bytes(1, 36 + 2, 2, 2));  // its name is taken
    write_file(silent, take_bytes(1, 0, 0, 0));
    // No project has this id, so the take is kept under its final name but put in no slot, not
    // even slot 7 of the open project.
    write_file(elsewhere, take_bytes(1, 0, 0, second));
    const fs::path empty = temp("Recording 20250101-101015", std::pair{pid, std::size_t{8}});
    write_file(empty, "");

    testing::internal::CaptureStderr();
    start_with(std::move(db));
    testing::internal::GetCapturedStderr();

    const fs::path kept = takes() / "Recording 20250101-101010.wav";
    ASSERT_TRUE(state->buttons[4].file_path);
    EXPECT_EQ(*state->buttons[4].file_path, kept);
    ASSERT_TRUE(state->buttons[4].duration);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*state->buttons[4].duration).count(), 1000);
    ASSERT_TRUE(state->buttons[0].file_path);
    EXPECT_EQ(state->buttons[0].file_path->string(), busy) << "a slot that holds a clip keeps it";
    EXPECT_FALSE(state->buttons[6].file_path);
    EXPECT_FALSE(state->buttons[7].file_path);
    // No temporary name survives the start, whether its take was renamed or removed.
    for (const auto& t : {in_slot, slot_taken, unnamed, silent, elsewhere, empty}) EXPECT_FALSE(fs::exists(t)) << t;
    for (const char* name : {"Recording 20250101-101011.wav", "Recording 20250101-101012-2.wav",
                             "Recording 20250101-101014.wav"})
        EXPECT_TRUE(fs::exists(takes() / name)) << name;
    EXPECT_FALSE(fs::exists(takes() / "Recording 20250101-101013.wav")) << "a take without sound is removed";

    ASSERT_TRUE(state->db_recovery_notice);
    const std::string notice = *state->db_recovery_notice;
    EXPECT_NE(notice.find(kept.string() + " and put in its slot " + qs::clip_ref_for_slot(4)), std::string::npos)
        << notice;
    for (const char* name : {"Recording 20250101-101011.wav", "Recording 20250101-101012-2.wav",
                             "Recording 20250101-101014.wav"})
        EXPECT_NE(notice.find((takes() / name).string()), std::string::npos) << name << ": " << notice;
    // Takes without sound are dropped silently: neither the header-only one nor the empty file is
    // mentioned.
    EXPECT_EQ(notice.find("101013"), std::string::npos) << notice;
    EXPECT_EQ(notice.find("101015"), std::string::npos) << notice;
    EXPECT_FALSE(state->recovered_at_start) << "kept takes are no lost rows";

    // In the file at once: a second crash right now keeps the take in its slot.
    {
        // Read through a second connection with no flush_disk_writes before it, so the slot must
        // already have been stored during the start.
        auto reader = AppDatabase::open_reader(db_path());
        ASSERT_TRUE(reader);
        auto stored = reader->load_project(pid);
        ASSERT_TRUE(stored);
        ASSERT_GT(stored->buttons.size(), 4u);
        EXPECT_EQ(stored->buttons[4].file_path, kept);
    }
    // The take in its slot is no orphan; no temporary take is listed.
    auto inputs = ms::gather_scan_inputs(*state);
    const auto report = ms::build_scan_report(*state, *inputs, ms::scan_file_system(*inputs));
    // Only the take in its slot and the temporary names are ruled out; the kept takes that no slot
    // plays may be listed.
    for (const auto& o : report.orphaned_files) {
        EXPECT_NE(o.path, kept.string());
        EXPECT_EQ(o.path.find(".tmp_"), std::string::npos) << o.path;
    }
}

}  // namespace
