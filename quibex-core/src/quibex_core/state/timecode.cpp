// The show clock in hundredths of a second since midnight, from the system clock or from
// the external time the LTC and MTC readers publish, and the timecode cues it fires. Cues
// fire for the times passed since the previous check, (last, now]; a clock that goes
// backwards re-arms them, and a time that was already past when the clock arrived there
// (start-up, a first external frame, a project switch) never fires.

#include <cmath>
#include <limits>

#include "quibex_core/state/app_state.hpp"

namespace quibex_core::state {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// How long LTC time runs on from its last frame once the reader lost the signal.
constexpr std::int64_t kLtcFreewheelMs = 500;

std::uint64_t add_signed(std::uint64_t v, std::int64_t offset) {
    if (offset >= 0) {
        const auto add = static_cast<std::uint64_t>(offset);
        return v > kMax - add ? kMax : v + add;
    }
    const std::uint64_t sub = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    return sub >= v ? 0 : v - sub;
}

std::int64_t ms_since(Instant now, Instant then) {
    if (now <= then) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
}

// Marks every enabled cue at or before `t` as passed, so that nothing fires for it.
void arm_cues(std::vector<button::TimecodeCue>& cues, std::uint64_t t) {
    for (auto& cue : cues) {
        if (!cue.enabled) continue;
        const std::uint64_t w = cue.effective_hundredths();
        if (w > t) continue;
        if (cue.repeats()) {
            const std::uint64_t d = *cue.repeat_interval_hundredths;
            const std::uint64_t q = (t - w) / d;
            cue.occurrences_done = std::max(cue.occurrences_done, q == kMax ? kMax : q + 1);
        } else {
            cue.fired = true;
        }
    }
}
}  // namespace

void AppState::set_external_timecode_from_frames(std::uint64_t frames, float rate) {
    float r = std::isnan(rate) ? 1.0f : std::clamp(rate, 1.0f, 120.0f);
    const long double exact = std::roundl(static_cast<long double>(frames) * 100.0L / static_cast<long double>(r));
    const std::uint64_t hundredths =
        exact >= 18446744073709551615.0L ? kMax : static_cast<std::uint64_t>(exact);
    const bool first = !external_timecode_hundredths;
    external_timecode_hundredths = hundredths;
    timecode_hundredths = add_signed(hundredths, timecode_offset_hundredths);
    timecode_anchor_hundredths = hundredths;
    timecode_anchor_at = clock->now();
    ltc_signal_lost_at.reset();
    if (first) {
        // The arrival of external time is a jump: nothing fires for the cues it jumped over.
        // A jump backwards re-arms every cue first, as the clock going backwards does, so
        // cues the earlier clock had passed fire again when the new time reaches them.
        if (timecode_cue_position && timecode_hundredths < *timecode_cue_position)
            for (auto& cue : timecode_cues) {
                cue.fired = false;
                cue.occurrences_done = 0;
            }
        timecode_cue_position = timecode_hundredths;
        arm_cues(timecode_cues, timecode_hundredths);
    }
}

void AppState::clear_external_timecode() {
    if (ltc_signal_lost_at) return;
    const Instant now = clock->now();
    std::uint64_t base = timecode_hundredths;
    const std::int64_t off = timecode_offset_hundredths;
    base = off == std::numeric_limits<std::int64_t>::min() ? base : add_signed(base, -off);
    timecode_anchor_hundredths = base;
    timecode_anchor_at = now;
    ltc_signal_lost_at = now;
}

