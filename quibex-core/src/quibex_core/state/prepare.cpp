// Turning a slot into a ready playing instance: route, file, decoder, duration, editing data
// (in and out points, first loop, speed), the chain of sources on a new metered player, and
// the timing record. Every append decodes its first block before it returns, so the first
// sample is ready at the next audio callback.

#include <sys/stat.h>

#include <cmath>

#include "quibex_core/file_identity.hpp"
#include "quibex_core/playback/decoder.hpp"
#include "quibex_core/regular_file.hpp"
#include "quibex_core/state/app_state.hpp"
#include "quibex_core/state/diagnostics.hpp"
#include "quibex_core/state/missing_outputs.hpp"

namespace quibex_core::state {

namespace {

using playback::ActiveCart;
using playback::Decoder;
using playback::PlaybackState;
using playback::SourcePtr;

// A decoder seeked to `start` (when above 0; a failed seek is ignored) and cut to `length`
// (at least 0.01 s), or left to its natural end; then the slot's gain and speed.
// With a capture, what the cut decoder gives is kept in it (before the gain and speed, as a
// pass buffer holds it).
SourcePtr segment(std::unique_ptr<Decoder> dec, float start, std::optional<float> length, float gain, float speed,
                  const loop_buffer::PassCapturePtr& keep = nullptr) {
    if (start > 0.0f) dec->try_seek(playback::duration_from_secs(start));
    SourcePtr s = std::move(dec);
    if (length) {
        const float d = std::isnan(*length) ? 0.01f : std::max(*length, 0.01f);
        s = std::make_unique<playback::TakeDuration>(std::move(s), playback::duration_from_secs(d));
        if (keep) s = std::make_unique<loop_buffer::KeepPass>(std::move(s), keep);
    }
    s = std::make_unique<playback::Amplify>(std::move(s), gain);
    return playback::with_varispeed(std::move(s), speed);
}

std::unique_ptr<Decoder> open_decoder(const std::string& path) {
    auto r = Decoder::open_file(path);
    if (!r) return nullptr;
    return r.take();
}

}  // namespace

std::optional<playback::Mixer> AppState::route_mixer(std::size_t route) const {
    if (route < output_mc_routes.size() && output_mc_routes[route] &&
        output_mc_routes[route]->first < multichannel_groups.size()) {
        const auto& group = multichannel_groups[output_mc_routes[route]->first];
        const std::size_t pair = output_mc_routes[route]->second;
        // A pair beyond the group's is no route at all (no fallback to the stream or main mix).
        if (pair >= group.state.mixers.size()) return std::nullopt;
        return group.state.mixers[pair];
    }
    if (route < cart_streams.size() && cart_streams[route] && *cart_streams[route]) return (*cart_streams[route])->mixer();
    if (main_stream && *main_stream) return (*main_stream)->mixer();
    return std::nullopt;
}

namespace {
bool failing(const audio_backend::StreamHealth& h) { return h.state == audio_backend::StreamHealth::State::Failed; }
}  // namespace

std::optional<std::string> AppState::route_unheard(std::size_t route) const {
    bool heard = false;
    // The same choice of stream as route_mixer's.
    if (route < output_mc_routes.size() && output_mc_routes[route] &&
        output_mc_routes[route]->first < multichannel_groups.size()) {
        const auto& group = multichannel_groups[output_mc_routes[route]->first];
        heard = output_mc_routes[route]->second < group.state.mixers.size() && group.state.stream &&
                !failing(group.state.stream->health());
    } else if (route < cart_streams.size() && cart_streams[route] && *cart_streams[route]) {
        heard = !failing((*cart_streams[route])->health());
    } else if (main_stream && *main_stream) {
        heard = !failing((*main_stream)->health());
    }
    if (heard) return std::nullopt;
    return "no audio output is open for " + missing_output_label(route);
}

void AppState::drop_unheard_players() {
    if (main_stream && *main_stream && failing((*main_stream)->health())) (*main_stream)->mixer().drop_released_players();
    for (const auto& stream : cart_streams)
        if (stream && *stream && failing((*stream)->health())) (*stream)->mixer().drop_released_players();
    for (const auto& group : multichannel_groups)
        if (group.state.stream && failing(group.state.stream->health()))
            for (const auto& mixer : group.state.mixers) mixer.drop_released_players();
}

std::optional<InstancePlan> AppState::plan_instance(std::size_t slot, std::size_t route) {
    if (slot >= buttons.size()) return std::nullopt;

    // 1. Mixer of the route.
    std::optional<playback::Mixer> mixer = route_mixer(route);
    if (!mixer) return std::nullopt;

    const button::SoundButton& b = buttons[slot];
    InstancePlan plan;
    plan.slot = slot;
    plan.route = route;
    plan.mixer = std::move(mixer);
    plan.meter = route < meters.size() ? meters[route] : nullptr;
    plan.slot_file = b.file_path;
    plan.slot_playlist = b.playlist_id;

    // 2-3. The file: the slot's own, or its playlist's current track.
    if (!b.playlist_id) {
        if (!b.file_path) return std::nullopt;
        plan.path = b.file_path->string();
        plan.measured = db.cached_duration_row(plan.path);
    } else {
        const playlist::PlaylistData* pl = nullptr;
        for (const auto& p : playlists)
            if (p.id == *b.playlist_id) {
                pl = &p;
                break;
            }
        if (!pl || pl->tracks.empty()) return std::nullopt;
        playlist::PlaylistRuntimeState rt;
        rt.play_order = pl->tracks;
        if (pl->mode == playlist::PlaylistMode::Random) playlist::lcg_shuffle(rt.play_order);
        rt.track_started_at = clock->now();
        // Only the rows are read here: whether each still describes its file is a look at the
        // file, made without the lock.
        for (const auto& t : rt.play_order)
            if (auto row = db.cached_duration_row(t)) plan.track_rows.emplace_back(t, *row);
        rt.crossfade_secs = pl->crossfade_secs;
        rt.on_replay = pl->on_replay;
        rt.mode = pl->mode;
        const auto pos = playlist::PlaylistRuntimeState::next_available_idx(rt.play_order, 0, missing_media);
        if (!pos) return std::nullopt;
        if (!missing_media.empty())
            for (const auto& t : rt.play_order)
                if (missing_media.contains(t)) plan.missing_tracks.insert(t);
        rt.current_index = *pos;
        plan.path = rt.play_order[*pos].string();
        plan.runtime = std::move(rt);
    }

    // The editing data in force, and the values the chain is built with.
    if (editor_preview_draft_slot == slot && editor_preview_draft) plan.editor = *editor_preview_draft;
    else if (b.editor_metadata) plan.editor = *b.editor_metadata;
    plan.cached_duration = b.duration;
    plan.gain = b.gain;
    plan.fade_in_secs = (single_output() && single_output_quick_fire_all) ? 0.0f : b.fade_in_secs;
    plan.fade_out_secs = b.fade_out_secs;
    plan.name = b.name;
    if (plan.editor && !plan.editor->loop_blocks.empty()) {
        plan.loop_buffer = cached_loop_xfade_buffer(slot, plan.editor->loop_blocks[0], plan.path);
        plan.keep_first_pass = !plan.runtime && !loop_pass_cache.contains(std::make_pair(slot, plan.path));
    }
    return plan;
}

PreparedInstance prepare_planned_instance(InstancePlan plan) {
    PreparedInstance out;
    out.slot = plan.slot;
    out.slot_file = plan.slot_file;
    out.slot_playlist = plan.slot_playlist;
    out.path = plan.path;
    const bool own_file = !plan.runtime;
    if (plan.runtime)
        for (const auto& [track, row] : plan.track_rows) {
            struct stat st {};
            if (regular_file::stat_path(track, st) && row.describes(st))
                plan.runtime->known_durations[track] =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(playback::duration_from_secs(row.secs));
        }

    // 4. Open and decode. Only a regular file is opened, and never in a way that can wait. A
    // playlist track that fails gives way to the next one the playlist can play.
    std::unique_ptr<Decoder> dec;
    playlist::PathSet failed;
    for (;;) {
        if (auto readable = playback::check_readable_file(out.path); !readable) {
            out.lines.push_back("[quibex] open " + debug_quote(out.path) + ": " + readable.error());
        } else if (auto opened = Decoder::open_file(out.path); !opened) {
            out.lines.push_back("[quibex] decode " + debug_quote(out.path) + ": " + opened.error());
        } else if (plan.runtime && !opened.value()->peek()) {
            // A track that gives nothing would end its playlist at once.
            out.lines.push_back("[quibex] decode " + debug_quote(out.path) + ": no audio in the file");
        } else {
            dec = opened.take();
            break;
        }
        if (!plan.runtime) {
            out.unreadable = true;
            return out;
        }
        auto& rt = *plan.runtime;
        failed.insert(rt.play_order[rt.current_index]);
        playlist::PathSet skip = plan.missing_tracks;
        skip.insert(failed.begin(), failed.end());
        const auto next = playlist::PlaylistRuntimeState::next_available_idx(rt.play_order, rt.current_index + 1, skip);
        if (!next) {
            out.unreadable = true;  // every track failed: the last one with the rest
            return out;
        }
        out.failed_tracks.push_back(out.path);
        rt.current_index = *next;
        rt.queued_after_index.reset();
        out.path = rt.play_order[*next].string();
    }
    const std::string& path = out.path;

    // 5. Duration: the length measured when the file came in, while the file is still the one
    // it was measured on; else what the container claims (cached for the next time by the
    // state, once it takes this in); else the slot's.
    std::optional<playback::Duration> duration;
    if (plan.runtime) {
        const auto& known = plan.runtime->known_durations;
        if (auto it = known.find(plan.runtime->play_order[plan.runtime->current_index]); it != known.end()) {
            duration = it->second;
            out.duration_measured = true;
        }
    } else if (plan.measured) {
        struct stat st {};
        if (regular_file::stat_path(path, st) && plan.measured->describes(st)) {
            duration = std::chrono::duration_cast<playback::Duration>(playback::duration_from_secs(plan.measured->secs));
            out.duration_measured = true;
        }
    }
    if (!duration) duration = dec->total_duration();
    if (!duration && plan.cached_duration) duration = *plan.cached_duration;
    out.duration = duration;

    // 6. Editing data and timing values.
    const button::ClipPlaybackEditor* ed = plan.editor ? &*plan.editor : nullptr;
    float speed = 1.0f;
    if (ed && own_file && std::isfinite(ed->speed)) speed = std::clamp(ed->speed, 0.1f, 2.0f);
    float in = (ed && ed->in_marker_secs) ? std::max(*ed->in_marker_secs, 0.0f) : 0.0f;
    std::optional<float> end;
    if (duration) end = playback::duration_secs_f32(*duration);
    if (ed && ed->out_marker_secs && std::isfinite(*ed->out_marker_secs) && *ed->out_marker_secs >= 0.0f) {
        const float m = *ed->out_marker_secs;
        end = (end && !std::isnan(*end)) ? std::min(m, *end) : m;
    }
    if (end && !(*end > in)) in = 0.0f;

    std::optional<std::pair<float, float>> loop;
    const button::LoopBlock* first_block = nullptr;
    if (ed && !ed->loop_blocks.empty() && ed->loop_blocks[0].end_secs > ed->loop_blocks[0].start_secs) {
        first_block = &ed->loop_blocks[0];
        const float ls = std::max(in, std::max(first_block->start_secs, 0.0f));
        float le = std::max(first_block->end_secs, 0.0f);
        if (end) le = std::min(le, *end);
        if (le > ls) loop = std::make_pair(ls, le);
    }
    // The slot's gain is the instance's level, applied with its fades through the shared volume,
    // so a live change of the gain sets the level heard; the chains themselves play at 1.
    const float gain = 1.0f;
    const float level = plan.gain;
    const float fade_in = plan.fade_in_secs;
    const float fade_out = plan.fade_out_secs;

    // 7. Player on the route's mixer with its meter, silent until the start is committed.
    auto player = playback::VolumeControlledPlayer::connect_new_with_meter(*plan.mixer, plan.meter);
    player->pause();
    const playback::SharedVolumePtr volume = player->volume();

    // 8-9. The chain and its timeline.
    PlaybackState timeline;
    bool looping = false;
    auto make_loop_timeline = [&](float known_end, float start_offset, float loop_len, std::optional<float> lead_in,
                                  float loop_start) {
        timeline = PlaybackState::new_with_timeline(std::move(player), playback::duration_from_secs(known_end), true,
                                                    fade_in, fade_out, start_offset, loop_len, volume);
        if (lead_in) timeline.loop_intro_secs = *lead_in;
        timeline.loop_start_secs = loop_start;
        timeline.speed = speed;
        looping = true;
    };

    // A plain pass short enough to hold is kept as it is first played: the later passes are
    // queued from memory (see ensure_loop_pass_buffer), and the file is read once.
    const uint16_t channels = dec ? dec->channels() : 0;
    const uint32_t rate = dec ? dec->sample_rate() : 0;
    auto keep_pass = [&](float from, float len) -> loop_buffer::PassCapturePtr {
        if (!plan.keep_first_pass || !(len <= AppState::kMaxHeldLoopSecs) || channels == 0 || rate == 0)
            return nullptr;
        const uint64_t frames = playback::frames_in(playback::duration_from_secs(std::max(len, 0.01f)), rate);
        out.pass_capture = std::make_shared<loop_buffer::PassCapture>(channels, rate, (frames + 1) * channels);
        out.pass_start_secs = from;
        out.pass_len_secs = len;
        return out.pass_capture;
    };
    if (loop) {
        const auto [ls, le] = *loop;
        const float L = std::max(le - ls, 0.01f);
        LoopXfadeBufferPtr buffer = plan.loop_buffer;
        if (!buffer) {
            if (const auto x = loop_crossfade_secs(*first_block)) {
                std::string failure;
                buffer = build_loop_xfade_buffer(path, *first_block, *x, &failure);
                if (buffer) {
                    out.built_loop_buffer = buffer;
                    out.loop_block = *first_block;
                    out.loop_crossfade = *x;
                } else {
                    out.lines.push_back(std::move(failure));
                }
            }
        }
        float X = 0.0f;
        if (buffer) {
            const float xf = first_block->crossfade_secs;
            const float span = first_block->end_secs - first_block->start_secs;
            if (std::isfinite(xf) && xf > 0.0f && span > 0.0f)
                X = std::max(std::min({xf, 10.0f, span * 0.5f - 0.01f}), 0.0f);
        }
        if (ls > in && X > 0.0f) {  // a: lead-in and first pass up to the crossfade, then the buffer
            const float first = le - X - in;
            player->append_source(segment(std::move(dec), in, first, gain, speed));
            player->append_loop_buffer(buffer->as_loop_buffer(), gain, speed);
            const float seg = std::max(first, 0.01f);
            make_loop_timeline((L - X) + seg, in, L - X, seg, std::max(ls, 0.0f));
        } else if (ls > in) {  // b: lead-in, then one pass from a second decoder
            if (auto second = open_decoder(path)) {
                player->append_source(segment(std::move(dec), in, ls - in, gain, speed));
                const auto keep = keep_pass(ls, L);
                player->append_source(segment(std::move(second), ls, L, gain, speed, keep));
                make_loop_timeline((ls - in) + L, in, L, std::max(ls - in, 0.0f), std::max(ls, 0.0f));
            } else {
                loop.reset();
            }
        } else if (X > 0.0f) {  // c: starts inside the loop, with the buffer
            // The first pass runs from the start (the in point when that lies inside the
            // loop) to where the crossfade begins; every later pass is the buffer, which
            // covers the whole block, so the loop length is the block's, not the first pass's.
            const float first = L - X;
            player->append_source(segment(std::move(dec), ls, first, gain, speed));
            player->append_loop_buffer(buffer->as_loop_buffer(), gain, speed);
            const float seg = std::max(first, 0.01f);
            const float block_start = std::max(first_block->start_secs, 0.0f);
            const float pass = std::max(le - block_start, 0.01f) - X;
            make_loop_timeline(pass + seg, ls, pass, seg, block_start);
        } else {  // d: starts inside the loop, one plain pass
            const auto keep = keep_pass(ls, L);
            player->append_source(segment(std::move(dec), ls, L, gain, speed, keep));
            make_loop_timeline(L, ls, L, std::nullopt, std::max(ls, 0.0f));
        }
    }
    if (!looping) {
        if (!dec) dec = open_decoder(path);
        if (!dec) return out;
        std::optional<float> length;
        if (end) length = *end - in;
        player->append_source(segment(std::move(dec), in, length, gain, speed));
        timeline.started_at = playback::PlaybackClock::now();
        if (length) timeline.end_time = playback::duration_from_secs(std::max(*length, 0.01f));
        timeline.start_offset_secs = in;
        timeline.fade_in_ms = playback::saturating_ms(static_cast<double>(fade_in) * 1000.0);
        timeline.fade_in_done = timeline.fade_in_ms == 0;
        timeline.fade_factor = timeline.fade_in_done ? 1.0f : 0.0f;
        volume->store(timeline.fade_factor);
        timeline.volume = volume;
        timeline.fade_out_secs = fade_out;
        timeline.speed = speed;
        timeline.sink = std::move(player);
    }
    timeline.set_level_now(level);

    // 10. The instance.
    ActiveCart cart;
    if (plan.runtime) cart.playlist = std::any(std::move(*plan.runtime));
    cart.name = plan.name;
    if (ed && !ed->loop_blocks.empty() && ed->loop_blocks[0].end_secs > ed->loop_blocks[0].start_secs)
        cart.loop_block_id = ed->loop_blocks[0].id;
    cart.state = std::move(timeline);
    cart.out_point_secs = end;
    cart.button_idx = plan.slot;
    cart.output_idx = plan.route;
    cart.queued_sources = 1;
    cart.fade_out_secs = fade_out;
    out.cart = std::move(cart);
    return out;
}

std::optional<AppState::ActiveCart> AppState::take_prepared(PreparedInstance prepared) {
    for (const auto& line : prepared.lines) log_line(line);
    for (const auto& track : prepared.failed_tracks) missing_media.insert(track);
    if (prepared.unreadable) {
        missing_media.insert(prepared.path);
        return std::nullopt;
    }
    missing_media.erase(prepared.path);
    if (prepared.duration) {
        if (!prepared.duration_measured) cache_duration(prepared.path, playback::duration_secs(*prepared.duration));
        // The slot learns it only while it still holds what the plan was made from, and only
        // when it played its own file: a playlist's track is not the slot's length (the slot
        // shows its playlist's running time).
        if (prepared.slot < buttons.size() && !prepared.slot_playlist && buttons[prepared.slot].file_path == prepared.slot_file &&
            !buttons[prepared.slot].playlist_id)
            buttons[prepared.slot].duration = *prepared.duration;
    }
    if (prepared.pass_capture)
        loop_pass_captures_[std::make_pair(prepared.slot, prepared.path)] =
            PassCaptureEntry{prepared.pass_capture, prepared.pass_start_secs, prepared.pass_len_secs};
    if (prepared.built_loop_buffer && prepared.loop_block)
        store_loop_xfade_buffer(prepared.slot, *prepared.loop_block, prepared.path, prepared.built_loop_buffer,
                                prepared.loop_crossfade);
    return std::move(prepared.cart);
}

std::optional<AppState::ActiveCart> AppState::prepare_active_cart(std::size_t slot, std::size_t route) {
    auto plan = plan_instance(slot, route);
    if (!plan) return std::nullopt;
    auto cart = take_prepared(prepare_planned_instance(std::move(*plan)));
    // Built silent for a start that may still be called off; this caller wants it now.
    if (cart && cart->state.sink) cart->state.sink->play();
    return cart;
}

namespace {
// The file stem of a path's last component as the slot name ("Clip" when there is none).
std::string slot_name_for(const std::string& path) {
    const std::filesystem::path p(path);
    std::string file = p.filename().string();
    if (file.empty() || file == "." || file == "..") return "Clip";
    const auto dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0) return file;
    return file.substr(0, dot);
}

// Stored in one spelling (absolute, no "." or ".." steps, no doubled separators), so the same
// file is the same text wherever it is shown or looked up. A ".." step is looked at on disk.
IncomingFile incoming(const std::string& given, std::optional<playback::Duration> measured) {
    return IncomingFile{given, file_identity::normal_path(given).native(), measured, false};
}
}  // namespace

