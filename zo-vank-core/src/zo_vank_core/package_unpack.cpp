/*
 * Walks a tar archive held in memory and recreates its entries below an already open directory.
 * Each path is cut into components, the shared top-level folder is dropped, and the parent is
 * opened one component at a time from directory handles. Files, folders and links are made as they
 * are read, while folder modes and times are collected and set after the last entry. An error
 * during the walk ends it with a message and leaves what was already written.
 */
#include "zo_vank_core/package_unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace zo_vank_core::unpack {

namespace {

// Owns one descriptor and closes it on each way out; -1 means none. Declaring the moves removes
// the copies, so two objects do not close the same descriptor.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd >= 0) ::close(fd);
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Drops empty and "." components but keeps "..", so "pkg//bin/./app" gives pkg, bin, app. The loop
// runs to i == size to take the last component too.
std::vector<std::string> split_path(std::string_view p) {
    std::vector<std::string> out;
    std::size_t b = 0;
    for (std::size_t i = 0; i <= p.size(); ++i) {
        if (i == p.size() || p[i] == '/') {
            if (i > b) {
                std::string c(p.substr(b, i - b));
                if (c != ".") out.push_back(std::move(c));
            }
            b = i + 1;
        }
    }
    return out;
}

bool has_dotdot(const std::vector<std::string>& parts) {
    for (const auto& c : parts)
        if (c == "..") return true;
    return false;
}

// A symbolic link's target stays inside the unpack folder when, read from the link's own
// folder (at `depth` below the top), it is relative and never climbs above the top.
bool link_target_inside(std::string_view target, std::size_t depth) {
    if (target.empty() || target.front() == '/') return false;
    // level is the depth reached so far. For a link at lib/cur the depth is 1: "../bin/app" goes
    // 1, 0, 1, 2 and passes, while "../../x" goes 1, 0, -1 and is refused. Testing at each step
    // means a later name cannot make up for a climb.
    long level = static_cast<long>(depth);
    std::size_t b = 0;
    for (std::size_t i = 0; i <= target.size(); ++i) {
        if (i == target.size() || target[i] == '/') {
            const std::string_view c = target.substr(b, i - b);
            if (c == "..") {
                if (--level < 0) return false;
            } else if (!c.empty() && c != ".") {
                ++level;
            }
            b = i + 1;
        }
    }
    return true;
}

struct DirTimes {
    std::vector<std::string> parts;
    mode_t mode;
    timespec mtime;
};

class Unpacker {
public:
    Unpacker(int root, std::string name) : root_(root), name_(std::move(name)) {}

    std::string fail(const std::string& entry, const std::string& why) const {
        return "failed to unpack `" + entry + "` into `" + name_ + "`: " + why;
    }

