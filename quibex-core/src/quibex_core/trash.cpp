#include "quibex_core/trash.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ctime>
#include <system_error>
#include <vector>

#include "quibex_core/regular_file.hpp"

namespace quibex_core::trash {

namespace fs = std::filesystem;

namespace {

std::string os_text(int err) { return std::error_code(err, std::system_category()).message(); }

bool lstat_of(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

// The device the folder would be made on: that of the nearest part of it that exists.
std::optional<dev_t> device_for(const fs::path& folder) {
    for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) return st.st_dev;
        if (p == p.root_path()) break;
    }
    return std::nullopt;
}

// Makes `folder` and any missing parent, each new one readable by the user alone.
std::optional<std::string> make_private_folders(const fs::path& folder) {
    fs::path built;
    for (const auto& part : folder) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return "cannot create " + built.string() + ": " + os_text(errno);
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return folder.string() + " is not a folder";
    return std::nullopt;
}

// The top folder of the disk that holds `folder`: the highest folder above it on the same device.
fs::path disk_top(const fs::path& folder, dev_t dev) {
    fs::path top = folder;
    for (fs::path p = folder.parent_path(); !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || st.st_dev != dev) break;
        top = p;
        if (p == p.root_path()) break;
    }
    return top;
}

// The trash of a disk that is not the home's: ".Trash/$UID" when ".Trash" is a real folder with
// the sticky bit (made by the administrator), else ".Trash-$UID", made when missing. Either must
// be a real folder owned by the user.
std::optional<fs::path> disk_trash(const fs::path& top, std::string& why) {
    const std::string uid = std::to_string(::getuid());
    struct stat st {};
    const fs::path shared = top / ".Trash";
    if (lstat_of(shared, st) && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
        const fs::path mine = shared / uid;
        if (::mkdir(mine.c_str(), 0700) == 0 || errno == EEXIST) {
            struct stat m {};
            if (lstat_of(mine, m) && S_ISDIR(m.st_mode) && m.st_uid == ::getuid()) return mine;
        }
    }
    const fs::path own = top / (".Trash-" + uid);
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "the disk's trash " + own.string() + " cannot be created: " + os_text(errno);
        return std::nullopt;
    }
    if (!lstat_of(own, st) || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        why = "the disk's trash " + own.string() + " is not a folder of this user";
        return std::nullopt;
    }
    return own;
}

std::string deletion_date() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// "take.wav", "take.2.wav", "take.3.wav" …
std::string numbered(const std::string& name, unsigned n) {
    if (n < 2) return name;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name + "." + std::to_string(n);
    return name.substr(0, dot) + "." + std::to_string(n) + name.substr(dot);
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the flag: the name was reserved by the info file, and checked free.
    struct stat st {};
    if (lstat_of(to, st)) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from.c_str(), to.c_str());
}

}  // namespace

std::string encode_path(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::optional<fs::path> home_trash() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data && fs::path(data).is_absolute()) return fs::path(data) / "Trash";
    const char* home = std::getenv("HOME");
    if (home && *home && fs::path(home).is_absolute()) return fs::path(home) / ".local" / "share" / "Trash";
    return std::nullopt;
}

