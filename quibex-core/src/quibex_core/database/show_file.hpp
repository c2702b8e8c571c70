#pragma once

// The show's database file as the disk knows it, and what to do when its path stops naming it.
//
// A connection writes into the file it opened (a descriptor), whatever happens to the path
// since: when the file is deleted, or another file is renamed over its path, every commit
// still succeeds, into a file that no name reaches any more, and the show is lost at the next
// start. So the path is checked before each save: it must still name the file that was opened
// (device and inode). When it does not, the whole database, as the open connection sees it
// (its log included), is copied with SQLite's backup into a new file: at the path itself when
// the file is gone, beside it under a new name when another file is there (never into that
// file).
//
// In WAL mode the log and the index files belong to the file by name only ("<path>-wal",
// "<path>-shm"). A connection closed on a file that lost its path would fold its log into the
// old file and then delete the log and index files at the path by name, which by then may be
// a new file's. Connections on such a file are closed without that (forgo_checkpoint_on_close),
// and the log and index files left at the path are removed only when they are the old file's
// own (the identities noted when it was opened).

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quibex_core::database {

namespace sqlite {
class Connection;
}

// A file on disk: device and inode.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
};

// The file a path names now (links followed); nothing when it names none.
std::optional<FileId> file_id_of(const std::filesystem::path& path);

// The database file a connection opened, with its log and index files as they were then.
struct WatchedFile {
    std::filesystem::path path;
    FileId file;
    std::optional<FileId> log;
    std::optional<FileId> index;

    // `file` as noted when the connection was opened; the log and index files as they are now
    // (they exist from the first read of a file in WAL mode). Nothing for a database in memory,
    // or when the path names no file.
    static std::optional<WatchedFile> of(const std::filesystem::path& path, std::optional<FileId> opened = std::nullopt);
};

// What the path of a watched file names now.
enum class FileFate {
    Same,      // the file that was opened (or the path cannot be looked at just now)
    Gone,      // nothing
    Replaced,  // another file
};

// A stat of the path, and SQLite's own comparison of the connection's open file with the path.
FileFate fate_of(const WatchedFile& watched, sqlite::Connection& conn);

// What the log's path names now, next to the log the connection writes into. The connection
// writes its log through a descriptor, as it does its file: a log removed, or another file
// renamed over its path, takes every commit since the last checkpoint with it when the program
// ends, while every commit meanwhile still succeeds.
enum class LogFate {
    Same,      // the log noted when the file was opened (or nothing to tell just now)
    Gone,      // nothing at the log's path
    Replaced,  // another file at the log's path
};
LogFate log_fate_of(const WatchedFile& watched, sqlite::Connection& conn);

// A log or an index file at the path that is not the watched file's own (another database's).
bool has_foreign_side_files(const WatchedFile& watched);
// Removes the log and index files at the path when they are the watched file's own.
void remove_own_side_files(const WatchedFile& watched);

// The connection will close without folding its log into its file and without deleting the
// log and index files by name.
void forgo_checkpoint_on_close(sqlite::Connection& conn);

// A copy of the whole database as `conn` sees it, in a new hidden file in `folder`: its path,
// or the error text. The copy is synced to the disk.
struct CopyMade {
    std::optional<std::filesystem::path> file;
    std::string error;
};
CopyMade copy_database(sqlite::Connection& conn, const std::filesystem::path& folder);

// Moves `copy` to `target` unless something is there already (then `taken`, and the copy stays).
struct Placed {
    bool placed = false;
    bool taken = false;
    std::string error;
};
Placed place_copy(const std::filesystem::path& copy, const std::filesystem::path& target);

// "quibex-recovered-<%Y%m%d-%H%M%S>.db" in the database's folder; "-2", "-3" and so on before
// ".db" for the second and later tries (`attempt` from 1).
std::filesystem::path recovered_database_path(const std::filesystem::path& db_path, const std::tm& local, int attempt);

// The database file's bytes as a writer last left them: size, last change and header. A
// connection in WAL mode changes the file itself only when it folds its log in (a
// checkpoint); any other change of it comes from outside.
struct FileMark {
    std::int64_t size = 0;
    std::int64_t changed_sec = 0;
    std::int64_t changed_nsec = 0;
    std::string header;  // the first 100 bytes, or fewer when the file is shorter
    bool operator==(const FileMark&) const = default;
};
// Read through the connection's own handle of the file (opening and closing the file here
// would drop the locks SQLite holds on it for this process).
std::optional<FileMark> file_mark(sqlite::Connection& conn, const std::filesystem::path& path);

// The log as the index file beside the database tells it (the index of SQLite's write-ahead
// log, as its file format describes it): the log's salts, the frames committed to it, the
// page size, and how far checkpoints have folded it into the file.
struct LogIndex {
    std::string salts;  // 8 bytes, as the log's header holds them
    std::uint32_t frames = 0;
    std::uint32_t page_size = 0;
    std::uint32_t folded = 0;
    std::uint32_t fold_tried = 0;
};
// Read from the connection's own mapping of the index file.
std::optional<LogIndex> log_index(sqlite::Connection& conn);

// How the database file was changed in place under a program that has it open.
enum class InPlaceChange {
    Emptied,      // cut short (to nothing or within its header), or no SQLite file any more
    Overwritten,  // its bytes changed while no checkpoint wrote them: another file copied over it
    LogLost,      // its log was emptied or cut (the commits since the last checkpoint are gone)
};
struct InPlace {
    InPlaceChange change = InPlaceChange::Emptied;
    // What of the bytes at the path is still the show's own: the file (as far as it goes), its log.
    bool file_ours = false;
    bool log_ours = false;
};
// Compares the file and its log with the marks taken after the last write of the one program
// that writes them (`page_size`: the database's); nothing when both are as it left them, or
// changed only as its own or another connection's checkpoint changes them.
std::optional<InPlace> changed_in_place(sqlite::Connection& conn, const std::filesystem::path& path,
                                        std::uint32_t page_size, const std::optional<FileMark>& last_file,
                                        const std::optional<LogIndex>& last_log);
// The bytes of the connection's database file, or of its log, read through the connection's
// own handles (empty when there are none).
std::string database_bytes(sqlite::Connection& conn, bool log);

// The bytes of the database file at `path` (its first `limit` at most), read through SQLite's
// own file layer. A record lock belongs to the process and the file, not to a descriptor:
// closing any descriptor of a file releases every lock the process holds on it, so a plain
// open and close of a file that a connection of this process has open would let another
// program take the file under a connection that believes it holds it. SQLite's layer keeps
// such a descriptor open until its connections' locks on the file are gone. Nothing when the
// file cannot be opened or read.
std::optional<std::string> read_database_file(const std::filesystem::path& path,
                                              std::size_t limit = static_cast<std::size_t>(-1));

// Before the database is opened: the copies of the show beside it that are newer than it (a
// show saved beside a file that was replaced or changed in place, a backup of a rebuild), as
// a sentence for the start-up notice that names each and tells how to go on with it; nothing
// when there are none.
std::optional<std::string> newer_copies_notice(const std::filesystem::path& db_path);
// The same copies, newest first.
struct NewerCopy {
    std::filesystem::path path;
    std::int64_t saved_sec = 0;  // its last change, in seconds since the epoch
};
std::vector<NewerCopy> newer_copies(const std::filesystem::path& db_path);

}  // namespace quibex_core::database
