// The view of the outputs: one CartStatusInfo per playing instance or idle output, copied out
// of the locked state.
#include "velko_quibex/commands/info.hpp"

#include <algorithm>
#include <any>
#include <chrono>

#include "velko_quibex/commands/skipped_time.hpp"

namespace velko_quibex::commands {

namespace qb = quibex_core::button;
namespace qp = quibex_core::playlist;
using views::skipped_between;

// ---- cart status ------------------------------------------------------------------------------

std::vector<std::string> cart_letters(bool single_output, std::size_t output_count) {
    // The count is ignored here: a single-output project has just the letter A, even when the
    // count is 0 or 8.
    if (single_output) return {"A"};
    std::vector<std::string> out;
    // Letters run from A and stop at L, the twelfth. A count of 3 gives A, B, C; a count of 0
    // gives an empty list, so build_cart_status then returns no records at all.
    for (std::size_t i = 0; i < std::min<std::size_t>(output_count, 12); ++i) out.push_back(std::string(1, static_cast<char>('A' + i)));
    return out;
}

namespace {

// The tone's output is an index from 0, so the letter is turned into one before comparing: C
// matches output 2. The empty check must come before letter[0] is read as a letter.
bool test_tone_on(const AppState& s, const std::string& letter) {
    if (!s.test_tone || s.test_tone->is_finished() || !s.test_tone_output || letter.empty()) return false;
    return *s.test_tone_output == static_cast<std::size_t>(letter[0] - 'A');
}

// Texts shown inside the loop's phase label. A kind without a case of its own reads as "Continue".
const char* exit_action_name(qb::LoopExitAction::Kind k) {
    using K = qb::LoopExitAction::Kind;
    switch (k) {
        case K::Cut: return "Crash Stop";
        case K::StopInLoop: return "Stop in Loop";
        case K::StopAtFadeEnd: return "Stop";
        case K::JumpToMarker: return "Jump to Marker";
        case K::JumpToMarkerAndPause: return "Jump to Marker & Pause";
        case K::JumpToLoop: return "Jump to Loop";
        default: return "Continue";
    }
}

float secs_of(std::chrono::nanoseconds d) { return std::chrono::duration<float>(d).count(); }

}  // namespace

CartStatusInfo empty_cart(const std::string& letter, const AppState& s) {
    CartStatusInfo c;
    c.letter = letter;
    c.is_iding = test_tone_on(s, letter);
    c.phase_label = "Idle";
    // An empty letter counts as position 0 and so takes the first output's description. Outputs
    // past the end of the list keep the default description.
    const std::size_t pos = letter.empty() ? 0 : static_cast<std::size_t>(letter[0] - 'A');
    if (pos < s.cart_descriptions.size()) c.description = s.cart_descriptions[pos];
    return c;
}

// The caller must hold the state lock, since the slot and the playback state are read by
// reference. The cart's button_idx must be in range: at() throws std::out_of_range otherwise.
CartStatusInfo cart_to_status(AppState& s, const std::string& letter, const quibex_core::playback::ActiveCart& cart) {
    const qb::SoundButton& b = s.buttons.at(cart.button_idx);
    const auto& ps = cart.state;
    CartStatusInfo c;
    c.letter = letter;
    c.is_active = true;
    c.is_iding = test_tone_on(s, letter);
    c.button_index = cart.button_idx;
    c.button_name = cart.name;
    c.color = b.color;
    c.gang_id = b.gang_id;
    c.fire_gang_id = b.fire_gang_id;
    c.stop_gang_id = b.stop_gang_id;
    c.stop_output_letter = b.stop_output_letter;
    c.stack_count = 1;
    c.elapsed_secs = ps.elapsed_secs();
    if (ps.end_time) c.duration_secs = secs_of(*ps.end_time);
    c.is_paused = ps.paused;

    // The floor keeps the division in the time-to-loop countdown finite when the speed is 0.
    const float speed = std::max(ps.speed, 0.01f);
    // A paused cart is measured from where it stopped, so its phase and countdown stand still.
    const float position = ps.paused ? ps.paused_at_secs : ps.media_elapsed_secs();
    const std::optional<float> end_pos = cart.out_point_secs;
    const bool has_loop = ps.loop_len_secs.has_value();
    const float loop_start = ps.loop_start_secs.value_or(0.0f);

    // The loop block that names the exit action and the label.
    const qb::LoopBlock* block = nullptr;
    if (b.editor_metadata && !b.editor_metadata->loop_blocks.empty()) {
        const auto& blocks = b.editor_metadata->loop_blocks;
        // The first block stands in when the cart names no loop, or names one that has since been
        // removed from the slot.
        block = &blocks.front();
        if (cart.loop_block_id)
            for (const auto& l : blocks)
                if (l.id == *cart.loop_block_id) {
                    block = &l;
                    break;
                }
        std::string id = block->id;
        // Only the prefix is dropped: "loop-2" is shown as "2", while an id without it is shown
        // whole.
        if (id.rfind("loop-", 0) == 0) id = id.substr(5);
        c.loop_label = id;
    }

    if (!has_loop) {
        if (auto rem = ps.time_remaining()) {
            const float remaining = secs_of(*rem);
            const float skipped = end_pos ? skipped_between(b.editor_metadata, position, *end_pos) : 0.0f;
            c.remaining_secs = std::max(remaining - skipped, 0.0f);
            // Exactly 0 gives no warning, nor does 5 or more.
            c.is_warning = *c.remaining_secs > 0.0f && *c.remaining_secs < 5.0f;
        }
        c.phase_countdown_secs = c.remaining_secs;
    } else if (position >= loop_start) {
        c.in_loop = true;
        // Time left in the current pass. Further passes are not added to the remaining time, which
        // assumes the loop is left at the next boundary.
        const float t = ps.seconds_to_loop_boundary().value_or(0.0f);
        const float loop_end = loop_start + *ps.loop_len_secs;
        float after = 0.0f, skipped = 0.0f;
        if (end_pos && *end_pos > loop_end) {
            after = *end_pos - loop_end;
            skipped = skipped_between(b.editor_metadata, loop_end, *end_pos);
        }
        // With a loop from 10 to 14, an out point at 20 and 1.5 s to the boundary, this gives 1.5
        // + 6 = 7.5 s; if skips take 2 s of the tail, 5.5 s. Without an out point beyond the loop,
        // only the 1.5 s count.
        c.remaining_secs = std::max(t + after - skipped, 0.0f);
        const std::string head = cart.exiting_loop ? "Exiting Loop" : "IN LOOP";
        c.phase_label = block ? head + " (" + exit_action_name(block->exit_action.kind) + ")" : head;
        c.phase_countdown_secs = ps.seconds_to_loop_boundary();
    } else {
        if (end_pos)
            c.remaining_secs =
                std::max(*end_pos - position - skipped_between(b.editor_metadata, position, *end_pos), 0.0f);
        c.phase_label = "Time to Loop";
        // Media seconds become real seconds here: a loop at 12 with the position at 4 and speed 2
        // starts in 4 s.
        c.phase_countdown_secs = std::max((loop_start - position) / speed, 0.0f);
    }

    if (cart.playlist) {
        // The pointer form of any_cast gives null for another type instead of throwing, so such a
        // cart is reported as a plain clip.
        if (const auto* run = std::any_cast<qp::PlaylistRuntimeState>(&*cart.playlist)) {
            c.is_playlist = true;
            if (b.playlist_id)
                for (const auto& p : s.playlists)
                    if (p.id == *b.playlist_id) {
                        c.playlist_name = p.name;
                        break;
                    }
            const std::size_t i = run->current_index, n = run->play_order.size();
            c.track_total = n;
            c.track_number = i + 1;
            if (i < n && run->play_order[i].has_filename()) c.current_track_name = lossy_text(run->play_order[i].filename());
            // The lengths the playlist knows (the duration cache's, checked against the files
            // when it started, and those learnt since): the status is built under the state
            // lock on every pass, so it never looks at a file itself.
            auto d = [&](const std::filesystem::path& t) -> float {
                auto it = run->known_durations.find(t);
                // An unknown length counts as 0, so the playlist's remaining time can be too short
                // but the sum still works.
                return it != run->known_durations.end() ? secs_of(it->second) : 0.0f;
            };
            float total = 0.0f;
            // Clamped before the later tracks are added, so a current track of unknown length
            // can't take time from them. With lengths 180, 200 and 240, index 1 and 50 s elapsed,
            // the total is 150 + 240 = 390 s.
            if (i < n) total = std::max(d(run->play_order[i]) - c.elapsed_secs, 0.0f);
            for (std::size_t j = i + 1; j < n; ++j) total += d(run->play_order[j]);
            c.playlist_remaining_secs = total;
        }
    }
    return c;
}

std::vector<CartStatusInfo> build_cart_status(AppState& s) {
    std::vector<CartStatusInfo> out;
    for (const auto& letter : cart_letters(s.single_output(), s.output_total())) {
        const std::size_t pos = static_cast<std::size_t>(letter[0] - 'A');
        const std::vector<quibex_core::playback::ActiveCart>* list = nullptr;
        // Output A has a list of its own; the others start at B, so B (position 1) reads
        // exclusive_carts[0].
        if (pos == 0) list = &s.cart_a;
        else if (pos - 1 < s.exclusive_carts.size()) list = &s.exclusive_carts[pos - 1];
        if (!list || list->empty()) {
            out.push_back(empty_cart(letter, s));
            continue;
        }
        // The last cart in the list speaks for the whole output; the others appear only in the
        // stack count and the name's suffix, so three carts read as "Name +2".
        CartStatusInfo c = cart_to_status(s, letter, list->back());
        c.stack_count = list->size();
        if (list->size() >= 2) c.button_name += " +" + std::to_string(list->size() - 1);
        out.push_back(std::move(c));
    }
    return out;
}

// Unlike build_cart_status, this gives one record per instance, each with a stack count of 1, and
// none for idle outputs.
std::vector<CartStatusInfo> build_all_active_carts(AppState& s) {
    std::vector<CartStatusInfo> out;
    for (const auto& cart : s.cart_a) out.push_back(cart_to_status(s, "A", cart));
    for (std::size_t k = 0; k < s.exclusive_carts.size(); ++k)
        for (const auto& cart : s.exclusive_carts[k])
            out.push_back(cart_to_status(s, std::string(1, static_cast<char>('B' + k)), cart));
    // The slot is checked against the current buttons because it is used as an index below.
    if (s.editor_preview && s.editor_preview_slot && *s.editor_preview_slot < s.buttons.size()) {
        const auto& b = s.buttons[*s.editor_preview_slot];
        const auto& ps = *s.editor_preview;
        CartStatusInfo c;
        c.letter = "P";
        c.is_active = true;
        c.button_index = *s.editor_preview_slot;
        c.button_name = b.name;
        c.color = b.color;
        c.elapsed_secs = ps.elapsed_secs();
        if (ps.end_time) c.duration_secs = secs_of(*ps.end_time);
        // Plain time to the end: loops and skips are not taken into account for the preview.
        if (auto r = ps.time_remaining()) c.remaining_secs = secs_of(*r);
        c.phase_label = "Preview";
        c.phase_countdown_secs = c.remaining_secs;
        c.is_paused = ps.paused;
        c.stack_count = 1;
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<CartStatusInfo> get_cart_status(const StateHandle& h) {
    // The guard lives until the result is built, as the builder needs the lock for its whole run.
    auto g = h.lock();
    return build_cart_status(*g);
}

std::vector<CartStatusInfo> get_all_active_carts(const StateHandle& h) {
    auto g = h.lock();
    return build_all_active_carts(*g);
}

}  // namespace velko_quibex::commands
