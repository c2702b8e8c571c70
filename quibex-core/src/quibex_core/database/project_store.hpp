#pragma once

// What the corruption recovery carries from the damaged file into the new one: each project
// as read, written back under its new id without looking inside.

#include <cstdint>
#include <optional>

#include "quibex_core/database/app_database.hpp"

namespace quibex_core::database {

struct ProjectSnapshot {};

std::optional<ProjectSnapshot> read_project_snapshot(AppDatabase& db, std::int64_t project_id);
Status write_project_snapshot(AppDatabase& db, std::int64_t project_id, const ProjectSnapshot& snapshot);

}  // namespace quibex_core::database
