#include "velko_quibex/commands/project_commands.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <iostream>
#include <system_error>

#include <sqlite3.h>

#include "quibex_core/control_ids.hpp"
#include "quibex_core/database/app_database.hpp"
#include "quibex_core/database/result.hpp"
#include "quibex_core/database/sqlite.hpp"
#include "quibex_core/media_scan/media_scan.hpp"
#include "quibex_core/media_scan/references.hpp"
#include "quibex_core/state/project_read.hpp"

#include "velko_quibex/commands/arguments.hpp"
#include "velko_quibex/commands/combined_commands.hpp"

namespace velko_quibex::commands {

using quibex_json::Value;
namespace qs = quibex_core::state;
namespace fs = std::filesystem;
using namespace arguments;

namespace {

// The UTF-8 forms of the Unicode White_Space characters beyond ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the white space that starts (front) or ends (!front) `s`, 0 when none.
std::size_t space_at(std::string_view s, bool front) {
    if (s.empty()) return 0;
    if (ascii_space(front ? s.front() : s.back())) return 1;
    for (auto w : kWideSpaces)
        if (front ? s.starts_with(w) : s.ends_with(w)) return w.size();
    return 0;
}

const Error kEmptyName{"Project name cannot be empty"};

}  // namespace

std::string project_store_refusal(int code, int system_errno, std::string_view name, std::string_view message) {
    const int primary = code & 0xff;
    // Damage found inside a statement (a page that no longer reads) can come under another code.
    if (message.find("malformed") != std::string_view::npos || message.find("database disk image") != std::string_view::npos)
        return kCorruptDatabaseText;
    if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY)
        return "A project named \u201c" + std::string(name) + "\u201d already exists. Choose another name.";
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return kCorruptDatabaseText;
    if (quibex_core::database::is_disk_full(code, system_errno))
        return "The disk is full: the project was not saved. Free some space and try again.";
    if (primary == SQLITE_READONLY || primary == SQLITE_PERM || primary == SQLITE_CANTOPEN)
        return "The project file cannot be written: the project was not saved.";
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
        return "The project file is busy: the project was not saved. Try again.";
    return "The project could not be saved in the project file.";
}

std::string trim_project_name(std::string_view name) {
    while (std::size_t n = space_at(name, true)) name.remove_prefix(n);
    while (std::size_t n = space_at(name, false)) name.remove_suffix(n);
    return std::string(name);
}

Outcome<SessionInfo> create_project(const StateHandle& h, const Services& sv, const std::string& name) {
    const std::string trimmed = trim_project_name(name);
    if (trimmed.empty()) return kEmptyName;
    std::int64_t id = 0;
    {
        auto g = h.lock();
        auto made = g->db.create_project(trimmed);
        if (!made.ok()) return Error{project_store_refusal(made.error().code, made.error().system_errno, trimmed, made.error().message)};
        id = made.value();
    }
    // Refused while a recording runs: the project exists and the open one stays open.
    (void)quibex_core::state::switch_project(h, id);
    SessionInfo info = state_to_session_info(*h.lock());
    start_media_follow_up(h, sv);
    return info;
}

Outcome<SessionInfo> rename_project(const StateHandle& h, std::int64_t project_id, const std::string& name) {
    const std::string trimmed = trim_project_name(name);
    if (trimmed.empty()) return kEmptyName;
    auto g = h.lock();
    try {
        auto st = g->db.connection().prepare("UPDATE projects SET name = ?1 WHERE id = ?2");
        st.bind(1, trimmed);
        st.bind(2, project_id);
        st.run();
    } catch (const quibex_core::database::sqlite::Error& e) {
        return Error{project_store_refusal(e.code(), e.system_errno(), trimmed, e.what())};
    } catch (const std::exception& e) {
        const std::string text = e.what();
        if (text.find("malformed") != std::string::npos || text.find("database disk image") != std::string::npos)
            return Error{kCorruptDatabaseText};
        return Error{"The project could not be renamed."};
    }
    if (g->project_id == project_id) g->project_name = trimmed;
    return state_to_session_info(*g);
}

// ---- the list, deletion and saving -----------------------------------------------------------

