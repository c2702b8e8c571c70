#include "quibex_core/state/project_read.hpp"

#include <string>

namespace quibex_core::state {

namespace {

std::optional<DetachedProject> read_project(database::AppDatabase& db, std::int64_t id) {
    auto loaded = db.load_project(id);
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
        {
            auto g = handle.lock();
            // What prepare saved is in the file when it returns: the other connection reads it.
            id = prepare(*g);
            if (!id) return;
            file = g->db.connection().filename();
            mark = g->db_write_mark();
        }
        if (file.empty()) break;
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
    commit(*g, read_project(g->db, *id));
}

}  // namespace quibex_core::state
