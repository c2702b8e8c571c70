/*
 * Carries out requests from the UI, hotkeys and control interfaces on the shared show state: a
 * command takes the lock, checks its target, changes the state and answers with a fresh record or
 * an error text. Triggers and forced stops that need no answer are queued through run_detached
 * instead. Edits that give a slot an output pass through apply_output_number_rule, and gang edits
 * keep the slot's gang_id and the gang's member list in step. Loading a project, waiting for saves
 * and removing media happen with the lock released, so what was read before must be checked again
 * after relocking. Structural edits save the session themselves, while small setters such as fades
 * and gain leave that to their caller.
 */
#include "velko_quibex/commands/commands.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <future>
#include <iostream>
#include <system_error>

#include "quibex_core/control_ids.hpp"
#include "quibex_core/file_identity.hpp"
#include "quibex_core/layout.hpp"
#include "quibex_core/media_scan/media_scan.hpp"
#include "quibex_core/media_scan/references.hpp"
#include "quibex_core/state/project_read.hpp"
#include "velko_quibex/commands/output_status.hpp"

namespace velko_quibex::commands {

namespace qb = quibex_core::button;
namespace qp = quibex_core::playlist;
namespace qs = quibex_core::state;
namespace fs = std::filesystem;
using quibex_json::Value;

namespace {

// Red marks the Stop All and Stop Output slots. Teal and neutral are the fallbacks for a Fire or
// Stop slot whose gang is not found, and neutral is also a new gang's first colour.
constexpr qb::Rgb kRed{180, 38, 38};
constexpr qb::Rgb kTeal{15, 118, 110};
constexpr qb::Rgb kNeutral{38, 38, 58};

const Error kIndexOutOfRange{"button index out of range"};
const Error kReservedForStem{"This slot is reserved for a stem"};
const Error kDestinationReserved{"destination slot is reserved"};

// Runs `op` under the lock on the runner, so the caller never waits for the lock; the actions
// of one trigger source keep the order they were asked in.
void run_detached(const StateHandle& h, const Services& sv, TriggerSource source, std::function<void(AppState&)> op) {
    // The body may run after this function has returned, so it owns its copy of the handle and the
    // moved operation.
    StateHandle clone = h;
    auto body = [clone, op = std::move(op)]() {
        auto g = clone.lock();
        op(*g);
    };
    // The source's number is the ordering key, so two hotkey presses run in the order pressed.
    // Without a runner the body runs here and takes the lock, so the caller must not be holding
    // it.
    if (sv.runner) sv.runner->run_ordered(static_cast<std::uint64_t>(source), std::move(body));
    else body();
}

// How long a caller that answers with the slot's state waits for the start it set off (its
// file opened and first block decoded without the lock).
constexpr std::chrono::milliseconds kStartAnswerBound{2000};

// A slot counts as reserved from the moment its job is queued, not just while the job is running.
// The caller holds the lock.
bool conversion_reserved(const AppState& s, std::size_t slot) {
    if (s.conversion_queue.active && s.conversion_queue.active->slot == slot) return true;
    for (const auto& j : s.conversion_queue.pending)
        if (j.slot == slot) return true;
    return false;
}

}  // namespace

// ---- non-blocking triggers, stops, test tone and bark ----------------------------------------

void play_or_stop_nonblocking_with_source(const StateHandle& h, const Services& sv, std::size_t slot,
                                          TriggerSource source) {
    // The caller gets no result: this returns once the action is handed over, and what the trigger
    // did shows in the state later.
    run_detached(h, sv, source, [slot, source](AppState& s) { s.play_or_stop_with_source_inner(slot, source, 0); });
}

void stop_button_nonblocking_with_source(const StateHandle& h, const Services& sv, std::size_t slot,
                                         TriggerSource source) {
    run_detached(h, sv, source, [slot, source](AppState& s) { s.stop_button(slot, source); });
}

// Unlike the forced stops below, this takes the lock on the calling thread and returns after the
// stop has been applied.
void stop_all(const StateHandle& h) {
    auto g = h.lock();
    g->stop_all_with_source_impl(TriggerSource::Ui, "stop_all", false);
}

void stop_all_force_nonblocking(const StateHandle& h, const Services& sv) {
    run_detached(h, sv, TriggerSource::Ui,
                 [](AppState& s) { s.stop_all_with_source_impl(TriggerSource::Ui, "stop_all_force", true); });
}

void stop_output_force_nonblocking(const StateHandle& h, const Services& sv, std::size_t output) {
    run_detached(h, sv, TriggerSource::Ui, [output](AppState& s) {
        s.stop_output_with_source_impl(output, TriggerSource::Ui, "stop_output_force", true);
    });
}

// The caller holds the lock. The sink is stopped before its owner is dropped, and a call with no
// tone set does nothing. test_tone_output keeps its old value, so it has meaning just while
// test_tone is set.
void stop_test_sound(AppState& s) {
    if (s.test_tone) {
        if (s.test_tone->sink) s.test_tone->sink->stop();
        s.test_tone.reset();
    }
}

namespace {
// Whatever test sound is still held is stopped first, so a second request replaces the tone rather
// than adding another on top of it.
void start_tone(AppState& s, const Services& sv, std::optional<std::size_t> output) {
    stop_test_sound(s);
    if (sv.play_test_tone) sv.play_test_tone(s, output);
    else std::cerr << "[quibex] no mixer available for test tone\n";
}
}  // namespace

void play_test_tone(const StateHandle& h, const Services& sv, std::size_t output) {
    // The action may run after the caller's services object is gone, so the lambda holds a copy.
    Services copy = sv;
    run_detached(h, sv, TriggerSource::Ui, [copy, output](AppState& s) { start_tone(s, copy, output); });
}

void stop_test_tone(const StateHandle& h, const Services& sv) {
    run_detached(h, sv, TriggerSource::Ui, [](AppState& s) { stop_test_sound(s); });
}

void toggle_test_tone(const StateHandle& h, const Services& sv, std::size_t output) {
    Services copy = sv;
    run_detached(h, sv, TriggerSource::Ui, [copy, output](AppState& s) {
        // This is decided when the action runs, not when it is asked for, so two quick toggles see
        // each other's effect. A tone held for output 1 while output 2 is toggled is not "here":
        // it is stopped and a new one starts on 2. A finished tone counts as off.
        const bool here = s.test_tone && !s.test_tone->is_finished() && s.test_tone_output == output;
        if (here) stop_test_sound(s);
        else start_tone(s, copy, output);
    });
}

void play_bark(const StateHandle& h, const Services& sv, std::size_t output) {
    Services copy = sv;
    run_detached(h, sv, TriggerSource::Ui, [copy, output](AppState& s) {
        stop_test_sound(s);
        // With no output recorded, the comparison in toggle_test_tone is false for any output, so
        // the toggle starts a tone instead of treating the bark as one to switch off.
        s.test_tone_output.reset();
        if (copy.play_bark) copy.play_bark(s, output);
        else std::cerr << "[quibex] no mixer available for bark\n";
    });
}

// ---- references and shortcut play --------------------------------------------------------------

Outcome<ButtonInfo> trigger_clip_ref_with_source(const StateHandle& h, const std::string& reference,
                                                 TriggerSource source, bool wait_for_start) {
    // References count from 1 and slots from 0: number 12 is slot 11. Zero is refused because
    // subtracting 1 would wrap to a huge index.
    auto n = quibex_core::control_ids::parse_ref_value(reference, "ID");
    if (!n || *n == 0) return Error{"Invalid clip reference"};
    const std::size_t slot = static_cast<std::size_t>(*n - 1);
    // Declared outside the lock's scope because the futures are waited for after the lock is
    // released.
    std::vector<std::shared_future<void>> starts;
    {
        auto g = h.lock();
        AppState& s = *g;
        if (slot >= s.buttons.size()) return Error{"clip index out of range"};
        // The entry is written before the trigger runs, so the log keeps the request even when the
        // answer below is an error.
        quibex_core::audit::AuditLogEntry e;
        e.timestamp_unix_ms = s.clock ? s.clock->unix_ms() : quibex_core::audit::now_unix_ms();
        e.kind = quibex_core::audit::AuditEventKind::EventTriggered;
        e.source = std::string(qs::trigger_source_text(source));
        e.message = "clip reference triggered";
        e.button_idx = slot;
        e.clip_ref = reference;
        e.button_name = s.buttons[slot].name;
        e.playlist_id = s.buttons[slot].playlist_id;
        e.gang_names = AppState::gang_targets_for_button(s.buttons, slot);
        s.append_audit(std::move(e));
        // The state must not keep a pointer to the local vector. The guard is declared after the
        // lock, so on any way out of this block it clears the pointer while the lock is still
        // held.
        struct Collect {
            AppState& s;
            ~Collect() { s.start_waits = nullptr; }
        } collect{s};
        // While this pointer is set, the starts set off by the trigger are collected here. Without
        // it the vector stays empty and there is nothing to wait for.
        if (wait_for_start) s.start_waits = &starts;
        // A clip that cannot start for want of an output must not be answered as started. A start
        // whose file is still being opened has an output, so it is not taken for one.
        const auto& b = s.buttons[slot];
        if (b.button_function == qb::ButtonFunction::Clip && !b.file_path && !b.playlist_id) {
            // The trigger still runs (its actions, the audit line), but nothing can sound: the
            // caller is told so rather than answered as if a clip had started.
            s.play_or_stop_with_source_inner(slot, source, 0);
            return Error{"Nothing to play: " + reference + " has no audio file"};
        }
        if (auto missing =
                trigger_needing_output(s, slot, [&] { s.play_or_stop_with_source_inner(slot, source, 0); }))
            return Error{*missing};
        // This answer comes from the same hold as the trigger, so a start that is still opening
        // its file is not finished in it.
        if (!wait_for_start) return button_to_info(s, slot);
    }
    // The answer tells the slot as the trigger left it: the start it set off opens its file
    // without the lock and is waited for here, for a bounded time.
    const auto until = std::chrono::steady_clock::now() + kStartAnswerBound;
    // The deadline is shared, not given to each start: if the first takes 1500 ms, the others have
    // 500 ms left between them. A start that runs over is not cancelled; the answer simply shows
    // the slot as it is by then.
    for (const auto& f : starts) f.wait_until(until);
    auto g = h.lock();
    // The slots may have changed during the unlocked wait, so the index is checked again before it
    // is used.
    if (slot >= g->buttons.size()) return Error{"clip index out of range"};
    const auto& b = g->buttons[slot];
    // A start that marked the clip's file as unreadable could not open or decode it.
    if (!starts.empty() && b.button_function == qb::ButtonFunction::Clip && b.file_path && !b.playlist_id &&
        g->missing_media.contains(*b.file_path))
        return Error{"Nothing to play: the audio file of " + reference + " cannot be played"};
    return button_to_info(*g, slot);
}

Done trigger_event_ref_with_source(const StateHandle& h, const std::string& reference, TriggerSource source) {
    auto g = h.lock();
    if (auto err = g->trigger_event_ref_with_source(reference, source)) return Error{*err};
    return std::nullopt;
}

// Finds the first slot in index order that belongs to the gang and triggers that one. A gang with
// no slot assigned therefore gives the same "gang not found" as an unknown number.
Done trigger_gang_ref(const StateHandle& h, const std::string& reference) {
    auto g = h.lock();
    auto n = quibex_core::control_ids::parse_ref_value(reference, "GNG");
    if (!n) return Error{"gang not found"};
    // The id is rebuilt from the parsed number, so the comparison uses the stored form and not the
    // caller's spelling.
    const std::string id = quibex_core::control_ids::gang_ref(*n);
    for (std::size_t i = 0; i < g->buttons.size(); ++i) {
        if (g->buttons[i].gang_id == id) {
            g->play_or_stop_with_source_inner(i, TriggerSource::OpenControlApi, 0);
            return std::nullopt;
        }
    }
    return Error{"gang not found"};
}

Outcome<SessionInfo> switch_project_ref(const StateHandle& h, const std::string& reference) {
    auto n = quibex_core::control_ids::parse_ref_value(reference, "PRJ");
    if (!n) return Error{"Invalid project reference"};
    // The reference carries the project number, which differs from the database id that the switch
    // needs, so the id is looked up first.
    std::optional<std::int64_t> id;
    {
        auto g = h.lock();
        try {
            auto st = g->db.connection().prepare("SELECT id FROM projects WHERE project_number = ?1");
            st.bind(1, static_cast<std::int64_t>(*n));
            if (st.step()) id = st.get_i64(0);
        } catch (const std::exception&) {
            // A database error is treated as no match, so the caller gets the "not found" text.
            id.reset();
        }
    }
    // The project is read without the lock; only the swap holds it.
    if (!id || !quibex_core::state::switch_project(h, *id)) return Error{"Project reference not found"};
    return state_to_session_info(*h.lock());
}

// Trims and upper-cases the key, then triggers the first slot in index order whose shortcut
// matches: " f5 " finds "F5". Stored shortcuts are compared without regard to case but are not
// trimmed. False means that no slot was triggered.
bool play_by_shortcut(const StateHandle& h, const std::string& key_text) {
    std::string key = key_text;
    // The parameter is unsigned because std::isspace is undefined for a negative char, which a
    // byte of non-ASCII text can be.
    auto not_space = [](unsigned char c) { return !std::isspace(c); };
    key.erase(key.begin(), std::find_if(key.begin(), key.end(), not_space));
    key.erase(std::find_if(key.rbegin(), key.rend(), not_space).base(), key.end());
    // A key made of blanks ends here, so it cannot match a slot whose stored shortcut is an empty
    // text.
    if (key.empty()) return false;
    // Just a to z are changed, so the result does not depend on the locale and the bytes of
    // non-ASCII letters pass through untouched.
    auto upper = [](std::string t) {
        for (auto& c : t)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return t;
    };
    key = upper(key);
    auto g = h.lock();
    for (std::size_t i = 0; i < g->buttons.size(); ++i) {
        const auto& sc = g->buttons[i].shortcut;
        if (sc && upper(*sc) == key) {
            g->play_or_stop_with_source_inner(i, TriggerSource::Hotkey, 0);
            return true;
        }
    }
    return false;
}

// ---- slot editing ------------------------------------------------------------------------------

namespace {

// Clamps a setter's float; a non-finite value is refused (nothing is stored).
std::optional<Error> finite_or_error(float v, const char* what) {
    // The clamping is left to the callers. NaN has to be stopped before it, because comparisons
    // with NaN are false and std::clamp would hand it back unchanged.
    if (!std::isfinite(v)) return Error{std::string(what) + " must be a finite number"};
    return std::nullopt;
}

}  // namespace

// Both values are checked before either is stored, so a bad fade-out leaves the old fade-in in
// place. Finite values are limited to 0 to 30 seconds: 45 becomes 30 and -1 becomes 0.
Outcome<ButtonInfo> set_button_fades(const StateHandle& h, std::size_t slot, float fade_in, float fade_out) {
    if (auto e = finite_or_error(fade_in, "Fade-in time")) return *e;
    if (auto e = finite_or_error(fade_out, "Fade-out time")) return *e;
    auto g = h.lock();
    if (slot >= g->buttons.size()) return kIndexOutOfRange;
    g->buttons[slot].fade_in_secs = std::clamp(fade_in, 0.0f, 30.0f);
    g->buttons[slot].fade_out_secs = std::clamp(fade_out, 0.0f, 30.0f);
    return button_to_info(*g, slot);
}

// Stores the gain, limited to 0.1 to 4, and also applies it to the slot's playing cart, so the
// change is heard without a restart.
Outcome<ButtonInfo> set_active_clip_gain(const StateHandle& h, std::size_t slot, float gain) {
    if (auto e = finite_or_error(gain, "Gain")) return *e;
    auto g = h.lock();
    AppState& s = *g;
    if (slot >= s.buttons.size()) return kIndexOutOfRange;
    const float v = std::clamp(gain, 0.1f, 4.0f);
    s.buttons[slot].gain = v;
    // Dropping the ramp's start time keeps a running level ramp from overriding the new value. The
    // volume is still multiplied by the fade factor, so a clip halfway through a fade stays there:
    // gain 2 with factor 0.5 gives 1.
    auto apply = [&](quibex_core::playback::ActiveCart& c) {
        c.state.ramp_started_at.reset();
        c.state.level = v;
        if (c.state.volume) c.state.volume->store(v * c.state.fade_factor);
        return true;
    };
    // The search covers cart_a first and then the exclusive carts, and stops at the first cart
    // that plays the slot.
    bool done = false;
    for (auto& c : s.cart_a)
        if (!done && c.button_idx == slot) done = apply(c);
    for (auto& list : s.exclusive_carts)
        for (auto& c : list)
            if (!done && c.button_idx == slot) done = apply(c);
    return button_to_info(s, slot);
}

Outcome<ButtonInfo> set_button_retrigger_mode(const StateHandle& h, std::size_t slot, qb::RetriggerMode mode) {
    auto g = h.lock();
    if (slot >= g->buttons.size()) return kIndexOutOfRange;
    g->buttons[slot].retrigger_mode = mode;
    return button_to_info(*g, slot);
}

Outcome<ButtonInfo> set_button_protected_from_stop_all(const StateHandle& h, std::size_t slot, bool on) {
    auto g = h.lock();
    if (slot >= g->buttons.size()) return kIndexOutOfRange;
    g->buttons[slot].protected_from_stop_all = on;
    return button_to_info(*g, slot);
}

Outcome<ButtonInfo> clear_button(const StateHandle& h, std::size_t slot) {
    auto g = h.lock();
    if (slot >= g->buttons.size()) return kIndexOutOfRange;
    // A slot that a stem split is going to fill must not be cleared under it, so the request is
    // refused before anything changes.
    if (g->is_slot_reserved_for_stem_split(slot)) return kReservedForStem;
    g->clear_button(slot);
    return button_to_info(*g, slot);
}

void clear_all_clips(const StateHandle& h) {
    auto g = h.lock();
    for (std::size_t i = 0; i < g->buttons.size(); ++i) g->clear_button(i);
    // One save after the loop stores the cleared slots together.
    g->save_session();
}

std::optional<qb::ButtonData> copy_button_data(const StateHandle& h, std::size_t slot) {
    auto g = h.lock();
    if (slot >= g->buttons.size()) return std::nullopt;
    // The copy is independent of the slot, so later edits to the slot do not reach what was
    // copied.
    return g->buttons[slot].to_data();
}

// The answer holds just for this moment. paste_button_data repeats the same checks under its own
// lock, so a slot reserved in between is still refused.
Done can_paste_to_slot(const StateHandle& h, std::size_t slot) {
    auto g = h.lock();
    if (slot >= g->buttons.size()) return kIndexOutOfRange;
    if (g->is_slot_reserved_for_stem_split(slot) || conversion_reserved(*g, slot)) return kDestinationReserved;
    return std::nullopt;
}

// Keeps two rules: a slot without an output has no number, and a number is not shared by two slots
// on one output. If slot 5 arrives with number 2 on an output where slot 3 already has 2, slot 5
// gets a new one and slot 3 keeps its own. The caller holds the lock and has set the output
// already.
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

// Makes the gangs' member lists agree with the slot's gang_id, which must be set before the call.
// The slot is removed from all lists first, so it ends up at most once in the gang it names, and
// in none if that gang does not exist. Without an output it is listed under output 0.
void settle_gang_membership(AppState& s, std::size_t slot) {
    const auto& b = s.buttons[slot];
    for (auto& gang : s.gangs) {
        std::erase_if(gang.members, [&](const qb::GangMember& m) { return m.button_idx == slot; });
        if (b.gang_id && gang.id == *b.gang_id) gang.members.push_back({slot, b.output_letter.value_or(0)});
    }
}

// Replaces the slot's whole content. A refused paste returns before the slot is touched; after the
// replacement, the number and gang rules run before the save.
Outcome<ButtonInfo> paste_button_data(const StateHandle& h, std::size_t slot, qb::ButtonData data, bool clip_only,
                                      std::optional<float> duration_secs) {
    // The pasted file is stored in one spelling, as every slot's is.
    if (data.file_path && !data.file_path->empty())
        data.file_path = quibex_core::file_identity::normal_path(*data.file_path);
    auto g = h.lock();
    AppState& s = *g;
    if (slot >= s.buttons.size()) return kIndexOutOfRange;
    if (s.is_slot_reserved_for_stem_split(slot) || conversion_reserved(s, slot)) return kDestinationReserved;
    // A clip-only paste carries over just the file or playlist, and every other setting starts
    // from its default. The name is derived again: "intro.wav" becomes "intro".
    if (clip_only) {
        qb::ButtonData fresh;
        fresh.file_path = data.file_path;
        fresh.playlist_id = data.playlist_id;
        // A file name can hold bytes that are not valid UTF-8, and such a stem is not used as a
        // name. The playlist's name is the next choice; with neither, the default name stays.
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
    // The pasted slot becomes a clip even when its source was a fire or stop slot, so the gang ids
    // that such an action would use are dropped too.
    b.button_function = qb::ButtonFunction::Clip;
    b.fire_gang_id.reset();
    b.stop_gang_id.reset();
    // Only a real, non-negative length is kept; anything else leaves the length to be measured.
    if (duration_secs && std::isfinite(*duration_secs) && *duration_secs >= 0.0f)
        b.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*duration_secs));
    else b.duration.reset();
    s.buttons[slot] = std::move(b);
    // Both helpers read the slot from the list, so they run after the new content is stored. The
    // number is the usual conflict: a slot pasted next to its source has the same one, and here
    // the copy is renumbered.
    apply_output_number_rule(s, slot);
    settle_gang_membership(s, slot);
    s.save_session();
    return button_to_info(s, slot);
}

