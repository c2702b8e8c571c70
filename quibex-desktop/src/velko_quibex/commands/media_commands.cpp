/*
 * Carries out the media library's jobs: copying clips in, scanning for duplicates and orphans,
 * merging duplicates, moving orphans to the Trash, and converting imports. Jobs take the show's
 * lock for short steps that plan or record, and do the slow file work between them without it.
 * Removal accepts only files that the latest scan in the state lists as orphaned, so a scan has to
 * come first. Conversions go through one line: the task that finds it idle drains it, watches each
 * conversion on a limited pool of file threads, records the outcome in the history and then loads
 * the slot.
 */
#include "velko_quibex/commands/media_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "quibex_core/database/app_database.hpp"
#include "quibex_core/import_conversion.hpp"
#include "quibex_core/in_flight.hpp"
#include "quibex_core/recorder/paths.hpp"
#include "quibex_core/trash.hpp"
#include "quibex_json/writer.hpp"
#include "quibex_core/media_scan/references.hpp"
#include "quibex_core/media_scan/scan.hpp"
#include "quibex_core/state/diagnostics.hpp"
#include "velko_quibex/commands/arguments.hpp"

namespace velko_quibex::commands {

namespace fs = std::filesystem;
namespace ms = quibex_core::media_scan;
namespace qs = quibex_core::state;
namespace qif = quibex_core::in_flight;
using quibex_json::Value;
using quibex_core::state::log_line;

namespace {

// Runs `f` on a thread of its own, as a job off the caller's thread; a job that throws gives
// its reason instead of a result.
template <class F>
auto run_blocking(F f) -> std::future<decltype(f())> {
    // The async policy is named because the default one may defer the work to get(), on the
    // caller's own thread. An exception is kept in the future and rethrown by get(), where the
    // jobs below handle it.
    return std::async(std::launch::async, std::move(f));
}

// Gives a name fit for a message. A path ending in a slash, such as "/music/", has an empty file
// name, and a name that is not valid UTF-8 cannot be shown as text; both become "audio file".
std::string display_name_of(const std::string& source) {
    const fs::path p(source);
    const fs::path name = p.filename();
    if (name.empty() || name == "." || name == ".." || !quibex_json::is_valid_utf8(name.native())) {
        return "audio file";
    }
    return name.native();
}

}  // namespace

// Tells a missing file from one that cannot be decoded, so that the message names the right cause.
// With the error code passed in, a failed look at the file counts as missing instead of throwing.
Outcome<quibex_core::playback::PlayableAudio> check_playable(const std::string& path) {
    std::error_code ec;
    if (!fs::exists(fs::path(path), ec)) return Error{"Audio file not found: " + path};
    auto probe = quibex_core::playback::probe_playable(path);
    if (!probe) return Error{"Cannot load " + path + ": " + probe.error()};
    return probe.take();
}

// Both path and audio are read and replaced for the caller. They change together at the very end,
// once the copy has proved playable, so an error leaves the caller with a matching pair for the
// original file.
Done use_library_copy(const StateHandle& h, std::string& path, quibex_core::playback::PlayableAudio& audio) {
    auto copy = try_copy_into_library(h, path);
    if (auto* e = std::get_if<Error>(&copy)) return *e;
    const std::string& copied_path = std::get<std::string>(copy);
    // The same path back means that there is no new file, so what the caller already probed still
    // describes it.
    if (copied_path == path) return std::nullopt;
    auto copied = check_playable(copied_path);
    if (auto* e = std::get_if<Error>(&copied)) {
        log_line("[quibex] copy to media library failed: " + e->text);
        return Error{"Could not copy into the media library: " + e->text};
    }
    path = copied_path;
    audio = std::get<quibex_core::playback::PlayableAudio>(copied);
    return std::nullopt;
}

// Folds both ways of failing, an error result and an exception, into one logged message, so
// callers have a single case to handle.
Outcome<std::string> try_copy_into_library(const StateHandle& h, const std::string& path) {
    std::string failure;
    try {
        // The show's lock is taken only for the library folder and the hash cache.
        auto result = qs::copy_to_media_library(h, path);
        if (result) return result.take();
        failure = result.error();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    log_line("[quibex] copy to media library failed: " + failure);
    return Error{"Could not copy into the media library: " + failure};
}

// For callers that can go on without a copy: the reason is dropped here because
// try_copy_into_library has already logged it.
std::optional<std::string> copy_into_library(const StateHandle& h, const std::string& path) {
    auto r = try_copy_into_library(h, path);
    if (auto* done = std::get_if<std::string>(&r)) return std::move(*done);
    return std::nullopt;
}

// Works in three steps: gather the inputs under the lock, walk the disk on another thread without
// it, then build the report under the lock again. The inputs are shared and constant, so the walk
// and the report work from the same snapshot although the show may change in between.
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
        // A walk that throws counts as having found nothing; the report is still built, from an
        // empty result.
        found = ms::MediaScanFsResult{};
    }
    auto g = h.lock();
    return ms::build_scan_report(*g, *inputs, found);
}

