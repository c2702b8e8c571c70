/*
 * Listens on the selected MIDI input port and turns messages into show actions, or into a new
 * mapping while a learn is pending. run_midi_trigger_thread calls run_once again and again; there
 * the input's callback only queues raw bytes, and the loop parses them and passes each message to
 * handle_message. That method looks up or learns a mapping under the state's lock and releases it
 * before dispatch calls the show commands. The learn fields live in the shared state, and both
 * complete_learn and check_learn_timeout clear them through end_learn.
 */
#include "velko_quibex/midi_control.hpp"

#include <iostream>
#include <thread>

#include "velko_quibex/remote/worker_support.hpp"

namespace velko_quibex::midi_control {

namespace qm = quibex_core::midi;
namespace qs = quibex_core::state;
using qs::AppState;
using qs::TriggerSource;

namespace {

// The show state is being extended while this listener is written; these reach the status
// fields under whichever names the state has.
template <class S>
void set_last_message(S& s, std::string text) {
    // The test works because S is a template parameter: the branch not taken is discarded and may
    // name a field the state lacks.
    if constexpr (requires { s.midi_last_message; }) s.midi_last_message = std::move(text);
    else s.midi_learn_message = std::move(text);
}
template <class S>
void count_message(S& s) {
    // Does nothing when the state has no counter.
    if constexpr (requires { s.midi_message_count; }) ++s.midi_message_count;
}
// Returns a reference, so callers can reset the target as well as read it.
template <class S>
std::optional<std::string>& learn_event_target(S& s) {
    if constexpr (requires { s.midi_learn_event_target; }) return s.midi_learn_event_target;
    else return s.midi_learn_event_ref;
}

// The caller holds the state's lock. The conflict is left alone, because complete_learn may have
// set it just before calling this.
void end_learn(AppState& s) {
    s.midi_learn_target.reset();
    learn_event_target(s).reset();
    s.midi_learn_started_at.reset();
}

std::string target_label(const std::optional<std::string>& event, std::optional<std::size_t> slot) {
    if (event) return *event;
    return "button " + std::to_string(slot.value_or(0));
}

// Runs under the lock taken by handle_message. A note already mapped to this target only gives a
// message, a note used otherwise records a conflict, and a free note gets a new mapping. The learn
// ends in each case.
void complete_learn(AppState& s, std::uint8_t channel, std::uint8_t note) {
    const std::optional<std::string> event = learn_event_target(s);
    // An event target wins: the slot is dropped, so only one of the two is carried on.
    const std::optional<std::size_t> slot = event ? std::nullopt : s.midi_learn_target;
    const std::string label = target_label(event, slot);
    const std::string name = note_name(note);
    auto same_note = [&](const qm::MidiMapping& m) {
        // Disabled mappings do not count, so a note used only by one of those can be learned.
        return m.enabled && m.filter.kind == qm::MidiMessageKind::NoteOn && m.filter.channel == channel &&
               m.filter.number == note;
    };
    auto same_target = [&](const qm::MidiMapping& m) {
        if (event) {
            const auto* t = m.action.get_if<qm::MidiMappingAction::TriggerEvent>();
            return t && t->event_ref == *event;
        }
        const auto* f = m.action.get_if<qm::MidiMappingAction::FireButton>();
        return f && slot && f->button_idx == *slot;
    };

    // Both point into the mapping list. The push_back below may move its elements, but it is
    // reached only when both are null.
    const qm::MidiMapping* identical = nullptr;
    const qm::MidiMapping* conflicting = nullptr;
    for (const auto& m : s.midi_mappings) {
        if (!same_note(m)) continue;
        // A mapping that also filters on a value is not identical, since a learned one has no
        // value filter; it still counts as conflicting.
        if (!identical && !m.filter.value && same_target(m)) identical = &m;
        if (!conflicting) conflicting = &m;
    }
    // Tested first, because an identical mapping makes the conflicting pointer non-null too.
    if (identical) {
        set_last_message(s, name + " is already mapped to " + label);
    } else if (conflicting) {
        // The mapping list stays unchanged here. Target, channel and note are copied into the
        // conflict because end_learn clears the learn fields below.
        qs::MidiLearnConflict c;
        c.target_slot = slot;
        c.target_event_ref = event;
        const auto& a = conflicting->action;
        if (const auto* f = a.get_if<qm::MidiMappingAction::FireButton>()) c.existing = "button " + std::to_string(f->button_idx);
        else if (const auto* st = a.get_if<qm::MidiMappingAction::StopButton>()) c.existing = "button " + std::to_string(st->button_idx);
        else if (const auto* e = a.get_if<qm::MidiMappingAction::TriggerEvent>()) c.existing = e->event_ref;
        else if (a.get_if<qm::MidiMappingAction::StopAll>()) c.existing = "EVN:000";
        else c.existing = label;  // a gang mapping: shown as the learn target itself
        c.channel = channel;
        c.note = note;
        s.midi_learn_conflict = c;
        set_last_message(s, name + " already mapped; confirm rebind?");
    } else {
        qm::MidiMapping m;
        // The clock's milliseconds scaled to nanoseconds: 5 ms gives mapping-5000000.
        m.id = "mapping-" + std::to_string(s.clock->unix_ms() * 1000000ULL);
        m.enabled = true;
        m.filter.kind = qm::MidiMessageKind::NoteOn;
        m.filter.channel = channel;
        m.filter.number = note;
        m.action = event ? qm::MidiMappingAction::trigger_event(*event)
                         : qm::MidiMappingAction::fire_button(static_cast<std::uint64_t>(slot.value_or(0)));
        s.midi_mappings.push_back(std::move(m));
        // Channels are stored from 0 and shown from 1, so channel 0 reads as ch1.
        set_last_message(s, "Learned " + name + " on ch" + std::to_string(channel + 1) + " \xE2\x86\x92 " + label);
    }
    end_learn(s);
    count_message(s);
}

// Called without the state's lock held. The last branch takes whatever the tests above leave over
// and stops everything, so a new kind of action needs its own test before it.
void dispatch(const StateHandle& state, const commands::Services& sv, const qm::MidiMappingAction& action) {
    using A = qm::MidiMappingAction;
    if (const auto* f = action.get_if<A::FireButton>())
        commands::play_or_stop_nonblocking_with_source(state, sv, static_cast<std::size_t>(f->button_idx),
                                                       TriggerSource::Midi);
    else if (const auto* s = action.get_if<A::StopButton>())
        commands::stop_button_nonblocking_with_source(state, sv, static_cast<std::size_t>(s->button_idx),
                                                      TriggerSource::Midi);
    else if (const auto* g = action.get_if<A::FireGang>())
        (void)commands::trigger_gang_ref(state, g->gang_id, false);
    else if (const auto* e = action.get_if<A::TriggerEvent>())
        (void)commands::trigger_event_ref_with_source(state, e->event_ref, TriggerSource::Midi, false);
    else
        commands::stop_all(state);
}

std::optional<std::string> configured_port(const StateHandle& state) {
    auto g = state.lock();
    return g->selected_midi_input_port;
}

enum class Attempt { Failed, Ran };

// What has been reported already, kept across tries so that a lasting failure is printed once. A
// field is reset when its condition has passed, so the same trouble is reported again if it
// returns.
struct Memo {
    std::optional<std::string> last_started;
    std::optional<std::string> not_found;
    std::optional<std::string> client_error;
};

// One connection, from making the input to closing it. A missing port counts as Failed, so the
// thread looks again about every second and finds the port once it appears.
Attempt run_once(const std::string& name, const StateHandle& state, const RunFlag& running,
                 const commands::Services& sv, const remote::MidiInputFactory& factory, Memo& memo) {
    auto made = factory(kClientName);
    if (auto* err = std::get_if<std::string>(&made)) {
        // Reported once while the same failure repeats: a machine without MIDI would
        // otherwise print the line every second.
        if (memo.client_error != *err)
            std::cerr << "[quibex-midi-trigger] Failed to create MIDI input: " << *err << "\n";
        memo.client_error = *err;
        return Attempt::Failed;
    }
    memo.client_error.reset();
    auto input = std::move(std::get<std::unique_ptr<remote::MidiInput>>(made));
    const auto ports = input->port_names();
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < ports.size(); ++i)
        if (ports[i] == name) {
            // With two ports of the same name, the first is taken.
            index = i;
            break;
        }
    if (!index) {
        if (memo.not_found != name) std::cerr << "[quibex-midi-trigger] MIDI port '" << name << "' not found\n";
        memo.not_found = name;
        return Attempt::Failed;
    }
    std::cerr << "[quibex-midi-trigger] Connected to MIDI port: " << name << "\n";
    memo.not_found.reset();
    // The callback shares ownership of the queue, so the queue lasts as long as the callback does.
    auto queue = std::make_shared<remote::PacketQueue>();
    auto cb = [queue, running](std::vector<std::uint8_t> bytes) {
        // Only queues the bytes and takes no state lock, so a busy show does not hold up the
        // input.
        if (running->load()) queue->push(std::move(bytes));
    };
    if (auto err = input->open(*index, kClientName, cb)) {
        std::cerr << "[quibex-midi-trigger] Failed to connect to MIDI port: " << *err << "\n";
        return Attempt::Failed;
    }
    // Kept for the whole connection, since a MIDI message or its running status may reach across
    // packets.
    qm::MidiParser parser;
    for (;;) {
        // Checked before the queue is emptied, so a note handled after the limit no longer
        // completes the learn but is matched like others.
        check_learn_timeout(state);
        for (const auto& packet : queue->take_all())
            for (const auto& m : parser.feed(packet)) handle_message(state, sv, m);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A changed or cleared port ends the connection too; Ran then lets the thread read the new
        // choice without a pause.
        if (!running->load() || configured_port(state) != name) {
            std::cerr << "[quibex-midi-trigger] MIDI capture stopping on " << name << "\n";
            input->close();
            return Attempt::Ran;
        }
    }
}

}  // namespace