Outcome move_to_trash(const fs::path& given, const std::function<std::optional<std::string>()>& recheck) {
    Outcome out;
    std::error_code ec;
    fs::path file = fs::absolute(given, ec).lexically_normal();
    if (ec || !file.has_filename()) {
        out.error = "not a file";
        return out;
    }
    // The folder resolved on disk, the file's own name kept (a link is trashed, not its target).
    const fs::path folder = fs::canonical(file.parent_path(), ec);
    if (ec) {
        out.error = ec.message();
        return out;
    }
    file = folder / file.filename();
    struct stat st {};
    if (!lstat_of(file, st)) {
        out.error = os_text(errno);
        return out;
    }
    if (S_ISDIR(st.st_mode)) {
        out.error = "it is a folder";
        return out;
    }

    // Which trash: the home's on the same disk, else the disk's own.
    fs::path trash;
    std::string info_path;  // the original path as the info file holds it
    const auto home = home_trash();
    const auto home_dev = home ? device_for(*home) : std::nullopt;
    if (home && home_dev && *home_dev == st.st_dev) {
        trash = *home;
        info_path = file.native();
    } else {
        const fs::path top = disk_top(folder, st.st_dev);
        std::string why;
        auto own = disk_trash(top, why);
        if (!own) {
            out.error = why;
            return out;
        }
        trash = *own;
        // Relative to the disk's top, so the disk can be mounted elsewhere and still restored.
        info_path = file.lexically_relative(top).native();
        if (info_path.empty() || info_path.starts_with("..")) info_path = file.native();
    }
    const fs::path files = trash / "files";
    const fs::path infos = trash / "info";
    for (const auto& f : {files, infos})
        if (auto e = make_private_folders(f)) {
            out.error = "the Trash cannot be used: " + *e;
            return out;
        }

    // The name is reserved by creating its info file first.
    const std::string name = file.filename().native();
    fs::path info, target;
    regular_file::Fd fd;
    for (unsigned n = 1; n < 10000 && !fd; ++n) {
        const std::string candidate = numbered(name, n);
        info = infos / (candidate + ".trashinfo");
        target = files / candidate;
        fd = regular_file::Fd(::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno != EEXIST) {
                out.error = "cannot write " + info.string() + ": " + os_text(errno);
                return out;
            }
            continue;
        }
        struct stat taken {};
        if (lstat_of(target, taken)) {
            fd.reset();
            ::unlink(info.c_str());
        }
    }
    if (!fd) {
        out.error = "no free name in the Trash";
        return out;
    }
    // The info file is held locked while the file is moved: a sweep never takes it for one
    // left by a clean-up that was killed before its move.
    (void)::flock(fd.get(), LOCK_EX);
    const std::string text = "[Trash Info]\nPath=" + encode_path(info_path) + "\nDeletionDate=" + deletion_date() + "\n";
    const bool written = write_all(fd.get(), text) && ::fsync(fd.get()) == 0;
    const int write_errno = errno;
    auto give_up = [&](std::string why) {
        ::unlink(info.c_str());
        fd.reset();
        out.error = std::move(why);
        return out;
    };
    if (!written) return give_up("cannot write " + info.string() + ": " + os_text(write_errno));
    if (recheck)
        if (auto why = recheck()) return give_up(*why);
    if (rename_no_replace(file, target) != 0) {
        const int e = errno;
        return give_up(e == EXDEV ? "it cannot be moved to the Trash on its disk" : "cannot move it to the Trash: " + os_text(e));
    }
    fd.reset();
    out.moved = Moved{target, info};
    return out;
}

namespace {

std::string decode_path(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const std::string hex = text.substr(i + 1, 2);
            char* end = nullptr;
            const long v = std::strtol(hex.c_str(), &end, 16);
            if (end == hex.c_str() + 2) {
                out.push_back(static_cast<char>(v));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace

std::size_t remove_stale_infos(const fs::path& folder, std::chrono::seconds older_than) {
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return 0;
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return 0;
    // The trashes a file of the folder goes to: the home's on the same disk, else the disk's.
    std::vector<std::pair<fs::path, fs::path>> trashes;  // trash, the top its relative paths start at
    const auto home = home_trash();
    const auto home_dev = home ? device_for(*home) : std::nullopt;
    const fs::path top = disk_top(root, st.st_dev);
    if (home && home_dev && *home_dev == st.st_dev) trashes.emplace_back(*home, fs::path("/"));
    for (const fs::path& t : {top / ".Trash" / std::to_string(::getuid()), top / (".Trash-" + std::to_string(::getuid()))})
        if (struct stat ts {}; lstat_of(t, ts) && S_ISDIR(ts.st_mode) && ts.st_uid == ::getuid()) trashes.emplace_back(t, top);
    const auto now = std::chrono::system_clock::now();
    std::size_t removed = 0;
    for (const auto& [trash, base] : trashes) {
        const fs::path infos = trash / "info";
        for (auto it = fs::directory_iterator(infos, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path info = it->path();
            if (info.extension() != ".trashinfo") continue;
            struct stat is {};
            if (!lstat_of(info, is) || !S_ISREG(is.st_mode)) continue;
            // Its file is in the trash: a whole entry.
            struct stat fs_ {};
            if (lstat_of(trash / "files" / info.stem(), fs_)) continue;
            const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(is.st_mtim.tv_sec));
            if (now - changed < older_than) continue;
            std::string path_line;
            {
                std::ifstream in(info, std::ios::binary);
                for (std::string line; std::getline(in, line);)
                    if (line.starts_with("Path=")) path_line = line.substr(5);
            }
            if (path_line.empty()) continue;
            fs::path named(decode_path(path_line));
            if (named.is_relative()) named = base / named;
            named = named.lexically_normal();
            // Only an entry for a file of this folder that is still in place: the clean-up that
            // wrote it was stopped before it moved the file.
            const auto rel = named.lexically_relative(root);
            if (rel.empty() || *rel.begin() == "..") continue;
            struct stat ns {};
            if (!lstat_of(named, ns)) continue;
            regular_file::Fd held(::open(info.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!held || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a move under way
            if (::unlink(info.c_str()) == 0) ++removed;
        }
        ec.clear();
    }
    return removed;
}

}  // namespace quibex_core::trash