// Plans, prepares the kept file, relinks and then moves the leftovers, in that order. An expected
// failure travels back as a value, and an exception is rethrown by get() and turned into an Error
// below.
Outcome<ms::ConsolidateResult> consolidate_duplicate_group(const StateHandle& h, const std::vector<std::string>& paths) {
    using R = quibex_core::audio_backend::Result<ms::ConsolidateResult>;
    try {
        // The lock is taken for the plan and the relink only; hashing, the copy and the moves
        // run without it, so the show never waits for the disk.
        auto r = run_blocking([h, paths]() -> R {
                     // Held outside the locked block because the plan made under the lock is used
                     // after its release, by the file work and by the relink.
                     std::optional<ms::ConsolidationPlan> plan;
                     {
                         auto g = h.lock();
                         auto p = ms::plan_consolidation(*g, paths);
                         if (!p) return R::failure(p.error());
                         plan = p.take();
                     }
                     // A failure here returns before any relink, so slots and tracks still name
                     // the files they named before.
                     auto files = ms::prepare_consolidation(*plan);
                     if (!files) return R::failure(files.error());
                     std::optional<ms::ConsolidateResult> result;
                     // The relink rewrites slot rows in the file: a save queued before it
                     // (with the old paths) is written first.
                     quibex_core::state::wait_for_saves(h);
                     {
                         auto g = h.lock();
                         auto relinked = ms::relink_consolidation(*g, *plan, files.value());
                         // Returning here also skips the move of the leftovers, which must stay
                         // while the old paths may still be in use.
                         if (!relinked) return relinked;
                         result = relinked.take();
                     }
                     // A leftover moves only while nothing refers to it any more.
                     if (const auto in_use = ms::settled_references(h))
                         ms::move_consolidated_leftovers(*plan, files.value(), *in_use, *result);
                     else
                         log_line("[quibex] Leftover copies kept in place: the media references cannot be read");
                     return *result;
                 }).get();
        if (!r) return Error{r.error()};
        return r.take();
    } catch (const std::exception& e) {
        return Error{e.what()};
    }
}

