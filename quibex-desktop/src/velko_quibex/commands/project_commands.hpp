#pragma once

// The projects dialog's own commands: create and rename a project. Opening and deleting are
// switch_project and delete_project; the list is list_projects.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "velko_quibex/commands/commands.hpp"

namespace velko_quibex::commands {

// The name with leading and trailing white space (every Unicode White_Space character) removed.
std::string trim_project_name(std::string_view name);

// Creates a project under the trimmed name and opens it. "Project name cannot be empty" for a
// blank name; the database's own text when it refuses (a name another project has). When the
// switch is refused (a recording runs) the new project exists and the open one stays open.
Outcome<SessionInfo> create_project(const StateHandle& h, const Services& sv, const std::string& name);

// Renames a project; the open project's name in the show state follows. The session is not
// saved and last_modified stays; an id that no longer exists changes nothing.
Outcome<SessionInfo> rename_project(const StateHandle& h, std::int64_t project_id, const std::string& name);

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

void register_project_commands(Registry& registry, const StateHandle& handle, const Services& services);

}  // namespace velko_quibex::commands
