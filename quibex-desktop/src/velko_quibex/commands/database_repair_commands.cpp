#include "velko_quibex/commands/database_repair_commands.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include <sqlite3.h>
#include <sys/statvfs.h>

#include "quibex_core/database/app_database.hpp"
#include "quibex_core/database/settled_copies.hpp"
#include "quibex_core/database/show_file.hpp"
#include "quibex_core/state/project_read.hpp"

#include "velko_quibex/commands/arguments.hpp"
#include "velko_quibex/commands/project_commands.hpp"

namespace velko_quibex::commands {

using quibex_json::Value;
using namespace arguments;

namespace {

namespace fs = std::filesystem;
using quibex_core::database::AppDatabase;

// The path of the session's database file; none for a database held in memory.
std::optional<fs::path> database_file(AppState& s) {
    const std::string name = s.db.connection().filename();
    if (name.empty()) return std::nullopt;
    return fs::path(name);
}

fs::path with_suffix(const fs::path& p, const char* suffix) {
    fs::path out = p;
    out += suffix;
    return out;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

void remove_database_files(const fs::path& p) {
    remove_quietly(p);
    remove_quietly(AppDatabase::wal_path(p));
    remove_quietly(AppDatabase::shm_path(p));
}

// Moves the file aside: a rename, retried for a second while something holds the file, then
// a copy and a removal.
bool move_aside(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    for (int i = 0; i < 20; ++i) {
        fs::rename(from, to, ec);
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    fs::remove(from, ec);
    return !ec;
}

// Puts `replacement` into the state; the database it held is closed on return, which
// releases its file.
void replace_database(AppState& s, AppDatabase replacement) {
    AppDatabase old = std::move(s.db);
    s.db = std::move(replacement);
}

const char* kRepairRefusedWhileRecording = "Cannot repair the database while a recording is running";
const char* kRepairAlreadyRunning =
    "A repair of the database is already running. Wait for it to finish; its answer says how it went.";

// One repair or recovery at a time: each builds its new file at the same temporary name beside
// the database and swaps files under it, so a second one running meanwhile would take a
// half-built file for the show or back up one that is being replaced. One program works on a
// data folder, so one gate for the process is enough.
std::mutex g_repair_gate;

std::string kb_text(std::uintmax_t bytes) { return std::to_string((bytes + 1023) / 1024) + " KB"; }

// The free space of the disk that holds `file`; none when it cannot be told.
std::optional<std::uintmax_t> free_space_at(const fs::path& file) {
    struct statvfs st {};
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uintmax_t>(st.f_bavail) * st.f_frsize;
}

std::uintmax_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// The room a repair takes beside the database: a whole backup and a new file of at most the
// same size, with some slack for their logs.
std::uintmax_t repair_needs(const fs::path& file) {
    const std::uintmax_t show = size_or_zero(file) + size_or_zero(AppDatabase::wal_path(file));
    return 2 * show + 256 * 1024;
}

std::string no_room(const fs::path& file) {
    std::string text = "Not enough free space on the disk to repair the database: the repair writes a backup and a new "
                       "file beside " + file.string() + " (about " + kb_text(repair_needs(file)) + ")";
    if (auto free = free_space_at(file)) text += ", and the disk has " + kb_text(*free) + " free";
    return text + ". The database is left as it was. Free some space on the disk and try again.";
}

// The refusal of a write that failed: a full disk is named as the cause.
std::string write_failed(const fs::path& file, const std::string& what, int code, int system_errno) {
    if (quibex_core::database::is_disk_full(code, system_errno)) return no_room(file);
    return what;
}

// A write the new file refused for want of room or for a fault of the disk: the new file would
// be short of what it was to hold, so the repair fails. A record the new file refuses by its
// own rules (a project whose data no file takes) is left out, as before.
bool storage_failure(const quibex_core::database::DbError& e) {
    switch (e.code & 0xff) {
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY:
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
        case SQLITE_PERM:
            return true;
        default:
            return quibex_core::database::is_disk_full(e.code, e.system_errno);
    }
}

std::string backup_refused(const fs::path& file) {
    return "Could not back up the corrupt database at " + file.string() + ". The file may be locked by another program.";
}

// Why a backup was not made: SQLite's result code and the system's error number behind it.
struct BackupFailure {
    int code = 0;
    int system_errno = 0;
};

// A complete copy of the database at `bak`, as the state's connection sees it, log included:
// SQLite's backup of every page; where that cannot read the file, the log is folded into the
// file (the state's connection is the only one open on it then) and the file copied. The copy
// is written under a temporary name beside `bak` and takes its name only when whole, so that
// no backup name ever holds part of a show. The file itself is left as it is. On failure
// nothing is left at `bak` or beside it, and the cause is given.
std::optional<BackupFailure> back_up_whole(AppDatabase& db, const fs::path& bak) {
    const fs::path part = with_suffix(bak, ".part");
    auto clear = [&] {
        remove_database_files(part);
        remove_quietly(with_suffix(part, "-journal"));
    };
    clear();
    BackupFailure why;
    sqlite3* dest = nullptr;
    bool copied = false;
    if (sqlite3_open_v2(part.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK) {
        if (sqlite3_backup* b = sqlite3_backup_init(dest, "main", db.connection().handle(), "main")) {
            const int rc = sqlite3_backup_step(b, -1);
            const int finished = sqlite3_backup_finish(b);
            copied = finished == SQLITE_OK && rc == SQLITE_DONE;
            if (!copied) why = {sqlite3_extended_errcode(dest), sqlite3_system_errno(dest)};
        } else {
            why = {sqlite3_extended_errcode(dest), sqlite3_system_errno(dest)};
        }
    } else if (dest) {
        why = {sqlite3_extended_errcode(dest), sqlite3_system_errno(dest)};
    }
    sqlite3_close(dest);
    if (copied && size_or_zero(part) > 0 && !fs::exists(with_suffix(part, "-journal"))) {
        std::error_code ec;
        fs::rename(part, bak, ec);
        if (!ec) return std::nullopt;
    }
    clear();
    if (quibex_core::database::is_disk_full(why.code, why.system_errno)) return why;
    std::cerr << "[quibex] the repair's backup could not read every page; copying the file after a checkpoint\n";
    int log = -1, folded = -1;
    if (sqlite3_wal_checkpoint_v2(db.connection().handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, &log, &folded) != SQLITE_OK) {
        clear();
        return BackupFailure{sqlite3_extended_errcode(db.connection().handle()),
                             sqlite3_system_errno(db.connection().handle())};
    }
    // The file's bytes through the connection's own handle: a plain descriptor of the file,
    // closed again, would release the locks this process's connections hold on it.
    const std::string bytes = quibex_core::database::database_bytes(db.connection(), false);
    if (bytes.empty()) return BackupFailure{};
    errno = 0;
    bool written = false;
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        written = static_cast<bool>(out);
    }
    const int write_errno = errno;
    if (written) {
        std::error_code ec;
        fs::rename(part, bak, ec);
        if (!ec) return std::nullopt;
    }
    clear();
    return BackupFailure{SQLITE_IOERR_WRITE, write_errno};
}

std::string backup_refusal(const fs::path& file, const BackupFailure& why) {
    return write_failed(file, backup_refused(file), why.code, why.system_errno);
}

// The leftovers a repair that ended half-way may leave beside `file`: its new file under the
// temporary name, and a backup not yet whole.
void remove_repair_leftovers_at(const fs::path& file) {
    remove_database_files(with_suffix(file, ".tmp"));
    remove_quietly(with_suffix(file, ".tmp-journal"));
    std::error_code ec;
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const std::string backup_prefix = file.filename().string() + ".bak.";
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(backup_prefix)) continue;
        if (name.ends_with(".part") || name.ends_with(".part-journal") || name.ends_with(".part-wal") ||
            name.ends_with(".part-shm"))
            remove_quietly(it->path());
    }
}

using quibex_core::database::SalvagedProject;

// A project written into the new file, and its id there.
struct Written {
    const SalvagedProject* project = nullptr;
    std::int64_t id = 0;
};

// Every project written into the new file that holds fewer slots there than in the old file:
// the slots the old file held for it, and those of its rows in the new file that hold a row read
// from the old one, counted in the new file (a slot whose row could not be read is written
// blank, or not at all past the last one read). The open project is written from memory and
// loses nothing.
std::vector<SlotLoss> slot_losses(AppDatabase& fresh, const std::vector<Written>& written, const std::string& open_name) {
    std::vector<SlotLoss> out;
    for (const auto& [p, id] : written) {
        if (p->name == open_name) continue;
        std::size_t kept = 0;
        try {
            auto q = fresh.connection().prepare("SELECT slot FROM buttons WHERE project_id = ?1");
            q.bind(1, id);
            while (q.step())
                if (auto slot = q.get_i64(0); slot && std::binary_search(p->read_slots.begin(), p->read_slots.end(), *slot))
                    ++kept;
        } catch (const std::exception&) {
        }
        if (kept < p->listed_slots) out.push_back({p->name, p->listed_slots, kept});
    }
    return out;
}

}  // namespace

namespace {

// A project rebuilt into a new file from memory: the state holds only the newest entries of
// its audit log, and the old file the whole log; the file's log is kept, with the entries that
// memory holds past its end (the file may have lost its newest rows).
void take_open_record(quibex_core::button::SessionData& stored, const quibex_core::button::SessionData& open) {
    std::vector<quibex_core::audit::AuditLogEntry> log = std::move(stored.playback_audit_log);
    const auto& tail = open.playback_audit_log;
    std::size_t from = 0;
    if (!log.empty())
        for (std::size_t i = tail.size(); i-- > 0;)
            if (tail[i] == log.back()) {
                from = i + 1;
                break;
            }
    log.insert(log.end(), tail.begin() + static_cast<std::ptrdiff_t>(from), tail.end());
    stored = open;
    stored.playback_audit_log = std::move(log);
}

// The open project when the file holds none of its name: written from memory.
SalvagedProject open_project(const std::string& name, const quibex_core::button::SessionData& record) {
    SalvagedProject p;
    p.name = name;
    p.record = record;
    return p;
}

std::mutex g_rebuild_hook_mutex;
std::function<void()> g_rebuild_hook;

void run_rebuild_hook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_rebuild_hook_mutex);
        hook = g_rebuild_hook;
    }
    if (hook) hook();
}

