// Loop regions with a crossfade are played from a prepared buffer: the region is decoded
// once, its last o frames are crossfaded (equal power) into its first o frames, and every
// pass of the buffer then joins the next without a jump.

#include <cmath>
#include <limits>

#include "quibex_core/playback/decoder.hpp"
#include "quibex_core/state/app_state.hpp"
#include "quibex_core/state/diagnostics.hpp"
#include "quibex_core/state/file_work.hpp"

namespace quibex_core::state {

std::optional<float> loop_crossfade_secs(const button::LoopBlock& block) {
    const float xf = block.crossfade_secs;
    if (!std::isfinite(xf) || !(xf > 0.0f)) return std::nullopt;
    const float len = block.end_secs - block.start_secs;
    if (!(len > 0.0f)) return std::nullopt;
    const float x = std::max(std::min({xf, 10.0f, len * 0.5f - 0.01f}), 0.0f);
    if (!(x > 0.0f)) return std::nullopt;
    return x;
}

LoopXfadeBufferPtr build_loop_xfade_buffer(const std::string& path, const button::LoopBlock& block, float x,
                                           std::string* failure) {
    const float len = block.end_secs - block.start_secs;
    auto fail = [&] {
        if (failure)
            *failure = "[quibex] loop crossfade buffer build failed for " + debug_quote(path) + " (" +
                       fixed(block.start_secs, 3) + ".." + fixed(block.end_secs, 3) + " +" + fixed(x, 3) +
                       "s); looping without crossfade";
        return LoopXfadeBufferPtr{};
    };
    if (std::isinf(len)) return fail();
    auto opened = playback::Decoder::open_file(path);
    if (!opened) return fail();
    std::unique_ptr<playback::Decoder> dec = opened.take();
    if (block.start_secs > 0.0f) dec->try_seek(playback::duration_from_secs(block.start_secs));
    const std::uint16_t C = dec->channels();
    const std::uint32_t R = dec->sample_rate();
    if (C == 0 || R == 0) return fail();
    playback::TakeDuration take(std::move(dec), playback::duration_from_secs(len));
    std::vector<float> all;
    std::vector<float> chunk(4096 * static_cast<std::size_t>(C));
    for (;;) {
        const std::size_t got = take.read(chunk.data(), chunk.size());
        all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
        if (got < chunk.size()) break;
    }
    // Channel lists of unequal length show as a partial last frame.
    if (all.size() % C != 0) return fail();
    const std::size_t n = all.size() / C;
    if (n < 4) return fail();

    const double rounded = std::round(static_cast<double>(x) * static_cast<double>(R));
    std::size_t o = rounded >= static_cast<double>(std::numeric_limits<std::size_t>::max())
                        ? std::numeric_limits<std::size_t>::max()
                        : static_cast<std::size_t>(std::max(rounded, 0.0));
    o = std::clamp<std::size_t>(o, 1, n / 2 - 1);

    auto samples = std::make_shared<std::vector<float>>((n - o) * C);
    auto& out = *samples;
    constexpr float kHalfPi = 1.5707964f;
    for (std::size_t h = 0; h < o; ++h) {
        const float theta = ((static_cast<float>(h) + 0.5f) / static_cast<float>(o)) * kHalfPi;
        const float fo = std::cos(theta), fi = std::sin(theta);
        for (std::size_t c = 0; c < C; ++c) {
            const float tail = all[(n - o + h) * C + c];
            const float head = all[h * C + c];
            out[h * C + c] = tail * fo + head * fi;
        }
    }
    for (std::size_t h = o; h < n - o; ++h)
        for (std::size_t c = 0; c < C; ++c) out[h * C + c] = all[h * C + c];

    auto buffer = std::make_shared<LoopXfadeBuffer>();
    buffer->samples = std::move(samples);
    buffer->sample_rate = R;
    buffer->channels = C;
    buffer->duration_secs = static_cast<float>(static_cast<double>(n - o) / R);
    return buffer;
}

namespace {
// A buffer that could not be built is asked for again only after this: a file that cannot be
// read is not read again on every engine pass.
constexpr std::chrono::seconds kRetryFailedBuild{5};
// Builds that failed are remembered up to this many (the oldest forgotten first).
constexpr std::size_t kFailedBuildsHeld = 256;

std::string xfade_work_key(std::size_t slot, const button::LoopBlock& block, const std::string& path, float x) {
    return "xfade|" + std::to_string(slot) + "|" + path + "|" + key_part(block.start_secs) + "|" +
           key_part(block.end_secs) + "|" + key_part(x);
}
}  // namespace

namespace {

// The samples of a plain pass of S..S+L with its fade-in, read from the file (no state involved).
LoopXfadeBufferPtr build_loop_pass_buffer(const std::string& path, float start_secs, float len_secs,
                                          float fade_in_secs) {
    // The chain a plain pass is read through, less its gain and speed, which the buffer's
    // own chain applies in the same order.
    auto opened = playback::Decoder::open_file(path);
    if (!opened) return nullptr;
    std::unique_ptr<playback::Decoder> dec = opened.take();
    if (start_secs > 0.0f) dec->try_seek(playback::duration_from_secs(start_secs));
    const std::uint16_t C = dec->channels();
    const std::uint32_t R = dec->sample_rate();
    if (C == 0 || R == 0) return nullptr;
    playback::SourcePtr s = std::move(dec);
    s = std::make_unique<playback::TakeDuration>(std::move(s), playback::duration_from_secs(std::max(len_secs, 0.01f)));
    if (fade_in_secs > 0.0f) s = std::make_unique<playback::FadeIn>(std::move(s), playback::duration_from_secs(fade_in_secs));
    // Read in place into room for the whole region (and one block more, so the end is seen
    // without growing).
    auto samples = std::make_shared<std::vector<float>>();
    const std::size_t block = 4096 * static_cast<std::size_t>(C);
    const auto frames = static_cast<std::size_t>(std::ceil(static_cast<double>(std::max(len_secs, 0.01f)) * R));
    samples->resize(frames * C + block);
    std::size_t filled = 0;
    for (;;) {
        if (samples->size() - filled < block) samples->resize(filled + block);
        const std::size_t got = s->read(samples->data() + filled, block);
        filled += got;
        if (got < block) break;
    }
    samples->resize(filled);
    if (samples->capacity() - filled > 2 * block) samples->shrink_to_fit();  // a region past the file's end
    if (samples->empty() || samples->size() % C != 0) return nullptr;
    auto buffer = std::make_shared<LoopXfadeBuffer>();
    buffer->duration_secs = static_cast<float>(static_cast<double>(samples->size() / C) / R);
    buffer->samples = std::move(samples);
    buffer->sample_rate = R;
    buffer->channels = C;
    return buffer;
}

// A pass buffer from a first pass's kept samples: the same short fade-in that a pass read
// from the file is given (FadeIn's factors, frame by frame), applied in place.
LoopXfadeBufferPtr pass_buffer_from_capture(loop_buffer::PassCapture& capture, float fade_in_secs) {
    const std::uint16_t C = capture.channels;
    const std::uint32_t R = capture.sample_rate;
    auto samples = std::make_shared<std::vector<float>>(std::move(capture.samples));
    if (C == 0 || R == 0 || samples->empty() || samples->size() % C != 0) return nullptr;
    const std::size_t frames = samples->size() / C;
    if (fade_in_secs > 0.0f) {
        const std::uint64_t fade = playback::frames_in(playback::duration_from_secs(fade_in_secs), R);
        for (std::uint64_t f = 0; f < fade && f < frames; ++f) {
            const float k = static_cast<float>(static_cast<double>(f) / static_cast<double>(fade));
            for (std::size_t c = 0; c < C; ++c) (*samples)[f * C + c] *= k;
        }
    }
    auto buffer = std::make_shared<LoopXfadeBuffer>();
    buffer->duration_secs = static_cast<float>(static_cast<double>(frames) / R);
    buffer->samples = std::move(samples);
    buffer->sample_rate = R;
    buffer->channels = C;
    return buffer;
}

}  // namespace

LoopXfadeBufferPtr AppState::ensure_loop_xfade_buffer(std::size_t slot, const button::LoopBlock& block,
                                                      const std::string& path, bool* pending) {
    if (pending) *pending = false;
    const auto xo = loop_crossfade_secs(block);
    if (!xo) return nullptr;
    const float x = *xo;
    if (auto cached = cached_loop_xfade_buffer(slot, block, path)) return cached;
    const std::string key = xfade_work_key(slot, block, path, x);
    if (auto failed = loop_buffer_failed_.find(key); failed != loop_buffer_failed_.end()) {
        if (clock->now() - failed->second < kRetryFailedBuild) return nullptr;
        loop_buffer_failed_.erase(failed);
    }
    // Decoded without the lock; the engine pass uses it once it is in.
    run_file_work(key, [key, slot, block, path, x]() -> FileCommit {
        std::string failure;
        LoopXfadeBufferPtr buffer = build_loop_xfade_buffer(path, block, x, &failure);
        return [key, slot, block, path, x, buffer, failure](AppState& s) {
            if (!buffer) {
                log_line(failure);
                s.loop_buffer_failed_[key] = s.clock->now();
                return;
            }
            s.store_loop_xfade_buffer(slot, block, path, buffer, x);
        };
    });
    if (auto built = cached_loop_xfade_buffer(slot, block, path)) return built;
    if (pending) *pending = file_work_pending(key);
    return nullptr;
}

LoopXfadeBufferPtr AppState::cached_loop_xfade_buffer(std::size_t slot, const button::LoopBlock& block,
                                                      const std::string& path) const {
    const auto xo = loop_crossfade_secs(block);
    if (!xo) return nullptr;
    if (auto it = loop_xfade_cache.find(std::make_pair(slot, path)); it != loop_xfade_cache.end()) {
        const auto& e = it->second;
        if (std::fabs(e.start_secs - block.start_secs) <= 0.0005f && std::fabs(e.end_secs - block.end_secs) <= 0.0005f &&
            std::fabs(e.crossfade_secs - *xo) <= 0.0005f)
            return e.buffer;
    }
    return nullptr;
}

std::size_t AppState::loop_buffer_bytes() const {
    std::size_t bytes = 0;
    for (const auto* cache : {&loop_xfade_cache, &loop_pass_cache})
        for (const auto& [key, e] : *cache)
            if (e.buffer && e.buffer->samples) bytes += e.buffer->samples->size() * sizeof(float);
    return bytes;
}

void AppState::keep_loop_buffers_ready() {
    const auto now = clock->now();
    const std::pair<std::int64_t, std::uint64_t> current{project_id, save_generation_};
    // Edits and project changes are seen at once (every edit is saved); otherwise a look now
    // and then picks up a build that failed and may be tried again.
    if (current == loop_ready_for_ && !loop_ready_more_ && loop_ready_at_ && now - *loop_ready_at_ < std::chrono::seconds(2))
        return;
    loop_ready_for_ = current;
    loop_ready_at_ = now;
    loop_ready_more_ = false;

    // The file each slot plays, and the loop its first fire builds a buffer for.
    std::map<std::size_t, std::string> files;
    std::map<std::size_t, const button::LoopBlock*> first_loops;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const auto& b = buttons[i];
        if (!b.file_path || b.playlist_id || !b.editor_metadata || b.editor_metadata->loop_blocks.empty()) continue;
        files.emplace(i, b.file_path->string());
        const auto& block = b.editor_metadata->loop_blocks[0];
        if (loop_crossfade_secs(block)) first_loops.emplace(i, &block);
    }
    // A buffer of a slot that plays another file now, or no loop, is let go (an instance that
    // plays it holds its own reference).
    auto gone = [&](const auto& entry) {
        const auto f = files.find(entry.first.first);
        return f == files.end() || f->second != entry.first.second;
    };
    std::erase_if(loop_xfade_cache, gone);
    std::erase_if(loop_pass_cache, gone);
    std::erase_if(loop_pass_captures_, gone);
    while (loop_buffer_failed_.size() > kFailedBuildsHeld) {
        auto oldest = loop_buffer_failed_.begin();
        for (auto it = loop_buffer_failed_.begin(); it != loop_buffer_failed_.end(); ++it)
            if (it->second < oldest->second) oldest = it;
        loop_buffer_failed_.erase(oldest);
    }

