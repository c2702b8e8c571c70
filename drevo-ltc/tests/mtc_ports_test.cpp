#include <gtest/gtest.h>

#include "drevo_mtc/ports.hpp"

namespace {

// On a machine without MIDI hardware (or without a MIDI system at all) the listing still
// answers, with names only where ports exist, and is stable from one call to the next.
TEST(MidiPorts, ListingNeverFailsAndIsStable) {
    auto first = drevo_mtc::list_midi_ports();
    auto second = drevo_mtc::list_midi_ports();
    EXPECT_EQ(first, second);
    for (const auto& name : first.first) EXPECT_FALSE(name.empty());
    for (const auto& name : first.second) EXPECT_FALSE(name.empty());
}

}  // namespace
