// The clip editor's and the trigger tab's reads, the normalise and waveform jobs, and the
// duration scan and media-presence sweep. Each read copies under one short lock; every file
// is opened and decoded with the lock released, so the engine pass never waits on a disk.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "quibex_json/codec.hpp"
#include "quibex_core/peak_cache.hpp"
#include "quibex_core/playback/decoder.hpp"
#include "quibex_core/playback/probe.hpp"
#include "quibex_core/regular_file.hpp"
#include "velko_quibex/commands/arguments.hpp"
#include "velko_quibex/commands/commands.hpp"

namespace velko_quibex::commands {

namespace qb = quibex_core::button;
namespace qm = quibex_core::midi;
namespace qpl = quibex_core::playlist;
namespace fs = std::filesystem;
using quibex_json::Value;

// ---- clip editor and trigger-tab reads --------------------------------------------------------

std::vector<qb::TimecodeCue> get_button_timecode_cues(const StateHandle& h, std::size_t slot) {
    auto g = h.lock();
    std::vector<qb::TimecodeCue> out;
    for (const auto& c : g->timecode_cues)
        if (auto f = c.action.get_if<qb::TimecodeCueAction::FireButton>(); f && f->button_idx == slot) out.push_back(c);
    return out;
}

std::vector<qm::MidiMapping> get_button_midi_mappings(const StateHandle& h, std::size_t slot) {
    auto g = h.lock();
    std::vector<qm::MidiMapping> out;
    for (const auto& m : g->midi_mappings)
        if (auto f = m.action.get_if<qm::MidiMappingAction::FireButton>(); f && f->button_idx == slot) out.push_back(m);
    return out;
}

std::vector<qm::MidiMapping> get_midi_mappings(const StateHandle& h) { return h.lock()->midi_mappings; }

std::vector<std::pair<std::uint32_t, std::string>> get_playlist_options(const StateHandle& h) {
    auto g = h.lock();
    std::vector<std::pair<std::uint32_t, std::string>> out;
    for (const auto& p : g->playlists) out.emplace_back(p.id, p.name);
    return out;
}

std::vector<std::pair<std::string, std::string>> get_gang_options(const StateHandle& h) {
    auto g = h.lock();
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& gang : g->gangs) out.emplace_back(gang.id, gang.name);
    return out;
}

std::vector<std::string> get_event_ref_options(const StateHandle& h) {
    auto g = h.lock();
    std::vector<std::string> out;
    auto add = [&out](const std::string& r) {
        if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
    };
    for (const auto& b : g->buttons) {
        if (!b.event_chain) continue;
        for (const auto& rule : b.event_chain->rules)
            if (rule.target)
                if (auto e = rule.target->get_if<qb::EventTarget::Event>()) add(e->reference);
    }
    add("EVN:000");
    return out;
}

// ---- normalise and waveform ---------------------------------------------------------------------

std::variant<Levels, Error> measure_levels(const std::string& path) {
    auto measured = quibex_core::state::measure_clip_levels(path);
    if (auto* e = std::get_if<std::string>(&measured)) return Error{*e};
    const auto& l = std::get<quibex_core::state::ClipLevels>(measured);
    return Levels{l.peak_db, l.rms_db};
}

namespace {
std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);  // ties to even on the exact binary value
    return buf;
}

void set_live(quibex_core::playback::PlaybackState& p, float factor) {
    if (p.volume) {
        p.ramp_level_to(factor);  // 300 ms from the current level; the pass carries it out
    } else {
        p.level = factor;
        p.ramp_started_at.reset();
    }
}
}  // namespace