Outcome<RepairResult> repair_database_in_one_hold(const StateHandle& h, std::optional<std::int64_t>& to_open);

// The whole repair under one hold: the way out when the file keeps changing while it is
// rebuilt beside it, or when it cannot be opened a second time. When the open project could not
// be restored, the first one is opened after the hold.
Outcome<RepairResult> repair_database_locked(const StateHandle& h) {
    std::optional<std::int64_t> to_open;
    auto repaired = repair_database_in_one_hold(h, to_open);
    if (!to_open || !std::holds_alternative<RepairResult>(repaired)) return repaired;
    // The project to open instead is read as every switch reads one: without the lock, which
    // is held only to swap it in. Nothing is saved on the way: memory still holds the project
    // that could not be restored, and it is no part of this one. A switch to another project
    // made meanwhile is left as it is.
    quibex_core::state::read_project_unlocked(
        h,
        [&](AppState& s) -> std::optional<std::int64_t> {
            if (s.project_id != *to_open || s.recording_target_slot) return std::nullopt;
            return *to_open;
        },
        [&](AppState& s, std::optional<quibex_core::state::DetachedProject> project) {
            if (project) (void)s.adopt_project(std::move(*project));
        });
    auto g = h.lock();
    g->pending_save_notice.reset();
    auto& out = std::get<RepairResult>(repaired);
    out.session = state_to_session_info(*g);
    return repaired;
}

