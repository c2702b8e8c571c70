#pragma once

// Writing a file that may already exist without ever leaving it cut. The new content goes into
// a temporary file beside the destination (in the same folder, so on the same file system),
// which is flushed to the disk and then renamed over the destination in one step: a full disk,
// a failed write or a crash leaves the old file whole, and nothing else behind. Where the file
// system allows it the temporary file has no name until the end (a crash leaves nothing);
// elsewhere it is a hidden name that a failure removes.
//
// The rename replaces the destination's name: a symbolic link standing there is replaced by
// the new file, never followed, so a link cannot send the writes somewhere else. An existing
// regular file keeps its permission bits (and, where the process may set them, its owner).

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quibex_core/in_flight.hpp"
#include "quibex_core/regular_file.hpp"

namespace quibex_core::replace_file {

namespace fs = std::filesystem;

// Why a replacement did not happen. The old file (if any) is as it was.
struct Failure {
    enum class Step {
        Create,   // the temporary file could not be made (the folder is missing or refuses it)
        Write,    // writing or flushing the new content failed, or the destination is not a file
        Replace,  // the rename over the destination failed
        Refused,  // the caller's last check refused the replacement (`detail` says why)
    };
    Step step = Step::Write;
    int os_error = 0;    // the errno behind a system failure, else 0
    std::string detail;  // the reason when it is not a system error
    // The system's text of the error (without its number), else the detail.
    std::string reason() const;
    // "cannot create <path>: <reason>" (write, replace); a refusal's detail alone.
    std::string describe(const fs::path& destination) const;
};

struct Options {
    // The permission bits the new file always gets (a file holding a secret: 0600). Unset:
    // an existing file's bits are kept, and a new file gets 0666 less the process's umask.
    std::optional<mode_t> mode;
};

// One replacement in progress. Dropped before commit(), it removes its temporary file and the
// destination stays as it was.
class Replacement {
public:
    // Starts a replacement of `destination`: refuses a destination that exists and is not a
    // regular file (a link to one counts as one), and makes the temporary file.
    static std::optional<Replacement> begin(const fs::path& destination, Failure& failure, const Options& options = {});

    Replacement(Replacement&&) noexcept;
    Replacement& operator=(Replacement&&) = delete;
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    ~Replacement();

    // The temporary file, open for writing at offset 0.
    int fd() const { return fd_.get(); }
    // Appends all of `bytes`; the failure of the write.
    std::optional<Failure> write(std::string_view bytes);
    // Flushes the new file to the disk, runs `before_replace` (a text refuses: the old file
    // stays), renames the new file over the destination and flushes the folder.
    std::optional<Failure> commit(const std::function<std::optional<std::string>()>& before_replace = {});

private:
    Replacement() = default;
    bool make_temporary(const Options& options, const struct stat* existing, Failure& failure);

    fs::path destination_;
    // The destination and the temporary file are work in flight while they are written.
    in_flight::Hold hold_;
    regular_file::Fd dir_;
    regular_file::Fd fd_;
    std::string temp_name_;  // empty while the temporary file has no name
    bool committed_ = false;
};

// For tests: every temporary file is made with a name, as on a file system without unnamed
// files (vfat, some network file systems).
void use_named_temporaries_for_tests(bool named);

// The whole of `bytes` as the new content of `destination`, by a replacement.
std::optional<Failure> write_file(const fs::path& destination, std::string_view bytes, const Options& options = {});

// The whole content of the regular file `source` as the new content of `destination`, by a
// replacement; a source that cannot be read fails as a write (with the system's reason).
std::optional<Failure> copy_file(const fs::path& source, const fs::path& destination, const Options& options = {});

}  // namespace quibex_core::replace_file
