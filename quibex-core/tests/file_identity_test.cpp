// Which file a path names: the same file on disk under every spelling, the normal form paths
// are stored in, and the references that keep a file in use.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "database_fixtures.hpp"
#include "quibex_core/file_identity.hpp"
#include "quibex_core/media_scan/references.hpp"

namespace {

namespace fs = std::filesystem;
namespace fi = quibex_core::file_identity;
namespace ms = quibex_core::media_scan;

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << p.filename().string();
}

// A folder `real` with a file, reached also through a link from elsewhere.
class Spellings : public ::testing::Test {
protected:
    Spellings() {
        touch(real / "a.wav");
        touch(real / "sub" / "b.wav");
        touch(elsewhere / "a.wav");  // the name a lexical ".." after the link would reach
        fs::create_directories(dir / "links");
        fs::create_directory_symlink(real, dir / "links" / "deep");
        fs::create_hard_link(real / "a.wav", dir / "second-name.wav");
    }
    dbtest::TempDir dir;
    fs::path real = dir / "store" / "real";
    fs::path elsewhere = dir / "links";
};

TEST_F(Spellings, EverySpellingOfAFileIsThatFile) {
    const fs::path a = real / "a.wav";
    const struct {
        std::string spelling;
        bool same;
    } cases[] = {
        {(real / "." / "a.wav").string(), true},
        {real.string() + "//a.wav", true},
        {(real / "sub" / ".." / "a.wav").string(), true},
        {(dir / "links" / "deep" / "a.wav").string(), true},
        {(dir / "second-name.wav").string(), true},
        {(dir / "links" / "deep" / ".." / "a.wav").string(), false},  // ".." leaves the link: store/a.wav
        {(elsewhere / "a.wav").string(), false},
        {(real / "A.wav").string(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(fi::same_file(c.spelling, a), c.same) << c.spelling;
    // Files that do not exist are the same only in the same normal form.
    EXPECT_TRUE(fi::same_file(real / "gone" / ".." / "x.wav", real.string() + "//x.wav"));
    EXPECT_FALSE(fi::same_file(real / "x.wav", real / "y.wav"));
}

TEST_F(Spellings, TheStoredFormIsAbsoluteWithoutStepsAndNamesTheSameFile) {
    const std::string cwd = fs::current_path().string();
    const struct {
        std::string given;
        std::string stored;
    } cases[] = {
        {(real / "." / "a.wav").string(), (real / "a.wav").string()},
        {real.string() + "//sub///b.wav", (real / "sub" / "b.wav").string()},
        {(real / "sub" / ".." / "a.wav").string(), (real / "a.wav").string()},
        {real.string() + "/sub/", (real / "sub").string()},
        {"rel/./x.wav", cwd + "/rel/x.wav"},
        // Not on disk: the text is all there is.
        {(real / "gone" / ".." / "x.wav").string(), (real / "x.wav").string()},
        // A ".." after a linked folder steps out of the link's target, not back to "links".
        {(dir / "links" / "deep" / ".." / "real" / "a.wav").string(), (real / "a.wav").string()},
    };
    for (const auto& c : cases) {
        const fs::path stored = fi::normal_path(c.given);
        EXPECT_EQ(stored.string(), c.stored) << c.given;
        if (fs::exists(c.given)) {
            EXPECT_TRUE(fi::same_file(stored, c.given)) << c.given;
        }
    }
}

TEST_F(Spellings, AReferenceKeepsItsFileUnderAnySpelling) {
    const auto refs = ms::ReferencedFiles::identify({
        (dir / "links" / "deep" / "a.wav").string(),
        (real / "gone" / ".." / "Missing.WAV").string(),
    });
    EXPECT_TRUE(refs.refers_to(real / "a.wav"));
    EXPECT_TRUE(refs.refers_to(dir / "second-name.wav"));  // the same file by another name
    EXPECT_FALSE(refs.refers_to(real / "sub" / "b.wav"));
    EXPECT_FALSE(refs.refers_to(elsewhere / "a.wav"));
    // A reference to a file that is not there keeps a file whose path differs only in case.
    touch(real / "missing.wav");
    EXPECT_TRUE(refs.refers_to(real / "missing.wav"));
}

}  // namespace
