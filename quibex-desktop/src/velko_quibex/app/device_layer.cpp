#include "velko_quibex/app/device_layer.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>

#include "quibex_core/audio_backend/bounded_call.hpp"
#include "quibex_core/audio_backend/device_cache.hpp"
#include "quibex_core/audio_backend/jack_watch.hpp"
#include "quibex_core/audio_backend/null_host.hpp"
#include "quibex_core/audio_backend/output_stream.hpp"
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

// QUIBEX_TEST_DEVICE_LAYER=stuck-open, stuck-start or stuck-close: two scripted devices,
// "Desk" (the default) and "Stuck". Once a stream on "Stuck" has started, its next open, start
// or close (as named) waits for ever, and the stream is given up by its backend, so that the
// supervisor closes it and opens it again: the stand-in for a sound server whose library never
// answers while the show goes on.
std::shared_ptr<qab::AudioHost> test_layer_script() {
#ifdef QUIBEX_TEST_HOOKS
    const char* wanted = std::getenv("QUIBEX_TEST_DEVICE_LAYER");
    if (!wanted) return nullptr;
    const std::string_view what(wanted);
    if (what == "microphone") {
        // An output "Desk" and an input "Mic" that delivers silence as a device would, 10 ms at
        // a time, to whatever records from it.
        qab::NullDeviceScript desk, mic;
        desk.name = "Desk";
        mic.name = "Mic";
        mic.output = false;
        mic.input = true;
        mic.default_config = {1, 48000, qab::SampleFormat::F32};
        auto host = std::make_shared<qab::NullHost>(std::vector<qab::NullDeviceScript>{desk, mic}, 0);
        std::thread([weak = std::weak_ptr<qab::NullHost>(host)] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                auto h = weak.lock();
                if (!h) return;
                for (const auto& record : h->streams())
                    if (!record->output) qab::NullHost::render_f32(*record, 480);
            }
        }).detach();
        return host;
    }
    if (what != "stuck-open" && what != "stuck-start" && what != "stuck-close") return nullptr;
    auto gate = std::make_shared<qab::NullGate>();
    qab::NullDeviceScript desk, stuck;
    desk.name = "Desk";
    stuck.name = "Stuck";
    if (what == "stuck-open") stuck.open_gate = gate;
    else if (what == "stuck-start") stuck.start_gate = gate;
    else stuck.close_gate = gate;
    auto host = std::make_shared<qab::NullHost>(std::vector<qab::NullDeviceScript>{desk, stuck}, 0);
    std::thread([host, gate] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (const auto& record : host->streams()) {
                if (record->device_name != "Stuck" || !record->playing || record->closed) continue;
                gate->hold();  // never let go
                qab::NullHost::fail_stream(*record, "the server went away");
                return;
            }
        }
    }).detach();
    return host;
#else
    return nullptr;
#endif
}

std::vector<std::string> list_midi_input_ports() {
    if (test_layer_hangs()) hang();
    const auto turn = qab::device_layer().take();
    auto made = remote::platform_midi_input_factory()("quibex-device-check");
    if (auto* input = std::get_if<std::unique_ptr<remote::MidiInput>>(&made)) return (*input)->port_names();
    return {};
}

std::shared_ptr<qab::AudioHost> kept_host(qab::RtApi api) {
    std::shared_ptr<qab::AudioHost> host = qab::make_rtaudio_host(api);
    qab::WatchFactory watch;
    if (host->id() == "jack") watch = qab::make_jack_watch;
    else if (host->id() == "pulse") watch = volume_monitor::make_pulse_watch;
    return std::make_shared<qab::CachedHost>(std::move(host), watch);
}

// The sound system in use, chosen again while nothing can be opened on it: a JACK server (or
// PipeWire's face of one) that starts after the program is taken when it comes, as is a
// PulseAudio server where there was none.
class ChoosingHost : public qab::AudioHost {
public:
    explicit ChoosingHost(qab::RtApi api) : api_(api), current_(kept_host(api)) {}

    std::string id() const override { return current()->id(); }
    qab::Result<std::vector<qab::DevicePtr>> devices() override { return current()->devices(); }
    qab::DevicePtr default_output_device() override { return current()->default_output_device(); }
    qab::DevicePtr default_input_device() override { return current()->default_input_device(); }
    qab::Result<qab::DeviceListing> list_devices() override { return current()->list_devices(); }

    bool look_for_server() override {
        {
            std::lock_guard l(m_);
            const auto now = std::chrono::steady_clock::now();
            if (looked_ && now - *looked_ < std::chrono::milliseconds(500)) return false;
            looked_ = now;
        }
        const qab::RtApi api = qab::choose_rt_api();
        std::shared_ptr<qab::AudioHost> next;
        {
            std::lock_guard l(m_);
            if (api == api_ || api == qab::RtApi::Automatic) return false;
            api_ = api;
        }
        next = kept_host(api);
        qab::log_line("[quibex] sound system " + qab::host_display_name(next->id()) + " found; using it");
        {
            std::lock_guard l(m_);
            std::swap(current_, next);
        }
        next.reset();  // the old host's watch ends outside the lock (a JACK client may take a while)
        return true;
    }

private:
    std::shared_ptr<qab::AudioHost> current() const {
        std::lock_guard l(m_);
        return current_;
    }
    mutable std::mutex m_;
    qab::RtApi api_;
    std::shared_ptr<qab::AudioHost> current_;
    std::optional<std::chrono::steady_clock::time_point> looked_;
};

}  // namespace

std::shared_ptr<qab::AudioHost> make_device_host() {
    if (test_layer_hangs()) return std::make_shared<qab::CachedHost>(std::make_shared<HangingHost>());
    if (auto scripted = test_layer_script()) return scripted;
    // At a start a JACK server that runs is waited for even when it is slow to answer (the
    // window starting beside the program on a loaded machine): taking another system then
    // would play the show where its user has not routed it.
    return std::make_shared<ChoosingHost>(qab::choose_rt_api(qab::kSlowJackServerWait));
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
