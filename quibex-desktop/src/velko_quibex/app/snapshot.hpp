#pragma once

// The parts of the engine pass's live snapshot that are built from the locked show state:
// per-output meters and playing instances, the recorder's status and the MIDI rebind
// question. Each returns the JSON the UI stores as it stands.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "quibex_core/button/gang.hpp"
#include "quibex_core/button/sound_button.hpp"
#include "quibex_json/value.hpp"
#include "quibex_core/state/app_state.hpp"
#include "velko_quibex/commands/info.hpp"

namespace velko_quibex::app {

// The per-output part of a pass as plain data, copied under the lock: the pass compares it
// with the last one and makes JSON of it only when it changed.
struct OutputView {
    std::string letter;
    float peak = 0.0f;
    float left_peak = 0.0f;
    float right_peak = 0.0f;
    float momentary_lufs = 0.0f;
    float integrated_lufs = 0.0f;
    std::vector<commands::CartStatusInfo> carts;
    bool test_tone_active = false;

    // Field by field (a NaN reading is always a change).
    bool operator==(const OutputView&) const = default;
};
std::vector<OutputView> output_views(quibex_core::state::AppState& s);
quibex_json::Value output_levels_json(const std::vector<OutputView>& views);
quibex_json::Value output_views_json(const std::vector<OutputView>& views);

// One OutputLevelInfo per output letter ("A" alone in single-output mode), from meter i; an
// output without a meter reads peaks 0 and loudness minus infinity (null).
quibex_json::Value output_levels_json(const quibex_core::state::AppState& s);

// One OutputViewInfo per output letter: the meter values above, every instance playing on the
// output (the main mix for "A", else that output's own list) and whether the test tone plays
// there.
quibex_json::Value output_views_json(quibex_core::state::AppState& s);

// The running recording's status for the record dialog; null when there is no recorder.
quibex_json::Value recording_status_json(const quibex_core::state::AppState& s);

// What a MIDI rebind question names: a slot by its index, or an event by its reference.
using MidiLearnTarget = std::variant<std::size_t, std::string>;

std::string midi_learn_target_label(const MidiLearnTarget& target, const std::vector<quibex_core::button::SoundButton>& slots,
                                    const std::vector<quibex_core::button::GangData>& gangs);

// "C#4 (ch10)" for note 61 on channel 9.
std::string midi_note_text(std::uint8_t channel, std::uint8_t note);

// The rebind question for a learned note that is already bound elsewhere
// ({"current_label","note_label","target_label"}), or null when none is pending.
quibex_json::Value midi_rebind_question(const quibex_core::state::AppState& s);

}  // namespace velko_quibex::app
