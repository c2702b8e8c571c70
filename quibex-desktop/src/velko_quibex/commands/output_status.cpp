/*
 * Decides from the state's streams whether each output can be heard, and reports it as a status,
 * as JSON and as the error for a start that would stay silent. The routing rule sits in
 * output_reaches, which is asked either for a mixer alone or for a mixer whose stream also works
 * now. The silent outputs of the status and the refusals of trigger_needing_output both rest on
 * it, so the two agree. The functions read the AppState they are handed and take no state lock
 * themselves.
 */
#include "velko_quibex/commands/output_status.hpp"

#include "quibex_core/audio_backend/rtaudio_host.hpp"
#include "velko_quibex/commands/info.hpp"

namespace velko_quibex::commands {

namespace qab = quibex_core::audio_backend;
using quibex_json::Value;
using quibex_core::state::AppState;

namespace {

const char* const kSystemDefault = "System default";

// Routes 0 to 25 give "A" to "Z"; above that the one-based number stands in, so 26 gives "27".
std::string letter_of(std::size_t output) {
    return output < 26 ? std::string(1, static_cast<char>('A' + output)) : std::to_string(output + 1);
}

void set_health(OutputStreamStatus& st, const qab::StreamHealth& h) {
    st.state = h.state == qab::StreamHealth::State::Failed ? "failing" : "open";
    // The error text is copied only while the stream is failing, so an old error is not shown
    // beside "open".
    if (!h.last_error.empty() && h.state == qab::StreamHealth::State::Failed) st.error = h.last_error;
}

// A stream counts as present only when the optional is filled and the pointer in it is not null.
// Otherwise the configured name is still shown, so the entry tells which device is missing.
OutputStreamStatus stream_status(std::string label, const std::optional<qab::OutputStreamPtr>& stream,
                                 const std::optional<std::string>& configured) {
    OutputStreamStatus st;
    st.label = std::move(label);
    if (stream && *stream) {
        st.device = (*stream)->device_name().empty() ? configured.value_or(kSystemDefault) : (*stream)->device_name();
        set_health(st, (*stream)->health());
    } else {
        st.device = configured && !configured->empty() ? *configured : kSystemDefault;
        st.state = "missing";
    }
    return st;
}

}  // namespace

namespace {

bool failing(const qab::StreamHealth& h) { return h.state == qab::StreamHealth::State::Failed; }

// Whether the output reaches a mixer; with `now`, also that the stream under that mixer is
// not failing.
bool output_reaches(const AppState& s, std::size_t route, bool now) {
    // The order decides: a multi-channel route comes first, then the output's own stream, then the
    // main mix. A route to a group that does not exist falls through to the next two.
    if (route < s.output_mc_routes.size() && s.output_mc_routes[route] &&
        s.output_mc_routes[route]->first < s.multichannel_groups.size()) {
        const auto& group = s.multichannel_groups[s.output_mc_routes[route]->first];
        // A valid group without that mixer ends the search: the output does not fall back to the
        // main mix.
        if (s.output_mc_routes[route]->second >= group.state.mixers.size()) return false;
        return !now || (group.state.stream && !failing(group.state.stream->health()));
    }
    // An output with its own stream is judged by that stream alone; when it fails, a working main
    // mix does not make the output heard.
    if (route < s.cart_streams.size() && s.cart_streams[route] && *s.cart_streams[route])
        return !now || !failing((*s.cart_streams[route])->health());
    if (!s.main_stream || !*s.main_stream) return false;
    return !now || !failing((*s.main_stream)->health());
}

}  // namespace

bool output_can_play(const AppState& s, std::size_t route) { return output_reaches(s, route, false); }
bool output_heard(const AppState& s, std::size_t route) { return output_reaches(s, route, true); }

std::size_t slot_route(const AppState& s, std::size_t slot) {
    if (slot >= s.buttons.size() || s.single_output()) return 0;
    const auto& b = s.buttons[slot];
    if (b.quick_fire) return 0;
    const auto letter = b.output_letter;
    // Letter 0 is the main list and letter n uses exclusive_carts[n - 1]. With two exclusive
    // carts, letter 2 needs entry 1 and is kept, while letter 3 needs entry 2 and falls back to
    // route 0.
    if (letter && *letter < s.output_total() && (*letter == 0 || *letter - 1 < s.exclusive_carts.size()))
        return static_cast<std::size_t>(*letter);
    return 0;
}

OutputStatus output_status(const AppState& s) {
    OutputStatus out;
    out.streams.push_back(stream_status("Main mix", s.main_stream, s.selected_device_name));
    const bool multi = s.audio_backend == quibex_core::global_settings::AudioBackend::MultiChannel;
    if (!multi) {
        // Outputs with a device of their own; the others play on the main mix by design.
        for (std::size_t i = 0; i < s.cart_device_names.size(); ++i) {
            const auto& name = s.cart_device_names[i];
            if (!name || name->empty()) continue;
            const std::optional<qab::OutputStreamPtr> none;
            // A named device without a stream at its index is still listed, as "missing".
            out.streams.push_back(
                stream_status("Output " + letter_of(i), i < s.cart_streams.size() ? s.cart_streams[i] : none, name));
        }
    }
    for (const auto& group : s.multichannel_groups) {
        OutputStreamStatus st;
        st.label = "Multi-channel";
        st.device = group.device_name;
        if (group.state.stream) set_health(st, group.state.stream->health());
        else st.state = "missing";
        out.streams.push_back(std::move(st));
    }
    for (const auto& letter : cart_letters(s.single_output(), s.output_total())) {
        const auto route = static_cast<std::size_t>(letter[0] - 'A');
        if (!output_heard(s, route)) out.silent_outputs.push_back(letter);
    }
    out.sound_system_notice = qab::sound_system_notice();
    return out;
}

Value output_status_json(const AppState& s) { return output_status_json(output_status(s)); }

Value output_status_json(const OutputStatus& st) {
    Value streams = Value::array();
    for (const auto& o : st.streams) {
        Value v = Value::object();
        v.set("label", o.label);
        v.set("device", o.device);
        v.set("state", o.state);
        v.set("error", o.error ? Value(*o.error) : Value());
        streams.push_back(std::move(v));
    }
    Value silent = Value::array();
    for (const auto& l : st.silent_outputs) silent.push_back(Value(l));
    Value v = Value::object();
    v.set("streams", std::move(streams));
    v.set("silent_outputs", std::move(silent));
    v.set("sound_system_notice", st.sound_system_notice ? Value(*st.sound_system_notice) : Value());
    return v;
}

std::optional<std::string> trigger_needing_output(AppState& s, std::size_t slot, const std::function<void()>& trigger,
                                                  bool answered) {
    // Counts the slot's clips in the main list and in every exclusive one. It is a lambda because
    // it is asked both before and after the trigger.
    auto playing = [&] {
        std::size_t n = 0;
        for (const auto& c : s.cart_a) n += c.button_idx == slot;
        for (const auto& l : s.exclusive_carts)
            for (const auto& c : l) n += c.button_idx == slot;
        return n;
    };
    const bool clip = slot < s.buttons.size() &&
                      s.buttons[slot].button_function == quibex_core::button::ButtonFunction::Clip &&
                      (s.buttons[slot].file_path || s.buttons[slot].playlist_id);
    // Read before the trigger runs: on a playing clip the trigger may be a stop, which leaves
    // nothing playing and must not be answered as a failed start.
    const bool was_playing = clip && playing() > 0;
    const std::size_t route = clip ? slot_route(s, slot) : 0;
    // An output whose stream is failing (it stopped asking for audio, or is being opened
    // again) has no open stream: a start there would play late or never, so none is made.
    if (clip && !was_playing && output_can_play(s, route) && !output_heard(s, route)) {
        // Reached only when the route has a mixer but its stream does not work. A route without
        // any mixer still runs the trigger and is answered by the last check.
        std::string why = "no audio output is open for output " + letter_of(route);
        if (!answered) s.tell_unheard(why);
        return why;
    }
    std::optional<std::string> refused;
    if (answered) {
        // The collector must live across the trigger, and its first text is copied out before the
        // block ends and detaches it from the state.
        const CollectRefusals collect(s);
        trigger();
        refused = collect.first();
    } else {
        trigger();
    }
    // A collected refusal is answered even when the slot itself started or is no clip, since it
    // may come from another slot the trigger set off.
    if (refused) return refused;
    // A clip that did not start although its route has a mixer gives no error here, as the output
    // was not the reason.
    if (!clip || was_playing || playing() > 0 || output_can_play(s, route)) return std::nullopt;
    return "no audio output is open for output " + letter_of(route);
}

}  // namespace velko_quibex::commands
