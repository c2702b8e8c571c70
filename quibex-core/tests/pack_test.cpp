/*
 * Writes packs, imports them again in a temporary folder, and checks both the returned reports and
 * what lies on disk. The usual path is export_pack, then import_pack_with_progress, which unpacks
 * into a hidden folder, then commit(), which gives that folder its final name, and keep(), which
 * stops its removal. Many other packs are put together entry by entry with the zip fixtures, so
 * that the importer meets damaged, overlapping or oddly named entries. The free space probe and
 * the file size limit belong to the whole process, so tests that change them restore them in a
 * destructor.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <string>

#include "audio_fixtures.hpp"
#include "quibex_json/codec.hpp"
#include "quibex_core/pack/pack.hpp"
#include "quibex_core/pack/value_check.hpp"
#include "unplayable_fixtures.hpp"
#include "zip_fixtures.hpp"

using namespace quibex_core::pack;
using namespace zip_fixtures;
namespace fs = std::filesystem;
using quibex_core::button::ButtonData;

namespace {

// A slot with default values except for its file. With nullopt it has no audio to begin with,
// which an export does not report as missing.
ButtonData slot(std::optional<fs::path> file) {
    ButtonData b;
    b.file_path = std::move(file);
    return b;
}

// Lists files and folders alike, so an empty folder left behind shows up as well. The order in
// which a directory is walked is unspecified, hence the sort; without it the comparisons with
// fixed lists would depend on the file system. A root that does not exist throws, so callers check
// that first where it can happen.
std::vector<std::string> files_under(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// Returns the text of whatever std::exception f throws. "<no error>" marks a normal return, so a
// call that wrongly succeeds fails the comparison instead of passing unseen.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// An import that the caller has finished: its folder renamed into place and kept.
ImportResult imported(const fs::path& archive, const fs::path& root, std::atomic<std::uint8_t>& progress) {
    // commit() is a call on the folder alone, so the paths in r.config must name the final folder
    // already when the import returns. Without keep() the files would be deleted as soon as the
    // result is dropped.
    ImportResult r = import_pack_with_progress(archive, root, progress);
    r.folder.commit();
    r.folder.keep();
    return r;
}

}  // namespace

// A name that is taken gets a number before its last dot, starting at 2 and rising until the name
// is free: with kick.wav and kick_2.wav taken, kick.wav becomes kick_3.wav. A number already in
// the candidate counts as part of its stem, so kick_2.wav becomes kick_2_2.wav and not kick_4.wav.
// A leading dot does not start an extension, and names that differ in case are different names.
TEST(Pack, ArchiveNames) {
    struct Case {
        std::vector<std::string> taken;
        std::string candidate;
        std::string expected;
    } cases[] = {
        {{}, "kick.wav", "kick.wav"},
        {{"kick.wav"}, "kick.wav", "kick_2.wav"},
        {{"kick.wav", "kick_2.wav"}, "kick.wav", "kick_3.wav"},
        {{"kick.wav", "kick_2.wav", "kick_3.wav"}, "kick_2.wav", "kick_2_2.wav"},
        {{"Intro"}, "Intro", "Intro_2"},
        {{"take."}, "take.", "take_2."},
        {{".hidden"}, ".hidden", ".hidden_2"},
        {{"audio"}, "audio", "audio_2"},
        {{"kick.wav"}, "Kick.wav", "Kick.wav"},
        {{"a.b.c"}, "a.b.c", "a.b_2.c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unique_archive_name(c.candidate, {c.taken.begin(), c.taken.end()}), c.expected) << c.candidate;
}

TEST(Pack, ExportRoundTripMatchesBsdtarAndImports) {
    audio_fixtures::TempDir dir;
    fs::create_directories(dir.path() / "a");
    fs::create_directories(dir.path() / "b");
    // The three files differ in both content and length, so audio stored under the wrong name
    // cannot pass the comparisons below.
    std::string one = "RIFF-one" + std::string(50000, '\1');
    std::string two = "RIFF-two" + std::string(70000, '\2');
    std::string bed = "RIFF-bed" + std::string(30000, '\3');
    write_file(dir.file("a/kick.wav"), one);
    write_file(dir.file("b/kick.wav"), two);
    write_file(dir.file("b/bed.wav"), bed);
    // A second path to the same file. The export has to recognise the file rather than its path,
    // or the audio of b/kick.wav would be packed twice.
    ASSERT_EQ(::link(dir.file("b/kick.wav").c_str(), dir.file("b/hard.wav").c_str()), 0);
    PackConfig config;
    // Slots 1 and 4 reach the same file by different spellings, slot 2 has another file of the
    // same name, slot 3 names a file that does not exist and slot 5 names none. Only slot 3 may be
    // reported.
    config.buttons = {slot(dir.path() / "a/kick.wav"), slot(dir.path() / "b/kick.wav"), slot(dir.path() / "gone.wav"),
                      slot(dir.path() / "b/../a/kick.wav"), slot(std::nullopt)};
    quibex_core::playlist::PlaylistData pl;
    pl.name = "Morning";
    // A track used by a slot too (through a hard link), one used by no slot, one missing.
    pl.tracks = {dir.path() / "b/hard.wav", dir.path() / "b/bed.wav", "/far/away/kick.wav"};
    config.playlists = {pl};
    const PackExportReport report = export_pack(config, dir.file("show.qpack"));
    // The export names every slot and track whose audio it could not pack.
    EXPECT_EQ(report.missing_slots, std::vector<std::string>{"slot 3 \"\" (\"" + (dir.path() / "gone.wav").string() + "\")"});
    // Slots and tracks are counted from 1 in these texts, so the third track is number 3.
    EXPECT_EQ(report.missing_tracks, std::vector<std::string>{R"(track 3 of playlist "Morning" ("/far/away/kick.wav"))"});
    EXPECT_EQ(report.lines(),
              (std::vector<std::string>{"1 slot has no audio file and was packed without it: " + report.missing_slots[0],
                                        "1 playlist track has no audio file and was packed without it: " +
                                            report.missing_tracks[0]}));

    fs::create_directories(dir.path() / "x");
    // Unpacking with bsdtar checks the archive against an independent reader; an error made alike
    // by this exporter and importer would not show in a round trip between the two. The test needs
    // bsdtar on the machine.
    ASSERT_EQ(run("bsdtar -xf '" + dir.file("show.qpack") + "' -C '" + dir.file("x") + "'"), 0);
    EXPECT_EQ(files_under(dir.path() / "x"), (std::vector<std::string>{"audio", "audio/bed.wav", "audio/kick.wav",
                                                                       "audio/kick_2.wav", "quibex_pack_config.json"}));
    EXPECT_EQ(read_file(dir.file("x/audio/kick.wav")), one);
    EXPECT_EQ(read_file(dir.file("x/audio/kick_2.wav")), two);
    EXPECT_EQ(read_file(dir.file("x/audio/bed.wav")), bed);
    std::string text = read_file(dir.file("x/quibex_pack_config.json"));
    // The config is written in the pretty layout with two spaces of indentation, and without a
    // line break at its end.
    EXPECT_EQ(text.substr(0, 17), "{\n  \"buttons\": [\n");
    EXPECT_NE(text.back(), '\n');
    auto written = quibex_json::from_json<PackConfig>(text);
    ASSERT_EQ(written.buttons.size(), 5u);
    // Inside the pack a file path is the bare name under audio/. Slot 4 gets the name of slot 1,
    // since both lead to one file.
    EXPECT_EQ(written.buttons[0].file_path, fs::path("kick.wav"));
    EXPECT_EQ(written.buttons[1].file_path, fs::path("kick_2.wav"));
    // A slot's path is optional and can simply be left unset. A track is a plain path in a list,
    // so the missing one below needs some name, and it gets the next free one, kick_3.wav.
    EXPECT_FALSE(written.buttons[2].file_path);
    EXPECT_EQ(written.buttons[3].file_path, fs::path("kick.wav"));
    // Tracks are packed like slots; the missing one keeps a name of its own and no folder.
    EXPECT_EQ(written.playlists[0].tracks,
              (std::vector<fs::path>{"kick_2.wav", "bed.wav", "kick_3.wav"}));
    EXPECT_EQ(text.find(dir.path().string()), std::string::npos) << "no path of this machine travels";
    // no temporary file left beside the pack
    for (const auto& f : fs::directory_iterator(dir.path())) EXPECT_EQ(f.path().extension() == ".tmp", false);

    std::atomic<std::uint8_t> progress{0};
    auto result = imported(dir.file("show.qpack"), dir.path() / "imported_audio", progress);
    EXPECT_EQ(progress.load(), 100);
    const fs::path folder = result.folder.path();
    // The folder is named after the archive without its extension.
    EXPECT_EQ(folder, dir.path() / "imported_audio" / "show");
    EXPECT_EQ(result.config.buttons[0].file_path, folder / "kick.wav");
    EXPECT_EQ(result.config.buttons[1].file_path, folder / "kick_2.wav");
    EXPECT_FALSE(result.config.buttons[2].file_path);
    EXPECT_EQ(read_file((folder / "kick_2.wav").string()), two);
    // The missing track is left out, so the list shrinks to two. The message below still calls it
    // track 3, its place in the pack's list.
    EXPECT_EQ(result.config.playlists[0].tracks, (std::vector<fs::path>{folder / "kick_2.wav", folder / "bed.wav"}));
    EXPECT_EQ(result.summary.missing_tracks, (std::vector<std::string>{R"(track 3 of playlist "Morning" ("kick_3.wav"))"}));
    EXPECT_EQ(result.summary.lines().at(0),
              R"(1 playlist track had no audio in the pack and was left out: track 3 of playlist "Morning" ("kick_3.wav"))");
    EXPECT_TRUE(result.summary.missing_slots.empty()) << "a slot packed without a file has none to miss";
    EXPECT_EQ(files_under(dir.path() / "imported_audio"),
              (std::vector<std::string>{"show", "show/bed.wav", "show/kick.wav", "show/kick_2.wav"}));

    // A second import of the same pack goes to its own folder and leaves the first alone.
    write_file((folder / "kick.wav").string(), "in use by another project");
    auto again = imported(dir.file("show.qpack"), dir.path() / "imported_audio", progress);
    // The name "show" is taken, so the second import gets the same kind of number that archive
    // names get.
    EXPECT_EQ(again.folder.path(), dir.path() / "imported_audio" / "show_2");
    EXPECT_EQ(read_file((folder / "kick.wav").string()), "in use by another project");
}

// An entry larger than the pieces the data moves in: two compression jobs of the writer's
// worker, several read buffers and many write pieces of the import, none a whole multiple.
TEST(Pack, LargeEntryRoundTripsAcrossJobsAndBuffers) {
    audio_fixtures::TempDir dir;
    // 5 MiB and 12345 bytes, 5255225 in all, so the last piece is a partial one for buffers of the
    // usual power of two sizes.
    std::string audio((5u << 20) + 12345, '\0');
    std::uint32_t x = 5;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        // A fixed generator gives the same noise in each run; the unsigned product wraps at 32
        // bits by definition. Below, i >> 16 is the number of the 64 KiB block: blocks 0, 3, 6 and
        // so on hold one repeated byte, and the two blocks after each of them hold the top byte of
        // the generator.
        x = x * 1664525u + 1013904223u;
        // runs of repeated bytes between noise, so the frames hold both compressed and raw blocks
        audio[i] = (i >> 16) % 3 == 0 ? static_cast<char>(i >> 16) : static_cast<char>(x >> 24);
    }
    write_file(dir.file("long.wav"), audio);
    PackConfig config;
    config.buttons = {slot(dir.path() / "long.wav")};
    export_pack(config, dir.file("long.qpack"));

    fs::create_directories(dir.path() / "x");
    ASSERT_EQ(run("bsdtar -xf '" + dir.file("long.qpack") + "' -C '" + dir.file("x") + "'"), 0);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both strings of more than 5 MiB
    // on a failure.
    EXPECT_TRUE(read_file(dir.file("x/audio/long.wav")) == audio) << "bsdtar reads the entry back whole";
    std::atomic<std::uint8_t> progress{0};
    auto result = imported(dir.file("long.qpack"), dir.path() / "in", progress);
    EXPECT_TRUE(read_file((result.folder.path() / "long.wav").string()) == audio) << "the import writes it back whole";
    EXPECT_EQ(progress.load(), 100);
}

// A failed export must leave the existing pack byte for byte as it was. That holds only if the new
// archive is written elsewhere and takes the old one's place after the last entry has succeeded.
TEST(Pack, FailedExportKeepsTheEarlierPack) {
    audio_fixtures::TempDir dir;
    write_file(dir.file("ok.wav"), "good");
    PackConfig good;
    good.buttons = {slot(dir.path() / "ok.wav")};
    export_pack(good, dir.file("show.qpack"));
    std::string before = read_file(dir.file("show.qpack"));

    // A regular file whose read fails half-way through the export.
    PackConfig bad;
    // On Linux /proc/self/mem opens as a regular file, but a read from its start fails because
    // nothing is mapped at address 0. The readable file comes first, so the failure arrives when
    // the export is already under way.
    bad.buttons = {slot(dir.path() / "ok.wav"), slot("/proc/self/mem")};
    EXPECT_NE(error_of([&] { export_pack(bad, dir.file("show.qpack")); }), "<no error>");
    EXPECT_EQ(read_file(dir.file("show.qpack")), before);
    EXPECT_EQ(files_under(dir.path()), (std::vector<std::string>{"ok.wav", "show.qpack"})) << "no temporary file left";
}

// A FIFO (or any other file that is not a regular one) named by the user never makes an
// export or an import wait: each refuses it at once.
TEST(Pack, PathsThatAreNotRegularFilesAreRefusedWithoutWaiting) {
    // Opening a FIFO normally blocks until the other end is opened, and nobody opens it here.
    // Should the check for a regular file be lost, this test would hang rather than fail.
    audio_fixtures::TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo.qpack").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifo.wav").c_str(), 0644), 0);
    std::atomic<std::uint8_t> progress{0};
    EXPECT_EQ(error_of([&] { import_pack_with_progress(dir.file("fifo.qpack"), dir.path() / "in", progress); }),
              "cannot open archive: not a regular file");
    PackConfig config;
    // The config is empty here, so the refusal concerns the target path and not the audio of a
    // slot.
    EXPECT_EQ(error_of([&] { export_pack(config, dir.file("fifo.qpack")); }),
              "cannot write " + dir.file("fifo.qpack") + ": not a regular file");
    // A slot or track whose file is a FIFO is packed as missing, never read.
    write_file(dir.file("ok.wav"), "good");
    config.buttons = {slot(dir.path() / "fifo.wav"), slot(dir.path() / "ok.wav")};
    export_pack(config, dir.file("show.qpack"));
    auto r = imported(dir.file("show.qpack"), dir.path() / "in", progress);
    // The first slot comes back without a file while the second keeps its own, so one unusable
    // path does not stop the export.
    EXPECT_FALSE(r.config.buttons[0].file_path);
    EXPECT_EQ(r.config.buttons[1].file_path, r.folder.path() / "ok.wav");
    EXPECT_FALSE(fs::exists(dir.path() / "in" / "fifo.qpack"));
}

TEST(Pack, ConfigForms) {
    auto text = [](const std::string& s) { return parse_pack_config(s); };
    // Unknown keys are skipped, and a config without "project" gets a default one.
    auto obj = text(R"({"buttons": [], "playlists": [], "extra": 1})");
    EXPECT_TRUE(obj.buttons.empty());
    EXPECT_EQ(obj.project, quibex_core::button::SessionData{});
    // The array form may stop after buttons and playlists.
    auto arr = text(R"([[], []])");
    EXPECT_TRUE(arr.playlists.empty());
    // an older whole project record without `playlists` goes through the fallback
    auto older = text(R"({"buttons": [], "cart_mode": "x"})");
    EXPECT_EQ(older.project.cart_mode, "x");
    // "buttons" is required even with the fallback, and the message names that field rather than
    // something the fallback would look for.
    EXPECT_NE(error_of([] { parse_pack_config(R"({"playlists": []})"); }).find("missing field `buttons`"),
              std::string::npos);
    // Text after the end of the value is an error, not something to be ignored.
    EXPECT_NE(error_of([] { parse_pack_config(R"([[], []] x)"); }), "<no error>");
}

// The cache is cut out of the text itself, so everything around it must stay as it was. One comma
// goes with the member, or the rest would no longer be JSON; in the third case the comma, the line
// break and the member go while the blanks on both sides stay, which leaves two. Braces and
// escaped quotes inside a string must not count towards the end of the object, as the first case
// checks. In the last case the member is removed from each object of the array.
TEST(Pack, StripsWaveformCache) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {R"({"a": 1, "waveform_cache": {"x": {"y": "}{\"}"}}, "b": 2})", R"({"a": 1, "b": 2})"},
        {R"({"waveform_cache": {}})", R"({})"},
        {"{\"a\": 1 ,\n  \"waveform_cache\" : { } }", "{\"a\": 1  }"},
        {R"({"a": "no cache"})", R"({"a": "no cache"})"},
        {R"([{"a":1,"waveform_cache":{}},{"b":2,"waveform_cache":{"c":[1]}}])", R"([{"a":1},{"b":2}])"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_waveform_cache(c.in), c.out) << c.in;
}

TEST(Pack, HostileArchivesStayConfined) {
    audio_fixtures::TempDir dir;
    std::string slot_json = quibex_json::to_json(slot(fs::path("e.wav")));
    std::string config = "{\"buttons\": [" + slot_json + "], \"playlists\": []}";
    auto link = entry("audio/link.wav", "/etc/passwd");
    // The upper 16 bits of the attributes hold the Unix mode, and octal 0120777 is that of a
    // symbolic link. Its data would be the link's target.
    link.attributes = 0120777u << 16;
    // Of an entry's name only the last component is used, so "../../e.wav" becomes e.wav and
    // "/etc/y.wav" becomes y.wav, both inside the import folder. The link, the folder entry and
    // the name that ends in ".." produce no file.
    write_file(dir.file("h.qpack"), build({entry("quibex_pack_config.json", config), entry("../../e.wav", "E"),
                                           entry("/etc/y.wav", "Y"), link, entry("audio/", ""),
                                           entry("a/..", "dots")}));
    fs::create_directories(dir.path() / "root");
    std::atomic<std::uint8_t> progress{0};
    auto result = imported(dir.file("h.qpack"), dir.path() / "root" / "imported", progress);
    EXPECT_EQ(files_under(dir.path() / "root"),
              (std::vector<std::string>{"imported", "imported/h", "imported/h/e.wav", "imported/h/y.wav"}));
    // The six are the archive, root, root/imported, the folder h and its two files.
    EXPECT_EQ(files_under(dir.path()).size(), 6u) << "nothing written beside the archive";
    // The pack has no audio/e.wav, so the slot is matched by the last component of another entry's
    // name.
    EXPECT_EQ(result.config.buttons[0].file_path, result.folder.path() / "e.wav");

    struct Case {
        std::vector<RawEntry> entries;
        std::string text;
    };
    // (An audio entry that does not read costs only its own slots: see the next test.)
    auto secret = entry("quibex_pack_config.json", config);
    // Bit 0 of the flags marks an encrypted entry. A config that is encrypted counts as not found.
    secret.flags = 1;
    std::vector<Case> cases = {
        {{secret}, "quibex_pack_config.json or tovmar_config.json not found in archive"},
        {{entry("other.json", "{}")}, "quibex_pack_config.json or tovmar_config.json not found in archive"},
        // A number no float holds is refused with the reader's message: nothing is stored.
        {{entry("quibex_pack_config.json", R"({"buttons": [{"name": "x", "gain": 1e999}], "playlists": []})"),
          entry("audio/e.wav", "E")},
         "number out of range at line 1 column 40"},
    };
    for (const auto& c : cases) {
        // The archive is overwritten for each case. The last one fails at column 40, the final
        // character of 1e999.
        write_file(dir.file("bad.qpack"), build(c.entries));
        EXPECT_EQ(error_of([&] { import_pack_with_progress(dir.file("bad.qpack"), dir.path() / "t", progress); }),
                  c.text);
        // The import root may or may not have been made before the failure, but if it is there it
        // must be empty.
        if (fs::exists(dir.path() / "t")) {
            EXPECT_EQ(files_under(dir.path() / "t"), std::vector<std::string>{}) << c.text;
        }
    }
}

// A slot whose audio entry is missing from the pack, or cannot be read (a wrong checksum, data
// past its declared size, an encrypted or special entry), is imported without its file and named
// in the summary with the reason; the other slots come in whole, and nothing of a damaged entry
// stays on disk.
TEST(Pack, SlotsWhoseEntryIsMissingOrUnreadableAreNamed) {
    audio_fixtures::TempDir dir;
    // Makes the JSON of a slot with a name, so that the messages can be checked to carry it.
    auto named = [](const std::string& name, const std::string& file) {
        ButtonData b = slot(fs::path(file));
        b.name = name;
        return quibex_json::to_json(b);
    };
    // In order: a good file, one with no entry, a wrong checksum, data longer than declared, an
    // encrypted entry, a symbolic link, and the good file again. The repeat comes last to show
    // that slots after the broken ones still get their audio.
    const std::string slots = "[" + named("Good", "good.wav") + "," + named("Gone", "gone.wav") + "," +
                              named("Sum", "sum.wav") + "," + named("Bomb", "bomb.wav") + "," +
                              named("Secret", "secret.wav") + "," + named("Link", "link.wav") + "," +
                              named("Again", "good.wav") + "]";
    quibex_core::playlist::PlaylistData pl;
    pl.name = "Bed";
    pl.tracks = {"good.wav", "sum.wav"};
    const std::string config =
        "{\"buttons\": " + slots + ", \"playlists\": [" + quibex_json::to_json(pl) + "]}";
    auto tampered = entry("audio/sum.wav", "xxxx", 93);
    // Flipping bits of the stored checksum leaves the data readable, so the fault can be found
    // only after the whole entry has been read. What was written by then has to be removed again.
    tampered.crc ^= 0x55;
    auto lie = entry("audio/bomb.wav", std::string(32u << 20, '\0'), 93);
    // The entry declares 1000 bytes but holds 32 MiB of zeros. The low figure gets it past checks
    // made on declared sizes, so the limit must be applied again while the data is being read.
    lie.usize = 1000;
    auto secret = entry("audio/secret.wav", "S");
    secret.flags = 1;
    auto link = entry("audio/link.wav", "/etc/passwd");
    link.attributes = 0120777u << 16;
    // This has to be real audio: an import also tests whether files play, and one that does not
    // would add a line to the summary counted below.
    audio_fixtures::write_wav_f32(dir.file("good.wav"), 1, 48000, std::vector<float>(4800, 0.25f));
    const std::string good = read_file(dir.file("good.wav"));
    write_file(dir.file("p.qpack"), build({entry("quibex_pack_config.json", config), entry("audio/good.wav", good),
                                           tampered, lie, secret, link}));
    std::atomic<std::uint8_t> progress{0};
    // The import logs to stderr. The output is captured around this one call and checked at the
    // end of the test.
    testing::internal::CaptureStderr();
    auto r = imported(dir.file("p.qpack"), dir.path() / "in", progress);
    const std::string err = testing::internal::GetCapturedStderr();
    const fs::path f = r.folder.path();
    EXPECT_EQ(files_under(f), std::vector<std::string>{"good.wav"}) << "nothing of an unreadable entry is left";
    ASSERT_EQ(r.config.buttons.size(), 7u);
    EXPECT_EQ(r.config.buttons[0].file_path, f / "good.wav");
    EXPECT_EQ(r.config.buttons[6].file_path, f / "good.wav");
    // Indices 1 to 5 are the five slots without usable audio.
    for (std::size_t i = 1; i < 6; ++i) {
        EXPECT_FALSE(r.config.buttons[i].file_path) << i;
        EXPECT_FALSE(r.config.buttons[i].name.empty()) << "the slot keeps everything but its file";
    }
    // An entry that is not there and one that cannot be read are kept in separate lists for slots,
    // and only the second kind carries a reason.
    EXPECT_EQ(r.summary.missing_slots, std::vector<std::string>{R"(slot 2 "Gone" ("gone.wav"))"});
    ASSERT_EQ(r.summary.unreadable_slots.size(), 4u);
    EXPECT_EQ(r.summary.unreadable_slots[0], R"(slot 3 "Sum" ("sum.wav"): Invalid checksum)");
    EXPECT_EQ(r.summary.unreadable_slots[1], R"(slot 4 "Bomb" ("bomb.wav"): entry data exceeds its declared size)");
    // Only the start is compared, which leaves the wording of the reason for an encrypted entry
    // open.
    EXPECT_EQ(r.summary.unreadable_slots[2].rfind(R"(slot 5 "Secret" ("secret.wav"): )", 0), 0u);
    EXPECT_EQ(r.summary.unreadable_slots[3], R"(slot 6 "Link" ("link.wav"): not a regular file)");
    EXPECT_EQ(r.config.playlists.at(0).tracks, std::vector<fs::path>{f / "good.wav"});
    // Unlike slots, tracks have one list for both causes; the reason after the colon tells an
    // unreadable entry from a missing one.
    EXPECT_EQ(r.summary.missing_tracks, std::vector<std::string>{R"(track 2 of playlist "Bed" ("sum.wav"): Invalid checksum)"});
    const auto lines = r.summary.lines();
    // One line for each group that has something in it: the track, the missing slot and the four
    // unreadable ones.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], R"(1 slot had no audio in the pack and was imported without it: slot 2 "Gone" ("gone.wav"))");
    EXPECT_EQ(lines[2].rfind("4 slots' audio in the pack could not be read and they were imported without it: slot 3 \"Sum\"", 0),
              0u);
    EXPECT_NE(err.find("[quibex] pack: cannot read \"sum.wav\": Invalid checksum\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[quibex] pack: import complete\n"), std::string::npos);
}

TEST(Pack, LegacyConfigEntryAndPreference) {
    audio_fixtures::TempDir dir;
    std::atomic<std::uint8_t> progress{0};
    write_file(dir.file("old.tovmar"), build({entry("tovmar_config.json", R"({"buttons": [], "cart_mode": "old"})")}));
    // Not committed, so the folder of this import is temporary and goes when the result is
    // dropped.
    auto old = import_pack_with_progress(dir.file("old.tovmar"), dir.path() / "t", progress);
    EXPECT_EQ(old.config.project.cart_mode, "old");
    // The pack holds no audio entry, and progress stays at its starting value. A caller therefore
    // cannot take 100 as the sign that an import has ended.
    EXPECT_EQ(progress.load(), 0);
    write_file(dir.file("both.qpack"),
               build({entry("tovmar_config.json", R"({"buttons": [], "cart_mode": "old"})"),
                      entry("quibex_pack_config.json", R"({"buttons": [], "playlists": [], "project": {"buttons": [], "cart_mode": "new"}})")}));
    // The older entry comes first in the archive, so the newer name must win by preference and not
    // by position.
    auto both = import_pack_with_progress(dir.file("both.qpack"), dir.path() / "t", progress);
    EXPECT_EQ(both.config.project.cart_mode, "new");
}

// Two entries with the same last component get two files; a slot finds the entry it was
// packed from ("audio/" + its name), not whichever file happens to carry that name.
TEST(Pack, EntriesOfTheSameNameGetTheirOwnFiles) {
    audio_fixtures::TempDir dir;
    std::string slots = "[" + quibex_json::to_json(slot(fs::path("kick.wav"))) + "," +
                        quibex_json::to_json(slot(fs::path("kick_2.wav"))) + "]";
    write_file(dir.file("d.qpack"),
               build({entry("quibex_pack_config.json", "{\"buttons\": " + slots + ", \"playlists\": []}"),
                      entry("audio/kick.wav", "A"), entry("other/kick.wav", "B", 93), entry("audio/kick_2.wav", "C")}));
    std::atomic<std::uint8_t> progress{0};
    auto r = imported(dir.file("d.qpack"), dir.path() / "in", progress);
    // Names are given in archive order: audio/kick.wav keeps its name, other/kick.wav finds it
    // taken and becomes kick_2.wav, and audio/kick_2.wav then finds that taken and becomes
    // kick_2_2.wav. The slot that asks for kick_2.wav must follow its entry to kick_2_2.wav with
    // content C; a lookup by file name on disk would give it B.
    const fs::path f = r.folder.path();
    EXPECT_EQ(files_under(f), (std::vector<std::string>{"kick.wav", "kick_2.wav", "kick_2_2.wav"}));
    EXPECT_EQ(read_file((f / "kick.wav").string()), "A");
    EXPECT_EQ(read_file((f / "kick_2.wav").string()), "B");
    EXPECT_EQ(read_file((f / "kick_2_2.wav").string()), "C");
    EXPECT_EQ(r.config.buttons[0].file_path, f / "kick.wav");
    EXPECT_EQ(r.config.buttons[1].file_path, f / "kick_2_2.wav");
}

// The audio must fit with 1 GiB to spare; otherwise the import stops before it writes anything
// and says both sizes.
TEST(Pack, ImportThatWouldFillTheDiskIsRefused) {
    audio_fixtures::TempDir dir;
    write_file(dir.file("p.qpack"), build({entry("quibex_pack_config.json", R"({"buttons": [], "playlists": []})"),
                                           entry("audio/a.wav", std::string(3000, 'a'), 93)}));
    // The audio takes 3000 bytes, so this is one byte too few beyond the part that must stay free.
    std::optional<std::uint64_t> free = kKeepFree + 2999;
    // The probe refers to the variable and does not copy it, so the assignment further down
    // changes what the import sees.
    set_free_space_probe([&](const fs::path&) { return free; });
    // Declared after the variable the probe refers to and thus destroyed before it, so the probe
    // is gone by the time that variable is. It also runs when a check throws or returns early.
    struct Restore {
        ~Restore() { set_free_space_probe(nullptr); }
    } restore;
    std::atomic<std::uint8_t> progress{0};
    EXPECT_EQ(error_of([&] { import_pack_with_progress(dir.file("p.qpack"), dir.path() / "in", progress); }),
              "Not enough free space: the audio to import takes 3 KB and the data folder's disk has 1.0 GB free "
              "(1.0 GB must stay free)");
    // Even the import root has not been created, since the sizes are compared before the first
    // write.
    EXPECT_FALSE(fs::exists(dir.path() / "in"));
    // The limit is inclusive: room for exactly the audio beyond the reserve is enough.
    free = kKeepFree + 3000;
    EXPECT_EQ(imported(dir.file("p.qpack"), dir.path() / "in", progress).folder.path(), dir.path() / "in" / "p");
}

// An archive is bounded by what it honestly holds, whatever its free space: entries whose data
// overlap (one piece of data extracted many times over) are refused, and so is data that would
// expand more than 100 times, beyond a little room the whole archive shares for tiny or silent
// entries. Each is refused before anything is written, with nothing left on disk; the archives
// are made in the test without ever holding what they expand to.
TEST(Pack, ArchivesAreBoundedByWhatTheyHonestlyHold) {
    audio_fixtures::TempDir dir;
    const RawEntry config = entry("quibex_pack_config.json", R"({"buttons": [], "playlists": []})", 93);
    // 256 KiB of noise hardly compress, so these entries stay far below the 100 times limit and
    // can be refused for their overlap only.
    std::string noise(256 << 10, '\0');
    std::uint32_t x = 7;
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    const RawEntry shared = entry("audio/noise.wav", noise, 8);
    std::vector<std::pair<std::string, std::size_t>> aliases;
    // The 39 extra names and the entry itself make 40. The 1 is the position of the shared entry
    // in the list given to build_with_aliases, after the config at 0.
    for (int i = 2; i <= 40; ++i) aliases.emplace_back("audio/noise" + std::to_string(i) + ".wav", 1);

    // An entry stretched over the next one: its data holds the other's header and data.
    std::string stretched = build({config, entry("audio/a.wav", noise), entry("audio/b.wav", noise)});
    {
        // An archive without a comment ends with a record of 22 bytes, and the four bytes at
        // offset 16 in it hold the start of the central directory.
        const std::size_t cd = u32_at(stretched, stretched.size() - 22 + 16);
        // A central record is 46 bytes and the name when it has no extra field or comment, so this
        // skips the record of the config.
        const std::size_t a = cd + 46 + config.name.size();  // the second central record
        // Two pieces of noise, the 30 bytes of the next entry's local header and the 11 characters
        // of "audio/b.wav": 2 * 262144 + 41 = 524329. With that size the data of a.wav reaches
        // exactly to the end of b.wav's.
        const std::uint32_t both = static_cast<std::uint32_t>(2 * noise.size() + 30 + 11);
        // Offsets 20 and 24 of a central record are the compressed and the uncompressed size, both
        // stored with the low byte first. They get the same number, so the entry does not look as
        // if it expanded and the overlap remains the reason for refusal.
        for (int field : {20, 24})
            for (int k = 0; k < 4; ++k) stretched[a + field + k] = static_cast<char>((both >> (8 * k)) & 0xFF);
    }

    // Makes an entry from an already deflated run of zeros, so the expanded bytes are not held in
    // memory. The helper fills in the checksum and the size.
    auto zeros = [&](const std::string& name, std::uint64_t mebibytes) {
        RawEntry e;
        e.name = name;
        e.method = 8;
        std::uint64_t size = 0;
        e.data = deflated_zeros(mebibytes, e.crc, size);
        e.usize = static_cast<std::uint32_t>(size);
        // The size field has 32 bits. The largest entry here, 3072 MiB or 3221225472 bytes, still
        // fits; a larger one would be cut off, and this check would tell.
        EXPECT_EQ(e.usize, size);
        return e;
    };
    // A few MiB of zeros expand far past 100:1 and fit within the shared room; honest files all.
    std::vector<RawEntry> small_silences = {config};
    // Four times 8 MiB, 32 MiB in all, which is the archive that must still be accepted.
    for (int i = 1; i <= 4; ++i) small_silences.push_back(zeros("audio/silence" + std::to_string(i) + ".wav", 8));
    std::vector<RawEntry> many_silences = {config};
    // Six times 16 MiB. The expected error names the fifth, so the first four fit into the shared
    // room and it is the running total, not the size of a single entry, that goes over.
    for (int i = 1; i <= 6; ++i) many_silences.push_back(zeros("audio/silence" + std::to_string(i) + ".wav", 16));
    const RawEntry three_gib = zeros("audio/zeros.wav", 3072);
    // Below 4 MiB for 3 GiB is more than 768 to 1, well past the limit, and it keeps the archive
    // itself small.
    ASSERT_LT(three_gib.data.size(), 4u << 20);

    struct Case {
        const char* what;
        std::string archive;
        std::string error;  // a part of the refusal; empty: imported
    };
    const std::vector<Case> cases = {
        {"40 entries sharing one entry's data", build_with_aliases({config, shared}, aliases),
         "the archive's entries \"audio/noise.wav\" and \"audio/noise2.wav\" overlap"},
        {"an entry stretched over the next", stretched, "the archive's entries \"audio/a.wav\" and \"audio/b.wav\" overlap"},
        {"one honest 3 GiB entry of zeros", build({config, three_gib}),
         "the archive's entry \"audio/zeros.wav\" would expand from " + std::to_string(three_gib.data.size()) +
             " to 3221225472 bytes, more than 100 times"},
        {"96 MiB of silences", build(many_silences), "the archive's entry \"audio/silence5.wav\" would expand"},
        {"32 MiB of silences", build(small_silences), ""},
    };
    // However much room the disk had, and even where nothing may grow past 256 MiB (the size
    // the refused archives would fill otherwise, cut short).
    set_free_space_probe([](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t{1} << 42); });
    // The limits are read first so that they can be put back. The free space probe answers 4 TiB,
    // so lack of room cannot be what refuses an archive here.
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Going over the file size limit raises SIGXFSZ, whose default action ends the process. With
    // the signal ignored, the write fails with an error instead and the test can report it.
    const auto old_action = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_limit;
    // Only the soft limit is lowered. The hard one stays, so the process may raise the soft limit
    // again afterwards without special rights.
    limit.rlim_cur = 256u << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    // Puts back the limit, the signal action and the probe when the test leaves, even by a failed
    // assertion. Later tests in the same process would otherwise run with the 256 MiB limit and
    // the made-up free space.
    struct Restore {
        struct rlimit limit;
        sighandler_t action;
        ~Restore() {
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::signal(SIGXFSZ, action);
            set_free_space_probe(nullptr);
        }
    } restore{old_limit, old_action};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path root = dir.path() / "in";
        write_file(dir.file("p.qpack"), c.archive);
        std::atomic<std::uint8_t> progress{0};
        if (c.error.empty()) {
            auto r = imported(dir.file("p.qpack"), root, progress);
            EXPECT_TRUE(r.summary.unreadable_slots.empty());
            // The last of the four files is checked for its full 8 MiB, as it is the one that uses
            // the shared room last.
            EXPECT_EQ(fs::file_size(r.folder.path() / "silence4.wav"), 8u << 20);
            // The root is removed so that a case placed after this one can still check that its
            // import made none.
            fs::remove_all(root);
            continue;
        }
        const std::string error = error_of([&] { import_pack_with_progress(dir.file("p.qpack"), root, progress); });
        // Only a part of the message is compared, because the exact sizes in some refusals depend
        // on how well the zeros compress.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // Checks the root itself, so even an empty import folder would count as something written.
        EXPECT_FALSE(fs::exists(root)) << "nothing is written";
    }
}

TEST(Pack, SlotsPastTheLastAProjectHoldsAreSkippedAndCounted) {
    audio_fixtures::TempDir dir;
    const std::string empty = quibex_json::to_json(ButtonData{});
    std::string text = "{\"buttons\": [";
    // Two slots more than the limit, 10002 in all, with a comma before each one but the first.
    for (std::size_t i = 0; i < kMaxSlots + 2; ++i) text += (i ? "," : "") + empty;
    text += "], \"playlists\": []}";
    write_file(dir.file("big.qpack"), build({entry("quibex_pack_config.json", text, 93)}));
    std::atomic<std::uint8_t> progress{0};
    auto r = import_pack_with_progress(dir.file("big.qpack"), dir.path() / "in", progress);
    // The slots up to the limit are kept and the rest dropped; the import does not fail. The
    // summary gives the number of dropped slots but does not list them.
    EXPECT_EQ(r.config.buttons.size(), kMaxSlots);
    EXPECT_EQ(r.summary.skipped_slots, 2u);
    EXPECT_EQ(r.summary.lines(), std::vector<std::string>{"2 slots past the 10000 a project holds were skipped"});
}

// Until the caller keeps it, an import's folder goes again when it is dropped, before and
// after it took its final name; a hidden folder that a program left when it ended mid-import
// is removed by the next import, and a running import's folder is not.
TEST(Pack, ImportFolderLeavesNothingUnlessKept) {
    audio_fixtures::TempDir dir;
    const fs::path root = dir.path() / "in";
    write_file(dir.file("p.qpack"), build({entry("quibex_pack_config.json", R"({"buttons": [], "playlists": []})"),
                                           entry("audio/a.wav", "aaa")}));
    std::atomic<std::uint8_t> progress{0};
    {
        auto r = import_pack_with_progress(dir.file("p.qpack"), root, progress);
        // Before commit() the files lie in the hidden folder, and an empty folder "p" holds the
        // final name so that another import cannot take it.
        EXPECT_EQ(files_under(root), (std::vector<std::string>{".p.importing", ".p.importing/a.wav", "p"}));
    }
    EXPECT_FALSE(fs::exists(root)) << "the root too, which this import made";
    // This time the root exists before the import. It must therefore survive when the result is
    // dropped, unlike above where the import had made it.
    fs::create_directories(root);
    {
        auto r = import_pack_with_progress(dir.file("p.qpack"), root, progress);
        // After the rename the hidden folder is gone, but without keep() the drop at the end of
        // this block still removes the folder under its final name.
        r.folder.commit();
        EXPECT_EQ(files_under(root), (std::vector<std::string>{"p", "p/a.wav"}));
    }
    EXPECT_EQ(files_under(root), std::vector<std::string>{});

    // The two folders that an import leaves when its program ends midway: the hidden one with
    // files and the empty one that holds the name.
    fs::create_directories(root / ".old.importing");
    write_file((root / ".old.importing" / "x.wav").string(), "x");
    fs::create_directories(root / "old");
    // Must stay alive until the last check. Both hidden folders look alike by name, but this one
    // still has an owner, and the import below has to leave it and its empty partner alone.
    auto running = ImportFolder::create(root, "running");
    auto r = imported(dir.file("p.qpack"), root, progress);
    EXPECT_EQ(files_under(root), (std::vector<std::string>{".running.importing", "p", "p/a.wav", "running"}));
}

// Each value out of its setter's range is limited to it (or, where the setter refuses it,
// dropped), and listed.
// What imports that never finished left is removed at start, and only that: the hidden folders
// in the import root and the empty names beside them. A link is never followed, neither one
// named like a hidden folder nor a root that is one.
TEST(Pack, AbandonedImportsAreSweptWithinTheRootOnly) {
    audio_fixtures::TempDir dir;
    const fs::path root = dir.path() / "imported_audio";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    write_file((outside / "keep.wav").string(), "k");
    // "cut" has a hidden folder with files and an empty name beside it, so both have to go.
    fs::create_directories(root / ".cut.importing");
    write_file((root / ".cut.importing" / "a.wav").string(), "a");
    fs::create_directories(root / "cut");
    fs::create_directories(root / "done");
    write_file((root / "done" / "b.wav").string(), "b");
    // The hidden folder is to be removed here, while "done" stays because it is not empty.
    fs::create_directories(root / ".done.importing");  // beside a folder that holds files
    // Named like an abandoned import but a link to a folder outside. Following it would delete
    // keep.wav.
    fs::create_symlink(outside, root / ".link.importing");
    sweep_abandoned_imports(root);
    EXPECT_TRUE(fs::is_symlink(root / ".link.importing"));
    EXPECT_TRUE(fs::exists(outside / "keep.wav"));
    // Removed by hand so that the listing below shows just what the sweep left.
    fs::remove(root / ".link.importing");
    EXPECT_EQ(files_under(root), (std::vector<std::string>{"done", "done/b.wav"}));

    const fs::path linked_root = dir.path() / "linked_root";
    fs::create_symlink(outside, linked_root);
    // Looks exactly like an abandoned import, but it is reached through a root that is itself a
    // link, so the sweep must not touch it.
    fs::create_directories(outside / ".x.importing");
    sweep_abandoned_imports(linked_root);
    EXPECT_TRUE(fs::exists(outside / ".x.importing"));
}

TEST(Pack, ValuesAreLimitedAsTheirSettersLimitThem) {
    using quibex_core::button::ClipPlaybackEditor;
    using quibex_core::button::LoopBlock;
    struct Case {
        const char* what;
        std::function<void(ButtonData&)> set;
        std::function<bool(const ButtonData&)> check;
        std::string note;
    };
    // Creates the editor data on first use and returns the same object afterwards, so a case can
    // set several fields by calling it again.
    auto editor = [](ButtonData& b) -> ClipPlaybackEditor& {
        if (!b.editor_metadata) b.editor_metadata = ClipPlaybackEditor{};
        return *b.editor_metadata;
    };
    // The table shows the ranges: gain 0.1 to 4.0, fades 0.0 to 30.0, speed 0.1 to 2.0. NaN lies
    // on neither side of a range, so it cannot be limited and becomes the default gain of 1.0; in
    // the note it appears as null. Values that have no nearest valid one, such as a text that is
    // not a colour or a loop that ends before it starts, are dropped. Bringing a colour to lower
    // case changes no meaning and gives no note.
    const std::vector<Case> cases = {
        {"gain 1e30", [](ButtonData& b) { b.gain = 1e30f; }, [](const ButtonData& b) { return b.gain == 4.0f; },
         "slot 1 gain 1e30 → 4.0"},
        {"gain 1000", [](ButtonData& b) { b.gain = 1000.0f; }, [](const ButtonData& b) { return b.gain == 4.0f; },
         "slot 1 gain 1000.0 → 4.0"},
        {"gain -1", [](ButtonData& b) { b.gain = -1.0f; }, [](const ButtonData& b) { return b.gain == 0.1f; },
         "slot 1 gain -1.0 → 0.1"},
        {"gain NaN", [](ButtonData& b) { b.gain = NAN; }, [](const ButtonData& b) { return b.gain == 1.0f; },
         "slot 1 gain null → 1.0"},
        {"fade -5", [](ButtonData& b) { b.fade_in_secs = -5.0f; },
         [](const ButtonData& b) { return b.fade_in_secs == 0.0f; }, "slot 1 fade-in -5.0 → 0.0"},
        {"fade 99", [](ButtonData& b) { b.fade_out_secs = 99.0f; },
         [](const ButtonData& b) { return b.fade_out_secs == 30.0f; }, "slot 1 fade-out 99.0 → 30.0"},
        {"speed 0", [&](ButtonData& b) { editor(b).speed = 0.0f; },
         [](const ButtonData& b) { return b.editor_metadata->speed == 0.1f; }, "slot 1 speed 0.0 → 0.1"},
        {"speed 1e9", [&](ButtonData& b) { editor(b).speed = 1e9f; },
         [](const ButtonData& b) { return b.editor_metadata->speed == 2.0f; }, "slot 1 speed 1000000000.0 → 2.0"},
        {"loop out before in",
         [&](ButtonData& b) { editor(b).loop_blocks = {LoopBlock{"loop-1", 5.0f, 2.0f, 1, {}, 0.0f}}; },
         [](const ButtonData& b) { return b.editor_metadata->loop_blocks.empty(); },
         R"(slot 1 loop "loop-1" removed (its end 2.0 is not after its start 5.0))"},
        {"out point before in point",
         [&](ButtonData& b) {
             // The in point stays and the out point is dropped; the two are not exchanged.
             editor(b).in_marker_secs = 3.0f;
             editor(b).out_marker_secs = 1.0f;
         },
         [](const ButtonData& b) { return !b.editor_metadata->out_marker_secs && b.editor_metadata->in_marker_secs; },
         "slot 1 out point 1.0 (not after the in point) → none"},
        {"colour text", [](ButtonData& b) { b.custom_color_hex = "red;background:url(x)"; },
         [](const ButtonData& b) { return !b.custom_color_hex; },
         R"x(slot 1 colour "red;background:url(x)" → none)x"},
        {"colour case", [](ButtonData& b) { b.custom_color_hex = "#A3E635"; },
         [](const ButtonData& b) { return b.custom_color_hex == "#a3e635"; }, ""},
        {"output past the project's", [](ButtonData& b) { b.output_letter = 6; },
         [](const ButtonData& b) { return !b.output_letter; }, "slot 1 output 7 → none"},
        {"page 2^32",
         [](ButtonData& b) {
             // Pages are stored from 0 and shown from 1, so 2^32 reads 4294967297 in the note.
             // With 18 slots to a page, 100 slots need 6 pages and the highest index is 5. The
             // value is chosen because its low 32 bits are 0: if it were narrowed before being
             // limited, it would pass as the first page.
             quibex_core::button::EventRule rule;
             rule.id = "r";
             rule.action = quibex_core::button::EventAction::SetPage;
             rule.set_page = std::uint64_t{1} << 32;
             b.event_chain = quibex_core::button::ButtonEventChain{};
             b.event_chain->rules = {rule};
         },
         // 100 slots of a 6 x 3 grid: pages 1 to 6.
         [](const ButtonData& b) { return b.event_chain->rules[0].set_page == 5u; },
         R"(slot 1 rule "r" page 4294967297 → 6)"},
    };
    for (const auto& c : cases) {
        // A single fresh slot for each case, hence "slot 1" in the expected notes.
        std::vector<ButtonData> buttons(1);
        c.set(buttons[0]);
        std::vector<quibex_core::playlist::PlaylistData> playlists;
        quibex_core::button::SessionData project;
        // The 100 is the number of slots that the page limit is worked out from.
        auto notes = limit_values(buttons, playlists, project, 100);
        EXPECT_TRUE(c.check(buttons[0])) << c.what;
        // An empty note in the table means that no note at all may be given, not one with an empty
        // text.
        EXPECT_EQ(notes, c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note}) << c.what;
    }
}

// An entry whose audio does not play is imported all the same; the import names it with the
// reason and hands its path on, so that the show marks it.
TEST(Pack, AudioThatDoesNotPlayIsImportedNamedAndHandedOn) {
    audio_fixtures::TempDir dir;
    const auto cases = unplayable::write_cases(dir.path() / "media");
    audio_fixtures::write_wav_f32(dir.file("media/good.wav"), 1, 48000, std::vector<float>(4800, 0.25f));
    PackConfig config;
    // The unplayable files come first, so case i is slot i + 1. The good file goes last and must
    // not appear in the lists.
    for (const auto& c : cases) config.buttons.push_back(slot(fs::path(c.path)));
    config.buttons.push_back(slot(dir.path() / "media/good.wav"));
    for (std::size_t i = 0; i < config.buttons.size(); ++i) config.buttons[i].name = "Clip " + std::to_string(i + 1);
    quibex_core::playlist::PlaylistData pl;
    pl.name = "List";
    // The first track uses the same file as slot 1, so one file has two users.
    pl.tracks = {cases[0].path, dir.path() / "media/good.wav"};
    config.playlists = {pl};
    export_pack(config, dir.file("u.qpack"));
    std::atomic<std::uint8_t> progress{0};
    auto r = imported(dir.file("u.qpack"), dir.path() / "in", progress);
    std::vector<std::string> expected;
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        expected.push_back("slot " + std::to_string(i + 1) + " \"Clip " + std::to_string(i + 1) + "\" (\"" +
                           cases[i].name + "\"): " + cases[i].reason);
        files.push_back(r.folder.path() / cases[i].name);
        // The slot keeps its path even though the file does not play, unlike a slot whose entry
        // could not be read.
        EXPECT_EQ(r.config.buttons[i].file_path, files.back()) << "imported all the same";
    }
    // Tracks follow the slots in the list. The unplayable file of track 1 is named again here
    // because the summary lists users.
    expected.push_back("track 1 of playlist \"List\" (\"" + cases[0].name + "\"): " + cases[0].reason);
    EXPECT_EQ(r.summary.unplayable, expected);
    // Paths are listed once per file, so the track adds none to those of the slots.
    EXPECT_EQ(r.unplayable_files, files);
    // The number is written out, so a change in the set of unplayable fixtures has to be carried
    // over to this text.
    EXPECT_EQ(r.summary.lines().at(0).rfind("5 imported files cannot be played: slot 1 ", 0), 0u);
}
