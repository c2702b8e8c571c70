#include "velko_quibex/app/startup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "quibex_core/replace_file.hpp"
#include "velko_quibex/control_endpoints.hpp"
#include "zo_vank_core/updater.hpp"

namespace velko_quibex::app {

namespace fs = std::filesystem;

std::optional<fs::path> executable_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

void locate_onnx_runtime(const std::optional<fs::path>& exe) {
    if (const char* v = std::getenv("ORT_DYLIB_PATH"); v && control_endpoints::is_valid_utf8(v)) return;
    if (!exe || !exe->has_parent_path()) return;
    const fs::path lib = exe->parent_path() / ONNX_RUNTIME_FILE;
    const char* debug = std::getenv("DEBUG_STEMS");
    const bool verbose = debug && control_endpoints::is_valid_utf8(debug);
    std::error_code ec;
    if (fs::exists(lib, ec)) {
        ::setenv("ORT_DYLIB_PATH", lib.c_str(), 1);
        if (verbose) std::fprintf(stderr, "\u2139\ufe0f  ORT_DYLIB_PATH set to %s\n", lib.c_str());
    } else if (verbose) {
        std::fprintf(stderr, "\u26a0\ufe0f  Bundled %s not found at %s\n", ONNX_RUNTIME_FILE, lib.c_str());
    }
}

void carry_over_legacy_database(const fs::path& db_path, const std::optional<fs::path>& exe_dir) {
    if (!exe_dir || exe_dir->empty()) return;
    std::error_code ec;
    const fs::path legacy = *exe_dir / DATABASE_FILE;
    if (fs::exists(db_path, ec) || !fs::is_regular_file(legacy, ec)) return;
    const fs::path parent = db_path.has_parent_path() ? db_path.parent_path() : fs::current_path(ec);
    std::string error;
    fs::create_directories(parent, ec);
    if (ec) {
        error = "Failed to create app data dir: " + ec.message();
    } else {
        // The log files first and the database last, each written beside its place and renamed
        // there: a copy cut short (a full disk) leaves no database that the next start would
        // open instead of carrying the old one over again, and no log beside none.
        std::vector<fs::path> placed;
        for (const char* side : {"quibex.db-wal", "quibex.db-shm"}) {
            const fs::path from = *exe_dir / side;
            if (!fs::exists(from, ec)) continue;
            if (auto failed = quibex_core::replace_file::copy_file(from, parent / side)) {
                error = "Failed to copy legacy DB: " + failed->reason();
                break;
            }
            placed.push_back(parent / side);
        }
        if (error.empty())
            if (auto failed = quibex_core::replace_file::copy_file(legacy, db_path))
                error = "Failed to copy legacy DB: " + failed->reason();
        if (!error.empty())
            for (const auto& p : placed) fs::remove(p, ec);
    }
    if (!error.empty()) {
        std::fprintf(stderr, "[quibex] legacy database migration failed: %s\n", error.c_str());
        return;
    }
    for (const char* name : {"quibex.db", "quibex.db-wal", "quibex.db-shm"}) {
        fs::rename(*exe_dir / name, *exe_dir / (std::string(name) + ".legacy"), ec);
    }
}

std::optional<std::string> install_location_problem(const std::optional<fs::path>& exe) {
    if (!exe) return std::nullopt;
    const auto parent = zo_vank_core::updater::unwritable_parent(*exe);
    if (!parent) return std::nullopt;
    return std::string(UPDATES_UNAVAILABLE_NOTICE) + " (" + parent->string() + ")";
}

std::string database_failure_message(const std::string& error, bool disk_full, bool held_elsewhere) {
    if (held_elsewhere) {
        return "Another program has the database file open: Quibex keeps quibex.db for itself while it runs.\n\n" +
               error + "\n\nClose the program that has quibex.db open and start Quibex again.";
    }
    if (disk_full) {
        return "The disk is full: Quibex could not write its database.\n\n" + error +
               "\n\nPlease free some space on the disk and start Quibex again.";
    }
    return "Failed to open or recover the database.\n\n" + error +
           "\n\nPlease check that the Quibex folder and quibex.db can be read and written, and restart.";
}

std::string foreign_database_message(const std::string& error) {
    return error + "\n\nQuibex keeps its shows in quibex.db and does not write into another program's database. "
                   "Move that file out of the Quibex folder (Quibex then starts with a new database), or put a "
                   "Quibex database in its place, and start Quibex again.";
}

namespace {

// An exclusive lock (flock) on `fd`, kept for the life of the process: the descriptor is never
// closed, and the system releases the lock when the process ends. False when another process
// holds it; true when it is taken, or when the file system cannot lock at all.
bool hold_lock(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    const bool held_elsewhere = errno == EWOULDBLOCK;
    ::close(fd);
    return !held_elsewhere;
}

}  // namespace

bool lock_data_folder(const fs::path& folder) {
    // The folder itself carries the lock: it is there for as long as the database is, and no
    // one can take its name away from the lock while it holds files (unlike a lock file, whose
    // removal or replacement by a folder or a link would let a second program in unseen).
    // Close-on-exec: a program started from Quibex must not keep the folder locked after it ends.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0 && !hold_lock(dir)) return false;
    // The lock file as well, which an older Quibex on the same folder holds; whatever lies at its
    // name (a folder, a link to nowhere) is neither followed nor made into something else.
    const fs::path file = folder / INSTANCE_LOCK_FILE;
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && !hold_lock(fd)) return false;
    return true;
}

std::string already_running_line(const fs::path& folder) {
    return "[quibex] Quibex is already running: the data folder " + folder.string() +
           " is in use by another instance\n";
}

std::string already_running_message(const fs::path& folder) {
    return "Quibex is already running.\n\nAnother Quibex is using the data folder " + folder.string() +
           ". Switch to it, or quit it before starting Quibex again.";
}

}  // namespace velko_quibex::app
