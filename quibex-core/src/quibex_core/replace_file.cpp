/*
 * Replaces a file's content by way of a temporary file in the same folder. The path is begin, any
 * number of writes, then commit; write_file and copy_file wrap that sequence for whole contents.
 * The object keeps the folder open, and temporary names are created, renamed and removed relative
 * to that descriptor, so they stay in one folder even if its path changes meanwhile. Until commit
 * has renamed the file, dropping the object undoes the work, which is why the early error returns
 * need no cleanup of their own.
 */
#include "quibex_core/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <system_error>
#include <vector>

namespace quibex_core::replace_file {

namespace {

// Relaxed order is enough, because the flag guards no other data.
std::atomic<bool> g_named_temporaries{false};

Failure system_failure(Failure::Step step, int error) {
    Failure f;
    f.step = step;
    f.os_error = error;
    return f;
}

// Keeps the text only when there is no errno, since reason() builds its own text from an errno.
Failure failure_of(Failure::Step step, const regular_file::Opened& opened) {
    Failure f;
    f.step = step;
    f.os_error = opened.os_error;
    if (!opened.os_error) f.detail = opened.error;
    return f;
}

// For "show.json" this gives something like ".show.json.48213377.tmp". The number may repeat, so
// callers must create the name exclusively and retry on EEXIST. The generator is per thread and
// needs no lock.
std::string random_temp_name(const fs::path& destination) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return "." + destination.filename().string() + "." + std::to_string(rng() % 1000000000000ULL) + ".tmp";
}

}  // namespace

std::string Failure::reason() const {
    if (os_error) return std::system_category().message(os_error);
    return detail;
}

std::string Failure::describe(const fs::path& destination) const {
    switch (step) {
        case Step::Create: return "cannot create " + destination.string() + ": " + reason();
        case Step::Write: return "cannot write " + destination.string() + ": " + reason();
        case Step::Replace: return "cannot replace " + destination.string() + ": " + reason();
        case Step::Refused: break;
    }
    return reason();
}

// `failure` is set only when nothing is returned. A path such as "folder/" has an empty filename
// and is refused first, as there would be no name to rename to.
std::optional<Replacement> Replacement::begin(const fs::path& destination, Failure& failure, const Options& options) {
    if (destination.filename().empty() || destination.filename() == "." || destination.filename() == "..") {
        failure = system_failure(Failure::Step::Write, EISDIR);
        return std::nullopt;
    }
    // What stands at the destination now: only a regular file (or a link to one) is replaced.
    struct stat target {};
    if (regular_file::stat_path(destination, target) && !S_ISREG(target.st_mode)) {
        failure = S_ISDIR(target.st_mode) ? system_failure(Failure::Step::Write, EISDIR)
                                          : Failure{Failure::Step::Write, 0, regular_file::kNotRegular};
        return std::nullopt;
    }
    // stat_path followed a link, lstat does not. For a link to a regular file the first check
    // passes but own_file is false, so the new file takes neither the bits nor the owner of the
    // link's target.
    struct stat own {};
    const bool own_file = ::lstat(destination.c_str(), &own) == 0 && S_ISREG(own.st_mode);

    Replacement r;
    r.destination_ = destination;
    r.hold_ = in_flight::Hold(destination);
    // A bare name such as "show.json" has an empty parent path, which cannot be opened; "." stands
    // for it.
    const fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
    auto dir = regular_file::open(folder, regular_file::Mode::Directory);
    if (!dir) {
        failure = failure_of(Failure::Step::Create, dir);
        return std::nullopt;
    }
    r.dir_ = std::move(dir.fd);
    if (!r.make_temporary(options, own_file ? &own : nullptr, failure)) return std::nullopt;
    return r;
}

