// Held loops: each pass is appended to the instance's player a moment before the pass that
// plays ends, so a loop can be left at any boundary without a gap. Arming an exit makes the
// next boundary carry out the loop block's exit action instead of queueing another pass.

#include <algorithm>
#include <cmath>
#include <limits>

#include "quibex_core/state/app_state.hpp"
#include "quibex_core/state/file_work.hpp"

namespace quibex_core::state {

using button::LoopBlock;
using Kind = button::LoopExitAction::Kind;

namespace {

// The block an instance loops in: the one named by its current loop id, else the first.
const LoopBlock* current_block(const button::ClipPlaybackEditor* ed, const std::optional<std::string>& id) {
    if (!ed || ed->loop_blocks.empty()) return nullptr;
    if (id)
        for (const auto& b : ed->loop_blocks)
            if (b.id == *id) return &b;
    return &ed->loop_blocks.front();
}

// The first block (stored order) holding P, else the nearest one starting after P.
const LoopBlock* loop_at_or_after(const button::ClipPlaybackEditor& ed, float p) {
    for (const auto& b : ed.loop_blocks)
        if (b.start_secs <= p && p < b.end_secs && b.start_secs < b.end_secs) return &b;
    const LoopBlock* best = nullptr;
    for (const auto& b : ed.loop_blocks)
        if (p < b.start_secs && b.start_secs < b.end_secs && (!best || b.start_secs < best->start_secs)) best = &b;
    return best;
}

// The crossfade a block is entered with: only when its buffer could be built.
float entry_crossfade(const LoopBlock& n, bool has_buffer) {
    const float span = n.end_secs - n.start_secs;
    if (!has_buffer || !std::isfinite(n.crossfade_secs) || !(n.crossfade_secs > 0.0f) || !(span > 0.0f)) return 0.0f;
    return std::max(std::min({n.crossfade_secs, 10.0f, span * 0.5f - 0.01f}), 0.0f);
}

std::uint32_t passes_completed(float e, float lead, float L) {
    const double k = std::floor(static_cast<double>(std::max(e - lead, 0.0f)) / static_cast<double>(L));
    if (!(k > 0.0)) return 0;
    if (k >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(k);
}

}  // namespace

bool AppState::arm_loop_exit(ActiveCart& cart) {
    if (!cart.state.loop_len_secs || cart.exiting_loop) return false;
    const button::ClipPlaybackEditor* ed = nullptr;
    if (cart.button_idx < buttons.size() && buttons[cart.button_idx].editor_metadata)
        ed = &*buttons[cart.button_idx].editor_metadata;
    const LoopBlock* block = current_block(ed, cart.loop_block_id);
    const bool fading_exit =
        !block || block->exit_action.kind == Kind::StopInLoop || block->exit_action.kind == Kind::StopAtFadeEnd;
    if (fading_exit && cart.fade_out_secs > 0.0f) {
        cart.state.start_fade_out(cart.fade_out_secs);
        cart.exiting_loop = true;
    }
    cart.loop_exit_armed = true;
    return true;
}

bool AppState::arm_loop_exit_for_cart_a(std::size_t index) {
    if (index >= cart_a.size()) return false;
    return arm_loop_exit(cart_a[index]);
}

bool AppState::arm_loop_exit_for_exclusive_cart(std::size_t list, std::size_t index) {
    if (list >= exclusive_carts.size() || index >= exclusive_carts[list].size()) return false;
    return arm_loop_exit(exclusive_carts[list][index]);
}

void AppState::manage_loop_queues() {
    // Chains read ahead for instances that have ended since are let go (with their files).
    if (!prepared_chains_.empty())
        std::erase_if(prepared_chains_, [](const auto& entry) { return entry.second.owner.expired(); });
    for (std::size_t r = 0; r <= exclusive_carts.size(); ++r) {
        auto& list = r == 0 ? cart_a : exclusive_carts[r - 1];
        const std::string label = r == 0 ? std::string("A") : cart_label_for_slot(true, r - 1);
        // Exit actions never add or remove instances, so the list stays put while it is walked.
        for (std::size_t i = 0; i < list.size(); ++i) serve_loop(list[i], label);
    }
}

void AppState::serve_loop(ActiveCart& c, const std::string& label) {
    PlaybackState& st = c.state;
    if (!st.loop_len_secs) return;
    const std::size_t slot = c.button_idx;
    const bool slot_ok = slot < buttons.size();
    const button::ClipPlaybackEditor* ed =
        slot_ok && buttons[slot].editor_metadata ? &*buttons[slot].editor_metadata : nullptr;
    const LoopBlock* block = current_block(ed, c.loop_block_id);

    const float L = *st.loop_len_secs;
    const float S = st.loop_start_secs.value_or(st.start_offset_secs);
    const float E = S + L;

    auto audit = [&](audit::AuditEventKind kind, std::string message, std::uint32_t count) {
        audit::AuditLogEntry e;
        e.timestamp_unix_ms = wall_ms();
        e.kind = kind;
        e.source = "internal";
        e.message = std::move(message);
        e.button_idx = slot;
        e.clip_ref = clip_ref_for_slot(slot);
        if (slot_ok) {
            e.button_name = buttons[slot].name;
            e.playlist_id = buttons[slot].playlist_id;
        }
        e.cart = label;
        e.gang_names = gang_targets_for_button(buttons, slot);
        e.loop_count = count;
        e.loop_entry_secs = S;
        e.loop_exit_secs = E;
        append_audit(std::move(e));
    };
    auto exit_entry = [&](std::string message, std::uint32_t count) {
        audit(audit::AuditEventKind::LoopExit, std::move(message), count);
    };

    // A cut ends the clip at once, mid-pass.
    if (c.loop_exit_armed && block && block->exit_action.kind == Kind::Cut) {
        if (st.sink) st.sink->stop();
        st.stopped = true;
        st.loop_len_secs.reset();
        st.end_time.reset();
        c.loop_exit_armed = false;
        exit_entry("loop exit crash stop", c.loop_pass_count);
        return;
    }

    if (!(L > 0.0f)) return;
    const bool can_append = slot_ok && buttons[slot].file_path && st.sink;
    const std::string path = can_append ? buttons[slot].file_path->string() : std::string();
    const float gain = 1.0f;  // the slot's gain is the instance's level, not a stage of its chains
    const float speed = st.speed;
    constexpr float kPassFadeIn = 0.005f;

    // What a pass plays: the crossfaded buffer, else the plain pass decoded once and queued
    // from memory, else (a pass too long to hold) the file read for each pass. All of it is
    // read without the lock; `pending` while it is on its way.
    struct PassSource {
        bool known = false;
        bool pending = false;
        LoopXfadeBufferPtr buffer;
        bool from_file = false;
    } pass;
    auto pass_source = [&]() -> PassSource& {
        if (pass.known || !can_append) return pass;
        pass.known = true;
        bool pending = false;
        if (block) pass.buffer = ensure_loop_xfade_buffer(slot, *block, path, &pending);
        if (!pass.buffer && !pending) pass.buffer = ensure_loop_pass_buffer(slot, path, S, L, kPassFadeIn, &pending);
        pass.pending = pending;
        pass.from_file = !pass.buffer && !pending;
        // Read ahead, so that it is in when the boundary comes.
        if (pass.from_file) chain_ready(c, path, S, L, kPassFadeIn, nullptr);
        return pass;
    };
    // Asked for as soon as the instance loops (an exit on its way asks for what it needs).
    if (!c.loop_exit_armed) pass_source();

    if (!st.seconds_to_loop_boundary()) return;  // still in the lead-in
    const float e = st.media_elapsed_secs();
    const float lead = st.loop_intro_secs ? std::max(*st.loop_intro_secs, 0.0f) : 0.0f;
    const std::uint32_t k = passes_completed(e, lead, L);
    // Media seconds left in the pass that plays. A position exactly on a boundary has the
    // whole new pass ahead of it, not none: the pass has just begun.
    const float into = static_cast<float>(std::fmod(static_cast<double>(std::max(e - lead, 0.0f)), static_cast<double>(L)));
    const float left = L - into;
    const float boundary = left / std::max(std::isnan(st.speed) ? 0.01f : st.speed, 0.01f);
    if (!(c.loop_pass_count < k || (c.loop_pass_count == k && boundary < std::min(L * 0.5f, 0.5f)))) return;
    if (!can_append) return;

    // Passes are queued by the clock; the audio that plays them can fall behind it (an output
    // that stopped asking for audio, is reopening or hangs, or a server whose cycles run late
    // on a loaded machine). Then no more are queued than the one that comes next (for passes
    // shorter than half a second, half a second of them), as when the audio keeps time: each
    // pass holds its reader and buffers until it has played, so a sink that nobody drains would
    // otherwise take another pass, and its memory, at every boundary for as long as the output
    // is gone.
    const float pass_wall = L / std::max(std::isnan(st.speed) ? 0.01f : st.speed, 0.01f);
    const std::size_t ahead = static_cast<std::size_t>(std::clamp(std::ceil(0.5f / pass_wall), 1.0f, 64.0f));
    auto append_pass = [&] {
        if (st.sink->len() > ahead) return false;
        PassSource& p = pass_source();
        if (p.buffer) return st.sink->append_loop_buffer(p.buffer->as_loop_buffer(), gain, speed);
        if (p.pending || !p.from_file) return false;
        playback::SourcePtr chain;
        if (!chain_ready(c, path, S, L, kPassFadeIn, &chain)) return false;
        const bool ok = append_chain(*st.sink, std::move(chain));
        chain_ready(c, path, S, L, kPassFadeIn, nullptr);  // the next pass, read ahead
        return ok;
    };
    // The exits' segments, read without the lock: `ready` asks for one and tells whether it is
    // in; `segment` queues it.
    auto ready = [&](float from, std::optional<float> length) {
        return chain_ready(c, path, from, length, 0.005f, nullptr);
    };
    auto segment = [&](float from, std::optional<float> length) {
        playback::SourcePtr chain;
        if (!chain_ready(c, path, from, length, 0.005f, &chain)) return false;
        return append_chain(*st.sink, std::move(chain));
    };
    // Until what an exit plays is in, the loop goes on (one more pass once the boundary is
    // close) and the exit is carried out at a later boundary.
    auto wait_for_exit = [&] {
        if (boundary < std::min(L * 0.25f, 0.1f) && append_pass()) {
            c.count_loop_pass();
            audit(audit::AuditEventKind::LoopPass, "loop pass queued", c.loop_pass_count);
        }
    };

    if (!c.loop_exit_armed) {
        if (append_pass()) {
            c.count_loop_pass();
            audit(audit::AuditEventKind::LoopPass, "loop pass queued", c.loop_pass_count);
        }
        return;
    }

    // The exit. The audio queued so far ends at media time e + m, where the pass that plays
    // now ends; whatever the exit appends starts there.
    const float m = left;
    const std::optional<float> end_pos = c.out_point_secs;
    const float T = end_pos ? std::max(*end_pos - E, 0.0f) : 0.0f;

    // Media position `at` begins playing at e + m: the offset that makes the shown position,
    // the marker checks and the remaining time follow the audio after the seam.
    auto continue_from = [&](float at) { st.start_offset_secs = at - (e + m); };
    auto stop_looping = [&] {
        st.loop_len_secs.reset();
        st.end_time.reset();
        c.loop_exit_armed = false;
        continue_from(E);
    };
    auto set_known_end = [&](std::optional<float> remaining) {
        if (remaining) {
            st.end_time = playback::duration_from_secs(static_cast<double>(*remaining) + e + m);
        } else {
            st.end_time.reset();
        }
    };
    // Whether all that entering loop block N from media position F plays is in (asking for it).
    auto enter_ready = [&](const LoopBlock& n, float from) {
        bool pending = false;
        LoopXfadeBufferPtr nbuf = ensure_loop_xfade_buffer(slot, n, path, &pending);
        if (pending) return false;
        const float X = entry_crossfade(n, nbuf != nullptr);
        const float G = std::max(n.start_secs - from, 0.0f);
        const float A = G > 0.01f ? n.start_secs : from;
        bool all = ready(A, std::max(n.end_secs - X - A, 0.01f));
        if (G > 0.01f) all = ready(from, G) && all;
        return all;
    };
    // Enters loop block N from media position F; false (nothing changed) when an append fails.
    auto enter_loop = [&](const LoopBlock& n, float from) {
        LoopXfadeBufferPtr nbuf = ensure_loop_xfade_buffer(slot, n, path);
        const float X = entry_crossfade(n, nbuf != nullptr);
        const float G = std::max(n.start_secs - from, 0.0f);
        const float A = G > 0.01f ? n.start_secs : from;
        bool ok = true;
        if (G > 0.01f) ok = segment(from, G);
        const float first = std::max(n.end_secs - X - A, 0.01f);
        if (ok) ok = segment(A, first);
        if (ok && X > 0.0f && nbuf) ok = st.sink->append_loop_buffer(nbuf->as_loop_buffer(), gain, speed);
        if (!ok) return false;
        float intro = (X > 0.0f ? first : 0.0f) + G + e + m;
        // Entered part-way into the loop without a crossfade: the first pass is short by the
        // part skipped, so the boundaries fall that much earlier.
        if (!(X > 0.0f) && A > n.start_secs) intro -= A - n.start_secs;
        st.loop_start_secs = n.start_secs;
        st.loop_len_secs = n.end_secs - n.start_secs - X;
        st.loop_intro_secs = std::max(intro, 0.0f);
        st.end_time.reset();
        continue_from(from);
        c.loop_block_id = n.id;
        c.loop_pass_count = 0;
        c.loop_exit_armed = false;
        st.fade_in_done = true;
        return true;
    };

    const Kind action = block ? block->exit_action.kind : Kind::StopInLoop;
    switch (action) {
        case Kind::Cut:  // carried out above
            return;
        case Kind::StopInLoop:
            if (c.exiting_loop) {
                c.loop_exit_armed = false;
                if (append_pass()) c.count_loop_pass();
                exit_entry("loop exit stop with fade", c.loop_pass_count);
            } else {
                stop_looping();
                exit_entry("loop exit stop", c.loop_pass_count);
            }
            return;
        case Kind::StopAtFadeEnd:
            if (c.exiting_loop && !(end_pos && T <= 0.01f) &&
                !ready(E, end_pos ? std::optional<float>(T) : std::nullopt))
                return wait_for_exit();
            c.loop_exit_armed = false;
            if (!c.exiting_loop) {
                stop_looping();
                exit_entry("loop exit stop", c.loop_pass_count);
            } else if (end_pos && T <= 0.01f) {
                stop_looping();
                exit_entry("loop exit stop (no tail)", c.loop_pass_count);
            } else if (segment(E, end_pos ? std::optional<float>(T) : std::nullopt)) {
                st.loop_len_secs.reset();
                set_known_end(end_pos ? std::optional<float>(T) : std::nullopt);
                continue_from(E);
                exit_entry("loop exit stop with fade", c.loop_pass_count);
            }
            return;
        case Kind::PlayTail: {
            const float p = std::isnan(block->end_secs) ? E : std::max(E, block->end_secs);
            const LoopBlock* next = ed ? loop_at_or_after(*ed, p) : nullptr;
            if (!(end_pos && T <= 0.01f) &&
                !(next ? enter_ready(*next, E) : ready(E, end_pos ? std::optional<float>(T) : std::nullopt)))
                return wait_for_exit();
            if (end_pos && T <= 0.01f) {
                stop_looping();
                exit_entry("loop exit stop (no tail)", c.loop_pass_count);
            } else if (next) {
                const LoopBlock n = *next;
                if (enter_loop(n, E)) exit_entry("loop exit play tail into loop " + n.id, 0);
            } else if (segment(E, end_pos ? std::optional<float>(T) : std::nullopt)) {
                set_known_end(end_pos ? std::optional<float>(T) : std::nullopt);
                st.loop_len_secs.reset();
                c.loop_exit_armed = false;
                continue_from(E);
                exit_entry("loop exit armed tail", c.loop_pass_count);
            }
            return;
        }
        case Kind::JumpToMarker: {
            const std::string id = block->exit_action.target_id;
            const button::PlaybackMarker* marker = nullptr;
            for (const auto& mk : ed->markers)
                if (mk.id == id) {
                    marker = &mk;
                    break;
                }
            if (!marker) {
                stop_looping();
                exit_entry("loop exit jump to marker " + id + " (not found, stopped)", c.loop_pass_count);
                return;
            }
            const float P = marker->position_secs;
            std::optional<float> length;
            if (end_pos) length = std::max(*end_pos - P, 0.0f);
            if (const LoopBlock* next = loop_at_or_after(*ed, P); !(next ? enter_ready(*next, P) : ready(P, length)))
                return wait_for_exit();
            if (const LoopBlock* next = loop_at_or_after(*ed, P)) {
                const LoopBlock n = *next;
                if (enter_loop(n, P)) exit_entry("loop exit jump to marker " + id + " into loop " + n.id, 0);
                return;
            }
            if (segment(P, length)) {
                st.loop_len_secs.reset();
                set_known_end(length);
                continue_from(P);
                c.loop_exit_armed = false;
                exit_entry("loop exit jump to marker " + id, c.loop_pass_count);
            }
            return;
        }
        case Kind::JumpToMarkerAndPause: {
            const std::string id = block->exit_action.target_id;
            bool found = false;
            for (const auto& mk : ed->markers) found = found || mk.id == id;
            if (found) {
                jump_button_to_marker_and_pause(slot, id);
                exit_entry("loop exit jump to marker " + id + " and pause", c.loop_pass_count);
            } else {
                stop_looping();
                exit_entry("loop exit jump to marker " + id + " and pause (not found, stopped)", c.loop_pass_count);
            }
            return;
        }
        case Kind::JumpToLoop: {
            const std::string id = block->exit_action.target_id;
            const LoopBlock* target = nullptr;
            for (const auto& b : ed->loop_blocks)
                if (b.id == id) {
                    target = &b;
                    break;
                }
            if (!target) {
                stop_looping();
                exit_entry("loop exit jump to loop " + id + " (not found, stopped)", c.loop_pass_count);
                return;
            }
            const LoopBlock n = *target;
            bool nbuf_pending = false;
            LoopXfadeBufferPtr nbuf = ensure_loop_xfade_buffer(slot, n, path, &nbuf_pending);
            const float X = entry_crossfade(n, nbuf != nullptr);
            const float len = std::max(n.end_secs - n.start_secs, 0.01f) - X;
            const float seg = std::max(len, 0.01f);
            if (nbuf_pending || !ready(n.start_secs, seg)) return wait_for_exit();
            bool ok = segment(n.start_secs, seg);
            if (ok && X > 0.0f && nbuf) ok = st.sink->append_loop_buffer(nbuf->as_loop_buffer(), gain, speed);
            if (!ok) return;
            st.loop_start_secs = n.start_secs;
            st.loop_len_secs = len;
            st.loop_intro_secs = (X > 0.0f ? seg : 0.0f) + e + m;
            st.end_time.reset();
            continue_from(n.start_secs);
            c.loop_block_id = n.id;
            c.loop_pass_count = 0;
            c.loop_exit_armed = false;
            st.fade_in_done = true;
            exit_entry("loop exit jump to loop " + n.id, 0);
            return;
        }
    }
}

}  // namespace quibex_core::state
