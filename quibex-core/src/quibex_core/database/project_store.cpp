#include "quibex_core/database/project_store.hpp"

namespace quibex_core::database {

// Until the project load and save exist, nothing is carried over.
std::optional<ProjectSnapshot> read_project_snapshot(AppDatabase&, std::int64_t) { return std::nullopt; }
Status write_project_snapshot(AppDatabase&, std::int64_t, const ProjectSnapshot&) { return Status::success(); }

}  // namespace quibex_core::database
