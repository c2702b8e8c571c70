// The one entry through which every input fires a slot: dispatch by slot function, debounce,
// resume, retrigger modes, route choice, one-at-a-time, gangs, the start entry and exclusive
// outputs.

#include <algorithm>

#include "quibex_core/state/app_state.hpp"
#include "quibex_core/state/diagnostics.hpp"

namespace quibex_core::state {

using button::ButtonFunction;
using button::RetriggerMode;

std::string AppState::cart_label_for_slot(bool has_output, std::size_t output_index) {
    if (!has_output) return "A";
    const std::size_t code = std::min<std::size_t>(static_cast<std::size_t>('B') + output_index, 255);
    std::string out;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

std::vector<AppState::ActiveCart>* AppState::route_list(std::size_t route) {
    if (route == 0) return &cart_a;
    if (route - 1 < exclusive_carts.size()) return &exclusive_carts[route - 1];
    return nullptr;
}

bool AppState::is_debounced(std::size_t slot, TriggerSource source, bool for_stop) {
    if (debounce_ms == 0 || !debounce_applies(source)) return false;
    const Instant now = clock->now();
    auto& map = for_stop ? stop_debounce : play_debounce;
    if (auto it = map.find(slot); it != map.end()) {
        if (it->second > now) return true;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second).count();
        if (elapsed <= static_cast<std::int64_t>(debounce_ms)) return true;
    }
    map[slot] = now;
    return false;
}

bool AppState::release_loops_for_button(std::size_t slot) {
    bool armed = false;
    auto first_of = [&](std::vector<ActiveCart>& list) {
        for (auto& c : list) {
            if (c.button_idx == slot) {
                armed = arm_loop_exit(c) || armed;
                return;
            }
        }
    };
    first_of(cart_a);
    for (auto& list : exclusive_carts) first_of(list);
    return armed;
}

void AppState::stop_button_instances_for_retrigger(std::size_t slot, TriggerSource source) {
    // Each instance the press ends is logged like any other stop, so the log can say how it ended.
    std::vector<audit::AuditLogEntry> entries;
    for (auto& c : cart_a)
        if (c.button_idx == slot) collect_stop(entries, c, "A", source, "retrigger");
    for (std::size_t r = 0; r < exclusive_carts.size(); ++r)
        for (auto& c : exclusive_carts[r])
            if (c.button_idx == slot) collect_stop(entries, c, cart_label_for_slot(true, r), source, "retrigger");
    for (auto& e : entries) append_audit(std::move(e));
    auto stop_in = [&](std::vector<ActiveCart>& list) {
        for (std::size_t i = 0; i < list.size();) {
            if (list[i].button_idx == slot) {
                end_instance(list, i, list[i].fade_out_secs);
            } else {
                ++i;
            }
        }
    };
    stop_in(cart_a);
    for (auto& list : exclusive_carts) stop_in(list);
}

void AppState::pause_button_instances(std::size_t slot) {
    auto pause_in = [&](std::vector<ActiveCart>& list) {
        for (auto& c : list) {
            if (c.button_idx != slot) continue;
            const float elapsed = c.state.elapsed_secs();
            if (c.state.sink) c.state.sink->pause();
            c.state.paused = true;
            c.state.paused_at_secs = std::max(elapsed, 0.0f);
        }
    };
    pause_in(cart_a);
    for (auto& list : exclusive_carts) pause_in(list);
}

void AppState::play_or_stop_with_source_inner(std::size_t slot, TriggerSource source, std::uint8_t depth) {
    if (slot >= buttons.size()) return;
    const ButtonFunction function = buttons[slot].button_function;
    // A Fire or Stop Gang slot whose gang was deleted keeps its target id, which no new gang
    // ever takes again; with no gang and no slot left on that id it does nothing and says so.
    auto gang_gone = [this](const std::string& id) {
        return std::none_of(gangs.begin(), gangs.end(), [&](const button::GangData& g) { return g.id == id; }) &&
               std::none_of(buttons.begin(), buttons.end(), [&](const button::SoundButton& b) { return b.gang_id == id; });
    };

    switch (function) {
        case ButtonFunction::StopAll:
            execute_event_chain(slot, button::EventSource::OnPreAction, source, depth, std::nullopt);
            stop_all_with_source_impl(source, "stop_all_button", false);
            return;
        case ButtonFunction::FireGang: {
            execute_event_chain(slot, button::EventSource::OnPreAction, source, depth, std::nullopt);
            if (slot >= buttons.size()) return;
            const auto id = buttons[slot].fire_gang_id;
            if (id && gang_gone(*id)) {
                log_line("[quibex] slot " + std::to_string(slot + 1) + " fires gang " + *id +
                         ", which was deleted: nothing plays");
                return;
            }
            if (id && source != TriggerSource::Gang && !single_output()) {
                std::vector<std::size_t> members;
                for (std::size_t i = 0; i < buttons.size(); ++i)
                    if (buttons[i].gang_id == *id) members.push_back(i);
                for (std::size_t m : members) play_or_stop_with_source_inner(m, TriggerSource::Gang, 0);
            }
            return;
        }
        case ButtonFunction::StopGang: {
            execute_event_chain(slot, button::EventSource::OnPreAction, source, depth, std::nullopt);
            if (slot >= buttons.size()) return;
            const auto id = buttons[slot].stop_gang_id;
            if (id && gang_gone(*id)) {
                log_line("[quibex] slot " + std::to_string(slot + 1) + " stops gang " + *id +
                         ", which was deleted: nothing stops");
                return;
            }
            if (id) stop_gang_by_id(*id, source, "stop_gang_button");
            return;
        }
        case ButtonFunction::StopOutput: {
            execute_event_chain(slot, button::EventSource::OnPreAction, source, depth, std::nullopt);
            if (slot >= buttons.size()) return;
            if (const auto cart = buttons[slot].stop_output_letter)
                stop_output_with_source_impl(static_cast<std::size_t>(*cart), source, "stop_output", false);
            return;
        }
        case ButtonFunction::Clip:
            break;
    }

    // 1. Debounce, on the press as it comes. A caller that answers says it was ignored.
    if (is_debounced(slot, source, false)) {
        if (refused_starts) refused_starts->push_back(debounced_text(slot));
        return;
    }

    // A start of this slot that is still opening its file goes first: this press is decided
    // once that start is in (or has been called off), exactly as if the two came in one go.
    // One whose file has not opened within the bound is given up, and this press is decided
    // on its own.
    give_up_stalled_starts(slot);
    if (auto it = pending_starts_.find(slot); it != pending_starts_.end()) {
        it->second.deferred.push_back({source, depth});
        return;
    }
    continue_clip_trigger(slot, source, depth);
}

void AppState::continue_clip_trigger(std::size_t slot, TriggerSource source, std::uint8_t depth) {
    if (slot >= buttons.size()) return;
    const button::SoundButton& b = buttons[slot];
    // 2. The playlist's replay option.
    playlist::PlaylistReplayAction on_replay = playlist::PlaylistReplayAction::Stop;
    if (b.playlist_id) {
        for (const auto& p : playlists)
            if (p.id == *b.playlist_id) {
                on_replay = p.on_replay;
                break;
            }
    }
    // 3. Quick fire.
    const bool quick = b.quick_fire || (single_output() && single_output_quick_fire_all);

    // 4. Resume a paused instance.
    if (!quick) {
        auto resume_in = [&](std::vector<ActiveCart>& list) {
            for (auto& c : list) {
                if (c.button_idx == slot && c.state.paused) {
                    if (c.state.sink) c.state.sink->play();
                    c.state.resume_from_pause();
                    return true;
                }
            }
            return false;
        };
        if (resume_in(cart_a)) return;
        for (auto& list : exclusive_carts)
            if (resume_in(list)) return;
    }

    // The route a start takes (step 7 below), and the refusal of a start its output cannot play.
    auto route_of = [&]() -> std::optional<std::size_t> {
        if (single_output() || quick) return std::size_t{0};
        const auto letter = buttons[slot].output_letter;
        if (letter && *letter < output_total() && (*letter == 0 || *letter - 1 < exclusive_carts.size()))
            return static_cast<std::size_t>(*letter);
        if (require_output_assignment) return std::nullopt;
        return std::size_t{0};
    };
    // An output that cannot play it now (no stream, or one that stopped asking for audio) gets
    // no start: no file is opened and nothing waits for a callback that may never come.
    // The pre-action chain runs as for any start that could not be made.
    auto refuse_unheard = [&](std::size_t route) {
        auto unheard = route_unheard(route);
        if (!unheard || !host) return false;
        tell_unheard(*unheard);
        finish_clip_start(slot, route, source, depth, std::nullopt);
        return true;
    };

    // 5-6. Retrigger.
    auto has_slot = [&](const std::vector<ActiveCart>& list) {
        return std::any_of(list.begin(), list.end(), [&](const ActiveCart& c) { return c.button_idx == slot; });
    };
    bool playing = has_slot(cart_a);
    for (const auto& list : exclusive_carts) playing = playing || has_slot(list);
    if (playing && !quick) {
        if (release_loops_for_button(slot)) return;
        switch (b.retrigger_mode) {
            case RetriggerMode::PauseResume:
                if (on_replay == playlist::PlaylistReplayAction::Skip && try_skip_playlist_on_replay(slot, source))
                    return;
                pause_button_instances(slot);
                return;
            case RetriggerMode::PlayStop:
                stop_button_instances_for_retrigger(slot, source);
                return;
            case RetriggerMode::Restart:
                // A restart its output cannot play is refused whole: the instance playing is
                // left as it is (heard again once its output is back), not stopped for a start
                // that is not made.
                if (const auto route = route_of(); route && refuse_unheard(*route)) return;
                stop_button_instances_for_retrigger(slot, source);
                break;
            case RetriggerMode::Ignore:
                return;
        }
    }

    // 7. Route.
    const auto routed = route_of();
    if (!routed) {
        pending_no_output_alert = slot;
        return;
    }
    const std::size_t route = *routed;
    if (refuse_unheard(route)) return;

    // 8. Prepare: what the start needs is taken now; the file is opened and its first block
    // decoded without the lock, and the start comes back to commit (steps 9 to 13).
    auto plan = plan_instance(slot, route);
    if (!plan) {
        finish_clip_start(slot, route, source, depth, std::nullopt);
        return;
    }
    StartJob job;
    job.token = ++next_start_token_;
    job.plan = std::move(*plan);
    job.done = std::make_shared<std::promise<void>>();
    std::shared_ptr<StartOutcome> outcome;
    if (start_waits) {
        outcome = std::make_shared<StartOutcome>();
        start_waits->push_back({job.token, job.done->get_future().share(), outcome});
    }
    PendingStart& pending = pending_starts_[slot];
    pending.token = job.token;
    pending.route = route;
    pending.source = source;
    pending.depth = depth;
    pending.since = clock->now();
    pending.opening_since = std::chrono::steady_clock::now();
    pending.progress = job.progress;
    pending.deferred.clear();
    pending.awaited = false;
    pending.slot_file = job.plan.slot_file;
    pending.slot_playlist = job.plan.slot_playlist;
    pending.outcome = std::move(outcome);
    if (starts_) starts_->submit(*this, std::move(job));
    else InlineStartRunner().submit(*this, std::move(job));
}

void AppState::commit_start(StartJob job, PreparedInstance prepared) {
    const std::size_t slot = job.plan.slot;
    // What the file told is kept whatever happens to the start.
    std::optional<ActiveCart> cart = take_prepared(std::move(prepared));
    auto it = pending_starts_.find(slot);
    if (it == pending_starts_.end() || it->second.token != job.token) return;  // called off meanwhile
    PendingStart pending = std::move(it->second);
    pending_starts_.erase(it);

    // The slot or its output may have changed while the file was opened: the start is dropped
    // then (its triggers that waited are decided on what is there now).
    const bool same_slot = slot < buttons.size() && buttons[slot].file_path == job.plan.slot_file &&
                           buttons[slot].playlist_id == job.plan.slot_playlist;
    const auto mixer = route_mixer(pending.route);
    const bool same_route = mixer && job.plan.mixer && *mixer == *job.plan.mixer;
    if (same_slot && !same_route && cart) {
        log_line("[quibex] output of slot " + std::to_string(slot) + " changed while its file was opened; not started");
        cart.reset();
    }
    // A device that asks for audio once per buffer of the length the user set (half a second,
    // say) is not late when it asks a little after the bound: it has two buffers more. The
    // bound runs from the trigger, or from now for a start that took longer to prepare (a busy
    // machine): the time its file took is judged on its own (give_up_stalled_starts), and the
    // output must not be taken for silent before it had a chance to ask for the start.
    if (cart && cart->state.sink)
        cart->state.sink->must_reach_output_by(std::max(pending.opening_since, std::chrono::steady_clock::now()) +
                                               kStartReachBound +
                                               2 * std::chrono::milliseconds(settings.audio_buffer_ms));
    // A caller that answers for the start waits for it to reach its output (a device paces it).
    if (pending.outcome) {
        pending.outcome->committed = true;
        pending.outcome->started = same_slot && cart;
        pending.outcome->committed_at = std::chrono::steady_clock::now();
        pending.outcome->clip_ref = clip_ref_for_slot(slot);
    }
    if (same_slot && cart && cart->state.sink && pending.outcome) {
        if (auto player = cart->state.sink->paced_player()) {
            player->caller_answers.store(true, std::memory_order_release);
            pending.outcome->player = std::move(player);
        }
    }
    if (same_slot) {
        // The caller that answers for this start has let the lock go (the file was opened on
        // another thread): what the commit sets off in turn (the rest of the slot's gang, on
        // other outputs) is collected for it here, so that its answer waits for those starts
        // as well and names those that cannot be heard.
        const bool for_caller = pending.outcome && !start_waits;
        std::vector<StartWait> follow_ons;
        std::vector<std::string> refused;
        struct Collect {
            AppState& s;
            bool on;
            ~Collect() {
                if (on) s.start_waits = nullptr, s.refused_starts = nullptr;
            }
        } collect{*this, for_caller && !refused_starts};
        if (collect.on) start_waits = &follow_ons, refused_starts = &refused;
        finish_clip_start(slot, pending.route, pending.source, pending.depth, std::move(cart));
        if (collect.on) {
            start_waits = nullptr, refused_starts = nullptr;
            await_starts(follow_ons);
            pending.outcome->follow_ons = std::move(follow_ons);
            pending.outcome->refused = std::move(refused);
        }
    }

    for (const auto& d : pending.deferred) {
        if (auto again = pending_starts_.find(slot); again != pending_starts_.end()) {
            again->second.deferred.push_back(d);
        } else {
            continue_clip_trigger(slot, d.source, d.depth);
        }
    }
}

void AppState::tell_unheard(const std::string& why) {
    if (refused_starts) {
        refused_starts->push_back(why);
        return;
    }
    start_notices.push_back("Nothing to play: " + why);
    if (start_notices.size() > kMaxStartNotices) start_notices.erase(start_notices.begin());
}

std::string AppState::storage_not_answering(const std::string& clip_ref) {
    return "the audio file of " + clip_ref + " cannot be read: the storage does not answer";
}

std::string AppState::start_not_ready(const std::string& clip_ref) {
    return clip_ref + " was not ready to play within " + std::to_string(kStartWallCeiling.count()) + " ms";
}

std::vector<std::size_t> AppState::give_up_stalled_starts(std::optional<std::size_t> slot) {
    std::vector<std::size_t> given_up;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = pending_starts_.begin(); it != pending_starts_.end();) {
        const auto waited = now - it->second.opening_since;
        if ((slot && it->first != *slot) || waited < kStartOpenBound) {
            ++it;
            continue;
        }
        // The thread's waits are read only for a start that has taken longer than the bound:
        // none for the starts of an ordinary pass.
        const bool storage = it->second.progress && it->second.progress->blocked_on_file(now) >= kStartOpenBound;
        if (!storage && waited < kStartWallCeiling) {
            ++it;
            continue;
        }
        // Its file may still open, late: the start is no longer pending, so it never plays
        // then (its commit finds no start of its token); the presses that waited for it go too.
        const std::string clip_ref = clip_ref_for_slot(it->first);
        const std::string reason = storage ? storage_not_answering(clip_ref) : start_not_ready(clip_ref);
        log_line("[quibex] " + reason +
                 (storage ? " (no answer within " + std::to_string(kStartOpenBound.count()) + " ms)" : "") +
                 "; not started");
        tell_given_up(it->first, it->second, reason);
        given_up.push_back(it->first);
        it = pending_starts_.erase(it);
    }
    return given_up;
}

