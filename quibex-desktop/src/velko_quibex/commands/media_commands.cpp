#include "velko_quibex/commands/media_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>

#include "quibex_core/database/app_database.hpp"
#include "quibex_core/import_conversion.hpp"
#include "quibex_core/json/writer.hpp"
#include "quibex_core/media_scan/scan.hpp"
#include "quibex_core/state/diagnostics.hpp"
#include "velko_quibex/commands/arguments.hpp"

namespace velko_quibex::commands {

namespace fs = std::filesystem;
namespace ms = quibex_core::media_scan;
namespace qs = quibex_core::state;
using quibex_core::json::Value;
using quibex_core::state::log_line;

namespace {

// Runs `f` on a thread of its own, as a job off the caller's thread; a job that throws gives
// its reason instead of a result.
template <class F>
auto run_blocking(F f) -> std::future<decltype(f())> {
    return std::async(std::launch::async, std::move(f));
}

std::string display_name_of(const std::string& source) {
    const fs::path p(source);
    const fs::path name = p.filename();
    if (name.empty() || name == "." || name == ".." || !quibex_core::json::is_valid_utf8(name.native())) {
        return "audio file";
    }
    return name.native();
}

// The state has one running conversion, so conversions take turns.
std::mutex& conversion_turn() {
    static std::mutex m;
    return m;
}

}  // namespace

Outcome<quibex_core::playback::PlayableAudio> check_playable(const std::string& path) {
    std::error_code ec;
    if (!fs::exists(fs::path(path), ec)) return Error{"Audio file not found: " + path};
    auto probe = quibex_core::playback::probe_playable(path);
    if (!probe) return Error{"Cannot load " + path + ": " + probe.error()};
    return probe.take();
}

void use_library_copy(const StateHandle& h, std::string& path, quibex_core::playback::PlayableAudio& audio) {
    const auto copy = copy_into_library(h, path);
    if (!copy || *copy == path) return;
    auto copied = check_playable(*copy);
    if (auto* e = std::get_if<Error>(&copied)) {
        log_line("[quibex] copy to media library failed: " + e->text);
        return;
    }
    path = *copy;
    audio = std::get<quibex_core::playback::PlayableAudio>(copied);
}

std::optional<std::string> copy_into_library(const StateHandle& h, const std::string& path) {
    std::string failure;
    try {
        auto job = run_blocking([h, path] {
            auto g = h.lock();
            return g->copy_to_media_library(path);
        });
        auto result = job.get();
        if (result) return result.take();
        failure = result.error();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    log_line("[quibex] copy to media library failed: " + failure);
    return std::nullopt;
}

ms::MediaScanReport scan_media_library(const StateHandle& h) {
    std::shared_ptr<const ms::MediaScanInputs> inputs;
    // The references are read from the file: what is queued for it is written first.
    quibex_core::state::wait_for_saves(h);
    {
        auto g = h.lock();
        inputs = ms::gather_scan_inputs(*g);
    }
    ms::MediaScanFsResult found;
    try {
        found = run_blocking([inputs] { return ms::scan_file_system(*inputs); }).get();
    } catch (const std::exception&) {
        found = ms::MediaScanFsResult{};
    }
    auto g = h.lock();
    return ms::build_scan_report(*g, *inputs, found);
}

Outcome<ms::ConsolidateResult> consolidate_duplicate_group(const StateHandle& h, const std::vector<std::string>& paths) {
    using R = quibex_core::audio_backend::Result<ms::ConsolidateResult>;
    try {
        // The lock is taken for the plan and the relink only; hashing, the copy and the moves
        // run without it, so the show never waits for the disk.
        auto r = run_blocking([h, paths]() -> R {
                     std::optional<ms::ConsolidationPlan> plan;
                     {
                         auto g = h.lock();
                         auto p = ms::plan_consolidation(*g, paths);
                         if (!p) return R::failure(p.error());
                         plan = p.take();
                     }
                     auto files = ms::prepare_consolidation(*plan);
                     if (!files) return R::failure(files.error());
                     std::optional<ms::ConsolidateResult> result;
                     // The relink rewrites slot rows in the file: a save queued before it
                     // (with the old paths) is written first.
                     quibex_core::state::wait_for_saves(h);
                     {
                         auto g = h.lock();
                         auto relinked = ms::relink_consolidation(*g, *plan, files.value());
                         if (!relinked) return relinked;
                         result = relinked.take();
                     }
                     ms::move_consolidated_leftovers(*plan, files.value(), *result);
                     return *result;
                 }).get();
        if (!r) return Error{r.error()};
        return r.take();
    } catch (const std::exception& e) {
        return Error{e.what()};
    }
}

std::pair<std::size_t, std::uint64_t> delete_orphaned_files(const StateHandle& h, const std::vector<std::string>& paths) {
    try {
        return run_blocking([h, paths] {
                   // Under the lock: what the latest scan listed, and which paths a project uses.
                   fs::path data_dir;
                   std::optional<ms::LatestScan> latest;
                   std::vector<bool> referenced(paths.size(), false);
                   // Which paths a project uses is read from the file: the saves queued
                   // before (a slot just given one of these files) are written first.
                   quibex_core::state::wait_for_saves(h);
                   {
                       auto g = h.lock();
                       data_dir = g->data_dir;
                       if (g->latest_media_scan && g->latest_media_scan->data_dir == data_dir)
                           latest = g->latest_media_scan;
                       for (std::size_t i = 0; i < paths.size(); ++i) {
                           const std::string text = quibex_core::database::lossy_utf8(fs::path(paths[i]).native());
                           referenced[i] = g->db.count_file_references(text) > 0;
                       }
                   }
                   std::pair<std::size_t, std::uint64_t> total{0, 0};
                   for (std::size_t i = 0; i < paths.size(); ++i) {
                       const std::string& text = paths[i];
                       const fs::path p(text);
                       // Resolved on disk, so "..", links and letter case cannot reach outside
                       // the media folders; the database beside them is never media.
                       switch (ms::check_deletable_media(p, data_dir)) {
                           case ms::DeleteCheck::Allowed: break;
                           case ms::DeleteCheck::OutsideDataFolder:
                               log_line("[quibex] Refused to delete outside app data dir: " + text);
                               continue;
                           case ms::DeleteCheck::OutsideMediaFolders:
                               log_line("[quibex] Refused to delete outside the media folders: " + text);
                               continue;
                           case ms::DeleteCheck::NotAudio:
                               log_line("[quibex] Refused to delete a file that is not audio: " + text);
                               continue;
                       }
                       if (!latest || !latest->lists_orphan(text)) {
                           log_line("[quibex] Refused to delete a file the latest media scan did not list as orphaned: " +
                                    text);
                           continue;
                       }
                       if (referenced[i]) {
                           log_line("[quibex] Refused to delete referenced media: " + text);
                           continue;
                       }
                       struct stat st {};
                       // The file itself, not what a link points at; never a folder.
                       if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
                       if (::unlink(p.c_str()) != 0) continue;
                       ++total.first;
                       total.second += static_cast<std::uint64_t>(st.st_size);
                   }
                   return total;
               })
            .get();
    } catch (const std::exception&) {
        return {0, 0};
    }
}

Outcome<std::string> convert_import_path(const std::string& source, const std::string& data_dir,
                                         const std::string& project_name,
                                         std::shared_ptr<std::atomic<std::uint8_t>> progress) {
    auto r = run_blocking([source, data_dir, project_name, progress] {
                 return quibex_core::import_conversion::convert_import(source, data_dir, project_name, *progress);
             }).get();
    if (!r) return Error{r.error()};
    return r.take();
}

std::function<void(const StateHandle&, std::size_t, std::string)> conversion_starter(Services services,
                                                                                     MessageDialog message) {
    return [sv = std::move(services), message = std::move(message)](const StateHandle& h, std::size_t slot,
                                                                    std::string source) {
        std::string data_dir, project_name;
        {
            auto g = h.lock();
            data_dir = g->data_dir.string();
            project_name = g->project_name;
        }
        auto task = [h, sv, message, slot, source, data_dir, project_name] {
            const std::string display = display_name_of(source);
            auto progress = std::make_shared<std::atomic<std::uint8_t>>(0);
            std::string to_load = source;
            std::optional<std::string> unplayable;
            std::optional<quibex_core::playback::Duration> measured;
            {
                std::lock_guard turn(conversion_turn());
                {
                    auto g = h.lock();
                    auto& pending = g->conversion_queue.pending;
                    // This task's own job, the oldest one for this slot and file.
                    auto it = std::find_if(pending.begin(), pending.end(), [&](const qs::ConversionJob& j) {
                        return j.slot == slot && j.source_path == source;
                    });
                    if (it == pending.end() && !pending.empty()) it = pending.begin();
                    if (it != pending.end()) {
                        qs::ConversionJob job = std::move(*it);
                        pending.erase(it);
                        job.status = 1;
                        g->conversion_queue.active = std::move(job);
                    }
                }
                std::optional<std::string> failure;
                try {
                    auto job = run_blocking([&] {
                        return quibex_core::import_conversion::convert_import(source, data_dir, project_name,
                                                                              *progress);
                    });
                    for (;;) {
                        {
                            auto g = h.lock();
                            if (g->conversion_queue.active) g->conversion_queue.active->progress = progress->load();
                        }
                        if (job.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) break;
                    }
                    auto r = job.get();
                    if (r) {
                        // The converted file goes into the slot only when it plays (a file of
                        // that name already there is taken as the result, whatever it holds).
                        if (auto probe = quibex_core::playback::probe_playable(r.value())) {
                            measured = probe.value().duration();
                            to_load = r.take();
                        } else {
                            failure = "Cannot load " + r.value() + ": " + probe.error();
                        }
                    } else {
                        failure = r.error();
                    }
                } catch (const std::exception& e) {
                    log_line(std::string("[quibex] Conversion task failed: ") + e.what());
                }
                // Without a converted file the original goes into the slot instead, only when it
                // can play there.
                if (to_load == source) {
                    if (auto probe = quibex_core::playback::probe_playable(source)) measured = probe.value().duration();
                    else unplayable = probe.error();
                }
                if (failure) {
                    log_line("[quibex] Failed to convert non-WAV import: " + *failure);
                    if (message) {
                        message("Import Conversion Failed",
                                "Could not convert the selected file to WAV.\n\n" + *failure +
                                    (unplayable ? "\n\nThe original file cannot be played either (" + *unplayable +
                                                      "), so the slot is left as it was."
                                                : "\n\nThe original file will be imported instead."));
                    }
                }
            }
            std::int64_t project_id = 0;
            {
                auto g = h.lock();
                qs::ConversionJob job;
                if (g->conversion_queue.active) {
                    job = std::move(*g->conversion_queue.active);
                    g->conversion_queue.active.reset();
                } else {
                    job.source_path = source;
                    job.slot = slot;
                    job.project_id = g->project_id;
                }
                job.message = "Converted " + display;
                job.output_path = to_load;
                job.status = 2;
                job.progress = 100;
                project_id = job.project_id;
                g->conversion_queue.history.push_back(std::move(job));
            }
            if (unplayable) {
                log_line("[quibex] Refused to load " + to_load + ": " + *unplayable);
                return;
            }
            auto load = [h, sv, slot, to_load, project_id, measured] {
                {
                    auto g = h.lock();
                    if (!g->load_job_result_into_button(project_id, slot, to_load, measured)) return;
                    g->save_session();
                }
                start_media_follow_up(h, sv);
            };
            if (sv.runner) {
                sv.runner->run(load);
            } else {
                load();
            }
        };
        if (sv.runner) {
            sv.runner->run(task);
        } else {
            std::thread(task).detach();
        }
    };
}

Value to_json(const ms::MediaScanReport& r) {
    Value groups = Value::array();
    for (const auto& g : r.duplicate_groups) {
        Value files = Value::array();
        for (const auto& f : g.files) {
            Value projects = Value::array();
            for (const auto& p : f.projects) projects.push_back(Value(p));
            Value file = Value::object();
            file.set("path", Value(f.path));
            file.set("projects", projects);
            files.push_back(file);
        }
        Value group = Value::object();
        group.set("hash", Value(g.hash));
        group.set("files", files);
        group.set("file_size", Value(g.file_size));
        group.set("wasted_bytes", Value(g.wasted_bytes));
        groups.push_back(group);
    }
    Value orphans = Value::array();
    for (const auto& o : r.orphaned_files) {
        Value file = Value::object();
        file.set("path", Value(o.path));
        file.set("size_bytes", Value(o.size_bytes));
        file.set("in_orphaned_folder", Value(o.in_orphaned_folder));
        orphans.push_back(file);
    }
    Value v = Value::object();
    v.set("duplicate_groups", groups);
    v.set("orphaned_files", orphans);
    v.set("referenced_count", Value(r.referenced_count));
    v.set("hashed_count", Value(r.hashed_count));
    v.set("duplicate_bytes", Value(r.duplicate_bytes));
    v.set("orphaned_bytes", Value(r.orphaned_bytes));
    return v;
}

Value to_json(const ms::ConsolidateResult& r) {
    Value v = Value::object();
    v.set("consolidated_path", Value(quibex_core::database::lossy_utf8(r.consolidated_path.native())));
    v.set("buttons_relinked", Value(r.buttons_relinked));
    v.set("tracks_relinked", Value(r.tracks_relinked));
    v.set("paths_relinked", Value(r.paths_relinked));
    v.set("moved_to_orphaned", Value(r.moved_to_orphaned));
    v.set("verified", Value(r.verified));
    return v;
}

void register_media_commands(Registry& r, const StateHandle& handle, const Services&) {
    const StateHandle h = handle;
    auto add = [&r](const char* name, std::function<Result(const Value&)> f) {
        arguments::add_checked(r, name, Kind::LongJob, std::move(f));
    };
    add("copy_into_library", [h](const Value& a) -> Result {
        auto path = copy_into_library(h, arguments::path_arg(a, "path"));
        return path ? Value(*path) : Value();
    });
    add("scan_media_library", [h](const Value&) -> Result { return to_json(scan_media_library(h)); });
    add("consolidate_duplicate_group", [h](const Value& a) -> Result {
        auto r = consolidate_duplicate_group(h, arguments::path_list_arg(a, "paths"));
        if (auto* e = std::get_if<Error>(&r)) return *e;
        return to_json(std::get<ms::ConsolidateResult>(r));
    });
    add("delete_orphaned_files", [h](const Value& a) -> Result {
        const auto [count, bytes] = delete_orphaned_files(h, arguments::path_list_arg(a, "paths"));
        Value v = Value::array();
        v.push_back(Value(static_cast<std::uint64_t>(count)));
        v.push_back(Value(bytes));
        return v;
    });
}

}  // namespace velko_quibex::commands
