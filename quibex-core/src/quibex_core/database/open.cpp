// Opening the project database, the integrity check and the rebuild of a damaged file.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "quibex_core/database/app_database.hpp"
#include "quibex_core/database/settled_copies.hpp"
#include "quibex_core/database/show_file.hpp"
#include "quibex_core/regular_file.hpp"

namespace quibex_core::database {

namespace fs = std::filesystem;

namespace {

constexpr int kBusyTimeoutMs = 5000;

const char* const kPragmas =
    "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;\n"
    "    PRAGMA synchronous = NORMAL;\n"
    "    PRAGMA wal_autocheckpoint = 1000;\n"
    "    PRAGMA journal_size_limit = 67108864;\n";

// Files opened by an AppDatabase of this process, by device and inode. The rebuild moves the
// damaged file away and deletes its log: with another handle still open on it, that handle
// would go on writing into the backup and lose its log, so the rebuild refuses while one is.
std::mutex g_open_mutex;
std::map<std::pair<std::uint64_t, std::uint64_t>, int>& open_files() {
    static std::map<std::pair<std::uint64_t, std::uint64_t>, int> files;
    return files;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::make_pair(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

int open_count(const fs::path& path) {
    auto id = file_identity(path.string());
    if (!id) return 0;
    std::lock_guard lock(g_open_mutex);
    auto it = open_files().find(*id);
    return it == open_files().end() ? 0 : it->second;
}

sqlite::Connection open_connection(const fs::path& path) {
    return sqlite::Connection::open(path.string(), sqlite::default_open_flags(), kBusyTimeoutMs);
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool equals_ok(const std::string& s) {
    return s.size() == 2 && (s[0] == 'o' || s[0] == 'O') && (s[1] == 'k' || s[1] == 'K');
}

}  // namespace

fs::path AppDatabase::unused_backup_path(const fs::path& db_path) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    fs::path base = AppDatabase::backup_path(db_path, local);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(base, ec))) return base;
    for (int n = 2;; ++n) {
        fs::path candidate = base;
        candidate += "-" + std::to_string(n);
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
}

namespace {

std::mutex g_step_mutex;
std::function<void(std::string_view)> g_step_hook;

void recovery_step(std::string_view name) {
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard lock(g_step_mutex);
        hook = g_step_hook;
    }
    if (hook) hook(name);
}

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

fs::path with_suffix(const fs::path& path, const char* suffix) { return fs::path(path.native() + suffix); }
fs::path wal_path_of(const fs::path& path) { return with_suffix(path, "-wal"); }

// Where a rebuild makes the new database before it takes the path.
fs::path rebuilding_path(const fs::path& path) { return with_suffix(path, ".rebuilding"); }
// The note of a rebuild under way: the backup's name, and the damaged file it was made of.
fs::path recovery_note_path(const fs::path& path) { return with_suffix(path, ".recovering"); }

// Makes what was written to `path` (a file's data, or a folder's entries) durable.
void sync_path(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

void remove_companions(const fs::path& path) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(with_suffix(path, suffix), ec);
}

// `to` as a second name of `from`'s file: no room is needed, and the file stays as it is. Where
// the file system has no second names, a copy written beside and renamed into place.
bool keep_under(const fs::path& from, const fs::path& to, std::string& why) {
    if (::link(from.c_str(), to.c_str()) == 0) return true;
    if (errno == EEXIST) {
        why = "the backup name is taken";
        return false;
    }
    const fs::path part = with_suffix(to, ".part");
    std::error_code ec;
    fs::remove(part, ec);
    // Read through SQLite's file layer: a plain descriptor of the database closed here would
    // release the locks a connection of this process holds on it.
    const auto bytes = read_database_file(from);
    if (!bytes) {
        why = "the file could not be read";
        return false;
    }
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
        out.flush();
        if (!out) {
            why = "the copy could not be written";
            out.close();
            fs::remove(part, ec);
            return false;
        }
    }
    sync_path(part, O_RDONLY);
    fs::rename(part, to, ec);
    if (ec) {
        why = ec.message();
        fs::remove(part, ec);
        return false;
    }
    return true;
}

// The damaged file with its log under the backup name, the log first: a backup name that
// exists holds the whole file (where SQLite finds the log again).
bool keep_as_backup(const fs::path& path, const fs::path& backup, std::string& why) {
    const fs::path log = AppDatabase::wal_path(path);
    std::error_code ec;
    if (fs::is_regular_file(log, ec) && fs::file_size(log, ec) > 0 &&
        !keep_under(log, AppDatabase::wal_path(backup), why))
        return false;
    if (!keep_under(path, backup, why)) return false;
    sync_path(folder_of(path), O_RDONLY | O_DIRECTORY);
    return true;
}

// The note of a rebuild under way, written beside and renamed into place.
bool write_recovery_note(const fs::path& path, const fs::path& backup, std::string& why) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        why = std::generic_category().message(errno);
        return false;
    }
    const fs::path note = recovery_note_path(path);
    const fs::path part = with_suffix(note, ".part");
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << backup.filename().string() << '\n' << st.st_dev << ' ' << st.st_ino << '\n';
        out.flush();
        if (!out) {
            why = "the note could not be written";
            return false;
        }
    }
    sync_path(part, O_RDONLY);
    std::error_code ec;
    fs::rename(part, note, ec);
    if (ec) {
        why = ec.message();
        return false;
    }
    sync_path(folder_of(path), O_RDONLY | O_DIRECTORY);
    return true;
}

