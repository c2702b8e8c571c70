/*
 * Opens the output streams, picks the mixer a sound plays on, and runs three single-instance
 * sounds: an embedded sound, the clip-editor preview and the slot preview. The embedded sound goes
 * through mixer_for_output, while both previews play on the main mix, so a stream has to be open
 * before anything can start. A preview runs in three steps: values are copied from the slot into a
 * plan, a free function decodes the file and builds a paused player from that plan, and the engine
 * method then starts it and keeps its state. Starting a sound first ends the earlier one of its
 * kind, so a failed start leaves that kind silent.
 */
#include "quibex_core/playback/output_engine.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "quibex_core/json/debug_quoted.hpp"
#include "quibex_core/playback/decoder.hpp"
#include "quibex_core/playback/test_tone.hpp"

namespace quibex_core::playback {

using audio_backend::log_line;

std::string quoted_path(const std::string& path) { return json::debug_quoted(path); }

// Builds new meter objects instead of zeroing the old ones, so a holder of an earlier shared
// pointer is no longer connected to this list.
void OutputEngine::create_meters(size_t outputs) {
    meters.clear();
    for (size_t i = 0; i < outputs; ++i) meters.push_back(std::make_shared<MeterState>());
}

// A named device that fails to open falls through to the default device. If that fails too,
// main_stream becomes null even when a working stream was there before, and the previews then
// return without playing.
void OutputEngine::open_main_stream(const std::optional<std::string>& selected, uint32_t ms) {
    std::optional<audio_backend::OutputStreamPtr> opened;
    if (selected) opened = audio_backend::open_named_stream(*host, *selected, ms);
    if (!opened) opened = audio_backend::open_default_stream(*host, ms);
    main_stream = opened ? std::move(*opened) : nullptr;
}

void OutputEngine::open_cart_streams(bool use_multichannel, std::vector<std::optional<std::string>> names,
                                     size_t output_count, uint32_t ms) {
    // Pads with empty names or drops the extra ones, so names[k] below is valid for each output.
    names.resize(output_count);
    std::vector<audio_backend::OutputStreamPtr> next(output_count);
    if (!use_multichannel) {
        for (size_t k = 0; k < output_count; ++k) {
            if (!names[k]) continue;
            // An entry left null, for lack of a name or because the device failed to open, is not
            // an error: mixer_for_output sends that output to the main mix.
            if (auto s = audio_backend::open_named_stream(*host, *names[k], ms)) next[k] = std::move(*s);
        }
    }
    // The old streams are kept until this assignment, after the new ones have been opened. In
    // multi-channel mode it installs output_count null entries.
    cart_streams = std::move(next);
}

// Groups and routes are handed over together because a route holds indexes into the group list;
// changing one without the other would point outputs at the wrong mixer.
void OutputEngine::rebuild_multichannel_streams(const audio_backend::multichannel::MultiChannelRouting& routing) {
    audio_backend::multichannel::rebuild_multichannel_streams(*host, routing, multichannel_groups, cart_mc_routes);
}

// The result points into a stream or group owned by the engine, so use it before those are
// reopened, rebuilt or finalized.
const Mixer* OutputEngine::mixer_for_output(std::optional<size_t> output) const {
    if (output) {
        const size_t i = *output;
        // A route is a pair of group index and slot within that group. The two fail differently:
        // with 2 groups, route (3, 0) falls through to the output's own stream, while route (0, 5)
        // into a group of 4 mixers returns null.
        if (i < cart_mc_routes.size() && cart_mc_routes[i] && cart_mc_routes[i]->first < multichannel_groups.size()) {
            const auto& mixers = multichannel_groups[cart_mc_routes[i]->first].state.mixers;
            const size_t k = cart_mc_routes[i]->second;
            return k < mixers.size() ? &mixers[k] : nullptr;
        }
        if (i < cart_streams.size() && cart_streams[i]) return &cart_streams[i]->mixer();
    }
    return main_stream ? &main_stream->mixer() : nullptr;
}

void OutputEngine::stop_test_tone() {
    if (test_tone) {
        if (test_tone->sink) test_tone->sink->stop();
        test_tone.reset();
    }
    test_tone_output.reset();
}

void OutputEngine::play_test_tone(std::optional<size_t> output) {
    play_embedded_sound(glits_wav(), "GLITS.wav", "test tone", output);
}

void OutputEngine::play_embedded_sound(std::span<const uint8_t> bytes, const std::string& file_name,
                                       const std::string& what, std::optional<size_t> output) {
    stop_test_tone();  // before anything can fail, so a failed start still ends the old one
    const Mixer* mixer = mixer_for_output(output);
    if (!mixer) {
        log_line("[quibex] no mixer available for " + what);
        return;
    }
    auto decoder = Decoder::open_memory(bytes);
    if (!decoder) {
        log_line("[quibex] failed to decode " + file_name + ": " + decoder.error());
        return;
    }
    // With no output given the sound plays on the main mix but is metered on the first meter.
    // Without a meter at that index the player gets null.
    const size_t meter_index = output.value_or(0);
    SharedMeter meter = meter_index < meters.size() ? meters[meter_index] : nullptr;
    auto player = VolumeControlledPlayer::connect_new_with_meter(*mixer, meter);
    // Read before take() moves the decoder into the player.
    const auto length = decoder.value()->total_duration();
    player->append_source(decoder.take());
    PlaybackState state;
    state.sink = std::move(player);
    state.started_at = PlaybackClock::now();
    state.end_time = length;
    state.sink->play();
    test_tone = std::move(state);
    test_tone_output = output;
}

namespace {

// Checks readability before decoding so the log tells an unreadable file from one that cannot be
// decoded. Either failure gives an empty result, which the builders turn into an empty
// PreparedPreview.
std::optional<std::unique_ptr<Decoder>> open_for_preview(const std::string& path) {
    if (auto readable = check_readable_file(path); !readable) {
        log_line("[quibex] preview open " + quoted_path(path) + ": " + readable.error());
        return std::nullopt;
    }
    auto decoder = Decoder::open_file(path);
    if (!decoder) {
        log_line("[quibex] preview decode " + quoted_path(path) + ": " + decoder.error());
        return std::nullopt;
    }
    return decoder.take();
}

PlaybackState preview_state(SinkPtr sink, float speed) {
    PlaybackState s;
    s.sink = std::move(sink);
    s.started_at = PlaybackClock::now();
    s.speed = speed;
    return s;
}

// Limits a source to secs, with a floor of 0.01 s so that a zero or negative length still yields a
// short source.
SourcePtr cut(SourcePtr s, float secs) {
    return std::make_unique<TakeDuration>(std::move(s), duration_from_secs(std::max(secs, 0.01f)));
}

}  // namespace

// Looks at the first block alone; later blocks are ignored even when the first is unusable. The
// comparison is also false for NaN, so a returned block has two ordered numbers.
std::optional<button::LoopBlock> editor_preview_loop_block(const std::optional<button::ClipPlaybackEditor>& E) {
    if (E && !E->loop_blocks.empty() && E->loop_blocks.front().end_secs > E->loop_blocks.front().start_secs)
        return E->loop_blocks.front();
    return std::nullopt;
}

void OutputEngine::play_or_stop_editor_preview(size_t b, std::vector<button::SoundButton>& slots,
                                               const PreviewServices& services) {
    if (b >= slots.size()) return;
    // The press counts as a stop only while the sound still runs. After it has ended by itself,
    // the same button starts it again.
    if (editor_preview_button == b && editor_preview && !editor_preview->is_finished()) {
        editor_preview->sink->stop();
        editor_preview.reset();
        editor_preview_button.reset();
        return;
    }
    if (editor_preview) {
        editor_preview->sink->stop();
        editor_preview.reset();
    }
    editor_preview_button.reset();

    auto& slot = slots[b];
    if (!slot.file_path) return;
    EditorPreviewPlan plan;
    plan.path = slot.file_path->string();
    // An unsaved draft wins over the stored editing data, but only when it belongs to this slot.
    if (editor_preview_draft_button == b && editor_preview_draft) plan.editor = editor_preview_draft;
    else if (slot.editor_metadata) plan.editor = slot.editor_metadata;
    // build_editor_preview derives the block again from the same plan.editor, so the buffer
    // requested here matches the loop it builds. Changing plan.editor in between would break that.
    const std::optional<button::LoopBlock> LB = editor_preview_loop_block(plan.editor);
    if (LB && services.ensure_loop_xfade_buffer) plan.loop_buffer = services.ensure_loop_xfade_buffer(b, *LB, plan.path);

    if (!main_stream) return;
    plan.mixer = main_stream->mixer();
    plan.slot_duration = slot.duration;
    plan.gain = slot.gain;
    plan.start_secs = editor_preview_start_secs;
    plan.boundary = editor_preview_boundary_button == b && editor_preview_boundary_active;
    plan.boundary_secs = editor_preview_boundary_secs;

    PreparedPreview prepared = build_editor_preview(plan);
    if (prepared.duration) {
        if (services.set_cached_duration) services.set_cached_duration(plan.path, *prepared.duration);
        slot.duration = duration_from_secs(*prepared.duration);
    }
    if (!prepared.state) return;
    // The builder stamped started_at while still preparing the player; stamping again here keeps
    // build time out of the elapsed position.
    prepared.state->started_at = PlaybackClock::now();
    prepared.state->sink->play();
    editor_preview = std::move(prepared.state);
    editor_preview_button = b;
}

// Tries three layouts in order: the boundary audition, the loop, then a single pass. A layout that
// is too short or cannot be built falls through to the next, so the decoder must not be consumed
// before a layout is certain to succeed.
PreparedPreview build_editor_preview(const EditorPreviewPlan& plan) {
    PreparedPreview out;
    if (!plan.mixer) return out;
    const std::string& path = plan.path;
    const std::optional<button::ClipPlaybackEditor>& E = plan.editor;
    float sp = 1.0f;
    // Speed 3.0 becomes 2.0 and 0 becomes 0.1. Infinity and NaN are caught first and give 1.0,
    // because clamp would let NaN through.
    if (E) sp = std::isfinite(E->speed) ? std::clamp(E->speed, 0.1f, 2.0f) : 1.0f;
    const std::optional<button::LoopBlock> LB = editor_preview_loop_block(E);
    const std::optional<loop_buffer::LoopBuffer>& X = plan.loop_buffer;
    const Mixer& mixer = *plan.mixer;

    auto decoder = open_for_preview(path);
    if (!decoder) return out;

    std::optional<double> D;
    // The length reported by the decoder wins over the slot's remembered one. With neither, D
    // stays empty and the end is treated as unknown below.
    if (auto total = (*decoder)->total_duration()) D = duration_secs(*total);
    else if (plan.slot_duration) D = duration_secs(*plan.slot_duration);
    out.duration = D;
    const bool K = D.has_value();

    float S = 0.0f;
    // NaN needs its own test: std::max(NaN, 0.0f) returns NaN, because the comparison inside it is
    // false.
    if (plan.start_secs) S = std::isnan(*plan.start_secs) ? 0.0f : std::max(*plan.start_secs, 0.0f);
    const float g = plan.gain;
    // Every player is made silent; the caller plays the one it takes.
    auto silent_player = [&] {
        auto player = std::make_unique<PlainPlayer>(mixer);
        player->pause();
        player->set_volume(1.0f);
        return player;
    };

    // Boundary preview: a lead-in up to the join, then a lead-out from the jump target.
    if (plan.boundary) {
        // An unknown length becomes the largest float, so the std::min calls below leave the
        // points as they are.
        const float Dc = K ? static_cast<float>(*D) : std::numeric_limits<float>::max();
        auto start_of = [](float v) { return std::isnan(v) || v < 0.0f ? 0.0f : v; };
        auto [b0, b1, b2, b3] = plan.boundary_secs;
        b0 = start_of(b0);
        b2 = start_of(b2);
        // A missing end collapses to its start, giving that side a length of zero.
        if (std::isnan(b1)) b1 = b0;
        if (std::isnan(b3)) b3 = b2;
        // Clamps both stretches to the file and keeps their lengths from going negative. For a 10
        // s file and points 8, 12, 2, 3: P1 = 8, L1 = 2, P0 = 2, L0 = 1, so T = 3.
        const float P1 = std::min(Dc, b0);
        const float L1 = std::max(std::min(Dc, std::max(P1, b1)) - P1, 0.0f);
        const float P0 = std::min(Dc, b2);
        const float L0 = std::max(std::min(Dc, std::max(P0, b3)) - P0, 0.0f);
        const float T = L1 + L0;
        if (T > 0.02f) {
            auto player = silent_player();
            // The segments are given by path, leaving the decoder untouched for the layouts below
            // if either append fails. The order matters: the lead-in is queued before the
            // lead-out.
            if (player->append_segment(path, g, P1, L1, sp) && player->append_segment(path, g, P0, L0, sp)) {
                auto st = preview_state(std::move(player), sp);
                // The loop fields describe the join here: L1 seconds from P1, then onward from P0.
                st.loop_len_secs = T;
                st.loop_intro_secs = L1;
                st.loop_start_secs = P0;
                st.end_time = duration_from_secs(T);
                st.start_offset_secs = P1;
                out.state = std::move(st);
                return out;
            }
        }
    }

    // The end: the out point when usable, else the file's length.
    float Q = 0.0f;
    // Q means something only when this is true. An out point of 12 s in a 10 s file gives 10; a
    // negative or NaN one is ignored in favour of the file's length.
    bool bounded = false;
    if (E && E->out_marker_secs && std::isfinite(*E->out_marker_secs) && *E->out_marker_secs >= 0.0f) {
        Q = K ? std::min(*E->out_marker_secs, static_cast<float>(*D)) : *E->out_marker_secs;
        bounded = true;
    } else if (K) {
        Q = static_cast<float>(*D);
        bounded = true;
    }

    if (LB) {
        const float ls = std::max(LB->start_secs, 0.0f);
        float le = std::max(LB->end_secs, 0.0f);
        // The end also cuts the loop: a block from 4 to 9 with an out point at 7 loops from 4 to
        // 7.
        if (bounded) le = std::min(Q, le);
        // A start at or past the loop's end, or a loop cut down to nothing, is played as a single
        // pass.
        if (le > ls && S < le) {
            const float L = std::max(le - ls, 0.01f);
            // The crossfade is held to 10 s and to just under half of the uncut block: for a 2 s
            // block, 1.5 becomes 0.99. Without a buffer it stays 0.
            float xf = 0.0f;
            if (X && std::isfinite(LB->crossfade_secs) && LB->crossfade_secs > 0.0f && LB->end_secs - LB->start_secs > 0.0f)
                xf = std::max(0.0f, std::min({LB->crossfade_secs, 10.0f, (LB->end_secs - LB->start_secs) * 0.5f - 0.01f}));
            auto player = silent_player();
            std::optional<PlaybackState> st;
            if (X) {
                if (S > 0.0f) (*decoder)->try_seek(duration_from_secs(S));
                // The lead stops where the crossfade begins, since the buffer takes over from
                // there. With S = 0, a loop from 4 to 8 and a 1 s crossfade, the lead lasts 7 s,
                // the repeating part 3 s, and end_time is 10 s.
                const float first = std::max(le - xf - S, 0.01f);
                SourcePtr lead = cut(std::move(*decoder), first);
                lead = with_varispeed(std::make_unique<Amplify>(std::move(lead), g), sp);
                SourcePtr loop = std::make_unique<RepeatForever>(std::make_unique<loop_buffer::LoopBufferSource>(*X, 0));
                loop = with_varispeed(std::make_unique<Amplify>(std::move(loop), g), sp);
                player->append_source(std::move(lead));
                player->append_source(std::move(loop));
                st = preview_state(std::move(player), sp);
                st->loop_len_secs = L - xf;
                st->loop_intro_secs = first;
                st->loop_start_secs = ls;
                st->end_time = duration_from_secs((L - xf) + first);
                st->start_offset_secs = S;
            } else {
                // Lead and loop read the same file at different positions and are queued together,
                // so each needs its own decoder. The first is moved only inside the branch below,
                // which leaves it usable for the single pass if this open fails.
                auto second = Decoder::open_file(path);
                if (second) {
                    SourcePtr loop_src = second.take();
                    loop_src->try_seek(duration_from_secs(ls));
                    // The cut sits inside the repeat, so what repeats is the stretch of L seconds
                    // and not the rest of the file.
                    loop_src = std::make_unique<RepeatForever>(cut(std::move(loop_src), L));
                    loop_src = with_varispeed(std::make_unique<Amplify>(std::move(loop_src), g), sp);
                    if (S > 0.0f) (*decoder)->try_seek(duration_from_secs(S));
                    const bool before_loop = S < ls;
                    // For a loop from 4 to 8, S = 1 plays 3 s up to the loop start, while S = 6
                    // plays the remaining 2 s of the loop; both then continue from 4.
                    const float first = std::max((before_loop ? ls : le) - S, 0.01f);
                    SourcePtr lead = with_varispeed(std::make_unique<Amplify>(cut(std::move(*decoder), first), g), sp);
                    player->append_source(std::move(lead));
                    player->append_source(std::move(loop_src));
                    st = preview_state(std::move(player), sp);
                    st->loop_len_secs = L;
                    // Uses the true distance to the loop instead of the floored one: with S =
                    // 3.995 and ls = 4 the lead is cut at 0.01 s, but the intro is 0.005 s.
                    st->loop_intro_secs = before_loop ? std::max(ls - S, 0.0f) : first;
                    st->loop_start_secs = ls;
                    st->end_time = duration_from_secs(before_loop ? first + L : L + first);
                    st->start_offset_secs = S;
                }
            }
            if (st) {
                out.state = std::move(st);
                return out;
            }
            // The second decoder failed: the region plays once.
        }
    }

    // Once through.
    auto player = silent_player();
    // The sink is filled in at the end, once the player has its source.
    auto st = preview_state(nullptr, sp);
    if (bounded) {
        // A start beyond the end is pulled back to it: S = 12 with Q = 10 gives S = 10 and the
        // minimum 0.01 s, so the preview ends almost at once.
        S = std::min(S, std::max(Q, 0.0f));
        const float len = std::max(Q - S, 0.01f);
        if (S > 0.0f) (*decoder)->try_seek(duration_from_secs(S));
        player->append_source(with_varispeed(std::make_unique<Amplify>(cut(std::move(*decoder), len), g), sp));
        st.end_time = duration_from_secs(len);
    } else {
        // With no known end there is no cut and no end_time; the source runs until the decoder is
        // exhausted.
        if (S > 0.0f) (*decoder)->try_seek(duration_from_secs(S));
        player->append_source(with_varispeed(std::make_unique<Amplify>(std::move(*decoder), g), sp));
    }
    st.start_offset_secs = S;
    st.sink = std::move(player);
    out.state = std::move(st);
    return out;
}

void OutputEngine::play_or_stop_slot_preview(size_t b, std::vector<button::SoundButton>& slots,
                                             const std::vector<playlist::PlaylistData>& playlists,
                                             float master_volume, const PreviewServices& services) {
    if (b >= slots.size()) return;
    auto& slot = slots[b];
    // These checks come before the stop, so a press on a slot that cannot be previewed leaves a
    // running preview alone.
    if (slot.button_function != button::ButtonFunction::Clip) return;
    if (!slot.file_path && !slot.playlist_id) return;

    std::optional<PlaybackState> taken = std::move(slot_preview);
    slot_preview.reset();
    if (taken && taken->sink) taken->sink->stop();
    // Compared before the index is cleared below; afterwards a second press could not be told from
    // a press on another slot.
    const bool same = slot_preview_button == b;
    taken.reset();
    slot_preview_button.reset();
    if (same) return;

    if (!main_stream) return;
    auto plan = plan_slot_preview(slot, playlists);
    if (!plan) return;
    // plan_slot_preview leaves the mixer empty, and build_slot_preview returns nothing without
    // one.
    plan->mixer = main_stream->mixer();
    PreparedPreview prepared = build_slot_preview(*plan);
    if (prepared.duration) {
        if (services.set_cached_duration) services.set_cached_duration(plan->path, *prepared.duration);
        if (!slot.playlist_id) slot.duration = duration_from_secs(*prepared.duration);
    }
    if (!prepared.state) return;
    start_slot_preview(*prepared.state, master_volume);
    slot_preview = std::move(prepared.state);
    slot_preview_button = b;
}

// A playlist id takes precedence over the slot's own file. An unknown or empty playlist gives no
// plan; it does not fall back to that file.
std::optional<SlotPreviewPlan> plan_slot_preview(const button::SoundButton& slot,
                                                 const std::vector<playlist::PlaylistData>& playlists) {
    SlotPreviewPlan plan;
    if (slot.playlist_id) {
        auto it = std::find_if(playlists.begin(), playlists.end(),
                               [&](const playlist::PlaylistData& p) { return p.id == *slot.playlist_id; });
        if (it == playlists.end() || it->tracks.empty()) return std::nullopt;
        plan.path = it->tracks.front().string();
    } else if (slot.file_path) {
        plan.path = slot.file_path->string();
    } else {
        return std::nullopt;
    }
    plan.editor = slot.editor_metadata;
    if (!slot.playlist_id) plan.slot_duration = slot.duration;  // a track's length is not the slot's
    plan.gain = slot.gain;
    plan.fade_in_secs = slot.fade_in_secs;
    plan.fade_out_secs = slot.fade_out_secs;
    return plan;
}

// Plays the stretch between the in and out markers once, with the slot's gain and fades. The speed
// and loop blocks in the editing data are not applied here, unlike in build_editor_preview.
PreparedPreview build_slot_preview(const SlotPreviewPlan& plan) {
    PreparedPreview out;
    if (!plan.mixer) return out;
    const std::string& path = plan.path;
    auto decoder = open_for_preview(path);
    if (!decoder) return out;

    // A playlist slot previews its first track: that track's length is not the slot's.
    std::optional<double> D;
    if (auto total = (*decoder)->total_duration()) D = duration_secs(*total);
    else if (plan.slot_duration) D = duration_secs(*plan.slot_duration);
    out.duration = D;
    float s = 0.0f;
    std::optional<float> e;
    if (plan.editor) {
        if (auto in = plan.editor->in_marker_secs) s = std::isnan(*in) ? 0.0f : std::max(*in, 0.0f);
        if (auto out_marker = plan.editor->out_marker_secs; out_marker && std::isfinite(*out_marker) && *out_marker >= 0.0f)
            e = D && *D < *out_marker ? static_cast<float>(*D) : *out_marker;
    }
    if (!e && D) e = static_cast<float>(*D);
    // An in point at or past the end is dropped: in 9 and end 6 plays from 0 for 6 s.
    if (e && *e <= s) s = 0.0f;
    if (s > 0.0f) (*decoder)->try_seek(duration_from_secs(s));
    std::optional<float> len;
    if (e) len = std::max(*e - s, 0.01f);

    // Connected without a meter, so the preview does not register on the output meters.
    auto player = VolumeControlledPlayer::connect_new_with_meter(*plan.mixer, nullptr);
    player->pause();  // silent until the caller takes it
    SourcePtr chain = std::move(*decoder);
    if (len) chain = cut(std::move(chain), *len);
    chain = std::make_unique<Amplify>(std::move(chain), plan.gain);
    player->append_source(std::move(chain));
    // Fetched on its own line because the next call moves the player away, and the order in which
    // arguments are evaluated is not fixed.
    auto volume = player->volume();
    out.state = PlaybackState::new_with_timeline(std::move(player), len ? std::optional(duration_from_secs(*len)) : std::nullopt,
                                                 false, plan.fade_in_secs, plan.fade_out_secs, 0.0f, 0.0f, volume);
    return out;
}

// The volume is set before play so the sound does not begin at another level. The slot's gain is
// already in the source chain, so the two multiply.
void start_slot_preview(PlaybackState& st, float master_volume) {
    if (!st.sink) return;
    st.sink->set_volume(master_volume);
    st.sink->play();
    st.started_at = PlaybackClock::now();
}

void OutputEngine::finalize() {
    while (!multichannel_groups.empty()) {
        // Moving the group out lets its stream be paused and then released at the end of the
        // iteration, before the next group is touched. Routes are left in place; with no groups,
        // the range check in mixer_for_output skips them.
        auto g = std::move(multichannel_groups.front());
        multichannel_groups.erase(multichannel_groups.begin());
        if (g.state.stream) g.state.stream->pause();
    }
    main_stream.reset();
    cart_streams.clear();
}

}  // namespace quibex_core::playback
