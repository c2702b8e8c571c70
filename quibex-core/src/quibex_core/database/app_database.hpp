#pragma once

// The project database: every project, the media caches and the application-wide settings in
// one SQLite file, reached through the one connection that an AppDatabase owns.
//
// The connection has no internal mutex; its owner serialises every use (in the running
// program, the show-state lock). An AppDatabase is obtained only from open_with_recovery.

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quibex_core/button/session_data.hpp"
#include "quibex_core/database/result.hpp"
#include "quibex_core/database/sqlite.hpp"
#include "quibex_core/global_settings.hpp"

namespace quibex_core::database {

// The schema version written to PRAGMA user_version by the migrations.
inline constexpr std::int32_t SCHEMA_VERSION = 16;

// Slots a project keeps in the database (0 to 99).
inline constexpr std::size_t kSlotsPerProject = 100;
// A project can grow past its first 100 slots (the grid adds 50 at a time); every slot is stored. A slot
// number at or beyond this bound can only come from a damaged row and is ignored, so one bad
// number cannot make a load allocate without limit.
inline constexpr std::size_t kMaxSlotsPerProject = 10000;

// One expected column; the list below is what the column repair adds to older files.
struct SchemaColumn {
    std::string_view table;
    std::string_view column;
    std::string_view sql_type;
    std::optional<std::string_view> default_value;  // an SQL literal, quotes included
    bool not_null = false;

    // "ALTER TABLE <table> ADD COLUMN <column> <type>[ NOT NULL DEFAULT <default>]".
    std::string alter_statement() const;
};

extern const std::array<SchemaColumn, 66> SCHEMA_COLUMNS;

// One entry of the project list.
struct ProjectInfo {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::int64_t> project_number;

    bool operator==(const ProjectInfo&) const = default;
};

struct OpenResult;

// The parts of a project that a save writes; what is absent stays as the file has it. The
// pointers must stay valid for the save.
struct ProjectParts {
    // The project row's settings (every column but the audit log, whose entries have rows of
    // their own).
    const button::SessionData* options = nullptr;
    // Slot rows written (each replaces the row of its slot), and where the slot list ends now:
    // the rows from there on go.
    std::vector<std::pair<std::size_t, const button::ButtonData*>> slots;
    std::optional<std::size_t> slot_count;
    // Every gang, and every playlist with its tracks, replacing those the file has.
    const std::vector<button::GangData>* gangs = nullptr;
    const std::vector<playlist::PlaylistData>* playlists = nullptr;

    // Every part of a whole project record.
    static ProjectParts whole(const button::SessionData& session);
};

namespace page_walk {
class FileImage;
}

// One project read out of a damaged file by the recovery.
struct SalvagedProject {
    // The project's id in the damaged file.
    std::optional<std::int64_t> id;
    std::string name;
    button::SessionData record;
    // Slot rows that the file holds for the project but that could not be read.
    std::size_t unreadable_slots = 0;
    // Slots the file holds for the project: those its slot index lists, read or not, and those
    // read that it does not list.
    std::size_t listed_slots = 0;
    // The slots whose rows were read, in ascending order.
    std::vector<std::int64_t> read_slots;
    // The project's own row could not be read: its rows were kept under a name of their own,
    // with the project settings at their defaults.
    bool row_lost = false;
    // The project that was open when the file was last written.
    bool was_active = false;
};

// Everything the recovery read out of a damaged file.
struct SalvagedFile {
    std::vector<SalvagedProject> projects;
    // The application settings as stored, normalised; a field whose stored value does not read
    // has its default. Nothing when the file's settings row could not be read, or it held none.
    std::optional<global_settings::GlobalSettings> settings;
    // The settings row could not be read: the settings are at their defaults.
    bool settings_lost = false;
    // The settings row was read, but some of its fields were not (they are at their defaults).
    bool settings_fields_reset = false;
    // The data folder chosen in the preferences; nothing for the default folder.
    std::optional<std::filesystem::path> app_data_dir;
    // Neither the file's meta row nor its settings told the data folder: the default is used.
    bool app_data_dir_lost = false;

