// The MIDI trigger listener: mapping dispatch, learn with its three outcomes and time-out,
// and the thread against a fake MIDI input.

#include <thread>

#include "fake_midi.hpp"
#include "remote_fixture.hpp"
#include "velko_quibex/midi_control.hpp"

namespace {

using namespace remotetest;
namespace mc = velko_quibex::midi_control;
namespace qm = quibex_core::midi;
namespace cmd = velko_quibex::commands;
using Kind = qa::AuditEventKind;
using Entries = std::vector<std::pair<std::string, std::size_t>>;

// All mappings built here carry the same id "m", so a test can tell which one fired only by its
// action.
qm::MidiMapping mapping(qm::MidiMessageFilter filter, qm::MidiMappingAction action, bool enabled = true) {
    qm::MidiMapping m;
    m.id = "m";
    m.enabled = enabled;
    m.filter = filter;
    m.action = std::move(action);
    return m;
}

class MidiTrigger : public RemoteShow {
protected:
    void SetUp() override { start_show(three_clips()); }

    // Replaces the whole list. The temporary guard holds the show's lock until the end of the
    // statement.
    void set_mappings(std::vector<qm::MidiMapping> list) { handle.lock()->midi_mappings = std::move(list); }
    // Returns a copy, so the text stays valid after the lock is released. An absent message reads
    // as an empty string.
    std::string last_message() { return handle.lock()->midi_learn_message.value_or(""); }

