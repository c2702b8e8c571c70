#pragma once

// The show's writes that must never hold the state lock while they wait for the disk: every
// audit entry as one row of the stored log (database/audit_store.hpp), the media duration
// cache, and the session saves (the parts of the open project that changed, and the global
// settings). One thread with a connection of its own writes them, in the order they were
// queued, as soon as it can (a few milliseconds later), so an entry or a save older than a
// second has reached the database file and survives the process being killed.
//
// A save is made under the state lock of the records that changed (the rest is shared with
// earlier saves); the writer cannot take that lock, so what became of the saves is kept here
// until the state takes it (take_save_report). Audit rows that could not be written are kept
// and written again before the next batch.
// Whoever reads the saved data back from the file through another connection (or copies the
// file) waits for the queued writes first (wait_for), after releasing the state lock.
//
// The database file is the show: before each batch the writer checks that the path still names
// the file it has open (database/show_file.hpp). A file that is gone is written back whole at
// its path; when another file took the path, the show is copied beside it under a new name and
// saved there from then on, and the file at the path is never written into. Either way the
// writer goes on in the copy, and hands the state a connection to it (take_move); until the
// state has taken it, the old file's write lock is held, so nothing more reaches the old file
// unseen. A copy that cannot be made fails the saves (each edit answers the error) until it
// can. The file's log is the show too: a log removed (or another file renamed over its path)
// while the file stays takes every commit since the last checkpoint with it at the program's
// end, so it is looked at before each batch and every few seconds while idle; the show, read
// through the connection (the lost log included), is then written back whole over its own file,
// or saved beside it when another log lies at the path.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "quibex_core/audit.hpp"
#include "quibex_core/button/session_data.hpp"
#include "quibex_core/database/app_database.hpp"
#include "quibex_core/database/show_file.hpp"
#include "quibex_core/global_settings.hpp"

namespace quibex_core::state {

// The slots of a project as the saves hold them: each slot's record is shared between the
// saves and the state's record of what was saved, so a save copies only the slots that changed.
using SlotList = std::vector<std::shared_ptr<const button::ButtonData>>;

// What a save writes: the parts that changed since the save before it, or everything.
struct SaveChanges {
    // Every part: what the file holds is not known (the first save of a project, a new file,
    // a save that failed).
    bool all = false;
    bool options = false;
    std::vector<std::size_t> slots;  // ascending, each once
    bool slot_count = false;
    bool gangs = false;
    bool playlists = false;
    bool settings = false;
    // Nothing changed, but the file must be checked to hold a row for every slot (written whole
    // when not): the last save at quit.
    bool check_rows = false;

    bool project() const { return all || options || !slots.empty() || slot_count || gangs || playlists || check_rows; }
    bool any() const { return project() || settings; }
    // Adds what an earlier save still had to write.
    void include(const SaveChanges& earlier);
};

// The completion token of one save: the edit that asked for the save waits on it (without the
// state lock) and answers once the save that carries it is committed to the file, or has failed.
// A save that replaces a waiting one carries that one's tokens too.
class SaveTicket {
public:
    enum class State { Pending, Committed, Failed };
    struct Outcome {
        State state = State::Pending;
        std::string failure;  // the save's notice when it failed
    };
    // The first resolution counts; a later one (a held save written again) changes nothing.
    void resolve(std::optional<std::string> failure);
    bool pending();
    // Waits at most `bound`; Pending when the save was not finished by then.
    Outcome wait_for(std::chrono::milliseconds bound);

private:
    std::mutex m_;
    std::condition_variable done_;
    Outcome outcome_;
};

// The save the edits of this thread queued last (set by AppState::save_session), taken by whoever
// answers for the edit; none when no save was asked for since the last take.
std::shared_ptr<SaveTicket> take_save_ticket();
void note_save_ticket(std::shared_ptr<SaveTicket> ticket);

// One save of the session: the whole project and the settings as the state held them when it
// was asked for (parts that did not change are shared with earlier saves), and what changed.
struct SessionSave {
    std::int64_t project_id = 0;
    // The project's name when the save was asked for: a save held after a failure is written
    // later only into the project that still has this name.
    std::string project_name;
    // Handed on from the writer of another file, where project ids may mean other projects:
    // written whole, only into the project of this name (made when the file has none).
    bool by_name = false;
    // The project record without its slots, playlists, gangs and audit log.
    std::shared_ptr<const button::SessionData> options;
    std::shared_ptr<const SlotList> slots;
    std::shared_ptr<const std::vector<button::GangData>> gangs;
    std::shared_ptr<const std::vector<playlist::PlaylistData>> playlists;
    std::shared_ptr<const global_settings::GlobalSettings> settings;
    // The data folder for the file's meta row, written with the settings (nothing: the row is
    // left as it is).
    std::optional<std::filesystem::path> data_dir;
    SaveChanges changes;
    // Counts the state's saves; the report names the last one finished.
    std::uint64_t generation = 0;
    // Resolved when this save is written (or fails): the tokens of the edits it carries.
    std::vector<std::shared_ptr<SaveTicket>> tickets;

