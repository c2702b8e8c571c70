// Event chains of a slot, event references and the jumps rules use.

#include <algorithm>

#include "quibex_core/control_ids.hpp"
#include "quibex_core/state/app_state.hpp"
#include "quibex_core/state/diagnostics.hpp"
#include "quibex_core/state/file_work.hpp"

namespace quibex_core::state {

using button::EventAction;
using button::EventSource;
using button::EventTarget;

namespace {
// A bound on chains nested inside chains, whatever the chains' own max_depth allows.
constexpr std::size_t kMaxChainNesting = 32;

// Sums in unsigned and stops at 255. Plain 8-bit addition would turn 254 + 2 into 0, and a deeply
// nested chain would pass the max_depth test again.
std::uint8_t add_depth(std::uint8_t depth, std::uint8_t step) {
    return static_cast<std::uint8_t>(std::min<unsigned>(255u, static_cast<unsigned>(depth) + step));
}

// The result is at least 1 for each layout, since SetPage divides by it. A custom grid with no
// columns or rows counts as one slot, and one whose product would overflow is held at SIZE_MAX.
std::size_t slots_per_page(const AppState& s) {
    using layout::Layout;
    switch (s.active_layout) {
        case Layout::Desktop: case Layout::DesktopPortrait: return 18;
        case Layout::Desktop43: case Layout::Desktop43Portrait: return 24;
        case Layout::Custom: {
            const std::size_t c = s.custom_layout_cols, r = s.custom_layout_rows;
            if (c == 0 || r == 0) return 1;
            if (c > SIZE_MAX / r) return SIZE_MAX;
            return c * r;
        }
        case Layout::StreamDeckXL: case Layout::StreamDeckXLPortrait: return 32;
        case Layout::StreamDeckStandard: case Layout::StreamDeckStandardPortrait: return 15;
        case Layout::StreamDeckMini: case Layout::StreamDeckMiniPortrait: return 6;
        case Layout::StreamDeckPlus: case Layout::StreamDeckPlusPortrait: return 8;
    }
    // Reached only when active_layout holds a value that no case lists.
    return 18;
}
}  // namespace

// Runs the slot's rules for one source in three passes: the guards, then the filter and sort, then
// the actions. Actions can press or stop other slots and so come back here, which is why the
// guards stand before anything is touched. A slot's press started by a rule gets depth + 2, so
// counting from 0 the levels are 0, 2, 4, each tested against the max_depth of the chain about to
// run.
void AppState::execute_event_chain(std::size_t slot, EventSource key, TriggerSource source, std::uint8_t depth,
                                   const std::optional<std::string>& marker_id) {
    if (slot >= buttons.size() || !buttons[slot].event_chain) return;
    const button::ButtonEventChain chain = *buttons[slot].event_chain;  // actions may change the slot
    if (depth > chain.max_depth) return;

    // A chain already running further up the stack is not entered again: a rule that stops
    // or fires its own slot, or a cycle of rules between slots, would otherwise recurse
    // without end (the depth a stop passes on is always 0).
    const auto run_key = std::make_pair(slot, static_cast<std::uint8_t>(key));
    // The key holds the source as well as the slot, so a running chain of a slot still lets the
    // same slot's rules for another source in.
    if (running_chains_.count(run_key)) return;
    if (chain_nesting_ >= kMaxChainNesting) {
        log_line("[quibex] event chain nesting limit reached at slot " + std::to_string(slot));
        return;
    }

    // These pointers lead into the local copy of the chain, so they stay valid when an action
    // replaces or clears the slot's own chain.
    std::vector<const button::EventRule*> matching;
    for (const auto& rule : chain.rules) {
        if (!rule.enabled || rule.source != key) continue;
        // A marker rule without a marker id answers to any marker. One with an id needs the same
        // id from the caller and is skipped when the caller passed none.
        if (key == EventSource::OnMarker && rule.marker_id && (!marker_id || *rule.marker_id != *marker_id)) continue;
        matching.push_back(&rule);
    }
    // Leaves before the key and the nesting count are taken, so a chain with nothing to do uses up
    // no nesting level.
    if (matching.empty()) return;
    // Lower priority numbers run first. The sort must be stable, so that rules of equal priority
    // keep their order in the chain.
    std::stable_sort(matching.begin(), matching.end(),
                     [](const auto* a, const auto* b) { return a->priority < b->priority; });

    running_chains_.insert(run_key);
    ++chain_nesting_;
    // Undoes both entries on every way out, an exception from an action included. A key left
    // behind would keep this slot and source from ever running again.
    struct Leave {
        AppState& s;
        std::pair<std::size_t, std::uint8_t> k;
        ~Leave() {
            s.running_chains_.erase(k);
            --s.chain_nesting_;
        }
    } leave{*this, run_key};

    // Read once, so all rules of this run are measured against and stamped with the same moment,
    // however long the actions take.
    const Instant now = clock->now();
    for (const auto* rule : matching) {
        // With a lockout of 500 ms, a rule that fired 300 ms ago is skipped and one that fired 500
        // ms ago runs. A clock that has not moved on counts as 0 ms, so the rule stays locked.
        if (chain.lockout_ms != 0) {
            if (auto it = event_rule_last_fired.find(rule->id); it != event_rule_last_fired.end()) {
                const auto ms = now > it->second
                                    ? std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second).count()
                                    : 0;
                if (ms < static_cast<std::int64_t>(chain.lockout_ms)) continue;
            }
        }
        const auto& t = rule->target;
        switch (rule->action) {
            case EventAction::FireTarget:
                // This break leaves only the switch: a fire rule without a target does nothing,
                // yet is stamped below as having fired.
                if (!t) break;
                if (const auto* b = t->get_if<EventTarget::Button>()) {
                    play_or_stop_with_source_inner(static_cast<std::size_t>(b->index), source, add_depth(depth, 2));
                } else if (const auto* r = t->get_if<EventTarget::ButtonRange>()) {
                    // Both ends belong to the range, so 3 to 5 presses three slots, and a start
                    // past the end presses none. The size is read again on each turn because a
                    // press may change the slots.
                    for (std::uint64_t i = r->start; r->start <= r->end && i <= r->end; ++i) {
                        if (i >= buttons.size()) break;
                        play_or_stop_with_source_inner(static_cast<std::size_t>(i), source, add_depth(depth, 2));
                    }
                } else if (const auto* p = t->get_if<EventTarget::Playlist>()) {
                    // Only the first slot that holds the playlist is pressed, even if several hold
                    // it.
                    for (std::size_t i = 0; i < buttons.size(); ++i)
                        if (buttons[i].playlist_id == p->id) {
                            play_or_stop_with_source_inner(i, source, add_depth(depth, 2));
                            break;
                        }
                } else if (const auto* g = t->get_if<EventTarget::Group>()) {
                    // No depth goes along here, nor with an event reference, so for chains reached
                    // this way the set of running chains and the nesting limit are what end a
                    // cycle.
                    fire_gang_by_id(g->gang_id, source);
                } else if (const auto* e = t->get_if<EventTarget::Event>()) {
                    (void)trigger_event_ref_with_source(e->reference, source);
                }
                break;
            case EventAction::StopTarget:
                // Unlike a fire rule, a stop rule without a target acts on everything.
                if (!t) {
                    stop_all_with_source_impl(source, "event_chain_stop_all", false);
                } else if (const auto* b = t->get_if<EventTarget::Button>()) {
                    stop_button(static_cast<std::size_t>(b->index), source);
                } else if (const auto* r = t->get_if<EventTarget::ButtonRange>()) {
                    for (std::uint64_t i = r->start; r->start <= r->end && i <= r->end; ++i) {
                        if (i >= buttons.size()) break;
                        stop_button(static_cast<std::size_t>(i), source);
                    }
                } else if (const auto* p = t->get_if<EventTarget::Playlist>()) {
                    for (std::size_t i = 0; i < buttons.size(); ++i)
                        if (buttons[i].playlist_id == p->id) {
                            stop_button(i, source);
                            break;
                        }
                } else if (const auto* g = t->get_if<EventTarget::Group>()) {
                    // The members are gathered before the first stop, so changes that a stop
                    // brings about in the slots cannot alter which ones are visited.
                    std::vector<std::size_t> members;
                    for (std::size_t i = 0; i < buttons.size(); ++i)
                        if (buttons[i].gang_id == g->gang_id) members.push_back(i);
                    for (std::size_t m : members) stop_button(m, source);
                } else if (const auto* e = t->get_if<EventTarget::Event>()) {
                    (void)trigger_event_ref_with_source(e->reference, source);
                } else if (const auto* o = t->get_if<EventTarget::Output>()) {
                    stop_output_with_source_impl(static_cast<std::size_t>(o->number), source, "stop_output", false);
                }
                break;
            case EventAction::StopAllCrash: {
                // The audit entries are built from the carts, so they must be collected before the
                // lists are cleared. The sinks are then stopped directly, without going through
                // stop_button.
                std::vector<audit::AuditLogEntry> entries;
                for (auto& c : cart_a) collect_stop(entries, c, "A", source, "event_chain_crash");
                for (std::size_t r = 0; r < exclusive_carts.size(); ++r)
                    for (auto& c : exclusive_carts[r])
                        collect_stop(entries, c, cart_label_for_slot(true, r), source, "event_chain_crash");
                for (auto& e : entries) append_audit(std::move(e));
                auto stop_sink = [](PlaybackState& p) {
                    if (p.sink) p.sink->stop();
                };
                for (auto& c : cart_a) stop_sink(c.state);
                for (auto& list : exclusive_carts)
                    for (auto& c : list) stop_sink(c.state);
                for (auto& f : fading) stop_sink(f);
                if (slot_preview) stop_sink(*slot_preview);
                cart_a.clear();
                for (auto& list : exclusive_carts) list.clear();
                fading.clear();
                slot_preview.reset();
                slot_preview_slot.reset();
                // Calls off a preview whose file is still being opened: its commit finds that its
                // token no longer matches and does not start it.
                slot_preview_pending_ = 0;
                break;
            }
            case EventAction::ExitLoop: {
                // Arms the first instance of this slot in each list. The return leaves only the
                // lambda, so the other lists are still searched.
                auto first = [&](std::vector<ActiveCart>& list) {
                    for (auto& c : list)
                        if (c.button_idx == slot) {
                            arm_loop_exit(c);
                            return;
                        }
                };
                first(cart_a);
                for (auto& list : exclusive_carts) first(list);
                break;
            }
            case EventAction::JumpToMarker:
                // The slot is checked again because an earlier rule of this run may have changed
                // the slots.
                if (rule->jump_marker_id && slot < buttons.size() && buttons[slot].editor_metadata) {
                    for (const auto& m : buttons[slot].editor_metadata->markers)
                        if (m.id == *rule->jump_marker_id) {
                            jump_button_to_secs(slot, std::max(m.position_secs, 0.0f));
                            break;
                        }
                }
                break;
            case EventAction::JumpToMarkerAndPause:
                if (rule->jump_marker_id) jump_button_to_marker_and_pause(slot, *rule->jump_marker_id);
                break;
            case EventAction::SetPage:
                if (rule->set_page) {
                    // Pages count from 0 and the request is held to the last one: 40 slots at 18 a
                    // page give 2 + 1 = 3 pages, so a request for 5 ends on 2. Rounding up by the
                    // remainder avoids adding to a page size that may be SIZE_MAX.
                    const std::size_t per = slots_per_page(*this);
                    const std::size_t count = std::max<std::size_t>(buttons.size(), 1);
                    const std::size_t pages = count / per + (count % per ? 1 : 0);
                    current_page = static_cast<std::size_t>(
                        std::min<std::uint64_t>(*rule->set_page, pages == 0 ? 0 : pages - 1));
                }
                break;
        }
        // Stamped for each rule that got past the lockout, whether or not its action found
        // anything to do.
        event_rule_last_fired[rule->id] = now;
        // Only a rule that got past the lockout ends the run, so a locked one hands its turn on.
        // With rules A and B and a lockout of 500 ms, a first call runs A and a second within that
        // time runs B.
        if (chain.step_to_next) break;
    }
}