// The caller holds the lock. Three users can claim a slot: a stem split, a file conversion and a
// recording. The first one found gives the message.
Done ensure_slot_not_reserved(const AppState& s, std::size_t slot) {
    if (s.is_slot_reserved_for_stem_split(slot)) return kReservedForStem;
    if (conversion_reserved(s, slot)) return Error{"This slot is reserved for a file conversion"};
    if (s.recording_target_slot == slot) return Error{"This slot is reserved for a recording"};
    return std::nullopt;
}

// For callers that do not hold the lock; the reservation can change as soon as this returns.
Done ensure_slot_not_reserved(const StateHandle& h, std::size_t slot) {
    auto g = h.lock();
    return ensure_slot_not_reserved(*g, slot);
}

Outcome<ButtonInfo> set_button_output_letter(const StateHandle& h, std::size_t slot,
                                             std::optional<std::size_t> output) {
    auto g = h.lock();
    AppState& s = *g;
    if (slot >= s.buttons.size()) return kIndexOutOfRange;
    // An output beyond the current count clears the assignment instead of failing: with 4 outputs,
    // index 4 counts as none.
    if (output && *output >= s.output_total()) output.reset();
    auto& b = s.buttons[slot];
    b.output_letter = output ? std::optional<std::uint64_t>(*output) : std::nullopt;
    // The member list stores the output too, so the slot's entry is replaced. With no output the
    // slot leaves the list but keeps its gang_id, so choosing an output later puts it back.
    if (b.gang_id) {
        for (auto& gang : s.gangs) {
            if (gang.id != *b.gang_id) continue;
            std::erase_if(gang.members, [&](const qb::GangMember& m) { return m.button_idx == slot; });
            if (output) gang.members.push_back({slot, *output});
            break;
        }
    }
    apply_output_number_rule(s, slot);
    s.save_session();
    return button_to_info(s, slot);
}