// Moves the damaged file to `backup`; true when the database path no longer holds it.
bool move_damaged_file(const fs::path& path, const fs::path& backup, std::string& reason) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::error_code ec;
        fs::rename(path, backup, ec);
        if (!ec) return true;
        reason = ec.message();
        std::error_code copy_ec;
        bool copied = fs::copy_file(path, backup, fs::copy_options::none, copy_ec);
        if (copied && !copy_ec) {
            std::error_code rm_ec;
            if (fs::remove(path, rm_ec) && !rm_ec) return true;
            // The copy is safe; empty the damaged file in place instead.
            std::ofstream trunc(path, std::ios::binary | std::ios::trunc);
            if (trunc.is_open()) return true;
        } else if (copy_ec) {
            reason = copy_ec.message();
        }
        pause_ms(50);
    }
    return false;
}

std::size_t line_parts(const std::string& reason) {
    std::size_t parts = 0;
    std::size_t start = 0;
    while (start <= reason.size()) {
        std::size_t nl = reason.find('\n', start);
        if (nl == std::string::npos) {
            if (start < reason.size()) ++parts;
            break;
        }
        ++parts;
        start = nl + 1;
    }
    return parts;
}

}  // namespace

AppDatabase::AppDatabase(sqlite::Connection conn) : conn_(std::move(conn)) { register_file(); }

AppDatabase::AppDatabase(AppDatabase&& o) noexcept : conn_(std::move(o.conn_)), file_id_(std::exchange(o.file_id_, std::nullopt)) {}

AppDatabase& AppDatabase::operator=(AppDatabase&& o) noexcept {
    if (this != &o) {
        unregister_file();
        conn_ = std::move(o.conn_);
        file_id_ = std::exchange(o.file_id_, std::nullopt);
    }
    return *this;
}

AppDatabase::~AppDatabase() {
    unregister_file();
    conn_.close();
}

std::optional<AppDatabase> AppDatabase::open_reader(const fs::path& path) {
    try {
        // Never made anew: a file moved away meanwhile (a rebuild) is not replaced by an empty one.
        sqlite::Connection conn =
            sqlite::Connection::open(path.string(), sqlite::default_open_flags() & ~SQLITE_OPEN_CREATE, kBusyTimeoutMs);
        // A reader never writes: not even the log into the file as it closes (the path may name
        // another file by then than the one whose log lies beside it).
        sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        conn.execute("PRAGMA foreign_keys=ON");
        return AppDatabase(std::move(conn));
    } catch (const sqlite::Error& e) {
        std::fprintf(stderr, "[quibex] could not open a reader of the database: %s\n", e.what());
        return std::nullopt;
    }
}

AppDatabase AppDatabase::open_companion_writer(const fs::path& path) {
    // Never made anew, as a reader; the owner has put the file in WAL mode, and this connection
    // takes the same durability trade-off (a commit survives the process, not a power cut).
    sqlite::Connection conn =
        sqlite::Connection::open(path.string(), sqlite::default_open_flags() & ~SQLITE_OPEN_CREATE, kBusyTimeoutMs);
    conn.execute_batch("PRAGMA foreign_keys=ON; PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = 67108864;");
    AppDatabase db(std::move(conn));
    db.unregister_file();
    return db;
}

void AppDatabase::register_file() {
    file_id_ = file_identity(conn_.filename());
    if (!file_id_) return;
    regular_file::hold_database_file(file_id_->first, file_id_->second);
    std::lock_guard lock(g_open_mutex);
    ++open_files()[*file_id_];
}

