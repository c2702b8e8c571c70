#include "quibex_core/state/disk_writer.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <system_error>
#include <utility>

#include "quibex_core/database/app_database.hpp"
#include "quibex_core/database/audit_store.hpp"
#include "quibex_json/codec.hpp"
#include "quibex_core/regular_file.hpp"
#include "quibex_core/state/diagnostics.hpp"

namespace quibex_core::state {

namespace sqlite = database::sqlite;

namespace {

std::mutex g_hook_mutex;
std::function<void()> g_hook;

void run_hook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_hook;
    }
    if (hook) hook();
}

// How long the writer waits, while it holds writes that failed, before it tries them again
// without being asked.
constexpr std::chrono::seconds kRetryEvery{2};

std::uint64_t page_writes(const sqlite::Connection& conn) {
    int current = 0, highest = 0;
    if (sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 0) != SQLITE_OK) return 0;
    return current < 0 ? 0 : static_cast<std::uint64_t>(current);
}

}  // namespace

namespace {
thread_local std::shared_ptr<SaveTicket> t_save_ticket;
}  // namespace

void SaveTicket::resolve(std::optional<std::string> failure) {
    {
        std::lock_guard lock(m_);
        if (outcome_.state != State::Pending) return;
        outcome_.state = failure ? State::Failed : State::Committed;
        if (failure) outcome_.failure = std::move(*failure);
    }
    done_.notify_all();
}

bool SaveTicket::pending() {
    std::lock_guard lock(m_);
    return outcome_.state == State::Pending;
}

SaveTicket::Outcome SaveTicket::wait_for(std::chrono::milliseconds bound) {
    std::unique_lock lock(m_);
    done_.wait_for(lock, bound, [&] { return outcome_.state != State::Pending; });
    return outcome_;
}

std::shared_ptr<SaveTicket> take_save_ticket() { return std::exchange(t_save_ticket, nullptr); }

void note_save_ticket(std::shared_ptr<SaveTicket> ticket) { t_save_ticket = std::move(ticket); }

void set_disk_writer_hook(std::function<void()> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_hook = std::move(hook);
}

void install_audit_journal(sqlite::Connection& conn) { database::audit_store::ensure(conn); }

std::uint64_t last_audit_journal_seq(sqlite::Connection& conn) { return database::audit_store::last_seq(conn); }

void SaveChanges::include(const SaveChanges& earlier) {
    all = all || earlier.all;
    options = options || earlier.options;
    slot_count = slot_count || earlier.slot_count;
    gangs = gangs || earlier.gangs;
    playlists = playlists || earlier.playlists;
    settings = settings || earlier.settings;
    check_rows = check_rows || earlier.check_rows;
    if (earlier.slots.empty()) return;
    std::vector<std::size_t> both;
    both.reserve(slots.size() + earlier.slots.size());
    std::set_union(slots.begin(), slots.end(), earlier.slots.begin(), earlier.slots.end(), std::back_inserter(both));
    slots = std::move(both);
}

database::ProjectParts project_parts(const SessionSave& save, bool whole) {
    // Only what changed is written; a save whose file copy is not known writes every part.
    const SaveChanges& c = save.changes;
    const bool all = whole || c.all || save.by_name;
    database::ProjectParts parts;
    if ((all || c.options) && save.options) parts.options = save.options.get();
    if (save.slots) {
        const SlotList& slots = *save.slots;
        if (all) {
            for (std::size_t i = 0; i < slots.size(); ++i) parts.slots.emplace_back(i, slots[i].get());
        } else {
            for (std::size_t i : c.slots)
                if (i < slots.size()) parts.slots.emplace_back(i, slots[i].get());
        }
        if (all || c.slot_count) parts.slot_count = slots.size();
    }
    if ((all || c.gangs) && save.gangs) parts.gangs = save.gangs.get();
    if ((all || c.playlists) && save.playlists) parts.playlists = save.playlists.get();
    return parts;
}

button::SessionData SessionSave::session() const {
    button::SessionData s = options ? *options : button::SessionData{};
    if (slots)
        for (const auto& b : *slots) s.buttons.push_back(*b);
    if (gangs) s.gangs = *gangs;
    if (playlists) s.playlists = *playlists;
    return s;
}

DiskWriter::DiskWriter(const std::string& db_file, std::optional<database::FileId> opened)
    : db_(database::AppDatabase::open_companion_writer(db_file)), conn_(db_.connection()) {
    file_ = database::WatchedFile::of(db_file, opened);
    // This connection must write the file the state's connection opened, not one that took its
    // path since.
    if (file_ && database::fate_of(*file_, conn_) != database::FileFate::Same)
        throw sqlite::generic_error("the database file at " + db_file + " changed before its disk writer opened it");
    database::ignore_failure([&] {
        auto q = conn_.prepare("PRAGMA page_size");
        if (q.step()) page_size_ = static_cast<std::uint32_t>(q.get_i64(0).value_or(0));
    });
    // The log is there once a connection has read the file: the one this connection now holds.
    if (file_ && !file_->log) file_->log = database::file_id_of(database::AppDatabase::wal_path(file_->path));
    note_marks();
    thread_ = std::thread([this] { run(); });
}

