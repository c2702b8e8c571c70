#include "velko_quibex/commands/pack_commands.hpp"

#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "quibex_core/database/result.hpp"
#include "quibex_json/debug_quoted.hpp"
#include "quibex_core/pack/pack.hpp"
#include "quibex_core/state/project_read.hpp"
#include "velko_quibex/commands/arguments.hpp"
#include "velko_quibex/commands/audit_commands.hpp"
#include "velko_quibex/commands/info.hpp"
#include "velko_quibex/commands/project_commands.hpp"
#include "velko_quibex/commands/save_target.hpp"

namespace velko_quibex::commands {

namespace fs = std::filesystem;
namespace qp = quibex_core::pack;
using quibex_json::debug_quoted;
using quibex_json::Value;
using namespace arguments;

namespace {

// The first of `wanted`, "wanted (2)", "wanted (3)" … that no project is named.
std::string free_project_name(AppState& s, const std::string& wanted) {
    std::set<std::string> taken;
    if (auto list = s.db.list_projects(); list.ok())
        for (const auto& p : list.value()) taken.insert(p.name);
    if (!taken.count(wanted)) return wanted;
    for (std::uint64_t n = 2;; ++n) {
        std::string candidate = wanted + " (" + std::to_string(n) + ")";
        if (!taken.count(candidate)) return candidate;
    }
}

std::mutex g_import_hook_mutex;
std::function<void()> g_import_hook;

void run_import_read_hook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_import_hook_mutex);
        hook = g_import_hook;
    }
    if (hook) hook();
}

void delete_project_row(AppState& s, std::int64_t id) {
    quibex_core::database::ignore_failure(
        [&] { s.db.connection().prepare("DELETE FROM projects WHERE id = ?1").bind(1, id).run(); });
}

}  // namespace

Value to_json(const ImportedProject& p) {
    Value v = to_json(p.info);
    Value lines = Value::array();
    for (const auto& line : p.summary) lines.push_back(Value(line));
    v.set("import_summary", std::move(lines));
    return v;
}

ImportBegun import_begun(const AppState& s) { return ImportBegun{s.project_id, s.project_opens}; }

void set_import_read_hook(std::function<void()> hook) {
    std::lock_guard lock(g_import_hook_mutex);
    g_import_hook = std::move(hook);
}

