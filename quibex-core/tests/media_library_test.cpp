// The media library: BLAKE3 content hashes, the path functions that guard copies and moves,
// the copy into the library, the scan for duplicates and orphans, and consolidation.

#include <gtest/gtest.h>

#include <fstream>

#include "quibex_core/media_scan/blake3.hpp"
#include "quibex_core/media_scan/media_scan.hpp"
#include "quibex_core/media_scan/scan.hpp"
#include "stalled_fifo.hpp"
#include "state_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace ms = quibex_core::media_scan;
using statetest::ShowFixture;
namespace qb = quibex_core::button;

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
    return v;
}

void write_bytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- BLAKE3 ------------------------------------------------------------------------------------

TEST(Blake3, PublishedVectorsOneShotAndInPieces) {
    // The published vectors hash the byte pattern 0, 1, ..., 250, 0, 1, ...; these lengths cover
    // one block, one chunk, the chunk boundaries and a tree several levels deep.
    const struct {
        std::size_t len;
        const char* hex;
    } cases[] = {
        {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
        {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
        {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
        {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
        {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
        {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
        {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
        {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
        {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
    };
    for (const auto& c : cases) {
        const auto input = pattern(c.len);
        ms::Blake3 whole;
        whole.update(input);
        EXPECT_EQ(whole.finalize_hex(), c.hex) << c.len;
        // Fed in uneven pieces that straddle block and chunk boundaries.
        ms::Blake3 pieces;
        for (std::size_t at = 0, step = 1; at < input.size(); at += step, step = step * 3 % 1031 + 1) {
            pieces.update(std::span(input).subspan(at, std::min(step, input.size() - at)));
        }
        EXPECT_EQ(pieces.finalize_hex(), c.hex) << c.len << " in pieces";
    }
}

TEST(MediaFiles, FileHashStreamsTheWholeFileAndReportsOpenErrors) {
    dbtest::TempDir dir;
    const auto bytes = pattern(200000);  // several 64 KiB reads
    const fs::path file = dir / "big.bin";
    write_bytes(file, std::string(bytes.begin(), bytes.end()));
    ms::Blake3 h;
    h.update(bytes);
    auto hashed = ms::hash_file_contents(file);
    ASSERT_TRUE(hashed) << hashed.error();
    EXPECT_EQ(hashed.value(), h.finalize_hex());

    auto missing = ms::hash_file_contents(dir / "nope.wav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// ---- path functions ----------------------------------------------------------------------------

TEST(MediaFiles, PathKeysAndContainment) {
    EXPECT_EQ(ms::path_key("C:\\Show\\ÄRGER.WAV"), "c:/show/ärger.wav");
    const struct {
        const char* path;
        const char* folder;
        bool within;
    } cases[] = {
        {"/data/library", "/data/library", true},
        {"/data/library/a.wav", "/data/library", true},
        {"/DATA/Library/sub/a.wav", "/data/library", true},
        {"\\data\\library\\a.wav", "/data/library", true},
        {"/data/library2/a.wav", "/data/library", false},
        {"/data/a.wav", "/data/library", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ms::is_within(c.path, c.folder), c.within) << c.path;
}

TEST(MediaFiles, LiesInsideResolvesDotsAndLinksAndComparesCaseSensitively) {
    dbtest::TempDir dir;
    const fs::path data = dir / "data";
    const fs::path outside = dir / "outside";
    write_bytes(data / "a.wav", "a");
    write_bytes(outside / "b.wav", "b");
    fs::create_directory_symlink(outside, data / "link");
    EXPECT_TRUE(ms::lies_inside(data / "a.wav", data));
    EXPECT_TRUE(ms::lies_inside(data / "sub" / "new.wav", data));
    EXPECT_FALSE(ms::lies_inside(data / ".." / "outside" / "b.wav", data));
    EXPECT_FALSE(ms::lies_inside(data / "link" / "b.wav", data));
    EXPECT_FALSE(ms::lies_inside(dir / "DATA" / "a.wav", data));
    EXPECT_FALSE(ms::lies_inside(data, data));
    EXPECT_FALSE(ms::lies_inside(data / "..", data));
}

TEST(MediaFiles, UniqueDestinationCountsFromTwo) {
    dbtest::TempDir dir;
    write_bytes(dir / "a.wav", "x");
    write_bytes(dir / "a-2.wav", "x");
    write_bytes(dir / "noext", "x");
    write_bytes(dir / ".hidden", "x");
    EXPECT_EQ(ms::unique_destination(dir.path(), "new.wav"), dir / "new.wav");
    EXPECT_EQ(ms::unique_destination(dir.path(), "a.wav"), dir / "a-3.wav");
    EXPECT_EQ(ms::unique_destination(dir.path(), "noext"), dir / "noext-2");
    EXPECT_EQ(ms::unique_destination(dir.path(), ".hidden"), dir / ".hidden-2");
}

TEST(MediaFiles, WalkFindsAudioByExtensionIncludingHiddenFolders) {
    dbtest::TempDir dir;
    for (const char* name : {"a.WAV", "b.mp3", ".h/c.flac", "d.wave", "e.mp4", ".wav", "sub/f.aiff"}) {
        write_bytes(dir / name, "1234");
    }
    std::vector<std::pair<fs::path, std::uint64_t>> found;
    ms::walk_audio_files(dir.path(), found);
    std::set<std::string> names;
    for (const auto& [p, size] : found) {
        names.insert(fs::relative(p, dir.path()).string());
        EXPECT_EQ(size, 4u);
    }
    EXPECT_EQ(names, (std::set<std::string>{"a.WAV", "b.mp3", ".h/c.flac", "sub/f.aiff"}));
    found.clear();
    ms::walk_audio_files(dir / "absent", found);
    EXPECT_TRUE(found.empty());
}

// ---- the library copy --------------------------------------------------------------------------

class LibraryFixture : public ShowFixture {
protected:
    void SetUp() override {
        start(qb::SessionData{});
        state->hash_file_contents = [](const std::string& p) { return ms::hash_file_contents(p); };
        handle = quibex_core::state::StateHandle(std::move(state));
    }
    ~LibraryFixture() override {
        if (handle) handle.lock()->session_finalized = true;
    }
    fs::path library() const { return handle.lock()->data_dir / "library"; }
    auto copy(const fs::path& source) { return quibex_core::state::copy_to_media_library(handle, source.string()); }
    quibex_core::state::StateHandle handle;
};

TEST_F(LibraryFixture, CopyReusesIdenticalFilesAndNumbersDifferentOnes) {
    const fs::path src = dir / "import" / "Intro.wav";
    write_bytes(src, "first content");
    auto first = copy(src);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first.value(), (library() / "Intro.wav").string());
    EXPECT_EQ(read_bytes(first.value()), "first content");

    auto again = copy(src);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.value(), first.value());
    EXPECT_FALSE(fs::exists(library() / "Intro-2.wav"));

    // Same name, same size, different bytes: a numbered copy.
    const fs::path other = dir / "other" / "Intro.wav";
    write_bytes(other, "other content");
    auto second = copy(other);
    ASSERT_TRUE(second);
    EXPECT_EQ(second.value(), (library() / "Intro-2.wav").string());
    EXPECT_EQ(read_bytes(second.value()), "other content");
    // The copy's hash is cached for the next comparison.
    EXPECT_TRUE(handle.lock()->db.get_cached_hash(second.value()).has_value());
}

TEST_F(LibraryFixture, SourcesInsideTheLibraryAndFailures) {
    // Anywhere inside the library, in any case, even when missing: returned unchanged.
    std::string upper = library().string();
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string inside = upper + "/sub/x.wav";
    auto same = copy(inside);
    ASSERT_TRUE(same);
    EXPECT_EQ(same.value(), inside);

    const std::string missing = (dir / "gone.wav").string();
    auto gone = copy(missing);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Source file not found: " + missing);

    // A FIFO (or a device) is refused without waiting for a writer, and nothing is copied;
    // hashing refuses it the same way.
    testfifo::StalledFifo fifo(dir / "pipe.wav");
    auto piped = copy(fifo.path());
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error(), "Could not copy " + fifo.string() + ": not a regular file");
    EXPECT_FALSE(fs::exists(library() / "pipe.wav"));
    EXPECT_EQ(ms::hash_file_contents(fifo.path()).error(), "not a regular file");
    EXPECT_FALSE(fifo.had_to_release());

    // A library folder setting of spaces only means the default folder; a folder that cannot
    // be made is reported.
    write_bytes(dir / "blocker", "file");
    handle.lock()->settings.media_library_dir = "  ";
    EXPECT_EQ(handle.lock()->media_library_dir(), library());
    handle.lock()->settings.media_library_dir = " " + (dir / "blocker" / "lib").string() + " ";
    write_bytes(dir / "in.wav", "x");
    auto blocked = copy(dir / "in.wav");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().rfind("Could not create media library " + (dir / "blocker" / "lib").string() + ": ", 0),
              0u)
        << blocked.error();
}

TEST_F(LibraryFixture, HashForCompareRehashesAChangedFile) {
    auto g = handle.lock();
    const fs::path f = dir / "x.wav";
    write_bytes(f, "one");
    auto h1 = g->hash_for_compare(f.string());
    ASSERT_TRUE(h1);
    write_bytes(f, "two!");  // new size
    auto h2 = g->hash_for_compare(f.string());
    ASSERT_TRUE(h2);
    EXPECT_NE(h1.value(), h2.value());
    EXPECT_EQ(h2.value(), ms::hash_file_contents(f).value());
    EXPECT_EQ(g->db.get_cached_hash(f), h2.value());
}

// ---- scan and consolidation --------------------------------------------------------------------

// Two projects in one database sharing media, plus loose files under the data folder.
class MediaScanFixture : public ShowFixture {
protected:
    fs::path data() const { return dir.path(); }

    void launch(const std::vector<std::string>& show_paths, const std::vector<std::string>& other_paths) {
        auto db = open_db();
        auto other = db.create_project("Other");
        ASSERT_TRUE(other.ok());
        ASSERT_TRUE(db.save_project(other.value(), project_with(other_paths)).ok());
        store_project(db, project_with(show_paths), "Show");
        start_with(std::move(db));
    }

    ms::MediaScanReport scan() {
        auto inputs = ms::gather_scan_inputs(*state);
        const auto found = ms::scan_file_system(*inputs);
        return ms::build_scan_report(*state, *inputs, found);
    }
};

TEST_F(MediaScanFixture, FindsDuplicateGroupsAndOrphans) {
    const std::string a = (data() / "imported_audio" / "a.wav").string();
    const std::string b = (data() / "imported_audio" / "b.wav").string();
    const std::string c = (dir / "elsewhere" / "c.mp3").string();
    const std::string solo = (data() / "imported_audio" / "solo.wav").string();
    const std::string gone = (data() / "imported_audio" / "gone.wav").string();
    for (const auto& p : {a, b, c}) write_bytes(p, "0123456789");
    write_bytes(solo, "unique");
    write_bytes(data() / "library" / "sub" / "Big.WAV", std::string(30, 'x'));
    write_bytes(data() / "orphaned" / "old.mp3", std::string(20, 'y'));
    write_bytes(data() / "library" / "note.wave", "zzzz");
    write_bytes(data() / "imported_audio" / "Case.wav", "case");
    // Audio outside the media folders is not the program's, even inside the data folder.
    write_bytes(data() / "loose.wav", std::string(40, 'l'));
    write_bytes(data() / "Music" / "song.mp3", std::string(40, 'm'));
    // The referenced spelling differs only in letter case: not an orphan.
    const std::string case_ref = (data() / "imported_audio" / "CASE.wav").string();
    launch({a, b, solo, gone, a, case_ref}, {a, c});

    const auto report = scan();
    EXPECT_EQ(report.referenced_count, 6u);
    ASSERT_EQ(report.duplicate_groups.size(), 1u);
    const auto& g = report.duplicate_groups[0];
    EXPECT_EQ(g.hash, ms::hash_file_contents(a).value());
    EXPECT_EQ(g.file_size, 10u);
    EXPECT_EQ(g.wasted_bytes, 20u);
    EXPECT_EQ(report.duplicate_bytes, 20u);
    ASSERT_EQ(g.files.size(), 3u);
    // Path order, with the sorted names of the projects using each path.
    EXPECT_EQ(g.files[0], (ms::DuplicateFile{c, {"Other"}}));
    EXPECT_EQ(g.files[1], (ms::DuplicateFile{a, {"Other", "Show"}}));
    EXPECT_EQ(g.files[2], (ms::DuplicateFile{b, {"Show"}}));

    ASSERT_EQ(report.orphaned_files.size(), 2u);
    EXPECT_EQ(report.orphaned_files[0].path, (data() / "library" / "sub" / "Big.WAV").string());
    EXPECT_FALSE(report.orphaned_files[0].in_orphaned_folder);
    EXPECT_EQ(report.orphaned_files[1].path, (data() / "orphaned" / "old.mp3").string());
    EXPECT_TRUE(report.orphaned_files[1].in_orphaned_folder);
    EXPECT_EQ(report.orphaned_bytes, 50u);
    // The new hashes went into the cache, so the next scan reads no file it already knows.
    EXPECT_TRUE(state->db.get_cached_hash(b).has_value());
    // a, b, c and solo; neither the missing file nor the capitalised spelling can be read.
    EXPECT_EQ(report.hashed_count, 4u);
}

TEST_F(MediaScanFixture, EmptyDataFolderGivesAnEmptyReport) {
    launch({}, {});
    const auto report = scan();
    EXPECT_TRUE(report.duplicate_groups.empty());
    EXPECT_TRUE(report.orphaned_files.empty());
    EXPECT_EQ(report.referenced_count + report.hashed_count + report.duplicate_bytes + report.orphaned_bytes, 0u);
}

TEST_F(MediaScanFixture, ConsolidationKeepsOneCopyAndRelinksEveryProject) {
    const std::string a = (data() / "imported_audio" / "song.wav").string();
    const std::string b = (data() / "library" / "song.wav").string();
    const std::string user = (dir / ".." / (dir.path().filename().string() + "-user") / "song.wav").string();
    const fs::path user_dir = fs::path(user).parent_path();
    for (const auto& p : {a, b, user}) write_bytes(p, "same bytes");
    launch({a, b}, {b, user});
    // Playlist tracks of the loaded project: a path of the group, and a name that differs from
    // one only in letter case, which on this system is another file and stays as it is.
    std::string upper_b = b;
    upper_b.replace(upper_b.size() - 8, 8, "SONG.WAV");
    write_bytes(upper_b, "another take");
    state->playlists.push_back({});
    state->playlists.back().tracks = {b, upper_b};
    state->missing_media.insert(fs::path(a));

    scan();
    auto r = state->consolidate_duplicate_group({a, b, user});
    ASSERT_TRUE(r) << r.error();
    const fs::path target = data() / "consolidated" / "song.wav";
    EXPECT_EQ(r.value().consolidated_path, target);
    EXPECT_EQ(read_bytes(target), "same bytes");
    EXPECT_EQ(r.value().buttons_relinked, 4u);
    EXPECT_EQ(r.value().paths_relinked, 3u);
    EXPECT_TRUE(r.value().verified);
    EXPECT_EQ(state->db.count_file_references(a), 0);
    EXPECT_EQ(state->db.count_file_references(target.string()), 4);
    EXPECT_EQ(*state->buttons[0].file_path, target);
    EXPECT_EQ(*state->buttons[1].file_path, target);
    EXPECT_EQ(state->playlists.back().tracks[0], target);
    EXPECT_EQ(state->playlists.back().tracks[1], upper_b);
    EXPECT_FALSE(state->missing_media.count(fs::path(a)));

    // The two copies inside the data folder went to the orphaned folder under distinct names;
    // the operator's own copy outside the application's folders stays where it is.
    EXPECT_EQ(r.value().moved_to_orphaned, 2u);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    EXPECT_TRUE(fs::exists(data() / "orphaned" / "song.wav"));
    EXPECT_TRUE(fs::exists(data() / "orphaned" / "song-2.wav"));
    EXPECT_EQ(read_bytes(user), "same bytes");
    EXPECT_EQ(read_bytes(upper_b), "another take");
    fs::remove_all(user_dir);
}

TEST_F(MediaScanFixture, ConsolidationNamesAroundADifferentFileAndRefusesBadGroups) {
    const std::string a = (data() / "imported_audio" / "x.wav").string();
    const std::string b = (data() / "recorded_audio" / "x.wav").string();
    for (const auto& p : {a, b}) write_bytes(p, "payload");
    write_bytes(data() / "consolidated" / "x.wav", "a different file");
    // A file at the content-named place that does not hold the content is not taken either.
    const std::string hash = ms::hash_file_contents(a).value();
    write_bytes(data() / "consolidated" / ("x-" + hash.substr(0, 8) + ".wav"), "another different file");
    launch({a, b}, {});

    auto one = state->consolidate_duplicate_group({a});
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error(), "Need at least two duplicate paths to consolidate");
    auto unscanned = state->consolidate_duplicate_group({a, b});
    ASSERT_FALSE(unscanned);
    EXPECT_EQ(unscanned.error(), "These files are not a duplicate group of the latest media scan; scan again");

    scan();
    auto r = state->consolidate_duplicate_group({b, a});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(ms::hash_file_contents(r.value().consolidated_path).value(), hash);
    EXPECT_EQ(hash, ms::hash_file_contents(data() / "orphaned" / "x.wav").value());
    EXPECT_EQ(r.value().consolidated_path, data() / "consolidated" / ("x-" + hash.substr(0, 8) + "-2.wav"));
    EXPECT_EQ(read_bytes(data() / "consolidated" / "x.wav"), "a different file");
    EXPECT_EQ(r.value().moved_to_orphaned, 2u);
}

TEST_F(MediaScanFixture, ConsolidationLeavesAGroupAloneWhenItsFilesNoLongerMatch) {
    // One of the two changed after the scan, keeping its size and (within the second) its time,
    // so the hash cache still vouches for the old content: nothing is copied, relinked or moved.
    const std::string a = (data() / "imported_audio" / "k.wav").string();
    const std::string b = (data() / "library" / "k.wav").string();
    write_bytes(a, "payload");
    write_bytes(b, "payload");
    launch({a, b}, {});
    scan();
    write_bytes(b, "PAYLOAD");
    auto r = state->consolidate_duplicate_group({a, b});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Fewer than two files of the group still hold the scanned content; scan again");
    EXPECT_EQ(read_bytes(a), "payload");
    EXPECT_EQ(read_bytes(b), "PAYLOAD");
    EXPECT_EQ(state->db.count_file_references(b), 1);
    EXPECT_FALSE(fs::exists(data() / "consolidated" / "k.wav"));
}

}  // namespace
