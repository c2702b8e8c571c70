// Stem separation in the command layer. The state lock is held only to copy a job's inputs
// and to record its outcome; reading, resampling, the model download and inference all run
// with it released, and the stem files' lengths are probed before it is taken again.
#include "velko_quibex/commands/stems_commands.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "quibex_json/codec.hpp"
#include "stem_splitter_core/core/engine.hpp"
#include "stem_splitter_core/io/progress.hpp"
#include "stem_splitter_core/model/model_manager.hpp"
#include "velko_quibex/commands/arguments.hpp"
#include "velko_quibex/commands/media_commands.hpp"

namespace velko_quibex::commands {

namespace qs = quibex_core::state;
namespace vr = quibex_core::vocal_removal;
namespace ssc = stem_splitter_core;
namespace fs = std::filesystem;
using quibex_json::Value;

namespace {

void line(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

// The running job's progress text: written by the library's progress callback and copied
// into the job by the relay. Its lock is held only to copy the text, never while the state's
// lock is waited for, so the callback waits at most for a copy and no update is lost (an
// update dropped because the relay was busy could be the last one of a split).
struct ProgressText {
    std::mutex m;
    std::string text;
};

// Guards only the pointer below, which says which job's text the library callback writes to. Null
// means no split is running and events are dropped. The callback takes this lock first and the
// text's own lock second; code that needs both must keep that order.
std::mutex g_current_mutex;
std::shared_ptr<ProgressText> g_current_progress;

// The previous text is moved into a local declared outside the locked block, so if this was its
// last owner it is destroyed after the lock is released.
void set_current_split_progress(std::shared_ptr<ProgressText> p) {
    std::shared_ptr<ProgressText> old;
    {
        std::lock_guard<std::mutex> lk(g_current_mutex);
        old = std::move(g_current_progress);
        g_current_progress = std::move(p);
    }
}

// The callback is registered once per process and finds the current job through g_current_progress
// at each event, so a new job only has to swap the pointer. The text is formatted before either
// lock is taken, which keeps the locked part down to an assignment.
void ensure_stem_splitter_progress_callback() {
    static std::once_flag once;
    std::call_once(once, [] {
        ssc::io::set_split_progress_callback([](const ssc::io::SplitProgress& event) {
            const std::string text = ssc::io::progress_text(event);
            std::lock_guard<std::mutex> lk(g_current_mutex);
            if (!g_current_progress) return;
            std::lock_guard<std::mutex> t(g_current_progress->m);
            g_current_progress->text = text;
        });
    });
}

// Copies the progress text into the active job every tick until stopped. The text's lock is
// let go before the state's is taken.
class ProgressRelay {
public:
    ProgressRelay(StateHandle h, std::shared_ptr<ProgressText> text, std::chrono::milliseconds tick)
        : thread_([this, h, text, tick] { run(h, text, tick); }) {}
    // Setting the flag under m_ means the relay either sees it when it tests the predicate or is
    // already waiting and gets the notification. The join guarantees that the thread is done with
    // the members and the job once the destructor returns.
    ~ProgressRelay() {
        {
            std::lock_guard<std::mutex> lk(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    void run(const StateHandle& h, const std::shared_ptr<ProgressText>& text, std::chrono::milliseconds tick) {
        for (;;) {
            std::string copy;
            {
                std::lock_guard<std::mutex> t(text->m);
                copy = text->text;
            }
            const std::uint8_t pct = progress_percent_of(copy);
            {
                auto g = h.lock();
                // The active job may have been cleared between two ticks, in which case there is
                // nothing to update.
                if (g->ai_queue.active) {
                    g->ai_queue.active->message = copy;
                    g->ai_queue.active->progress = pct;
                }
            }
            std::unique_lock<std::mutex> lk(m_);
            // Waits for one tick but wakes at once when stopped, so ending a job does not cost a
            // full relay period.
            if (cv_.wait_for(lk, tick, [this] { return stop_; })) return;
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    // Must stay the last member: members are built in declaration order, and the thread starts
    // using the mutex, the condition variable and the flag as soon as it is constructed.
    std::thread thread_;
};

// The day in the machine's local time zone, taken from the state's clock when one is set and from
// the system otherwise. The clock counts milliseconds, hence the division by 1000.
std::string local_date(const AppState& s) {
    const std::time_t t = s.clock ? static_cast<std::time_t>(s.clock->unix_ms() / 1000) : std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Drops the oldest entries first, so the history stays in finishing order and holds at most
// kHistoryLimit jobs after the push.
void push_history(qs::AiQueue& q, qs::AiJob job) {
    while (q.history.size() >= qs::AiQueue::kHistoryLimit) q.history.erase(q.history.begin());
    q.history.push_back(std::move(job));
}

// A slot a stem may go into: an empty clip slot (no file, no playlist, no action such as Stop
// All, which a stem would replace) not held for any job (another split, a conversion, a
// recording), so that a stem is never counted into a slot that cannot take it.
bool free_slot(const AppState& s, std::size_t j) {
    const auto& b = s.buttons[j];
    return !b.file_path && !b.playlist_id && b.button_function == quibex_core::button::ButtonFunction::Clip &&
           !s.is_slot_reserved(j);
}

std::uint8_t stem_count(std::uint8_t stored) { return quibex_core::button::normalize_stem_count(stored); }

// Status is 0 for queued, 1 for running, 2 for complete and 3 for a split whose project was
// switched while it ran. The name is looked up at the time of the call, not stored with the job;
// the bounds check matters because the slot list may now be shorter than when the job was queued.
Value job_json(const AppState& s, const qs::AiJob& j) {
    Value v = Value::object();
    v.set("source_slot", Value(static_cast<std::uint64_t>(j.slot)));
    Value targets = Value::array();
    for (auto t : j.target_slots) targets.push_back(Value(static_cast<std::uint64_t>(t)));
    v.set("target_slots", std::move(targets));
    v.set("status_text", j.message);
    v.set("error", j.error ? Value(*j.error) : Value());
    v.set("status", Value(static_cast<std::uint64_t>(j.status)));
    v.set("progress", Value(static_cast<std::uint64_t>(j.progress)));
    v.set("source_name", j.slot < s.buttons.size() ? Value(s.buttons[j.slot].name) : Value());
    return v;
}

struct ProcessorState {
    std::atomic<bool> running{false};
};
// Set by the first ensure_ai_queue_processor call and not cleared afterwards, as the processor
// thread has no way out of its loop.
ProcessorState g_processor;

std::mutex g_status_mutex;
std::optional<VocalSeparationStatus> g_status_cache;

}  // namespace

// For "Splitting (45.7%)" the text between the marks is "45.7", which gives 45. The whole of that
// text must be a number: "(3/10) 30%" yields "3/10) 30", where parsing stops at the slash, so the
// result is 0.
std::uint8_t progress_percent_of(const std::string& text) {
    const auto open = text.find('(');
    if (open == std::string::npos) return 0;
    const auto pct = text.find('%', open + 1);
    if (pct == std::string::npos) return 0;
    std::string number = text.substr(open + 1, pct - open - 1);
    const auto first = number.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return 0;
    number = number.substr(first, number.find_last_not_of(" \t\r\n") - first + 1);
    char* end = nullptr;
    const double v = std::strtod(number.c_str(), &end);
    // Rejects text with no number or with something after it. The last test is false only for NaN,
    // which clamp would let through and which has no valid conversion to an integer.
    if (end == number.c_str() || *end != '\0' || !(v == v)) return 0;
    return static_cast<std::uint8_t>(std::clamp(v, 0.0, 100.0));
}

// An unset, empty or non-UTF-8 variable means no override. It is read afresh for each split and
// each model check.
std::optional<std::string> stem_manifest_override() {
    const char* v = std::getenv(kStemManifestEnv);
    if (!v || !*v || !quibex_json::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

vr::JobResult<vr::StemFiles> run_stem_split(const StemJobInputs& in) {
    return vr::split_audio_file(in.source_file, in.data_dir, in.model_name, in.stems, std::nullopt,
                                stem_manifest_override());
}

// Takes the first free slots after the source, skipping occupied ones: with source 3, a count of 4
// and slot 5 in use, the targets are 4, 6, 7 and 8. Fewer free slots than stems is accepted; only
// finding none is an error.
Outcome<StemSplitResult> queue_stem_split(const StateHandle& h, std::size_t slot) {
    auto g = h.lock();
    AppState& s = *g;
    if (slot >= s.buttons.size()) return Error{"Button index out of range"};
    if (!s.buttons[slot].file_path) return Error{"No file loaded on this clip"};
    const std::size_t wanted = stem_count(s.vocal_separation_stems);
    std::vector<std::size_t> targets;
    for (std::size_t j = slot + 1; j < s.buttons.size() && targets.size() < wanted; ++j)
        if (free_slot(s, j)) targets.push_back(j);
    if (targets.empty()) return Error{"No empty slots available after this clip for stems"};
    // Collected and queued under one hold of the lock, so two requests cannot reserve the same
    // slots.
    qs::AiJob job;
    // Copied, not moved, because the same list is returned to the caller below.
    job.target_slots = targets;
    job.message = "Queued";
    job.slot = slot;
    job.status = 0;
    job.progress = 0;
    // Slot numbers mean something only within one project, so the job remembers which one it
    // belongs to and is checked against it at the start and again at the end.
    job.project_id = s.project_id;
    s.ai_queue.pending.push_back(std::move(job));
    return StemSplitResult{"Stem split queued", std::move(targets)};
}

Outcome<StemSplitResult> split_button_into_stems(const StateHandle& h, std::size_t slot) {
    auto r = queue_stem_split(h, slot);
    if (!failed(r)) ensure_ai_queue_processor(h);
    return r;
}

void ensure_ai_queue_processor(const StateHandle& h, StemSplitFn split) {
    // The exchange lets exactly one caller through even when several arrive together. Later calls
    // return here, so their split function is ignored and the first one stays in use.
    if (g_processor.running.exchange(true)) return;
    if (!split) split = run_stem_split;
    std::thread([h, split] {
        for (;;) {
            // The pause applies only when no job was run, so waiting jobs follow one another
            // directly and a newly queued one may wait up to half a second.
            if (!run_next_stem_job(h, split)) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }).detach();
}

// Works in three phases: claim a job and copy its inputs under the lock, split and probe the files
// without it, then take the lock again to place the stems. The state can change during the middle
// phase, so the last one checks the active job and its project again. True means a job was taken,
// even if it failed.
bool run_next_stem_job(const StateHandle& h, const StemSplitFn& split, std::chrono::milliseconds relay_tick) {
    StemJobInputs in;
    std::optional<std::string> refused;
    std::int64_t job_project = 0;
    {
        auto g = h.lock();
        AppState& s = *g;
        auto& q = s.ai_queue;
        // An active job blocks the next one, which keeps the splits one at a time.
        if (q.active || q.pending.empty()) return false;
        qs::AiJob job = std::move(q.pending.front());
        q.pending.erase(q.pending.begin());
        job.message = "Starting stem split\u2026";
        job.status = 1;
        job.progress = 0;
        const std::size_t slot = job.slot;
        job_project = job.project_id;
        // Made active before the checks, so that a refusal is recorded through
        // fail_active_stem_split in the same way as a later failure.
        q.active = std::move(job);
        // Tested before the slot, because the slot number would otherwise be looked up in another
        // project's buttons.
        if (job_project != s.project_id) {
            refused = "The project was switched before this stem split started";
        } else if (slot >= s.buttons.size()) {
            refused = "Button index out of range";
        } else if (!s.buttons[slot].file_path) {
            refused = "No file loaded on this clip";
        } else {
            in.source_file = s.buttons[slot].file_path->string();
            in.clip_name = s.buttons[slot].name;
            in.model_name = vr::normalize_stemsplitter_model(s.vocal_separation_model);
            // The model and stem count are those set when the job starts, which may differ from
            // those in force when it was queued and its targets were chosen.
            in.stems = stem_count(s.vocal_separation_stems);
            in.data_dir = s.data_dir.string();
        }
        if (refused) {
            line("[quibex] StemSplitter: split failed \u2013 " + *refused);
            s.fail_active_stem_split(*refused);
            return true;
        }
    }

    ensure_stem_splitter_progress_callback();
    // A fresh text for each job, so the relay cannot show the last message of the job before. It
    // is installed before the split starts, so that the first events find it.
    auto progress = std::make_shared<ProgressText>();
    set_current_split_progress(progress);
    std::optional<vr::JobResult<vr::StemFiles>> result;
    std::optional<std::string> panic;
    {
        ProgressRelay relay(h, progress, relay_tick);
        // An exception leaving this function on the processor thread would end the process, so
        // whatever the split throws is kept as text and recorded as a failure of this job.
        try {
            result.emplace(split(in));
        } catch (const std::exception& e) {
            panic = e.what();
        } catch (...) {
            panic = "unknown failure";
        }
    }  // the relay has stopped: nothing writes into the job after this
    set_current_split_progress(nullptr);

    // Every stem must play before any goes into a slot; their lengths are measured now, with
    // the lock released, so that loading them under the lock opens no file.
    std::vector<quibex_core::playback::Duration> lengths;
    // Collects the errors of all stems that fail, joined by "; ". One such stem fails the whole
    // job, and none of the stems is placed.
    std::string unplayable;
    if (result && result->ok())
        for (const auto& [path, type] : result->value()) {
            auto checked = check_playable(path);
            if (auto* e = std::get_if<Error>(&checked)) unplayable += (unplayable.empty() ? "" : "; ") + e->text;
            else lengths.push_back(std::get<quibex_core::playback::PlayableAudio>(checked).duration());
        }
    // Their stored spellings and measured lengths are made ready without the lock as well.
    std::vector<qs::IncomingFile> incoming;
    // A file that fails the check adds no length, so matching lengths to stems by index works only
    // when all of them passed.
    if (result && result->ok() && unplayable.empty()) {
        std::vector<std::pair<std::string, std::optional<quibex_core::playback::Duration>>> files;
        for (std::size_t i = 0; i < result->value().size(); ++i) files.emplace_back(result->value()[i].first, lengths[i]);
        incoming = qs::ready_incoming_files(h, files);
    }

    auto g = h.lock();
    AppState& s = *g;
    // Must be tested first: after an exception result is empty, and the ok() call below would
    // dereference it.
    if (panic) {
        line("[quibex] StemSplitter: task panicked \u2013 " + *panic);
        s.fail_active_stem_split("Task panicked: " + *panic);
        return true;
    }
    if (!result->ok()) {
        line("[quibex] StemSplitter: split failed \u2013 " + result->error());
        s.fail_active_stem_split(result->error());
        return true;
    }
    if (!unplayable.empty()) {
        line("[quibex] StemSplitter: split failed \u2013 " + unplayable);
        s.fail_active_stem_split(unplayable);
        return true;
    }
    const vr::StemFiles& stems = result->value();
    if (!s.ai_queue.active) return true;
    // The job is taken out of active before the slots are searched. free_slot turns down slots
    // held for a job, so this job's own targets could otherwise count as taken.
    qs::AiJob job = std::move(*s.ai_queue.active);
    s.ai_queue.active.reset();
    if (job.project_id != s.project_id) {
        // Another project is open now: its slots are not this job's to fill.
        const std::string folder = stems.empty() ? std::string() : fs::path(stems.front().first).parent_path().string();
        const std::string text = "The project was switched while this stem split ran; the stems are in " + folder;
        line("[quibex] StemSplitter: split failed \u2013 " + text);
        job.error = text;
        job.status = 3;
        push_history(s.ai_queue, std::move(job));
        return true;
    }
    const std::string date = local_date(s);
    std::size_t placed = 0;
    std::size_t last = job.slot;
    // Slots are searched anew instead of read from target_slots, since the buttons may have
    // changed during the split. Each search starts after the last slot filled, which keeps the
    // stems in order: with source 3 and slots 4 and 6 free, two stems go to 4 and 6. When no slot
    // is left the remaining stems are not loaded, and the job still ends as complete.
    for (std::size_t i = 0; i < stems.size(); ++i) {
        std::optional<std::size_t> found;
        for (std::size_t j = last + 1; j < s.buttons.size(); ++j)
            if (free_slot(s, j)) {
                found = j;
                break;
            }
        if (!found) break;
        s.load_job_result_into_button(job.project_id, *found, incoming[i]);
        auto& b = s.buttons[*found];
        // Set after the load, so these values stand over anything the load writes to the same
        // fields. The name is the one the source clip had when the job started.
        b.name = in.clip_name;
        b.stem_metadata = vr::StemMetadata{fs::path(in.source_file), stems[i].second, date, in.model_name};
        ++placed;
        last = *found;
    }
    // Saved once after the last stem, not once per slot.
    s.save_session();
    line("[quibex] StemSplitter: done \u2013 " + std::to_string(placed) + " stem(s) created");
    job.message = "Complete";
    job.status = 2;
    job.progress = 100;
    push_history(s.ai_queue, std::move(job));
    return true;
}

Done set_vocal_separation_stems(const StateHandle& h, std::uint64_t stems) {
    // Checked at full width before the cast: 257 would otherwise narrow to 1 and pass as valid.
    if (stems != 1 && stems != 2 && stems != 4) return Error{"Stem count must be 1, 2 or 4"};
    auto g = h.lock();
    g->vocal_separation_stems = static_cast<std::uint8_t>(stems);
    g->save_session();
    return std::nullopt;
}

// All three lists are built under one hold of the lock, so a job moving from waiting to running or
// into the history appears in exactly one of them.
Value get_ai_queue(const StateHandle& h) {
    auto g = h.lock();
    const AppState& s = *g;
    const auto& q = s.ai_queue;
    Value v = Value::object();
    v.set("running", q.active ? job_json(s, *q.active) : Value());
    Value queued = Value::array();
    for (const auto& j : q.pending) queued.push_back(job_json(s, j));
    v.set("queued", std::move(queued));
    Value history = Value::array();
    for (const auto& j : q.history) history.push_back(job_json(s, j));
    v.set("history", std::move(history));
    return v;
}

// Only waiting jobs are removed; a running split of the same slot carries on. The others keep
// their order, and a slot with no waiting job is not an error.
void cancel_queued_stem_jobs(const StateHandle& h, std::size_t source_slot) {
    auto g = h.lock();
    auto& p = g->ai_queue.pending;
    p.erase(std::remove_if(p.begin(), p.end(), [&](const qs::AiJob& j) { return j.slot == source_slot; }), p.end());
}

namespace {

// The server of the first "url (…)" a download error names ("huggingface.co"), or none.
std::optional<std::string> server_named_in(const std::string& e) {
    const std::size_t at = e.find("url (");
    if (at == std::string::npos) return std::nullopt;
    // Without a closing bracket find gives npos, and substr then simply takes the rest of the
    // text.
    std::string url = e.substr(at + 5, e.find(')', at) - (at + 5));
    if (const std::size_t scheme = url.find("://"); scheme != std::string::npos) url.erase(0, scheme + 3);
    // The scheme has to be gone by now, as its own slashes would end the cut too early. Cutting
    // the path before looking for "@" keeps one in the path from being taken for the end of a user
    // part. A port stays in the name.
    url = url.substr(0, url.find_first_of("/?#"));
    if (const std::size_t user = url.rfind('@'); user != std::string::npos) url.erase(0, user + 1);
    if (url.empty()) return std::nullopt;
    return url;
}

}  // namespace

// The tests are case-sensitive and the first match wins, so their order is part of the result: an
// error naming both a download and a checksum is reported as a failed download.
std::string model_check_message(const std::string& e) {
    auto has = [&e](const char* w) { return e.find(w) != std::string::npos; };
    if (has("download") || has("network") || has("curl")) {
        if (auto server = server_named_in(e))
            return "Model could not be downloaded from " + *server + ". Check your internet connection and try again.";
        return "Model could not be downloaded. Check your internet connection and try again.";
    }
    // The library's own digest error begins "Checksum": it names a path in the cache folder,
    // which must not make it read as a cache-folder failure.
    if (has("checksum") || has("Checksum") || has("sha256"))
        return "Model download is corrupted. Delete the model cache and retry.";
    if (has("cache") || has("CacheDir")) return "Cannot access model cache directory. Check disk permissions.";
    if (has("ort") || has("ONNX") || has("Session"))
        return "ONNX Runtime error. On Windows install the Visual C++ Redistributable; on macOS install Xcode "
               "Command Line Tools; on Linux install libgomp1 and libstdc++6. Also ensure GPU drivers are up to date.";
    return "StemSplitter model check failed: " + e + ". Try restarting the app.";
}

// The lock is held only to copy the model name, because fetching the model and building the
// session can take long. The preload runs only when the model was obtained, so the error is that
// of the first step to fail.
VocalSeparationStatus check_separation_model(const StateHandle& h, const std::optional<std::string>& manifest_override) {
    std::string model;
    {
        auto g = h.lock();
        model = vr::normalize_stemsplitter_model(g->vocal_separation_model);
    }
    std::optional<std::string> error;
    auto handle = ssc::model::model_manager::ensure_model(model, manifest_override);
    if (!handle) {
        error = handle.error().display();
    } else if (auto p = ssc::core::engine::preload(handle.value()); !p) {
        error = p.error().display();
    }
    if (!error) {
        line("[quibex] StemSplitter: model ready");
        return {"StemSplitter ready", true};
    }
    line("[quibex] StemSplitter: model check failed \u2013 " + *error);
    return {model_check_message(*error), false};
}

// Only a ready status is stored, so a failed check is repeated on the next call, for example once
// the connection is back. The check itself runs outside g_status_mutex; two callers arriving
// together before the first success may therefore both run it.
VocalSeparationStatus get_vocal_separation_status(const StateHandle& h) {
    {
        std::lock_guard<std::mutex> lk(g_status_mutex);
        if (g_status_cache && g_status_cache->available) {
            line("[quibex] StemSplitter status: cached ready");
            return *g_status_cache;
        }
    }
    line("[quibex] StemSplitter: checking model availability\u2026");
    VocalSeparationStatus st;
    try {
        st = check_separation_model(h, stem_manifest_override());
    } catch (const std::exception& e) {
        // An exception becomes an ordinary "not available" status, so the command still replies
        // with a message the page can show.
        st = {std::string("Status check failed: ") + e.what(), false};
        line("[quibex] StemSplitter: " + st.message);
    }
    if (st.available) {
        std::lock_guard<std::mutex> lk(g_status_mutex);
        g_status_cache = st;
    }
    return st;
}

Value to_json(const StemSplitResult& r) {
    Value v = Value::object();
    v.set("message", r.message);
    Value slots = Value::array();
    for (auto s : r.target_slots) slots.push_back(Value(static_cast<std::uint64_t>(s)));
    v.set("target_slots", std::move(slots));
    return v;
}

Value to_json(const VocalSeparationStatus& s) {
    Value v = Value::object();
    v.set("message", s.message);
    v.set("available", s.available);
    return v;
}

void register_stem_commands(Registry& r, const StateHandle& handle) {
    using namespace arguments;
    // The handlers outlive this call, so they capture a copy of the handle and not the reference
    // parameter.
    const StateHandle h = handle;
    auto add = [&r](const char* name, Kind kind, std::function<Result(const Value&)> f) {
        add_checked(r, name, kind, std::move(f));
    };
    // The reply carries the reserved slots as soon as the job is queued; the split itself runs
    // later on the processor thread, and its outcome is seen through get_ai_queue.
    add("split_button_into_stems", Kind::Quick, [h](const Value& a) -> Result {
        auto o = split_button_into_stems(h, index_arg(a, "slot"));
        if (auto* e = std::get_if<Error>(&o)) return *e;
        return to_json(std::get<StemSplitResult>(o));
    });
    // Downloads the model on first use: the reply comes when the check ends.
    add("get_vocal_separation_status", Kind::LongJob,
        [h](const Value&) -> Result { return to_json(get_vocal_separation_status(h)); });
    add("set_vocal_separation_stems", Kind::Blocking, [h](const Value& a) -> Result {
        // A value in the returned optional is the error; an empty one means success and is
        // answered with null.
        if (auto e = set_vocal_separation_stems(h, int_arg<std::uint8_t>(a, "stems"))) return *e;
        return Value();
    });
    add("get_ai_queue", Kind::Quick, [h](const Value&) -> Result { return get_ai_queue(h); });
    add("cancel_queued_stem_jobs", Kind::Quick, [h](const Value& a) -> Result {
        cancel_queued_stem_jobs(h, index_arg(a, "source_slot"));
        return Value();
    });
}

}  // namespace velko_quibex::commands