Outcome<RepairResult> repair_database_in_one_hold(const StateHandle& h, std::optional<std::int64_t>& to_open) {
    // What is queued for the file reaches it before the file is read and moved aside.
    quibex_core::state::wait_for_saves(h);
    auto g = h.lock();
    AppState& s = *g;
    const auto path = database_file(s);
    if (!path) return Error{"Cannot determine database file path"};
    // The open project is carried over from memory; a recording would write into a slot of it
    // while the file is rebuilt underneath.
    if (s.recording_target_slot) return Error{kRepairRefusedWhileRecording};

    // Snapshot: what the file still holds, read row by row, with the open project taken as it
    // is in memory (never under its old id: ids start afresh in the new file).
    auto projects = AppDatabase::salvage_projects(s.db);
    const auto open_record = s.build_session_data();
    const auto settings = s.build_global_settings();
    bool open_listed = false;
    for (auto& p : projects)
        if (p.name == s.project_name) {
            take_open_record(p.record, open_record);
            open_listed = true;
        }
    if (!open_listed) projects.push_back(open_project(s.project_name, open_record));

    const fs::path tmp = with_suffix(*path, ".tmp");
    const fs::path bak = AppDatabase::unused_backup_path(*path);
    // The backup is a whole copy, log included, made while the file is still the session's;
    // the disk writer's connection is closed first, so the state's is the only one on it.
    s.retire_disk_writer();
    if (auto why = back_up_whole(s.db, bak)) return Error{backup_refusal(*path, *why)};
    // From here the backup holds the show: a step that fails puts it back in place, and the
    // show goes on with it as it was.
    auto put_back = [&](const std::string& why) -> Outcome<RepairResult> {
        { AppDatabase gone = std::move(s.db); }
        remove_database_files(*path);
        std::error_code ec;
        fs::rename(bak, *path, ec);
        remove_database_files(tmp);
        auto back = AppDatabase::open_rebuilt(ec ? bak : *path);
        if (!back.ok()) back = AppDatabase::open_with_recovery(ec ? bak : *path);
        if (back.ok()) s.db = std::move(*back.db);
        return Error{why};
    };
    remove_database_files(tmp);
    auto placeholder = AppDatabase::open_with_recovery(tmp);
    if (!placeholder.ok()) {
        remove_database_files(tmp);
        remove_quietly(bak);
        return Error{placeholder.disk_full() ? no_room(*path) : "Failed to create temporary database: " + placeholder.error};
    }
    // The session's connection closes here, the last one on the file: its log is folded in.
    replace_database(s, std::move(*placeholder.db));

    // The backup holds everything: the file and its side files make way for the fresh one.
    remove_database_files(*path);
    auto fresh = AppDatabase::open_with_recovery(*path);
    if (!fresh.ok()) return put_back(fresh.disk_full() ? no_room(*path) : "Failed to create new database: " + fresh.error);
    replace_database(s, std::move(*fresh.db));
    remove_database_files(tmp);

    RepairResult out;
    std::optional<std::int64_t> open_id;
    std::vector<Written> written;
    for (const auto& p : projects) {
        auto id = s.db.create_project(p.name);
        std::optional<quibex_core::database::DbError> failed;
        if (!id.ok()) failed = id.error();
        else if (const auto saved = s.db.save_project(id.value(), p.record); !saved.ok()) failed = saved.error();
        if (failed) {
            std::cerr << "[quibex] Failed to restore project '" << p.name << "': " << failed->text() << '\n';
            if (!storage_failure(*failed)) continue;
            // The disk took no more: the new file would be short of this project.
            return put_back(write_failed(*path, "Failed to restore project '" + p.name + "': " + failed->text(),
                                         failed->code, failed->system_errno));
        }
        out.restored.push_back(p.name);
        written.push_back({&p, id.value()});
        if (p.name == s.project_name) open_id = id.value();
    }
    if (const auto stored = s.db.save_global_settings(settings); !stored.ok())
        return put_back(write_failed(*path, "Failed to restore the settings: " + stored.error().text(),
                                     stored.error().code, stored.error().system_errno));
    // The next start opens the data folder in use, not the default one.
    (void)s.db.set_app_data_dir(s.data_dir);
    if (s.db.project_count() == 0) (void)s.db.create_project("Default");
    out.slot_losses = slot_losses(s.db, written, s.project_name);

    if (open_id) {
        // The fresh file holds the open project exactly as memory does: it stays open, and
        // nothing that plays is stopped.
        s.project_id = *open_id;
        (void)s.db.set_active_project_id(*open_id);
        s.mark_session_saved();
    } else {
        std::int64_t first = 1;
        auto list = s.db.list_projects();
        if (list.ok() && !list.value().empty()) first = list.value().front().id;
        // The old id means nothing in the fresh file: memory is marked as saved as the first
        // project, so that no save writes it over that one, which is then opened.
        s.project_id = first;
        s.mark_session_saved();
        to_open = first;
    }
    s.pending_save_notice.reset();
    out.session = state_to_session_info(s);
    return out;
}