std::vector<ProjectEntry> list_projects(const StateHandle& h) {
    // The figures are read from the file: what is queued for it is written first.
    quibex_core::state::wait_for_saves(h);
    std::vector<ProjectEntry> out;
    std::vector<quibex_core::state::ProjectAssetTexts> texts;
    auto projects = [&] {
        auto g = h.lock();
        auto listed = g->db.list_projects();
        if (listed.ok())
            for (const auto& p : listed.value()) texts.push_back(g->project_asset_texts(p.id, false));
        return listed;
    }();
    if (!projects.ok()) return out;
    std::size_t pos = 0;
    for (const auto& p : projects.value()) {
        // Each file is looked at on disk: without the lock, so a share that stopped answering
        // holds up this list and nothing else.
        const auto stats = quibex_core::state::count_project_assets(texts[pos]);
        ++pos;
        ProjectEntry e;
        e.id = p.id;
        e.slot = pos;
        e.project_ref = quibex_core::control_ids::project_ref(
            p.project_number && *p.project_number >= 0 ? static_cast<std::uint64_t>(*p.project_number) : pos);
        e.name = p.name;
        e.asset_file_count = stats.file_count;
        e.asset_bytes = stats.total_bytes;
        out.push_back(std::move(e));
    }
    return out;
}

bool path_inside(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(path, ec);
    if (ec) return false;
    const fs::path r = fs::weakly_canonical(root, ec);
    if (ec || r.empty()) return false;
    auto pi = p.begin();
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
        if (ri->empty()) continue;  // a trailing separator
        if (pi == p.end() || pi->native() != ri->native()) return false;
    }
    return pi != p.end();
}

namespace {

// A deleted project's row is gone; its media files are removed afterwards, without the lock.
struct DeletedProjectRows {
    DeleteProjectResult result;
    std::vector<std::string> files;
    fs::path data_dir;
};

// Removes the row of a project that is not the open one (the lock held).
Outcome<DeletedProjectRows> delete_project_rows(AppState& s, std::int64_t project_id, bool renumber,
                                                bool delete_media) {
    DeletedProjectRows out;
    // Gather the project's media before its row goes, and remove it only once the row is gone,
    // so a deletion that fails leaves every file in place.
    if (delete_media) {
        auto paths = s.db.list_project_file_paths(project_id);
        if (paths.ok()) out.files = paths.value();
    }

    std::optional<std::int64_t> number;
    try {
        auto st = s.db.connection().prepare("SELECT project_number FROM projects WHERE id = ?1");
        st.bind(1, project_id);
        if (st.step()) number = st.get_i64(0);
    } catch (const std::exception&) {
        number.reset();
    }
    try {
        auto st = s.db.connection().prepare("DELETE FROM projects WHERE id = ?1");
        st.bind(1, project_id);
        st.run();
    } catch (const std::exception& e) {
        const std::string text = e.what();
        if (text.find("malformed") != std::string::npos || text.find("corrupt") != std::string::npos ||
            text.find("database disk image") != std::string::npos)
            return Error{kCorruptDatabaseText};
        return Error{"The project could not be deleted from the project file."};
    }
    if (renumber && number) {
        try {
            auto st = s.db.connection().prepare(
                "UPDATE projects SET project_number = project_number - 1 WHERE project_number > ?1");
            st.bind(1, *number);
            st.run();
        } catch (const std::exception&) {
        }
    }
    out.result.session = state_to_session_info(s);
    out.data_dir = s.data_dir;
    return out;
}

}  // namespace

