#include "quibex_core/state/project_read.hpp"

#include <string>

#include "quibex_core/state/diagnostics.hpp"

namespace quibex_core::state {

namespace {

std::optional<DetachedProject> read_project(database::AppDatabase& db, std::int64_t id) {
    auto loaded = db.load_project(id, AppState::kAuditMemory);
    if (!loaded) return std::nullopt;
    DetachedProject project;
    project.id = id;
    project.session = std::move(*loaded);
    project.name = db.get_project_name(id).value_or("Project");
    // The slots' lengths are looked up now, while no lock is held: each lookup looks at its file.
    auto& lengths = project.cached_lengths.emplace();
    for (const auto& b : project.session.buttons)
        if (b.file_path && !lengths.contains(b.file_path->string()))
            if (auto secs = db.get_cached_duration(*b.file_path)) lengths[b.file_path->string()] = *secs;
    return project;
}

}  // namespace

void read_project_unlocked(const StateHandle& handle,
                           const std::function<std::optional<std::int64_t>(AppState&)>& prepare,
                           const std::function<void(AppState&, std::optional<DetachedProject>)>& commit) {
    // The file may change between the read and the swap (a rename, a deletion, an import into
    // the project): the read is then made again. It is never made with the lock held: a
    // database on a share that stopped answering would hold up stop-all and the engine pass
    // for as long. After the tries, or without a second connection, the project counts as not
    // read (the caller's error), and a line says why.
    constexpr int kTries = 8;
    std::optional<std::int64_t> id;
    std::string why;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        std::string file;
        std::int64_t mark = 0;
        std::uint64_t connection = 0;
        AppState::QueuedWrites queued;
        {
            auto g = handle.lock();
            g->follow_show_file();
            id = prepare(*g);
            if (!id) return;
            file = g->db.connection().filename();
            mark = g->db_write_mark();
            connection = g->db.connection().serial();
            queued = g->queued_writes();
        }
        if (file.empty()) {
            // A database held in memory: no file to wait on, read in the one hold.
            auto g = handle.lock();
            id = prepare(*g);
            if (!id) return;
            g->flush_disk_writes();
            commit(*g, read_project(g->db, *id));
            return;
        }
        // What prepare saved goes through the disk writer: in the file before the other
        // connection reads it, waited for without the lock.
        queued.wait();
        std::optional<DetachedProject> project;
        {
            auto reader = database::AppDatabase::open_reader(file);
            if (!reader) {
                why = "no second connection to the database file could be opened";
                break;
            }
            project = read_project(*reader, *id);
        }
        auto g = handle.lock();
        // The show may have moved to a copy of the file meanwhile (its path named another file):
        // what was read is then read again from where the show is now.
        g->follow_show_file();
        if (g->db_write_mark() != mark || g->db.connection().serial() != connection) {
            why = "the database kept changing while it was read";
            continue;
        }
        commit(*g, std::move(project));
        return;
    }
    log_line("[quibex] project " + std::to_string(id.value_or(0)) + " not read: " + why);
    auto g = handle.lock();
    if (!prepare(*g)) return;
    commit(*g, std::nullopt);
}

}  // namespace quibex_core::state