    // The whole project record (its audit log empty).
    button::SessionData session() const;
};

// The rows a save writes: the parts that changed, or (with `whole`, or when the save must write
// everything) all of them.
database::ProjectParts project_parts(const SessionSave& save, bool whole = false);

// What became of the saves finished since the last take.
struct SaveReport {
    // At least one was written whole and no failed save is held any more: what an earlier
    // failure reported is mended.
    bool succeeded = false;
    // The notice of the first failure after the last whole save.
    std::optional<std::string> failure;
    // Saves that failed (each a new failure; a held save that fails again is not counted).
    std::uint64_t failures = 0;
    // The last save finished, and whether it failed.
    std::uint64_t last_generation = 0;
    bool last_failed = false;
};

// The show's database file moved away from its path, and the show went on in a copy: written
// back at the path, or saved beside it when another file took the path.
struct ShowFileMove {
    // For the page and the log: what happened and where the show is saved now.
    std::string notice;
    std::filesystem::path now_at;
    // Saved beside the path under a new name (another file is at the path).
    bool beside = false;
    // The state's connection to the copy.
    std::optional<database::AppDatabase> db;
    // The writer's connections to the old file, holding its write lock until the state has
    // left it; they close without touching the files at the old path.
    std::vector<database::AppDatabase> retired;
};

class DiskWriter {
public:
    // Opens a second connection to the database file; throws database::sqlite::Error when it
    // cannot, or when the path no longer names `opened`, the file the state's connection opened.
    // The journal's tables must exist (install_audit_journal).
    explicit DiskWriter(const std::string& db_file, std::optional<database::FileId> opened = std::nullopt);
    ~DiskWriter();  // writes what is queued, then ends its thread
    DiskWriter(const DiskWriter&) = delete;
    DiskWriter& operator=(const DiskWriter&) = delete;

