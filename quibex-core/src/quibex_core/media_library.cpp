// Copying an imported file into the media library folder, reusing an identical file of the
// same name that is already there (a method of the show state).

#include <filesystem>

#include "quibex_core/database/app_database.hpp"
#include "quibex_core/json/writer.hpp"
#include "quibex_core/media_scan/media_scan.hpp"
#include "quibex_core/state/app_state.hpp"

namespace quibex_core::state {

namespace ms = media_scan;
namespace fs = std::filesystem;

audio_backend::Result<std::string> AppState::copy_to_media_library(const std::string& source) {
    using R = audio_backend::Result<std::string>;
    const fs::path library = media_library_dir();
    const fs::path src(source);
    if (ms::is_within(src, library)) return source;
    std::error_code ec;
    if (!fs::is_regular_file(src, ec)) return R::failure("Source file not found: " + source);
    fs::create_directories(library, ec);
    if (ec) {
        return R::failure("Could not create media library " + database::lossy_utf8(library.native()) + ": " +
                          ms::io_error_text(ec));
    }
    const fs::path name = src.filename();
    if (name.empty() || name == "." || name == ".." || !json::is_valid_utf8(name.native())) {
        return R::failure("Invalid file name: " + source);
    }
    const fs::path existing = library / name;
    if (fs::is_regular_file(existing, ec)) {
        const auto src_size = fs::file_size(src, ec);
        const std::uintmax_t a = ec ? 0 : src_size;
        const auto ex_size = fs::file_size(existing, ec);
        const std::uintmax_t b = ec ? 1 : ex_size;
        if (a == b) {
            auto h1 = hash_for_compare(source);
            if (!h1) return R::failure(h1.error());
            auto h2 = hash_for_compare(existing.native());
            if (!h2) return R::failure(h2.error());
            if (h1.value() == h2.value()) return existing.native();
        }
    }
    const fs::path dest = ms::unique_destination(library, name.native());
    fs::copy_file(src, dest, ec);
    if (ec) {
        return R::failure("Could not copy " + source + " to " + database::lossy_utf8(dest.native()) + ": " +
                          ms::io_error_text(ec));
    }
    if (auto h = ms::hash_file_contents(dest)) db.set_cached_hash(dest, h.value());
    return dest.native();
}

}  // namespace quibex_core::state