// Sifts the paths in two passes. The first checks place, type, scan listing and work in flight;
// the second asks what the projects refer to and looks at the file itself just before moving it. A
// path that is turned away is listed with its reason, and the remaining paths still get their
// turn.
OrphanRemoval delete_orphaned_files(const StateHandle& h, const std::vector<std::string>& paths) {
    try {
        return run_blocking([h, paths] {
                   OrphanRemoval out;
                   // The log line ends with the path, so the text passed as line has to end in a
                   // separator; why is the shorter reason handed back to the caller.
                   auto refuse = [&out](const std::string& text, const std::string& line, const std::string& why) {
                       log_line(line + text);
                       out.refused.emplace_back(text, why);
                   };
                   fs::path data_dir, database;
                   std::optional<ms::LatestScan> latest;
                   {
                       auto g = h.lock();
                       data_dir = g->data_dir;
                       database = g->db.connection().filename();
                       // A scan of another data folder says nothing about this one. Without a
                       // matching scan latest stays empty, and the list check below refuses each
                       // path that reaches it. The scan is copied so that it can be read after the
                       // lock is released.
                       if (g->latest_media_scan && g->latest_media_scan->data_dir == data_dir)
                           latest = g->latest_media_scan;
                   }
                   // Another installation's media: nothing of it is this library's to remove.
                   if (auto foreign = ms::foreign_owner_refusal(data_dir, database)) {
                       // Ownership concerns the whole folder, so one answer refuses the entire
                       // request before a single path is looked at.
                       for (const std::string& text : paths) refuse(text, "[quibex] Refused to delete: " + *foreign + ": ", *foreign);
                       return out;
                   }
                   // Collected first so that the projects' references, which are costlier to
                   // gather, are read once for the whole batch and not at all when nothing is left
                   // to move.
                   std::vector<std::string> candidates;
                   for (const std::string& text : paths) {
                       // Resolved on disk, so "..", links and letter case cannot reach outside
                       // the media folders; the database beside them is never media.
                       switch (ms::check_deletable_media(fs::path(text), data_dir)) {
                           // This break leaves the switch alone and goes on to the checks below
                           // it, while the continue in the other cases moves to the next path.
                           case ms::DeleteCheck::Allowed: break;
                           case ms::DeleteCheck::OutsideDataFolder:
                               refuse(text, "[quibex] Refused to delete outside app data dir: ", "it is outside the data folder");
                               continue;
                           case ms::DeleteCheck::OutsideMediaFolders:
                               refuse(text, "[quibex] Refused to delete outside the media folders: ",
                                      "it is not in one of the program's media folders");
                               continue;
                           case ms::DeleteCheck::NotAudio:
                               refuse(text, "[quibex] Refused to delete a file that is not audio: ", "it is not an audio file");
                               continue;
                       }
                       // A file that appeared after the scan is refused as well, since no scan has
                       // yet judged it unused.
                       if (!latest || !latest->lists_orphan(text)) {
                           refuse(text, "[quibex] Refused to delete a file the latest media scan did not list as orphaned: ",
                                  "the latest media scan did not list it as orphaned");
                           continue;
                       }
                       // conversion_starter keeps a hold on its output folder for this check: a
                       // converted file is not yet in a slot and would otherwise look unused.
                       if (qif::is_in_flight(text)) {
                           refuse(text, "[quibex] Refused to delete a file the program is still writing: ",
                                  "the program is still writing it");
                           continue;
                       }
                       candidates.push_back(text);
                   }
                   if (candidates.empty()) return out;
                   // What the projects refer to at this moment, whatever the spelling: a slot just
                   // given one of these files keeps it.
                   const auto in_use = ms::settled_references(h);
                   // Unreadable references are not the same as no references: a file in use could
                   // not be told from an orphan, so all candidates stay.
                   if (!in_use) {
                       for (const std::string& text : candidates)
                           refuse(text, "[quibex] Refused to delete media: the projects' media references cannot be read: ",
                                  "the projects' media references cannot be read");
                       return out;
                   }
                   // Entries a clean-up killed before its moves left in the Trash, for files
                   // still in the data folder, go first.
                   if (const auto stale = quibex_core::trash::remove_stale_infos(data_dir))
                       std::cerr << "[quibex] Removed " << stale
                                 << " Trash info file(s) left by an interrupted clean-up for files still in place\n";
                   for (const std::string& text : candidates) {
                       const fs::path p(text);
                       // The scan may be old by now. A file listed as orphaned then and put into a
                       // slot since is caught here.
                       if (in_use->refers_to(p)) {
                           refuse(text, "[quibex] Refused to delete referenced media: ", "a slot, track or stem uses it");
                           continue;
                       }
                       struct stat st {};
                       // The file itself, not what a link points at; never a folder.
                       if (::lstat(p.c_str(), &st) != 0) {
                           // The file may have gone since the first pass; the remaining candidates
                           // are still handled.
                           refuse(text, "[quibex] Could not delete: ", "it is no longer there");
                           continue;
                       }
                       if (S_ISDIR(st.st_mode)) {
                           refuse(text, "[quibex] Refused to delete a folder: ", "it is a folder");
                           continue;
                       }
                       // At the moment of the move: a file the program began writing since, or a
                       // path that now leads out of the media folders, stays.
                       auto moved = quibex_core::trash::move_to_trash(p, [&]() -> std::optional<std::string> {
                           // The file checks of the first pass are repeated inside the move
                           // because time has passed since: other candidates were moved and the
                           // references were read. Returning a reason stops this move, and nullopt
                           // lets it go ahead.
                           if (qif::is_in_flight(p)) return "the program is still writing it";
                           if (ms::check_deletable_media(p, data_dir) != ms::DeleteCheck::Allowed)
                               return "it is no longer in one of the program's media folders";
                           return std::nullopt;
                       });
                       if (!moved) {
                           refuse(text, "[quibex] Could not move to the Trash: ", moved.error);
                           continue;
                       }
                       ++out.moved;
                       // The size comes from the look taken before the move, as the path no longer
                       // leads to the file afterwards. For a symbolic link it is the size of the
                       // link itself, not of its target.
                       out.bytes += static_cast<std::uint64_t>(st.st_size);
                   }
                   return out;
               })
            .get();
    } catch (const std::exception& e) {
        OrphanRemoval out;
        // The reason for the failure is given for each requested path, so the caller gets the
        // usual form of answer and no exception.
        for (const std::string& text : paths) out.refused.emplace_back(text, e.what());
        return out;
    }
}

