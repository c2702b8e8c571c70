#include "quibex_core/file_identity.hpp"

#include <sys/stat.h>

#include <system_error>

#include "quibex_core/regular_file.hpp"

namespace quibex_core::file_identity {

namespace {

bool stat_of(const fs::path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

// A look at a path someone named, through the place where a test can hold it as a share that
// stopped answering would.
bool look_at(const fs::path& p, struct stat& st) { return regular_file::stat_path(p, st); }

bool same_stat(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool has_dot_dot(const fs::path& p) {
    for (const auto& part : p)
        if (part == "..") return true;
    return false;
}

}  // namespace

fs::path lexically_normal_path(const fs::path& path) {
    if (path.empty()) return path;
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) abs = path;
    fs::path out = abs.lexically_normal();
    // "/a/b/" keeps an empty last part: the folder is "/a/b".
    if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return out;
}

FileIdentity identify(const fs::path& path) {
    FileIdentity id;
    struct stat st {};
    if (!path.empty() && stat_of(path, st)) {
        id.exists = true;
        id.device = static_cast<std::uint64_t>(st.st_dev);
        id.inode = static_cast<std::uint64_t>(st.st_ino);
        return id;
    }
    id.missing = lexically_normal_path(path).native();
    return id;
}

bool same_file(const fs::path& a, const fs::path& b) { return identify(a) == identify(b); }

fs::path normal_path(const fs::path& path) {
    const fs::path lexical = lexically_normal_path(path);
    // ".", doubled and trailing separators never change which file a path reaches; only ".."
    // after a linked folder does.
    if (path.empty() || !has_dot_dot(path)) return lexical;
    struct stat real {}, text {};
    if (!look_at(path, real)) return lexical;  // nothing there: the text is all there is
    if (look_at(lexical, text) && same_stat(real, text)) return lexical;
    // The folder before the last ".." resolved on disk, the rest kept as written.
    std::error_code ec;
    const fs::path abs = fs::absolute(path, ec);
    fs::path head, tail;
    bool past_last = false;
    std::size_t last = 0, i = 0;
    for (const auto& part : abs) {
        if (part == "..") last = i;
        ++i;
    }
    i = 0;
    for (const auto& part : abs) {
        if (past_last) tail /= part;
        else head /= part;
        if (i == last) past_last = true;
        ++i;
    }
    fs::path resolved = fs::canonical(head, ec);
    if (!ec) {
        resolved = lexically_normal_path(resolved / tail);
        if (look_at(resolved, text) && same_stat(real, text)) return resolved;
    }
    resolved = fs::canonical(path, ec);
    return ec ? lexical : resolved;
}

}  // namespace quibex_core::file_identity