namespace {

// Shared frame of the action-slot setters: it checks the slot, removes the clip's file, playlist
// and length, lets `set` fill in the action, then stores and saves. `set` runs before this
// returns, so it may capture the caller's arguments by reference.
Outcome<ButtonInfo> make_action_button(const StateHandle& h, std::size_t slot,
                                       const std::function<std::optional<Error>(AppState&, qb::SoundButton&)>& set) {
    auto g = h.lock();
    AppState& s = *g;
    if (slot >= s.buttons.size()) return kIndexOutOfRange;
    if (s.is_slot_reserved_for_stem_split(slot)) return kReservedForStem;
    // The work is done on a copy, so an error from `set` leaves the real slot exactly as it was.
    qb::SoundButton b = s.buttons[slot];
    b.file_path.reset();
    b.duration.reset();
    b.playlist_id.reset();
    b.playlist_track_count.reset();
    if (auto e = set(s, b)) return *e;
    s.buttons[slot] = std::move(b);
    s.save_session();
    return button_to_info(s, slot);
}

// The pointer leads into the state's gang list: use it under the lock and before gangs are added
// or removed. Null means that no gang has this id.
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

// The gang id is stored even when no such gang is found; the lookup just decides the colour.
Outcome<ButtonInfo> set_button_action_fire_gang(const StateHandle& h, std::size_t slot, const std::string& gang_id,
                                                const std::string& gang_name) {
    return make_action_button(h, slot, [&](AppState& s, qb::SoundButton& b) -> std::optional<Error> {
        b.button_function = qb::ButtonFunction::FireGang;
        b.name = "Fire " + gang_name;
        const auto* gang = find_gang(s, gang_id);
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
        // Set in both cases, so a custom colour left from the slot's earlier use does not outlive
        // the change when the gang has none or is gone.
        b.custom_color_hex = gang ? gang->custom_color_hex : std::nullopt;
        return std::nullopt;
    });
}

Outcome<ButtonInfo> set_button_action_stop_output(const StateHandle& h, std::size_t slot, std::size_t output) {
    return make_action_button(h, slot, [&](AppState& s, qb::SoundButton& b) -> std::optional<Error> {
        // Checked under the lock against the current output count; the error leaves the slot
        // unchanged.
        if (output >= s.output_total()) return Error{"output letter out of range"};
        b.button_function = qb::ButtonFunction::StopOutput;
        // Outputs are shown as letters: index 0 gives "Stop Output A" and index 2 gives "Stop
        // Output C".
        b.name = std::string("Stop Output ") + static_cast<char>('A' + output);
        b.color = kRed;
        b.stop_output_letter = output;
        b.custom_color_hex.reset();
        return std::nullopt;
    });
}

// ---- gangs and playlists -----------------------------------------------------------------------

Outcome<qb::GangData> create_gang(const StateHandle& h, const std::string& name,
                                  const std::vector<qb::GangMember>& members) {
    auto g = h.lock();
    AppState& s = *g;
    // The name is validated before any slot is touched, so a refused gang leaves no slot pointing
    // at it.
    if (auto err = AppState::validate_gang_name(s.gangs, name, std::nullopt)) return Error{*err};
    // Never a deleted gang's id: its Fire and Stop slots would fire the new gang.
    std::string id = s.next_gang_id();
    for (const auto& m : members) {
        if (m.button_idx >= s.buttons.size()) continue;
        auto& b = s.buttons[m.button_idx];
        b.gang_id = id;
        b.output_letter = m.output_letter;
        // Run inside the loop so that a later member sees the numbers already given to earlier
        // ones; two members sent to the same output thus get different numbers.
        apply_output_number_rule(s, m.button_idx);
    }
    qb::GangData gang;
    gang.id = id;
    gang.name = name;
    gang.color = kNeutral;
    gang.members = members;
    s.gangs.push_back(gang);
    s.save_session();
    return gang;
}

Outcome<ButtonInfo> set_button_gang_id(const StateHandle& h, std::size_t slot, std::optional<std::string> gang_id) {
    auto g = h.lock();
    AppState& s = *g;
    if (slot >= s.buttons.size()) return kIndexOutOfRange;
    auto& b = s.buttons[slot];
    // An unchanged assignment returns early, without renumbering or saving.
    if (b.gang_id == gang_id) return button_to_info(s, slot);
    // The new gang is looked up before the old membership is removed, so an unknown id fails with
    // the slot still in its old gang. The pointer stays valid because the gang list itself is not
    // resized below.
    qb::GangData* target = nullptr;
    if (gang_id) {
        for (auto& gang : s.gangs)
            if (gang.id == *gang_id) {
                target = &gang;
                break;
            }
        if (!target) return Error{"gang not found"};
    }
    if (b.gang_id) {
        for (auto& gang : s.gangs)
            if (gang.id == *b.gang_id) {
                std::erase_if(gang.members, [&](const qb::GangMember& m) { return m.button_idx == slot; });
                break;
            }
    }
    if (!gang_id) {
        b.gang_id.reset();
    } else {
        // A member entry needs an output, so a slot without one is put on output 0.
        if (!b.output_letter) b.output_letter = 0;
        b.gang_id = gang_id;
        // An entry for this slot may already be in the target's list; removing it first avoids a
        // duplicate.
        std::erase_if(target->members, [&](const qb::GangMember& m) { return m.button_idx == slot; });
        target->members.push_back({slot, *b.output_letter});
    }
    // Needed because the slot may just have been given output 0 and has no number on it yet.
    apply_output_number_rule(s, slot);
    s.save_session();
    return button_to_info(s, slot);
}

Outcome<ButtonInfo> set_button_playlist_id(const StateHandle& h, std::size_t slot,
                                           std::optional<std::uint32_t> playlist_id) {
    auto g = h.lock();
    AppState& s = *g;
    if (slot >= s.buttons.size()) return kIndexOutOfRange;
    if (s.is_slot_reserved_for_stem_split(slot)) return kReservedForStem;
    // Just an assignment is refused on a page-turn slot; removing a playlist from one still works.
    if (playlist_id && AppState::is_streamdeck_page_turn_slot(s.active_layout, slot))
        return Error{"Playlists cannot be placed on Stream Deck page-turn buttons"};
    auto& b = s.buttons[slot];
    b.playlist_id = playlist_id;
    // Cleared before the lookup, so neither a removed playlist nor an id that matches none leaves
    // an old track count behind.
    b.playlist_track_count.reset();
    if (playlist_id) {
        for (const auto& p : s.playlists)
            if (p.id == *playlist_id) {
                b.playlist_track_count = p.tracks.size();
                // The playlist's name fills in an empty name just once; a name the slot already
                // has is kept.
                if (b.name.empty()) b.name = p.name;
                break;
            }
    }
    s.save_session();
    return button_to_info(s, slot);
}

// The session is saved, and its fresh record built, in the same hold as the change. An unknown id
// changes and saves nothing.
Outcome<SessionInfo> set_playlist_mode(const StateHandle& h, std::uint32_t playlist_id, qp::PlaylistMode mode) {
    auto g = h.lock();
    for (auto& p : g->playlists)
        if (p.id == playlist_id) {
            p.mode = mode;
            g->save_session();
            return state_to_session_info(*g);
        }
    return Error{"Playlist not found"};
}

Outcome<SessionInfo> set_playlist_replay_action(const StateHandle& h, std::uint32_t playlist_id,
                                                qp::PlaylistReplayAction action) {
    auto g = h.lock();
    for (auto& p : g->playlists)
        if (p.id == playlist_id) {
            p.on_replay = action;
            g->save_session();
            return state_to_session_info(*g);
        }
    return Error{"Playlist not found"};
}

void clear_all_cart_assignments(const StateHandle& h) {
    auto g = h.lock();
    for (auto& b : g->buttons) {
        // The number is counted within its output, so it is cleared along with the letter.
        b.output_letter.reset();
        b.output_number.reset();
    }
    g->save_session();
}

// ---- layout and page ---------------------------------------------------------------------------

std::size_t clamp_page(const AppState& s, std::size_t page) {
    // The page size comes from the state, so a caller that changes the layout must store it before
    // clamping. It must not be zero, as it is the divisor below.
    const std::size_t size = page_size(s);
    const std::size_t n = std::max<std::size_t>(s.buttons.size(), 1);
    // Rounds up so that a partly filled last page counts: 50 slots at 24 a page give 3 pages, and
    // page 7 becomes index 2. An empty slot list still has page 0.
    const std::size_t pages = n / size + (n % size != 0 ? 1 : 0);
    return std::min(page, std::max<std::size_t>(pages, 1) - 1);
}

// Setting 1 forces landscape and 2 forces portrait; any other value follows the monitor.
bool effective_portrait(const AppState& s) {
    if (s.ui_orientation == 1) return false;
    if (s.ui_orientation == 2) return true;
    return s.monitor_is_portrait;
}

quibex_core::layout::Layout twin_for(quibex_core::layout::Layout l, bool portrait) {
    using L = quibex_core::layout::Layout;
    // Either half of a pair finds its row, so the call can be repeated without harm: Desktop and
    // DesktopPortrait both give DesktopPortrait when portrait is true. A layout that is not in the
    // table, such as Custom, is returned unchanged.
    static const std::pair<L, L> twins[] = {
        {L::Desktop, L::DesktopPortrait},           {L::Desktop43, L::Desktop43Portrait},
        {L::StreamDeckXL, L::StreamDeckXLPortrait}, {L::StreamDeckStandard, L::StreamDeckStandardPortrait},
        {L::StreamDeckMini, L::StreamDeckMiniPortrait}, {L::StreamDeckPlus, L::StreamDeckPlusPortrait},
    };
    for (auto [land, port] : twins) {
        if (l == land || l == port) return portrait ? port : land;
    }
    return l;
}

void set_layout(const StateHandle& h, const std::string& name) {
    auto parsed = quibex_core::layout::layout_from_string(name);
    // An unknown name is ignored: the layout stays and nothing is saved.
    if (!parsed) return;
    auto g = h.lock();
    // The orientation overrides the half that was named, so asking for a landscape layout on a
    // portrait screen gives its portrait twin.
    g->active_layout = twin_for(*parsed, effective_portrait(*g));
    // The new layout may have fewer pages, so the page is clamped after the layout is set and
    // before the save.
    g->current_page = clamp_page(*g, g->current_page);
    g->save_session();
}

void set_custom_layout(const StateHandle& h, std::size_t cols, std::size_t rows) {
    auto g = h.lock();
    AppState& s = *g;
    const bool portrait = effective_portrait(s);
    // The limits turn with the screen. In landscape 8 by 8 becomes 8 by 5; in portrait it becomes
    // 5 by 8.
    const std::size_t max_cols = portrait ? 5 : 10, max_rows = portrait ? 10 : 5;
    cols = std::clamp<std::size_t>(cols, 1, max_cols);
    rows = std::clamp<std::size_t>(rows, 1, max_rows);
    s.custom_layout_cols = cols;
    s.custom_layout_rows = rows;
    // The selected preset is updated with the live size, so selecting it again later brings back
    // these dimensions.
    if (s.active_custom_layout < s.custom_layouts.size()) {
        s.custom_layouts[s.active_custom_layout].cols = cols;
        s.custom_layouts[s.active_custom_layout].rows = rows;
    }
    // Set before clamp_page, which works out the page count from the active layout.
    s.active_layout = quibex_core::layout::Layout::Custom;
    s.current_page = clamp_page(s, s.current_page);
    s.save_session();
}

// Copies the preset's size into the live fields and switches to the custom layout. An index past
// the list is ignored without a save.
void select_custom_layout(const StateHandle& h, std::size_t index) {
    auto g = h.lock();
    AppState& s = *g;
    if (index >= s.custom_layouts.size()) return;
    s.active_custom_layout = index;
    s.custom_layout_cols = static_cast<std::size_t>(s.custom_layouts[index].cols);
    s.custom_layout_rows = static_cast<std::size_t>(s.custom_layouts[index].rows);
    s.active_layout = quibex_core::layout::Layout::Custom;
    s.current_page = clamp_page(s, s.current_page);
    s.save_session();
}

std::size_t set_page(const StateHandle& h, std::size_t page) {
    auto g = h.lock();
    g->current_page = clamp_page(*g, page);
    // Returns the page really set, which may be lower than the one asked for. The change is not
    // saved here.
    return g->current_page;
}

// ---- projects ----------------------------------------------------------------------------------

std::vector<ProjectEntry> list_projects(const StateHandle& h) {
    // The figures are read from the file: what is queued for it is written first.
    quibex_core::state::wait_for_saves(h);
    auto g = h.lock();
    std::vector<ProjectEntry> out;
    auto projects = g->db.list_projects();
    // A failed listing gives an empty list, not an error.
    if (!projects.ok()) return out;
    std::size_t pos = 0;
    for (const auto& p : projects.value()) {
        // Positions count from 1 in listing order.
        ++pos;
        const auto stats = g->project_asset_stats(p.id, false);
        ProjectEntry e;
        e.id = p.id;
        e.slot = pos;
        // A project with no number, or a negative one, is referred to by its position: the third
        // in the list gets the reference for 3.
        e.project_ref = quibex_core::control_ids::project_ref(
            p.project_number && *p.project_number >= 0 ? static_cast<std::uint64_t>(*p.project_number) : pos);
        e.name = p.name;
        e.asset_file_count = stats.file_count;
        e.asset_bytes = stats.total_bytes;
        out.push_back(std::move(e));
    }
    return out;
}

// Both paths are resolved first, so "..", and symbolic links in the part that exists, cannot make
// an outside path look like an inside one. If either cannot be resolved, the answer is false.
bool path_inside(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(path, ec);
    if (ec) return false;
    const fs::path r = fs::weakly_canonical(root, ec);
    if (ec || r.empty()) return false;
    auto pi = p.begin();
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
        if (ri->empty()) continue;  // a trailing separator
        // Whole components are compared, not text prefixes, so "/media2/a.wav" is not taken to be
        // inside "/media".
        if (pi == p.end() || pi->native() != ri->native()) return false;
    }
    // Something must remain after the root's components, so the root itself does not count as
    // inside.
    return pi != p.end();
}