    cmd::Services services;  // no runner: the non-blocking commands run inline
};

TEST(MidiNoteNames, NamesAndOctaves) {
    // The octave is note / 12 - 1: 60 / 12 - 1 gives 4, and 127 is 10 * 12 + 7, so G in octave 9.
    EXPECT_EQ(mc::note_name(60), "C4");
    EXPECT_EQ(mc::note_name(0), "C-1");
    EXPECT_EQ(mc::note_name(127), "G9");
    EXPECT_EQ(mc::note_name(61), "C#4");
}

TEST_F(MidiTrigger, FirstEnabledMatchFiresWithSourceMidi) {
    using F = qm::MidiMessageFilter;
    // List order decides. The first mapping fits exactly but is disabled, the second leaves
    // channel, note and value open, and the third fits exactly but comes too late. So note 60 must
    // fire slot 1, and an entry for slot 2 would mean that the third or fourth mapping had fired.
    set_mappings({
        mapping(F{qm::MidiMessageKind::NoteOn, 0, 60, std::nullopt}, qm::MidiMappingAction::fire_button(0), false),
        mapping(F{qm::MidiMessageKind::NoteOn, std::nullopt, std::nullopt, std::nullopt},
                qm::MidiMappingAction::fire_button(1)),
        mapping(F{qm::MidiMessageKind::NoteOn, 0, 60, std::nullopt}, qm::MidiMappingAction::fire_button(2)),
        mapping(F{qm::MidiMessageKind::ProgramChange, std::nullopt, 5, 0}, qm::MidiMappingAction::fire_button(2)),
    });
    mc::handle_message(handle, services, qm::MidiMessage::note_on(0, 60, 100));
    mc::handle_message(handle, services, qm::MidiMessage::program_change(0, 5));  // a value never matches
    // No mapping asks for NoteOff, so this starts nothing, yet it still becomes the last message.
    mc::handle_message(handle, services, qm::MidiMessage::note_off(0, 60, 0));
    EXPECT_EQ(audits_of(Kind::ClipStart), (Entries{{"midi", 1}}));
    EXPECT_EQ(last_message(), "NoteOff { channel: 0, note: 60, velocity: 0 }");
}

TEST_F(MidiTrigger, StopAllMappingStopsAsTheUi) {
    set_mappings({mapping(qm::MidiMessageFilter{qm::MidiMessageKind::Cc, 0, 7, 127}, qm::MidiMappingAction::stop_all())});
    mc::handle_message(handle, services, qm::MidiMessage::note_on(0, 1, 1));  // unmatched: only recorded
    // Slot 0 has to be playing, or the check that value 126 stops nothing would pass without
    // proving anything.
    cmd::play_or_stop_nonblocking_with_source(handle, services, 0, qs::TriggerSource::Ui);
    mc::handle_message(handle, services, qm::MidiMessage::cc(0, 7, 126));  // value differs
    EXPECT_TRUE(audits_of(Kind::ClipStop).empty());
    mc::handle_message(handle, services, qm::MidiMessage::cc(0, 7, 127));
    // The stop is logged under "ui" although a MIDI message caused it.
    EXPECT_EQ(audits_of(Kind::ClipStop), (Entries{{"ui", 0}}));
}

// The diagnostics count every message processed: matched, unmatched and the one a learn takes.
TEST_F(MidiTrigger, EveryProcessedMessageIsCounted) {
    set_mappings({mapping(qm::MidiMessageFilter{qm::MidiMessageKind::NoteOn, 0, 60, std::nullopt},
                          qm::MidiMappingAction::fire_button(0))});
    EXPECT_EQ(handle.lock()->midi_message_count, 0u);
    mc::handle_message(handle, services, qm::MidiMessage::note_on(0, 60, 100));
    mc::handle_message(handle, services, qm::MidiMessage::cc(3, 1, 2));
    ASSERT_FALSE(cmd::start_midi_learn_button(handle, 1));
    mc::handle_message(handle, services, qm::MidiMessage::note_on(0, 61, 90));
    EXPECT_EQ(handle.lock()->midi_message_count, 3u);
}

TEST_F(MidiTrigger, LearnAddsThenReportsTheSameMappingThenAConflict) {
    ASSERT_FALSE(cmd::start_midi_learn_button(handle, 4));
    mc::handle_message(handle, services, qm::MidiMessage::note_off(0, 60, 0));  // never learns
    // The NoteOff left the learn armed, so the NoteOn that follows can still complete it.
    EXPECT_TRUE(handle.lock()->midi_learn_target.has_value());
    mc::handle_message(handle, services, qm::MidiMessage::note_on(0, 60, 90));
    {
        // The guard lives in its own block because last_message() below takes the lock itself.
        auto g = handle.lock();
        ASSERT_EQ(g->midi_mappings.size(), 1u);
        const auto& m = g->midi_mappings[0];
        // The velocity of 90 is not kept: the learned filter leaves the value open, so the note
        // matches however hard it is struck.
        EXPECT_EQ(m.filter, (qm::MidiMessageFilter{qm::MidiMessageKind::NoteOn, 0, 60, std::nullopt}));
        EXPECT_EQ(m.action, qm::MidiMappingAction::fire_button(4));
        // rfind with position 0 looks only at the start, so this is a prefix test; the rest of the
        // id is left open.
        EXPECT_EQ(m.id.rfind("mapping-", 0), 0u);
        EXPECT_FALSE(g->midi_learn_target.has_value());
        EXPECT_FALSE(g->midi_learn_started_at.has_value());
    }
    // Channel 0 of the filter is shown to the user as ch1.
    EXPECT_EQ(last_message(), "Learned C4 on ch1 \xE2\x86\x92 button 4");
    EXPECT_TRUE(audits_of(Kind::ClipStart).empty());  // the learning note fired nothing

    // Learning the same note for the same slot again only reports it and adds no second mapping.
    ASSERT_FALSE(cmd::start_midi_learn_button(handle, 4));
    mc::handle_message(handle, services, qm::MidiMessage::note_on(0, 60, 90));
    EXPECT_EQ(last_message(), "C4 is already mapped to button 4");
    EXPECT_EQ(handle.lock()->midi_mappings.size(), 1u);

    // The same note for another slot changes nothing yet: the mapping to button 4 stays, and the
    // wish for slot 5 is kept as a conflict to be confirmed.
    ASSERT_FALSE(cmd::start_midi_learn_button(handle, 5));
    mc::handle_message(handle, services, qm::MidiMessage::note_on(0, 60, 90));
    EXPECT_EQ(last_message(), "C4 already mapped; confirm rebind?");
    // Taken only after last_message() has released the lock, then held so that the list and the
    // conflict are read as one state.
    auto g = handle.lock();
    EXPECT_EQ(g->midi_mappings.size(), 1u);
    ASSERT_TRUE(g->midi_learn_conflict.has_value());
    EXPECT_EQ(g->midi_learn_conflict->target_slot, std::optional<std::size_t>(5));
    EXPECT_EQ(g->midi_learn_conflict->existing, std::optional<std::string>("button 4"));
    EXPECT_EQ(g->midi_learn_conflict->note, 60);
}

TEST_F(MidiTrigger, LearnTimesOutAfterTenSecondsNotAtThem) {
    ASSERT_FALSE(cmd::start_midi_learn_button(handle, 1));
    advance_ms(10000);
    // Exactly 10000 ms is still in time; the learn is given up only once more than that has
    // passed, here at 10500 ms.
    EXPECT_FALSE(mc::check_learn_timeout(handle));
    advance_ms(500);
    EXPECT_TRUE(mc::check_learn_timeout(handle));
    EXPECT_EQ(last_message(), "MIDI learn timed out");
    EXPECT_FALSE(handle.lock()->midi_learn_target.has_value());
}

TEST_F(MidiTrigger, ThreadFollowsThePortAndFramesRunningStatus) {
    auto bus = std::make_shared<FakeMidiBus>();
    // The wanted port is second in the list, so taking the first port found would fail the test.
    bus->ports = {"Other", "Pad"};
    // Only note 62 is mapped, so the first packet's note 60 must start nothing.
    set_mappings({mapping(qm::MidiMessageFilter{qm::MidiMessageKind::NoteOn, 0, 62, std::nullopt},
                          qm::MidiMappingAction::fire_button(2))});
    handle.lock()->selected_midi_input_port = "Pad";
    auto running = std::make_shared<std::atomic<bool>>(true);
    // Capturing starts before the thread does, so that its first lines are caught too.
    testing::internal::CaptureStderr();
    std::thread t(mc::run_midi_trigger_thread, handle, running, services, fake_factory(bus));
    ASSERT_TRUE(eventually([&] { return bus->connected(); }));
    EXPECT_EQ(bus->opened_port, "Pad");
    // Running status, with a clock byte inside a message.
    bus->send({0x90, 0x3C, 0xF8, 0x64});
    // No status byte here: 0x90 carries over from the packet before, so 0x3E and 0x64 read as
    // NoteOn, note 62, velocity 100.
    bus->send({0x3E, 0x64});
    EXPECT_TRUE(eventually([&] { return audits_of(Kind::ClipStart) == Entries{{"midi", 2}}; }));
    EXPECT_TRUE(eventually([&] { return last_message() == "NoteOn { channel: 0, note: 62, velocity: 100 }"; }));

    // A port that is missing is reported once while it stays missing.
    handle.lock()->selected_midi_input_port = "Gone";
    // Wait for the old port to close before counting, so that the attempts counted below belong to
    // the missing port.
    EXPECT_TRUE(eventually([&] { return !bus->connected(); }));
    // Each attempt makes a client: three more attempts have each found the port missing (the
    // first has said so, the others must not).
    const auto attempts = [&] {
        // The listener thread adds clients while this reads, hence the bus's own lock.
        std::lock_guard<std::mutex> lock(bus->mutex);
        return bus->client_names.size();
    };
    const std::size_t before = attempts();
    EXPECT_TRUE(eventually([&] { return attempts() >= before + 3; }));
    running->store(false);
    // Join before taking the captured text, so that the shutdown line is in it and nothing is
    // still being written.
    t.join();
    const std::string err = testing::internal::GetCapturedStderr();
    std::size_t not_found = 0;
    for (auto at = err.find("MIDI port 'Gone' not found"); at != std::string::npos;
         at = err.find("MIDI port 'Gone' not found", at + 1))
        ++not_found;
    EXPECT_EQ(not_found, 1u);
    // One search string spans both lines, which also proves their order: capture on the old port
    // stops before the new one is started.
    EXPECT_NE(err.find("[quibex-midi-trigger] MIDI capture stopping on Pad\n[quibex-midi-trigger] Starting on Gone"),
              std::string::npos);
    EXPECT_NE(err.find("[quibex-midi-trigger] Thread shutting down"), std::string::npos);
    EXPECT_EQ(bus->client_names.front(), "quibex-midi-trigger");
}

}  // namespace