DiskWriter::~DiskWriter() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void DiskWriter::append_audit(std::int64_t project_id, std::uint64_t seq, audit::AuditLogEntry entry, std::size_t keep) {
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(AuditRow{project_id, seq, std::move(entry), keep});
        ++queued_;
    }
    wake_.notify_one();
}

void DiskWriter::recount() {
    std::lock_guard lock(mutex_);
    recount_ = true;
}

void DiskWriter::cache_duration(std::string path, double secs) {
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(Duration{std::move(path), secs});
        ++queued_;
    }
    wake_.notify_one();
}

void DiskWriter::save_session(SessionSave save) {
    auto op = std::make_unique<SessionSave>(std::move(save));
    {
        std::lock_guard lock(mutex_);
        // The waiting copy goes and this one joins the end of the queue in its place in the
        // count: a wait for the old one is a wait for this one, since a batch is counted only
        // once it is written whole and both are in the same one.
        const auto same = std::find_if(queue_.begin(), queue_.end(), [&](const Op& o) {
            const auto* s = std::get_if<std::unique_ptr<SessionSave>>(&o);
            return s && (*s)->project_id == op->project_id;
        });
        if (same != queue_.end()) {
            // This save holds all the waiting one held; what that one had to write is written.
            auto& waiting = std::get<std::unique_ptr<SessionSave>>(*same);
            op->changes.include(waiting->changes);
            // Its edits are written with this one: their answers wait for this one.
            op->tickets.insert(op->tickets.end(), waiting->tickets.begin(), waiting->tickets.end());
            waiting->tickets.clear();
            // Freed on the writer's thread: a large project's copy takes a while to free.
            retired_.push_back(std::move(waiting));
            queue_.erase(same);
        } else {
            ++queued_;
        }
        queue_.emplace_back(std::move(op));
    }
    wake_.notify_one();
}

std::optional<SaveReport> DiskWriter::take_save_report() {
    std::lock_guard lock(report_mutex_);
    return std::exchange(report_, std::nullopt);
}

std::uint64_t DiskWriter::queued_mark() {
    std::lock_guard lock(mutex_);
    return queued_;
}

std::uint64_t DiskWriter::checked_mark() {
    std::uint64_t mark = 0;
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(Check{});
        mark = ++queued_;
    }
    wake_.notify_one();
    return mark;
}

std::optional<ShowFileMove> DiskWriter::take_move() {
    std::lock_guard lock(report_mutex_);
    move_waiting_.store(false);
    return std::exchange(move_, std::nullopt);
}

void DiskWriter::close_later(std::vector<database::AppDatabase> connections) {
    {
        std::lock_guard lock(mutex_);
        for (auto& c : connections) closing_.push_back(std::move(c));
    }
    wake_.notify_one();
}

void DiskWriter::move_done() {
    std::lock_guard lock(report_mutex_);
    if (!move_) moving_->store(false);
}

void DiskWriter::wait_for(std::uint64_t mark) {
    std::unique_lock lock(mutex_);
    written_.wait(lock, [&] { return written_count_ >= mark || !thread_.joinable(); });
}

bool DiskWriter::wait_for(std::uint64_t mark, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return written_.wait_for(lock, bound, [&] { return written_count_ >= mark || !thread_.joinable(); });
}

bool DiskWriter::flush_for(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_;
    return written_.wait_for(lock, bound, [&] { return written_count_ >= target || !thread_.joinable(); });
}

void DiskWriter::run() {
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return stop_ || !queue_.empty() || trim_pending_ || !closing_.empty(); };
    for (;;) {
        // Idle, the writer still looks every few seconds: at writes held since they failed, and
        // at the file's log, whose loss would take the commits since the last checkpoint with it.
        const bool retry = holds_failed_writes();
        if (!retry && !file_) {
            wake_.wait(lock, ready);
        } else if (!wake_.wait_for(lock, kRetryEvery, ready)) {
            lock.unlock();
            look_while_idle(retry);
            lock.lock();
            continue;
        }
        if (!closing_.empty()) {
            std::vector<database::AppDatabase> closing = std::move(closing_);
            closing_.clear();
            lock.unlock();
            closing.clear();
            lock.lock();
            continue;
        }
        if (queue_.empty()) {
            if (stop_) return;  // nothing is left to write; a trim left over goes on at the next start
            if (std::exchange(recount_, false)) rows_.clear();
            lock.unlock();
            trim_step();
            lock.lock();
            continue;
        }
        std::deque<Op> batch;
        batch.swap(queue_);
        std::vector<std::unique_ptr<SessionSave>> retired;
        retired.swap(retired_);
        if (std::exchange(recount_, false)) rows_.clear();
        lock.unlock();
        retired.clear();
        run_hook();
        write_batch(batch);
        const std::size_t done = batch.size();
        batch.clear();  // the copies are freed here, not under the queue's lock
        lock.lock();
        written_count_ += done;
        written_.notify_all();
    }
}

void DiskWriter::note_marks() {
    if (!file_ || fault_) return;
    file_mark_ = database::file_mark(conn_, file_->path);
    log_mark_ = database::log_index(conn_);
}