// What a repair built without the lock: a new file beside the old one holding every project
// the old file still gives, the open project as it was when the repair began.
struct Rebuilt {
    std::vector<std::string> restored;       // in the order they were written
    std::optional<std::int64_t> open_id;     // the open project's id in the new file
    std::vector<SlotLoss> slot_losses;       // projects the old file gave short
    bool old_file_whole = false;             // it passed its integrity check; every row read
    std::optional<std::string> error;
    // The old file could not be read beside the state's connection: the repair is made under
    // one hold instead.
    bool needs_hold = false;
};

Rebuilt rebuild_beside(const fs::path& file, const fs::path& tmp, const std::string& open_name,
                       const quibex_core::button::SessionData& open_record,
                       const quibex_core::global_settings::GlobalSettings& settings, const fs::path& data_dir) {
    Rebuilt out;
    run_rebuild_hook();
    std::vector<quibex_core::database::SalvagedProject> projects;
    {
        auto reader = AppDatabase::open_reader(file);
        if (!reader) {
            out.error = "the database file could not be opened a second time";
            out.needs_hold = true;
            return out;
        }
        projects = AppDatabase::salvage_projects(*reader);
        out.old_file_whole = reader->integrity_ok() &&
                             std::all_of(projects.begin(), projects.end(), [](const quibex_core::database::SalvagedProject& p) {
                                 return p.unreadable_slots == 0 && !p.row_lost;
                             });
    }
    bool open_listed = false;
    for (auto& p : projects)
        if (p.name == open_name) {
            take_open_record(p.record, open_record);
            open_listed = true;
        }
    if (!open_listed) projects.push_back(open_project(open_name, open_record));

    remove_database_files(tmp);
    auto fresh = AppDatabase::open_with_recovery(tmp);
    if (!fresh.ok()) {
        out.error = fresh.disk_full() ? no_room(file) : "Failed to create new database: " + fresh.error;
        return out;
    }
    AppDatabase& db = *fresh.db;
    auto failed = [&](const std::string& what, const quibex_core::database::DbError& e) {
        std::cerr << "[quibex] " << what << ": " << e.text() << '\n';
        out.error = write_failed(file, what + ": " + e.text(), e.code, e.system_errno);
        return out;
    };
    std::vector<Written> written;
    for (const auto& p : projects) {
        // A project the disk does not take fails the repair: the new file would be short of it.
        auto id = db.create_project(p.name);
        if (!id.ok()) {
            if (storage_failure(id.error())) return failed("Failed to restore project '" + p.name + "'", id.error());
            std::cerr << "[quibex] Failed to restore project '" << p.name << "': " << id.error().text() << '\n';
            continue;
        }
        const auto saved = db.save_project(id.value(), p.record);
        if (!saved.ok()) {
            if (storage_failure(saved.error())) return failed("Failed to restore project '" + p.name + "'", saved.error());
            std::cerr << "[quibex] Failed to restore project '" << p.name << "': " << saved.error().text() << '\n';
            continue;
        }
        out.restored.push_back(p.name);
        written.push_back({&p, id.value()});
        if (p.name == open_name) out.open_id = id.value();
    }
    if (const auto stored = db.save_global_settings(settings); !stored.ok())
        return failed("Failed to restore the settings", stored.error());
    if (const auto kept = db.set_app_data_dir(data_dir); !kept.ok())  // the folder in use, for the next start
        return failed("Failed to restore the data folder", kept.error());
    if (db.project_count() == 0) (void)db.create_project("Default");
    out.slot_losses = slot_losses(db, written, open_name);
    // The new file takes its log in now: only the file itself is moved into place, and a log
    // that cannot be folded in for want of room would be lost with what it holds.
    int log = -1, folded = -1;
    sqlite3* handle = db.connection().handle();
    if (sqlite3_wal_checkpoint_v2(handle, "main", SQLITE_CHECKPOINT_TRUNCATE, &log, &folded) != SQLITE_OK) {
        out.error = write_failed(file, std::string("Failed to write the new database: ") + sqlite3_errmsg(handle),
                                 sqlite3_extended_errcode(handle), sqlite3_system_errno(handle));
        return out;
    }
    return out;  // the new file is closed here, its log folded into it
}

}  // namespace