Outcome<NormalizeGainResult> normalize_button_gain(const StateHandle& h, std::size_t slot,
                                                   std::optional<std::string> method) {
    std::string path, how;
    {
        auto g = h.lock();
        if (slot >= g->buttons.size()) return Error{"button index out of range"};
        if (!g->buttons[slot].file_path) return Error{"No file loaded on this clip"};
        path = g->buttons[slot].file_path->string();
        how = method ? *method : g->normalization_method;
    }
    auto measured = measure_levels(path);
    if (auto* e = std::get_if<Error>(&measured)) return *e;
    const Levels lv = std::get<Levels>(measured);

    auto g = h.lock();
    AppState& s = *g;
    if (slot >= s.buttons.size()) return Error{"button index out of range"};
    // The same rule as the normalisation of new clips.
    const auto normalized = quibex_core::state::normalized_gain(how, {lv.peak_db, lv.rms_db});
    NormalizeGainResult r;
    r.method = normalized.method;
    r.target_db = normalized.target_db;
    r.peak_db = lv.peak_db;
    r.rms_db = lv.rms_db;
    r.gain = normalized.gain;
    const float old_gain = s.buttons[slot].gain;
    s.buttons[slot].gain = r.gain;
    // A playing clip's level is its gain; the preview's chain still carries the old gain, so
    // its level moves by the ratio.
    for (auto& c : s.cart_a)
        if (c.button_idx == slot) set_live(c.state, r.gain);
    for (auto& l : s.exclusive_carts)
        for (auto& c : l)
            if (c.button_idx == slot) set_live(c.state, r.gain);
    const float factor = std::clamp(old_gain > 0.0f ? r.gain / old_gain : r.gain, 0.1f, 4.0f);
    if (s.slot_preview && s.slot_preview_slot == slot) set_live(*s.slot_preview, factor);
    s.save_session();
    r.message = "Applied gain " + fixed(r.gain, 2) + "x using " + r.method + " (target " + fixed(r.target_db, 1) + " dB)";
    return r;
}

Outcome<std::vector<float>> get_button_waveform(const StateHandle& h, std::size_t slot, std::size_t bins) {
    // One number per bin is kept and sent; a screen never needs more.
    if (bins > arguments::kMaxWaveformBins)
        return Error{"Too many waveform bins (at most " + std::to_string(arguments::kMaxWaveformBins) + ")"};
    std::string path;
    std::optional<quibex_core::peak_cache::PeakCacheDb> cache;
    float duration = 0.0f;
    {
        auto g = h.lock();
        if (slot >= g->buttons.size()) return Error{"button index out of range"};
        const auto& b = g->buttons[slot];
        if (!b.file_path) return Error{"No file loaded on this clip"};
        path = b.file_path->string();
        cache = g->peak_cache;
        if (b.duration) duration = std::chrono::duration<float>(*b.duration).count();
    }
    // The cache needs the clip's length to know how many peaks it keeps; without it the file
    // is reduced directly.
    namespace pc = quibex_core::peak_cache;
    auto r = cache && duration > 0.0f ? pc::load_waveform(*cache, path, duration, bins) : pc::waveform_job(path, bins);
    if (r) return r.take();
    // A cache that refuses the new row (read-only, full, damaged) must not hide the waveform:
    // the peaks are decoded again and shown uncached, as the loader would have shown them.
    static constexpr std::string_view kStoreFailed = "failed to save peak cache: ";
    if (!r.error().starts_with(kStoreFailed)) return Error{r.error()};
    std::fprintf(stderr, "[quibex] waveform of %s: %s; shown without the cache\n", path.c_str(), r.error().c_str());
    const double want = std::ceil(static_cast<double>(duration) * static_cast<double>(pc::kPeaksPerSecond));
    auto decoded = pc::waveform_job(path, static_cast<std::size_t>(std::clamp(want, 1000.0, 65536.0)));
    if (!decoded) return Error{decoded.error()};
    std::vector<float> peaks = decoded.take();
    const std::size_t display = std::clamp<std::size_t>(bins, 128, 65536);
    if (peaks.size() != display) peaks = pc::split_into_bins(peaks, display);
    return peaks;
}

// ---- durations and media presence ---------------------------------------------------------------

namespace {

std::atomic<bool> g_sweep_active{false};

// Slot files, then playlist tracks, sorted by components with equal neighbours removed.
std::vector<fs::path> media_paths(const AppState& s, const std::function<bool(const fs::path&)>& keep) {
    std::vector<fs::path> out;
    for (const auto& b : s.buttons)
        if (b.file_path && keep(*b.file_path)) out.push_back(*b.file_path);
    for (const auto& p : s.playlists)
        for (const auto& t : p.tracks)
            if (keep(t)) out.push_back(t);
    std::stable_sort(out.begin(), out.end(), qpl::PathLess{});
    out.erase(std::unique(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return qpl::same_path(a, b); }),
              out.end());
    return out;
}

// Following links, as a stat does; any failure counts.
bool stat_fails(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    return ec || st.type() == fs::file_type::not_found;
}

void report(const Services& sv, const char* job, std::uint64_t done, std::uint64_t total) {
    if (sv.job_progress) sv.job_progress(job, done, total);
}

}  // namespace

