/*
 * Opens named paths without waiting and hands back a descriptor only after fstat has shown what it
 * refers to. Both open functions pass the raw result of the system call to one checking routine,
 * which turns failures into text, refuses the wrong kind of file, truncates where asked and
 * restores blocking mode. Two pieces of process-wide state sit beside this, each under its own
 * mutex: the counted table of held database files and the optional hook. A database file must be
 * held before any open that could meet it, or the check won't recognise it.
 */
#include "quibex_core/regular_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quibex_core::regular_file {

// Safe to call again: the value goes back to -1, so the same number is never closed twice, even if
// the system has given it to another file since.
void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string os_error_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

namespace {

// O_NOCTTY keeps a terminal named by the path from becoming the controlling one. Directory mode
// goes without O_NONBLOCK and ignores `links`, because O_DIRECTORY already refuses a FIFO or
// device.
int open_flags(Mode mode, Links links = Links::Follow) {
    const int common = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (links == Links::Refuse ? O_NOFOLLOW : 0);
    switch (mode) {
    case Mode::Read: return O_RDONLY | common;
    case Mode::Write: return O_WRONLY | O_CREAT | common;  // truncated after the check
    case Mode::CreateNew: return O_WRONLY | O_CREAT | O_EXCL | common;
    case Mode::ReadWrite: return O_RDWR | common;
    case Mode::Directory: return O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    }
    return O_RDONLY | common;
}

std::mutex g_held_mutex;
std::map<std::pair<std::uint64_t, std::uint64_t>, int>& held_files() {
    static std::map<std::pair<std::uint64_t, std::uint64_t>, int> files;
    return files;
}
std::vector<int>& kept_descriptors() {
    static std::vector<int> fds;
    return fds;
}

// Takes and drops the mutex itself, so a caller must not hold it: std::mutex is not recursive, and
// checked() locks it again only after this returns.
bool is_held_database(const struct stat& st) {
    std::lock_guard lock(g_held_mutex);
    return held_files().count({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}) > 0;
}

// Takes ownership of `raw` and must run straight after the open, while errno still belongs to it.
// Each refusal returns with out.fd empty, and the local Fd closes the descriptor on the way out,
// except for a held database file.
Opened checked(int raw, Mode mode) {
    Opened out;
    if (raw < 0) {
        const int e = errno ? errno : ENOENT;
        // ENXIO is what a FIFO without a reader (opened to write) or a socket answers.
        if (mode == Mode::Directory && e == ENOTDIR) {
            out.error = kNotDirectory;
        } else if (e == ENXIO) {
            out.error = kNotRegular;
        } else {
            out.error = os_error_text(e);
            out.os_error = e;
        }
        return out;
    }
    Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        out.os_error = errno;
        out.error = os_error_text(out.os_error);
        return out;
    }
    if (mode == Mode::Directory) {
        if (!S_ISDIR(st.st_mode)) {
            out.error = kNotDirectory;
            return out;
        }
        out.fd = std::move(fd);
        return out;
    }
    if (S_ISREG(st.st_mode) && is_held_database(st)) {
        // Never closed: the close would release the database connection's locks.
        std::lock_guard lock(g_held_mutex);
        kept_descriptors().push_back(fd.release());
        out.error = kOpenDatabase;
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) out.os_error = EISDIR;
        out.error = S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : std::string(kNotRegular);
        return out;
    }
    // Truncate only once the target is known to be a regular file: O_TRUNC on the open would
    // act before the check.
    if (mode == Mode::Write && ::ftruncate(fd.get(), 0) != 0) {
        out.os_error = errno;
        out.error = os_error_text(out.os_error);
        return out;
    }
    // O_NONBLOCK was only for the open. A failure here is ignored, as the flag has no effect on
    // regular files.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    out.fd = std::move(fd);
    return out;
}

using OpenHook = std::function<void(const std::filesystem::path&)>;
std::atomic<bool> g_hook_set{false};
std::mutex g_hook_mutex;
std::shared_ptr<const OpenHook> g_hook;

// The flag spares the usual case, with no hook, from taking the mutex. The hook runs on a shared
// copy outside the lock, so one that blocks does not hold up set_open_hook, and replacing it
// meanwhile does not destroy it mid-call.
void run_open_hook(const std::filesystem::path& path) {
    if (!g_hook_set.load(std::memory_order_acquire)) return;
    std::shared_ptr<const OpenHook> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_hook;
    }
    if (hook) (*hook)(path);
}

}  // namespace

void hold_database_file(std::uint64_t device, std::uint64_t inode) {
    std::lock_guard lock(g_held_mutex);
    ++held_files()[{device, inode}];
}

// Holds are counted: after two holds of one file, the first release leaves a count of 1 and the
// file is still refused; the second removes the entry. Releasing a file that is not held does
// nothing.
void release_database_file(std::uint64_t device, std::uint64_t inode) {
    std::lock_guard lock(g_held_mutex);
    const auto it = held_files().find({device, inode});
    if (it != held_files().end() && --it->second <= 0) held_files().erase(it);
}

void set_open_hook(std::function<void(const std::filesystem::path&)> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_hook = hook ? std::make_shared<const OpenHook>(std::move(hook)) : nullptr;
    g_hook_set.store(g_hook != nullptr, std::memory_order_release);
}

Opened open(const std::filesystem::path& path, Mode mode, Links links) {
    run_open_hook(path);
    errno = 0;
    return checked(::open(path.c_str(), open_flags(mode, links), 0644), mode);
}

Opened open_at(int dir_fd, const std::filesystem::path& relative, Mode mode) {
    errno = 0;
    return checked(::openat(dir_fd, relative.c_str(), open_flags(mode), 0644), mode);
}

bool stat_path(const std::filesystem::path& path, struct stat& st) {
    run_open_hook(path);
    return ::stat(path.c_str(), &st) == 0;
}

bool is_regular(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only these two errors mean that the flag is unsupported; others, EEXIST among them, are the
    // real answer.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without that rename: a second name made only where none is, then the first
    // one removed.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace quibex_core::regular_file