Outcome<ImportedProject> load_pack_config(const StateHandle& h, const std::string& name,
                                          quibex_core::pack::ImportResult imported, bool into_new_project,
                                          const ImportBegun& begun) {
    run_import_read_hook();
    ImportedProject result;
    result.summary = imported.summary.lines();
    result.unplayable = imported.unplayable_files;
    quibex_core::button::SessionData session = std::move(imported.config.project);
    session.buttons = std::move(imported.config.buttons);
    session.playlists = std::move(imported.config.playlists);
    // The files take their final name before the project that plays them is stored: once the
    // project is in the file, its audio is complete in place. Until then, dropping `imported`
    // removes the files again.
    try {
        imported.folder.commit();
    } catch (const std::exception& e) {
        return Error{e.what()};
    }
    std::optional<std::int64_t> target;
    std::optional<std::int64_t> created;
    // Into the project open when the import began, unless another one was opened since: the
    // pack then goes into a new project (which the summary names), and the project the operator
    // left stays as it was.
    if (!into_new_project && h.lock()->project_opens != begun.opens) into_new_project = true;
    if (into_new_project) {
        auto g = h.lock();
        if (g->recording_target_slot) return Error{"A project cannot be imported while a recording runs"};
        const std::string chosen = free_project_name(*g, name);
        auto made = g->db.create_project(chosen);
        if (!made.ok()) return Error{project_store_refusal(made.error().code, made.error().system_errno, chosen)};
        target = created = made.value();
        if (chosen != name)
            result.summary.push_back("The new project is named " + debug_quoted(chosen) + ", since " +
                                     debug_quoted(name) + " exists already");
    } else {
        // The open project's save is written (without the lock) before its rows are replaced.
        h.lock()->save_session();
        quibex_core::state::wait_for_saves(h);
    }
    std::optional<Outcome<ImportedProject>> out;
    bool stored = false;
    // The imported rows are written under the lock and read back on a connection of their own
    // without it; they are written again before each read, as a save made meanwhile may have
    // put the project's earlier slots over them.
    quibex_core::state::read_project_unlocked(
        h,
        [&](AppState& g) -> std::optional<std::int64_t> {
            // Into the open project: the one open at the first pass, which is the one open when
            // the import began unless another was opened in the moment since (above).
            if (!target) {
                if (g.project_opens != begun.opens) {
                    out = Error{"The pack was not imported: another project was opened while it was imported"};
                    return std::nullopt;
                }
                target = g.project_id;
            }
            // A recording keeps the open project: nothing is stored that it would not show.
            if (g.recording_target_slot) {
                out = Error{"A project cannot be imported while a recording runs"};
                return std::nullopt;
            }
            if (g.project_id == *target) {
                // Stored first, so that no later save of what it held writes over the rows
                // written below: every save queued is written before they are (a change
                // made since the wait above leaves one to wait for, rarely).
                g.save_session();
                if (!g.session_stored()) g.flush_disk_writes();
                if (!g.session_stored()) {
                    out = Error{"Project could not be saved"};
                    return std::nullopt;
                }
            }
            if (auto st = g.db.save_project(*target, session); !st.ok()) {
                out = Error{st.error().text()};
                return std::nullopt;
            }
            stored = true;
            return *target;
        },
        [&](AppState& g, std::optional<quibex_core::state::DetachedProject> project) {
            // Another project was opened while the import ran: that choice stands. The
            // imported project is stored, and opened by the operator when wanted.
            if (project && g.project_opens != begun.opens) {
                for (const auto& f : result.unplayable) g.missing_media.insert(f);
                result.summary.push_back("The pack went into the project " + debug_quoted(project->name) +
                                         ", which was not opened: another project was opened while it was imported");
                result.info = state_to_session_info(g);
                result.slot_count = project->session.buttons.size();
                result.playlist_count = project->session.playlists.size();
                out = std::move(result);
                return;
            }
            // The open project is stored before it closes, unless it is the one the import
            // has just written.
            if (project && g.project_id != project->id) g.save_session();
            if (!project || !g.adopt_project(std::move(*project))) {
                out = Error{"Project not found"};
                return;
            }
            // What is open now is what the file holds; queued after anything written before.
            g.save_session();
            for (const auto& f : result.unplayable) g.missing_media.insert(f);
            result.info = state_to_session_info(g);
            result.slot_count = g.buttons.size();
            result.playlist_count = g.playlists.size();
            out = std::move(result);
        });
    // Stored rows play the files, also when the project could not be opened: they stay.
    if (stored) imported.folder.keep();
    else if (created) delete_project_row(*h.lock(), *created);
    if (!out) return Error{"Project not found"};
    return std::move(*out);
}

void start_import_follow_up(const StateHandle& h, const Services& sv, const ImportedProject& imported) {
    auto mark = [h, files = imported.unplayable] {
        auto g = h.lock();
        for (const auto& f : files) g->missing_media.insert(f);
    };
    if (!sv.runner) return;
    StateHandle copy = h;
    Services s = sv;
    sv.runner->run([copy, s, mark] {
        scan_missing_durations(copy, s);
        refresh_media_presence(copy, s);
        mark();
    });
}

std::string pack_file_name(const std::string& project_name) {
    std::string name;
    for (const unsigned char c : project_name) name += c == '/' || c < 0x20 || c == 0x7f ? '-' : static_cast<char>(c);
    const auto first = name.find_first_not_of(" .");
    name = first == std::string::npos ? std::string() : name.substr(first);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (name.empty()) name = "Quibex Pack";
    return name + ".qpack";
}

std::string with_pack_extension(const std::string& path) {
    const fs::path p(path);
    if (!p.has_filename() || p.has_extension()) return path;
    return path + ".qpack";
}

Value to_json(const qp::PackExportReport& report) {
    Value lines = Value::array();
    for (const auto& line : report.lines()) lines.push_back(Value(line));
    Value v = Value::object();
    v.set("export_summary", std::move(lines));
    return v;
}

Outcome<qp::PackExportReport> export_quibex_pack(const StateHandle& h, const std::string& path) {
    const std::string destination = with_pack_extension(path);
    // Never over the database, the program's own files or media the show plays.
    if (auto refusal = save_target_refusal(h, destination)) return Error{*refusal};
    quibex_core::button::SessionData session;
    std::int64_t project = 0;
    {
        auto g = h.lock();
        session = g->build_session_data();
        project = g->project_id;
    }
    // The state holds only the newest audit entries: the pack carries the whole stored log.
    if (auto log = read_whole_audit_log(h, project)) session.playback_audit_log = std::move(*log);
    qp::PackConfig config;
    config.buttons = std::move(session.buttons);
    config.playlists = std::move(session.playlists);
    session.buttons.clear();
    session.playlists.clear();
    config.project = std::move(session);
    qp::PackExportReport report;
    try {
        // Asked again at the moment the file is put in place: a slot may have taken it meanwhile.
        report = qp::export_pack(config, destination, [&h, &destination] { return save_target_refusal(h, destination); });
    } catch (const std::exception& e) {
        return Error{e.what()};
    }
    for (const auto& line : report.lines()) std::fprintf(stderr, "[quibex] pack export: %s\n", line.c_str());
    return report;
}

