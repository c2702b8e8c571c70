// Raw MIDI bytes from an input port: the parser must never crash, and splitting the same
// bytes into two chunks anywhere must give the same messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quibex_core/midi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using quibex_core::midi::MidiParser;
    std::vector<std::uint8_t> bytes(data, data + size);
    MidiParser whole;
    auto all = whole.feed(bytes);
    std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    MidiParser split;
    auto first = split.feed(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
    auto second = split.feed(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(cut), bytes.end()));
    first.insert(first.end(), second.begin(), second.end());
    if (first != all) std::abort();
    return 0;
}