std::string repaired_message(const RepairResult& r) {
    const std::size_t n = r.restored.size();
    const std::string projects = std::to_string(n) + (n == 1 ? " project" : " projects");
    if (r.nothing_to_repair && r.slot_losses.empty())
        return "Nothing needed repair: no damage was found in the database (" + projects + " checked).";
    std::string text = "Database repaired. " + projects + " restored.";
    if (r.slot_losses.empty()) return text;
    text += " Slots lost:";
    for (std::size_t i = 0; i < r.slot_losses.size(); ++i) {
        const auto& l = r.slot_losses[i];
        text += (i ? "; \u201c" : " \u201c") + l.project + "\u201d " + std::to_string(l.before - l.after) + " of " +
                std::to_string(l.before) + " (" + std::to_string(l.before) + " \u2192 " + std::to_string(l.after) + ")";
    }
    return text + ".";
}

void remove_repair_leftovers(const std::filesystem::path& database) { remove_repair_leftovers_at(database); }

void set_repair_rebuild_hook(std::function<void()> hook) {
    std::lock_guard lock(g_rebuild_hook_mutex);
    g_rebuild_hook = std::move(hook);
}

Outcome<RepairResult> repair_database(const StateHandle& h) {
    // The file is read and the new one written without the lock, so stop-all, triggers and
    // the engine pass go on meanwhile; only the swap of the files is made under a hold. When
    // the state wrote to the old file in between (a save, a new project), the rebuild may miss
    // it and is made again; after a few tries the whole repair is made under one hold.
    std::unique_lock gate(g_repair_gate, std::try_to_lock);
    if (!gate.owns_lock()) return Error{kRepairAlreadyRunning};
    {
        // A disk without room for the backup and the new file is named before anything is
        // written: the repair would fail half-way.
        auto g = h.lock();
        const auto path = database_file(*g);
        if (!path) return Error{"Cannot determine database file path"};
        if (auto free = free_space_at(*path); free && *free < repair_needs(*path)) return Error{no_room(*path)};
    }
    constexpr int kTries = 3;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        fs::path file;
        std::int64_t mark = 0;
        std::uint64_t audit_mark = 0;
        std::string open_name;
        quibex_core::button::SessionData open_record;
        quibex_core::global_settings::GlobalSettings settings;
        fs::path data_dir;
        quibex_core::state::AppState::QueuedWrites queued;
        {
            auto g = h.lock();
            AppState& s = *g;
            const auto path = database_file(s);
            if (!path) return Error{"Cannot determine database file path"};
            if (s.recording_target_slot) return Error{kRepairRefusedWhileRecording};
            file = *path;
            mark = s.db_write_mark();
            audit_mark = s.audit_seq();
            open_name = s.project_name;
            open_record = s.build_session_data();
            settings = s.build_global_settings();
            data_dir = s.data_dir;
            queued = s.queued_writes();
        }
        // What is queued for the old file is in it before it is read.
        queued.wait();
        const fs::path tmp = with_suffix(file, ".tmp");
        Rebuilt rebuilt = rebuild_beside(file, tmp, open_name, open_record, settings, data_dir);
        if (rebuilt.error) {
            remove_database_files(tmp);
            remove_quietly(with_suffix(tmp, "-journal"));
            if (rebuilt.needs_hold) break;
            return Error{*rebuilt.error};
        }
        {
            // Audit entries of the open project written meanwhile went to the old file only:
            // the rebuild is made again to take them.
            auto g = h.lock();
            AppState& s = *g;
            if (s.recording_target_slot) {
                remove_database_files(tmp);
                return Error{kRepairRefusedWhileRecording};
            }
            if (s.db_write_mark() != mark || s.audit_seq() != audit_mark || database_file(s) != file ||
                s.project_name != open_name || !rebuilt.open_id) {
                remove_database_files(tmp);
                continue;
            }
            // The backup is a whole copy of the old file, log included, made before anything
            // moves; the disk writer's connection is closed first, so that the state's is the
            // only one on the file, and no connection is left on a file that is replaced.
            s.retire_disk_writer();
            const fs::path bak = AppDatabase::unused_backup_path(file);
            if (auto why = back_up_whole(s.db, bak)) {
                remove_database_files(tmp);
                return Error{backup_refusal(file, *why)};
            }
            // The state's connection, the last one on the old file, folds its log in as it
            // closes; the old log must not outlive it (it would be read into the new file).
            { AppDatabase old = std::move(s.db); }
            remove_quietly(AppDatabase::wal_path(file));
            remove_quietly(AppDatabase::shm_path(file));
            const bool placed = move_aside(tmp, file);
            quibex_core::database::OpenResult opened;
            if (placed) opened = AppDatabase::open_rebuilt(file);
            if (!opened.ok()) {
                // The old file is whole in the backup: it goes back into place under its
                // name (a rename needs no room on the disk) and the show goes on with it.
                std::error_code ec;
                if (placed || !fs::exists(file, ec)) {
                    remove_database_files(file);
                    fs::rename(bak, file, ec);
                    if (ec) fs::copy_file(bak, file, fs::copy_options::overwrite_existing, ec);
                } else {
                    remove_quietly(bak);
                }
                remove_database_files(tmp);
                auto back = AppDatabase::open_with_recovery(file);
                if (!back.ok()) back = AppDatabase::open_with_recovery(tmp);  // a place to stand
                if (back.ok()) s.db = std::move(*back.db);
                if (placed && opened.disk_full()) return Error{no_room(file)};
                return Error{"Failed to create new database: " +
                             (placed ? opened.error : std::string("the new file could not be moved into place"))};
            }
            s.db = std::move(*opened.db);

            // The open project stays open under its new id, as it is in memory now: the save
            // goes through the disk writer, which follows the new file.
            s.project_id = *rebuilt.open_id;
            (void)s.db.set_active_project_id(*rebuilt.open_id);
            s.mark_session_unsaved();
            s.pending_save_notice.reset();
            s.save_session();
            RepairResult out;
            out.restored = std::move(rebuilt.restored);
            out.slot_losses = std::move(rebuilt.slot_losses);
            out.nothing_to_repair = rebuilt.old_file_whole && out.slot_losses.empty();
            out.session = state_to_session_info(s);
            return out;
        }
    }
    return repair_database_locked(h);
}

