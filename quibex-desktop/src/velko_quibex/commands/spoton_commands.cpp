/*
 * Lets the page choose a SpotOn package, see a summary of it and import it as a new project. The
 * summary path turns the reader's index into counts and then into JSON without touching
 * application state. The import holds the state lock only for short steps: it notes the target
 * folder and current project, reads the package unlocked, then stops playback and passes the
 * result to load_pack_config. Exceptions from the reader come back as Error values.
 */
#include "velko_quibex/commands/spoton_commands.hpp"

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "velko_quibex/commands/arguments.hpp"
#include "velko_quibex/commands/info.hpp"
#include "velko_quibex/commands/pack_commands.hpp"

namespace velko_quibex::commands {

namespace fs = std::filesystem;
namespace qs = quibex_core::spoton;
using quibex_json::Value;
using namespace arguments;

// An entry with no stored audio bytes counts as linked; one with bytes counts as an audio file
// only if its path is an audio path. Entries with bytes and another kind of path are in neither
// count, so the two can add up to less than cart_count.
SpotonPkgSummary summarize(const qs::SpotonIndex& index) {
    SpotonPkgSummary s;
    std::uint32_t highest = 0;
    for (const auto& e : index.entries) {
        if (qs::looks_like_stop_all(e.title)) ++s.stop_all_count;
        if (e.loops) ++s.loop_enabled_count;
        if (e.audio_len != 0) {
            if (qs::is_audio_path(e.path)) {
                ++s.audio_file_count;
                s.audio_bytes += e.audio_len;
            }
        } else {
            ++s.linked_cart_count;
        }
        highest = std::max(highest, e.cart);
    }
    s.cart_count = index.entries.size();
    // Slots run from 0 to the highest cart number, gaps included: carts 0, 4 and 9 give cart_count
    // 3 but clip_slot_count 10. An empty index gives 1.
    s.clip_slot_count = std::size_t{highest} + 1;
    for (const auto& x : index.suspects) s.suspected_stop_alls.push_back({x.title, x.cart, x.peak_db, x.est_secs});
    s.package_bytes = index.file_size;
    return s;
}

Value to_json(const SpotonPkgSummary& s) {
    Value suspects = Value::array();
    for (const auto& x : s.suspected_stop_alls) {
        Value v = Value::object();
        v.set("title", x.title);
        v.set("cart_number", std::uint64_t{x.cart_number});
        v.set("level_db", x.level_db);
        v.set("duration_secs", x.duration_secs);
        suspects.push_back(std::move(v));
    }
    Value v = Value::object();
    v.set("suspected_stop_alls", std::move(suspects));
    v.set("cart_count", std::uint64_t{s.cart_count});
    v.set("audio_file_count", std::uint64_t{s.audio_file_count});
    v.set("linked_cart_count", std::uint64_t{s.linked_cart_count});
    v.set("stop_all_count", std::uint64_t{s.stop_all_count});
    v.set("loop_enabled_count", std::uint64_t{s.loop_enabled_count});
    v.set("audio_bytes", s.audio_bytes);
    v.set("clip_slot_count", std::uint64_t{s.clip_slot_count});
    v.set("package_bytes", s.package_bytes);
    return v;
}

// None stands for a missing picker, a dismissed dialog and a picker that threw alike. The picker
// runs on a thread of its own; get() waits for it and rethrows its exception here, where the catch
// turns it into none.
std::optional<std::string> pick_spoton_pkg_file(const Services& sv) {
    if (!sv.pick_open_file) return std::nullopt;
    try {
        auto pick = sv.pick_open_file;
        return std::async(std::launch::async, [pick] {
                   return pick(kSpotonFilterName, std::vector<std::string>{"pkg"});
               }).get();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Outcome<SpotonPkgSummary> index_spoton_pkg(const std::string& path) {
    try {
        return summarize(qs::index_pkg(path));
    } catch (const std::exception& e) {
        return Error{e.what()};
    }
}

Outcome<ImportedProject> import_spoton_pkg(const StateHandle& h, const Services& sv, const std::string& path,
                                           const qs::ImportOptions& options, std::atomic<std::uint8_t>& progress) {
    std::fprintf(stderr, "[quibex] Starting SpotOn Package import from %s\n", Value(path).dump().c_str());
    fs::path target;
    ImportBegun begun;
    {
        auto g = h.lock();
        target = g->data_dir / "imported_audio";
        // Taken before the long read, so that the later steps can tell whether another project was
        // opened meanwhile.
        begun = import_begun(*g);
    }
    std::string name = fs::path(path).stem().string();
    // The project is named after the file without its extension, "Friday.pkg" giving "Friday"; an
    // empty name or one that is not valid UTF-8 gets the fixed name.
    if (name.empty() || !quibex_core::pack::is_valid_utf8(name)) name = "Imported SpotOn Package";
    qs::ImportResult imported;
    try {
        // Runs without the state lock. A failure returns from here, before playback is stopped or
        // a project is made.
        imported = qs::import_pkg(path, target, options, progress);
    } catch (const std::exception& e) {
        return Error{e.what()};
    }
    {
        // The show stops for the package's project only: not when another project was opened
        // meanwhile, which stays open and playing.
        auto g = h.lock();
        if (g->project_opens == begun.opens) g->stop_all_with_source_impl(TriggerSource::Ui, "stop_all", false);
    }
    auto o = load_pack_config(h, name, std::move(imported), true, begun);
    if (auto* e = std::get_if<Error>(&o)) return *e;
    ImportedProject done = std::get<ImportedProject>(std::move(o));
    std::fprintf(stderr, "[quibex] SpotOn Package import complete into project '%s' (%zu buttons)\n",
                 done.info.project_name.c_str(), done.slot_count);
    start_import_follow_up(h, sv, done);
    return done;
}

void register_spoton_commands(Registry& r, const StateHandle& handle, const Services& services) {
    // The handlers capture these copies because they run after the reference parameters have gone.
    const StateHandle h = handle;
    const Services sv = services;
    auto add = [&r](const char* name, Kind kind, std::function<Result(const Value&)> f) {
        add_checked(r, name, kind, std::move(f));
    };
    add("pick_spoton_pkg_file", Kind::Blocking, [sv](const Value&) -> Result {
        auto picked = pick_spoton_pkg_file(sv);
        if (!picked) return Value();
        return Value(*picked);
    });
    add("index_spoton_pkg", Kind::Blocking, [](const Value& a) -> Result {
        auto o = index_spoton_pkg(path_arg(a, "path"));
        if (auto* e = std::get_if<Error>(&o)) return *e;
        return to_json(std::get<SpotonPkgSummary>(o));
    });
    add("import_spoton_pkg", Kind::LongJob, [h, sv](const Value& a) -> Result {
        const std::string path = path_arg(a, "path");
        qs::ImportOptions options;
        // The arguments are read before the ticker starts, so a failure to read them leaves no
        // thread to join.
        options.stop_all_carts = record_arg<std::vector<std::uint32_t>>(a, "stop_all_carts");
        options.import_colors = bool_arg(a, "import_colors");
        options.import_loops = bool_arg(a, "import_loops");
        options.import_in_out = bool_arg(a, "import_in_out");
        options.import_stop_all = bool_arg(a, "import_stop_all");
        options.apply_default_fade_out = bool_arg(a, "apply_default_fade_out");
        std::atomic<std::uint8_t> progress{0};
        std::atomic<bool> running{true};
        // Progress reaches the page through the job events every 100 ms while the import runs.
        std::thread ticker([&] {
            while (running.load()) {
                if (sv.job_progress) sv.job_progress("spoton_import", progress.load(std::memory_order_relaxed), 100);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        auto o = import_spoton_pkg(h, sv, path, options, progress);
        // Clearing the flag must come before the join, or the ticker would never end. The join
        // must come before the return, because the ticker uses progress and running by reference;
        // it may wait for one last sleep of 100 ms.
        running.store(false);
        ticker.join();
        if (auto* e = std::get_if<Error>(&o)) return *e;
        return to_json(std::get<ImportedProject>(o));
    });
}

}  // namespace velko_quibex::commands