void AppState::give_up_unreached_starts() {
    const auto now = std::chrono::steady_clock::now();
    auto look = [&](std::vector<ActiveCart>& list) {
        for (auto& c : list) {
            if (c.state.stopped || !c.state.sink || !c.state.sink->missed_output(now)) continue;
            c.state.stopped = true;  // ended by this pass, with its entry in the playback log
            const std::string text = unreached_text(clip_ref_for_slot(c.button_idx));
            log_line("[quibex] " + text + "; not started");
            // The caller that waited for it has answered so.
            if (auto p = c.state.sink->paced_player(); p && p->caller_answers.load(std::memory_order_acquire)) continue;
            start_notices.push_back("Nothing to play: " + text);
            if (start_notices.size() > kMaxStartNotices) start_notices.erase(start_notices.begin());
        }
    };
    look(cart_a);
    for (auto& list : exclusive_carts) look(list);
}

std::string AppState::unreached_text(const std::string& clip_ref) {
    return clip_ref + " did not reach its output within " + std::to_string(kStartReachBound.count()) +
           " ms: the output does not play";
}

std::string AppState::debounced_text(std::size_t slot) {
    return clip_ref_for_slot(slot) + " was pressed again within " + std::to_string(debounce_ms) +
           " ms: the press is ignored";
}