namespace {

// The whole recovery under one hold: for a file that does not read whole (its rebuild needs
// every connection to it closed) or that the state wrote to while it was checked.
Outcome<std::string> recover_database_locked(const StateHandle& h) {
    // What is queued for the file reaches it before the file is reopened and written here.
    quibex_core::state::wait_for_saves(h);
    auto g = h.lock();
    AppState& s = *g;
    const auto path = database_file(s);
    if (!path) return Error{"database path is not available"};
    const fs::path tmp = with_suffix(*path, ".tmp");
    remove_database_files(tmp);
    auto placeholder = AppDatabase::open_with_recovery(tmp);
    if (!placeholder.ok()) return Error{placeholder.error};
    replace_database(s, std::move(*placeholder.db));
    auto reopened = AppDatabase::open_with_recovery(*path);
    if (!reopened.ok()) return Error{reopened.error};
    replace_database(s, std::move(*reopened.db));
    remove_database_files(tmp);

    const auto record = s.build_session_data();
    const auto settings = s.build_global_settings();
    std::optional<std::int64_t> id;
    auto list = s.db.list_projects();
    if (list.ok())
        for (const auto& p : list.value())
            if (p.name == s.project_name) id = p.id;
    // The project's audit log stays as the file has it (memory holds only its newest entries);
    // a project the file lost gets those.
    const bool listed = id.has_value();
    if (!id) {
        auto created = s.db.create_project(s.project_name);
        if (!created.ok())
            return Error{"Failed to save project after recovery: " +
                         project_store_refusal(created.error().code, created.error().system_errno, s.project_name)};
        id = created.value();
    }
    (void)s.db.set_active_project_id(*id);
    const auto saved = listed ? s.db.save_project_parts(*id, quibex_core::database::ProjectParts::whole(record))
                              : s.db.save_project(*id, record);
    if (!saved.ok())
        return Error{std::string("Failed to save project after recovery: ") +
                     (quibex_core::database::is_disk_full(saved.error().code, saved.error().system_errno)
                          ? "the disk is full."
                          : "the project file could not be written.")};
    const auto stored = s.db.save_global_settings(settings);
    if (!stored.ok()) return Error{"Failed to save global settings after recovery: the project file could not be written."};
    s.project_id = *id;
    s.mark_session_saved();
    s.pending_save_notice.reset();
    return reopened.recovery_notice.value_or("Database repaired successfully.");
}

// The project of this name in the state's database, made when there is none.
Outcome<std::int64_t> project_named(AppState& s, const std::string& name) {
    auto list = s.db.list_projects();
    if (list.ok())
        for (const auto& p : list.value())
            if (p.name == name) return p.id;
    auto created = s.db.create_project(name);
    if (!created.ok()) return Error{project_store_refusal(created.error().code, created.error().system_errno, name)};
    return created.value();
}

// What the disk writer reported for a save, in the recovery's own words.
std::string recovery_save_error(const std::string& notice) {
    constexpr std::string_view project = "Project could not be saved: ";
    constexpr std::string_view settings = "Settings could not be saved: ";
    if (notice.starts_with(settings)) return "Failed to save global settings after recovery: " + notice.substr(settings.size());
    if (notice.starts_with(project)) return "Failed to save project after recovery: " + notice.substr(project.size());
    return "Failed to save project after recovery: " + notice;
}

}  // namespace

