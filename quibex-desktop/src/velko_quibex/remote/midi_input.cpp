#include "velko_quibex/remote/midi_input.hpp"

#include "drevo_mtc/ports.hpp"

#if __has_include(<rtmidi/RtMidi.h>)
#include <rtmidi/RtMidi.h>
#define QUIBEX_HAVE_RTMIDI 1
#endif

namespace velko_quibex::remote {

#ifdef QUIBEX_HAVE_RTMIDI
namespace {

class RtMidiInput final : public MidiInput {
public:
    explicit RtMidiInput(std::unique_ptr<RtMidiIn> in) : in_(std::move(in)) {
        // Nothing is filtered out: system exclusive, timing and active sensing all arrive.
        in_->ignoreTypes(false, false, false);
    }
    ~RtMidiInput() override { close(); }

    std::vector<std::string> port_names() override {
        std::vector<std::string> out;
        try {
            const unsigned n = in_->getPortCount();
            for (unsigned i = 0; i < n; ++i) out.push_back(in_->getPortName(i));
        } catch (const RtMidiError&) {
        }
        return out;
    }

    std::optional<std::string> open(std::size_t index, const std::string& own_port_name, Callback cb) override {
        try {
            callback_ = std::move(cb);
            in_->setCallback(&RtMidiInput::trampoline, this);
            in_->openPort(static_cast<unsigned>(index), own_port_name);
        } catch (const RtMidiError&) {
            return std::string("error connecting MIDI input port");
        }
        return std::nullopt;
    }

    void close() override {
        try {
            if (in_->isPortOpen()) in_->closePort();
            in_->cancelCallback();
        } catch (const RtMidiError&) {
        }
    }

private:
    static void trampoline(double, std::vector<unsigned char>* bytes, void* self) {
        auto* me = static_cast<RtMidiInput*>(self);
        if (bytes && me->callback_) me->callback_(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
    }

    std::unique_ptr<RtMidiIn> in_;
    Callback callback_;
};

}  // namespace

MidiInputFactory platform_midi_input_factory() {
    return [](const std::string& client_name) -> std::variant<std::unique_ptr<MidiInput>, std::string> {
        if (!drevo_mtc::midi_system_present()) return std::string("MIDI support could not be initialized");
        try {
            auto in = std::make_unique<RtMidiIn>(RtMidi::UNSPECIFIED, client_name, 4096);
            return std::unique_ptr<MidiInput>(std::make_unique<RtMidiInput>(std::move(in)));
        } catch (const RtMidiError&) {
            return std::string("MIDI support could not be initialized");
        }
    };
}
#else
MidiInputFactory platform_midi_input_factory() {
    return [](const std::string&) -> std::variant<std::unique_ptr<MidiInput>, std::string> {
        return std::string("MIDI support could not be initialized");
    };
}
#endif

}  // namespace velko_quibex::remote