    // One entry of a project's log, numbered by `seq`; the project keeps its newest `keep`
    // rows (the older ones are past the retention limit). Its text is made on the writer's
    // thread, so the caller (holding the state lock) only copies it.
    void append_audit(std::int64_t project_id, std::uint64_t seq, audit::AuditLogEntry entry, std::size_t keep);
    // The stored logs were written by another connection (a project stored whole): the rows
    // are counted again before the next trim.
    void recount();
    // A file's duration in the media cache, keyed as the database's own cache keys it.
    void cache_duration(std::string path, double secs);
    // The session, written after everything queued before it: the parts of the project that
    // changed in one transaction, then the settings when they changed (each written even when
    // the other fails). A save of the same project still waiting in the queue is replaced by
    // this one, which takes over what it had to write, so a writer held up by the disk keeps
    // one save per project.
    void save_session(SessionSave save);
    // What became of the saves finished since the last call; nothing when none finished.
    std::optional<SaveReport> take_save_report();
    // A save that failed is held, the last one per project, until a save of that project is
    // written: it is written again, whole, before every later save and every few seconds while
    // nothing else is queued (the fault may be mended by then, and what the file holds of it is
    // not known), so that edits are never lost while the disk or the file is at fault. A later save of the same project takes over what it had to
    // write. The project as the held save has it (for a project opened again before it could
    // be written), and every held save (handed on to the writer of a new file).
    std::optional<button::SessionData> unsaved_copy(std::int64_t project_id, const std::string& project_name);
    std::vector<std::shared_ptr<const SessionSave>> take_unsaved();
    void hold_unsaved(const std::vector<std::shared_ptr<const SessionSave>>& saves);
    bool holds_unsaved();
    // Audit rows whose write failed wait to be written again.
    bool holds_unsaved_rows();
    // A mark of everything queued so far, and the wait until all of it has been written (or
    // has failed). Never called with the state lock held, except at shutdown.
    std::uint64_t queued_mark();
    // The same, with a look at the file's path on the way (a batch of its own when nothing is
    // queued): for a reader of the file, which must find the show at the path it then opens.
    std::uint64_t checked_mark();
    void wait_for(std::uint64_t mark);
    // The same with a bound: false when the writer has not got there within `bound`.
    bool wait_for(std::uint64_t mark, std::chrono::milliseconds bound);
    // Returns once everything queued before the call has been written (or has failed).
    void flush() { wait_for(queued_mark()); }
    // The same with a bound: false when the writer has not got there within `bound`.
    bool flush_for(std::chrono::milliseconds bound);
    // Database pages this writer has written so far (its connection's page writes).
    std::uint64_t pages_written() const { return pages_written_.load(); }

    // The show moved to a copy: what the state takes over (once); move_waiting() is a cheap look.
    bool move_waiting() const { return move_waiting_.load(); }
    std::optional<ShowFileMove> take_move();
    // The state has left the old file: its own writes need not give up at once any more.
    void move_done();
    // Connections to a file the show has left, closed on the writer's thread (a close is a
    // call on the file, never made under the state lock).
    void close_later(std::vector<database::AppDatabase> connections);
    // Set while a copy is made and until the state has taken it: a writer of the state's
    // connection then meets the old file's lock and gives up at once instead of waiting
    // (see sqlite::Connection::give_up_waiting_while).
    std::shared_ptr<const std::atomic<bool>> moving_flag() const { return moving_; }

private:
    struct AuditRow {
        std::int64_t project_id;
        std::uint64_t seq;
        audit::AuditLogEntry entry;
        std::size_t keep;
    };
    struct Duration {
        std::string path;
        double secs;
    };
    // A look at the file's path and nothing else (checked_mark).
    struct Check {};
    // Held by pointer: a queue of audit rows stays small.
    using Op = std::variant<AuditRow, Duration, std::unique_ptr<SessionSave>, Check>;

    void run();
    void write_batch(std::deque<Op>& batch);
    // Before each batch: the path must still name the open file; else the show moves to a copy
    // (or, when no copy can be made, the batch's saves fail with the reason).
    void follow_file();
    // The copy and the move into it; the reason when it could not be made.
    // With `log` other than Same, the file is in place and its log is what moved.
    std::optional<std::string> move_show(database::FileFate fate, database::LogFate log = database::LogFate::Same);
    // The file at the path is still the one opened, but its bytes (or its log's) were changed
    // from outside: the show is built beside it from what is still its own on the disk and the
    // saves this writer knows, and saved there from then on.
    std::optional<std::string> move_in_place(const database::InPlace& found);
    // The move's last steps, common to both: the state's and this writer's connections to the
    // copy at `target`, and the move handed to the state.
    std::optional<std::string> go_on_in(const std::filesystem::path& target, std::string notice,
                                        const std::function<std::optional<std::string>(const std::string&)>& failed);
    // The file's and its log's marks after this writer's own writes (which may fold the log in).
    void note_marks();
    // Audit rows and durations from `first` up to the next save, in one transaction; returns
    // where it stopped.
    std::size_t write_rows(std::deque<Op>& batch, std::size_t first);
    bool write_row(const AuditRow& row, std::size_t& trim_budget);
    // One step of working off a log above its retention, in a transaction of its own; run
    // while nothing else is queued.
    void trim_step();
    // False when the project could not be written (its settings are written either way).
    void write_save(std::unique_ptr<SessionSave>& save);
    // True when the project is written, or gone (deleted meanwhile, so nothing is lost).
    bool write_project(const SessionSave& save, std::optional<std::string>& notice);
    // Every held save but those of `except_project`; true when one was written.
    bool retry_unsaved(std::optional<std::int64_t> except_project);
    // While writes that failed are held, the writer tries them again on its own every few
    // seconds (the disk may have room again, the lock may be gone), so that what an edit was
    // told is kept is written without waiting for another edit.
    bool holds_failed_writes();
    void retry_held();
    // While nothing is queued: a log that moved is followed at once, and writes held since they
    // failed (`retry`) are tried again.
    void look_while_idle(bool retry);

