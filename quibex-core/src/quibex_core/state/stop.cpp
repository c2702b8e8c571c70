// Stopping: one instance, one slot, one output and everything, each stopped instance with its
// "clip stop requested" entry. Fade-outs last at least 100 ms.

#include <algorithm>
#include <set>

#include "quibex_core/state/app_state.hpp"

namespace quibex_core::state {

// Ends playing instances and logs each stop once. The audit entry is built from the instance while
// it is still in its list, then appended, and only then is the instance ended. Ending takes two
// forms: end_instance takes it out of its list and lets its sound fade in `fading`, while
// fade_out_in_place leaves a playing one listed until tick_playback finds it finished. Stopping
// one slot or one output uses the first form, stopping everything the second. Starts still pending
// are cancelled before the lists are searched.
audit::AuditLogEntry AppState::stop_entry(const ActiveCart& cart, const std::string& label, TriggerSource source,
                                          std::string_view reason) const {
    audit::AuditLogEntry e;
    e.timestamp_unix_ms = wall_ms();
    e.kind = audit::AuditEventKind::ClipStop;
    e.source = std::string(trigger_source_text(source));
    e.message = "clip stop requested";
    e.button_idx = cart.button_idx;
    e.clip_ref = clip_ref_for_slot(cart.button_idx);
    e.button_name = cart.name;
    e.cart = label;
    if (cart.button_idx < buttons.size()) e.playlist_id = buttons[cart.button_idx].playlist_id;
    e.gang_names = gang_targets_for_button(buttons, cart.button_idx);
    e.loop_count = cart.loop_pass_count;
    e.stop_reason = std::string(reason);
    return e;
}

// The end_logged mark keeps an instance to one end entry. One that fades in place is still listed,
// so a second stop would meet it again, and tick_playback would otherwise add "clip finished" when
// the fade ends.
void AppState::collect_stop(std::vector<audit::AuditLogEntry>& out, ActiveCart& cart, const std::string& label,
                            TriggerSource source, std::string_view reason) const {
    if (cart.end_logged) return;
    out.push_back(stop_entry(cart, label, source, reason));
    cart.end_logged = true;
}

// Erasing moves later instances down by one, so a caller's indexes past this one no longer hold.
void AppState::end_instance(std::vector<ActiveCart>& list, std::size_t index, float fade_secs) {
    if (index >= list.size()) return;
    ActiveCart cart = std::move(list[index]);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
    if (fade_secs > 0.0f && !cart.state.paused) {
        cart.state.start_fade_out(fade_secs);
        // Only the playback state lives on here. The slot number goes with the cart, so the end
        // rules that tick_playback runs for finished list entries do not run for this one.
        fading.push_back(std::move(cart.state));
    } else if (cart.state.sink) {
        cart.state.sink->stop();
    }
}

void AppState::fade_out_in_place(std::vector<ActiveCart>& list, const std::function<bool(const ActiveCart&)>& which) {
    // The index stays put after a removal. With playing, paused, playing: index 0 fades, index 1
    // is removed, and the third instance slides into index 1 and is tested next.
    for (std::size_t i = 0; i < list.size();) {
        if (!which(list[i])) {
            ++i;
        } else if (list[i].state.paused) {
            end_instance(list, i, 0.0f);
        } else {
            list[i].state.start_fade_out(list[i].fade_out_secs);
            ++i;
        }
    }
}

void AppState::stop_cart_a_clip(std::size_t index, float fade_secs) { end_instance(cart_a, index, fade_secs); }

void AppState::stop_exclusive_cart(std::size_t list, std::size_t index, float fade_secs) {
    if (list >= exclusive_carts.size()) return;
    end_instance(exclusive_carts[list], index, fade_secs);
}

void AppState::stop_button(std::size_t slot, TriggerSource source) {
    // The pre-action runs even when the debounce check then drops the stop, as does the
    // post-action at the end. The lists are searched only after this chain has run.
    execute_event_chain(slot, button::EventSource::OnPreAction, source, 0, std::nullopt);
    if (!is_debounced(slot, source, true)) {
        // A start still opening its file would have been playing by now: it is called off.
        cancel_pending_starts([slot](std::size_t s, const PendingStart&) { return s == slot; });
        // Yields the first instance of the slot in a list. The exclusive lists are searched only
        // when cart_a holds none, and the loop ends at the first hit, so one call ends at most one
        // instance.
        auto find_in = [&](std::vector<ActiveCart>& list) -> std::optional<std::size_t> {
            for (std::size_t i = 0; i < list.size(); ++i)
                if (list[i].button_idx == slot) return i;
            return std::nullopt;
        };
        std::vector<audit::AuditLogEntry> entries;
        if (auto i = find_in(cart_a)) {
            collect_stop(entries, cart_a[*i], "A", source, "user_stop");
            for (auto& e : entries) append_audit(std::move(e));
            stop_cart_a_clip(*i, cart_a[*i].fade_out_secs);
        } else {
            for (std::size_t r = 0; r < exclusive_carts.size(); ++r) {
                if (auto j = find_in(exclusive_carts[r])) {
                    collect_stop(entries, exclusive_carts[r][*j], cart_label_for_slot(true, r), source, "user_stop");
                    for (auto& e : entries) append_audit(std::move(e));
                    stop_exclusive_cart(r, *j, exclusive_carts[r][*j].fade_out_secs);
                    break;
                }
            }
        }
    }
    execute_event_chain(slot, button::EventSource::OnPostAction, source, 0, std::nullopt);
}

namespace {
// A forced stop gets an empty set, so no slot is spared.
std::set<std::size_t> protected_slots(const std::vector<button::SoundButton>& buttons, bool forced) {
    std::set<std::size_t> out;
    if (forced) return out;
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (buttons[i].protected_from_stop_all) out.insert(i);
    return out;
}
}  // namespace

// Output 0 is labelled "A"; a higher number maps to the exclusive label one below it, so output 3
// uses index 2. If route_list finds no list, pending starts are still cancelled and the pass still
// runs.
void AppState::stop_output_with_source_impl(std::size_t cart, TriggerSource source, std::string_view reason,
                                            bool forced) {
    const auto prot = protected_slots(buttons, forced);
    cancel_pending_starts([&](std::size_t slot, const PendingStart& p) { return p.route == cart && !prot.count(slot); });
    std::vector<ActiveCart>* list = route_list(cart);
    if (list) {
        const std::string label = cart == 0 ? "A" : cart_label_for_slot(true, cart - 1);
        std::vector<audit::AuditLogEntry> entries;
        for (auto& c : *list)
            if (!prot.count(c.button_idx)) collect_stop(entries, c, label, source, reason);
        for (auto& e : entries) append_audit(std::move(e));
        list = route_list(cart);  // unchanged by the appends; looked up again for clarity
        for (std::size_t i = 0; list && i < list->size();) {
            if (prot.count((*list)[i].button_idx)) {
                ++i;
                continue;
            }
            // The fade length is passed by value, so it is read before the instance is moved out.
            // The index is not advanced, since the next instance now stands there.
            end_instance(*list, i, (*list)[i].fade_out_secs);
        }
    }
    tick_playback();
}

void AppState::stop_all_with_source_impl(TriggerSource source, std::string_view reason, bool forced) {
    const auto prot = protected_slots(buttons, forced);
    // Starts still opening their files lose to the stop, whenever their files open.
    cancel_pending_starts([&](std::size_t slot, const PendingStart&) { return !prot.count(slot); });
    // Entries from all lists are gathered before the first is appended, so the log holds cart A's
    // stops first, then those of the exclusive lists in order.
    std::vector<audit::AuditLogEntry> entries;
    for (auto& c : cart_a)
        if (!prot.count(c.button_idx)) collect_stop(entries, c, "A", source, reason);
    for (std::size_t r = 0; r < exclusive_carts.size(); ++r)
        for (auto& c : exclusive_carts[r])
            if (!prot.count(c.button_idx)) collect_stop(entries, c, cart_label_for_slot(true, r), source, reason);
    for (auto& e : entries) append_audit(std::move(e));

    // A paused clip ends at once: it is silent already, and a fade would never run on it.
    auto unprotected = [&](const ActiveCart& c) { return !prot.count(c.button_idx); };
    // Faded instances stay in their lists, so their slots still get OnPostAction and OnStop from
    // tick_playback once the fade is over.
    fade_out_in_place(cart_a, unprotected);
    for (auto& list : exclusive_carts) fade_out_in_place(list, unprotected);

    slot_preview_pending_ = 0;  // a preview still opening its file never starts
    if (slot_preview_slot && slot_preview) {
        // The preview fades whether or not its slot is protected. A slot number past the end of
        // buttons has no fade length to read, so 0 is passed.
        const float secs = *slot_preview_slot < buttons.size() ? buttons[*slot_preview_slot].fade_out_secs : 0.0f;
        slot_preview->start_fade_out(secs);
    }
    tick_playback();
}

}  // namespace quibex_core::state
