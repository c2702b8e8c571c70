// Consolidating one duplicate group into a single managed copy. The work runs in phases so that
// no file is hashed, copied or moved while the show state is locked: the plan and the relink
// take the lock, the file work between and after them does not.
//
// What is consolidated is what the latest scan found to be one content, and only the files that
// still hold that content now: a file recorded again since the scan keeps its place and its
// references, so no slot is pointed at audio other than its own.

#include <algorithm>
#include <cstdio>
#include <set>

#include "quibex_core/database/app_database.hpp"
#include "quibex_json/writer.hpp"
#include "quibex_core/media_scan/media_scan.hpp"
#include "quibex_core/media_scan/references.hpp"
#include "quibex_core/media_scan/scan.hpp"
#include "quibex_core/state/app_state.hpp"
#include "quibex_core/state/diagnostics.hpp"

namespace quibex_core::media_scan {

namespace fs = std::filesystem;
using state::log_line;

namespace {

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool exists_at(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

std::optional<std::string> valid_file_name(const fs::path& p) {
    const fs::path name = p.filename();
    if (name.empty() || name == "." || name == ".." || !quibex_json::is_valid_utf8(name.native())) return std::nullopt;
    return name.native();
}

// The file's content hash read now, never from the cache: the cache trusts size and time.
std::optional<std::string> hash_now(const fs::path& p) {
    auto h = hash_file_contents(p);
    if (!h) return std::nullopt;
    return h.take();
}

// True when the file at `p` holds the group's content now.
bool holds(const fs::path& p, const std::string& hash) {
    auto h = hash_now(p);
    return h && *h == hash;
}

}  // namespace

audio_backend::Result<ConsolidationPlan> plan_consolidation(state::AppState& s,
                                                            const std::vector<std::string>& paths) {
    using R = audio_backend::Result<ConsolidationPlan>;
    if (paths.size() < 2) return R::failure("Need at least two duplicate paths to consolidate");
    std::optional<std::string> hash;
    if (s.latest_media_scan && s.latest_media_scan->data_dir == s.data_dir)
        hash = s.latest_media_scan->group_hash(paths);
    if (!hash) return R::failure("These files are not a duplicate group of the latest media scan; scan again");
    auto references = reference_texts(s);
    if (!references) return R::failure("The projects' media references cannot be read; nothing was changed");
    ConsolidationPlan plan;
    plan.data_dir = s.data_dir;
    plan.library = s.media_library_dir();
    plan.hash = *hash;
    plan.paths = paths;
    plan.references = std::move(*references);
    return plan;
}

audio_backend::Result<ConsolidationFiles> prepare_consolidation(const ConsolidationPlan& plan) {
    using R = audio_backend::Result<ConsolidationFiles>;
    const fs::path consolidated = plan.data_dir / "consolidated";
    std::error_code ec;
    fs::create_directories(consolidated, ec);
    if (ec) return R::failure("Cannot create consolidated folder: " + io_error_text(ec));

    // Every file of the group is read again now; one that changed or went since the scan is
    // left out, with its references.
    ConsolidationFiles files;
    bool any = false;
    for (const auto& text : plan.paths) {
        const fs::path p(text);
        if (!is_regular(p)) {
            log_line("[quibex] Left out of consolidation, no longer on disk: " + text);
            continue;
        }
        any = true;
        if (!holds(p, plan.hash)) {
            log_line("[quibex] Left out of consolidation, content changed since the media scan: " + text);
            continue;
        }
        files.matching.push_back(text);
    }
    if (!any) return R::failure("None of the duplicate files exist on disk");
    if (files.matching.size() < 2) {
        return R::failure("Fewer than two files of the group still hold the scanned content; scan again");
    }

    // The file to keep: the first one already in the consolidated folder, else the first one.
    fs::path kept(files.matching.front());
    for (const auto& text : files.matching) {
        if (lies_inside(text, consolidated)) {
            kept = text;
            break;
        }
    }
    // What every reference reaches, and which files the copy replaces: looked at here, so that
    // the relink under the lock has little left to look at.
    files.references = ReferencedFiles::identify(plan.references);
    for (const auto& text : files.matching) files.references.add(text);
    auto replaced_by = [&files](const fs::path& target) {
        const FileIdentity target_id = file_identity::identify(target);
        for (const auto& text : files.matching) {
            const FileIdentity& id = files.references.by_text().at(text);
            if (id != target_id) files.replaced.insert(id);
        }
    };
    if (lies_inside(kept, consolidated)) {
        files.target = kept;
        replaced_by(files.target);
        return files;
    }
    const auto name = valid_file_name(kept);
    if (!name) return R::failure("Invalid file name: " + database::lossy_utf8(kept.native()));
    // A file of the same name already there is taken only when it holds the same content;
    // otherwise the copy is named after the content, and never onto a different file.
    fs::path target = consolidated / *name;
    if (exists_at(target) && !holds(target, plan.hash)) {
        const auto [stem, ext] = split_name(*name);
        std::string hashed = stem + "-" + plan.hash.substr(0, 8);
        if (ext) hashed += "." + *ext;
        target = consolidated / hashed;
        if (exists_at(target) && !holds(target, plan.hash)) target = unique_destination(consolidated, hashed);
    }
    if (!exists_at(target)) {
        fs::copy_file(kept, target, ec);
        if (ec) return R::failure("Failed to copy into consolidated folder: " + io_error_text(ec));
        auto copied = hash_file_contents(target);
        if (!copied) return R::failure("Failed to verify consolidated copy: " + copied.error());
        if (copied.value() != plan.hash) {
            fs::remove(target, ec);
            return R::failure("Consolidated copy failed verification");
        }
    }
    files.target = target;
    replaced_by(files.target);
    return files;
}

audio_backend::Result<ConsolidateResult> relink_consolidation(state::AppState& s, const ConsolidationPlan& plan,
                                                              ConsolidationFiles& files) {
    using R = audio_backend::Result<ConsolidateResult>;
    if (s.data_dir != plan.data_dir) return R::failure("The data folder changed during consolidation; scan again");
    const fs::path& target = files.target;
    const std::string target_text = database::lossy_utf8(target.native());
    // Every reference that reaches a replaced file, in the group's spelling or any other; a
    // reference made since the plan is looked at now.
    const auto now = reference_texts(s);
    if (!now) return R::failure("The projects' media references cannot be read; nothing was relinked");
    for (const auto& text : *now) files.references.add(text);
    // The group's own paths first, in the caller's order, then the other spellings.
    std::vector<std::string> to_relink;
    auto replaces = [&files](const std::string& text) {
        const FileIdentity& id = files.references.by_text().at(text);
        return id.exists && files.replaced.count(id) > 0;
    };
    for (const auto& text : files.matching)
        if (replaces(text)) to_relink.push_back(text);
    for (const auto& [text, id] : files.references.by_text())
        if (replaces(text) && std::find(to_relink.begin(), to_relink.end(), text) == to_relink.end())
            to_relink.push_back(text);
    s.db.set_cached_hash(target, plan.hash);

    ConsolidateResult result;
    std::vector<std::string> relinked;
    auto& conn = s.db.connection();
    for (const auto& text : to_relink) {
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

    // The loaded project follows by the same texts as the database did: on this system two
    // names that differ in letter case are two files, and only the group's own are relinked.
    auto relinks = [&](const fs::path& p) {
        const std::string text = database::lossy_utf8(p.native());
        return std::find(relinked.begin(), relinked.end(), text) != relinked.end();
    };
    for (auto& b : s.buttons) {
        if (b.file_path && relinks(*b.file_path)) b.file_path = target;
    }
    for (auto& pl : s.playlists) {
        for (auto& track : pl.tracks) {
            if (relinks(track)) track = target;
        }
    }
    for (const auto& text : files.matching) s.missing_media.erase(fs::path(text));
    for (const auto& text : relinked) s.missing_media.erase(fs::path(text));

    if (!is_regular(target)) {
        result.verified = false;
    } else {
        bool left = false;
        for (const auto& text : relinked) left = left || s.db.count_file_references(text) != 0;
        result.verified = !left && (relinked.empty() || s.db.count_file_references(target_text) > 0);
    }
    result.consolidated_path = target;
    return result;
}

void move_consolidated_leftovers(const ConsolidationPlan& plan, const ConsolidationFiles& files,
                                 const ReferencedFiles& in_use, ConsolidateResult& result) {
    const fs::path orphaned = plan.data_dir / "orphaned";
    std::error_code ec;
    fs::create_directories(orphaned, ec);
    if (ec) {
        log_line("[quibex] Could not create orphaned folder: " + io_error_text(ec));
        return;
    }
    for (const auto& text : files.matching) {
        const fs::path p(text);
        if (!is_regular(p) || file_identity::same_file(p, files.target)) continue;
        // A reference that still reaches the file (a stem record, a slot given it meanwhile)
        // keeps it where that reference finds it.
        if (in_use.refers_to(p)) {
            log_line("[quibex] Left in place, still in use: " + text);
            continue;
        }
        // Media is moved only out of the program's own folders; a copy elsewhere (the
        // operator's own file) stays where it is, no longer referenced.
        if (check_deletable_media(p, plan.data_dir) != DeleteCheck::Allowed && !lies_inside(p, plan.library)) {
            log_line("[quibex] Left outside the application's folders: " + text);
            continue;
        }
        // Read once more just before the move: a file written to since keeps its place.
        if (!holds(p, plan.hash)) {
            log_line("[quibex] Left in place, content differs from the consolidated copy: " + text);
            continue;
        }
        const std::string name = valid_file_name(p).value_or("media");
        const fs::path dest = unique_destination(orphaned, name);
        if (move_file(p, dest)) {
            log_line("[quibex] Could not orphan " + text);
        } else {
            ++result.moved_to_orphaned;
        }
    }
}

}  // namespace quibex_core::media_scan

namespace quibex_core::state {

namespace ms = media_scan;

audio_backend::Result<ms::ConsolidateResult> AppState::consolidate_duplicate_group(
    const std::vector<std::string>& paths) {
    using R = audio_backend::Result<ms::ConsolidateResult>;
    auto plan = ms::plan_consolidation(*this, paths);
    if (!plan) return R::failure(plan.error());
    auto files = ms::prepare_consolidation(plan.value());
    if (!files) return R::failure(files.error());
    auto result = ms::relink_consolidation(*this, plan.value(), files.value());
    if (!result) return result;
    const auto now = ms::reference_texts(*this);
    if (!now) return result;  // nothing is moved while the references cannot be read
    ms::move_consolidated_leftovers(plan.value(), files.value(), ms::ReferencedFiles::identify(*now), result.value());
    return result;
}

}  // namespace quibex_core::state