std::optional<std::string> pick_quibex_pack_file(const Services& sv) {
    if (!sv.pick_open_file) return std::nullopt;
    try {
        auto pick = sv.pick_open_file;
        // A pack is known by its content: "All files" lets one with another name be chosen.
        return std::async(std::launch::async, [pick] {
                   return pick(kPackFilterName, std::vector<std::string>{"qpack", "tovmar", kAllFilesExtension});
               }).get();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Outcome<ImportedProject> import_quibex_pack(const StateHandle& h, const Services& sv, const std::string& path,
                                            bool into_new_project, std::atomic<std::uint8_t>& progress) {
    std::fprintf(stderr, "[quibex] Starting Quibex Pack import from %s\n", debug_quoted(path).c_str());
    fs::path target;
    ImportBegun begun;
    {
        auto g = h.lock();
        target = g->data_dir / "imported_audio";
        begun = import_begun(*g);
    }
    qp::ImportResult imported;
    try {
        imported = qp::import_pack_with_progress(path, target, progress);
    } catch (const std::exception& e) {
        return Error{e.what()};
    }
    std::string name = fs::path(path).stem().string();
    if (name.empty() || !qp::is_valid_utf8(name)) name = "Imported Pack";
    auto o = load_pack_config(h, name, std::move(imported), into_new_project, begun);
    if (auto* e = std::get_if<Error>(&o)) return *e;
    ImportedProject done = std::get<ImportedProject>(std::move(o));
    std::fprintf(stderr, "[quibex] Quibex Pack import complete into project '%s' (%zu buttons, %zu playlists)\n",
                 done.info.project_name.c_str(), done.slot_count, done.playlist_count);
    start_import_follow_up(h, sv, done);
    return done;
}

void register_pack_commands(Registry& r, const StateHandle& handle, const Services& services) {
    const StateHandle h = handle;
    const Services sv = services;
    auto add = [&r](const char* name, Kind kind, std::function<Result(const Value&)> f) {
        add_checked(r, name, kind, std::move(f));
    };
    // Headless the page's own picker gives the path; with a window the native save dialog asks.
    add("export_quibex_pack", Kind::LongJob, [h, sv](const Value& a) -> Result {
        std::optional<std::string> path = opt_path_arg(a, "path");
        if (!path && sv.pick_save_file) {
            auto pick = sv.pick_save_file;
            const std::string suggested = pack_file_name(h.lock()->project_name);
            path = std::async(std::launch::async, [pick, suggested] {
                       return pick(kPackFilterName, std::vector<std::string>{"qpack"}, suggested);
                   }).get();
        }
        if (!path) return Error{"cancelled"};
        auto o = export_quibex_pack(h, *path);
        if (auto* e = std::get_if<Error>(&o)) return *e;
        return to_json(std::get<qp::PackExportReport>(o));
    });
    add("pick_quibex_pack_file", Kind::Blocking, [sv](const Value&) -> Result {
        auto picked = pick_quibex_pack_file(sv);
        if (!picked) return Value();
        return Value(*picked);
    });
    add("import_quibex_pack", Kind::LongJob, [h, sv](const Value& a) -> Result {
        const std::string path = path_arg(a, "path");
        const std::string target = text_choice_arg(a, "target", {"current", "new"});
        std::atomic<std::uint8_t> progress{0};
        std::atomic<bool> running{true};
        // Progress reaches the page through the job events every 100 ms while the import runs.
        std::thread ticker([&] {
            while (running.load()) {
                if (sv.job_progress) sv.job_progress("pack_import", progress.load(std::memory_order_relaxed), 100);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        std::fprintf(stderr, "[quibex] App: starting Quibex Pack import for %s\n", path.c_str());
        auto o = import_quibex_pack(h, sv, path, target == "new", progress);
        running.store(false);
        ticker.join();
        // The page shows the answer; these lines tell the same on the program's own output.
        auto* e = std::get_if<Error>(&o);
        std::fprintf(stderr, "[quibex] App: import completed: %s\n", e ? "false" : "true");
        if (e) {
            std::fprintf(stderr, "[quibex] Import Quibex Pack failed: %s\n", e->text.c_str());
            return *e;
        }
        return to_json(std::get<ImportedProject>(o));
    });
}

}  // namespace velko_quibex::commands
