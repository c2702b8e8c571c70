// The slot-list edits of the clip grid: the swap and the whole-record copy of a drop, adding
// empty slots at the end of the list; and the card's own actions: the skip button of a playing
// playlist slot and the slot preview of a Shift-click.
#include "quibex_core/state/diagnostics.hpp"
#include "velko_quibex/commands/arguments.hpp"
#include "velko_quibex/commands/commands.hpp"

namespace velko_quibex::commands {

namespace qb = quibex_core::button;

namespace {

const Error kIndexOutOfRange{"button index out of range"};
const Error kDestinationReserved{"destination slot is reserved"};

// Every playing instance follows its slot to the other position.
void retarget_instances(std::vector<AppState::ActiveCart>& list, std::size_t a, std::size_t b) {
    for (auto& cart : list) {
        if (cart.button_idx == a) cart.button_idx = b;
        else if (cart.button_idx == b) cart.button_idx = a;
    }
}

}  // namespace

Outcome<bool> swap_buttons(const StateHandle& h, std::size_t a, std::size_t b) {
    auto g = h.lock();
    AppState& s = *g;
    if (a == b || a >= s.buttons.size() || b >= s.buttons.size()) return false;
    if (s.is_slot_reserved(a) || s.is_slot_reserved(b)) {
        quibex_core::state::log_line("[quibex] Refused to swap reserved slot(s)");
        return false;
    }
    // A playlist never lands on a Stream Deck page-turn key.
    if ((AppState::is_streamdeck_page_turn_slot(s.active_layout, a) && s.buttons[b].playlist_id) ||
        (AppState::is_streamdeck_page_turn_slot(s.active_layout, b) && s.buttons[a].playlist_id))
        return Error{kPlaylistOnPageTurn};
    std::swap(s.buttons[a], s.buttons[b]);
    AppState::swap_gang_members(s.gangs, a, b);
    retarget_instances(s.cart_a, a, b);
    for (auto& list : s.exclusive_carts) retarget_instances(list, a, b);
    s.save_session();
    return true;
}

Done copy_button_to_slot(const StateHandle& h, std::size_t source, std::size_t target) {
    auto g = h.lock();
    AppState& s = *g;
    if (source >= s.buttons.size() || target >= s.buttons.size()) return kIndexOutOfRange;
    if (s.is_slot_reserved(target)) return kDestinationReserved;
    if (source == target) return std::nullopt;
    if (s.buttons[source].playlist_id && AppState::is_streamdeck_page_turn_slot(s.active_layout, target))
        return Error{kPlaylistOnPageTurn};
    // The stored record, function and gang references included, becomes a fresh live slot.
    qb::ButtonData data = s.buttons[source].to_data();
    s.buttons[target] = qb::SoundButton::from_data(data, s.playlists);
    apply_output_number_rule(s, target);
    settle_gang_membership(s, target);
    s.save_session();
    return std::nullopt;
}

void add_empty_slots(const StateHandle& h) {
    auto g = h.lock();
    AppState& s = *g;
    s.buttons.reserve(s.buttons.size() + kSlotsAddedAtOnce);
    for (std::size_t i = 0; i < kSlotsAddedAtOnce; ++i) s.buttons.push_back(qb::SoundButton::empty());
    s.save_session();
}

// Skips and previews open and decode files: they take turns on a key of their own, apart from
// the interface's triggers and stops, which never queue behind a slow disk.
constexpr std::uint64_t kFileActionsKey = std::uint64_t{1} << 32;

void skip_playlist_nonblocking(const StateHandle& h, const Services& sv, std::size_t slot) {
    StateHandle clone = h;
    auto body = [clone, slot]() { quibex_core::state::run_playlist_skip_thread(clone, slot); };
    if (sv.runner) sv.runner->run_ordered(kFileActionsKey, std::move(body));
    else body();
}

void clip_preview_thread(const StateHandle& h, std::size_t slot) {
    // Decided here; the file is opened without the lock and the preview starts once it is in.
    h.lock()->play_or_stop_slot_preview(slot);
}

void clip_preview_nonblocking(const StateHandle& h, const Services& sv, std::size_t slot) {
    StateHandle clone = h;
    auto body = [clone, slot]() { clip_preview_thread(clone, slot); };
    if (sv.runner) sv.runner->run_ordered(kFileActionsKey, std::move(body));
    else body();
}

void register_grid_commands(Registry& r, const StateHandle& h, const Services& sv) {
    using namespace arguments;
    using quibex_json::Value;
    add_checked(r, "swap_buttons", Kind::Blocking, [h](const Value& a) -> Result {
        auto swapped = swap_buttons(h, index_arg(a, "from"), index_arg(a, "to"));
        if (auto* e = std::get_if<Error>(&swapped)) return *e;
        return Value(std::get<bool>(swapped));
    });
    add_checked(r, "copy_button_to_slot", Kind::Blocking, [h](const Value& a) -> Result {
        if (auto e = copy_button_to_slot(h, index_arg(a, "from"), index_arg(a, "to"))) return *e;
        return Value();
    });
    add_checked(r, "add_empty_slots", Kind::Blocking, [h](const Value&) -> Result {
        add_empty_slots(h);
        return Value();
    });
    add_checked(r, "clip_preview", Kind::Quick, [h, sv](const Value& a) -> Result {
        clip_preview_nonblocking(h, sv, index_arg(a, "slot"));
        return Value();
    });
    add_checked(r, "skip_playlist_nonblocking", Kind::Quick, [h, sv](const Value& a) -> Result {
        skip_playlist_nonblocking(h, sv, index_arg(a, "slot"));
        return Value();
    });
}

}  // namespace velko_quibex::commands
