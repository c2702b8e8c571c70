// Consolidating one duplicate group into a single managed copy (a method of the show state).

#include <cstdio>
#include <set>

#include "quibex_core/database/app_database.hpp"
#include "quibex_core/json/writer.hpp"
#include "quibex_core/media_scan/media_scan.hpp"
#include "quibex_core/state/app_state.hpp"
#include "quibex_core/state/diagnostics.hpp"

namespace quibex_core::state {

namespace ms = media_scan;
namespace fs = std::filesystem;

namespace {

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::optional<std::string> valid_file_name(const fs::path& p) {
    const fs::path name = p.filename();
    if (name.empty() || name == "." || name == ".." || !json::is_valid_utf8(name.native())) return std::nullopt;
    return name.native();
}

}  // namespace

bool AppState::is_application_media_path(const fs::path& path) const {
    return ms::lies_inside(path, data_dir) || ms::lies_inside(path, media_library_dir());
}

audio_backend::Result<ms::ConsolidateResult> AppState::consolidate_duplicate_group(
    const std::vector<std::string>& paths) {
    using R = audio_backend::Result<ms::ConsolidateResult>;
    if (paths.size() < 2) return R::failure("Need at least two duplicate paths to consolidate");
    const fs::path consolidated = data_dir / "consolidated";
    std::error_code ec;
    fs::create_directories(consolidated, ec);
    if (ec) return R::failure("Cannot create consolidated folder: " + ms::io_error_text(ec));

    // The file to keep: the first existing one already in the consolidated folder, else the
    // first existing one.
    std::optional<fs::path> kept;
    for (const auto& text : paths) {
        const fs::path p(text);
        if (!is_regular(p)) continue;
        if (ms::is_within(p, consolidated)) {
            kept = p;
            break;
        }
        if (!kept) kept = p;
    }
    if (!kept) return R::failure("None of the duplicate files exist on disk");

    std::string reference;
    if (auto cached = db.get_cached_hash(*kept)) {
        reference = *cached;
    } else if (auto fresh = ms::hash_file_contents(*kept)) {
        reference = fresh.take();
    } else {
        return R::failure("Cannot hash " + database::lossy_utf8(kept->native()));
    }

    fs::path target;
    if (ms::is_within(*kept, consolidated)) {
        target = *kept;
    } else {
        const auto name = valid_file_name(*kept);
        if (!name) return R::failure("Invalid file name: " + database::lossy_utf8(kept->native()));
        const fs::path first = consolidated / *name;
        if (fs::exists(first, ec)) {
            std::optional<std::string> there = db.get_cached_hash(first);
            if (!there) {
                if (auto h = ms::hash_file_contents(first)) there = h.take();
            }
            if (there && *there == reference) {
                target = first;
            } else {
                const auto [stem, ext] = ms::split_name(*name);
                std::string file = stem + "-" + reference.substr(0, 8);
                if (ext) file += "." + *ext;
                target = consolidated / file;
            }
        } else {
            target = first;
        }
        if (!fs::exists(target, ec)) {
            fs::copy_file(*kept, target, ec);
            if (ec) return R::failure("Failed to copy into consolidated folder: " + ms::io_error_text(ec));
            auto copied = ms::hash_file_contents(target);
            if (!copied) return R::failure("Failed to verify consolidated copy: " + copied.error());
            if (copied.value() != reference) {
                fs::remove(target, ec);
                return R::failure("Consolidated copy failed verification");
            }
        }
    }
    db.set_cached_hash(target, reference);
    const std::string target_text = database::lossy_utf8(target.native());

    ms::ConsolidateResult result;
    std::vector<std::string> relinked;
    auto& conn = db.connection();
    for (const auto& text : paths) {
        if (fs::path(text) == target) continue;
        try {
            auto q = conn.prepare("UPDATE buttons SET file_path = ?2 WHERE file_path = ?1");
            q.bind(1, text).bind(2, target_text);
            q.run();
            result.buttons_relinked += static_cast<std::uint64_t>(conn.changes());
            auto t = conn.prepare("UPDATE playlist_tracks SET file_path = ?2 WHERE file_path = ?1");
            t.bind(1, text).bind(2, target_text);
            t.run();
            result.tracks_relinked += static_cast<std::uint64_t>(conn.changes());
        } catch (const std::exception& e) {
            return R::failure("Failed to relink " + text + ": " + e.what());
        }
        try {
            auto c = conn.prepare(
                "INSERT OR REPLACE INTO file_cache (file_path, duration_secs, file_size, last_modified)\n"
                "             SELECT ?2, duration_secs, file_size, last_modified FROM file_cache\n"
                "             WHERE file_path = ?1");
            c.bind(1, text).bind(2, target_text);
            c.run();
        } catch (const std::exception&) {
        }
        try {
            auto d = conn.prepare("DELETE FROM file_cache WHERE file_path = ?1");
            d.bind(1, text);
            d.run();
        } catch (const std::exception&) {
        }
        ++result.paths_relinked;
        relinked.push_back(text);
    }

    // The loaded project follows by path key, so a spelling that differs only in case or
    // separators is relinked too.
    std::set<std::string> keys;
    for (const auto& text : paths) keys.insert(ms::path_key(text));
    const std::string target_key = ms::path_key(target);
    auto relinks = [&](const fs::path& p) {
        const std::string k = ms::path_key(p);
        return k != target_key && keys.count(k) > 0;
    };
    for (auto& b : buttons) {
        if (b.file_path && relinks(*b.file_path)) b.file_path = target;
    }
    for (auto& pl : playlists) {
        for (auto& track : pl.tracks) {
            if (relinks(track)) track = target;
        }
    }
    for (const auto& text : paths) missing_media.erase(fs::path(text));

    if (!is_regular(target)) {
        result.verified = false;
    } else {
        bool left = false;
        for (const auto& text : relinked) left = left || db.count_file_references(text) != 0;
        result.verified = !left && (relinked.empty() || db.count_file_references(target_text) > 0);
    }

    const fs::path orphaned = data_dir / "orphaned";
    fs::create_directories(orphaned, ec);
    if (ec) {
        log_line("[quibex] Could not create orphaned folder: " + ms::io_error_text(ec));
    } else {
        for (const auto& text : paths) {
            const fs::path p(text);
            if (p == target || !is_regular(p)) continue;
            // Media is moved only out of the application's own folders; a copy elsewhere (the
            // operator's own files) stays where it is, no longer referenced.
            if (!is_application_media_path(p)) {
                log_line("[quibex] Left outside the application's folders: " + text);
                continue;
            }
            // Only a true copy is moved: a file that changed since the scan keeps its place.
            std::optional<std::string> hash = db.get_cached_hash(p);
            if (!hash) {
                if (auto h = ms::hash_file_contents(p)) hash = h.take();
            }
            if (hash != reference) {
                log_line("[quibex] Left in place, content differs from the consolidated copy: " + text);
                continue;
            }
            const std::string name = valid_file_name(p).value_or("media");
            const fs::path dest = ms::unique_destination(orphaned, name);
            if (ms::move_file(p, dest)) {
                log_line("[quibex] Could not orphan " + text);
            } else {
                ++result.moved_to_orphaned;
            }
        }
    }
    result.consolidated_path = target;
    return result;
}

}  // namespace quibex_core::state