void AppState::tick_timecode() {
    const Instant now = clock->now();
    const LocalTimeOfDay tod = clock->local_time_of_day();
    const std::uint64_t g = static_cast<std::uint64_t>(tod.hours) * 360'000 +
                            static_cast<std::uint64_t>(tod.minutes) * 6'000 +
                            static_cast<std::uint64_t>(tod.seconds) * 100 + tod.nanoseconds / 10'000'000;

    // Without usable external time the clock either shows the system time or holds.
    std::uint64_t source_time = g;
    bool holding = false;
    auto without_external = [&] {
        if (timecode_fallback_to_system) {
            source_time = g;
        } else {
            source_time = timecode_hundredths;
            holding = true;
        }
    };
    bool faulty = false;
    if (timecode_source == 1) {
        if (external_timecode_hundredths) {
            source_time = *external_timecode_hundredths;
        } else {
            without_external();
        }
        faulty = !mtc_running;
    } else if (timecode_source == 2) {
        if (!ltc_signal_lost_at || ms_since(now, *ltc_signal_lost_at) < kLtcFreewheelMs) {
            if (timecode_anchor_hundredths && timecode_anchor_at) {
                const auto tenths = static_cast<std::uint64_t>(ms_since(now, *timecode_anchor_at) / 10);
                source_time = *timecode_anchor_hundredths > kMax - tenths ? kMax : *timecode_anchor_hundredths + tenths;
            } else if (external_timecode_hundredths) {
                source_time = *external_timecode_hundredths;
            } else {
                without_external();
            }
        } else {
            external_timecode_hundredths.reset();
            timecode_anchor_hundredths.reset();
            timecode_anchor_at.reset();
            ltc_signal_lost_at.reset();
            without_external();
        }
        faulty = !ltc_locked;
    }
    timecode_faulty = faulty;
    timecode_on_fallback = faulty && timecode_fallback_to_system;
    const std::uint64_t t = holding ? source_time : add_signed(source_time, timecode_offset_hundredths);

    std::vector<button::TimecodeCueAction> due;
    const std::optional<std::uint64_t> last = timecode_cue_position;
    if (!last) {
        arm_cues(timecode_cues, t);
    } else if (t < *last) {
        for (auto& cue : timecode_cues) {
            cue.fired = false;
            cue.occurrences_done = 0;
        }
    } else if (t > *last) {
        const std::uint64_t l = *last;
        for (auto& cue : timecode_cues) {
            if (!cue.enabled) continue;
            const std::uint64_t w = cue.effective_hundredths();
            if (cue.repeats()) {
                const std::uint64_t d = *cue.repeat_interval_hundredths;
                if (!(l < w)) {
                    const std::uint64_t q = (l - w) / d;
                    cue.occurrences_done = std::max(cue.occurrences_done, q == kMax ? kMax : q + 1);
                }
                for (;;) {
                    const auto h = cue.occurrence_hundredths(cue.occurrences_done);
                    if (!h || !(l < *h && *h <= t)) break;
                    due.push_back(cue.action);
                    if (cue.occurrences_done == kMax) break;
                    ++cue.occurrences_done;
                }
            } else if (!cue.fired) {
                if (l < w && w <= t) {
                    due.push_back(cue.action);
                    cue.fired = true;
                } else if (w <= l) {
                    cue.fired = true;
                }
            }
        }
    }
    // Stored before the actions run: a stop-all runs a nested engine pass, which must see
    // these times as checked.
    timecode_cue_position = t;
    timecode_hundredths = t;

    using Action = button::TimecodeCueAction;
    for (const auto& action : due) {
        if (const auto* f = action.get_if<Action::FireButton>()) {
            if (f->button_idx < buttons.size())
                play_or_stop_with_source_inner(static_cast<std::size_t>(f->button_idx), TriggerSource::Timecode, 0);
        } else if (const auto* s = action.get_if<Action::StopButton>()) {
            if (s->button_idx < buttons.size()) stop_button(static_cast<std::size_t>(s->button_idx), TriggerSource::Timecode);
        } else if (const auto* gang = action.get_if<Action::FireGang>()) {
            if (single_output()) continue;
            std::vector<std::size_t> members;
            for (std::size_t i = 0; i < buttons.size(); ++i)
                if (buttons[i].gang_id == gang->gang_id) members.push_back(i);
            for (std::size_t m : members) play_or_stop_with_source_inner(m, TriggerSource::Gang, 0);
        } else if (const auto* ev = action.get_if<Action::TriggerEvent>()) {
            (void)trigger_event_ref_with_source(ev->event_ref, TriggerSource::Timecode);
        } else if (action.get_if<Action::StopAll>()) {
            stop_all_with_source_impl(TriggerSource::Timecode, "timecode_cue", false);
        }
    }
}

}  // namespace quibex_core::state
