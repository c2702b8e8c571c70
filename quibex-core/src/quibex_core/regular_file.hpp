#pragma once

// Opening a file that a user or a remote peer named. Such a path can name a FIFO, a device, a
// socket or a file on a mount that has stopped answering: a plain open() of a FIFO waits until
// someone opens the other end, for ever if nobody does. Every open of a named file therefore
// goes through here: the open itself never waits (O_NONBLOCK), the descriptor is checked to be
// a regular file (or a directory where one is asked for) before anything is read or written,
// and only then is it made blocking again, as reads of a regular file are.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

struct stat;

namespace quibex_core::regular_file {

// The text of a refusal for anything that is not a regular file (or not a directory where one
// is asked for).
inline constexpr const char* kNotRegular = "not a regular file";
inline constexpr const char* kNotDirectory = "not a directory";
inline constexpr const char* kOpenDatabase = "the show's database file, which Quibex has open";

// An owned descriptor; closed when dropped.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset();

private:
    int fd_ = -1;
};

enum class Mode {
    Read,         // an existing regular file, read only
    Write,        // a regular file, created when missing (0644 before the umask), truncated
    CreateNew,    // a regular file that must not exist yet (O_EXCL), for temporary files
    ReadWrite,    // an existing regular file, read and written
    Directory,    // an existing directory (O_DIRECTORY), for *at() calls
};

// Whether a symbolic link as the last component is followed, or refused (ELOOP) so that a
// link left where a file is written cannot send the writes elsewhere.
enum class Links { Follow, Refuse };

struct Opened {
    Fd fd;
    std::string error;  // empty when fd is open: the system's text, or kNotRegular / kNotDirectory
    int os_error = 0;   // the errno behind a system refusal; 0 for kNotRegular / kNotDirectory
    explicit operator bool() const { return static_cast<bool>(fd); }
};

// Opens `path` as `mode` asks, never waiting on the open, and refuses anything that is not a
// regular file (a directory for Mode::Directory). On failure the error names why, without the
// path; callers add the path where the user needs it.
Opened open(const std::filesystem::path& path, Mode mode, Links links = Links::Follow);

// The same, relative to a directory descriptor (openat), for writers that must not follow a
// path that changes under them.
Opened open_at(int dir_fd, const std::filesystem::path& relative, Mode mode);

// Whether the path exists and is a regular file (a link to one counts), checked with stat,
// without opening it: never waits on a FIFO.
bool is_regular(const std::filesystem::path& path);

// The system's text for an errno value, "<strerror> (os error N)".
std::string os_error_text(int error);

// stat() of a named path: what a look at a file costs on a mount that stopped answering is the
// same as an open, so it goes by the same hook. False (errno set) when it fails.
bool stat_path(const std::filesystem::path& path, struct stat& st);

// Gives `from` the name `to` only where nothing has that name yet, however the folder changes
// meanwhile (never over a file that came in between): 0, EEXIST when the name is taken, or the
// system's error number.
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The database files a connection of this process has open, by device and inode. A record
// lock belongs to the process and the file, not to a descriptor: closing any descriptor of such
// a file would release the connection's locks on it. An open here that finds one (a clip, an
// import or an export naming the database) is refused with kOpenDatabase, and the descriptor
// it made on the way is kept open, never closed. Looked up without touching the disk.
void hold_database_file(std::uint64_t device, std::uint64_t inode);
void release_database_file(std::uint64_t device, std::uint64_t inode);

// Called with the path before each open or stat_path of a named path (tests hold it there to
// stand for a file on a mount that stopped answering); none by default.
void set_open_hook(std::function<void(const std::filesystem::path&)> hook);

}  // namespace quibex_core::regular_file