bool Replacement::make_temporary(const Options& options, const struct stat* existing, Failure& failure) {
    // Made readable by its owner alone until its final bits are set.
    const mode_t create_mode = options.mode ? *options.mode : existing ? 0600 : 0666;
    int raw = -1;
    // The else branch sets the errno that a file system without unnamed files would give, so both
    // cases take the fallback below.
    if (!g_named_temporaries.load(std::memory_order_relaxed))
        raw = ::openat(dir_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, create_mode);
    else
        errno = EOPNOTSUPP;
    if (raw < 0) {
        const int e = errno;
        // Kernels that don't know O_TMPFILE see a directory opened for writing and answer EISDIR.
        // Other errors, such as a full disk or no permission, would hit a named file too and are
        // reported at once.
        if (e != EOPNOTSUPP && e != EISDIR && e != EINVAL) {
            failure = system_failure(Failure::Step::Create, e);
            return false;
        }
        // No unnamed files here: a hidden name of its own, made new (a link put at the name
        // is never followed).
        for (int attempt = 0; raw < 0; ++attempt) {
            const std::string name = random_temp_name(destination_);
            // The name is registered before the file exists, so there is no moment when it is on
            // the disk but not held.
            hold_.add(destination_.parent_path() / name);
            raw = ::openat(dir_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
            if (raw >= 0) {
                temp_name_ = name;
            } else if (errno != EEXIST || attempt == 100) {
                failure = system_failure(Failure::Step::Create, errno);
                return false;
            }
        }
    }
    fd_ = regular_file::Fd(raw);
    // The mode given at creation is cut by the umask, while fchmod is not: a requested 0664 under
    // umask 022 would be created as 0644 and is set to 0664 here. With neither a mode nor an
    // existing file, the umask's result stands.
    if (!options.mode && existing) {
        // The replaced file's owner where this process may give it, and its permission bits.
        if (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid())
            (void)::fchown(fd_.get(), existing->st_uid, existing->st_gid);
        (void)::fchmod(fd_.get(), existing->st_mode & 0777);
    } else if (options.mode) {
        (void)::fchmod(fd_.get(), *options.mode);
    }
    return true;
}

Replacement::Replacement(Replacement&& o) noexcept
    : destination_(std::move(o.destination_)),
      hold_(std::move(o.hold_)),
      dir_(std::move(o.dir_)),
      fd_(std::move(o.fd_)),
      temp_name_(std::move(o.temp_name_)),
      committed_(o.committed_) {
    // A moved-from string need not be empty. Without these two lines the destructor of the
    // moved-from object could take the temporary file for its own.
    o.temp_name_.clear();
    o.committed_ = true;
}

// An unnamed temporary file vanishes when its descriptor closes; only a named one needs the
// unlink. dir_ is still open here, as members are destroyed after this body.
Replacement::~Replacement() {
    fd_.reset();
    if (!committed_ && !temp_name_.empty() && dir_) ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
}

// One write call may take only part of the data: if 40000 of 65536 bytes go through, the loop goes
// on with the remaining 25536. Empty input succeeds without a system call.
std::optional<Failure> Replacement::write(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_failure(Failure::Step::Write, errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

// Works once: the descriptor is given up on the way, so a second call fails with EBADF. After a
// failure the temporary file stays until the object is dropped.
std::optional<Failure> Replacement::commit(const std::function<std::optional<std::string>()>& before_replace) {
    if (!fd_) return system_failure(Failure::Step::Write, EBADF);
    // On the disk before it takes the name: a crash after the rename must not find it empty.
    if (::fsync(fd_.get()) != 0) return system_failure(Failure::Step::Write, errno);
    if (temp_name_.empty()) {
        // A name, for the moment between the link and the rename.
        const std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
        // linkat cannot replace an existing file, so the unnamed file first gets a temporary name
        // and the rename does the replacing. A taken name is retried, with at most 101 attempts.
        for (int attempt = 0; temp_name_.empty(); ++attempt) {
            const std::string name = random_temp_name(destination_);
            hold_.add(destination_.parent_path() / name);
            if (::linkat(AT_FDCWD, proc.c_str(), dir_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                temp_name_ = name;
            } else if (errno != EEXIST || attempt == 100) {
                return system_failure(Failure::Step::Write, errno);
            }
        }
    }
    // Closed by hand because a close can report a late write error, which the Fd would swallow.
    // release() comes first, so the destructor does not close the number again.
    if (::close(fd_.release()) != 0) return system_failure(Failure::Step::Write, errno);
    if (before_replace)
        if (auto why = before_replace()) return Failure{Failure::Step::Refused, 0, *why};
    const std::string final_name = destination_.filename().string();
    if (::renameat(dir_.get(), temp_name_.c_str(), dir_.get(), final_name.c_str()) != 0)
        return system_failure(Failure::Step::Replace, errno);
    // From here the destructor must leave the name alone: the temporary name has become the
    // destination.
    committed_ = true;
    // The new name on the disk as well; the file is in place whatever this answers.
    (void)::fsync(dir_.get());
    return std::nullopt;
}

void use_named_temporaries_for_tests(bool named) { g_named_temporaries.store(named, std::memory_order_relaxed); }

std::optional<Failure> write_file(const fs::path& destination, std::string_view bytes, const Options& options) {
    Failure failure;
    auto r = Replacement::begin(destination, failure, options);
    if (!r) return failure;
    if (auto f = r->write(bytes)) return f;
    return r->commit();
}

// The source is opened before the replacement begins, so an unreadable source creates no temporary
// file. Copying a file onto itself works too, because the open descriptor goes on reading the old
// content.
std::optional<Failure> copy_file(const fs::path& source, const fs::path& destination, const Options& options) {
    auto from = regular_file::open(source, regular_file::Mode::Read);
    if (!from) return failure_of(Failure::Step::Write, from);
    Failure failure;
    auto r = Replacement::begin(destination, failure, options);
    if (!r) return failure;
    std::vector<char> block(64 * 1024);
    for (;;) {
        const ssize_t got = ::read(from.fd.get(), block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return system_failure(Failure::Step::Write, errno);
        if (got == 0) break;
        if (auto f = r->write(std::string_view(block.data(), static_cast<std::size_t>(got)))) return f;
    }
    return r->commit();
}

}  // namespace quibex_core::replace_file