    // The recovery notice's sentences on the application's own rows that could not be read
    // (each beginning with a space); empty when nothing of them was lost.
    std::string reset_notice() const;
};

class AppDatabase {
public:
    AppDatabase(AppDatabase&&) noexcept;
    AppDatabase& operator=(AppDatabase&&) noexcept;
    AppDatabase(const AppDatabase&) = delete;
    AppDatabase& operator=(const AppDatabase&) = delete;
    ~AppDatabase();

    // ---- open and recovery -------------------------------------------------------------

    // Opens (creating when missing) with WAL, foreign keys, the schema and its migrations and
    // an integrity check; a damaged file is rebuilt from what can still be read, the damaged
    // file kept as a timestamped backup. The folder must exist.
    static OpenResult open_with_recovery(const std::filesystem::path& path);
    // The rebuild of a damaged file (called by open_with_recovery only).
    static OpenResult recover_from_corruption(const std::filesystem::path& path, const std::string& reason);
    // Everything that can still be read from a damaged file, row by row: the file is read page
    // by page (through the connection, so its log counts), every table leaf page that reads
    // gives its rows to a scratch database, and each project (in list order), the settings and
    // the meta row are read from there.
    static SalvagedFile salvage(AppDatabase& damaged);
    // The projects alone, for a rebuild that takes the settings from elsewhere.
    static std::vector<SalvagedProject> salvage_projects(AppDatabase& damaged);
    // The same for a file SQLite cannot open at all (a damaged header), read from the disk
    // with the committed part of its log.
    static SalvagedFile salvage_file(const std::filesystem::path& path);
    // The same for a file's bytes and its log's, held in memory.
    static SalvagedFile salvage_bytes(std::string file, std::string_view log = {});
    // A second connection to the file an AppDatabase already opened (no schema work, no
    // integrity check), for reading without the owner's connection and so without the lock
    // that serialises it. Nothing when the file cannot be opened.
    static std::optional<AppDatabase> open_reader(const std::filesystem::path& path);
    // A file this program has just built or checked, opened as the show's database: the same
    // settings and schema as open_with_recovery, without a second integrity check of every page.
    static OpenResult open_rebuilt(const std::filesystem::path& path);
    // Whether every page of the file reads whole (SQLite's integrity check answers "ok").
    bool integrity_ok();
    // A second writing connection to a file whose owner keeps it beside its own (the show's disk
    // writer): no schema work, no integrity check, and not counted among the file's open
    // handles, since the owner closes and replaces it together with its own connection. Throws
    // sqlite::Error when the file cannot be opened.
    static AppDatabase open_companion_writer(const std::filesystem::path& path);

    // A copy of the show beside the database (a show saved beside a replaced file, a backup),
    // chosen to go on with: noted beside the database, and put in its place by the next start
    // before anything opens the file (a database open cannot be swapped under the running
    // show). The reason when the note could not be written.
    static std::optional<std::string> choose_copy_for_next_start(const std::filesystem::path& path,
                                                                 const std::filesystem::path& copy);
    // At start, before the open: the chosen copy put in place, the database that lay there kept
    // first under its own stamped backup name (never over another backup), the copy itself
    // left as it is. What was done (or why nothing was), for the start-up notice; nothing when
    // no copy was chosen.
    static std::optional<std::string> put_chosen_copy_in_place(const std::filesystem::path& path);

    // PRAGMA wal_checkpoint(TRUNCATE); reports trouble on standard error only.
    void checkpoint();

    static std::filesystem::path wal_path(const std::filesystem::path& path);
    static std::filesystem::path shm_path(const std::filesystem::path& path);
    // The database path with its extension replaced by "db.bak.<%Y%m%d_%H%M%S>".
    static std::filesystem::path backup_path(const std::filesystem::path& path, const std::tm& local_time);
    // The backup path for now that nothing lies at yet ("-2", "-3" and so on after the stamp):
    // a backup never replaces another, whether the recovery or a repair made it.
    static std::filesystem::path unused_backup_path(const std::filesystem::path& path);
    // True when an error text names a damaged file ("malformed", "corrupt", "database disk image").
    static bool is_corruption_message(std::string_view text);

