#include "quibex_core/database/show_file.hpp"
#include "quibex_core/database/settled_copies.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <chrono>
#include <thread>
#include <cstring>
#include <algorithm>
#include <climits>
#include <cstddef>
#include <system_error>
#include <utility>
#include <vector>

#include "quibex_core/database/app_database.hpp"
#include "quibex_core/database/sqlite.hpp"
#include "quibex_core/regular_file.hpp"

namespace quibex_core::database {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::generic_category().message(e); }

// Makes what was written to `path` (a file's data, or a folder's entries) durable.
void sync_path(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

}  // namespace

std::optional<FileId> file_id_of(const fs::path& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<WatchedFile> WatchedFile::of(const fs::path& path, std::optional<FileId> opened) {
    if (path.empty()) return std::nullopt;
    if (!opened) opened = file_id_of(path);
    if (!opened) return std::nullopt;
    WatchedFile w;
    w.path = path;
    w.file = *opened;
    w.log = file_id_of(AppDatabase::wal_path(path));
    w.index = file_id_of(AppDatabase::shm_path(path));
    return w;
}

FileFate fate_of(const WatchedFile& watched, sqlite::Connection& conn) {
    struct stat st {};
    if (::stat(watched.path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return FileFate::Gone;
        return FileFate::Same;  // not to be looked at just now: no reason to move the show
    }
    const FileId now{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    if (now != watched.file) return FileFate::Replaced;
    // SQLite compares the file it holds open with the path too.
    int moved = 0;
    if (conn.handle() && sqlite3_file_control(conn.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
        moved != 0)
        return FileFate::Replaced;
    return FileFate::Same;
}

LogFate log_fate_of(const WatchedFile& watched, sqlite::Connection& conn) {
    if (!watched.log || !conn.handle()) return LogFate::Same;
    // Only a log the connection holds open can be lost: without one it opens the path's.
    sqlite3_file* log = nullptr;
    if (sqlite3_file_control(conn.handle(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || !log ||
        !log->pMethods)
        return LogFate::Same;
    struct stat st {};
    const fs::path path = AppDatabase::wal_path(watched.path);
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? LogFate::Gone : LogFate::Same;
    const FileId now{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return now == *watched.log ? LogFate::Same : LogFate::Replaced;
}

bool has_foreign_side_files(const WatchedFile& watched) {
    const auto log = file_id_of(AppDatabase::wal_path(watched.path));
    const auto index = file_id_of(AppDatabase::shm_path(watched.path));
    return (log && log != watched.log) || (index && index != watched.index);
}

void remove_own_side_files(const WatchedFile& watched) {
    const fs::path log = AppDatabase::wal_path(watched.path);
    const fs::path index = AppDatabase::shm_path(watched.path);
    if (watched.log && file_id_of(log) == watched.log) ::unlink(log.c_str());
    if (watched.index && file_id_of(index) == watched.index) ::unlink(index.c_str());
}

void forgo_checkpoint_on_close(sqlite::Connection& conn) {
    if (conn.handle()) sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

CopyMade copy_database(sqlite::Connection& conn, const fs::path& folder) {
    CopyMade out;
    std::string name = (folder / ".quibex-copy-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        out.error = errno_text(errno);
        return out;
    }
    // Readable as a database file the program makes is (the temporary name starts private).
    (void)::fchmod(fd, 0644);
    ::close(fd);
    const fs::path copy(name);
    sqlite3* dest = nullptr;
    int rc = sqlite3_open_v2(copy.c_str(), &dest, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) {
        // No journal beside the copy: a copy cut short is removed whole.
        rc = sqlite3_exec(dest, "PRAGMA journal_mode=OFF", nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK) {
        if (sqlite3_backup* b = sqlite3_backup_init(dest, "main", conn.handle(), "main")) {
            const int step = sqlite3_backup_step(b, -1);
            rc = sqlite3_backup_finish(b);
            if (rc == SQLITE_OK && step != SQLITE_DONE) rc = step;
        } else {
            rc = sqlite3_errcode(dest);
        }
    }
    if (rc != SQLITE_OK) out.error = dest ? sqlite3_errmsg(dest) : sqlite3_errstr(rc);
    if (out.error.empty() && rc != SQLITE_OK) out.error = sqlite3_errstr(rc);
    sqlite3_close(dest);
    if (rc != SQLITE_OK) {
        ::unlink(copy.c_str());
        return out;
    }
    sync_path(copy, O_RDONLY);
    out.file = copy;
    return out;
}

Placed place_copy(const fs::path& copy, const fs::path& target) {
    Placed out;
    const int e = regular_file::rename_without_replacing(copy, target);
    if (e == EEXIST) {
        out.taken = true;
    } else if (e != 0) {
        out.error = errno_text(e);
    } else {
        out.placed = true;
        sync_path(folder_of(target), O_RDONLY | O_DIRECTORY);
    }
    return out;
}

fs::path recovered_database_path(const fs::path& db_path, const std::tm& local, int attempt) {
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string name = std::string("quibex-recovered-") + stamp;
    if (attempt > 1) name += "-" + std::to_string(attempt);
    return folder_of(db_path) / (name + ".db");
}

namespace {

// The connection's handle of its database file, or of its log; nothing when it has none open.
sqlite3_file* handle_of(sqlite::Connection& conn, int op) {
    sqlite3_file* f = nullptr;
    if (!conn.handle() || sqlite3_file_control(conn.handle(), "main", op, &f) != SQLITE_OK || !f || !f->pMethods)
        return nullptr;
    return f;
}

std::optional<std::int64_t> size_of(sqlite3_file* f) {
    sqlite3_int64 size = 0;
    if (f->pMethods->xFileSize(f, &size) != SQLITE_OK) return std::nullopt;
    return static_cast<std::int64_t>(size);
}

// Up to `n` bytes from `at`; fewer when the file ends first.
std::optional<std::string> read_at(sqlite3_file* f, std::int64_t size, std::int64_t at, std::size_t n) {
    if (at >= size) return std::string();
    n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), size - at));
    std::string out(n, '\0');
    const int rc = f->pMethods->xRead(f, out.data(), static_cast<int>(n), at);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return std::nullopt;
    return out;
}

}  // namespace

std::optional<FileMark> file_mark(sqlite::Connection& conn, const fs::path& path) {
    sqlite3_file* f = handle_of(conn, SQLITE_FCNTL_FILE_POINTER);
    if (!f) return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const auto size = size_of(f);
    if (!size) return std::nullopt;
    auto head = read_at(f, *size, 0, 100);
    if (!head) return std::nullopt;
    FileMark mark;
    mark.size = *size;
    mark.changed_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    mark.changed_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    mark.header = std::move(*head);
    return mark;
}

namespace {

std::uint32_t native_u32(const char* p) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

// The index's header is kept twice; a read between a writer's two copies is made again.
constexpr std::size_t kIndexHeader = 48;
constexpr std::size_t kIndexRead = 136;
constexpr int kIndexRegion = 32768;

}  // namespace

std::optional<LogIndex> log_index(sqlite::Connection& conn) {
    sqlite3_file* f = handle_of(conn, SQLITE_FCNTL_FILE_POINTER);
    if (!f || f->pMethods->iVersion < 2 || !f->pMethods->xShmMap) return std::nullopt;
    volatile void* region = nullptr;
    if (f->pMethods->xShmMap(f, 0, kIndexRegion, 0, &region) != SQLITE_OK || !region) return std::nullopt;
    for (int attempt = 0; attempt < 5; ++attempt) {
        char b[kIndexRead] = {};
        const volatile char* src = static_cast<const volatile char*>(region);
        for (std::size_t i = 0; i < sizeof b; ++i) b[i] = src[i];
        if (std::memcmp(b, b + kIndexHeader, kIndexHeader) != 0) continue;
        if (b[12] == 0) return std::nullopt;  // not set up yet
        LogIndex li;
        std::uint16_t size = 0;
        std::memcpy(&size, b + 14, 2);
        li.page_size = size == 1 ? 65536u : size;
        li.frames = native_u32(b + 16);
        li.salts.assign(b + 32, 8);
        li.folded = native_u32(b + 96);
        li.fold_tried = native_u32(b + 128);
        return li;
    }
    return std::nullopt;
}

std::string database_bytes(sqlite::Connection& conn, bool log) {
    sqlite3_file* f = handle_of(conn, log ? SQLITE_FCNTL_JOURNAL_POINTER : SQLITE_FCNTL_FILE_POINTER);
    if (!f) return {};
    const auto size = size_of(f);
    if (!size || *size <= 0) return {};
    std::string out;
    out.reserve(static_cast<std::size_t>(*size));
    constexpr std::size_t kChunk = 1 << 20;
    for (std::int64_t at = 0; at < *size; at += static_cast<std::int64_t>(kChunk)) {
        auto part = read_at(f, *size, at, kChunk);
        if (!part) break;
        out += *part;
    }
    return out;
}

std::optional<std::string> read_database_file(const fs::path& path, std::size_t limit) {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (!vfs || path.empty()) return std::nullopt;
    // The layer takes a main database's name in the form its connections give it.
    const char* name = sqlite3_create_filename(path.c_str(), "", "", 0, nullptr);
    if (!name) return std::nullopt;
    std::vector<std::max_align_t> room((static_cast<std::size_t>(vfs->szOsFile) + sizeof(std::max_align_t) - 1) /
                                       sizeof(std::max_align_t));
    auto* f = reinterpret_cast<sqlite3_file*>(room.data());
    int opened_as = 0;
    std::optional<std::string> out;
    if (vfs->xOpen(vfs, name, f, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, &opened_as) == SQLITE_OK) {
        if (const auto size = size_of(f)) {
            const std::int64_t wanted = std::min<std::int64_t>(
                *size, static_cast<std::int64_t>(std::min<std::size_t>(limit, static_cast<std::size_t>(INT64_MAX))));
            std::string bytes;
            bytes.reserve(static_cast<std::size_t>(std::max<std::int64_t>(wanted, 0)));
            constexpr std::size_t kChunk = 1 << 20;
            bool whole = true;
            for (std::int64_t at = 0; at < wanted && whole; at += static_cast<std::int64_t>(kChunk)) {
                const auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(kChunk), wanted - at));
                auto part = read_at(f, wanted, at, n);
                if (part) bytes += *part;
                else whole = false;
            }
            if (whole) out = std::move(bytes);
        }
    }
    // Closed through the layer too (a failed open may have left it something to close).
    if (f->pMethods) f->pMethods->xClose(f);
    sqlite3_free_filename(name);
    return out;
}

namespace {

constexpr char kSqliteMagic[] = "SQLite format 3";  // and its terminating zero: 16 bytes

bool is_our_kind_of_file(const FileMark& m, std::uint32_t page_size) {
    if (m.header.size() < 100 || std::memcmp(m.header.data(), kSqliteMagic, 16) != 0) return false;
    const std::uint32_t raw = (static_cast<unsigned char>(m.header[16]) << 8) | static_cast<unsigned char>(m.header[17]);
    const std::uint32_t size = raw == 1 ? 65536u : raw;
    return page_size == 0 || size == page_size;
}

bool same_folding(const std::optional<LogIndex>& a, const std::optional<LogIndex>& b) {
    if (!a || !b) return !a && !b;
    return a->salts == b->salts && a->folded == b->folded && a->fold_tried == b->fold_tried;
}

// The log still holds every frame the index counts, under the index's salts.
bool log_whole(sqlite::Connection& conn, const LogIndex& li) {
    if (li.frames == 0 || li.page_size == 0) return true;
    sqlite3_file* f = handle_of(conn, SQLITE_FCNTL_JOURNAL_POINTER);
    if (!f) return true;  // not open (yet): nothing to tell
    const auto size = size_of(f);
    if (!size) return true;
    const std::uint64_t needed = 32 + static_cast<std::uint64_t>(li.frames) * (24 + li.page_size);
    if (static_cast<std::uint64_t>(*size) < needed) return false;
    const auto head = read_at(f, *size, 0, 32);
    return head && head->size() == 32 && std::memcmp(head->data() + 16, li.salts.data(), 8) == 0;
}

}  // namespace

std::optional<InPlace> changed_in_place(sqlite::Connection& conn, const fs::path& path, std::uint32_t page_size,
                                        const std::optional<FileMark>& last_file, const std::optional<LogIndex>& last_log) {
    const auto now = file_mark(conn, path);
    if (!now) return std::nullopt;  // not to be looked at just now
    if (!is_our_kind_of_file(*now, page_size)) {
        // Emptied, cut within its header, or something else written over it. What is left is
        // the show's own only when it is a beginning of the file as it was.
        InPlace out;
        out.change = InPlaceChange::Emptied;
        out.file_ours = last_file && now->size > 0 && now->header.size() <= last_file->header.size() &&
                        last_file->header.compare(0, now->header.size(), now->header) == 0;
        out.log_ours = true;
        return out;
    }
    auto log = log_index(conn);
    if (last_file && *now != *last_file) {
        // Changed since the last write: by a checkpoint (the index tells), or from outside. A
        // checkpoint that is under way right now has written the file and not yet the index,
        // so a change seen without one is looked at again a moment later.
        bool folded = !same_folding(log, last_log);
        for (int look = 0; look < 4 && !folded; ++look) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            log = log_index(conn);
            folded = !same_folding(log, last_log);
        }
        if (!folded) {
            InPlace out;
            out.change = InPlaceChange::Overwritten;
            // Cut short and nothing else: what is left is the show's beginning.
            out.file_ours = now->size < last_file->size && now->header == last_file->header;
            out.log_ours = true;
            return out;
        }
    }
    if (log && !log_whole(conn, *log)) {
        InPlace out;
        out.change = InPlaceChange::LogLost;
        out.file_ours = true;
        out.log_ours = false;
        return out;
    }
    return std::nullopt;
}

namespace {

// The copies saved beside the database that were used or dismissed: one line each, the file's
// inode, its last change and its name (a later file under the same name is offered again).
fs::path settled_copies_path(const fs::path& db_path) { return folder_of(db_path) / "quibex-recovered-settled.txt"; }

std::vector<std::string> settled_lines(const fs::path& db_path) {
    std::vector<std::string> out;
    std::ifstream in(settled_copies_path(db_path), std::ios::binary);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

std::string settled_line(const fs::path& copy, const struct stat& st) {
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
           " " + copy.filename().string();
}

}  // namespace

std::optional<std::string> settle_copy(const fs::path& db_path, const fs::path& copy) {
    struct stat st {};
    if (::lstat(copy.c_str(), &st) != 0) return std::nullopt;  // gone: nothing to offer again
    auto lines = settled_lines(db_path);
    // Lines of copies no longer there go: the list stays as short as the folder's copies.
    std::vector<std::string> kept;
    for (const auto& line : lines) {
        const auto space = line.find(' ');
        if (space == std::string::npos) continue;
        struct stat other {};
        const fs::path named = folder_of(db_path) / line.substr(space + 1);
        if (::lstat(named.c_str(), &other) == 0 && settled_line(named, other) == line) kept.push_back(line);
    }
    const std::string mine = settled_line(copy, st);
    if (std::find(kept.begin(), kept.end(), mine) == kept.end()) kept.push_back(mine);
    // Written beside and renamed into place.
    const fs::path list = settled_copies_path(db_path);
    const fs::path part = fs::path(list.native() + ".part");
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        for (const auto& line : kept) out << line << '\n';
        out.flush();
        if (!out) {
            std::error_code ec;
            fs::remove(part, ec);
            return "the list of settled copies could not be written";
        }
    }
    sync_path(part, O_RDONLY);
    std::error_code ec;
    fs::rename(part, list, ec);
    if (ec) {
        fs::remove(part, ec);
        return ec.message();
    }
    sync_path(folder_of(db_path), O_RDONLY | O_DIRECTORY);
    return std::nullopt;
}

std::vector<NewerCopy> newer_copies(const fs::path& db_path) {
    // The database as last written: its file, or its log (a commit reaches the file itself only
    // at a checkpoint). A missing or empty file is older than any copy.
    struct stat st {};
    std::optional<struct timespec> written;
    for (const fs::path& p : {db_path, AppDatabase::wal_path(db_path)}) {
        if (::stat(p.c_str(), &st) != 0 || st.st_size == 0) continue;
        if (!written || st.st_mtim.tv_sec > written->tv_sec ||
            (st.st_mtim.tv_sec == written->tv_sec && st.st_mtim.tv_nsec > written->tv_nsec))
            written = st.st_mtim;
    }
    const std::string name = db_path.filename().string();
    const auto settled = settled_lines(db_path);
    std::vector<NewerCopy> newer;
    std::error_code ec;
    for (fs::directory_iterator it(folder_of(db_path), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        const bool recovered = entry.starts_with("quibex-recovered-") && entry.ends_with(".db");
        const bool backup = entry.starts_with(name + ".bak.") && !entry.ends_with("-wal") && !entry.ends_with("-shm") &&
                            !entry.ends_with("-journal") && !entry.ends_with(".part");
        if (!recovered && !backup) continue;
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) continue;
        // A show saved beside the database is offered at every start until it is used or
        // dismissed, however much the database was written since; a backup while it is newer.
        if (recovered) {
            const std::string line = settled_line(it->path(), st);
            if (std::find(settled.begin(), settled.end(), line) != settled.end()) continue;
            newer.push_back({it->path(), static_cast<std::int64_t>(st.st_mtim.tv_sec)});
            continue;
        }
        if (written && (st.st_mtim.tv_sec < written->tv_sec ||
                        (st.st_mtim.tv_sec == written->tv_sec && st.st_mtim.tv_nsec <= written->tv_nsec)))
            continue;
        newer.push_back({it->path(), static_cast<std::int64_t>(st.st_mtim.tv_sec)});
    }
    std::sort(newer.begin(), newer.end(), [](const NewerCopy& a, const NewerCopy& b) {
        return a.saved_sec != b.saved_sec ? a.saved_sec > b.saved_sec : a.path < b.path;
    });
    return newer;
}

std::optional<std::string> newer_copies_notice(const fs::path& db_path) {
    const auto newer = newer_copies(db_path);
    if (newer.empty()) return std::nullopt;
    const std::string name = db_path.filename().string();
    std::string text = newer.size() == 1 ? "A copy of the show lies beside the database Quibex opened: "
                                         : "Copies of the show lie beside the database Quibex opened: ";
    for (std::size_t i = 0; i < newer.size(); ++i) {
        char when[32] = {};
        const std::time_t t = static_cast<std::time_t>(newer[i].saved_sec);
        std::tm local{};
        localtime_r(&t, &local);
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
        text += (i ? "; " : "") + path_text(newer[i].path) + " (saved " + when + ")";
    }
    text += ". To go on with " + std::string(newer.size() == 1 ? "it" : "one of them") +
            ", choose \u201cUse this copy\u201d: Quibex keeps " + name +
            " as a backup beside it and opens the copy in its place at its next start. Each copy is offered at every "
            "start until it is used or dismissed.";
    return text;
}

}  // namespace quibex_core::database