// Returns nothing on success and an error text otherwise. Number 0 stops everything, and 1 to 99
// stop the gang of that number if it exists.
std::optional<std::string> AppState::trigger_event_ref_with_source(const std::string& reference,
                                                                   TriggerSource source) {
    {
        // Written before the reference is parsed, so invalid and unsupported ones leave an entry
        // too.
        audit::AuditLogEntry e;
        e.timestamp_unix_ms = wall_ms();
        e.kind = audit::AuditEventKind::EventTriggered;
        e.source = std::string(trigger_source_text(source));
        e.message = "event reference triggered";
        e.event_ref = reference;
        append_audit(std::move(e));
    }
    const auto number = control_ids::parse_event_ref(reference);
    if (!number) return std::string("Invalid event reference");
    if (*number == 0) {
        audit::AuditLogEntry e;
        e.timestamp_unix_ms = wall_ms();
        e.kind = audit::AuditEventKind::EventTriggered;
        e.source = std::string(trigger_source_text(source));
        e.message = "stop all event executed";
        e.event_ref = "EVN:000";
        e.stop_reason = "event_ref_stop_all";
        append_audit(std::move(e));
        stop_all_with_source_impl(source, "event_ref_stop_all", false);
        return std::nullopt;
    }
    if (*number <= 99) {
        const std::string gang_id = control_ids::gang_ref(*number);
        const bool found =
            std::any_of(gangs.begin(), gangs.end(), [&](const button::GangData& g) { return g.id == gang_id; });
        if (found) {
            audit::AuditLogEntry e;
            e.timestamp_unix_ms = wall_ms();
            e.kind = audit::AuditEventKind::EventTriggered;
            e.source = std::string(trigger_source_text(source));
            e.message = "stop gang event executed";
            e.event_ref = control_ids::event_ref(*number);
            e.stop_reason = "event_ref_stop_gang";
            append_audit(std::move(e));
            stop_gang_by_id(gang_id, source, "event_ref_stop_gang");
            return std::nullopt;
        }
    }
    return std::string("Unsupported event reference");
}

