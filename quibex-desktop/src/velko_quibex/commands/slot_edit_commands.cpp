// The edits of one slot that the grid's menus and the settings make: fades, live gain,
// retrigger mode, protection from stop-all, clearing, copy and paste, the output assignment
// and its numbering; the reservations that refuse an edit; clearing every slot's clip or
// output at once. Every edit is saved like any other (its answer waits for the file).
#include "velko_quibex/commands/slot_edit_commands.hpp"

#include "velko_quibex/commands/commands.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "quibex_core/file_identity.hpp"

namespace velko_quibex::commands {

namespace qb = quibex_core::button;

namespace {

// The refusals that more than one command here returns. They fit both result types: in an Outcome
// they stand in for the ButtonInfo, in a Done they fill the optional whose empty state means
// "allowed".
const Error kIndexOutOfRange{"button index out of range"};
const Error kReservedForStem{"This slot is reserved for a stem"};
const Error kDestinationReserved{"destination slot is reserved"};

// A slot counts as reserved while its job is being converted and also while the job still waits in
// the queue, so both places are searched. It reads the state directly, so the caller must hold the
// lock.
bool conversion_reserved(const AppState& s, std::size_t slot) {
    if (s.conversion_queue.active && s.conversion_queue.active->slot == slot) return true;
    for (const auto& j : s.conversion_queue.pending)
        if (j.slot == slot) return true;
    return false;
}

}  // namespace

// ---- slot editing ------------------------------------------------------------------------------

namespace {

// Clamps a setter's float; a non-finite value is refused (nothing is stored).
std::optional<Error> finite_or_error(float v, const char* what) {
    // This test has to come before std::clamp: a NaN compares false with both bounds, so clamping
    // can't be relied on to bring it into range.
    if (!std::isfinite(v)) return Error{std::string(what) + " must be a finite number"};
    return std::nullopt;
}

}  // namespace

// Both times are checked before anything is stored, so a bad fade-out can't leave a new fade-in
// behind. Finite values outside the range are pulled in rather than refused: 45 is stored as 30
// and -2 as 0.
Outcome<ButtonInfo> set_button_fades(const StateHandle& h, std::size_t slot, float fade_in, float fade_out) {
    if (auto e = finite_or_error(fade_in, "Fade-in time")) return *e;
    if (auto e = finite_or_error(fade_out, "Fade-out time")) return *e;
    auto g = h.lock();
    if (slot >= g->buttons.size()) return kIndexOutOfRange;
    g->buttons[slot].fade_in_secs = std::clamp(fade_in, 0.0f, 30.0f);
    g->buttons[slot].fade_out_secs = std::clamp(fade_out, 0.0f, 30.0f);
    g->save_session();
    return button_to_info(*g, slot);
}

// Stores the gain on the slot and also hands it to a cart that is playing the slot, so the change
// reaches running playback as well as the next start. Both get the clamped value: a request for 0
// becomes 0.1, one for 9 becomes 4.
Outcome<ButtonInfo> set_active_clip_gain(const StateHandle& h, std::size_t slot, float gain) {
    if (auto e = finite_or_error(gain, "Gain")) return *e;
    auto g = h.lock();
    AppState& s = *g;
    if (slot >= s.buttons.size()) return kIndexOutOfRange;
    const float v = std::clamp(gain, 0.1f, 4.0f);
    s.buttons[slot].gain = v;
    auto apply = [&](quibex_core::playback::ActiveCart& c) {
        c.state.ramp_started_at.reset();
        c.state.level = v;
        // The level keeps the plain gain, while the volume gets the gain times the current fade
        // factor. With gain 2 and a factor of 0.5 the volume becomes 1, so a fade in progress
        // isn't overridden. The volume pointer may be empty, in which case only the level changes.
        if (c.state.volume) c.state.volume->store(v * c.state.fade_factor);
        return true;
    };
    // Once a cart matches, the flag stops further updates: cart_a is searched first, then the
    // exclusive lists, and one cart at most is changed. With no match, the stored gain is the only
    // thing that changes.
    bool done = false;
    for (auto& c : s.cart_a)
        if (!done && c.button_idx == slot) done = apply(c);
    for (auto& list : s.exclusive_carts)
        for (auto& c : list)
            if (!done && c.button_idx == slot) done = apply(c);
    s.save_session();
    return button_to_info(s, slot);
}

// Changes the slot's stored mode and leaves the carts alone, unlike set_active_clip_gain.
Outcome<ButtonInfo> set_button_retrigger_mode(const StateHandle& h, std::size_t slot, qb::RetriggerMode mode) {
    auto g = h.lock();
    if (slot >= g->buttons.size()) return kIndexOutOfRange;
    g->buttons[slot].retrigger_mode = mode;
    g->save_session();
    return button_to_info(*g, slot);
}

Outcome<ButtonInfo> set_button_protected_from_stop_all(const StateHandle& h, std::size_t slot, bool on) {
    auto g = h.lock();
    if (slot >= g->buttons.size()) return kIndexOutOfRange;
    g->buttons[slot].protected_from_stop_all = on;
    g->save_session();
    return button_to_info(*g, slot);
}

// The index is checked before the reservation, and both before the clearing, so a refused call
// neither changes nor saves anything. The returned info describes the slot after it was cleared.
Outcome<ButtonInfo> clear_button(const StateHandle& h, std::size_t slot) {
    auto g = h.lock();
    if (slot >= g->buttons.size()) return kIndexOutOfRange;
    if (g->is_slot_reserved_for_stem_split(slot)) return kReservedForStem;
    g->clear_button(slot);
    g->save_session();
    return button_to_info(*g, slot);
}

// One lock spans the whole loop, so no other holder of the lock sees a half-cleared grid, and a
// single save covers all slots.
void clear_all_clips(const StateHandle& h) {
    auto g = h.lock();
    for (std::size_t i = 0; i < g->buttons.size(); ++i) g->clear_button(i);
    g->save_session();
}

// The record is built under the lock and returned by value, so later edits of the slot don't
// replace the copy. An index past the end gives an empty result instead of an error.
std::optional<qb::ButtonData> copy_button_data(const StateHandle& h, std::size_t slot) {
    auto g = h.lock();
    if (slot >= g->buttons.size()) return std::nullopt;
    return g->buttons[slot].to_data();
}

// The answer holds only while the lock does. The slot may become reserved right after the return,
// which is why paste_button_data repeats these checks under its own lock.
Done can_paste_to_slot(const StateHandle& h, std::size_t slot) {
    auto g = h.lock();
    if (slot >= g->buttons.size()) return kIndexOutOfRange;
    if (g->is_slot_reserved_for_stem_split(slot) || conversion_reserved(*g, slot)) return kDestinationReserved;
    return std::nullopt;
}

// The slot that just changed is the one that gives way: if it holds output 2, number 5 and another
// slot has the same pair, the other keeps it and this one gets a new number. A free number is
// kept, and a slot without an output loses its number. The caller holds the lock and saves
// afterwards.
void apply_output_number_rule(AppState& s, std::size_t slot) {
    auto& b = s.buttons[slot];
    if (!b.output_letter) {
        b.output_number.reset();
        return;
    }
    bool taken = false;
    if (b.output_number) {
        for (std::size_t i = 0; i < s.buttons.size(); ++i)
            if (i != slot && s.buttons[i].output_letter == b.output_letter &&
                s.buttons[i].output_number == b.output_number)
                taken = true;
    }
    if (!b.output_number || taken) {
        // The slot's own number must not count as used while it looks for a free one.
        b.output_number.reset();
        b.output_number = AppState::lowest_available_output_number(s.buttons, *b.output_letter);
    }
}

void settle_gang_membership(AppState& s, std::size_t slot) {
    const auto& b = s.buttons[slot];
    for (auto& gang : s.gangs) {
        // Removal runs over every gang before the matching one adds the slot, so a gang that
        // already listed it ends up with one entry, carrying the current output.
        std::erase_if(gang.members, [&](const qb::GangMember& m) { return m.button_idx == slot; });
        if (b.gang_id && gang.id == *b.gang_id) gang.members.push_back({slot, b.output_letter.value_or(0)});
    }
}

// Every refusal comes before the slot is written, so a refused paste leaves the old contents in
// place. The record is taken by value because its path is normalised and clip_only may replace it
// entirely.
Outcome<ButtonInfo> paste_button_data(const StateHandle& h, std::size_t slot, qb::ButtonData data, bool clip_only,
                                      std::optional<float> duration_secs) {
    // The pasted file is stored in one spelling, as every slot's is.
    if (data.file_path && !data.file_path->empty())
        data.file_path = quibex_core::file_identity::normal_path(*data.file_path);
    auto g = h.lock();
    AppState& s = *g;
    if (slot >= s.buttons.size()) return kIndexOutOfRange;
    if (s.is_slot_reserved_for_stem_split(slot) || conversion_reserved(s, slot)) return kDestinationReserved;
    if (data.playlist_id && AppState::is_streamdeck_page_turn_slot(s.active_layout, slot)) return Error{kPlaylistOnPageTurn};
    // A clip-only paste starts from a default record and takes over just the file, the playlist id
    // and a derived name; fades, gain, output, gang and the rest of the source's settings are
    // dropped.
    if (clip_only) {
        qb::ButtonData fresh;
        fresh.file_path = data.file_path;
        fresh.playlist_id = data.playlist_id;
        // The name comes from the file name without its extension, so "intro.wav" gives "intro". A
        // stem that isn't valid UTF-8 is passed over, and the playlist's name is used if there is
        // one.
        if (data.file_path && data.file_path->has_stem() &&
            quibex_json::is_valid_utf8(data.file_path->stem().native())) {
            fresh.name = data.file_path->stem().native();
        } else if (data.playlist_id) {
            for (const auto& p : s.playlists)
                if (p.id == *data.playlist_id) {
                    fresh.name = p.name;
                    break;
                }
        }
        data = std::move(fresh);
    }
    qb::SoundButton b = qb::SoundButton::from_data(data, s.playlists);
    // The pasted slot becomes a plain clip even if the source fired or stopped a gang, so the
    // targets of those functions are removed too.
    b.button_function = qb::ButtonFunction::Clip;
    b.fire_gang_id.reset();
    b.stop_gang_id.reset();
    // Only a real, non-negative length is kept; anything else leaves the length to be measured.
    if (duration_secs && std::isfinite(*duration_secs) && *duration_secs >= 0.0f)
        b.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*duration_secs));
    else b.duration.reset();
    // The new record must be in place first, because both rules below read the slot from the
    // state, not from the local copy.
    s.buttons[slot] = std::move(b);
    apply_output_number_rule(s, slot);
    settle_gang_membership(s, slot);
    s.save_session();
    return button_to_info(s, slot);
}