    // One build at a time, so that a show with many loops does not fill the file threads that
    // the playing clips' own reads need.
    const auto building = file_work_in_flight_.lower_bound("xfade|");
    if (building != file_work_in_flight_.end() && building->starts_with("xfade|")) {
        loop_ready_more_ = true;
        return;
    }
    std::size_t bytes = loop_buffer_bytes();
    for (const auto& [slot, block] : first_loops) {
        const std::string& path = files.at(slot);
        if (cached_loop_xfade_buffer(slot, *block, path)) continue;
        // A file that is missing, or whose buffer could not be built, waits for its fire: a
        // build made ahead is never tried again and again (each failure is a line in the log).
        if (missing_media.contains(*buttons[slot].file_path)) continue;
        if (const auto x = loop_crossfade_secs(*block); !x || loop_buffer_failed_.contains(xfade_work_key(slot, *block, path, *x)))
            continue;
        // A slot playing now may hold the buffer of its next loop in its place: left alone.
        bool playing = false;
        auto plays = [&](const std::vector<ActiveCart>& list) {
            for (const auto& c : list) playing = playing || c.button_idx == slot;
        };
        plays(cart_a);
        for (const auto& list : exclusive_carts) plays(list);
        if (playing) continue;
        if (bytes >= kLoopBufferBudget) return;  // the rest are built by their first fire
        bool pending = false;
        const auto built = ensure_loop_xfade_buffer(slot, *block, path, &pending);
        if (pending) {
            loop_ready_more_ = true;
            return;
        }
        if (built && built->samples) bytes += built->samples->size() * sizeof(float);
    }
}