void AppState::tell_given_up(std::size_t slot, const PendingStart& start, const std::string& reason) {
    if (start.awaited) {
        given_up_awaited_.emplace_back(start.token, reason);
        if (given_up_awaited_.size() > kMaxStartNotices) given_up_awaited_.erase(given_up_awaited_.begin());
        return;
    }
    // A slot that holds something else by now would not have played the start anyway.
    if (slot >= buttons.size() || buttons[slot].file_path != start.slot_file ||
        buttons[slot].playlist_id != start.slot_playlist)
        return;
    start_notices.push_back("Nothing to play: " + reason);
    if (start_notices.size() > kMaxStartNotices) start_notices.erase(start_notices.begin());
}

namespace {
bool has_token(const std::vector<AppState::StartWait>& waits, std::uint64_t token) {
    return std::any_of(waits.begin(), waits.end(), [&](const AppState::StartWait& w) { return w.token == token; });
}
}  // namespace

void AppState::await_starts(const std::vector<StartWait>& waits) {
    for (auto& [slot, pending] : pending_starts_)
        if (has_token(waits, pending.token)) pending.awaited = true;
}

bool AppState::starts_on_their_way(const std::vector<StartWait>& waits) {
    if (!pending_starts_.empty()) give_up_stalled_starts();
    return std::any_of(pending_starts_.begin(), pending_starts_.end(),
                       [&](const auto& p) { return has_token(waits, p.second.token); });
}

