#include "drevo_mtc/ports.hpp"

#if __has_include(<rtmidi/RtMidi.h>)
#include <rtmidi/RtMidi.h>
#define DREVO_HAVE_RTMIDI 1
#endif

namespace drevo_mtc {

namespace {

#ifdef DREVO_HAVE_RTMIDI
template <class Client>
std::vector<std::string> names_of() {
    std::vector<std::string> names;
    try {
        // A temporary client per listing; its own error callback keeps the library from
        // printing on standard error when no MIDI system is there.
        Client client(RtMidi::UNSPECIFIED, "quibex-port-list");
        client.setErrorCallback([](RtMidiError::Type, const std::string&, void*) {}, nullptr);
        const unsigned count = client.getPortCount();
        for (unsigned i = 0; i < count; ++i) {
            std::string name = client.getPortName(i);
            if (!name.empty()) names.push_back(std::move(name));
        }
    } catch (const RtMidiError&) {
        names.clear();
    }
    return names;
}
#endif

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> list_midi_ports() {
#ifdef DREVO_HAVE_RTMIDI
    return {names_of<RtMidiIn>(), names_of<RtMidiOut>()};
#else
    return {};
#endif
}

}  // namespace drevo_mtc