    database::AppDatabase db_;
    database::sqlite::Connection& conn_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::deque<Op> queue_;
    std::vector<std::unique_ptr<SessionSave>> retired_;  // replaced saves, freed by the writer
    std::vector<database::AppDatabase> closing_;         // see close_later
    std::uint64_t queued_ = 0;   // ops ever queued (a save that replaced a queued one counts once)
    std::uint64_t written_count_ = 0;  // ops ever taken and written (or failed)
    bool stop_ = false;
    bool recount_ = false;  // guarded by mutex_
    // Rows per project as last counted plus those added since (writer thread only); only this
    // writer adds rows.
    std::map<std::int64_t, std::uint64_t> rows_;
    // The retention each project's rows were last written with, and whether some log holds
    // more than that (the writer's own; it trims in steps while idle).
    std::map<std::int64_t, std::size_t> keep_;
    bool trim_pending_ = false;
    // Audit rows whose write failed, written again before the next batch (writer thread only).
    std::deque<AuditRow> failed_rows_;
    // The settings of a save could not be written: the next save writes its settings whatever
    // changed (writer thread only).
    bool settings_unsaved_ = false;
    // The settings (and data folder) of the last save whose settings could not be written, for
    // the writer's own retry (writer thread only).
    std::shared_ptr<const global_settings::GlobalSettings> held_settings_;
    std::optional<std::filesystem::path> held_data_dir_;
    std::atomic<std::uint64_t> pages_written_{0};
    std::uint64_t pages_before_move_ = 0;  // written into files the show has left
    // The file this writer's connection writes, as it was opened (none in memory); and why the
    // show cannot be saved while its path names another file or none (writer thread only).
    std::optional<database::WatchedFile> file_;
    std::optional<std::string> fault_;
    // The file's bytes and its log's index as this writer last left them, and the page size
    // (writer thread only).
    std::optional<database::FileMark> file_mark_;
    std::optional<database::LogIndex> log_mark_;
    std::uint32_t page_size_ = 0;
    // The last save written of each project: the show as the file held it, for a copy built
    // when the file's own bytes are gone (writer thread only).
    std::map<std::int64_t, std::shared_ptr<const SessionSave>> last_written_;
    std::shared_ptr<std::atomic<bool>> moving_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> move_waiting_{false};
    std::optional<ShowFileMove> move_;  // guarded by report_mutex_
    std::mutex report_mutex_;
    std::optional<SaveReport> report_;
    // Saves that failed, by project, and whether audit rows wait to be written again (guarded
    // by report_mutex_).
    std::map<std::int64_t, std::shared_ptr<const SessionSave>> unsaved_;
    bool rows_unsaved_ = false;
    std::thread thread_;
};

// Called on the writer's thread before each batch it writes (tests hold the writer there to see
// what waits for it); none by default.
void set_disk_writer_hook(std::function<void()> hook);

// Makes the stored log's tables ready on the connection (see database/audit_store.hpp).
void install_audit_journal(database::sqlite::Connection& conn);
// The highest entry number the stored log has used (0 when none).
std::uint64_t last_audit_journal_seq(database::sqlite::Connection& conn);

}  // namespace quibex_core::state
