#include "quibex_core/regular_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace quibex_core::regular_file;

namespace {

struct Scratch {
    fs::path dir;
    Scratch() {
        char tmpl[] = "/tmp/quibex-regular-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

std::string read_all(int fd) {
    std::string out;
    char buf[64];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

}  // namespace

// A FIFO nobody writes to, a directory, a socket and a device are each refused at once, for
// reading and for writing, and a write never truncates what it refused.
TEST(RegularFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
    Scratch s;
    const fs::path fifo = s.dir / "pipe.wav", folder = s.dir / "folder.wav", sock = s.dir / "sock.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(folder);
    const int sfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(sfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    struct Case {
        fs::path path;
        Mode mode;
        std::string error;
    };
    const Case cases[] = {
        {fifo, Mode::Read, kNotRegular},          {fifo, Mode::Write, kNotRegular},
        {fifo, Mode::ReadWrite, kNotRegular},     {"/dev/null", Mode::Read, kNotRegular},
        {"/dev/null", Mode::Write, kNotRegular},  {folder, Mode::Read, os_error_text(EISDIR)},
        {folder, Mode::Directory, ""},            {fifo, Mode::Directory, kNotDirectory},
        {s.dir / "missing.wav", Mode::Read, os_error_text(ENOENT)},
        {sock, Mode::Read, kNotRegular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string() + " mode " + std::to_string(static_cast<int>(c.mode)));
        const Opened o = open(c.path, c.mode);
        EXPECT_EQ(static_cast<bool>(o), c.error.empty());
        EXPECT_EQ(o.error, c.error);
        // The system's refusals keep their number; the refusals of this opener have none.
        const bool ours = c.error == kNotRegular || c.error == kNotDirectory || c.error.empty();
        EXPECT_EQ(o.os_error != 0, !ours);
    }
    ::close(sfd);
    EXPECT_FALSE(is_regular(fifo));
    EXPECT_FALSE(is_regular(folder));
}

TEST(RegularFile, ReadsWritesAndCreatesRegularFiles) {
    Scratch s;
    const fs::path file = s.dir / "a.txt";
    std::ofstream(file) << "old contents";

    {
        const Opened r = open(file, Mode::Read);
        ASSERT_TRUE(r) << r.error;
        // Reads block again as a regular file's do.
        EXPECT_EQ(::fcntl(r.fd.get(), F_GETFL) & O_NONBLOCK, 0);
        EXPECT_EQ(read_all(r.fd.get()), "old contents");
    }
    {
        const Opened w = open(file, Mode::Write);
        ASSERT_TRUE(w) << w.error;
        ASSERT_EQ(::write(w.fd.get(), "new", 3), 3);
    }
    EXPECT_EQ(read_all(open(file, Mode::Read).fd.get()), "new");

    // A new file must not exist yet; a link to a regular file is one.
    EXPECT_FALSE(open(file, Mode::CreateNew));
    EXPECT_TRUE(open(s.dir / "fresh.tmp", Mode::CreateNew));
    fs::create_symlink(file, s.dir / "link.txt");
    EXPECT_TRUE(is_regular(s.dir / "link.txt"));
    // An opener that must not follow a link left at its path refuses it.
    EXPECT_TRUE(open(s.dir / "link.txt", Mode::Read));
    const Opened refused = open(s.dir / "link.txt", Mode::Read, Links::Refuse);
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.os_error, ELOOP);

    const Opened dir = open(s.dir, Mode::Directory);
    ASSERT_TRUE(dir);
    const Opened at = open_at(dir.fd.get(), "a.txt", Mode::Read);
    ASSERT_TRUE(at);
    EXPECT_EQ(read_all(at.fd.get()), "new");
}