    // ---- schema ------------------------------------------------------------------------

    static bool is_missing_column_error(const DbError& error);
    Status ensure_schema_columns();
    // Makes again, empty and with every column, a table of the schema that is gone from the file
    // (a tool or a lost page took it); the tables present are left as they are.
    Status restore_missing_tables();
    Status ensure_table_columns(std::string_view table);
    Status init_schema();
    Status run_migrations();
    // PRAGMA user_version (0 when it cannot be read).
    std::int32_t user_version();

    // ---- project catalogue and meta row ------------------------------------------------

    Result<std::vector<ProjectInfo>> list_projects();
    std::int64_t project_count();
    Result<std::int64_t> create_project(std::string_view name);
    std::optional<std::string> get_project_name(std::int64_t project_id);
    std::optional<std::int64_t> get_project_number(std::int64_t project_id);
    std::optional<std::int64_t> get_active_project_id();
    std::optional<std::filesystem::path> get_app_data_dir();
    Status set_active_project_id(std::optional<std::int64_t> project_id);
    Status set_app_data_dir(const std::optional<std::filesystem::path>& dir);

    // ---- media caches and file references ----------------------------------------------

    std::optional<double> get_cached_duration(const std::filesystem::path& path);
    void set_cached_duration(const std::filesystem::path& path, double duration_secs);
    // The stored row as it is, without looking at the file (so nothing waits on the disk):
    // the caller checks it still describes the file with `describes`.
    struct CachedDuration {
        double secs = 0.0;
        std::int64_t size = 0;
        std::int64_t mtime = 0;
        // Whether the row was written for the file as stat found it now.
        bool describes(const struct stat& st) const;
    };
    std::optional<CachedDuration> cached_duration_row(const std::filesystem::path& path);
    std::optional<std::string> get_cached_hash(const std::filesystem::path& path);
    void set_cached_hash(const std::filesystem::path& path, std::string_view hash);
    std::int64_t count_file_references(std::string_view path);
    Result<std::vector<std::string>> list_project_file_paths(std::int64_t project_id);
    std::int64_t file_references_outside_project(std::int64_t project_id, std::string_view path);

    // ---- global settings ---------------------------------------------------------------

    // Never fails: a missing row reads as "{}", an unreadable text as the default record;
    // the result is normalised.
    global_settings::GlobalSettings load_global_settings();
    // Stores a normalised copy in row 1; repairs missing columns once and retries.
    Status save_global_settings(const global_settings::GlobalSettings& settings);
    Status save_global_settings_impl(const global_settings::GlobalSettings& settings);

    // ---- projects ----------------------------------------------------------------------

    // The whole project, or nothing when its row is missing or does not read. Older files
    // load with per-column defaults; the slot list holds 100 slots, or up to the highest stored slot when there are more.
    // With `audit_newest`, the audit log holds only its newest entries, up to that many.
    std::optional<button::SessionData> load_project(std::int64_t project_id,
                                                    std::optional<std::size_t> audit_newest = std::nullopt);
    std::vector<button::ButtonData> load_buttons(std::int64_t project_id);
    std::vector<playlist::PlaylistData> load_playlists(std::int64_t project_id);
    std::vector<std::filesystem::path> load_playlist_tracks(std::int64_t project_id, std::uint32_t playlist_id);
    std::vector<button::GangData> load_gangs(std::int64_t project_id);

    // Rewrites the project row and replaces all its slot, gang, playlist and track rows and its
    // audit log in one immediate transaction: all or nothing. Repairs missing columns once and
    // retries.
    Status save_project(std::int64_t project_id, const button::SessionData& session);
    Status save_project_impl(std::int64_t project_id, const button::SessionData& session);
    // Writes the given parts in one immediate transaction (and the project's modification
    // time); never touches the audit log. Repairs missing columns once and retries.
    Status save_project_parts(std::int64_t project_id, const ProjectParts& parts);

