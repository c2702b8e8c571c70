/*
 * Writes an import in two folders at once: an empty one that reserves the final name, and a
 * hidden, locked one beside it that takes the files. create() sweeps the root, reserves, makes the
 * hidden folder and locks it; commit() renames the hidden folder over the reservation; discard(),
 * which the destructor runs, undoes whatever was not kept. The lock links create() to
 * sweep_abandoned_imports(), which takes a hidden folder it can lock as abandoned. The space check
 * is separate and meant to run before any folder is made, as it accepts a root that does not exist
 * yet.
 */
#include "quibex_core/pack/import_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "quibex_core/pack/zip.hpp"
#include "quibex_core/regular_file.hpp"

namespace quibex_core::pack {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingSuffix = ".importing";

// Takes the error as a value, so a caller can save errno before clean-up calls overwrite it.
[[noreturn]] void fail(const std::string& what, int error) {
    throw ZipError(ZipError::Kind::io, what + ": " + regular_file::os_error_text(error));
}

// ".<final>.importing": the hidden folder of the import whose final folder is <final>. Final
// names never start with a dot, so no final folder can ever look like a hidden one.
std::string staging_name(const std::string& final_name) { return "." + final_name + std::string(kStagingSuffix); }

// The inverse of staging_name(): ".show.importing" has 15 characters, so 15 - 1 - 10 = 4 are kept,
// "show". A bare ".importing" and names starting with two dots give none.
std::optional<std::string> final_of_staging(const std::string& name) {
    if (name.size() <= 1 + kStagingSuffix.size() || name[0] != '.' || name[1] == '.') return std::nullopt;
    if (name.compare(name.size() - kStagingSuffix.size(), kStagingSuffix.size(), kStagingSuffix) != 0)
        return std::nullopt;
    return name.substr(1, name.size() - 1 - kStagingSuffix.size());
}

std::mutex probe_mutex;
// Guarded by probe_mutex; while empty, the real disk is read.
std::function<std::optional<std::uint64_t>(const fs::path&)> probe_override;

}  // namespace

void sweep_abandoned_imports(const fs::path& root) {
    struct stat st {};
    // lstat, not stat: a root that is itself a link is left alone.
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (final_of_staging(it->path().filename().string())) names.push_back(it->path().filename().string());
    // The names are collected first, so that nothing is removed from a folder still being listed.
    for (const auto& name : names) {
        const fs::path hidden = root / name;
        const int fd = ::open(hidden.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // The kernel drops a flock when its holder's process ends, so getting it without waiting
        // means no import is using the folder. The rmdir below removes only an empty reservation;
        // a final folder with files in it stays.
        const bool abandoned = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (abandoned) {
            std::fprintf(stderr, "[quibex] pack: removing %s, left by an import that did not finish\n",
                         hidden.c_str());
            fs::remove_all(hidden, ec);
            ::rmdir((root / *final_of_staging(name)).c_str());
        }
        ::close(fd);
    }
}

ImportFolder ImportFolder::create(const fs::path& root, const std::string& base_text, const std::string& fallback) {
    std::error_code ec;
    const bool made_root = fs::create_directories(root, ec);
    if (ec) throw ZipError(ZipError::Kind::io, "cannot create " + root.string() + ": " + ec.message());
    // Runs before a name is chosen, so that a reservation left by a dead import can be used again.
    sweep_abandoned_imports(root);

    std::string base = safe_last_component(base_text).value_or("");
    // "..show" becomes "show"; a name of dots alone becomes empty and takes the fallback.
    base.erase(0, base.find_first_not_of('.'));
    if (base.empty()) base = fallback;

    ImportFolder f;
    if (made_root) f.made_root_ = root;
    std::string final_name;
    for (std::uint32_t n = 1;; ++n) {
        final_name = n == 1 ? base : base + "_" + std::to_string(n);
        f.final_ = root / final_name;
        // mkdir both tests and takes the name in one step, so two imports can never reserve the
        // same one: "show" taken gives "show_2".
        if (::mkdir(f.final_.c_str(), 0777) == 0) break;
        if (errno != EEXIST || n == 0xFFFFFFFFu) fail("cannot create " + f.final_.string(), errno);
    }
    f.staging_ = root / staging_name(final_name);
    // Both names are work in flight until the project that plays the files is stored and this
    // object is dropped: clean-up never lists or removes them meanwhile.
    f.hold_ = in_flight::Hold({f.final_, f.staging_});
    if (::mkdir(f.staging_.c_str(), 0777) != 0) {
        const int e = errno;
        ::rmdir(f.final_.c_str());
        f.final_.clear();
        fail("cannot create " + f.staging_.string(), e);
    }
    // The lock lasts as long as this descriptor, which commit() or discard() closes.
    f.fd_ = ::open(f.staging_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f.fd_ < 0 || ::flock(f.fd_, LOCK_EX) != 0) {
        const int e = errno;
        // Built before discard(), which clears the path it names.
        const std::string what = "cannot open " + f.staging_.string();
        f.discard();
        fail(what, e);
    }
    return f;
}

ImportFolder::ImportFolder(ImportFolder&& o) noexcept
    : final_(std::move(o.final_)), staging_(std::move(o.staging_)), made_root_(std::move(o.made_root_)),
      fd_(std::exchange(o.fd_, -1)), committed_(o.committed_), kept_(o.kept_), hold_(std::move(o.hold_)) {
    // A moved-from path has no guaranteed value, and the source's destructor would remove the
    // folder a leftover path names.
    o.final_.clear();
    o.staging_.clear();
    o.made_root_.clear();
}

ImportFolder& ImportFolder::operator=(ImportFolder&& o) noexcept {
    if (this != &o) {
        // The folder held so far is removed first, unless it was kept.
        discard();
        final_ = std::move(o.final_);
        staging_ = std::move(o.staging_);
        fd_ = std::exchange(o.fd_, -1);
        made_root_ = std::move(o.made_root_);
        committed_ = o.committed_;
        kept_ = o.kept_;
        hold_ = std::move(o.hold_);
        o.final_.clear();
        o.staging_.clear();
        o.made_root_.clear();
    }
    return *this;
}

ImportFolder::~ImportFolder() { discard(); }

void ImportFolder::commit() {
    if (committed_) return;
    if (staging_.empty()) throw ZipError(ZipError::Kind::io, "nothing to commit");
    // The final name is an empty folder of ours: the rename replaces it in one step.
    if (::rename(staging_.c_str(), final_.c_str()) != 0) fail("cannot rename " + staging_.string(), errno);
    // staging_ stays set after the rename: discard() tests it to know there is something to
    // remove, and this flag to know which name it has now.
    committed_ = true;
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void ImportFolder::discard() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!kept_ && !staging_.empty()) {
        // Only what this import made: its hidden folder, or the folder it became.
        std::error_code ec;
        const fs::path& made = committed_ ? final_ : staging_;
        fs::remove_all(made, ec);
        if (ec) std::fprintf(stderr, "[quibex] pack: cannot remove %s: %s\n", made.c_str(), ec.message().c_str());
        // The reservation still exists only when the rename has not happened. One already gone is
        // no error.
        if (!committed_ && ::rmdir(final_.c_str()) != 0 && errno != ENOENT)
            std::fprintf(stderr, "[quibex] pack: cannot remove %s: %s\n", final_.c_str(),
                         regular_file::os_error_text(errno).c_str());
    }
    // The root too, when this import made it and nothing else has come into it since.
    if (!kept_ && !made_root_.empty()) ::rmdir(made_root_.c_str());
    // Cleared paths make a second call do nothing; the hold goes last, once the removal is over.
    staging_.clear();
    final_.clear();
    made_root_.clear();
    hold_ = in_flight::Hold();
}

