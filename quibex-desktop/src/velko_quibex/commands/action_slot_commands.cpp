// Slots that act instead of playing: stop-all, fire or stop a gang, stop one output.
#include "velko_quibex/commands/action_slot_commands.hpp"

#include <functional>

namespace velko_quibex::commands {

namespace qb = quibex_core::button;

namespace {

constexpr qb::Rgb kRed{180, 38, 38};
constexpr qb::Rgb kTeal{15, 118, 110};
constexpr qb::Rgb kNeutral{38, 38, 58};

const Error kIndexOutOfRange{"button index out of range"};
const Error kReservedForStem{"This slot is reserved for a stem"};

// Shared path of the four setters below. The lock is held from the checks through the save, and
// `set` runs under it, so a callback works on the `AppState` it is handed.
Outcome<ButtonInfo> make_action_button(const StateHandle& h, std::size_t slot,
                                       const std::function<std::optional<Error>(AppState&, qb::SoundButton&)>& set) {
    auto g = h.lock();
    AppState& s = *g;
    // Must come before `s.buttons[slot]`, which does no bounds check of its own.
    if (slot >= s.buttons.size()) return kIndexOutOfRange;
    if (s.is_slot_reserved_for_stem_split(slot)) return kReservedForStem;
    // Edits go to a copy, so an error from `set` leaves the slot as it was and nothing is saved.
    // Fields that neither the resets nor `set` touch carry over from the old slot.
    qb::SoundButton b = s.buttons[slot];
    b.file_path.reset();
    b.duration.reset();
    b.playlist_id.reset();
    b.playlist_track_count.reset();
    if (auto e = set(s, b)) return *e;
    // `b` is moved from here, so the answer below is built from the stored slot.
    s.buttons[slot] = std::move(b);
    s.save_session();
    return button_to_info(s, slot);
}

// The pointer refers into `s.gangs`, so use it only while the lock is held and the list is
// unchanged. Null when no id matches.
const qb::GangData* find_gang(const AppState& s, const std::string& id) {
    for (const auto& g : s.gangs)
        if (g.id == id) return &g;
    return nullptr;
}

}  // namespace

Outcome<ButtonInfo> set_button_action_stop_all(const StateHandle& h, std::size_t slot) {
    return make_action_button(h, slot, [](AppState&, qb::SoundButton& b) -> std::optional<Error> {
        b.button_function = qb::ButtonFunction::StopAll;
        b.name = "Stop All";
        b.color = kRed;
        return std::nullopt;
    });
}

Outcome<ButtonInfo> set_button_action_fire_gang(const StateHandle& h, std::size_t slot, const std::string& gang_id,
                                                const std::string& gang_name) {
    return make_action_button(h, slot, [&](AppState& s, qb::SoundButton& b) -> std::optional<Error> {
        b.button_function = qb::ButtonFunction::FireGang;
        // The label comes from the caller's `gang_name`, not from the gang found by id.
        b.name = "Fire " + gang_name;
        const auto* gang = find_gang(s, gang_id);
        // An unknown gang id is not an error: the id is still stored, and the slot gets the
        // fallback colour.
        b.color = gang ? gang->color : kTeal;
        b.fire_gang_id = gang_id;
        return std::nullopt;
    });
}

Outcome<ButtonInfo> set_button_action_stop_gang(const StateHandle& h, std::size_t slot, const std::string& gang_id,
                                                const std::string& gang_name) {
    return make_action_button(h, slot, [&](AppState& s, qb::SoundButton& b) -> std::optional<Error> {
        b.button_function = qb::ButtonFunction::StopGang;
        b.name = "Stop " + gang_name;
        const auto* gang = find_gang(s, gang_id);
        b.color = gang ? gang->color : kNeutral;
        b.stop_gang_id = gang_id;
        // Follows the gang's custom colour; with no such gang, the slot's previous one is cleared.
        b.custom_color_hex = gang ? gang->custom_color_hex : std::nullopt;
        return std::nullopt;
    });
}

Outcome<ButtonInfo> set_button_action_stop_output(const StateHandle& h, std::size_t slot, std::size_t output) {
    return make_action_button(h, slot, [&](AppState& s, qb::SoundButton& b) -> std::optional<Error> {
        // Outputs count from 0: with a total of 4, output 3 passes and becomes "Stop Output D",
        // while 4 is refused.
        if (output >= s.output_total()) return Error{"output letter out of range"};
        b.button_function = qb::ButtonFunction::StopOutput;
        b.name = std::string("Stop Output ") + static_cast<char>('A' + output);
        b.color = kRed;
        b.stop_output_letter = output;
        b.custom_color_hex.reset();
        return std::nullopt;
    });
}

}  // namespace velko_quibex::commands