void AppState::load_file_into_button(std::size_t slot, const std::string& given,
                                     std::optional<playback::Duration> measured) {
    load_file_into_button(slot, incoming(given, measured));
}

void AppState::load_file_into_button(std::size_t slot, const IncomingFile& file) {
    if (slot >= buttons.size()) return;
    if (is_slot_reserved(slot)) {
        log_line("[quibex] Refused to load file into reserved slot " + std::to_string(slot));
        return;
    }
    const std::string& path = file.path;
    std::optional<std::chrono::nanoseconds> duration;
    // The cache's row for the file; whether it still describes the file is a look at the file,
    // made without the lock below.
    std::optional<database::AppDatabase::CachedDuration> row;
    if (file.measured) {
        duration = *file.measured;
        cache_measured_duration(file);
    } else {
        row = db.cached_duration_row(path);
    }
    auto& b = buttons[slot];
    const bool reset_color = b.button_function != button::ButtonFunction::Clip || b.playlist_id.has_value();
    b.file_path = std::filesystem::path(path);
    // Named after the path as given: "sub/.." gives no file name, not the folder it leads to.
    b.name = slot_name_for(file.given);
    b.duration = duration;
    b.stem_metadata.reset();
    b.editor_metadata.reset();
    b.button_function = button::ButtonFunction::Clip;
    b.playlist_id.reset();
    b.playlist_track_count.reset();
    if (reset_color) b.color = button::kDefaultColor;
    if (duration) return;
    // The cached length while it still describes the file, else the container's claim, read
    // without the lock; the slot learns it once it is in, while it still holds the file and
    // nothing has told its length since.
    run_file_work("length|" + std::to_string(slot) + "|" + path, [slot, path, row]() -> FileCommit {
        std::optional<playback::Duration> claim;
        struct stat st {};
        const bool cached = row && regular_file::stat_path(path, st) && row->describes(st);
        if (cached) claim = playback::duration_from_secs(row->secs);
        else if (auto dec = open_decoder(path)) claim = dec->total_duration();
        if (!claim) return nullptr;
        return [slot, path, d = *claim, cached](AppState& s) {
            if (!cached) s.cache_duration(path, playback::duration_secs(d));
            if (slot < s.buttons.size() && s.buttons[slot].file_path && s.buttons[slot].file_path->native() == path &&
                !s.buttons[slot].playlist_id && !s.buttons[slot].duration)
                s.buttons[slot].duration = d;
        };
    });
}