std::vector<std::string> AppState::settle_awaited_starts(const std::vector<StartWait>& waits) {
    if (!pending_starts_.empty()) give_up_stalled_starts();
    // One still opening is no longer the caller's: its commit, its give-up and its missing
    // the output go to the page.
    for (auto& [slot, pending] : pending_starts_) {
        if (!has_token(waits, pending.token)) continue;
        pending.awaited = false;
        pending.outcome.reset();
    }
    std::vector<std::string> reasons;
    std::erase_if(given_up_awaited_, [&](const std::pair<std::uint64_t, std::string>& g) {
        if (!has_token(waits, g.first)) return false;
        reasons.push_back(g.second);
        return true;
    });
    return reasons;
}

void AppState::cancel_pending_starts(const std::function<bool(std::size_t, const PendingStart&)>& which) {
    for (auto it = pending_starts_.begin(); it != pending_starts_.end();) {
        if (which(it->first, it->second)) it = pending_starts_.erase(it);
        else ++it;
    }
    // A playlist's next track still opening goes the same way as a start of its slot.
    std::erase_if(pending_tracks_, [&](const PendingTrack& t) {
        PendingStart as_start;
        as_start.token = t.token;
        as_start.route = t.route;
        as_start.source = TriggerSource::Internal;
        return which(t.slot, as_start);
    });
}

