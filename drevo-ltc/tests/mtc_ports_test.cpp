#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "drevo_mtc/ports.hpp"

namespace {

// On a machine without MIDI hardware (or without a MIDI system at all) the listing still
// answers, with names only where ports exist, and is stable from one call to the next. Without
// a sequencer the only words on standard error are one line of ours, however often the MIDI
// system is asked for: never the MIDI or ALSA library's own texts.
TEST(MidiPorts, ListingNeverFailsAndIsStable) {
    testing::internal::CaptureStderr();
    auto first = drevo_mtc::list_midi_ports();
    auto second = drevo_mtc::list_midi_ports();
    const bool present = drevo_mtc::midi_system_present();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, second);
    for (const auto& name : first.first) EXPECT_FALSE(name.empty());
    for (const auto& name : first.second) EXPECT_FALSE(name.empty());

    if (std::filesystem::exists("/dev/snd/seq")) return;
    EXPECT_FALSE(present);
    EXPECT_TRUE(first.first.empty() && first.second.empty());
    EXPECT_EQ(err, "[quibex] MIDI: no ALSA sequencer on this machine; MIDI input is off\n");
}

}  // namespace