std::string note_name(std::uint8_t note) {
    static const char* const names[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    // Twelve notes make an octave, counted from -1: note 60 gives 60 % 12 = 0 and 60 / 12 - 1 = 4,
    // so C4, while note 0 is C-1.
    return std::string(names[note % 12]) + std::to_string(static_cast<int>(note / 12) - 1);
}

bool check_learn_timeout(const StateHandle& state) {
    auto g = state.lock();
    AppState& s = *g;
    if (!s.midi_learn_started_at) return false;
    const auto now = s.clock->now();
    // A clock reading at or before the start counts as not expired. A learn exactly kLearnTimeout
    // old is still in time.
    if (now <= *s.midi_learn_started_at || now - *s.midi_learn_started_at <= kLearnTimeout) return false;
    end_learn(s);
    // Needed besides end_learn, which does not touch the conflict.
    s.midi_learn_conflict.reset();
    set_last_message(s, "MIDI learn timed out");
    return true;
}

void handle_message(const StateHandle& state, const commands::Services& sv, const qm::MidiMessage& message) {
    const std::string text = qm::debug_text(message);
    // A copy rather than a pointer, because the mappings may change once the lock is released
    // before the dispatch.
    std::optional<qm::MidiMappingAction> action;
    {
        auto g = state.lock();
        AppState& s = *g;
        std::cerr << "[quibex-midi-trigger] received " << text << "\n";
        const auto* on = message.get_if<qm::MidiMessage::NoteOn>();
        // A pending learn takes the note before the mappings are searched, so learning does not
        // also fire a button. Messages other than note-on are still matched meanwhile.
        if (on && (learn_event_target(s) || s.midi_learn_target)) {
            complete_learn(s, on->channel, on->note);
            return;
        }
        if (const auto* m = qm::find_first_match(s.midi_mappings, message)) action = m->action;
    }
    if (action) {
        std::cerr << "[quibex-midi-trigger] dispatching " << qm::debug_text(*action) << "\n";
        dispatch(state, sv, *action);
    }
    // The lock is taken anew after the dispatch. Messages without a mapping are shown and counted
    // too; a learned note returned earlier, as complete_learn writes its own text and count.
    auto g = state.lock();
    set_last_message(*g, text);
    count_message(*g);
}

void run_midi_trigger_thread(StateHandle state, RunFlag running, commands::Services services,
                             remote::MidiInputFactory factory) {
    remote::block_signals_on_this_thread();
    Memo memo;
    while (running->load()) {
        // A failure inside one connection ends that connection only; the listener tries again.
        const Attempt a = remote::guarded_step("quibex-midi-trigger", [&] {
            remote::test_fault_point("quibex-midi-trigger");
            const auto name = configured_port(state);
            if (!name) {
                // Forgetting the name while no port is chosen makes a later choice of the same
                // port print its starting line again.
                memo.last_started.reset();
                memo.not_found.reset();
                std::this_thread::sleep_for(std::chrono::seconds(1));
                return Attempt::Ran;
            }
            if (memo.last_started != name) {
                std::cerr << "[quibex-midi-trigger] Starting on " << *name << "\n";
                memo.last_started = name;
                memo.not_found.reset();
            }
            return run_once(*name, state, running, services, factory, memo);
        }, Attempt::Failed);
        // Spaces out the tries while the port is missing or the input cannot be made.
        if (a == Attempt::Failed) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::cerr << "[quibex-midi-trigger] Thread shutting down\n";
}

void start_midi_trigger_listener(StateHandle state, RunFlag running, commands::Services services) {
    // The thread is detached and may outlive the caller, so its handles and services are moved
    // into it.
    std::thread(run_midi_trigger_thread, std::move(state), std::move(running), std::move(services),
                remote::bounded_midi_input_factory(remote::platform_midi_input_factory()))
        .detach();
}

}  // namespace velko_quibex::midi_control