// Blocks the calling thread until the conversion ends; progress can be read meanwhile through the
// shared counter, which must not be null. An exception from the conversion passes on to the
// caller, unlike in the scan and the removal above.
Outcome<std::string> convert_import_path(const std::string& source, const std::string& data_dir,
                                         const std::string& project_name,
                                         std::shared_ptr<std::atomic<std::uint8_t>> progress) {
    auto r = run_blocking([source, data_dir, project_name, progress] {
                 return quibex_core::import_conversion::convert_import(source, data_dir, project_name, *progress);
             }).get();
    if (!r) return Error{r.error()};
    return r.take();
}

namespace {

// Threads that read and write the conversion queue's files: at most `max` exist at once,
// counting those left behind on a file that stopped answering, so that a stalled drive costs
// a few threads, never one per job.
class FileThreads : public std::enable_shared_from_this<FileThreads> {
public:
    explicit FileThreads(std::size_t max) : max_(max) {}
    // Starts `work` on a thread of its own; false while every thread is taken.
    bool try_start(std::function<void()> work) {
        {
            // The place is counted under the lock before the thread exists, so two callers cannot
            // both take the last one.
            std::lock_guard l(m_);
            if (busy_ >= max_) return false;
            ++busy_;
        }
        // The thread is detached, so it holds a reference to this object: the mutex and the count
        // must still be there when a long stalled read finally ends. This needs an object owned by
        // a shared_ptr. The work must let no exception out, since one leaving a thread ends the
        // program.
        std::thread([self = shared_from_this(), work = std::move(work)] {
            work();
            std::lock_guard l(self->m_);
            --self->busy_;
        }).detach();
        return true;
    }

private:
    // Guards busy_, which callers raise and finishing threads lower.
    std::mutex m_;
    std::size_t busy_ = 0;
    const std::size_t max_;
};

// Conversions run one at a time, so with 4 threads three can be stuck on dead files and the next
// conversion still gets the last one. With all four stuck, a job waits for a free thread up to the
// stall limit.
constexpr std::size_t kConversionFileThreads = 4;

// One conversion as its file thread leaves it for the queue, which may have given up on it.
struct ConversionRun {
    // Both counters are atomic because the file thread writes them while the watching loop reads
    // them without taking m.
    std::atomic<std::uint8_t> progress{0};
    std::atomic<std::uint64_t> activity{0};
    // Guards done and the results below it.
    std::mutex m;
    std::condition_variable cv;
    // Set in the same locked step as the results, so a reader that sees it true under m sees all
    // of them.
    bool done = false;
    std::optional<std::string> converted;  // the WAV file's path
    std::optional<std::string> failure;
    std::optional<std::string> unplayable;  // why the original cannot play either
    std::optional<quibex_core::playback::Duration> measured;  // the length of what plays
};

// What a conversion needs, copied when it is queued: switching project while it waits does not
// change the folder or the project name it is converted for.
struct QueuedConversion {
    std::size_t slot = 0;
    std::string source, data_dir, project_name;
};

// The queue's order: conversions run one after another; the first task to find the queue idle
// works through it, so that no thread waits for its turn.
struct ConversionLine {
    // Guards waiting and draining together. Judging the queue empty and giving up the drain must
    // be one step, or a job added in between would be left with no task to run it.
    std::mutex m;
    std::deque<QueuedConversion> waiting;
    bool draining = false;
};

}  // namespace