bool AppState::load_job_result_into_button(std::int64_t job_project_id, std::size_t slot, const std::string& path,
                                           std::optional<playback::Duration> measured) {
    return load_job_result_into_button(job_project_id, slot, incoming(path, measured));
}

bool AppState::load_job_result_into_button(std::int64_t job_project_id, std::size_t slot, const IncomingFile& file) {
    // A job queued before a project switch must not write into the new project's slots.
    if (job_project_id != project_id) {
        log_line("[quibex] Refused to load file into slot " + std::to_string(slot) +
                 " of a project that is no longer open");
        return false;
    }
    const bool free = slot < buttons.size() && !is_slot_reserved(slot);
    load_file_into_button(slot, file);  // prints the refusal for a reserved slot
    return free;
}

std::vector<IncomingFile> ready_incoming_files(
    const StateHandle& handle, const std::vector<std::pair<std::string, std::optional<playback::Duration>>>& files) {
    std::vector<IncomingFile> out;
    out.reserve(files.size());
    bool measured = false;
    for (const auto& [given, length] : files) {
        out.push_back(incoming(given, length));
        measured = measured || length.has_value();
    }
    if (!measured) return out;
    // The lengths go to the disk writer (which looks at each file to key its row), under a
    // short hold; the rows are in the file once it has written what was queued till then.
    AppState::QueuedWrites queued;
    {
        auto g = handle.lock();
        for (auto& f : out)
            if (f.measured) {
                g->cache_duration(f.path, playback::duration_secs(*f.measured));
                f.measure_stored = true;
            }
        queued = g->queued_writes();
    }
    queued.wait();
    return out;
}

IncomingFile ready_incoming_file(const StateHandle& handle, const std::string& given,
                                 std::optional<playback::Duration> measured) {
    return std::move(ready_incoming_files(handle, {{given, measured}}).front());
}

}  // namespace quibex_core::state
