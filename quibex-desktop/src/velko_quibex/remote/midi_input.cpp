#include "velko_quibex/remote/midi_input.hpp"

#include "drevo_mtc/ports.hpp"

#if __has_include(<rtmidi/RtMidi.h>)
#include <rtmidi/RtMidi.h>
#define QUIBEX_HAVE_RTMIDI 1
#endif

#include "quibex_core/audio_backend/bounded_call.hpp"

#include <optional>

namespace velko_quibex::remote {

namespace {

// An input whose ports were listed when it was made.
class ListedMidiInput final : public MidiInput {
public:
    ListedMidiInput(std::unique_ptr<MidiInput> inner, std::vector<std::string> ports)
        : inner_(std::move(inner)), ports_(std::move(ports)) {}
    std::vector<std::string> port_names() override { return ports_; }
    std::optional<std::string> open(std::size_t index, const std::string& own_port_name, Callback cb) override {
        return inner_->open(index, own_port_name, std::move(cb));
    }
    void close() override { inner_->close(); }

private:
    std::unique_ptr<MidiInput> inner_;
    std::vector<std::string> ports_;
};

std::string limit_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

}  // namespace

MidiInputFactory bounded_midi_input_factory(MidiInputFactory make, std::chrono::milliseconds limit) {
    using Made = std::variant<std::unique_ptr<MidiInput>, std::string>;
    struct Listed {
        Made input;
        std::vector<std::string> ports;
    };
    auto one = std::make_shared<quibex_core::audio_backend::SingleCall>();
    return [make = std::move(make), limit, one](const std::string& client_name) -> Made {
        bool busy = false;
        std::optional<std::shared_ptr<Listed>> listed;
        try {
            listed = one->call<std::shared_ptr<Listed>>(
                [make, client_name] {
                    auto l = std::make_shared<Listed>(Listed{make(client_name), {}});
                    if (auto* input = std::get_if<std::unique_ptr<MidiInput>>(&l->input)) l->ports = (*input)->port_names();
                    return l;
                },
                limit, busy);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        if (busy) return std::string("the MIDI system has not answered an earlier call yet");
        if (!listed) return "the MIDI system did not answer within " + limit_text(limit);
        Listed& l = **listed;
        if (auto* error = std::get_if<std::string>(&l.input)) return *error;
        return std::unique_ptr<MidiInput>(std::make_unique<ListedMidiInput>(
            std::move(std::get<std::unique_ptr<MidiInput>>(l.input)), std::move(l.ports)));
    };
}

#ifdef QUIBEX_HAVE_RTMIDI
namespace {

// RtMidi reaches MIDI through ALSA or, failing ports there, through a JACK client of its own:
// every call on it that may enter the JACK client library (making the input, and, on an input
// that went through JACK, listing, opening and closing ports and letting it go) is made in the
// device layer's turn, as the audio device layer's calls are. An input on ALSA never waits for
// that turn. The turn is taken again within itself at no cost (a listing made in the turn
// already).
using quibex_core::audio_backend::device_layer;
using quibex_core::audio_backend::DeviceLayerTurns;

// The turn for a call on `in`: a real one for an input through JACK (within the device-call
// limit, or as long as it takes for what must be done in the end), an empty one otherwise.
std::optional<DeviceLayerTurns::Turn> turn_for(RtMidiIn& in, bool whenever) {
    if (in.getCurrentApi() != RtMidi::UNIX_JACK) return std::nullopt;
    return whenever ? device_layer().take_whenever() : device_layer().take();
}

class RtMidiInput final : public MidiInput {
public:
    explicit RtMidiInput(std::unique_ptr<RtMidiIn> in) : in_(std::move(in)) {
        // Nothing is filtered out: system exclusive, timing and active sensing all arrive.
        in_->ignoreTypes(false, false, false);
    }
    // Let go in its turn however long that takes (released on MIDI threads that nothing waits
    // for).
    ~RtMidiInput() override {
        const auto turn = turn_for(*in_, true);
        close();
        in_.reset();
    }

    std::vector<std::string> port_names() override {
        std::vector<std::string> out;
        const auto turn = turn_for(*in_, false);
        if (turn && !*turn) return out;
        try {
            const unsigned n = in_->getPortCount();
            for (unsigned i = 0; i < n; ++i) out.push_back(in_->getPortName(i));
        } catch (const RtMidiError&) {
        }
        return out;
    }

    std::optional<std::string> open(std::size_t index, const std::string& own_port_name, Callback cb) override {
        const auto turn = turn_for(*in_, false);
        if (turn && !*turn) return std::string(DeviceLayerTurns::refused_text());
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
        const auto turn = turn_for(*in_, true);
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
        const auto turn = device_layer().take();
        if (!turn) return std::string(DeviceLayerTurns::refused_text());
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