// Builds the function that queues one import. Calls to the returned function, and to copies of it,
// share one line and one set of file threads; calling conversion_starter again makes a separate
// pair, whose conversions may run beside the first.
std::function<void(const StateHandle&, std::size_t, std::string)> conversion_starter(Services services,
                                                                                     MessageDialog message,
                                                                                     ConversionOptions options) {
    // Callers may supply their own converter; it has to move progress or activity while it works,
    // or the stall limit will give it up.
    if (!options.convert) {
        options.convert = [](const std::string& source, const std::string& data_dir, const std::string& project_name,
                             std::atomic<std::uint8_t>& progress, std::atomic<std::uint64_t>* activity) {
            return quibex_core::import_conversion::convert_import(source, data_dir, project_name, progress, activity);
        };
    }
    auto threads = std::make_shared<FileThreads>(kConversionFileThreads);
    auto line = std::make_shared<ConversionLine>();

    // One conversion: watched while it runs on a file thread, given up when it moves no further
    // for the stall limit (its thread is left to end by itself), then recorded and loaded.
    auto convert_one = [sv = services, message, options, threads](const StateHandle& h, const QueuedConversion& q) {
        const std::string display = display_name_of(q.source);
        const std::string& source = q.source;
        {
            // Moves the job from pending to active, so that the state shows one running conversion
            // and the rest waiting.
            auto g = h.lock();
            auto& pending = g->conversion_queue.pending;
            // This task's own job, the oldest one for this slot and file.
            auto it = std::find_if(pending.begin(), pending.end(), [&](const qs::ConversionJob& j) {
                return j.slot == q.slot && j.source_path == source;
            });
            // Without an exact match the oldest pending job stands in. With nothing pending the
            // conversion still runs, and a history entry is made for it at the end when no job is
            // active.
            if (it == pending.end() && !pending.empty()) it = pending.begin();
            if (it != pending.end()) {
                // Taken out before the erase, which makes the iterator invalid.
                qs::ConversionJob job = std::move(*it);
                pending.erase(it);
                job.status = 1;
                g->conversion_queue.active = std::move(job);
            }
        }
        // Shared with the file thread, because a conversion that has been given up may still write
        // its results here after this function has returned.
        auto run = std::make_shared<ConversionRun>();
        // The conversion's output folder is work in flight from the first byte written until its
        // file is in the slot (or the job gave up), also while a stalled thread still writes.
        fs::path out_folder = fs::path(q.data_dir) / "converted_audio";
        if (!q.project_name.empty()) out_folder /= quibex_core::recorder::project_folder_name(q.project_name);
        const quibex_core::in_flight::Hold hold(out_folder);
        // Captures by value for the same reason: a stalled thread outlives this call, so it needs
        // its own q, converter and hold. Results are gathered in locals and handed over together
        // at the end.
        auto work = [run, convert = options.convert, q, hold] {
            std::optional<std::string> converted, failure, unplayable;
            std::optional<quibex_core::playback::Duration> measured;
            try {
                auto r = convert(q.source, q.data_dir, q.project_name, run->progress, &run->activity);
                if (r) {
                    // The converted file goes into the slot only when it plays (a file of that
                    // name already there is taken as the result, whatever it holds).
                    if (auto probe = quibex_core::playback::probe_playable(r.value())) {
                        // The length measured by this probe travels with the result, so the load
                        // step can be given it.
                        measured = probe.value().duration();
                        converted = r.take();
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
            if (!converted) {
                // The length is now that of the original, since that is the file that will be
                // loaded.
                if (auto probe = quibex_core::playback::probe_playable(q.source)) measured = probe.value().duration();
                else unplayable = probe.error();
            }
            std::lock_guard l(run->m);
            run->converted = std::move(converted);
            run->failure = std::move(failure);
            run->unplayable = std::move(unplayable);
            run->measured = measured;
            run->done = true;
            run->cv.notify_all();
        };
        bool started = false, stalled = false;
        // Starts at a value the first reading will not equal, so the first round counts as
        // movement and restarts the stall clock.
        std::uint64_t seen = ~std::uint64_t{0};
        auto moved_at = std::chrono::steady_clock::now();
        // Each round lasts about 100 ms: get a thread if there is none yet, wait for the end, pass
        // the progress on to the state, then check for a stall.
        for (;;) {
            // A refused start is tried again in the next round. Both counters stay at zero
            // meanwhile, so waiting for a thread counts towards the stall limit too.
            if (!started) started = threads->try_start(work);
            if (started) {
                std::unique_lock l(run->m);
                // The wait releases the mutex so that the file thread can publish, and the
                // predicate also catches a run that finished before the wait began. Only this exit
                // leads to the results being read.
                if (run->cv.wait_for(l, std::chrono::milliseconds(100), [&] { return run->done; })) break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            const std::uint8_t progress = run->progress.load();
            {
                auto g = h.lock();
                if (g->conversion_queue.active) g->conversion_queue.active->progress = progress;
            }
            // Packs both counters into one number, with progress in the low 8 bits: activity 3 and
            // progress 40 give 3 * 256 + 40 = 808. A change in either one counts as movement, so a
            // long file whose progress stays at 40 is kept alive by its activity.
            const std::uint64_t now_seen = (run->activity.load() << 8) | progress;
            const auto now = std::chrono::steady_clock::now();
            if (now_seen != seen) {
                seen = now_seen;
                moved_at = now;
            } else if (now - moved_at >= options.stall_limit) {
                // The file thread is not stopped; it keeps its place in FileThreads until its work
                // returns.
                stalled = true;
                break;
            }
        }
        std::string to_load = source;
        std::optional<std::string> failure, unplayable;
        std::optional<quibex_core::playback::Duration> measured;
        if (stalled) {
            // Its file stopped answering: nothing is loaded, and the next conversion goes ahead.
            const auto ms = options.stall_limit.count();
            // Whole seconds are shown as seconds and the rest exactly: 30000 gives "30 s", 1500
            // gives "1500 ms".
            const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
            failure = "the conversion made no progress for " + limit + " (" +
                      (started ? "its file stopped answering" : "every file thread is held by a stalled file") + ")";
            // Setting this also makes the code below return before anything is loaded into the
            // slot.
            unplayable = "its file did not answer";
        } else {
            std::lock_guard l(run->m);
            // Without a converted file to_load stays the original, which is loaded unless
            // unplayable is set.
            if (run->converted) to_load = *run->converted;
            failure = run->failure;
            unplayable = run->unplayable;
            measured = run->measured;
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
        // Kept past the locked block for the load step, which hands the result over under the
        // project the job belongs to, not whichever is open by then.
        std::int64_t project_id = 0;
        {
            auto g = h.lock();
            qs::ConversionJob job;
            if (g->conversion_queue.active) {
                job = std::move(*g->conversion_queue.active);
                g->conversion_queue.active.reset();
            } else {
                // No job was active, so the entry is filled from the queued data and the project
                // open now.
                job.source_path = source;
                job.slot = q.slot;
                job.project_id = g->project_id;
            }
            job.message = "Converted " + display;
            job.output_path = to_load;
            job.error = failure;
            // History entries close with status 2 and progress 100 whether the conversion worked
            // or not; error is what marks a failed one.
            job.status = 2;
            job.progress = 100;
            project_id = job.project_id;
            g->conversion_queue.history.push_back(std::move(job));
        }
        // Checked after the history entry is written, so a refused file still leaves a record
        // although the slot is untouched.
        if (unplayable) {
            log_line("[quibex] Refused to load " + to_load + ": " + *unplayable);
            return;
        }
        // Readies the file and the defaults without holding the lock, then fills the slot in one
        // locked step. The defaults are prepared before the load, while the slot still shows what
        // it held. The captured hold keeps the output folder marked as in flight until this step
        // is over.
        auto load = [h, sv, slot = q.slot, to_load, project_id, measured, hold] {
            const qs::IncomingFile file = qs::ready_incoming_file(h, to_load, measured);
            // The converted file is a new clip when the slot held none.
            const auto defaults = qs::prepare_new_clip_defaults(h, slot, file.path);
            {
                auto g = h.lock();
                // A refused result ends the step here: no defaults are applied, nothing is saved
                // and no follow-up starts.
                if (!g->load_job_result_into_button(project_id, slot, file)) return;
                g->apply_new_clip_defaults(slot, defaults);
                g->save_session();
            }
            start_media_follow_up(h, sv);
        };
        // With a runner the load is a task of its own, so the next conversion need not wait for
        // it; without one it runs here, before the queue goes on.
        if (sv.runner) {
            sv.runner->run(load);
        } else {
            load();
        }
    };

    return [sv = std::move(services), line, convert_one](const StateHandle& h, std::size_t slot, std::string source) {
        QueuedConversion q;
        q.slot = slot;
        q.source = std::move(source);
        {
            auto g = h.lock();
            // Read under the show's lock, which is released before the line's own lock is taken,
            // so the two are not held together here.
            q.data_dir = g->data_dir.string();
            q.project_name = g->project_name;
        }
        {
            std::lock_guard l(line->m);
            line->waiting.push_back(std::move(q));
            if (line->draining) return;  // the task working through the queue takes it
            line->draining = true;
        }
        auto drain = [h, line, convert_one] {
            for (;;) {
                QueuedConversion next;
                {
                    std::lock_guard l(line->m);
                    // The check and the clearing of draining share the lock used for adding a job,
                    // so a new job is either found here or sees draining false and starts a new
                    // drain.
                    if (line->waiting.empty()) {
                        line->draining = false;
                        return;
                    }
                    next = std::move(line->waiting.front());
                    line->waiting.pop_front();
                }
                try {
                    // Runs without the line's lock, so further imports can be queued during a long
                    // conversion.
                    convert_one(h, next);
                } catch (const std::exception& e) {
                    // One failed job is logged and the loop goes on; otherwise the exception would
                    // leave the drain with draining still set, and later jobs would wait for good.
                    log_line(std::string("[quibex] Conversion task failed: ") + e.what());
                }
            }
        };
        if (sv.runner) {
            sv.runner->run(drain);
        } else {
            // The closure owns copies of the handle, the line and the converter, so the detached
            // thread does not depend on this call's locals.
            std::thread(drain).detach();
        }
    };
}

// Builds the tree from the inside out, projects into files and files into groups, and adds each
// child once it is filled.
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
    // Null when no orphans were withheld, so the page can tell that from a reason given as text.
    v.set("orphans_withheld", r.orphans_withheld ? Value(*r.orphans_withheld) : Value());
    v.set("recovery_lost_rows", Value(r.recovery_lost_rows));
    return v;
}

Value to_json(const ms::ConsolidateResult& r) {
    Value v = Value::object();
    // A path on disk may hold bytes that are not valid UTF-8, which JSON text cannot carry, so it
    // is converted for display.
    v.set("consolidated_path", Value(quibex_core::database::lossy_utf8(r.consolidated_path.native())));
    v.set("buttons_relinked", Value(r.buttons_relinked));
    v.set("tracks_relinked", Value(r.tracks_relinked));
    v.set("paths_relinked", Value(r.paths_relinked));
    v.set("moved_to_orphaned", Value(r.moved_to_orphaned));
    v.set("verified", Value(r.verified));
    return v;
}

void register_media_commands(Registry& r, const StateHandle& handle, const Services&) {
    // Copied into each handler, since the handlers stay in the registry after this function
    // returns.
    const StateHandle h = handle;
    auto add = [&r](const char* name, std::function<Result(const Value&)> f) {
        // Commands added here are registered as long jobs, because they wait for disk work.
        arguments::add_checked(r, name, Kind::LongJob, std::move(f));
    };
    add("copy_into_library", [h](const Value& a) -> Result {
        auto r = try_copy_into_library(h, arguments::path_arg(a, "path"));
        if (auto* e = std::get_if<Error>(&r)) return *e;
        return Value(std::get<std::string>(r));
    });
    add("scan_media_library", [h](const Value&) -> Result { return to_json(scan_media_library(h)); });
    add("consolidate_duplicate_group", [h](const Value& a) -> Result {
        auto r = consolidate_duplicate_group(h, arguments::path_list_arg(a, "paths"));
        if (auto* e = std::get_if<Error>(&r)) return *e;
        return to_json(std::get<ms::ConsolidateResult>(r));
    });
    add("delete_orphaned_files", [h](const Value& a) -> Result {
        // There is no error branch: even when every path is refused the command succeeds, and the
        // page reads the reasons from the refused list.
        const OrphanRemoval r = delete_orphaned_files(h, arguments::path_list_arg(a, "paths"));
        Value refused = Value::array();
        for (const auto& [path, reason] : r.refused) {
            Value item = Value::object();
            item.set("path", Value(path));
            item.set("reason", Value(reason));
            refused.push_back(std::move(item));
        }
        Value v = Value::object();
        v.set("moved_to_trash", Value(static_cast<std::uint64_t>(r.moved)));
        v.set("bytes", Value(r.bytes));
        v.set("refused", std::move(refused));
        return v;
    });
}

}  // namespace velko_quibex::commands