// The reasons are tested in a fixed order, stem split, conversion, recording, and the first that
// applies supplies the message. This overload is for callers that already hold the lock.
Done ensure_slot_not_reserved(const AppState& s, std::size_t slot) {
    if (s.is_slot_reserved_for_stem_split(slot)) return kReservedForStem;
    if (conversion_reserved(s, slot)) return Error{"This slot is reserved for a file conversion"};
    if (s.recording_target_slot == slot) return Error{"This slot is reserved for a recording"};
    return std::nullopt;
}

// Takes the lock for callers that don't hold it; the answer can be out of date as soon as it
// returns.
Done ensure_slot_not_reserved(const StateHandle& h, std::size_t slot) {
    auto g = h.lock();
    return ensure_slot_not_reserved(*g, slot);
}

Outcome<ButtonInfo> set_button_output_letter(const StateHandle& h, std::size_t slot,
                                             std::optional<std::size_t> output) {
    auto g = h.lock();
    AppState& s = *g;
    if (slot >= s.buttons.size()) return kIndexOutOfRange;
    // An output the project does not have is refused, not taken as "no output".
    if (output && *output >= s.output_total()) return Error{"output letter out of range"};
    auto& b = s.buttons[slot];
    // The letter is stored before apply_output_number_rule runs, since that rule compares the new
    // letter with the other slots.
    b.output_letter = output ? std::optional<std::uint64_t>(*output) : std::nullopt;
    if (b.gang_id) {
        for (auto& gang : s.gangs) {
            if (gang.id != *b.gang_id) continue;
            std::erase_if(gang.members, [&](const qb::GangMember& m) { return m.button_idx == slot; });
            // A gang's member entry carries its own copy of the output, so the old entry is
            // removed and a new one added. Without an output the slot stays off the member list,
            // though its gang id is kept.
            if (output) gang.members.push_back({slot, *output});
            break;
        }
    }
    // A slot with number 3 that moves to another output keeps 3 if it is free there; otherwise it
    // gets the lowest available number. Taken off its output, it loses the number.
    apply_output_number_rule(s, slot);
    s.save_session();
    return button_to_info(s, slot);
}

void clear_all_cart_assignments(const StateHandle& h) {
    auto g = h.lock();
    for (auto& b : g->buttons) {
        // Letter and number go together, as in apply_output_number_rule: a number has no meaning
        // without an output.
        b.output_letter.reset();
        b.output_number.reset();
    }
    g->save_session();
}

}  // namespace velko_quibex::commands