// Moves the first playing instance of the slot, looking in cart_a before the exclusive lists. The
// old sound goes on until the new chain is ready, so on return the jump may still be outstanding.
void AppState::jump_button_to_secs(std::size_t slot, float secs) {
    if (slot >= buttons.size() || !buttons[slot].file_path) return;
    ActiveCart* inst = nullptr;
    for (auto& c : cart_a)
        if (c.button_idx == slot) {
            inst = &c;
            break;
        }
    for (std::size_t r = 0; !inst && r < exclusive_carts.size(); ++r)
        for (auto& c : exclusive_carts[r])
            if (c.button_idx == slot) {
                inst = &c;
                break;
            }
    if (!inst || !inst->state.sink) return;
    const float target = secs < 0.0f ? 0.0f : secs;
    const auto& b = buttons[slot];
    std::optional<float> end;
    if (b.editor_metadata && b.editor_metadata->out_marker_secs) {
        end = *b.editor_metadata->out_marker_secs;
    } else if (inst->out_point_secs) {
        // Where the clip ends as a media position (its out point or the file's end). The
        // known end cannot say that once a loop or a lead-in has shaped the timeline.
        end = *inst->out_point_secs;
    } else if (inst->state.end_time) {
        // The known end counts from the start of the current segment; as a media position it
        // lies at the segment's start offset plus that length.
        end = inst->state.start_offset_secs + playback::duration_secs_f32(*inst->state.end_time);
    }
    std::optional<float> length;
    // An end at 12 s and a target of 5 s leave 7 s to play, and a target past the end leaves 0.
    // Without a known end the length stays empty.
    if (end) length = std::max(*end - target, 0.0f);
    // The volume object is what the commit finds the instance by, so without one the jump could
    // not be completed.
    if (!inst->state.volume) return;
    // The file is read from the target without the lock; the jump is made once that is in,
    // while the instance still plays.
    const std::weak_ptr<playback::SharedVolume> owner = inst->state.volume;
    const std::string path = b.file_path->string();
    const float speed = inst->state.speed;
    // The same jump asked for again while the first is under way is dropped by run_file_work. A
    // different target makes its own key, and of two such jumps the one taken in last decides.
    const std::string key = "jump|" + std::to_string(reinterpret_cast<std::uintptr_t>(inst->state.volume.get())) +
                            "|" + key_part(target);
    run_file_work(key, [owner, path, target, length, speed]() -> FileCommit {
        auto chain = std::make_shared<playback::SourcePtr>(
            primed(playback::build_segment_chain(path, 1.0f, target, length, 0.005f, speed)));
        return [owner, target, length, chain](AppState& s) {
            // Looked up afresh, since the cart lists may have changed while the file was read and
            // the earlier pointer may no longer hold. An instance that has ended is not found.
            ActiveCart* inst = instance_by_volume(s, owner.lock());
            if (!inst || !inst->state.sink) return;
            auto& st = inst->state;
            st.sink->stop();
            if (!append_chain(*st.sink, std::move(*chain))) return;
            // The new chain is one straight segment, so the loop data of the old one must not
            // shape its timeline any more.
            st.loop_len_secs.reset();
            st.loop_intro_secs.reset();
            st.loop_start_secs.reset();
            st.end_time =
                length ? std::optional<playback::Duration>(playback::duration_from_secs(*length)) : std::nullopt;
            // Offset and end_time belong together: after a jump to 5 s with 7 s left, a later jump
            // that falls back on them gets 5 + 7 = 12 s as the end again.
            st.start_offset_secs = target;
            st.started_at = s.clock->now();
            st.last_marker_secs = target;
            inst->loop_exit_armed = false;
            // Paused meanwhile (a jump and pause): it stays paused, at the target.
            if (st.paused) {
                st.paused_at_secs = target;
                return;
            }
            st.sink->play();
        };
    });
}

// The jump is asked for before the pause, and the order matters: a commit that runs at once starts
// the sink, which is then paused here. A commit that comes later sees the paused flag and does not
// start it.
void AppState::jump_button_to_marker_and_pause(std::size_t slot, const std::string& marker_id) {
    if (slot < buttons.size() && buttons[slot].editor_metadata) {
        for (const auto& m : buttons[slot].editor_metadata->markers)
            if (m.id == marker_id) {
                jump_button_to_secs(slot, std::max(m.position_secs, 0.0f));
                break;
            }
    }
    // Searches in the same order as jump_button_to_secs, so the instance paused is the one that
    // jumps.
    auto pause_first = [&](std::vector<ActiveCart>& list) {
        for (auto& c : list)
            if (c.button_idx == slot) {
                if (c.state.sink) c.state.sink->pause();
                c.state.paused = true;
                // Already the target if the jump was taken in at once. Otherwise it holds only
                // until the commit writes the target over it.
                c.state.paused_at_secs = std::max(c.state.start_offset_secs, 0.0f);
                return true;
            }
        return false;
    };
    if (pause_first(cart_a)) return;
    for (auto& list : exclusive_carts)
        if (pause_first(list)) return;
}

}  // namespace quibex_core::state
