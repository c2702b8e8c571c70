#pragma once

// The projects dialog's way out of a damaged database file: the repair, which rebuilds the file
// from what can still be read, and the recovery after a failed save.

#include <functional>
#include <string>
#include <vector>

#include "velko_quibex/commands/command_base.hpp"

namespace velko_quibex::commands {

struct RepairResult {
    std::vector<std::string> restored;  // names of the projects written into the fresh file
    SessionInfo session;
};

// Rebuilds the database file: every project that can still be read (row by row) and the
// open project as it is in memory, unsaved edits included, go into a fresh database; the
// damaged file is kept beside it with the extension "db.bak". The open project stays open
// under its new id. Refused while a recording runs.
Outcome<RepairResult> repair_database(const StateHandle& h);
// Tests: called, without the lock, before a repair or a recovery reads the old file.
void set_repair_rebuild_hook(std::function<void()> hook);

// The recovery after a failed save: reopens the database file with the open's own recovery
// and writes the open project and the settings from memory into it. Answers the outcome
// message; clears the pending save notice only on success.
Outcome<std::string> recover_database(const StateHandle& h);

void register_database_repair_commands(Registry& registry, const StateHandle& handle);

}  // namespace velko_quibex::commands