Outcome<std::string> recover_database(const StateHandle& h) {
    // Every page of the file is checked on a connection of its own without the lock, so
    // stop-all, triggers and the engine pass go on meanwhile. A file that reads whole is then
    // reopened under a short hold, and the open project and the settings are saved through the
    // disk writer; the answer waits for that save without the lock.
    std::unique_lock gate(g_repair_gate, std::try_to_lock);
    if (!gate.owns_lock()) return Error{kRepairAlreadyRunning};
    fs::path file;
    std::int64_t mark = 0;
    quibex_core::state::AppState::QueuedWrites queued;
    {
        auto g = h.lock();
        const auto path = database_file(*g);
        if (!path) return Error{"database path is not available"};
        file = *path;
        mark = g->db_write_mark();
        queued = g->queued_writes();
    }
    queued.wait();
    run_rebuild_hook();
    bool whole = false;
    if (auto reader = AppDatabase::open_reader(file)) whole = reader->integrity_ok();
    if (!whole) return recover_database_locked(h);
    bool stale = false;
    {
        auto g = h.lock();
        AppState& s = *g;
        // Written meanwhile: the check may not cover what is in the file now.
        stale = s.db_write_mark() != mark || database_file(s) != file;
        if (!stale) {
            // The state's connection is closed and opened anew on the checked file.
            { AppDatabase old = std::move(s.db); }
            auto reopened = AppDatabase::open_rebuilt(file);
            if (!reopened.ok()) {
                auto again = AppDatabase::open_with_recovery(file);
                if (again.ok()) s.db = std::move(*again.db);
                else if (auto hold = AppDatabase::open_with_recovery(with_suffix(file, ".tmp")); hold.ok())
                    s.db = std::move(*hold.db);  // a place to stand
                return Error{reopened.error};
            }
            s.db = std::move(*reopened.db);
            auto id = project_named(s, s.project_name);
            if (auto* e = std::get_if<Error>(&id)) return Error{"Failed to save project after recovery: " + e->text};
            (void)s.db.set_active_project_id(std::get<std::int64_t>(id));
            s.project_id = std::get<std::int64_t>(id);
            // The next save writes whatever the hash says: the file may lack what memory holds.
            s.mark_session_unsaved();
            s.save_session();
        }
    }
    if (stale) return recover_database_locked(h);
    quibex_core::state::wait_for_saves(h);
    auto g = h.lock();
    g->collect_save_reports();
    if (!g->session_stored() && g->pending_save_notice) return Error{recovery_save_error(*g->pending_save_notice)};
    g->pending_save_notice.reset();
    return std::string("Database repaired successfully.");
}