namespace {

// A deleted project's row is gone; its media files are removed afterwards, without the lock.
struct DeletedProjectRows {
    DeleteProjectResult result;
    // Filled from the rows before they go. It stays empty when the media is to be kept or could
    // not be listed, and then no file is removed.
    std::vector<std::string> files;
    // A copy, so the file checks that follow the deletion need no lock.
    fs::path data_dir;
};

// Removes the row of a project that is not the open one (the lock held).
Outcome<DeletedProjectRows> delete_project_rows(AppState& s, std::int64_t project_id, bool renumber,
                                                bool delete_media) {
    DeletedProjectRows out;
    // Gather the project's media before its row goes, and remove it only once the row is gone,
    // so a deletion that fails leaves every file in place.
    if (delete_media) {
        auto paths = s.db.list_project_file_paths(project_id);
        if (paths.ok()) out.files = paths.value();
    }

    // Read before the deletion because the number goes with the row. If it cannot be read, the
    // renumbering is skipped.
    std::optional<std::int64_t> number;
    try {
        auto st = s.db.connection().prepare("SELECT project_number FROM projects WHERE id = ?1");
        st.bind(1, project_id);
        if (st.step()) number = st.get_i64(0);
    } catch (const std::exception&) {
        number.reset();
    }
    try {
        auto st = s.db.connection().prepare("DELETE FROM projects WHERE id = ?1");
        st.bind(1, project_id);
        st.run();
    } catch (const std::exception& e) {
        // The database's message is searched for signs of corruption, which get one fixed text;
        // any other message is passed on as it is.
        const std::string text = e.what();
        if (text.find("malformed") != std::string::npos || text.find("corrupt") != std::string::npos ||
            text.find("database disk image") != std::string::npos)
            return Error{kCorruptDatabaseText};
        return Error{text};
    }
    // Closes the gap: after number 3 of 1 to 5 is deleted, 4 and 5 become 3 and 4. A failure here
    // is swallowed because the project is already gone and the deletion still counts as done.
    if (renumber && number) {
        try {
            auto st = s.db.connection().prepare(
                "UPDATE projects SET project_number = project_number - 1 WHERE project_number > ?1");
            st.bind(1, *number);
            st.run();
        } catch (const std::exception&) {
        }
    }
    // Taken after the row is gone, so the answer describes the state that the deletion left.
    out.result.session = state_to_session_info(s);
    out.data_dir = s.data_dir;
    return out;
}

}  // namespace

