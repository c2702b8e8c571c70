#include "velko_quibex/app/device_layer.hpp"

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <variant>

#include "quibex_core/audio_backend/bounded_call.hpp"
#include "quibex_core/audio_backend/device_cache.hpp"
#include "quibex_core/audio_backend/jack_watch.hpp"
#include "quibex_core/audio_backend/rtaudio_host.hpp"
#include "velko_quibex/remote/midi_input.hpp"
#include "velko_quibex/volume_monitor.hpp"

namespace velko_quibex::app {

namespace qab = quibex_core::audio_backend;

namespace {

bool test_layer_hangs() {
#ifdef QUIBEX_TEST_HOOKS
    const char* wanted = std::getenv("QUIBEX_TEST_DEVICE_LAYER");
    return wanted && std::string_view(wanted) == "hang";
#else
    return false;
#endif
}

// Never answers, as a sound system whose client library waits for ever.
[[noreturn]] void hang() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

class HangingHost : public qab::AudioHost {
public:
    std::string id() const override { return "hanging"; }
    qab::Result<std::vector<qab::DevicePtr>> devices() override { hang(); }
    qab::DevicePtr default_output_device() override { hang(); }
    qab::DevicePtr default_input_device() override { hang(); }
};

std::vector<std::string> list_midi_input_ports() {
    if (test_layer_hangs()) hang();
    const auto turn = qab::device_layer().take();
    auto made = remote::platform_midi_input_factory()("quibex-device-check");
    if (auto* input = std::get_if<std::unique_ptr<remote::MidiInput>>(&made)) return (*input)->port_names();
    return {};
}

}  // namespace

std::shared_ptr<qab::AudioHost> make_device_host() {
    if (test_layer_hangs()) return std::make_shared<qab::CachedHost>(std::make_shared<HangingHost>());
    std::shared_ptr<qab::AudioHost> host = qab::make_rtaudio_host();
    qab::WatchFactory watch;
    if (host->id() == "jack") watch = qab::make_jack_watch;
    else if (host->id() == "pulse") watch = volume_monitor::make_pulse_watch;
    return std::make_shared<qab::CachedHost>(std::move(host), watch);
}

std::function<std::vector<std::string>()> midi_input_port_lister() {
    auto query = std::make_shared<qab::BoundedQuery<std::vector<std::string>>>("the MIDI port listing",
                                                                               "the last list is used meanwhile");
    return [query] {
        if (auto ports = query->run(&list_midi_input_ports)) return *ports;
        return query->last_answer().value_or(std::vector<std::string>{});
    };
}

}  // namespace velko_quibex::app