    // Opens the folder that holds parts[0..n-1], creating missing ones; never follows a link.
    // -1 with errno set on failure.
    int open_parent(const std::vector<std::string>& parts, std::size_t n) {
        // The walk starts from a duplicate because cur closes what it holds at each step, and
        // root_ must stay open. With n == 0 the duplicate itself is returned, so the caller owns
        // the result either way.
        Fd cur(::fcntl(root_, F_DUPFD_CLOEXEC, 0));
        if (cur.fd < 0) return -1;
        for (std::size_t i = 0; i < n; ++i) {
            // O_NOFOLLOW covers only the last component of a path, so the names are opened singly.
            // A link made by an earlier entry makes this open fail.
            int next = ::openat(cur.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0 && errno == ENOENT) {
                if (::mkdirat(cur.fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST) return -1;
                next = ::openat(cur.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (next < 0) return -1;
            cur = Fd(next);
        }
        const int out = cur.fd;
        cur.fd = -1;
        return out;
    }

    std::optional<std::string> run(archive* a, const Limits& limits) {
        archive_entry* entry = nullptr;
        std::optional<std::string> top;
        std::uint64_t entries = 0, total = 0;
        for (;;) {
            const int r = archive_read_next_header(a, &entry);
            if (r == ARCHIVE_EOF) break;
            if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::string(archive_error_string(a) ? archive_error_string(a) : "unreadable archive");
            if (++entries > limits.max_entries) return std::string("the update package holds too many entries");
            const char* raw = archive_entry_pathname(entry);
            const std::string path = raw ? raw : "";
            if (path.empty() || path.front() == '/') return fail(path, "the entry's path is absolute or empty");
            auto parts = split_path(path);
            if (parts.empty() || has_dotdot(parts)) return fail(path, "the entry's path leaves the package folder");
            if (!top) top = parts.front();
            else if (*top != parts.front()) return fail(path, "the package holds more than one top-level folder");
            parts.erase(parts.begin());
            const mode_t type = archive_entry_filetype(entry);
            // Drops the set-user-id, set-group-id and sticky bits.
            const mode_t mode = archive_entry_perm(entry) & 0777;
            timespec mtime{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
            if (parts.empty()) {
                if (type != AE_IFDIR) return fail(path, "the package's top level is not a folder");
                // Kept for the end, because a top level without write permission would block the
                // entries still to come.
                root_mode_ = mode;
                continue;
            }
            const char* hardlink = archive_entry_hardlink(entry);
            Fd parent(open_parent(parts, parts.size() - 1));
            if (parent.fd < 0) return fail(path, std::strerror(errno));
            const std::string& leaf = parts.back();
            // Handled before the type switch because a hard link is told by its target name.
            // Unlike a symbolic link's target, that name is a path from the archive's top, so
            // pkg/bin/app becomes bin, app.
            if (hardlink) {
                std::string hl(hardlink);
                if (hl.empty() || hl.front() == '/') return fail(path, "the link points outside the package folder");
                auto target = split_path(hl);
                if (target.size() < 2 || has_dotdot(target) || target.front() != *top)
                    return fail(path, "the link points outside the package folder");
                target.erase(target.begin());
                Fd tparent(open_parent(target, target.size() - 1));
                if (tparent.fd < 0) return fail(path, std::strerror(errno));
                struct stat st {};
                // The target must already be unpacked, so it has to come earlier in the archive.
                // The look-up does not follow links, so a symbolic link is refused as a target.
                if (::fstatat(tparent.fd, target.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                    return fail(path, "the link's target is not a file of the package");
                if (::linkat(tparent.fd, target.back().c_str(), parent.fd, leaf.c_str(), 0) != 0)
                    return fail(path, std::strerror(errno));
                continue;
            }
            switch (type) {
            case AE_IFDIR: {
                // The owner can write here for now, so that entries inside can be created; the
                // wanted mode waits in dirs_. A folder that exists already, perhaps made by
                // open_parent, is accepted, but a link or file of that name is not.
                if (::mkdirat(parent.fd, leaf.c_str(), 0755) != 0) {
                    struct stat st {};
                    if (errno != EEXIST || ::fstatat(parent.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                        !S_ISDIR(st.st_mode))
                        return fail(path, std::strerror(errno == 0 ? EEXIST : errno));
                }
                dirs_.push_back({parts, mode, mtime});
                break;
            }
            case AE_IFREG: {
                const la_int64_t size = archive_entry_size(entry);
                if (size < 0) return fail(path, "the entry has no size");
                // The declared sizes are added up before any of the file is written, and a later
                // check holds the data to that size. Hard links add nothing.
                total += static_cast<std::uint64_t>(size);
                if (total > limits.max_total_bytes) return std::string("the update package unpacks to more than the allowed size");
                // O_EXCL makes a second entry of the same name an error, even if the first was a
                // link. The file stays at 0600 until its content is complete.
                Fd out(::openat(parent.fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
                if (out.fd < 0) return fail(path, std::strerror(errno));
                const void* buf = nullptr;
                size_t len = 0;
                la_int64_t offset = 0;
                std::uint64_t written = 0;
                for (;;) {
                    const int rb = archive_read_data_block(a, &buf, &len, &offset);
                    if (rb == ARCHIVE_EOF) break;
                    if (rb != ARCHIVE_OK && rb != ARCHIVE_WARN)
                        return fail(path, archive_error_string(a) ? archive_error_string(a) : "unreadable entry");
                    if (offset < 0 || static_cast<std::uint64_t>(offset) + len > static_cast<std::uint64_t>(size))
                        return fail(path, "the entry holds more data than it declares");
                    const char* p = static_cast<const char*>(buf);
                    std::size_t left = len;
                    off_t at = offset;
                    while (left > 0) {
                        // pwrite may take less than asked, so pointer, rest and offset advance
                        // together. Blocks carry their own offsets, which lets a sparse file skip
                        // its holes.
                        const ssize_t w = ::pwrite(out.fd, p, left, at);
                        if (w < 0) {
                            if (errno == EINTR) continue;
                            return fail(path, std::strerror(errno));
                        }
                        p += w;
                        left -= static_cast<std::size_t>(w);
                        at += w;
                    }
                    written = std::max<std::uint64_t>(written, static_cast<std::uint64_t>(at));
                }
                // Gives the file its declared length even when it ends in a hole. The umask does
                // not apply to fchmod, so the mode is set exactly.
                if (::ftruncate(out.fd, size) != 0 || ::fchmod(out.fd, mode) != 0) return fail(path, std::strerror(errno));
                // The time goes last because writing and truncating change it. UTIME_OMIT leaves
                // the access time alone.
                const timespec times[2] = {{0, UTIME_OMIT}, mtime};
                ::futimens(out.fd, times);
                break;
            }
            case AE_IFLNK: {
                const char* t = archive_entry_symlink(entry);
                const std::string target = t ? t : "";
                if (!link_target_inside(target, parts.size() - 1))
                    return fail(path, "the link points outside the package folder");
                if (::symlinkat(target.c_str(), parent.fd, leaf.c_str()) != 0) return fail(path, std::strerror(errno));
                const timespec times[2] = {{0, UTIME_OMIT}, mtime};
                ::utimensat(parent.fd, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
                break;
            }
            default:
                return fail(path, "entries of this kind are not allowed in an update package");
            }
        }
        if (!top) return std::string("the update package is empty");
        // Folders get their own modes and times last, deepest first, so that a read-only
        // folder does not stop its own entries from being written.
        for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
            // The list is in archive order and is read backwards, so a folder listed before its
            // subfolders gets its mode after them. Errors are passed over here, as only modes or
            // times would differ.
            Fd parent(open_parent(it->parts, it->parts.size() - 1));
            if (parent.fd < 0) continue;
            ::fchmodat(parent.fd, it->parts.back().c_str(), it->mode, 0);
            const timespec times[2] = {{0, UTIME_OMIT}, it->mtime};
            ::utimensat(parent.fd, it->parts.back().c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
        // Comes after the loop, since a mode without search permission could stop open_parent from
        // reaching the folders.
        if (root_mode_) ::fchmod(root_, *root_mode_);
        return std::nullopt;
    }

private:
    int root_;
    std::string name_;
    std::vector<DirTimes> dirs_;
    // Unset when the archive has no entry for its top-level folder; the target then keeps the mode
    // it had.
    std::optional<mode_t> root_mode_;
};

}  // namespace

std::optional<std::string> unpack_tar_gz(std::string_view package, int target_fd, const std::string& target_name,
                                         const Limits& limits) {
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
    if (!a) return std::string("out of memory");
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    // libarchive reads from this memory without copying it, so package must stay valid until run
    // returns.
    if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK)
        return std::string(archive_error_string(a.get()) ? archive_error_string(a.get()) : "unreadable archive");
    Unpacker u(target_fd, target_name);
    return u.run(a.get(), limits);
}

}  // namespace zo_vank_core::unpack