namespace {

// Where the watched file is now when its folder was moved or renamed: the path the kernel gives
// for this process's open descriptor of it, when that is in another folder under the same name
// and names the same file. Nothing when the file is where it was, was removed, or renamed.
std::optional<std::filesystem::path> moved_with_its_folder(const database::WatchedFile& watched) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (database::FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} != watched.file)
            continue;
        std::error_code lec;
        const fs::path now = fs::read_symlink(it->path(), lec);
        if (lec || now.native().ends_with(" (deleted)") || !now.is_absolute()) continue;
        if (now.filename() != watched.path.filename() || now.parent_path() == watched.path.parent_path()) continue;
        if (database::file_id_of(now) != watched.file) continue;
        // Its log or index moved with it: the folder moved, not the file alone (a file moved
        // away by itself is written back at its path, as a removed one).
        const bool index_too = watched.index && database::file_id_of(database::AppDatabase::shm_path(now)) == watched.index;
        const bool log_too = watched.log && database::file_id_of(database::AppDatabase::wal_path(now)) == watched.log;
        if (!index_too && !log_too) continue;
        return now;
    }
    return std::nullopt;
}

}  // namespace

void DiskWriter::follow_file() {
    if (!file_) return;
    const auto fate = database::fate_of(*file_, conn_);
    if (fate != database::FileFate::Same) {
        // The whole data folder moved or renamed (another program may be starting on a new
        // folder at its old path): the show's own file is whole where its folder is now, and
        // the show goes on in it; nothing is written at the old path.
        if (const auto moved = moved_with_its_folder(*file_)) {
            namespace fs = std::filesystem;
            const fs::path from = file_->path.has_parent_path() ? file_->path.parent_path() : fs::path(".");
            const std::string what = "The Quibex data folder " + database::path_text(from) +
                                     " was moved or renamed while Quibex was running; it is now " +
                                     database::path_text(moved->parent_path());
            moving_->store(true);
            auto failed = [&](const std::string& why) -> std::optional<std::string> {
                {
                    std::lock_guard lock(report_mutex_);
                    if (!move_) moving_->store(false);
                }
                const std::string text = what + "; the show could not be opened there: " + why;
                log_line("[quibex] " + text);
                return text;
            };
            // The same file under its new path: the connections follow it, nothing is copied.
            fault_ = go_on_in(*moved,
                              what + ". Quibex goes on with its show there (" + database::path_text(*moved) +
                                  ") and writes nothing into a folder found at " + database::path_text(from) + " now.",
                              failed);
            // SQLite still knows the index file by its old name, which may now be another
            // program's: closed without the checkpoint that would remove it by that name (the
            // log is read again at the next open).
            if (!fault_) database::forgo_checkpoint_on_close(conn_);
            return;
        }
        fault_ = move_show(fate);
        return;
    }
    // The file is in place, but its log is not the one the connections write into: what they
    // committed since the last checkpoint is in a log no name reaches any more.
    if (const auto log = database::log_fate_of(*file_, conn_); log != database::LogFate::Same) {
        fault_ = move_show(fate, log);
        return;
    }
    // The same file, but changed in place (emptied, another database copied over it, its log
    // emptied): it is a replaced file, never written again.
    if (const auto found = database::changed_in_place(conn_, file_->path, page_size_, file_mark_, log_mark_)) {
        fault_ = move_in_place(*found);
        return;
    }
    // Put back in its place (or never gone): saved as before.
    fault_.reset();
}

