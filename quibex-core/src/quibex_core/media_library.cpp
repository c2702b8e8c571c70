// Copying an imported file into the media library folder, reusing an identical file of the
// same name that is already there (the show state's lock held only for the folder and the hash
// cache).

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "quibex_core/database/app_database.hpp"
#include "quibex_core/in_flight.hpp"
#include "quibex_json/writer.hpp"
#include "quibex_core/media_scan/media_scan.hpp"
#include "quibex_core/regular_file.hpp"
#include "quibex_core/state/app_state.hpp"

namespace quibex_core::state {

namespace ms = media_scan;
namespace fs = std::filesystem;

namespace {

// Copies the whole of an open file into a new one; the error is the system's text.
std::optional<std::string> copy_contents(int from, int to) {
    std::vector<char> block(64 * 1024);
    for (;;) {
        const ssize_t got = ::read(from, block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return regular_file::os_error_text(errno);
        if (got == 0) return std::nullopt;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, block.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return regular_file::os_error_text(errno);
            done += put;
        }
    }
}

}  // namespace

audio_backend::Result<std::string> copy_to_media_library(const StateHandle& handle, const std::string& source) {
    using R = audio_backend::Result<std::string>;
    fs::path library;
    std::function<audio_backend::Result<std::string>(const std::string&)> hasher;
    {
        auto g = handle.lock();
        library = g->media_library_dir();
        hasher = g->hash_file_contents;
    }
    const fs::path src(source);
    if (ms::is_within(src, library)) return source;
    // Opened once, without waiting: a FIFO or a device named as the source is refused at once,
    // and what is compared and copied below is this very file.
    const auto opened = regular_file::open(src, regular_file::Mode::Read);
    if (!opened && opened.os_error == ENOENT) return R::failure("Source file not found: " + source);
    if (!opened) return R::failure("Could not copy " + source + ": " + opened.error);
    std::error_code ec;
    fs::create_directories(library, ec);
    if (ec) {
        return R::failure("Could not create media library " + database::lossy_utf8(library.native()) + ": " +
                          ms::io_error_text(ec));
    }
    const fs::path name = src.filename();
    if (name.empty() || name == "." || name == ".." || !quibex_json::is_valid_utf8(name.native())) {
        return R::failure("Invalid file name: " + source);
    }
    // The content hash from the cache, else computed without the lock and then cached.
    auto hash_of = [&](const std::string& path) -> R {
        if (auto cached = handle.lock()->db.get_cached_hash(path)) return *cached;
        if (!hasher) return R::failure("Could not hash " + path + ": content hashing is not available");
        auto hashed = hasher(path);
        if (!hashed) return R::failure("Could not hash " + path + ": " + hashed.error());
        handle.lock()->db.set_cached_hash(path, hashed.value());
        return hashed.value();
    };
    const fs::path existing = library / name;
    if (fs::is_regular_file(existing, ec)) {
        struct stat st {};
        const std::uintmax_t a = ::fstat(opened.fd.get(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
        const auto ex_size = fs::file_size(existing, ec);
        const std::uintmax_t b = ec ? 1 : ex_size;
        if (a == b) {
            auto h1 = hash_of(source);
            if (!h1) return R::failure(h1.error());
            auto h2 = hash_of(existing.native());
            if (!h2) return R::failure(h2.error());
            if (h1.value() == h2.value()) return existing.native();
        }
    }
    // The copy is work in flight while it is written: clean-up leaves the library alone.
    const in_flight::Hold hold(library);
    // A new file only: a name taken meanwhile (another import of the same name) gets the next one.
    fs::path dest;
    regular_file::Opened out;
    for (int attempt = 0; attempt < 8 && !out; ++attempt) {
        dest = ms::unique_destination(library, name.native());
        out = regular_file::open(dest, regular_file::Mode::CreateNew);
        if (!out && out.os_error != EEXIST) break;
    }
    if (!out) {
        return R::failure("Could not copy " + source + " to " + database::lossy_utf8(dest.native()) + ": " + out.error);
    }
    auto copy_error = copy_contents(opened.fd.get(), out.fd.get());
    // On the disk before a slot or a track is given it; a copy cut short is never kept.
    if (!copy_error && ::fsync(out.fd.get()) != 0) copy_error = regular_file::os_error_text(errno);
    if (!copy_error && ::close(out.fd.release()) != 0) copy_error = regular_file::os_error_text(errno);
    if (copy_error) {
        fs::remove(dest, ec);
        return R::failure("Could not copy " + source + " to " + database::lossy_utf8(dest.native()) + ": " + *copy_error);
    }
    if (auto h = ms::hash_file_contents(dest)) handle.lock()->db.set_cached_hash(dest, h.value());
    return dest.native();
}

}  // namespace quibex_core::state
