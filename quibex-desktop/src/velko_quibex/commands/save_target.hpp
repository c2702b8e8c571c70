#pragma once

// Where an export may write. A file the user names for a pack or an audit export must never be
// one the show depends on: the database and its companions ("-wal", "-shm", backups), the
// program's own files beside it and in the data folder (the lock, the page's address, the
// control ports, the folder's mark), or media that a slot, track or stem uses. Files are
// compared as files on disk (device and inode, links followed), never by their path texts; a
// name that does not exist yet is compared by its folder and name.

#include <optional>
#include <string>

#include "velko_quibex/commands/commands.hpp"

namespace velko_quibex::commands {

// The refusal to show when `target` must not be written, or none. Reads the references under
// the state lock and looks at the disk without it.
std::optional<std::string> save_target_refusal(const StateHandle& h, const std::string& target);

}  // namespace velko_quibex::commands
