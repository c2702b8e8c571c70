#pragma once

// Which file a path names. Two paths name the same file when they reach the same file on disk
// (device and inode, links followed), however they are spelt: "./", "..", doubled separators,
// a linked folder or a second name of the file (a hard link). Only for a file that does not
// exist does the text decide, in its normal form. Nothing that keeps, moves or deletes media
// may decide "same file" from the texts alone.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <string>

namespace quibex_core::file_identity {

namespace fs = std::filesystem;

struct FileIdentity {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // A file that does not exist: its lexically normal absolute path.
    std::string missing;

    auto operator<=>(const FileIdentity&) const = default;
};

// The file `path` names now (a stat, links followed); a path that reaches no file is known by
// its lexically normal absolute text.
FileIdentity identify(const fs::path& path);

// True when both paths reach the same file (or, neither existing, have the same normal form).
bool same_file(const fs::path& a, const fs::path& b);

// Absolute (taken against the working folder), with no "." or ".." step and no doubled or
// trailing separator. Touches no file: for a file that does not exist this form is its identity.
fs::path lexically_normal_path(const fs::path& path);

// The form in which a path is stored when a slot or a track is given one: the lexically normal
// form, unless a ".." in the path steps back out of a linked folder (so the text form would name
// another file than the path does); then the part before the last ".." is resolved on disk.
// Only a path with a ".." step is looked at on disk.
fs::path normal_path(const fs::path& path);

}  // namespace quibex_core::file_identity
