// The one-job reads of the clip settings dialog and the Triggers tab, and opening a project by
// id. Each read copies under short locks and returns plain values; nothing here saves.
#include "velko_quibex/commands/combined_commands.hpp"

#include <chrono>
#include <stdexcept>

#include "quibex_json/codec.hpp"
#include "velko_quibex/commands/arguments.hpp"

namespace velko_quibex::commands {

namespace json = quibex_json;
using quibex_json::Value;
using namespace arguments;

// The caller holds the lock, so the start time and both targets belong to the same moment. The
// start time alone decides whether a learn is armed; a target left set without it is not reported.
std::optional<MidiLearnStatus> midi_learn_status(const AppState& s) {
    if (!s.midi_learn_started_at) return std::nullopt;
    MidiLearnStatus st;
    st.button_idx = s.midi_learn_target;
    st.event_ref = s.midi_learn_event_ref;
    const auto now = s.clock->now();
    st.remaining_secs = 10;
    // A start 3 s ahead of now would make the difference -3 and the answer 13, so the subtraction
    // is skipped and the full 10 stands.
    if (now >= *s.midi_learn_started_at) {
        // The cast drops the fraction: after 3.7 s, whole is 3 and 7 are left. From 10 s on the
        // answer is 0, which also keeps the unsigned cast from wrapping.
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - *s.midi_learn_started_at).count();
        st.remaining_secs = whole >= 10 ? 0 : static_cast<std::uint64_t>(10 - whole);
    }
    return st;
}

// An armed learn has all three keys; a target that is not set is written as null rather than left
// out.
Value to_json(const std::optional<MidiLearnStatus>& status) {
    if (!status) return Value();
    Value v = Value::object();
    v.set("button_idx", status->button_idx ? Value(static_cast<std::uint64_t>(*status->button_idx)) : Value());
    v.set("event_ref", status->event_ref ? Value(*status->event_ref) : Value());
    v.set("remaining_secs", Value(status->remaining_secs));
    return v;
}

// The state can change between the two lock sections, so the mappings and the learn status may
// describe slightly different moments.
ButtonMidiState get_button_midi_mappings_and_learn_status(const StateHandle& h, std::size_t slot) {
    ButtonMidiState out;
    out.mappings = get_button_midi_mappings(h, slot);  // first lock section
    auto g = h.lock();                                // second lock section
    out.learn = midi_learn_status(*g);
    return out;
}

// Copying the list and reading the status in the same hold keeps a learn that ends meanwhile from
// showing in one half and not in the other.
ButtonMidiState get_midi_mappings_and_learn_status(const StateHandle& h) {
    auto g = h.lock();
    ButtonMidiState out;
    out.mappings = g->midi_mappings;
    out.learn = midi_learn_status(*g);
    return out;
}

// Each helper is given the handle, not a locked state, so this function must not hold the lock
// around them. The three lists are therefore not one snapshot.
ClipEditorOptions get_clip_editor_options(const StateHandle& h) {
    ClipEditorOptions o;
    o.playlists = get_playlist_options(h);
    o.gangs = get_gang_options(h);
    o.event_refs = get_event_ref_options(h);
    return o;
}

Outcome<SessionInfo> switch_project(const StateHandle& h, const Services& sv, std::int64_t project_id) {
    // The project is read without the lock; only the swap holds it.
    if (!quibex_core::state::switch_project(h, project_id)) return Error{"Project not found"};
    // The temporary lock lasts until the end of this statement, so it is released before the
    // follow-up starts.
    SessionInfo info = state_to_session_info(*h.lock());
    // After the lock is released: the new project's durations, then its missing media.
    start_media_follow_up(h, sv);
    // The record was built before the follow-up began, so durations measured by it are not in this
    // answer.
    return info;
}

// ---- registration ------------------------------------------------------------------------------

namespace {

// Each mapping is parsed back from its own JSON text, so the answer has the same shape as that
// serializer gives it.
Value mappings_json(const std::vector<quibex_core::midi::MidiMapping>& list) {
    Value a = Value::array();
    for (const auto& m : list) a.push_back(Value::parse(quibex_json::to_json(m)));
    return a;
}

// [mappings, learn status or null]
Value midi_state_json(const ButtonMidiState& st) {
    Value v = Value::array();
    v.push_back(mappings_json(st.mappings));
    v.push_back(to_json(st.learn));
    return v;
}

// The first element comes ready-made as a Value because playlist ids are numbers while gang ids
// are text.
Value pair_json(Value first, const std::string& second) {
    Value p = Value::array();
    p.push_back(std::move(first));
    p.push_back(Value(second));
    return p;
}

}  // namespace

// The handlers outlive this call, so they capture their own copies of the handle and the services;
// the registry is used by reference just while registering.
void register_combined_commands(Registry& r, const StateHandle& handle, const Services& services) {
    const StateHandle h = handle;
    const Services sv = services;
    auto add = [&r](const char* name, Kind kind, std::function<Result(const Value&)> f) {
        add_checked(r, name, kind, std::move(f));
    };
    const Kind B = Kind::Blocking;

    add("get_button_midi_mappings_and_learn_status", B, [h](const Value& a) -> Result {
        return midi_state_json(get_button_midi_mappings_and_learn_status(h, index_arg(a, "slot")));
    });
    add("get_midi_mappings_and_learn_status", B,
        [h](const Value&) -> Result { return midi_state_json(get_midi_mappings_and_learn_status(h)); });
    // [[playlist id, name]...], [[gang id, name]...], [event reference...]
    add("get_clip_editor_options", B, [h](const Value&) -> Result {
        const ClipEditorOptions o = get_clip_editor_options(h);
        Value playlists = Value::array(), gangs = Value::array(), refs = Value::array();
        for (const auto& [id, name] : o.playlists) playlists.push_back(pair_json(Value(id), name));
        for (const auto& [id, name] : o.gangs) gangs.push_back(pair_json(Value(id), name));
        for (const auto& e : o.event_refs) refs.push_back(Value(e));
        Value out = Value::array();
        out.push_back(std::move(playlists));
        out.push_back(std::move(gangs));
        out.push_back(std::move(refs));
        return out;
    });
    add("switch_project", B, [h, sv](const Value& a) -> Result {
        auto o = switch_project(h, sv, i64_arg(a, "project_id"));
        if (auto* e = std::get_if<Error>(&o)) return *e;
        return to_json(std::get<SessionInfo>(o));
    });
}

}  // namespace velko_quibex::commands