void AppDatabase::unregister_file() noexcept {
    if (!file_id_) return;
    regular_file::release_database_file(file_id_->first, file_id_->second);
    std::lock_guard lock(g_open_mutex);
    auto it = open_files().find(*file_id_);
    if (it != open_files().end() && --it->second <= 0) open_files().erase(it);
    file_id_.reset();
}

fs::path AppDatabase::wal_path(const fs::path& path) { return fs::path(path.native() + "-wal"); }
fs::path AppDatabase::shm_path(const fs::path& path) { return fs::path(path.native() + "-shm"); }

fs::path AppDatabase::backup_path(const fs::path& path, const std::tm& local_time) {
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local_time);
    fs::path p = path;
    p.replace_extension(std::string("db.bak.") + stamp);
    return p;
}

bool AppDatabase::is_corruption_message(std::string_view text) {
    return text.find("malformed") != std::string_view::npos || text.find("corrupt") != std::string_view::npos ||
           text.find("database disk image") != std::string_view::npos;
}

void AppDatabase::checkpoint() {
    try {
        auto q = conn_.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
        if (!q.step()) {
            std::fprintf(stderr, "[quibex] WAL checkpoint failed: %s\n", "no result row");
            return;
        }
        auto busy = q.get_i64(0);
        if (!busy) {
            std::fprintf(stderr, "[quibex] WAL checkpoint failed: %s\n", "unexpected result");
        } else if (*busy != 0) {
            std::fprintf(stderr, "[quibex] WAL checkpoint incomplete: database busy\n");
        }
    } catch (const sqlite::Error& e) {
        std::fprintf(stderr, "[quibex] WAL checkpoint failed: %s\n", e.what());
    }
}

bool is_disk_full(int code, int system_errno) {
    if ((code & 0xff) == SQLITE_FULL) return true;
    const int primary = code & 0xff;
    if (primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN) return false;
    return system_errno == ENOSPC || system_errno == EDQUOT || system_errno == EFBIG;
}

namespace {

void fail_with(OpenResult& out, const sqlite::Error& e) {
    out.error = e.what();
    out.error_code = e.code();
    out.error_errno = e.system_errno();
}

void fail_with(OpenResult& out, const DbError& e) {
    out.error = e.text();
    out.error_code = e.code;
    out.error_errno = e.system_errno;
}

// Something other than a file (a folder, a pipe, a device) where the database file belongs.
// Such a thing can never be opened as the database; it is moved aside like a damaged file.
std::optional<std::string> not_a_file(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st) || fs::is_regular_file(st)) return std::nullopt;
    if (fs::is_directory(st)) return std::string("a folder lies where the database file belongs");
    return std::string("something other than a file lies where the database file belongs");
}

// A file that does not begin with SQLite's header is no database at all (a zeroed header, a
// text file). It is recognised before SQLite opens it, since closing such a connection would
// delete the log lying beside the file.
// Read through SQLite's own file layer: a connection of this process may hold the file (a
// recovery while the disk writer or a reader has it open), and a plain descriptor closed here
// would release that connection's locks.
bool lacks_database_header(const fs::path& path) {
    const auto head = read_database_file(path, 16);
    if (!head || head->empty()) return false;  // an empty file is a new database
    return head->size() < 16 || std::memcmp(head->data(), "SQLite format 3", 16) != 0;
}

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// The file as "file:" URI text, for opening it with SQLite's URI parameters.
std::string file_uri(const fs::path& path) {
    std::string uri = "file:";
    const fs::path absolute = path.is_absolute() ? path : fs::absolute(path);
    for (unsigned char c : absolute.native()) {
        if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7f) {
            static const char* const kHex = "0123456789ABCDEF";
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        } else {
            uri += static_cast<char>(c);
        }
    }
    return uri;
}

// The tables of an open file, and whether one of them is a table of this program's own.
struct SchemaLook {
    bool read = false;  // the schema was read to its end
    bool ours = false;
    std::vector<std::string> tables;
};