void AppState::finish_clip_start(std::size_t slot, std::size_t route, TriggerSource source, std::uint8_t depth,
                                 std::optional<ActiveCart> prepared) {
    // 9. The pre-action chain runs whether or not the instance could be made.
    execute_event_chain(slot, button::EventSource::OnPreAction, source, depth, std::nullopt);
    if (!prepared) return;
    // 10. One at a time.
    if (single_output() && single_output_one_at_a_time)
        stop_all_with_source_impl(TriggerSource::Internal, "single_output_one_at_a_time", false);

    // 11. The rest of the slot's gang.
    fire_gang_members(slot, source);

    // 12. The start entry, then play.
    if (slot < buttons.size()) {
        audit::AuditLogEntry e;
        e.timestamp_unix_ms = wall_ms();
        e.kind = audit::AuditEventKind::ClipStart;
        e.source = std::string(trigger_source_text(source));
        e.message = "clip started";
        e.button_idx = slot;
        e.clip_ref = clip_ref_for_slot(slot);
        e.button_name = buttons[slot].name;
        e.cart = cart_label_for_slot(route != 0, route == 0 ? 0 : route - 1);
        e.playlist_id = buttons[slot].playlist_id;
        e.gang_names = gang_targets_for_button(buttons, slot);
        e.loop_count = 0;
        append_audit(std::move(e));
    }
    // The level is the slot's gain as it is now: a live change made while the instance was
    // being prepared reached only the instances already playing.
    if (slot < buttons.size()) prepared->state.set_level_now(buttons[slot].gain);
    if (prepared->state.sink) prepared->state.sink->play();
    prepared->state.started_at = clock->now();

    // 13. Exclusive output: whatever plays there gives way.
    std::vector<ActiveCart>* list = route_list(route);
    if (!list) return;  // the route's list went away during the rules above
    const bool exclusive = route < output_exclusive.size() && output_exclusive[route];
    if (exclusive) {
        const bool crash = route < output_exclusive_mode.size() &&
                           output_exclusive_mode[route] == button::OutputExclusiveMode::CrashStop;
        std::vector<ActiveCart> old = std::move(*list);
        list->clear();
        // Every instance that gives way is logged as a stop by the start that displaced it.
        const std::string label = cart_label_for_slot(route != 0, route == 0 ? 0 : route - 1);
        std::vector<audit::AuditLogEntry> entries;
        for (auto& c : old) collect_stop(entries, c, label, source, "exclusive_output");
        for (auto& e : entries) append_audit(std::move(e));
        for (auto& c : old) {
            if (crash || !(c.fade_out_secs > 0.0f) || c.state.paused) {
                if (c.state.sink) c.state.sink->stop();
            } else {
                c.state.start_fade_out(c.fade_out_secs);
                fading.push_back(std::move(c.state));
            }
        }
    }
    list->push_back(std::move(*prepared));
}

}  // namespace quibex_core::state