void AppState::store_loop_xfade_buffer(std::size_t slot, const button::LoopBlock& block, const std::string& path,
                                       LoopXfadeBufferPtr buffer, float crossfade) {
    loop_xfade_cache[std::make_pair(slot, path)] =
        LoopXfadeCacheEntry{std::move(buffer), block.start_secs, block.end_secs, crossfade};
}

}  // namespace quibex_core::state

namespace quibex_core::state {

LoopXfadeBufferPtr AppState::ensure_loop_pass_buffer(std::size_t slot, const std::string& path, float start_secs,
                                                     float len_secs, float fade_in_secs, bool* pending) {
    if (pending) *pending = false;
    // Longer loops queue a pass so seldom that reading it from the file costs little, and
    // holding them would cost a great deal of memory per slot.
    if (!std::isfinite(start_secs) || !std::isfinite(len_secs) || !(len_secs > 0.0f) || len_secs > kMaxHeldLoopSecs)
        return nullptr;
    const auto held = [&]() -> LoopXfadeBufferPtr {
        if (auto it = loop_pass_cache.find(std::make_pair(slot, path)); it != loop_pass_cache.end()) {
            const auto& e = it->second;
            // Exact: the buffer must hold the very frames the segment would play.
            if (e.start_secs == start_secs && e.end_secs == start_secs + len_secs && e.crossfade_secs == fade_in_secs)
                return e.buffer;
        }
        return nullptr;
    };
    if (auto cached = held()) return cached;
    // The first pass of an instance kept its samples as it played: taken once complete, and
    // waited for while it plays in (it completes seconds before its end, as it is read ahead).
    if (auto it = loop_pass_captures_.find(std::make_pair(slot, path)); it != loop_pass_captures_.end()) {
        const PassCaptureEntry e = it->second;
        const int st = e.capture->state.load(std::memory_order_acquire);
        if (e.start_secs == start_secs && e.len_secs == len_secs && st == loop_buffer::PassCapture::kCapturing) {
            if (pending) *pending = true;
            return nullptr;
        }
        loop_pass_captures_.erase(it);
        if (e.start_secs == start_secs && e.len_secs == len_secs && st == loop_buffer::PassCapture::kComplete) {
            if (auto buffer = pass_buffer_from_capture(*e.capture, fade_in_secs)) {
                loop_pass_cache[std::make_pair(slot, path)] =
                    LoopXfadeCacheEntry{buffer, start_secs, start_secs + len_secs, fade_in_secs};
                return buffer;
            }
        }
        // Abandoned (the instance stopped first), or of another pass: read from the file.
    }
    const std::string key = "pass|" + std::to_string(slot) + "|" + path + "|" + key_part(start_secs) + "|" +
                            key_part(len_secs) + "|" + key_part(fade_in_secs);
    if (auto failed = loop_buffer_failed_.find(key); failed != loop_buffer_failed_.end()) {
        if (clock->now() - failed->second < kRetryFailedBuild) return nullptr;
        loop_buffer_failed_.erase(failed);
    }
    run_file_work(key, [key, slot, path, start_secs, len_secs, fade_in_secs]() -> FileCommit {
        LoopXfadeBufferPtr buffer = build_loop_pass_buffer(path, start_secs, len_secs, fade_in_secs);
        return [key, slot, path, start_secs, len_secs, fade_in_secs, buffer](AppState& s) {
            if (!buffer) {
                s.loop_buffer_failed_[key] = s.clock->now();
                return;
            }
            s.loop_pass_cache[std::make_pair(slot, path)] =
                LoopXfadeCacheEntry{buffer, start_secs, start_secs + len_secs, fade_in_secs};
        };
    });
    if (auto built = held()) return built;
    if (pending) *pending = file_work_pending(key);
    return nullptr;
}

}  // namespace quibex_core::state