std::optional<std::chrono::nanoseconds> probe_duration(const fs::path& path) {
    auto probe = quibex_core::playback::probe_playable(path);
    if (!probe) return std::nullopt;
    return probe.value().duration();
}

void scan_missing_durations(const StateHandle& h, const Services& sv) {
    // The media and the duration cache's rows for them are read under the lock; whether a row
    // still describes its file is a look at the file, made without the lock with the probes.
    std::vector<std::pair<fs::path, std::optional<quibex_core::database::AppDatabase::CachedDuration>>> media;
    {
        auto g = h.lock();
        for (auto& p : media_paths(*g, [](const fs::path&) { return true; })) {
            auto row = g->db.cached_duration_row(p);
            media.emplace_back(std::move(p), row);
        }
    }
    std::vector<fs::path> paths;
    for (const auto& [path, row] : media) {
        struct stat st {};
        if (!row || !quibex_core::regular_file::stat_path(path, st) || !row->describes(st)) paths.push_back(path);
    }
    if (paths.empty()) return;
    struct Found {
        fs::path path;
        std::optional<std::chrono::nanoseconds> duration;
        bool gone = false;
    };
    std::vector<Found> results;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto dur = probe_duration(paths[i]);
        const bool gone = !dur && stat_fails(paths[i]);
        results.push_back(Found{paths[i], dur, gone});
        // The last step is reported once its findings are in the state (below): a page that
        // reads its rows again at the end must find them.
        if (i + 1 < paths.size()) report(sv, "scan_missing_durations", i + 1, paths.size());
    }
    {
        auto g = h.lock();
        AppState& s = *g;
        for (const auto& r : results) {
            if (r.duration) {
                s.cache_duration(r.path.string(), static_cast<double>(r.duration->count()) / 1e9);
                for (auto& b : s.buttons)
                    if (b.file_path && !b.duration && qpl::same_path(*b.file_path, r.path)) b.duration = *r.duration;
            } else if (r.gone) {
                s.missing_media.insert(r.path);
            }
        }
    }
    // The lengths go into the cache on the disk writer (which looks at each file there); the
    // totals are summed from the cache once they are in.
    quibex_core::state::wait_for_saves(h);
    quibex_core::state::recalculate_playlist_totals(h);
    report(sv, "scan_missing_durations", paths.size(), paths.size());
}

bool refresh_media_presence(const StateHandle& h, const Services& sv) {
    if (g_sweep_active.exchange(true)) return false;
    // Cleared on every way out, a failure under the lock included.
    struct Clear {
        ~Clear() { g_sweep_active.store(false); }
    } clear;
    std::vector<fs::path> paths;
    {
        auto g = h.lock();
        paths = media_paths(*g, [](const fs::path&) { return true; });
    }
    if (paths.empty()) return false;
    qpl::PathSet missing;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (stat_fails(paths[i])) missing.insert(paths[i]);
        // The last step is reported once the set is in the state (below): the playlist dialog
        // reads its rows again at the end and must see the files found gone.
        if (i + 1 < paths.size()) report(sv, "refresh_media_presence", i + 1, paths.size());
    }
    bool changed = false;
    {
        auto g = h.lock();
        changed = !std::equal(g->missing_media.begin(), g->missing_media.end(), missing.begin(), missing.end(),
                              [](const fs::path& a, const fs::path& b) { return a == b; });
        g->missing_media = std::move(missing);
    }
    quibex_core::state::recalculate_playlist_totals(h);
    report(sv, "refresh_media_presence", paths.size(), paths.size());
    return changed;
}

bool media_presence_sweep_active() { return g_sweep_active.load(); }

void start_media_follow_up(const StateHandle& h, const Services& sv) {
    if (!sv.runner) return;
    StateHandle copy = h;
    Services s = sv;
    sv.runner->run([copy, s]() {
        scan_missing_durations(copy, s);
        refresh_media_presence(copy, s);
    });
}

// ---- JSON forms -----------------------------------------------------------------------------

Value to_json(const NormalizeGainResult& r) {
    Value v = Value::object();
    v.set("gain", Value(r.gain));
    v.set("message", r.message);
    v.set("method", r.method);
    v.set("peak_db", Value(r.peak_db));
    v.set("rms_db", Value(r.rms_db));
    v.set("target_db", Value(r.target_db));
    return v;
}

}  // namespace velko_quibex::commands
