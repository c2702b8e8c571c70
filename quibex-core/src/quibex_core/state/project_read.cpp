#include "quibex_core/state/project_read.hpp"

#include <string>

namespace quibex_core::state {

namespace {

std::optional<DetachedProject> read_project(database::AppDatabase& db, std::int64_t id) {
    auto loaded = db.load_project(id, AppState::kAuditMemory);
    if (!loaded) return std::nullopt;
    DetachedProject project;
    project.id = id;
    project.session = std::move(*loaded);
    project.name = db.get_project_name(id).value_or("Project");
    return project;
}

}  // namespace

void read_project_unlocked(const StateHandle& handle,
                           const std::function<std::optional<std::int64_t>(AppState&)>& prepare,
                           const std::function<void(AppState&, std::optional<DetachedProject>)>& commit) {
    // The file may change between the read and the swap (a rename, a deletion, an import into
    // the project): the read is then made again, and after a few tries made under the lock.
    constexpr int kTries = 3;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        std::string file;
        std::int64_t mark = 0;
        std::optional<std::int64_t> id;
        AppState::QueuedWrites queued;
        {
            auto g = handle.lock();
            id = prepare(*g);
            if (!id) return;
            file = g->db.connection().filename();
            mark = g->db_write_mark();
            queued = g->queued_writes();
        }
        if (file.empty()) break;
        // What prepare saved goes through the disk writer: in the file before the other
        // connection reads it, waited for without the lock.
        queued.wait();
        std::optional<DetachedProject> project;
        {
            auto reader = database::AppDatabase::open_reader(file);
            if (!reader) break;
            project = read_project(*reader, *id);
        }
        auto g = handle.lock();
        if (g->db_write_mark() != mark) continue;
        commit(*g, std::move(project));
        return;
    }
    auto g = handle.lock();
    const auto id = prepare(*g);
    if (!id) return;
    g->flush_disk_writes();
    commit(*g, read_project(g->db, *id));
}

}  // namespace quibex_core::state
