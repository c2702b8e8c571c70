/*
 * Gathers the path texts that the projects name, from the database and from the open show, and
 * finds which files they reach, so that a file can be tested for being in use. reference_texts
 * reads the texts with the state lock held, and ReferencedFiles does the looking on disk.
 * settled_references alternates the two until the texts read before and after a look agree. A
 * failed read gives none instead of a shorter list, which would make used files look unused.
 */
#include "quibex_core/media_scan/references.hpp"

#include <algorithm>

#include "quibex_core/database/app_database.hpp"
#include "quibex_json/codec.hpp"
#include "quibex_json/value.hpp"
#include "quibex_core/media_scan/media_scan.hpp"
#include "quibex_core/state/app_state.hpp"

namespace quibex_core::media_scan {

namespace {

// The file a stored stem record names, also when the rest of the record does not read.
std::optional<std::string> stem_source(std::string_view text) {
    try {
        const quibex_json::Value v = quibex_json::Value::parse(text);
        const quibex_json::Value* source = v.is_object() ? v.find("source_file") : nullptr;
        if (source && source->is_string() && !source->as_string().empty()) return source->as_string();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> reference_texts(state::AppState& s, std::optional<std::int64_t> except_project) {
    std::vector<std::string> out;
    // Rows of a project that is not excluded; -1 is no project's id when none is.
    const std::int64_t except = except_project.value_or(-1);
    try {
        auto& conn = s.db.connection();
        auto q = conn.prepare(
            "SELECT file_path FROM buttons WHERE project_id != ?1 AND file_path IS NOT NULL AND file_path != ''\n"
            " UNION SELECT file_path FROM playlist_tracks WHERE project_id != ?1 AND file_path != ''");
        q.bind(1, except);
        while (q.step()) {
            auto t = q.get_text(0);
            // One unreadable path fails the whole read, since a list without it would let its file
            // pass for unused.
            if (!t) return std::nullopt;
            out.push_back(std::move(*t));
        }
        auto m = conn.prepare(
            "SELECT stem_metadata FROM buttons WHERE project_id != ?1 AND stem_metadata IS NOT NULL");
        m.bind(1, except);
        while (m.step()) {
            if (auto t = m.get_text(0))
                if (auto source = stem_source(*t)) out.push_back(std::move(*source));
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Without an exclusion `except` is -1, so the open project is added on top of its saved rows.
    // A path set in memory but not yet saved counts, and so does a saved one that memory has
    // already replaced.
    if (s.project_id != except) {
        auto text = [](const fs::path& p) { return database::lossy_utf8(p.native()); };
        for (const auto& b : s.buttons) {
            if (b.file_path && !b.file_path->empty()) out.push_back(text(*b.file_path));
            if (b.stem_metadata && !b.stem_metadata->source_file.empty())
                out.push_back(text(b.stem_metadata->source_file));
        }
        for (const auto& pl : s.playlists)
            for (const auto& t : pl.tracks)
                if (!t.empty()) out.push_back(text(t));
    }
    // Saved rows and memory often name the same path, and settled_references compares two lists
    // with ==, so the order must not depend on the source: b, a, b becomes a, b.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

ReferencedFiles ReferencedFiles::identify(const std::vector<std::string>& texts) {
    ReferencedFiles r;
    for (const auto& t : texts) r.add(t);
    return r;
}

void ReferencedFiles::add(const std::string& text) {
    if (by_text_.count(text)) return;
    const fs::path p(text);
    const FileIdentity id = file_identity::identify(p);
    by_text_.emplace(text, id);
    ids_.insert(id);
    const fs::path normal = file_identity::lexically_normal_path(p);
    normals_.insert(normal.native());
    // Only a reference that reaches nothing is compared loosely, because "A.wav" and "a.wav" can
    // be two files on one disk. A missing "/m/Kick.WAV" thus keeps "/m/kick.wav".
    if (!id.exists) missing_keys_.insert(path_key(normal));
}

bool ReferencedFiles::refers_to(const FileIdentity& id, const fs::path& file) const {
    if (ids_.count(id)) return true;
    const fs::path normal = file_identity::lexically_normal_path(file);
    if (normals_.count(normal.native())) return true;
    return !missing_keys_.empty() && missing_keys_.count(path_key(normal));
}

bool ReferencedFiles::refers_to(const fs::path& file) const { return refers_to(file_identity::identify(file), file); }

std::optional<ReferencedFiles> settled_references(const state::StateHandle& h) {
    auto read = [&h]() {
        // A save queued for another project (the one just closed) is in the file first.
        state::wait_for_saves(h);
        auto g = h.lock();
        return reference_texts(*g);
    };
    auto texts = read();
    for (int round = 0; texts && round < 3; ++round) {
        ReferencedFiles refs = ReferencedFiles::identify(*texts);
        auto again = read();
        if (again && *again == *texts) return refs;
        // A failed second read empties `texts`, which ends the loop and gives none; otherwise the
        // newer list is looked at in the next round.
        texts = std::move(again);
    }
    if (!texts) return std::nullopt;
    // The references keep changing: one hold for the last read and look.
    auto g = h.lock();
    auto last = reference_texts(*g);
    if (!last) return std::nullopt;
    return ReferencedFiles::identify(*last);
}

}  // namespace quibex_core::media_scan