Outcome<DeleteProjectResult> delete_project(const StateHandle& h, std::int64_t project_id, bool renumber,
                                            bool delete_media) {
    const Error corrupt_other{"Cannot delete the active project because the only other project is corrupted."};
    // Written by the two callbacks below; while it is empty, nothing has been decided. The first
    // callback ends the operation by filling it and returning no id, or returns the id of a
    // project to load.
    std::optional<Outcome<DeletedProjectRows>> deleted;
    // The project's files are listed from the database file, and its rows go there: what is
    // queued for the file (a last save of it) is written first, without the lock.
    qs::wait_for_saves(h);
    // Deleting the open project first opens another one, read without the lock; the rows go in
    // the same hold that swaps it in.
    qs::read_project_unlocked(
        h,
        [&](AppState& s) -> std::optional<std::int64_t> {
            // Checked first, since one project must remain to be open.
            if (s.db.project_count() <= 1) {
                deleted = Error{"Cannot delete the last project"};
                return std::nullopt;
            }
            // A project that is not open needs no switch, so its row is deleted in this same hold.
            if (s.project_id != project_id) {
                deleted = delete_project_rows(s, project_id, renumber, delete_media);
                return std::nullopt;
            }
            std::optional<std::int64_t> other;
            auto projects = s.db.list_projects();
            if (projects.ok())
                for (const auto& p : projects.value())
                    if (p.id != project_id) {
                        other = p.id;
                        break;
                    }
            if (!other) {
                deleted = Error{"No other project to switch to"};
                return std::nullopt;
            }
            // The open project is about to be left, so its unsaved changes are stored before the
            // other one is read.
            s.save_session();
            return other;
        },
        [&](AppState& s, std::optional<qs::DetachedProject> other) {
            // The lock was free while the other project was being read, so another switch may have
            // happened. If the one to delete is no longer open, the loaded project is not needed
            // and just the row is removed.
            if (s.project_id == project_id) {
                if (!other) {
                    deleted = corrupt_other;
                    return;
                }
                // What changed in the open project meanwhile is stored before it closes.
                s.save_session();
                // The switch must succeed before the row is deleted; otherwise the open project
                // would have no row behind it.
                if (!s.adopt_project(std::move(*other))) {
                    deleted = corrupt_other;
                    return;
                }
            }
            deleted = delete_project_rows(s, project_id, renumber, delete_media);
        });
    // Neither callback settled the matter, which is answered as a failure to load the other
    // project.
    if (!deleted) return corrupt_other;
    if (auto* e = std::get_if<Error>(&*deleted)) return *e;
    auto& rows = std::get<DeletedProjectRows>(*deleted);
    DeleteProjectResult& r = rows.result;
    const auto& files = rows.files;
    const fs::path& data_dir = rows.data_dir;
    if (files.empty()) return r;
    // What the other projects (and stem records) refer to now that the rows are gone, however
    // they spell it: such a file stays.
    const auto in_use = quibex_core::media_scan::settled_references(h);
    // Without the references it cannot be known which files are shared, so all of them are kept;
    // the project itself stays deleted.
    if (!in_use) {
        std::cerr << "[quibex] Kept the deleted project's media: the media references cannot be read\n";
        return r;
    }
    // Only the program's own audio in its media folders is ever removed: a slot that points at
    // the database, a document or the operator's own music leaves that file alone.
    for (const auto& f : files) {
        // Shared files are counted so that the answer can tell why fewer were removed than the
        // project had.
        if (in_use->refers_to(fs::path(f))) {
            ++r.kept_shared_files;
            continue;
        }
        std::error_code ec;
        // The size is read before the removal because it cannot be had afterwards.
        const auto size = fs::file_size(f, ec);
        if (ec) continue;  // missing
        if (quibex_core::media_scan::check_deletable_media(f, data_dir) !=
            quibex_core::media_scan::DeleteCheck::Allowed) {
            std::cerr << "[quibex] Refused to delete media outside the media folders: \"" << f << "\"\n";
            continue;
        }
        // Counts are raised just for a file that was really removed. One that cannot be removed is
        // passed over and the loop goes on.
        if (fs::remove(f, ec) && !ec) {
            ++r.deleted_files;
            r.freed_bytes += size;
        }
    }
    return r;
}

void save_session(const StateHandle& h) {
    // The temporary lock ends with this statement, so the wait below does not block the save's own
    // use of the state.
    h.lock()->save_session();
    // Answered once the save is in the file (waited for without the lock), with what became of
    // it taken in: a failure is in the notice by then.
    quibex_core::state::wait_for_saves(h);
    h.lock()->collect_save_reports();
}

// The lock is held for the whole call, and unlike save_session this does not wait here for queued
// saves.
void finalize_session(const StateHandle& h, const std::string& reason) {
    auto g = h.lock();
    g->finalize_session(reason);
}

}  // namespace velko_quibex::commands
