#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>

#include "audio_fixtures.hpp"
#include "quibex_core/json/codec.hpp"
#include "quibex_core/pack/pack.hpp"
#include "zip_fixtures.hpp"

using namespace quibex_core::pack;
using namespace zip_fixtures;
namespace fs = std::filesystem;
using quibex_core::button::ButtonData;

namespace {

ButtonData slot(std::optional<fs::path> file) {
    ButtonData b;
    b.file_path = std::move(file);
    return b;
}

std::vector<std::string> files_under(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ZipError& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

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
    std::string one = "RIFF-one" + std::string(50000, '\1');
    std::string two = "RIFF-two" + std::string(70000, '\2');
    write_file(dir.file("a/kick.wav"), one);
    write_file(dir.file("b/kick.wav"), two);
    PackConfig config;
    config.buttons = {slot(dir.path() / "a/kick.wav"), slot(dir.path() / "b/kick.wav"), slot(dir.path() / "gone.wav"),
                      slot(dir.path() / "b/../a/kick.wav"), slot(std::nullopt)};
    quibex_core::playlist::PlaylistData pl;
    pl.tracks = {"/far/away/track.wav"};
    config.playlists = {pl};
    export_pack(config, dir.file("show.qpack"));

    fs::create_directories(dir.path() / "x");
    ASSERT_EQ(run("bsdtar -xf '" + dir.file("show.qpack") + "' -C '" + dir.file("x") + "'"), 0);
    EXPECT_EQ(files_under(dir.path() / "x"),
              (std::vector<std::string>{"audio", "audio/kick.wav", "audio/kick_2.wav", "quibex_pack_config.json"}));
    EXPECT_EQ(read_file(dir.file("x/audio/kick.wav")), one);
    EXPECT_EQ(read_file(dir.file("x/audio/kick_2.wav")), two);
    std::string text = read_file(dir.file("x/quibex_pack_config.json"));
    EXPECT_EQ(text.substr(0, 17), "{\n  \"buttons\": [\n");
    EXPECT_NE(text.back(), '\n');
    auto written = quibex_core::json::from_json<PackConfig>(text);
    ASSERT_EQ(written.buttons.size(), 5u);
    EXPECT_EQ(written.buttons[0].file_path, fs::path("kick.wav"));
    EXPECT_EQ(written.buttons[1].file_path, fs::path("kick_2.wav"));
    EXPECT_FALSE(written.buttons[2].file_path);
    EXPECT_EQ(written.buttons[3].file_path, fs::path("kick.wav"));
    EXPECT_EQ(written.playlists[0].tracks, pl.tracks) << "playlist tracks are neither packed nor rewritten";
    // no temporary file left beside the pack
    for (const auto& f : fs::directory_iterator(dir.path())) EXPECT_EQ(f.path().extension() == ".tmp", false);

    std::atomic<std::uint8_t> progress{0};
    auto result = import_pack_with_progress(dir.file("show.qpack"), dir.path() / "imported_audio", progress);
    EXPECT_EQ(progress.load(), 100);
    EXPECT_EQ(result.folder, dir.path() / "imported_audio" / "show");
    EXPECT_EQ(result.config.buttons[0].file_path, result.folder / "kick.wav");
    EXPECT_EQ(result.config.buttons[1].file_path, result.folder / "kick_2.wav");
    EXPECT_FALSE(result.config.buttons[2].file_path);
    EXPECT_EQ(read_file((result.folder / "kick_2.wav").string()), two);
    EXPECT_TRUE(result.config.playlists[0].tracks.empty()) << "paths of the exporting machine are cleared";

    // A second import of the same pack goes to its own folder and leaves the first alone.
    write_file((result.folder / "kick.wav").string(), "in use by another project");
    auto again = import_pack_with_progress(dir.file("show.qpack"), dir.path() / "imported_audio", progress);
    EXPECT_EQ(again.folder, dir.path() / "imported_audio" / "show_2");
    EXPECT_EQ(read_file((result.folder / "kick.wav").string()), "in use by another project");
}

// An entry larger than the pieces the data moves in: two compression jobs of the writer's
// worker, several read buffers and many write pieces of the import, none a whole multiple.
TEST(Pack, LargeEntryRoundTripsAcrossJobsAndBuffers) {
    audio_fixtures::TempDir dir;
    std::string audio((5u << 20) + 12345, '\0');
    std::uint32_t x = 5;
    for (std::size_t i = 0; i < audio.size(); ++i) {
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
    EXPECT_TRUE(read_file(dir.file("x/audio/long.wav")) == audio) << "bsdtar reads the entry back whole";
    std::atomic<std::uint8_t> progress{0};
    auto result = import_pack_with_progress(dir.file("long.qpack"), dir.path() / "in", progress);
    EXPECT_TRUE(read_file((result.folder / "long.wav").string()) == audio) << "the import writes it back whole";
    EXPECT_EQ(progress.load(), 100);
}

TEST(Pack, FailedExportKeepsTheEarlierPack) {
    audio_fixtures::TempDir dir;
    write_file(dir.file("ok.wav"), "good");
    PackConfig good;
    good.buttons = {slot(dir.path() / "ok.wav")};
    export_pack(good, dir.file("show.qpack"));
    std::string before = read_file(dir.file("show.qpack"));

    // A folder passes the metadata check but cannot be read as a file.
    fs::create_directories(dir.path() / "folder.wav");
    PackConfig bad;
    bad.buttons = {slot(dir.path() / "folder.wav")};
    EXPECT_NE(error_of([&] { export_pack(bad, dir.file("show.qpack")); }), "<no error>");
    EXPECT_EQ(read_file(dir.file("show.qpack")), before);
    EXPECT_EQ(files_under(dir.path()), (std::vector<std::string>{"folder.wav", "ok.wav", "show.qpack"}));
}

TEST(Pack, ConfigForms) {
    auto text = [](const std::string& s) { return parse_pack_config(s); };
    auto obj = text(R"({"buttons": [], "playlists": [], "extra": 1})");
    EXPECT_TRUE(obj.buttons.empty());
    EXPECT_EQ(obj.project, quibex_core::button::SessionData{});
    auto arr = text(R"([[], []])");
    EXPECT_TRUE(arr.playlists.empty());
    // an older whole project record without `playlists` goes through the fallback
    auto older = text(R"({"buttons": [], "cart_mode": "x"})");
    EXPECT_EQ(older.project.cart_mode, "x");
    EXPECT_NE(error_of([] { parse_pack_config(R"({"playlists": []})"); }).find("missing field `buttons`"),
              std::string::npos);
    EXPECT_NE(error_of([] { parse_pack_config(R"([[], []] x)"); }), "<no error>");
}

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
    std::string slot_json = quibex_core::json::to_json(slot(fs::path("e.wav")));
    std::string config = "{\"buttons\": [" + slot_json + "], \"playlists\": []}";
    auto link = entry("audio/link.wav", "/etc/passwd");
    link.attributes = 0120777u << 16;
    write_file(dir.file("h.qpack"), build({entry("quibex_pack_config.json", config), entry("../../e.wav", "E"),
                                           entry("/etc/y.wav", "Y"), link, entry("audio/", ""),
                                           entry("a/..", "dots")}));
    fs::create_directories(dir.path() / "root");
    std::atomic<std::uint8_t> progress{0};
    auto result = import_pack_with_progress(dir.file("h.qpack"), dir.path() / "root" / "imported", progress);
    EXPECT_EQ(files_under(dir.path() / "root"),
              (std::vector<std::string>{"imported", "imported/h", "imported/h/e.wav", "imported/h/y.wav"}));
    EXPECT_EQ(files_under(dir.path()).size(), 6u) << "nothing written beside the archive";
    EXPECT_EQ(result.config.buttons[0].file_path, result.folder / "e.wav");

    struct Case {
        std::vector<RawEntry> entries;
        std::string text;
    };
    auto tampered = entry("audio/x.wav", "xxxx", 93);
    tampered.crc ^= 0x55;
    auto secret = entry("quibex_pack_config.json", config);
    secret.flags = 1;
    auto lie = entry("audio/bomb.wav", std::string(32u << 20, '\0'), 93);
    lie.usize = 1000;
    std::vector<Case> cases = {
        {{entry("quibex_pack_config.json", config), tampered}, "Invalid checksum"},
        {{secret}, "quibex_pack_config.json or tovmar_config.json not found in archive"},
        {{entry("quibex_pack_config.json", config), lie}, "entry data exceeds its declared size"},
        {{entry("other.json", "{}")}, "quibex_pack_config.json or tovmar_config.json not found in archive"},
    };
    for (const auto& c : cases) {
        write_file(dir.file("bad.qpack"), build(c.entries));
        EXPECT_EQ(error_of([&] { import_pack_with_progress(dir.file("bad.qpack"), dir.path() / "t", progress); }),
                  c.text);
    }
}

TEST(Pack, LegacyConfigEntryAndPreference) {
    audio_fixtures::TempDir dir;
    std::atomic<std::uint8_t> progress{0};
    write_file(dir.file("old.tovmar"), build({entry("tovmar_config.json", R"({"buttons": [], "cart_mode": "old"})")}));
    auto old = import_pack_with_progress(dir.file("old.tovmar"), dir.path() / "t", progress);
    EXPECT_EQ(old.config.project.cart_mode, "old");
    EXPECT_EQ(progress.load(), 0);
    write_file(dir.file("both.qpack"),
               build({entry("tovmar_config.json", R"({"buttons": [], "cart_mode": "old"})"),
                      entry("quibex_pack_config.json", R"({"buttons": [], "playlists": [], "project": {"buttons": [], "cart_mode": "new"}})")}));
    auto both = import_pack_with_progress(dir.file("both.qpack"), dir.path() / "t", progress);
    EXPECT_EQ(both.config.project.cart_mode, "new");
}