std::optional<std::string> DiskWriter::move_show(database::FileFate fate, database::LogFate log) {
    namespace fs = std::filesystem;
    const fs::path path = file_->path;
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // A log removed while its file stays: the show, read through the connection (the lost log
    // included), is written back whole over its own file at the path. A log replaced: the file
    // and the log found beside it are left as they are, like a replaced file.
    const bool log_gone = log == database::LogFate::Gone;
    const bool gone = fate == database::FileFate::Gone || log_gone;
    const std::string what =
        "The database file " + database::path_text(path) +
        (log != database::LogFate::Same
             ? "'s log (" + database::path_text(database::AppDatabase::wal_path(path)) +
                   (log_gone ? ") was removed while Quibex was running" : ") was replaced by another file while Quibex was running")
             : gone ? " was removed while Quibex was running" : " was replaced by another file while Quibex was running");
    moving_->store(true);
    std::optional<fs::path> copy;
    auto failed = [&](const std::string& why) -> std::optional<std::string> {
        if (copy) ::unlink(copy->c_str());
        database::ignore_failure([&] {
            if (!conn_.autocommit()) conn_.execute("ROLLBACK");
        });
        {
            // A move the state has not taken yet still holds an older file's lock.
            std::lock_guard lock(report_mutex_);
            if (!move_) moving_->store(false);
        }
        const std::string text =
            what + (gone ? "; the show could not be written back to it: " : "; the show could not be saved beside it: ") + why;
        log_line("[quibex] " + text);
        return text;
    };

    // The copy is taken, then the old file's write lock, which stays held until the state has
    // left the file (a write of the state's meanwhile fails at once): nothing reaches the old
    // file unseen. A commit of the state's between the two (SQLite's data version tells) is
    // not in the copy, which is then made again.
    std::error_code ec;
    if (gone) fs::create_directories(folder, ec);  // a folder removed with it is made again
    std::int64_t version = 0;
    const auto data_version = [&] {
        auto q = conn_.prepare("PRAGMA data_version");
        version = q.step() ? q.get_i64(0).value_or(-1) : -1;
    };
    for (int attempt = 1;; ++attempt) {
        const auto before = database::capture(data_version);
        if (!before.ok()) return failed(before.error().text());
        const std::int64_t copied_at = version;
        auto made = database::copy_database(conn_, folder);
        if (!made.file) return failed(made.error);
        copy = made.file;
        const auto locked = database::capture([&] {
            conn_.execute("BEGIN IMMEDIATE");
            data_version();
        });
        if (!locked.ok()) return failed(locked.error().text());
        if (version == copied_at) break;
        database::ignore_failure([&] { conn_.execute("ROLLBACK"); });
        ::unlink(copy->c_str());
        copy.reset();
        if (attempt == 5) return failed("the file kept changing while it was copied");
    }

    // Gone: back at its path. The old file's log and index files go first (a new file at the
    // path would take them for its own); another database's found there instead send the copy
    // beside it, like a file found at the path.
    std::optional<fs::path> target;
    if (log_gone && !database::has_foreign_side_files(*file_) && database::file_id_of(path) == file_->file) {
        // Over the show's own file, which the copy holds whole: renamed into place in one step.
        database::remove_own_side_files(*file_);
        if (::rename(copy->c_str(), path.c_str()) != 0) return failed(std::generic_category().message(errno));
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            (void)::fsync(dir);
            ::close(dir);
        }
        target = path;
    } else if (gone && !log_gone && !database::has_foreign_side_files(*file_)) {
        database::remove_own_side_files(*file_);
        const auto placed = database::place_copy(*copy, path);
        if (placed.placed) target = path;
        else if (!placed.taken) return failed(placed.error);
    }
    if (!target) {
        // The file at the path is left as it is, and so are its own log and index files; the
        // old file's are removed, so that nothing of this show is ever read into it.
        database::remove_own_side_files(*file_);
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        for (int attempt = 1; attempt <= 100 && !target; ++attempt) {
            const fs::path candidate = database::recovered_database_path(path, local, attempt);
            const auto placed = database::place_copy(*copy, candidate);
            if (placed.placed) target = candidate;
            else if (!placed.taken) return failed(placed.error);
        }
        if (!target) return failed("every name for the copy is taken");
    }
    copy.reset();  // in place now: kept whatever follows
    return go_on_in(*target,
                    *target != path ? what + ". That file is left as it is; the show has been saved to " +
                                          database::path_text(*target) + " and is saved there from now on."
                                    : log != database::LogFate::Same
                                          ? what + ". The show has been written back whole to " + database::path_text(path) + "."
                                          : what + ". The show has been written back to it whole.",
                    failed);
}

namespace {

// The project of this name in `db`, under `want` when that id is free there; made when the
// file has none. Nothing when it cannot be made.
std::optional<std::int64_t> project_in(database::AppDatabase& db, std::optional<std::int64_t> want, const std::string& name) {
    std::optional<std::int64_t> found;
    database::ignore_failure([&] {
        auto q = db.connection().prepare("SELECT id FROM projects WHERE name = ?1");
        q.bind(1, name);
        if (q.step()) found = q.get_i64(0);
    });
    if (found) return found;
    auto made = db.create_project(name);
    if (!made.ok()) return std::nullopt;
    std::int64_t id = made.value();
    if (want && *want != id) {
        const auto moved = database::capture([&] {
            db.connection().prepare("UPDATE projects SET id = ?1 WHERE id = ?2 AND NOT EXISTS (SELECT 1 FROM projects WHERE id = ?1)")
                .bind(1, *want)
                .bind(2, id)
                .run();
        });
        if (moved.ok() && db.get_project_name(*want) == name) id = *want;
    }
    return id;
}

}  // namespace

