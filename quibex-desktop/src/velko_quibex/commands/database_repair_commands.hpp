#pragma once

// The projects dialog's way out of a damaged database file: the repair, which rebuilds the file
// from what can still be read, and the recovery after a failed save.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "velko_quibex/commands/command_base.hpp"

namespace velko_quibex::commands {

// A project whose slot rows the old file no longer gave whole: the slots it listed, and those
// that were read and restored.
struct SlotLoss {
    std::string project;
    std::size_t before = 0;
    std::size_t after = 0;
};

struct RepairResult {
    std::vector<std::string> restored;  // names of the projects written into the fresh file
    std::vector<SlotLoss> slot_losses;  // every project that came back with fewer slots
    SessionInfo session;
    // The old file passed its integrity check and gave every project back whole: the rebuild
    // mended nothing.
    bool nothing_to_repair = false;
};

// The repair's answer for the user: that nothing needed repair, or the projects restored and
// each project that lost slots with how many ("Database repaired. 2 projects restored. Slots
// lost: “A” 2 of 10 (10 → 8).").
std::string repaired_message(const RepairResult& r);

// Rebuilds the database file: every project that can still be read (row by row) and the
// open project as it is in memory, unsaved edits included, go into a fresh database; the
// damaged file is kept beside it under a stamped backup name of its own ("quibex.db.bak.<date_time>"),
// never over an earlier backup. The open project stays open
// under its new id. Refused while a recording runs.
Outcome<RepairResult> repair_database(const StateHandle& h);
// Removes what a repair that ended half-way (a crash, a kill) left beside `database`: its new
// file under the temporary name with its side files, and a backup not yet whole. Called at
// start while the data folder is held, before the database is opened: no repair runs then.
void remove_repair_leftovers(const std::filesystem::path& database);
// Tests: called, without the lock, before a repair or a recovery reads the old file.
void set_repair_rebuild_hook(std::function<void()> hook);

// The recovery after a failed save: reopens the database file with the open's own recovery
// and writes the open project and the settings from memory into it. Answers the outcome
// message; clears the pending save notice only on success.
Outcome<std::string> recover_database(const StateHandle& h);

// A copy of the show that the start found newer than the database (one it offered), chosen
// to go on with: it is put in the database's place at the next start, the database kept as a
// backup first. Answers what will happen; refused for any file the start did not offer.
Outcome<std::string> use_newer_copy(const StateHandle& h, const std::filesystem::path& chosen);

// A copy of the show offered at this start, dismissed: no longer offered at this or (for a
// show saved beside the database) any later start; the file stays as it is. Refused for any
// file the start did not offer.
Outcome<std::string> dismiss_newer_copy(const StateHandle& h, const std::filesystem::path& chosen);

void register_database_repair_commands(Registry& registry, const StateHandle& handle);

}  // namespace velko_quibex::commands
