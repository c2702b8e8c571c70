// Replacing a file by writing beside it and renaming: whatever fails, the old file stays whole
// and nothing is left beside it; a link at the destination is replaced, never written through.
#include "quibex_core/replace_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/full_disk.hpp"

namespace fs = std::filesystem;
namespace rf = quibex_core::replace_file;

namespace {

struct Scratch {
    fs::path dir;
    Scratch() {
        char tmpl[] = "/tmp/quibex-replace-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_plain(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Named temporaries for the length of a case, as on a file system without unnamed files.
struct NamedTemporaries {
    explicit NamedTemporaries(bool named) { rf::use_named_temporaries_for_tests(named); }
    ~NamedTemporaries() { rf::use_named_temporaries_for_tests(false); }
};

}  // namespace

// On a full disk the write fails part-way; the old file is whole, no temporary is left (an
// unnamed one or a named one alike), and once there is room the same call replaces the file.
TEST(ReplaceFile, AFullDiskLeavesTheOldFileWholeAndNothingBehind) {
    Scratch s;
    const std::string old_bytes(95000, 'o');
    const std::string new_bytes(300000, 'n');
    for (const bool named : {false, true}) {
        for (const bool streamed : {false, true}) {
            SCOPED_TRACE(std::string(named ? "named" : "unnamed") + (streamed ? ", streamed" : ", whole"));
            const NamedTemporaries mode(named);
            test_support::FullDisk disk(s.dir / (std::string(named ? "n" : "u") + (streamed ? "s" : "w")));
            SCOPED_TRACE(disk.how());
            const fs::path target = disk.folder() / "quibex-audit-log.csv";
            write_plain(target, old_bytes);
            const auto before = disk.names();
            std::optional<rf::Failure> failed;
            {
                const auto full = disk.full(65536);
                if (!streamed) {
                    failed = rf::write_file(target, new_bytes);
                } else {
                    rf::Failure opening;
                    auto r = rf::Replacement::begin(target, opening);
                    ASSERT_TRUE(r) << opening.describe(target);
                    for (std::size_t at = 0; at < new_bytes.size() && !failed; at += 1000)
                        failed = r->write(std::string_view(new_bytes).substr(at, 1000));
                }
            }
            ASSERT_TRUE(failed);
            EXPECT_EQ(failed->step, rf::Failure::Step::Write);
            EXPECT_EQ(failed->os_error, disk.mounted() ? ENOSPC : EFBIG);
            EXPECT_EQ(failed->describe(target), "cannot write " + target.string() + ": " + std::strerror(failed->os_error));
            EXPECT_TRUE(read_file(target) == old_bytes) << "the old file was changed";
            EXPECT_EQ(disk.names(), before);

            EXPECT_FALSE(rf::write_file(target, new_bytes));
            EXPECT_TRUE(read_file(target) == new_bytes) << "the file was not replaced";
            EXPECT_EQ(disk.names(), before);
        }
    }
}

// A replacement keeps the replaced file's permission bits, takes the ones it is given, and a
// new file gets the usual 0666 less the umask.
TEST(ReplaceFile, KeepsTheOldFilesModeOrSetsTheGivenOne) {
    Scratch s;
    const mode_t mask = ::umask(022);
    const fs::path kept = s.dir / "kept.json", given = s.dir / "given.json", fresh = s.dir / "fresh.json";
    write_plain(kept, "old");
    ::chmod(kept.c_str(), 0640);
    write_plain(given, "old");
    ::chmod(given.c_str(), 0644);
    rf::Options secret;
    secret.mode = 0600;
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        const NamedTemporaries mode(named);
        EXPECT_FALSE(rf::write_file(kept, "new"));
        EXPECT_EQ(mode_of(kept), 0640u);
        EXPECT_FALSE(rf::write_file(given, "new", secret));
        EXPECT_EQ(mode_of(given), 0600u);
        fs::remove(fresh);
        EXPECT_FALSE(rf::write_file(fresh, "new"));
        EXPECT_EQ(mode_of(fresh), 0644u);
        EXPECT_EQ(read_file(kept), "new");
    }
    ::umask(mask);
    EXPECT_EQ(names_in(s.dir), (std::vector<std::string>{"fresh.json", "given.json", "kept.json"}));
}

// A link standing at the destination is replaced by the new file; the file it pointed at is
// never written.
TEST(ReplaceFile, ALinkAtTheDestinationIsReplacedNeverWrittenThrough) {
    Scratch s;
    const fs::path elsewhere = s.dir / "elsewhere.txt", link = s.dir / "export.txt";
    write_plain(elsewhere, "someone else's");
    fs::create_symlink(elsewhere, link);
    EXPECT_FALSE(rf::write_file(link, "the export"));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(read_file(link), "the export");
    EXPECT_EQ(read_file(elsewhere), "someone else's");
    // A dangling link likewise.
    const fs::path dangling = s.dir / "dangling.txt";
    fs::create_symlink(s.dir / "nowhere" / "x.txt", dangling);
    EXPECT_FALSE(rf::write_file(dangling, "the export"));
    EXPECT_EQ(read_file(dangling), "the export");
    EXPECT_FALSE(fs::exists(s.dir / "nowhere"));
}

// What is not a file is refused before anything is written (a FIFO is never opened, so nothing
// waits for a reader); a folder that is not there answers at the start.
TEST(ReplaceFile, RefusesWhatIsNotAFileAndAFolderThatIsNotThere) {
    Scratch s;
    const fs::path fifo = s.dir / "pipe.csv", folder = s.dir / "folder.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(folder);
    struct Case {
        fs::path target;
        rf::Failure::Step step;
        std::string described;
    };
    const Case cases[] = {
        {fifo, rf::Failure::Step::Write, "cannot write " + fifo.string() + ": not a regular file"},
        {folder, rf::Failure::Step::Write, "cannot write " + folder.string() + ": " + std::strerror(EISDIR)},
        {s.dir / "missing" / "x.csv", rf::Failure::Step::Create,
         "cannot create " + (s.dir / "missing" / "x.csv").string() + ": " + std::strerror(ENOENT)},
        {s.dir / "trailing/", rf::Failure::Step::Write, "cannot write " + (s.dir / "trailing/").string() + ": " + std::strerror(EISDIR)},
    };
    const auto before = names_in(s.dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.string());
        const auto failed = rf::write_file(c.target, "bytes");
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->step, c.step);
        EXPECT_EQ(failed->describe(c.target), c.described);
    }
    EXPECT_EQ(names_in(s.dir), before);
    EXPECT_TRUE(fs::is_empty(folder));
}

// The caller's last check can still refuse, and a replacement dropped before its commit leaves
// everything as it was.
TEST(ReplaceFile, ARefusalAtTheLastMomentOrADroppedReplacementKeepsTheOldFile) {
    Scratch s;
    const fs::path target = s.dir / "show.qpack";
    write_plain(target, "old pack");
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        const NamedTemporaries mode(named);
        rf::Failure failure;
        {
            auto r = rf::Replacement::begin(target, failure);
            ASSERT_TRUE(r);
            EXPECT_FALSE(r->write("new pack"));
            const auto refused = r->commit([] { return std::optional<std::string>("Cannot save over that"); });
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->step, rf::Failure::Step::Refused);
            EXPECT_EQ(refused->describe(target), "Cannot save over that");
        }
        {
            auto r = rf::Replacement::begin(target, failure);
            ASSERT_TRUE(r);
            EXPECT_FALSE(r->write("new pack"));
        }
        EXPECT_EQ(read_file(target), "old pack");
        EXPECT_EQ(names_in(s.dir), std::vector<std::string>{"show.qpack"});
    }
}
