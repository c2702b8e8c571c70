// The sound controls that act at once: a slot's trigger and stop and the stops of everything
// or of one output, handed to the action runner so that the caller never waits for the lock;
// the line-up tone and the bark of the output settings.
#include "velko_quibex/commands/playback_commands.hpp"

#include <functional>
#include <iostream>

namespace velko_quibex::commands {

namespace {

// Runs `op` under the lock on the runner, so the caller never waits for the lock; the actions
// of one trigger source keep the order they were asked in.
void run_detached(const StateHandle& h, const Services& sv, TriggerSource source, std::function<void(AppState&)> op) {
    StateHandle clone = h;
    auto body = [clone, op = std::move(op)]() {
        auto g = clone.lock();
        op(*g);
    };
    if (sv.runner) sv.runner->run_ordered(static_cast<std::uint64_t>(source), std::move(body));
    else body();
}

}  // namespace

// ---- non-blocking triggers, stops, test tone and bark ----------------------------------------

void play_or_stop_nonblocking_with_source(const StateHandle& h, const Services& sv, std::size_t slot,
                                          TriggerSource source) {
    run_detached(h, sv, source, [slot, source](AppState& s) { s.play_or_stop_with_source_inner(slot, source, 0); });
}

void stop_button_nonblocking_with_source(const StateHandle& h, const Services& sv, std::size_t slot,
                                         TriggerSource source) {
    run_detached(h, sv, source, [slot, source](AppState& s) { s.stop_button(slot, source); });
}

void stop_all(const StateHandle& h) {
    auto g = h.lock_urgent();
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

void stop_test_sound(AppState& s) {
    if (s.test_tone) {
        if (s.test_tone->sink) s.test_tone->sink->stop();
        s.test_tone.reset();
    }
}

namespace {
void start_tone(AppState& s, const Services& sv, std::optional<std::size_t> output) {
    stop_test_sound(s);
    if (sv.play_test_tone) sv.play_test_tone(s, output);
    else std::cerr << "[quibex] no mixer available for test tone\n";
}
}  // namespace

void play_test_tone(const StateHandle& h, const Services& sv, std::size_t output) {
    Services copy = sv;
    run_detached(h, sv, TriggerSource::Ui, [copy, output](AppState& s) { start_tone(s, copy, output); });
}

void stop_test_tone(const StateHandle& h, const Services& sv) {
    run_detached(h, sv, TriggerSource::Ui, [](AppState& s) { stop_test_sound(s); });
}

void toggle_test_tone(const StateHandle& h, const Services& sv, std::size_t output) {
    Services copy = sv;
    run_detached(h, sv, TriggerSource::Ui, [copy, output](AppState& s) {
        const bool here = s.test_tone && !s.test_tone->is_finished() && s.test_tone_output == output;
        if (here) stop_test_sound(s);
        else start_tone(s, copy, output);
    });
}

void play_bark(const StateHandle& h, const Services& sv, std::size_t output) {
    Services copy = sv;
    run_detached(h, sv, TriggerSource::Ui, [copy, output](AppState& s) {
        stop_test_sound(s);
        s.test_tone_output.reset();
        if (copy.play_bark) copy.play_bark(s, output);
        else std::cerr << "[quibex] no mixer available for bark\n";
    });
}

}  // namespace velko_quibex::commands
