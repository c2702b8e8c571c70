/*
 * Turns the show's database and the findings of the disk phase into a report of duplicate and
 * orphaned media. gather_scan_inputs takes a snapshot under the lock, the disk phase works from
 * that snapshot, and build_scan_report joins the two. The report's groups and orphans are also
 * left in the state as the latest scan, replacing the one before.
 */
#include "quibex_core/media_scan/scan.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "quibex_core/database/app_database.hpp"
#include "quibex_core/media_scan/references.hpp"
#include "quibex_core/state/app_state.hpp"

namespace quibex_core::media_scan {

std::shared_ptr<const MediaScanInputs> gather_scan_inputs(state::AppState& s) {
    auto inputs = std::make_shared<MediaScanInputs>();
    std::vector<std::pair<std::string, std::string>> rows;
    try {
        // UNION ALL keeps repeats, so a project that uses one file in three slots gives three
        // rows; the search before push_back below lists its name once.
        auto q = s.db.connection().prepare(
            "SELECT p.name, b.file_path FROM buttons b\n"
            "             JOIN projects p ON p.id = b.project_id\n"
            "             WHERE b.file_path IS NOT NULL AND b.file_path != ''\n"
            "             UNION ALL\n"
            "             SELECT p.name, t.file_path FROM playlist_tracks t\n"
            "             JOIN projects p ON p.id = t.project_id\n"
            "             WHERE t.file_path != ''");
        while (q.step()) {
            auto name = q.get_text(0);
            auto path = q.get_text(1);
            if (!name || !path) throw std::runtime_error("unreadable row");
            rows.emplace_back(std::move(*name), std::move(*path));
        }
    } catch (const std::exception&) {
        // Rows read before the failure are dropped as well, since a partial list would understate
        // which projects use a file.
        rows.clear();
    }
    for (auto& [name, path] : rows) {
        auto& projects = inputs->referenced_paths[fs::path(path)];
        if (std::find(projects.begin(), projects.end(), name) == projects.end()) projects.push_back(name);
    }
    for (auto& [path, projects] : inputs->referenced_paths) {
        std::sort(projects.begin(), projects.end());
        if (auto h = s.db.get_cached_hash(path)) inputs->cached_hashes.emplace(path, *h);
    }
    // This list is wider than referenced_paths: it also holds stem sources and the unsaved paths
    // of the open project. It serves the search for orphans, while referenced_paths serves the
    // duplicates.
    inputs->reference_texts = reference_texts(s);
    inputs->data_dir = s.data_dir;
    inputs->database = s.db.connection().filename();
    inputs->recovery_lost_rows = s.recovered_at_start;
    return inputs;
}

MediaScanReport build_scan_report(state::AppState& s, const MediaScanInputs& inputs, const MediaScanFsResult& found) {
    MediaScanReport report;
    for (const auto& [path, hash] : found.new_hashes) s.db.set_cached_hash(path, hash);

    std::map<fs::path, std::string, PathLess> hashes = inputs.cached_hashes;
    // emplace leaves an entry that is already there, so a cached hash wins should a path be in
    // both maps.
    for (const auto& [path, hash] : found.new_hashes) hashes.emplace(path, hash);
    report.hashed_count = hashes.size();

    std::map<std::string, std::vector<fs::path>> by_hash;
    for (const auto& [path, hash] : hashes) by_hash[hash].push_back(path);
    for (auto& [hash, paths] : by_hash) {
        if (paths.size() < 2) continue;
        // Two spellings of one file (a hard link, a linked folder, "./") hold one copy, not two.
        std::set<file_identity::FileIdentity> copies_on_disk;
        for (const auto& p : paths) {
            auto id = found.identities.find(p);
            if (id != found.identities.end()) {
                copies_on_disk.insert(id->second);
            } else {
                // The disk phase recorded no identity for this path, so its normal path text
                // stands in for one and keeps different missing paths apart.
                file_identity::FileIdentity gone;
                gone.missing = file_identity::lexically_normal_path(p).native();
                copies_on_disk.insert(gone);
            }
        }
        if (copies_on_disk.size() < 2) continue;
        std::stable_sort(paths.begin(), paths.end(), PathLess{});
        DuplicateGroup group;
        group.hash = hash;
        // Equal hashes mean equal content, so the first size known serves the whole group. When no
        // path has one, the size and the waste stay 0.
        for (const auto& p : paths) {
            auto size = found.sizes.find(p);
            if (size != found.sizes.end()) {
                group.file_size = size->second;
                break;
            }
        }
        const std::uint64_t copies = copies_on_disk.size() - 1;
        // One copy is needed and the others are waste: three separate files of 5,000,000 bytes
        // give copies = 2 and 10,000,000 wasted bytes. Dividing the maximum by the size finds an
        // overflow without causing it, and the test for 0 must come first to avoid a division by
        // zero.
        group.wasted_bytes = group.file_size != 0 && copies > std::numeric_limits<std::uint64_t>::max() / group.file_size
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : group.file_size * copies;
        // Every spelling is listed, also those that reach the same file, so a group can show more
        // paths than the copies counted for its waste.
        for (const auto& p : paths) {
            auto it = inputs.referenced_paths.find(p);
            group.files.push_back({database::lossy_utf8(p.native()),
                                   it != inputs.referenced_paths.end() ? it->second : std::vector<std::string>{}});
        }
        // The sum stops at the largest value instead of wrapping: no more is added than the room
        // left.
        const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - report.duplicate_bytes;
        report.duplicate_bytes += std::min(room, group.wasted_bytes);
        report.duplicate_groups.push_back(std::move(group));
    }
    // Groups with equal waste keep the order of their hashes, which by_hash supplied, so the same
    // findings give the same report.
    std::stable_sort(report.duplicate_groups.begin(), report.duplicate_groups.end(),
                     [](const DuplicateGroup& a, const DuplicateGroup& b) { return a.wasted_bytes > b.wasted_bytes; });

    report.orphans_withheld = found.orphans_withheld;
    report.recovery_lost_rows = inputs.recovery_lost_rows;
    const fs::path orphaned_dir = inputs.data_dir / "orphaned";
    for (std::size_t i = 0; i < found.audio_files.size(); ++i) {
        const auto& [path, size] = found.audio_files[i];
        // The two vectors run in parallel by index. A file without a flag is treated as
        // referenced, so missing knowledge never makes it an orphan.
        if (i >= found.audio_referenced.size() || found.audio_referenced[i]) continue;
        report.orphaned_files.push_back({database::lossy_utf8(path.native()), size, is_within(path, orphaned_dir)});
        report.orphaned_bytes += size;
    }
    std::stable_sort(report.orphaned_files.begin(), report.orphaned_files.end(),
                     [](const OrphanedFile& a, const OrphanedFile& b) { return a.size_bytes > b.size_bytes; });
    // Counts distinct path spellings, including those whose file is gone.
    report.referenced_count = inputs.referenced_paths.size();

    LatestScan latest;
    latest.data_dir = inputs.data_dir;
    // The paths are copied from the report's own texts, not made again from the file paths, so
    // that a path handed back from the report can be compared with them as it stands.
    for (const auto& g : report.duplicate_groups) {
        std::vector<std::string> paths;
        for (const auto& f : g.files) paths.push_back(f.path);
        latest.groups.emplace_back(g.hash, std::move(paths));
    }
    for (const auto& o : report.orphaned_files) latest.orphans.push_back(o.path);
    // The report lists orphans by size, whereas this list is kept in text order.
    std::sort(latest.orphans.begin(), latest.orphans.end());
    s.latest_media_scan = std::move(latest);
    return report;
}

}  // namespace quibex_core::media_scan
