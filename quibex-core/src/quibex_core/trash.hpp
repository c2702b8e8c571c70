#pragma once

// The user's Trash (the freedesktop.org trash): clean-up moves files there instead of
// deleting them, so that any of them can be put back. A file goes to the home trash
// ($XDG_DATA_HOME/Trash, by default ~/.local/share/Trash) when it lies on the same disk, else
// to its disk's own trash at the disk's top folder (".Trash/$UID" when the administrator made
// one, else ".Trash-$UID"). The file is only ever renamed, never copied: a file that cannot be
// renamed into a trash stays where it is and the answer says why. Each trashed file gets an
// info file holding its original path and the time it was trashed.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quibex_core::trash {

struct Moved {
    std::filesystem::path trashed;  // the file inside the trash's "files" folder
    std::filesystem::path info;     // its ".trashinfo" file
};

struct Outcome {
    std::optional<Moved> moved;
    std::string error;  // why the file stayed in place
    explicit operator bool() const { return moved.has_value(); }
};

// Moves one file (never a folder) into the trash. `recheck`, when given, is asked at the last
// moment before the rename: a reason it gives keeps the file in place with that reason.
Outcome move_to_trash(const std::filesystem::path& file,
                      const std::function<std::optional<std::string>()>& recheck = {});

// Info files left by a clean-up stopped between writing an entry's info file and moving its
// file (a kill): entries of the trashes that `folder`'s files go to whose file is not in the
// trash but still in place inside `folder`, untouched for `older_than` and not held by a move
// under way. They are removed; the count of them is returned.
std::size_t remove_stale_infos(const std::filesystem::path& folder,
                               std::chrono::seconds older_than = std::chrono::seconds(10));
// The home trash folder as the environment names it; none without a home folder.
std::optional<std::filesystem::path> home_trash();

// The path text as the info file's "Path=" holds it: every byte but letters, digits, "-", ".",
// "_", "~" and "/" written as %XX.
std::string encode_path(const std::string& path);

}  // namespace quibex_core::trash