std::optional<std::uint64_t> free_bytes(const fs::path& folder) {
    {
        // The probe runs under the lock, so it must not call free_bytes() or
        // set_free_space_probe() itself.
        std::lock_guard<std::mutex> g(probe_mutex);
        if (probe_override) return probe_override(folder);
    }
    // The folder itself may not exist yet: the disk is the one of its nearest existing parent.
    fs::path at = folder;
    struct statvfs st {};
    while (::statvfs(at.c_str(), &st) != 0) {
        // "/data/new/audio" climbs to "/data/new", then "/data". A relative path with no existing
        // part ends empty and gives none, as does an error other than a missing folder.
        if (errno != ENOENT || !at.has_relative_path()) return std::nullopt;
        at = at.parent_path();
    }
    // f_bavail leaves out blocks reserved for root and counts in units of f_frsize; both are
    // widened before multiplying.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

void set_free_space_probe(std::function<std::optional<std::uint64_t>(const fs::path&)> probe) {
    std::lock_guard<std::mutex> g(probe_mutex);
    probe_override = std::move(probe);
}

// Units are powers of 1024: 1610612736 gives "1.5 GB". Kilobytes are rounded whole, so 1048575
// gives "1024 KB".
std::string size_text(std::uint64_t n) {
    char buf[48];
    const double d = static_cast<double>(n);
    if (n >= (std::uint64_t{1} << 30)) std::snprintf(buf, sizeof buf, "%.1f GB", d / 1073741824.0);
    else if (n >= (std::uint64_t{1} << 20)) std::snprintf(buf, sizeof buf, "%.1f MB", d / 1048576.0);
    else if (n >= 1024) std::snprintf(buf, sizeof buf, "%.0f KB", d / 1024.0);
    else std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(n));
    return buf;
}

void check_free_space(const fs::path& root, std::uint64_t declared) {
    const auto free = free_bytes(root);
    if (!free) return;
    // The first test keeps the unsigned subtraction from wrapping when less than the reserve is
    // free. With 3 GB free, exactly 2 GB still passes.
    if (*free >= kKeepFree && declared <= *free - kKeepFree) return;
    throw ZipError(ZipError::Kind::io, "Not enough free space: the audio to import takes " + size_text(declared) +
                                           " and the data folder's disk has " + size_text(*free) + " free (" +
                                           size_text(kKeepFree) + " must stay free)");
}

}  // namespace quibex_core::pack