Outcome<std::string> use_newer_copy(const StateHandle& h, const fs::path& chosen) {
    fs::path file;
    bool offered = false;
    {
        auto g = h.lock();
        const auto path = database_file(*g);
        if (!path) return Error{"The show is not kept in a database file"};
        file = *path;
        for (const auto& copy : g->newer_copies) offered = offered || copy == chosen;
    }
    // Only a copy the start offered: no other file is ever put in the database's place.
    if (!offered) return Error{"Not a copy of the show offered at this start: " + quibex_core::database::path_text(chosen)};
    if (auto why = AppDatabase::choose_copy_for_next_start(file, chosen))
        return Error{"The copy could not be chosen: " + *why};
    return "Quibex opens " + quibex_core::database::path_text(chosen) + " at its next start, and keeps " +
           quibex_core::database::path_text(file) +
           " (with every edit made until then) as a backup beside it. Quit Quibex and start it again to go on with the "
           "copy.";
}

Outcome<std::string> dismiss_newer_copy(const StateHandle& h, const fs::path& chosen) {
    auto g = h.lock();
    const auto path = database_file(*g);
    if (!path) return Error{"The show is not kept in a database file"};
    auto& offered = g->newer_copies;
    const auto it = std::find(offered.begin(), offered.end(), chosen);
    if (it == offered.end())
        return Error{"Not a copy of the show offered at this start: " + quibex_core::database::path_text(chosen)};
    // A show saved beside the database is offered at every start until it is dismissed; the
    // file itself stays where it is.
    const std::string name = chosen.filename().string();
    if (name.starts_with("quibex-recovered-"))
        if (auto why = quibex_core::database::settle_copy(*path, chosen))
            return Error{"The copy could not be dismissed: " + *why};
    offered.erase(it);
    return "Quibex no longer offers " + quibex_core::database::path_text(chosen) + "; the file stays where it is.";
}

void register_database_repair_commands(Registry& r, const StateHandle& handle) {
    const StateHandle h = handle;
    auto add = [&r](const char* name, std::function<Result(const Value&)> f) {
        add_checked(r, name, Kind::Blocking, std::move(f));
    };
    add("repair_database", [h](const Value&) -> Result {
        auto o = repair_database(h);
        if (auto* e = std::get_if<Error>(&o)) return *e;
        const auto& r = std::get<RepairResult>(o);
        Value names = Value::array();
        for (const auto& n : r.restored) names.push_back(Value(n));
        Value losses = Value::array();
        for (const auto& l : r.slot_losses) {
            Value e = Value::object();
            e.set("project", Value(l.project));
            e.set("before", Value(static_cast<std::uint64_t>(l.before)));
            e.set("after", Value(static_cast<std::uint64_t>(l.after)));
            losses.push_back(std::move(e));
        }
        Value v = Value::object();
        v.set("restored", names);
        v.set("slot_losses", losses);
        v.set("nothing_to_repair", r.nothing_to_repair);
        v.set("message", Value(repaired_message(r)));
        v.set("session", to_json(r.session));
        return v;
    });
    add("use_newer_copy", [h](const Value& a) -> Result {
        auto o = use_newer_copy(h, fs::path(path_arg(a, "path")));
        if (auto* e = std::get_if<Error>(&o)) return *e;
        return Value(std::get<std::string>(o));
    });
    add("dismiss_newer_copy", [h](const Value& a) -> Result {
        auto o = dismiss_newer_copy(h, fs::path(path_arg(a, "path")));
        if (auto* e = std::get_if<Error>(&o)) return *e;
        return Value(std::get<std::string>(o));
    });
    add("recover_database", [h](const Value&) -> Result {
        auto o = recover_database(h);
        if (auto* e = std::get_if<Error>(&o)) return *e;
        return Value(std::get<std::string>(o));
    });
}

}  // namespace velko_quibex::commands
