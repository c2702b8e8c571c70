/*
 * Turns the app state into the JSON values that a snapshot carries about outputs, recording and
 * MIDI rebinding. Output data goes in two steps: the state is first copied into plain OutputView
 * entries, which are then made into JSON without touching the state again. A caller can thus hold
 * the state lock for the copy alone and compare two copies before building any JSON. Nothing here
 * takes that lock, so whoever passes an AppState must already hold it. The recording status and
 * the rebind question are null when there is none.
 */
#include "velko_quibex/app/snapshot.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "quibex_core/control_ids.hpp"
#include "quibex_core/playback/meter.hpp"
#include "velko_quibex/commands/info.hpp"

namespace velko_quibex::app {

namespace {

using quibex_json::Value;
using quibex_core::state::AppState;

// A loudness value as JSON: minus infinity (silence, no meter) is null.
Value loudness(float v) { return std::isfinite(v) ? Value(v) : Value(); }

// The meter fields that an output's level entry and its view share.
void set_meter_fields(Value& v, const OutputView& o, std::size_t i) {
    v.set("letter", o.letter);
    v.set("channel_peaks", Value(Value::Array{o.left_peak, o.right_peak}));
    v.set("index", static_cast<std::uint64_t>(i));
    v.set("peak", o.peak);
    v.set("momentary_lufs", loudness(o.momentary_lufs));
    v.set("integrated_lufs", loudness(o.integrated_lufs));
}

std::vector<std::string> letters(const AppState& s) { return commands::cart_letters(s.single_output(), s.output_total()); }

// The current binding of a rebind question: the MIDI layer names a slot "button <index>" and
// an event by its reference.
MidiLearnTarget current_target(const std::string& existing) {
    static constexpr std::string_view prefix = "button ";
    // Strictly longer than the prefix, so at least one character is left to parse as the index.
    if (existing.size() > prefix.size() && existing.compare(0, prefix.size(), prefix) == 0) {
        std::size_t index = 0;
        const char* first = existing.data() + prefix.size();
        const char* last = existing.data() + existing.size();
        const auto [end, ec] = std::from_chars(first, last, index);
        // The digits must reach the end of the text: "button 12" gives slot 12, while "button 12a"
        // or a number too large for size_t falls through and is kept as a reference.
        if (ec == std::errc() && end == last) return index;
    }
    return existing;
}

}  // namespace

namespace {

// Every output's letter and meter reading.
std::vector<OutputView> meter_views(const AppState& s) {
    const auto names = letters(s);
    // The letters decide how many entries there are; the meters only fill them in.
    std::vector<OutputView> out(names.size());
    // One time for the whole loop, so all outputs are read at the same instant.
    const double now = s.clock ? std::chrono::duration<double>(s.clock->now().time_since_epoch()).count() : 0.0;
    for (std::size_t j = 0; j < names.size(); ++j) {
        OutputView& o = out[j];
        o.letter = names[j];
        // An output past the end of the meter list is read with a null meter rather than skipped,
        // which keeps positions in the result equal to output numbers.
        const auto r = quibex_core::playback::read_meter_live(j < s.meters.size() ? s.meters[j].get() : nullptr, now);
        o.peak = r.peak;
        o.left_peak = r.left_peak;
        o.right_peak = r.right_peak;
        o.momentary_lufs = r.momentary_lufs;
        o.integrated_lufs = r.integrated_lufs;
    }
    return out;
}

}  // namespace

// Adds to the meter readings what each output plays. The carts are copied in as status entries, so
// the result stays usable after the lock is released.
std::vector<OutputView> output_views(AppState& s) {
    const bool tone_playing = s.test_tone && !s.test_tone->is_finished();
    std::vector<OutputView> out = meter_views(s);
    for (std::size_t j = 0; j < out.size(); ++j) {
        OutputView& o = out[j];
        const std::vector<quibex_core::playback::ActiveCart>* playing = nullptr;
        // The first output plays from cart_a and the others from exclusive_carts, shifted by one:
        // output 2 reads exclusive_carts[1]. An output with no list there keeps an empty cart
        // list.
        if (j == 0) playing = &s.cart_a;
        else if (j - 1 < s.exclusive_carts.size()) playing = &s.exclusive_carts[j - 1];
        if (playing)
            for (const auto& cart : *playing) o.carts.push_back(commands::cart_to_status(s, o.letter, cart));
        // True for one output at most, and only until the tone has finished.
        o.test_tone_active = tone_playing && s.test_tone_output == j;
    }
    return out;
}

Value output_levels_json(const std::vector<OutputView>& views) {
    Value list = Value::array();
    for (std::size_t i = 0; i < views.size(); ++i) {
        Value v = Value::object();
        // Position in the list is also the "index" field, here and in output_views_json, so
        // entries of the two lists can be matched by it.
        set_meter_fields(v, views[i], i);
        list.push_back(std::move(v));
    }
    return list;
}

Value output_views_json(const std::vector<OutputView>& views) {
    Value list = Value::array();
    for (std::size_t j = 0; j < views.size(); ++j) {
        Value v = Value::object();
        set_meter_fields(v, views[j], j);
        Value carts = Value::array();
        for (const auto& cart : views[j].carts) carts.push_back(commands::to_json(cart));
        v.set("carts", std::move(carts));
        v.set("test_tone_active", views[j].test_tone_active);
        list.push_back(std::move(v));
    }
    return list;
}

// Needs the meter readings only, so it skips building the cart statuses that the views need.
Value output_levels_json(const AppState& s) { return output_levels_json(meter_views(s)); }

Value output_views_json(AppState& s) { return output_views_json(output_views(s)); }

Value recording_status_json(const AppState& s) {
    if (!s.recorder) return Value();
    // The recorder's own snapshot: its cells and two short locks of its own.
    const quibex_core::recorder::RecordingStatusInfo st = s.recorder->status();
    Value v = Value::object();
    v.set("device_name", st.device_name);
    // The input chosen for it, which its arming and every switch use (none: the system's
    // default input), for every page's dialog.
    v.set("input_device", s.record_input_device_name ? Value(*s.record_input_device_name) : Value());
    v.set("error", st.error ? Value(*st.error) : Value());
    v.set("count_in_remaining", st.count_in_remaining ? Value(*st.count_in_remaining) : Value());
    v.set("button_idx", static_cast<std::uint64_t>(st.button_idx));
    v.set("elapsed_secs", st.elapsed_secs);
    v.set("level", st.level);
    v.set("sample_rate", static_cast<std::uint64_t>(st.sample_rate));
    v.set("channels", static_cast<std::uint64_t>(st.channels));
    // 0 armed, 1 counting in, 2 recording, 3 finishing.
    v.set("phase", static_cast<std::uint64_t>(st.phase));
    return v;
}

// Finds the name a person knows for a binding: a slot's own name, or the stop action an event
// reference stands for. What cannot be resolved is still shown, as a slot number or as the
// reference itself, so the question never fails on a stale binding.
std::string midi_learn_target_label(const MidiLearnTarget& target, const std::vector<quibex_core::button::SoundButton>& slots,
                                    const std::vector<quibex_core::button::GangData>& gangs) {
    if (const auto* index = std::get_if<std::size_t>(&target)) {
        // The index may point past the present slots; the fallback text shows it as it is, counted
        // from zero.
        if (*index < slots.size()) return slots[*index].name;
        return "Button " + std::to_string(*index);
    }
    const std::string& reference = std::get<std::string>(target);
    const auto number = quibex_core::control_ids::parse_event_ref(reference);
    if (!number) return reference;
    if (*number == 0) return "Stop All";
    char gang_id[32];
    // Gang ids are compared as text, so the number is padded to at least three digits: 7 becomes
    // "GNG:007" and 1234 becomes "GNG:1234". The buffer holds even the longest 64-bit number.
    std::snprintf(gang_id, sizeof gang_id, "GNG:%03llu", static_cast<unsigned long long>(*number));
    for (const auto& g : gangs)
        if (g.id == gang_id) return "Stop " + g.name;
    return reference;
}

// Octaves are counted so that note 60 is C4: 60 % 12 is 0, the name "C", and 60 / 12 - 1 is 4.
// Channels are stored from zero and shown from one, so note 60 on channel 0 reads "C4 (ch1)".
std::string midi_note_text(std::uint8_t channel, std::uint8_t note) {
    static const char* const names[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    return std::string(names[note % 12]) + std::to_string(static_cast<int>(note / 12) - 1) + " (ch" +
           std::to_string(static_cast<int>(channel) + 1) + ")";
}

Value midi_rebind_question(const AppState& s) {
    if (!s.midi_learn_conflict) return Value();
    const auto& c = *s.midi_learn_conflict;
    // A slot goes before an event reference when the conflict carries both.
    const MidiLearnTarget learn = c.target_slot ? MidiLearnTarget(*c.target_slot)
                                                : MidiLearnTarget(c.target_event_ref.value_or(std::string()));
    Value v = Value::object();
    // The existing binding arrives as text and is parsed first, so that both labels come from the
    // same lookup and name slots and gangs alike.
    v.set("current_label", midi_learn_target_label(current_target(c.existing.value_or(std::string())), s.buttons, s.gangs));
    v.set("note_label", midi_note_text(c.channel, c.note));
    v.set("target_label", midi_learn_target_label(learn, s.buttons, s.gangs));
    return v;
}

}  // namespace velko_quibex::app
