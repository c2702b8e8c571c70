#include "drevo_mtc/ports.hpp"

#if __has_include(<alsa/asoundlib.h>)
#include <alsa/asoundlib.h>
#define DREVO_HAVE_ALSA 1
#endif

#include <cstdio>
#include <mutex>

#if __has_include(<rtmidi/RtMidi.h>)
#include <rtmidi/RtMidi.h>
#define DREVO_HAVE_RTMIDI 1
#endif

namespace drevo_mtc {

namespace {

#ifdef DREVO_HAVE_ALSA
// The ALSA library writes its own lines on standard error when the sequencer device is missing.
void silent_alsa_error(const char*, int, const char*, int, const char*, ...) {}
#endif

#ifdef DREVO_HAVE_RTMIDI
template <class Client>
std::vector<std::string> names_of() {
    std::vector<std::string> names;
    if (!midi_system_present()) return names;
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

bool midi_system_present() {
#ifdef DREVO_HAVE_ALSA
    static std::once_flag quiet;
    std::call_once(quiet, [] { snd_lib_error_set_handler(&silent_alsa_error); });
    snd_seq_t* seq = nullptr;
    const bool present = snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) >= 0;
    if (seq) snd_seq_close(seq);
    if (!present) {
        static std::once_flag said;
        std::call_once(said, [] { std::fputs("[quibex] MIDI: no ALSA sequencer on this machine; MIDI input is off\n", stderr); });
    }
    return present;
#else
    return false;
#endif
}

std::pair<std::vector<std::string>, std::vector<std::string>> list_midi_ports() {
#ifdef DREVO_HAVE_RTMIDI
    return {names_of<RtMidiIn>(), names_of<RtMidiOut>()};
#else
    return {};
#endif
}

}  // namespace drevo_mtc