Outcome<DeleteProjectResult> delete_project(const StateHandle& h, std::int64_t project_id, bool renumber,
                                            bool delete_media) {
    const Error corrupt_other{"Cannot delete the active project because the only other project is corrupted."};
    std::optional<Outcome<DeletedProjectRows>> deleted;
    // The project's files are listed from the database file, and its rows go there: what is
    // queued for the file (a last save of it) is written first, without the lock.
    qs::wait_for_saves(h);
    // Deleting the open project first opens another one, read without the lock; the rows go in
    // the same hold that swaps it in.
    qs::read_project_unlocked(
        h,
        [&](AppState& s) -> std::optional<std::int64_t> {
            if (s.db.project_count() <= 1) {
                deleted = Error{"Cannot delete the last project"};
                return std::nullopt;
            }
            if (s.project_id != project_id) {
                deleted = delete_project_rows(s, project_id, renumber, delete_media);
                return std::nullopt;
            }
            std::optional<std::int64_t> other;
            auto projects = s.db.list_projects();
            if (projects.ok())
                for (const auto& p : projects.value())
                    if (p.id != project_id) {
                        other = p.id;
                        break;
                    }
            if (!other) {
                deleted = Error{"No other project to switch to"};
                return std::nullopt;
            }
            s.save_session();
            return other;
        },
        [&](AppState& s, std::optional<qs::DetachedProject> other) {
            if (s.project_id == project_id) {
                if (!other) {
                    deleted = corrupt_other;
                    return;
                }
                // What changed in the open project meanwhile is stored before it closes.
                s.save_session();
                if (!s.adopt_project(std::move(*other))) {
                    deleted = corrupt_other;
                    return;
                }
            }
            deleted = delete_project_rows(s, project_id, renumber, delete_media);
        });
    if (!deleted) return corrupt_other;
    if (auto* e = std::get_if<Error>(&*deleted)) return *e;
    auto& rows = std::get<DeletedProjectRows>(*deleted);
    DeleteProjectResult& r = rows.result;
    const auto& files = rows.files;
    const fs::path& data_dir = rows.data_dir;
    if (files.empty()) return r;
    // What the other projects (and stem records) refer to now that the rows are gone, however
    // they spell it: such a file stays.
    const auto in_use = quibex_core::media_scan::settled_references(h);
    if (!in_use) {
        std::cerr << "[quibex] Kept the deleted project's media: the media references cannot be read\n";
        return r;
    }
    // Only the program's own audio in its media folders is ever removed: a slot that points at
    // the database, a document or the operator's own music leaves that file alone.
    for (const auto& f : files) {
        if (in_use->refers_to(fs::path(f))) {
            ++r.kept_shared_files;
            continue;
        }
        std::error_code ec;
        const auto size = fs::file_size(f, ec);
        if (ec) continue;  // missing
        if (quibex_core::media_scan::check_deletable_media(f, data_dir) !=
            quibex_core::media_scan::DeleteCheck::Allowed) {
            std::cerr << "[quibex] Refused to delete media outside the media folders: \"" << f << "\"\n";
            continue;
        }
        if (fs::remove(f, ec) && !ec) {
            ++r.deleted_files;
            r.freed_bytes += size;
        }
    }
    return r;
}

void save_session(const StateHandle& h) {
    h.lock()->save_session();
    // Answered once the save is in the file (waited for without the lock), with what became of
    // it taken in: a failure is in the notice by then.
    quibex_core::state::wait_for_saves(h);
    h.lock()->collect_save_reports();
}

void finalize_session(const StateHandle& h, const std::string& reason) {
    auto g = h.lock();
    g->finalize_session(reason);
}

void register_project_commands(Registry& r, const StateHandle& handle, const Services& services) {
    const StateHandle h = handle;
    const Services sv = services;
    auto add = [&r](const char* name, std::function<Result(const Value&)> f) {
        add_checked(r, name, Kind::Blocking, std::move(f));
    };
    add("create_project", [h, sv](const Value& a) -> Result {
        auto o = create_project(h, sv, text_arg(a, "name"));
        if (auto* e = std::get_if<Error>(&o)) return *e;
        return to_json(std::get<SessionInfo>(o));
    });
    // The delete confirmation's figures: the project's media files that no other project uses.
    add("get_project_asset_stats", [h](const Value& a) -> Result {
        const auto id = i64_arg(a, "project_id");
        quibex_core::state::wait_for_saves(h);  // read from the file
        // The paths are read under the lock; the files are looked at without it.
        const auto texts = h.lock()->project_asset_texts(id, true);
        const auto stats = quibex_core::state::count_project_assets(texts);
        Value v = Value::object();
        v.set("file_count", Value(stats.file_count));
        v.set("total_bytes", Value(stats.total_bytes));
        v.set("exclusive_count", Value(stats.exclusive_file_count));
        v.set("exclusive_bytes", Value(stats.exclusive_bytes));
        v.set("missing_count", Value(stats.missing_count));
        return v;
    });
    add("rename_project", [h](const Value& a) -> Result {
        auto o = rename_project(h, i64_arg(a, "project_id"), text_arg(a, "name"));
        if (auto* e = std::get_if<Error>(&o)) return *e;
        return to_json(std::get<SessionInfo>(o));
    });
}

}  // namespace velko_quibex::commands