SchemaLook look_at_schema(sqlite3* h) {
    SchemaLook look;
    sqlite3_stmt* st = nullptr;
    // Every file of this program has the meta row's table, or (the earliest files) the slot
    // table keyed by project; another program's file may share a table name, not those columns.
    if (sqlite3_prepare_v2(h,
                           "SELECT m.name, EXISTS (SELECT 1 FROM pragma_table_info(m.name) c WHERE "
                           "(m.name = 'meta' AND c.name = 'active_project_id') OR "
                           "(m.name = 'buttons' AND c.name = 'project_id')) FROM sqlite_master m "
                           "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY m.rowid",
                           -1, &st, nullptr) == SQLITE_OK) {
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            const auto* name = sqlite3_column_text(st, 0);
            look.tables.emplace_back(name ? reinterpret_cast<const char*>(name) : "");
            if (sqlite3_column_int(st, 1) != 0) look.ours = true;
        }
        look.read = rc == SQLITE_DONE;
    }
    sqlite3_finalize(st);
    return look;
}

// The file's schema with its log laid over it, as the open would find it: the file and its log
// are copied into a private folder and the copy is opened there, so that nothing is written
// beside the file, not even the log's index. Nothing read when there is no copy to look at.
SchemaLook look_with_log(const fs::path& path) {
    SchemaLook look;
    std::error_code ec;
    std::string folder = (fs::temp_directory_path(ec) / "quibex-look-XXXXXX").string();
    if (ec || !::mkdtemp(folder.data())) return look;
    const fs::path copy = fs::path(folder) / "look.db";
    // The file through SQLite's own layer (see read_database_file); the log holds no lock.
    const auto file = read_database_file(path);
    std::string log;
    {
        std::ifstream in(wal_path_of(path), std::ios::binary);
        log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool written = file.has_value();
    for (const auto& [to, bytes] : {std::pair{copy, file.value_or(std::string())}, std::pair{wal_path_of(copy), log}}) {
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        written = written && static_cast<bool>(out);
    }
    sqlite3* h = nullptr;
    if (written && sqlite3_open_v2(copy.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) look = look_at_schema(h);
    sqlite3_close(h);
    fs::remove_all(folder, ec);
    return look;
}

// Why the SQLite file at `path` is not a database this program made; nothing when it is one
// (or holds no table yet), or when its schema cannot be read (a damaged file is the recovery's).
// The file is read as it lies on the disk, without a lock, a journal or a log: nothing of it
// changes, and no file appears beside it. A file that shows no table of its own may keep its
// tables in its log (a file in WAL mode whose log was never folded in): then the log is read
// too, on a copy.
std::optional<std::string> foreign_database(const fs::path& path) {
    sqlite3* h = nullptr;
    const std::string uri = file_uri(path) + "?immutable=1";
    if (sqlite3_open_v2(uri.c_str(), &h, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
        sqlite3_close(h);
        return std::nullopt;
    }
    SchemaLook look = look_at_schema(h);
    sqlite3_close(h);
    if (!look.read || look.tables.empty()) {
        struct stat st {};
        if (::stat(wal_path_of(path).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
            look = look_with_log(path);
    }
    if (!look.read || look.ours || look.tables.empty()) return std::nullopt;
    const auto& tables = look.tables;
    std::string listed;
    const std::size_t shown = std::min<std::size_t>(tables.size(), 5);
    for (std::size_t i = 0; i < shown; ++i) listed += (i ? ", " : "") + tables[i];
    if (tables.size() > shown) listed += ", …";
    return "The file " + path.string() + " is not a Quibex database: it holds another program's tables (" + listed +
           "). Quibex has left it as it is.";
}

// Why writing in `folder` fails, if it does (0 when it does not). SQLite reports a write that
// the system refused for want of room as a plain I/O error when the reason is a quota or the
// process's file-size limit, and by then the system's error number is gone; a trial write of
// a little more than a database needs to start finds it again. The trial file is removed.
int trial_write_errno(const fs::path& folder) {
    std::string name = (folder / ".quibex-space-check-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return errno;
    int failure = 0;
    static const std::vector<char> chunk(64 * 1024, '\0');
    for (int i = 0; i < 16 && failure == 0; ++i) {
        std::size_t done = 0;
        while (done < chunk.size()) {
            const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                failure = errno;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    ::unlink(name.c_str());
    return failure;
}

}  // namespace

OpenResult AppDatabase::open_with_recovery(const fs::path& path) {
    // A rebuild cut short at the last start is made again before anything else looks at the
    // file; one that had put the rebuilt file in place already is only told of.
    std::optional<std::string> told;
    auto finished = finish_cut_rebuild(path, told);
    OpenResult out = finished ? std::move(*finished) : open_or_rebuild(path);
    if (told && out.ok()) out.recovery_notice = out.recovery_notice ? *told + "\n\n" + *out.recovery_notice : *told;
    const int primary = out.error_code & 0xff;
    if (!out.ok() && !out.disk_full() && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN)) {
        out.error_errno = trial_write_errno(path.has_parent_path() ? path.parent_path() : fs::path("."));
    }
    return out;
}

namespace {

// The note of a copy chosen to go on with: its name, beside the database.
fs::path chosen_copy_note_path(const fs::path& path) { return with_suffix(path, ".chosen"); }

// A copy of `from` at `to` (a new file: never over one), on the disk.
bool copy_new(const fs::path& from, const fs::path& to, std::string& why) {
    std::error_code ec;
    if (!fs::copy_file(from, to, fs::copy_options::none, ec) || ec) {
        why = ec ? ec.message() : "the copy failed";
        fs::remove(to, ec);
        return false;
    }
    sync_path(to, O_RDONLY);
    return true;
}

bool regular_file_at(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<std::string> AppDatabase::choose_copy_for_next_start(const fs::path& path, const fs::path& copy) {
    if (copy.parent_path() != folder_of(path) || copy.filename() == path.filename() || !regular_file_at(copy))
        return std::string("it is not a copy of the show beside the database");
    const fs::path note = chosen_copy_note_path(path);
    const fs::path part = with_suffix(note, ".part");
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << copy.filename().string() << '\n';
        out.flush();
        if (!out) {
            std::error_code ec;
            fs::remove(part, ec);
            return std::string("the note beside the database could not be written");
        }
    }
    sync_path(part, O_RDONLY);
    std::error_code ec;
    fs::rename(part, note, ec);
    if (ec) {
        fs::remove(part, ec);
        return ec.message();
    }
    sync_path(folder_of(path), O_RDONLY | O_DIRECTORY);
    return std::nullopt;
}

std::optional<std::string> AppDatabase::put_chosen_copy_in_place(const fs::path& path) {
    const fs::path note = chosen_copy_note_path(path);
    std::string name;
    {
        std::ifstream in(note, std::ios::binary);
        if (!in) return std::nullopt;
        std::getline(in, name);
    }
    const fs::path copy = folder_of(path) / name;
    // The note goes last: a start cut short before the copy is in place does it again (the
    // database kept once more under another name, the copy read again).
    auto done = [&](std::string text) {
        std::error_code ec;
        fs::remove(note, ec);
        sync_path(folder_of(path), O_RDONLY | O_DIRECTORY);
        std::fprintf(stderr, "[quibex] %s\n", text.c_str());
        return text;
    };
    if (name.empty() || name.find('/') != std::string::npos || copy.filename() == path.filename() ||
        !regular_file_at(copy))
        return done("The copy of the show chosen at the last run (" + path_text(copy) + ") is gone; Quibex opened " +
                    path_text(path) + " as it was.");
    auto refused = [&](const std::string& why) {
        return done("The copy of the show chosen at the last run (" + path_text(copy) +
                    ") could not be put in place: " + why + ". Quibex opened " + path_text(path) + " as it was.");
    };
    // The copy (with its log) beside the database under a name of its own: the chosen file
    // itself stays as it is.
    const fs::path placing = with_suffix(path, ".placing");
    remove_companions(placing);
    std::string why;
    if (!copy_new(copy, placing, why)) return refused(why);
    std::error_code ec;
    const fs::path copy_log = wal_path(copy);
    const bool with_log = regular_file_at(copy_log) && fs::file_size(copy_log, ec) > 0 && !ec;
    if (with_log && !copy_new(copy_log, wal_path(placing), why)) {
        remove_companions(placing);
        return refused(why);
    }
    // The database that lies there now, with its log, kept first under its own name.
    std::optional<fs::path> kept;
    if (regular_file_at(path)) {
        kept = AppDatabase::unused_backup_path(path);
        if (!keep_as_backup(path, *kept, why)) {
            remove_companions(placing);
            return refused("the database there could not be kept at " + path_text(*kept) + ": " + why);
        }
    }
    // Its log and index go (the backup keeps the log), then the copy takes the path, and its
    // log the log's.
    fs::remove(wal_path(path), ec);
    fs::remove(shm_path(path), ec);
    fs::rename(placing, path, ec);
    if (ec) {
        remove_companions(placing);
        return refused(ec.message() + (kept ? " (the database that lay there, with its log, is kept at " + path_text(*kept) + ")"
                                            : std::string()));
    }
    if (with_log) fs::rename(wal_path(placing), wal_path(path), ec);
    sync_path(folder_of(path), O_RDONLY | O_DIRECTORY);
    // Used: no later start offers it again.
    if (auto why = settle_copy(path, copy)) std::fprintf(stderr, "[quibex] %s\n", why->c_str());
    return done("The copy of the show chosen at the last run (" + path_text(copy) + ") is now the database " +
                path_text(path) + (kept ? "; the database that lay there is kept at " + path_text(*kept) : std::string()) +
                ".");
}

bool AppDatabase::integrity_ok() {
    try {
        auto q = conn_.prepare("PRAGMA integrity_check");
        if (!q.step()) return false;
        return equals_ok(q.get_text(0).value_or(std::string()));
    } catch (const sqlite::Error&) {
        return false;
    }
}

OpenResult AppDatabase::open_rebuilt(const fs::path& path) {
    OpenResult out;
    try {
        AppDatabase db(open_connection(path));
        db.conn_.execute_batch(kPragmas);
        if (Status schema = db.init_schema(); !schema) {
            fail_with(out, schema.error());
            return out;
        }
        out.db.emplace(std::move(db));
    } catch (const sqlite::Error& e) {
        fail_with(out, e);
    }
    return out;
}

namespace {

// The integrity check of every table and its indexes but the audit log's rows, table by table:
// the log grows with the show's history, and checking it would make every start as slow as
// the log is long (a damaged page of it shows when it is read: its entries are left out with a
// line). "ok", or the first problems found.
std::string startup_check(sqlite::Connection& conn) {
    std::vector<std::string> tables = {"sqlite_master"};
    {
        auto q = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'audit_journal'");
        while (q.step())
            if (auto name = q.get_text(0)) tables.push_back(std::move(*name));
    }
    std::string problems;
    for (const auto& table : tables) {
        std::string quoted = "\"";
        for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        quoted += '"';
        auto q = conn.prepare("PRAGMA integrity_check(" + quoted + ")");
        if (!q.step()) throw sqlite::generic_error("integrity check gave no result");
        do {
            const std::string line = q.get_text(0).value_or(std::string());
            if (line == "ok") continue;
            if (!problems.empty()) problems += '\n';
            problems += line;
        } while (q.step());
    }
    return problems.empty() ? "ok" : problems;
}

}  // namespace

void set_recovery_step_hook(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(g_step_mutex);
    g_step_hook = std::move(hook);
}

std::optional<OpenResult> AppDatabase::finish_cut_rebuild(const fs::path& path, std::optional<std::string>& told) {
    const fs::path note = recovery_note_path(path);
    std::ifstream in(note, std::ios::binary);
    if (!in) return std::nullopt;
    std::string name;
    unsigned long long device = 0, inode = 0;
    std::getline(in, name);
    in >> device >> inode;
    in.close();
    const fs::path backup = folder_of(path) / name;
    std::error_code ec;
    struct stat st {};
    const bool damaged_in_place = ::stat(path.c_str(), &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
                                  static_cast<unsigned long long>(st.st_ino) == inode;
    const bool backup_whole = !name.empty() && name.find('/') == std::string::npos && fs::is_regular_file(backup, ec);
    remove_companions(rebuilding_path(path));
    if (!damaged_in_place || !backup_whole) {
        // The rebuilt file had taken the path already (or the note names nothing left): only
        // the note was left to go.
        fs::remove(note, ec);
        sync_path(folder_of(path), O_RDONLY | O_DIRECTORY);
        if (backup_whole)
            told = "Quibex rebuilt its damaged database at the last start, which ended before it could say so. Backup "
                   "saved at " + backup.string() + ".";
        return std::nullopt;
    }
    std::fprintf(stderr, "[quibex] a database recovery was cut short; it is made again from %s\n", backup.c_str());
    return rebuild(path, "a recovery cut short at the last start, made again from its backup", salvage_file(backup),
                   backup);
}

OpenResult AppDatabase::open_or_rebuild(const fs::path& path) {
    OpenResult out;
    if (auto reason = not_a_file(path)) return rebuild(path, *reason, {});
    // Its pages may well be intact behind the header: what they hold is read out directly.
    if (lacks_database_header(path)) return rebuild(path, "file is not a database", salvage_file(path));
    // Another program's database is never written into: no log mode, no version, no table of
    // ours is added to it.
    if (auto reason = foreign_database(path)) {
        out.error = std::move(*reason);
        out.not_ours = true;
        return out;
    }
    sqlite::Connection conn;
    try {
        conn = open_connection(path);
    } catch (const sqlite::Error& e) {
        fail_with(out, e);
        return out;
    }
    AppDatabase db(std::move(conn));
    std::optional<sqlite::Error> failure;
    std::string check;
    try {
        db.conn_.execute_batch(kPragmas);
        Status schema = db.init_schema();
        if (!schema) {
            const DbError& e = schema.error();
            throw sqlite::Error(e.code, e.text(), e.system_errno);
        }
        check = startup_check(db.conn_);
    } catch (const sqlite::Error& e) {
        failure = e;
    }

    if (failure) {
        db = AppDatabase(sqlite::Connection());  // closes the connection before anything else
        pause_ms(100);
        const std::string text = failure->what();
        // A file that SQLite does not take for a database (a damaged header) is kept whole under
        // the backup name, untouched; what its pages still hold is read out directly.
        if (failure->primary_code() == SQLITE_NOTADB) return rebuild(path, text, salvage_file(path));
        if (is_corruption_message(text)) return recover_from_corruption(path, text);
        fail_with(out, *failure);
        return out;
    }
    if (equals_ok(check)) {
        out.db.emplace(std::move(db));
        return out;
    }
    std::string reason = "integrity check failed: " + check;
    db = AppDatabase(sqlite::Connection());
    pause_ms(100);
    return recover_from_corruption(path, reason);
}

OpenResult AppDatabase::recover_from_corruption(const fs::path& path, const std::string& reason) {
    OpenResult out;
    // Moving the file away while another handle of this process holds it would leave that
    // handle writing into the backup; it must be closed first.
    if (open_count(path) > 0) {
        out.error = "the database file is open on another connection; close it before the recovery";
        return out;
    }

    SalvagedFile kept;
    {
        sqlite::Connection conn;
        try {
            conn = open_connection(path);
        } catch (const sqlite::Error& e) {
            fail_with(out, e);
            return out;
        }
        AppDatabase damaged(std::move(conn));
        ignore_failure([&] { damaged.conn_.execute("PRAGMA writable_schema = ON"); });
        ignore_failure([&] {
            damaged.conn_.execute(
                "DELETE FROM sqlite_master WHERE type = 'index' AND tbl_name NOT IN (SELECT name FROM sqlite_master "
                "WHERE type = 'table')");
        });
        ignore_failure([&] { damaged.conn_.execute("PRAGMA writable_schema = OFF"); });
        (void)damaged.init_schema();
        damaged.checkpoint();
        kept = salvage(damaged);
    }  // the damaged file's connection is closed here, before the file is touched

    return rebuild(path, reason, std::move(kept));
}

OpenResult AppDatabase::rebuild(const fs::path& path, const std::string& reason, SalvagedFile kept,
                                std::optional<fs::path> made_backup) {
    OpenResult out;
    if (open_count(path) > 0) {
        out.error = "the database file is open on another connection; close it before the recovery";
        return out;
    }
    // The damaged file stays at its path until the rebuilt one replaces it whole, and from the
    // moment the backup exists a note beside the database names it: a start that finds the
    // note (this one was cut short) makes the rebuild again from the backup. So a crash at any
    // moment leaves either the damaged file and its backup, or the rebuilt file.
    const bool regular = fs::is_regular_file(fs::symlink_status(path));
    const fs::path backup = made_backup ? *made_backup : AppDatabase::unused_backup_path(path);
    if (!made_backup && regular) {
        std::string why;
        if (!keep_as_backup(path, backup, why)) {
            out.error = "could not keep the damaged database at " + backup.string() + ": " + why;
            return out;
        }
        recovery_step("backup-made");
        if (!write_recovery_note(path, backup, why)) {
            out.error = "could not note the recovery beside the database: " + why;
            return out;
        }
        recovery_step("note-written");
    }

    // The rebuilt file, made beside the damaged one under a name of its own.
    const fs::path building = rebuilding_path(path);
    remove_companions(building);
    AppDatabase db(sqlite::Connection{});
    try {
        db = AppDatabase(open_connection(building));
        db.conn_.execute_batch(kPragmas);
    } catch (const sqlite::Error& e) {
        fail_with(out, e);
        return out;
    }
    if (Status s = db.init_schema(); !s) {
        fail_with(out, s.error());
        return out;
    }
    recovery_step("rebuilt-opened");
    std::size_t recovered = 0;
    std::vector<std::string> short_of_slots;
    std::vector<std::string> not_restored;
    std::vector<std::string> renamed;
    std::optional<std::int64_t> open_id;
    for (const auto& project : kept.projects) {
        auto id = db.create_project(project.name);
        if (!id) {
            std::fprintf(stderr, "[quibex] Failed to restore project '%s': %s\n", project.name.c_str(),
                         id.error().text().c_str());
            not_restored.push_back(quoted(project.name));
            continue;
        }
        // A project whose contents could not be written is not there: its empty row goes too.
        if (Status saved = db.save_project(id.value(), project.record); !saved) {
            std::fprintf(stderr, "[quibex] Failed to restore project '%s': %s\n", project.name.c_str(),
                         saved.error().text().c_str());
            ignore_failure([&] { db.conn_.prepare("DELETE FROM projects WHERE id = ?1").bind(1, id.value()).run(); });
            not_restored.push_back(quoted(project.name));
            continue;
        }
        ++recovered;
        recovery_step("project-restored");
        if (project.was_active || !open_id) open_id = id.value();
        if (project.row_lost) renamed.push_back(quoted(project.name));
        if (project.unreadable_slots > 0) {
            short_of_slots.push_back(std::to_string(project.unreadable_slots) + " in " + quoted(project.name));
        }
    }
    if (db.project_count() == 0) (void)db.create_project("Default");
    // The show opens again on the project that was open (or on the first one kept), not on an
    // empty project made for want of one.
    if (open_id) (void)db.set_active_project_id(*open_id);
    // The application's own settings and data folder go along as they were read; what could
    // not be read is left at its default, and the notice says so.
    if (kept.settings) (void)db.save_global_settings(*kept.settings);
    if (kept.app_data_dir) (void)db.set_app_data_dir(*kept.app_data_dir);
    recovery_step("rebuilt-written");
    // Closed (its log folded in) and on the disk before it takes the database's place.
    db = AppDatabase(sqlite::Connection{});
    sync_path(building, O_RDONLY);
    recovery_step("rebuilt-closed");
    if (!regular) {
        // Not a file (a folder, a pipe): nothing of a show is in it, and it cannot be replaced
        // by a rename; it is moved aside under the backup name.
        std::string move_reason;
        if (!move_damaged_file(path, backup, move_reason)) {
            remove_companions(building);
            out.error = "could not move the damaged database to " + backup.string() + ": " + move_reason;
            return out;
        }
    }
    // The damaged file's log and index go (the backup keeps its log); then the rebuilt file
    // takes the path in one step.
    std::error_code ec;
    fs::remove(wal_path(path), ec);
    fs::remove(shm_path(path), ec);
    recovery_step("side-files-removed");
    fs::rename(building, path, ec);
    if (ec) {
        out.error = "could not put the rebuilt database in place: " + ec.message();
        return out;
    }
    sync_path(folder_of(path), O_RDONLY | O_DIRECTORY);
    recovery_step("renamed");
    fs::remove(recovery_note_path(path), ec);
    sync_path(folder_of(path), O_RDONLY | O_DIRECTORY);
    recovery_step("note-removed");
    OpenResult opened = open_rebuilt(path);
    if (!opened.ok()) return opened;

    auto joined = [](const std::vector<std::string>& parts) {
        std::string s;
        for (const auto& p : parts) s += (s.empty() ? "" : ", ") + p;
        return s;
    };
    const std::string summary = line_parts(reason) > 1 ? "structural corruption detected" : reason;
    std::fprintf(stderr, "[quibex] Database recovery: %s\n", reason.c_str());
    std::string notice = "Database was corrupted (" + summary + "). " + std::to_string(recovered) +
                         (recovered == 1 ? " project recovered." : " projects recovered.");
    if (!short_of_slots.empty()) notice += " Slots that could not be read: " + joined(short_of_slots) + ".";

    if (!not_restored.empty()) notice += " Could not restore: " + joined(not_restored) + ".";
    if (!renamed.empty()) {
        notice += renamed.size() == 1 ? " A project's name and settings could not be read; its slots are kept in "
                                      : " The names and settings of " + std::to_string(renamed.size()) +
                                            " projects could not be read; their slots are kept in ";
        notice += joined(renamed) + ".";
    }
    notice += kept.reset_notice();
    notice += " Backup saved at " + backup.string() + ".";
    out.recovery_notice = std::move(notice);
    out.db = std::move(opened.db);
    return out;
}

}  // namespace quibex_core::database
