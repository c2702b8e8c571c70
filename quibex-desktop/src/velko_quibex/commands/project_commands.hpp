#pragma once

// The projects dialog's commands: the list of projects, creating, renaming and deleting one
// (opening one is switch_project; the repair and the recovery of the database file are in
// database_repair_commands.hpp); and the saving and closing of the open session.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "velko_quibex/commands/command_base.hpp"

namespace velko_quibex::commands {

// The name with leading and trailing white space (every Unicode White_Space character) removed.
std::string trim_project_name(std::string_view name);

// What a project command says when the database refuses to store a project under `name`: a
// name another project has ("A project named “Show” already exists"), a damaged file (the
// repair is the way out), a full disk or a file that cannot be written. Never the database's
// own text: anything else is the program's general refusal. `message`: the database's text, read
// only for the damage it may name.
std::string project_store_refusal(int code, int system_errno, std::string_view name, std::string_view message = {});

// Creates a project under the trimmed name and opens it. "Project name cannot be empty" for a
// blank name; project_store_refusal's text when the database refuses (a name another project
// has). When the switch is refused (a recording runs) the new project exists and the open one
// stays open.
Outcome<SessionInfo> create_project(const StateHandle& h, const Services& sv, const std::string& name);

// Renames a project; the open project's name in the show state follows. The session is not
// saved and last_modified stays; an id that no longer exists changes nothing.
Outcome<SessionInfo> rename_project(const StateHandle& h, std::int64_t project_id, const std::string& name);

// ---- the list, deletion and saving -----------------------------------------------------------
struct ProjectEntry {
    std::int64_t id = 0;
    std::size_t slot = 0;
    std::string project_ref;
    std::string name;
    std::uint64_t asset_file_count = 0;
    std::uint64_t asset_bytes = 0;
};
struct DeleteProjectResult {
    SessionInfo session;
    std::uint64_t deleted_files = 0;
    std::uint64_t freed_bytes = 0;
    std::uint64_t kept_shared_files = 0;
};
// What a project command answers when the database reports damage: the way out is the repair.
inline constexpr const char* kCorruptDatabaseText =
    "Database file is corrupted. Use the Repair Database option in the Projects dialog to rebuild it "
    "from the projects that can still be read.";
std::vector<ProjectEntry> list_projects(const StateHandle& h);
Outcome<DeleteProjectResult> delete_project(const StateHandle& h, std::int64_t project_id, bool renumber,
                                            bool delete_media);
void save_session(const StateHandle& h);
void finalize_session(const StateHandle& h, const std::string& reason);
// True when `path` lies inside `root`, both taken canonically, compared case-sensitively.
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& root);

void register_project_commands(Registry& registry, const StateHandle& handle, const Services& services);

}  // namespace velko_quibex::commands
