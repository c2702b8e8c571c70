// Gangs: slots that fire together, found through each slot's gang id.

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>

#include "quibex_core/control_ids.hpp"
#include "quibex_core/state/app_state.hpp"

namespace quibex_core::state {

namespace {
// Gives a view into the caller's text and copies nothing, so that text must outlive the result.
// The casts matter because isspace() is undefined for a negative char, which bytes of accented
// letters can be.
std::string_view trim(std::string_view t) {
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    return t;
}
// The size check comes first because std::equal reads as many characters of b as a has.
bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}
}  // namespace

// The members are fired with the source Gang, and a call that comes with that source returns at
// once, so a gang's fire cannot set off another one in turn.
void AppState::fire_gang_by_id(const std::string& gang_id, TriggerSource source) {
    if (source == TriggerSource::Gang || single_output()) return;
    std::vector<std::size_t> members;
    // The slots are gathered before the first one fires, so what a fire changes cannot alter who
    // belongs to this round.
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (buttons[i].gang_id == gang_id) members.push_back(i);
    for (std::size_t m : members) play_or_stop_with_source_inner(m, TriggerSource::Gang, 0);
}

// Fires the rest of the slot's gang; the slot itself is left out. A slot without a gang, or one
// past the end, does nothing.
void AppState::fire_gang_members(std::size_t slot, TriggerSource source) {
    if (slot >= buttons.size() || !buttons[slot].gang_id || source == TriggerSource::Gang || single_output()) return;
    // A copy, not a reference into the slot.
    const std::string id = *buttons[slot].gang_id;
    std::vector<std::size_t> members;
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (i != slot && buttons[i].gang_id == id) members.push_back(i);
    for (std::size_t m : members) play_or_stop_with_source_inner(m, TriggerSource::Gang, 0);
}

// Membership goes by the gang id the slot has now, not the one it had when the instance started.
void AppState::stop_gang_by_id(const std::string& gang_id, TriggerSource source, std::string_view reason) {
    auto member = [&](const ActiveCart& c) {
        return c.button_idx < buttons.size() && buttons[c.button_idx].gang_id == gang_id;
    };
    // Starts still waiting are cancelled before the fades, or a member could begin to play after
    // its gang was stopped.
    cancel_pending_starts(
        [&](std::size_t slot, const PendingStart&) { return slot < buttons.size() && buttons[slot].gang_id == gang_id; });
    // The audit entries of all lists are gathered while the instances are as the stop found them,
    // and appended before any fade begins.
    std::vector<audit::AuditLogEntry> entries;
    for (auto& c : cart_a)
        if (member(c)) collect_stop(entries, c, "A", source, reason);
    for (std::size_t r = 0; r < exclusive_carts.size(); ++r)
        for (auto& c : exclusive_carts[r])
            if (member(c)) collect_stop(entries, c, cart_label_for_slot(true, r), source, reason);
    for (auto& e : entries) append_audit(std::move(e));
    // Protection from stop-all does not shield a gang member from its gang's stop.
    fade_out_in_place(cart_a, member);
    for (auto& list : exclusive_carts) fade_out_in_place(list, member);
    tick_playback();
}