    // The owned connection (for the other subsystems' statements on the same connection).
    sqlite::Connection& connection() { return conn_; }
    // The file the connection opened, as it was noted right after the open (device, inode);
    // nothing for a database in memory and for a disk writer's connection.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> opened_file() const { return file_id_; }

private:
    explicit AppDatabase(sqlite::Connection conn);
    Status save_parts_impl(std::int64_t project_id, const ProjectParts& parts,
                           const std::vector<audit::AuditLogEntry>* audit_log);
    void write_project_row(std::int64_t project_id, const button::SessionData& s, std::int64_t now);
    void write_slot_rows(std::int64_t project_id,
                         const std::vector<std::pair<std::size_t, const button::ButtonData*>>& slots);
    void write_gang_rows(std::int64_t project_id, const std::vector<button::GangData>& gangs);
    void write_playlist_rows(std::int64_t project_id, const std::vector<playlist::PlaylistData>& playlists);
    static OpenResult open_or_rebuild(const std::filesystem::path& path);
    static SalvagedFile salvage_image(page_walk::FileImage& image);
    // Keeps what lies at `path` under the backup name (`made_backup` when that was done
    // already), builds a new database beside it with `kept` restored into it, and puts that in
    // the path's place once it is whole; the notice tells what was kept, what was not and
    // where the backup is.
    static OpenResult rebuild(const std::filesystem::path& path, const std::string& reason, SalvagedFile kept,
                              std::optional<std::filesystem::path> made_backup = std::nullopt);
    // A rebuild that a crash cut short at an earlier start, made again from its backup; nothing
    // when there is none to finish (`told` then says so when the rebuilt file was in place).
    static std::optional<OpenResult> finish_cut_rebuild(const std::filesystem::path& path, std::optional<std::string>& told);
    void register_file();
    void unregister_file() noexcept;

    sqlite::Connection conn_;
    // Identity of the open file in the process-wide table of open databases (see open.cpp).
    std::optional<std::pair<std::uint64_t, std::uint64_t>> file_id_;
};

// What an open gives: the database and, when the file had to be rebuilt, the notice for the
// user; or the error text.
struct OpenResult {
    std::optional<AppDatabase> db;
    std::optional<std::string> recovery_notice;
    std::string error;
    // SQLite's result code and the system's error number behind `error` (0 when unknown).
    int error_code = 0;
    int error_errno = 0;
    // The file is a database of another program, left as it was (`error` says so).
    bool not_ours = false;

    bool ok() const { return db.has_value(); }
    // The open failed for want of room on the disk.
    bool disk_full() const { return !ok() && is_disk_full(error_code, error_errno); }
};

// Called with the name of each step of a rebuild as it is passed ("backup-made", "note-written",
// "rebuilt-opened", "project-restored", "rebuilt-written", "rebuilt-closed",
// "side-files-removed", "renamed", "note-removed"): tests stop the program there; none by default.
void set_recovery_step_hook(std::function<void(std::string_view)> hook);

// Called with the project's id at the start of every project load (tests hold a load there to
// see what waits for it); none by default.
void set_project_load_hook(std::function<void(std::int64_t)> hook);

// Path text as stored: the bytes read as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
std::string path_text(const std::filesystem::path& path);
// The key of a path in the media caches (durations, hashes): the path rebuilt, lexically, from
// its parts without empty ones (doubled or trailing separators) and without "." past the start,
// so that the spellings that playlist::same_path takes for one path share one entry; ".." and
// a leading "." are kept.
std::filesystem::path cache_path_key(const std::filesystem::path& path);

// Whole seconds since the Unix epoch; 0 for a clock before the epoch.
std::int64_t unix_now_secs();

// Called with the path at the start of every read of a duration cache row (tests hold a read
// there to see what waits for it); none by default.
void set_duration_row_hook(std::function<void(const std::filesystem::path&)> hook);

}  // namespace quibex_core::database