std::optional<std::string> DiskWriter::move_in_place(const database::InPlace& found) {
    namespace fs = std::filesystem;
    const fs::path path = file_->path;
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string file_text = database::path_text(path);
    std::string what = "The database file " + file_text;
    switch (found.change) {
        case database::InPlaceChange::Emptied: what += " was emptied or cut short while Quibex was running"; break;
        case database::InPlaceChange::Overwritten:
            // What is left of the file is the show's own beginning: it was cut short, not
            // written over.
            what += found.file_ours ? " was cut short while Quibex was running"
                                    : " was overwritten where it lies (another file was copied over it) while Quibex "
                                      "was running";
            break;
        case database::InPlaceChange::LogLost:
            what += "'s log (" + database::path_text(database::AppDatabase::wal_path(path)) +
                    ") was emptied while Quibex was running";
            break;
    }
    moving_->store(true);
    std::optional<fs::path> copy;
    auto failed = [&](const std::string& why) -> std::optional<std::string> {
        if (copy) {
            for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((copy->string() + suffix).c_str());
        }
        database::ignore_failure([&] {
            if (!conn_.autocommit()) conn_.execute("ROLLBACK");
        });
        {
            std::lock_guard lock(report_mutex_);
            if (!move_) moving_->store(false);
        }
        const std::string text = what + "; the show could not be saved beside it: " + why;
        log_line("[quibex] " + text);
        return text;
    };

    // The old file's write lock, held until the state has left the file: nothing more of the
    // state's reaches it (a file cut short may not even let a transaction begin; then the
    // state's writes go to its log, which is the show's own and is read below).
    database::ignore_failure([&] { conn_.execute("BEGIN IMMEDIATE"); });
    // What is still the show's own on the disk, read as bytes: never what another file brought.
    std::string own_file = found.file_ours ? database::database_bytes(conn_, false) : std::string();
    const std::string own_log = found.log_ours ? database::database_bytes(conn_, true) : std::string();
    const database::SalvagedFile kept = database::AppDatabase::salvage_bytes(std::move(own_file), own_log);

    // The saves this writer knows, the held ones last (they are newer): each written whole over
    // what was read, so the copy holds every edit that was answered.
    std::vector<std::shared_ptr<const SessionSave>> known;
    for (const auto& [id, save] : last_written_) known.push_back(save);
    {
        std::lock_guard lock(report_mutex_);
        for (const auto& [id, save] : unsaved_) known.push_back(save);
    }

    std::string name = (folder / ".quibex-copy-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return failed(std::generic_category().message(errno));
    (void)::fchmod(fd, 0644);
    ::close(fd);
    copy = fs::path(name);
    {
        auto made = database::AppDatabase::open_rebuilt(*copy);
        if (!made.ok()) return failed(made.error);
        database::AppDatabase& db = *made.db;
        std::optional<std::int64_t> active;
        for (const auto& p : kept.projects) {
            const auto id = project_in(db, p.id, p.name);
            if (!id || !db.save_project(*id, p.record).ok()) {
                log_line("[quibex] a project could not be carried into the copy of the show: " + p.name);
                continue;
            }
            if (p.was_active) active = *id;
        }
        const SessionSave* newest = nullptr;
        for (const auto& save : known) {
            const auto id = project_in(db, save->by_name ? std::nullopt : std::optional(save->project_id), save->project_name);
            if (!id) return failed("the project " + save->project_name + " could not be made in the copy");
            const auto written = db.save_project_parts(*id, project_parts(*save, true));
            if (!written.ok()) return failed(written.error().text());
            if (!newest || save->generation > newest->generation) {
                newest = save.get();
                active = *id;
            }
        }
        if (newest && newest->settings) (void)db.save_global_settings(*newest->settings);
        else if (kept.settings) (void)db.save_global_settings(*kept.settings);
        if (newest && newest->data_dir) (void)db.set_app_data_dir(*newest->data_dir);
        else if (kept.app_data_dir) (void)db.set_app_data_dir(*kept.app_data_dir);
        if (active) (void)db.set_active_project_id(*active);
        if (db.project_count() == 0) (void)db.create_project("Default");
    }  // closed here: its log is folded into it
    {
        const int synced = ::open(copy->c_str(), O_RDONLY | O_CLOEXEC);
        if (synced >= 0) {
            (void)::fsync(synced);
            ::close(synced);
        }
    }

    // The file at the path is left as it is; the show's own log and index beside it go, so that
    // nothing of this show is ever read into it (and a file cut short is not taken for one
    // whose newest pages are in that log).
    database::remove_own_side_files(*file_);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::optional<fs::path> target;
    for (int attempt = 1; attempt <= 100 && !target; ++attempt) {
        const fs::path candidate = database::recovered_database_path(path, local, attempt);
        const auto placed = database::place_copy(*copy, candidate);
        if (placed.placed) target = candidate;
        else if (!placed.taken) return failed(placed.error);
    }
    if (!target) return failed("every name for the copy is taken");
    copy.reset();  // in place now: kept whatever follows
    return go_on_in(*target,
                    what + ". That file is left as it is; the show has been saved to " + database::path_text(*target) +
                        " and is saved there from now on.",
                    failed);
}

std::optional<std::string> DiskWriter::go_on_in(const std::filesystem::path& target, std::string notice,
                                                const std::function<std::optional<std::string>(const std::string&)>& failed) {
    const std::filesystem::path path = file_->path;
    // The state's connection to the copy, and this writer's own.
    auto state_db = database::AppDatabase::open_rebuilt(target);
    if (!state_db.ok()) return failed(state_db.error);
    std::optional<database::AppDatabase> own;
    try {
        own.emplace(database::AppDatabase::open_companion_writer(target));
    } catch (const sqlite::Error& e) {
        return failed(e.what());
    }

    ShowFileMove move;
    move.now_at = target;
    move.beside = target != path;
    move.notice = std::move(notice);
    pages_before_move_ += page_writes(conn_);
    database::forgo_checkpoint_on_close(conn_);
    move.retired.push_back(std::move(db_));
    db_ = std::move(*own);
    file_ = database::WatchedFile::of(target);
    fault_.reset();
    note_marks();
    move.db = std::move(*state_db.db);
    log_line("[quibex] " + move.notice);
    {
        std::lock_guard lock(report_mutex_);
        if (move_) {
            // The state has not left the file before the last one yet: it leaves both at once.
            if (move_->db) {
                database::forgo_checkpoint_on_close(move_->db->connection());
                move.retired.push_back(std::move(*move_->db));
            }
            for (auto& old : move_->retired) move.retired.push_back(std::move(old));
            move.notice = move_->notice + " " + move.notice;
        }
        move_ = std::move(move);
        move_waiting_.store(true);
    }
    return std::nullopt;
}

void DiskWriter::write_batch(std::deque<Op>& batch) {
    follow_file();
    // Rows that failed before go first, in their order: they are older than any queued now.
    if (!failed_rows_.empty()) {
        std::deque<Op> retry;
        for (auto& row : failed_rows_) retry.emplace_back(std::move(row));
        failed_rows_.clear();
        write_rows(retry, 0);
    }
    // In queue order: the rows and durations between two saves in one transaction each, and
    // every save on its own (a save is its own transaction, kept short for the state's
    // connection, which writes too).
    for (std::size_t i = 0; i < batch.size();) {
        if (auto* save = std::get_if<std::unique_ptr<SessionSave>>(&batch[i])) {
            write_save(*save);
            ++i;
        } else if (std::holds_alternative<Check>(batch[i])) {
            ++i;
        } else {
            i = write_rows(batch, i);
        }
        pages_written_.store(pages_before_move_ + page_writes(conn_));
    }
    // What this batch wrote (a checkpoint among it) is the file's state from now on.
    note_marks();
}

std::size_t DiskWriter::write_rows(std::deque<Op>& batch, std::size_t first) {
    std::size_t end = first;
    while (end < batch.size() && !std::holds_alternative<std::unique_ptr<SessionSave>>(batch[end]) &&
           !std::holds_alternative<Check>(batch[end]))
        ++end;
    if (fault_) {
        // No file holds the show: the rows wait with the saves until one does.
        for (std::size_t i = first; i < end; ++i)
            if (auto* row = std::get_if<AuditRow>(&batch[i])) failed_rows_.push_back(std::move(*row));
        std::lock_guard lock(report_mutex_);
        rows_unsaved_ = !failed_rows_.empty();
        return end;
    }
    // One transaction for everything that queued up meanwhile: a burst of triggers costs one
    // commit, and each entry still costs the same whatever the length of the log. Each row may
    // take one old row out with it, so that the log does not grow past its limit; a backlog
    // above the limit (the retention was lowered) goes in steps of its own while the writer is
    // idle, so that no row waits behind more than one such step.
    std::size_t trim_budget = 0;
    for (std::size_t i = first; i < end; ++i) trim_budget += std::holds_alternative<AuditRow>(batch[i]) ? 1 : 0;
    const auto status = database::capture([&] {
        conn_.execute("BEGIN IMMEDIATE");
        sqlite::TxGuard guard(conn_);
        for (std::size_t i = first; i < end; ++i) {
            const Op& op = batch[i];
            if (const auto* row = std::get_if<AuditRow>(&op)) {
                write_row(*row, trim_budget);
            } else {
                const auto& d = std::get<Duration>(op);
                struct stat st {};
                if (!regular_file::stat_path(d.path, st)) continue;
                conn_.prepare_cached(
                         "INSERT OR REPLACE INTO file_cache (file_path, duration_secs, file_size, last_modified)\n"
                         " VALUES (?1, ?2, ?3, ?4)")
                    .bind(1, database::path_text(database::cache_path_key(d.path)))
                    .bind(2, d.secs)
                    .bind(3, static_cast<std::int64_t>(st.st_size))
                    .bind(4, st.st_mtim.tv_sec < 0 ? std::int64_t{0} : static_cast<std::int64_t>(st.st_mtim.tv_sec))
                    .run();
            }
        }
        conn_.execute("COMMIT");
    });
    bool rows_failed = false;
    if (!status.ok()) {
        // The counts may be off now, so they are taken again; the rows are kept and written
        // again before the next batch (the entries stay in the open project's log meanwhile).
        rows_.clear();
        for (std::size_t i = first; i < end; ++i)
            if (auto* row = std::get_if<AuditRow>(&batch[i])) {
                if (!rows_failed) log_line("[quibex] save_project_audit_log failed: " + status.error().text());
                rows_failed = true;
                failed_rows_.push_back(std::move(*row));
            }
    }
    {
        std::lock_guard lock(report_mutex_);
        rows_unsaved_ = !failed_rows_.empty();
    }
    return end;
}

bool DiskWriter::write_project(const SessionSave& save, std::optional<std::string>& notice) {
    if (fault_) {
        notice = *fault_;
        return false;
    }
    std::int64_t id = save.project_id;
    if (save.by_name) {
        // Ids of another file: the project of the same name, made when this file lacks it.
        std::optional<std::int64_t> found;
        database::ignore_failure([&] {
            auto q = conn_.prepare_cached("SELECT id FROM projects WHERE name = ?1");
            q.bind(1, save.project_name);
            if (q.step()) found = q.get_i64(0);
        });
        if (!found) {
            auto created = db_.create_project(save.project_name);
            if (!created.ok()) {
                notice = "Project could not be saved: " + created.error().text();
                log_line("[quibex] save_session project failed: " + created.error().text());
                return false;
            }
            found = created.value();
        }
        id = *found;
    }
    auto project = db_.save_project_parts(id, project_parts(save));
    // Only the changed slots were written: the file must hold a row for every slot (a tool or a
    // lost page may have taken some, or the whole table), or the whole project is written again.
    if (project.ok() && save.slots && !(save.changes.all || save.by_name)) {
        std::int64_t stored = -1;
        auto count = [&] {
            return database::capture([&] {
                auto q = conn_.prepare_cached("SELECT count(*) FROM buttons WHERE project_id = ?1");
                q.bind(1, id);
                if (q.step()) stored = q.get_i64(0).value_or(-1);
            });
        };
        project = count();
        // The whole table is gone: made again, and the project written whole into it.
        if (!project.ok() && project.error().text().find("no such table") != std::string::npos &&
            db_.restore_missing_tables().ok())
            project = count();
        if (project.ok() && stored != static_cast<std::int64_t>(std::min(save.slots->size(), database::kMaxSlotsPerProject)))
            project = db_.save_project_parts(id, project_parts(save, true));
    }
    if (project.ok()) return true;
    bool gone = false;
    database::ignore_failure([&] {
        auto q = conn_.prepare_cached("SELECT count(*) FROM projects WHERE id = ?1");
        q.bind(1, id);
        gone = q.step() && q.get_i64(0).value_or(1) == 0;
    });
    if (gone) {
        // Deleted after it was closed, before this save of it was written: nothing is lost.
        log_line("[quibex] save_session skipped a project that no longer exists");
        return true;
    }
    log_line("[quibex] save_session project failed: " + project.error().text());
    notice = "Project could not be saved: " + project.error().text();
    return false;
}

bool DiskWriter::retry_unsaved(std::optional<std::int64_t> except_project) {
    std::vector<std::shared_ptr<const SessionSave>> held;
    {
        std::lock_guard lock(report_mutex_);
        for (const auto& [id, save] : unsaved_)
            if (id != except_project) held.push_back(save);
    }
    bool wrote = false;
    for (const auto& save : held) {
        std::optional<std::string> notice;
        if (!write_project(*save, notice)) continue;  // still at fault: held on, no new failure
        log_line("[quibex] save_session wrote a save held since it failed");
        wrote = true;
        std::lock_guard lock(report_mutex_);
        auto it = unsaved_.find(save->project_id);
        if (it != unsaved_.end() && it->second == save) unsaved_.erase(it);
    }
    return wrote;
}

void DiskWriter::look_while_idle(bool retry) {
    // Only while the file opened is in place: a file gone or replaced is followed at the next
    // batch, as before (the program's own repair puts a new file in place under a writer it
    // has not retired yet).
    if (file_ && database::fate_of(*file_, conn_) != database::FileFate::Same) return;
    if (file_ && !fault_ && database::log_fate_of(*file_, conn_) != database::LogFate::Same) {
        follow_file();
        note_marks();
    }
    if (retry) retry_held();
}

bool DiskWriter::holds_failed_writes() {
    if (!failed_rows_.empty() || (settings_unsaved_ && held_settings_)) return true;
    std::lock_guard lock(report_mutex_);
    return !unsaved_.empty();
}

void DiskWriter::retry_held() {
    follow_file();
    bool wrote = false;
    if (!failed_rows_.empty() && !fault_) {
        std::deque<Op> retry;
        for (auto& row : failed_rows_) retry.emplace_back(std::move(row));
        failed_rows_.clear();
        write_rows(retry, 0);
        wrote = failed_rows_.empty();
    }
    wrote = retry_unsaved(std::nullopt) || wrote;
    if (settings_unsaved_ && held_settings_ && !fault_) {
        auto settings = db_.save_global_settings(*held_settings_);
        if (settings.ok() && held_data_dir_) settings = db_.set_app_data_dir(*held_data_dir_);
        if (settings.ok()) {
            log_line("[quibex] save_session wrote settings held since they failed");
            settings_unsaved_ = false;
            held_settings_.reset();
            held_data_dir_.reset();
            wrote = true;
        }
    }
    pages_written_.store(pages_before_move_ + page_writes(conn_));
    note_marks();
    if (!wrote) return;
    // What an earlier failure reported is mended once nothing is held any more.
    const bool mended = failed_rows_.empty() && !settings_unsaved_;
    std::lock_guard lock(report_mutex_);
    if (mended && unsaved_.empty()) {
        SaveReport& r = report_ ? *report_ : report_.emplace();
        r.succeeded = true;
        r.failure.reset();
    }
}

void DiskWriter::write_save(std::unique_ptr<SessionSave>& save) {
    // What earlier saves of other projects could not write goes first: the fault may be gone.
    retry_unsaved(save->project_id);
    {
        // A held save of this project: this one holds all it held, and writes what it had to.
        std::lock_guard lock(report_mutex_);
        if (auto it = unsaved_.find(save->project_id); it != unsaved_.end() && !it->second->by_name)
            save->changes.include(it->second->changes);
    }
    std::optional<std::string> notice;
    // A save of the settings alone leaves the project's rows as they are.
    const bool written = !save->changes.project() || write_project(*save, notice);
    if (save->settings && (save->changes.all || save->changes.settings || settings_unsaved_) && fault_) {
        settings_unsaved_ = true;
        if (!notice) notice = *fault_;
    } else if (save->settings && (save->changes.all || save->changes.settings || settings_unsaved_)) {
        auto settings = db_.save_global_settings(*save->settings);
        // The data folder goes with them: the next start reads it from the meta row.
        if (settings.ok() && save->data_dir) settings = db_.set_app_data_dir(*save->data_dir);
        settings_unsaved_ = !settings.ok();
        if (!settings.ok()) {
            log_line("[quibex] save_session global settings failed: " + settings.error().text());
            if (!notice) notice = "Settings could not be saved: " + settings.error().text();
        }
    }
    // Kept for the writer's own retry while they are not in the file.
    if (settings_unsaved_ && save->settings) {
        held_settings_ = save->settings;
        held_data_dir_ = save->data_dir;
    } else if (!settings_unsaved_) {
        held_settings_.reset();
        held_data_dir_.reset();
    }
    // A save that worked prints nothing (it follows every edit); a failure's lines above are
    // logged before the outcome is handed back, so whoever takes the outcome has seen them.
    // Taken before the save may move into the held ones.
    std::vector<std::shared_ptr<SaveTicket>> tickets = std::move(save->tickets);
    save->tickets.clear();
    {
        std::lock_guard lock(report_mutex_);
        const std::int64_t id = save->project_id;
        const std::uint64_t generation = save->generation;
        // The newest save of a project holds all an older one held. One that failed is
        // written whole when it is tried again: what the file kept of it is not known.
        if (written) {
            unsaved_.erase(id);
            if (save->changes.project()) {
                auto kept = std::make_shared<SessionSave>(std::move(*save));
                kept->tickets.clear();
                last_written_[id] = std::move(kept);
            }
        } else {
            save->changes.all = true;
            unsaved_[id] = std::shared_ptr<const SessionSave>(std::move(save));
        }
        SaveReport& r = report_ ? *report_ : report_.emplace();
        if (notice) {
            ++r.failures;
            if (!r.failure) r.failure = notice;
        } else if (unsaved_.empty()) {
            r.succeeded = true;
            r.failure.reset();
        }
        r.last_generation = generation;
        r.last_failed = notice.has_value();
    }
    // The file as this save left it is noted before anyone hears of it: a change made from
    // outside once an edit is answered (the file cut short) is never taken for the writer's own.
    note_marks();
    // The edits it carries are in the file now (or are not): their answers may go.
    for (const auto& t : tickets) t->resolve(notice);
}

std::optional<button::SessionData> DiskWriter::unsaved_copy(std::int64_t project_id, const std::string& project_name) {
    std::lock_guard lock(report_mutex_);
    if (auto it = unsaved_.find(project_id); it != unsaved_.end() && !it->second->by_name) return it->second->session();
    for (const auto& [key, save] : unsaved_)
        if (save->by_name && save->project_name == project_name) return save->session();
    return std::nullopt;
}

std::vector<std::shared_ptr<const SessionSave>> DiskWriter::take_unsaved() {
    std::lock_guard lock(report_mutex_);
    std::vector<std::shared_ptr<const SessionSave>> out;
    for (auto& [id, save] : unsaved_) out.push_back(std::move(save));
    unsaved_.clear();
    return out;
}

void DiskWriter::hold_unsaved(const std::vector<std::shared_ptr<const SessionSave>>& saves) {
    std::lock_guard lock(report_mutex_);
    for (const auto& save : saves) {
        auto copy = std::make_shared<SessionSave>(*save);
        copy->by_name = true;
        copy->changes.all = true;
        // Keyed apart from this file's ids, which the saved ids do not name.
        std::int64_t key = -1;
        while (unsaved_.count(key)) --key;
        copy->project_id = key;
        unsaved_.emplace(key, std::move(copy));
    }
}

bool DiskWriter::holds_unsaved() {
    std::lock_guard lock(report_mutex_);
    return !unsaved_.empty() || rows_unsaved_;
}

bool DiskWriter::holds_unsaved_rows() {
    std::lock_guard lock(report_mutex_);
    return rows_unsaved_;
}

bool DiskWriter::write_row(const AuditRow& row, std::size_t& trim_budget) {
    std::string text;
    try {
        text = quibex_json::to_json(row.entry);
    } catch (const std::exception& e) {
        // The entry stays in the open project's log; only its row is missing.
        log_line(std::string("[quibex] save_project_audit_log failed: ") + e.what());
        return false;
    }
    if (!database::audit_store::insert(conn_, row.project_id, row.seq, text, database::audit_store::derive(row.entry)))
        return false;
    auto it = rows_.find(row.project_id);
    if (it == rows_.end()) it = rows_.emplace(row.project_id, database::audit_store::count(conn_, row.project_id)).first;
    else ++it->second;
    // Past the retention limit the oldest rows go, one for each one added: the same cost at
    // any length of the log. A log far above it (the retention was lowered) goes in steps of
    // their own while the writer is idle.
    keep_[row.project_id] = row.keep;
    trim_budget -= database::audit_store::trim(conn_, row.project_id, row.keep, it->second, trim_budget);
    if (it->second > row.keep) trim_pending_ = true;
    return true;
}

void DiskWriter::trim_step() {
    trim_pending_ = false;
    if (fault_) return;
    for (auto& [project_id, held] : rows_) {
        const auto keep = keep_.find(project_id);
        if (keep == keep_.end() || held <= keep->second) continue;
        const auto status = database::capture([&] {
            conn_.execute("BEGIN IMMEDIATE");
            sqlite::TxGuard guard(conn_);
            database::audit_store::trim(conn_, project_id, keep->second, held);
            conn_.execute("COMMIT");
        });
        if (!status.ok()) {
            // Counted again with the next row; the rows above the limit wait for it.
            log_line("[quibex] save_project_audit_log failed: " + status.error().text());
            rows_.clear();
            return;
        }
        pages_written_.store(page_writes(conn_));
        note_marks();
        if (held > keep->second) trim_pending_ = true;
        return;  // one step, then the queue is looked at again
    }
}

}  // namespace quibex_core::state