// Lists the gangs that the enabled rules of the slot's event chain target, trimmed, sorted and
// without repeats. Targets "b", " a " and "b" give "a", "b"; a blank id is dropped.
std::vector<std::string> AppState::gang_targets_for_button(const std::vector<button::SoundButton>& buttons,
                                                           std::size_t slot) {
    std::vector<std::string> out;
    if (slot >= buttons.size() || !buttons[slot].event_chain) return out;
    for (const auto& rule : buttons[slot].event_chain->rules) {
        if (!rule.enabled || !rule.target) continue;
        if (const auto* g = rule.target->get_if<button::EventTarget::Group>()) {
            const auto t = trim(g->gang_id);
            if (!t.empty()) out.emplace_back(t);
        }
    }
    // std::unique removes only neighbours that are equal, so the sort has to come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Returns the error text to show, or nothing when the name may be used. Case and outer spaces do
// not count: " Drums " clashes with "drums".
std::optional<std::string> AppState::validate_gang_name(const std::vector<button::GangData>& gangs,
                                                        std::string_view name,
                                                        const std::optional<std::string>& editing_id) {
    const auto t = trim(name);
    if (t.empty()) return std::string("Gang name cannot be empty");
    for (const auto& g : gangs) {
        if (!iequals_ascii(trim(g.name), t)) continue;
        // The gang being edited may keep its own name or change just its case.
        if (editing_id && g.id == *editing_id) continue;
        return "A gang named \"" + std::string(t) + "\" already exists";
    }
    return std::nullopt;
}

// Finds the first gap from 1 up among the numbers taken under this output letter. With 1, 2, 2 and
// 4 taken, n goes to 2, then 3, the second 2 changes nothing, and 4 ends the search: the result is
// 3.
std::uint64_t AppState::lowest_available_output_number(const std::vector<button::SoundButton>& buttons,
                                                       std::uint64_t cart) {
    std::vector<std::uint64_t> used;
    for (const auto& b : buttons)
        if (b.output_letter == cart && b.output_number) used.push_back(*b.output_number);
    std::sort(used.begin(), used.end());
    std::uint64_t n = 1;
    for (std::uint64_t u : used) {
        // A number below n is a repeat or a zero and is passed over. This works only on the sorted
        // list.
        if (u == n) ++n;
        else if (u > n) break;
    }
    return n;
}

// Rewrites the name and colours of fire and stop buttons from the gang they point to, so a gang
// renamed "Drums" shows as "Fire Drums". What the button had there before is overwritten.
void AppState::sync_gang_action_buttons(std::vector<button::SoundButton>& buttons,
                                        const std::vector<button::GangData>& gangs) {
    for (auto& b : buttons) {
        const std::optional<std::string>* id = nullptr;
        const char* prefix = nullptr;
        if (b.button_function == button::ButtonFunction::FireGang && b.fire_gang_id) {
            id = &b.fire_gang_id;
            prefix = "Fire ";
        } else if (b.button_function == button::ButtonFunction::StopGang && b.stop_gang_id) {
            id = &b.stop_gang_id;
            prefix = "Stop ";
        } else {
            continue;
        }
        auto it = std::find_if(gangs.begin(), gangs.end(), [&](const button::GangData& g) { return g.id == **id; });
        // A button whose gang is not in the list keeps its last name and colours.
        if (it == gangs.end()) continue;
        b.name = prefix + it->name;
        b.color = it->color;
        b.custom_color_hex = it->custom_color_hex;
    }
}

// Takes one more than the highest number in use, counting references as well as gangs, so that a
// leftover reference to a deleted gang does not pick up the new one. With 1 and 3 in use the
// result is 4; the gap at 2 stays open.
std::string AppState::next_gang_id() {
    std::set<std::uint64_t> used;
    auto gang = [&](std::string_view id) {
        if (auto n = control_ids::parse_ref_value(id, "GNG")) used.insert(*n);
    };
    // Events 1 to 99 fire the gang of the same number.
    auto event = [&](std::string_view ref) {
        if (auto n = control_ids::parse_event_ref(ref); n && *n >= 1 && *n <= 99) used.insert(*n);
    };
    // Generic because cues and MIDI mappings pass their own action types, each with its own
    // FireGang and TriggerEvent.
    auto action = [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if (const auto* f = a.template get_if<typename A::FireGang>()) gang(f->gang_id);
        if (const auto* t = a.template get_if<typename A::TriggerEvent>()) event(t->event_ref);
    };
    for (const auto& g : gangs) gang(g.id);
    for (const auto& b : buttons) {
        for (const auto* id : {&b.gang_id, &b.fire_gang_id, &b.stop_gang_id})
            if (*id) gang(**id);
        if (!b.event_chain) continue;
        // Disabled rules count here too, unlike in gang_targets_for_button(): their reference is
        // still stored.
        for (const auto& rule : b.event_chain->rules) {
            if (!rule.target) continue;
            if (const auto* g = rule.target->get_if<button::EventTarget::Group>()) gang(g->gang_id);
            if (const auto* e = rule.target->get_if<button::EventTarget::Event>()) event(e->reference);
        }
    }
    for (const auto& cue : timecode_cues) action(cue.action);
    for (const auto& m : midi_mappings) action(m.action);
    // The last number given out counts only within the same project, so a number is not reused
    // there even when its gang was never kept or is gone.
    const std::uint64_t issued = gang_number_issued.first == project_id ? gang_number_issued.second : 0;
    if (issued > 0) used.insert(issued);

    // At the largest value the addition wraps to 0, which the branch below replaces.
    std::uint64_t next = used.empty() ? 1 : *used.rbegin() + 1;
    if (!used.empty() && *used.rbegin() == std::numeric_limits<std::uint64_t>::max()) {
        // Only a damaged reference gets here: take the lowest number nothing uses.
        next = 1;
        for (std::uint64_t n : used) {
            if (n != next) break;
            ++next;
        }
    }
    // The plain path gives a number above the last issued one. The lowest-number path may not, and
    // then the higher mark is kept.
    gang_number_issued = {project_id, std::max(next, issued)};
    return control_ids::gang_ref(next);
}

// Keeps the member lists right when two slots trade places.
void AppState::swap_gang_members(std::vector<button::GangData>& gangs, std::size_t a, std::size_t b) {
    for (auto& g : gangs)
        for (auto& m : g.members) {
            // The else is needed: with a 3 and b 5, a second plain test would turn the 3 that had
            // just become 5 back into 3.
            if (m.button_idx == a) m.button_idx = b;
            else if (m.button_idx == b) m.button_idx = a;
        }
}

}  // namespace quibex_core::state
