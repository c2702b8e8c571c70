#include "quibex_core/database/show_file.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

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

}  // namespace quibex_core::database
