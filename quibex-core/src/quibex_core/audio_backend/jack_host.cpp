#include "quibex_core/audio_backend/jack_host.hpp"

#include <jack/jack.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quibex_core/audio_backend/bounded_call.hpp"
#include "quibex_core/audio_backend/jack_registry.hpp"
#include "quibex_core/audio_backend/listing_host.hpp"
#include "quibex_core/audio_backend/locked_memory.hpp"
#include "quibex_core/audio_backend/output_stream.hpp"

namespace quibex_core::audio_backend {

namespace {

constexpr const char* kServerGone = "the JACK server has shut the client down";
// How long a stream's open waits for a server that listens but does not take clients, or does
// not cycle, yet (within the supervisor's bound on the whole open).
constexpr std::chrono::milliseconds kStartingServerWait{3000};

void say_nothing(const char*) {}

// The library writes its complaints to standard error from its own threads (a server that
// ended says so on every client); the program says what matters in its own lines.
void quiet_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        jack_set_error_function(&say_nothing);
        jack_set_info_function(&say_nothing);
    });
}

jack_client_t* open_client(const char* name) { return open_jack_client(name); }

// The names of the audio ports of `device` with `flags`, in the server's order.
std::vector<std::string> device_ports(jack_client_t* client, const std::string& device, unsigned long flags) {
    std::vector<std::string> out;
    const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags);
    const std::string prefix = device + ":";
    for (std::size_t i = 0; ports && ports[i]; ++i)
        if (std::string_view(ports[i]).substr(0, prefix.size()) == prefix) out.emplace_back(ports[i]);
    if (ports) jack_free(ports);
    return out;
}

// One stream's client and everything its callbacks use. The library's threads reach it only
// through the process and shutdown callbacks, which end when the client is closed.
struct JackClient {
    jack_client_t* client = nullptr;
    std::string device;
    bool output = true;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
    DataCallback data;
    std::vector<jack_port_t*> ports;
    std::vector<float*> buffers;  // the ports' buffers of the current period
    std::size_t scratch_frames = 0;
    std::vector<float> scratch;  // one chunk, interleaved
    std::vector<std::int16_t> scratch16;
    std::vector<std::int32_t> scratch32;
    std::atomic<std::uint64_t> periods{0};
    // Set by the shutdown callback, which may do nothing else (it runs on the library's thread,
    // as a signal handler would).
    std::atomic<bool> gone{false};
    std::atomic<bool> gone_told{false};

    // Fills `frames` frames of `scratch` from the callback (output) or hands them to it (input),
    // converting to and from the stream's sample type.
    void exchange(std::size_t frames) {
        const std::size_t n = frames * channels;
        void* data_ptr = scratch.data();
        if (format == SampleFormat::I16) data_ptr = scratch16.data();
        if (format == SampleFormat::I32) data_ptr = scratch32.data();
        if (!output) {
            if (format == SampleFormat::I16)
                for (std::size_t i = 0; i < n; ++i) scratch16[i] = f32_to_i16(scratch[i]);
            if (format == SampleFormat::I32)
                for (std::size_t i = 0; i < n; ++i) scratch32[i] = f32_to_i32(scratch[i]);
        }
        StreamBuffer buffer{format, data_ptr, n, channels};
        if (data) data(buffer);
        else if (output) std::fill(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
        if (output && data) {
            if (format == SampleFormat::I16)
                for (std::size_t i = 0; i < n; ++i) scratch[i] = static_cast<float>(scratch16[i]) / 32768.0f;
            if (format == SampleFormat::I32)
                for (std::size_t i = 0; i < n; ++i) scratch[i] = static_cast<float>(scratch32[i]) / 2147483648.0f;
        }
    }

    // A port's buffer is none while the library has not mapped the client's port memory yet
    // (just after an activation on a server that has just started, say): that port is then
    // left out of the period, and the period is still exchanged, so that what plays keeps time.
    static int process(jack_nframes_t frames, void* arg) {
        auto* c = static_cast<JackClient*>(arg);
        c->periods.fetch_add(1, std::memory_order_relaxed);
        const std::size_t ch = c->channels;
        for (std::size_t p = 0; p < ch; ++p)
            c->buffers[p] = static_cast<float*>(jack_port_get_buffer(c->ports[p], frames));
        for (std::size_t done = 0; done < frames;) {
            const std::size_t k = std::min<std::size_t>(frames - done, c->scratch_frames);
            if (!c->output)
                for (std::size_t i = 0; i < k; ++i)
                    for (std::size_t p = 0; p < ch; ++p)
                        c->scratch[i * ch + p] = c->buffers[p] ? c->buffers[p][done + i] : 0.0f;
            c->exchange(k);
            if (c->output)
                for (std::size_t p = 0; p < ch; ++p)
                    if (float* out = c->buffers[p])
                        for (std::size_t i = 0; i < k; ++i) out[done + i] = c->scratch[i * ch + p];
            done += k;
        }
        return 0;
    }

    // Touches the buffers of its own output ports before the client is first called (they stay
    // where they are from the registration on): under a real-time server the process's memory is
    // locked as it is touched, and a page first touched inside a period is faulted in there,
    // waiting for the process's address space, which another thread's open or close of a client
    // may hold. (The library's own hook on its thread's start is not used: in this library,
    // setting it can wait for ever on its message thread.)
    void touch_port_buffers() {
        if (!output) return;
        const jack_nframes_t frames = jack_get_buffer_size(client);
        for (jack_port_t* port : ports)
            if (auto* b = static_cast<float*>(jack_port_get_buffer(port, frames))) std::fill(b, b + frames, 0.0f);
    }

    static void shut_down(jack_status_t, const char*, void* arg) {
        static_cast<JackClient*>(arg)->gone.store(true, std::memory_order_release);
    }
};

class JackStream : public AudioStream {
public:
    explicit JackStream(std::unique_ptr<JackClient> c) : c_(std::move(c)) {}

    // Closing waits for its turn as long as it takes (a stream is released on a thread that
    // nothing waits for): a client is never closed beside another call into the library.
    ~JackStream() override {
        if (!c_->client) return;
        const auto turn = device_layer().take_whenever();
        jack_client_close(c_->client);
    }

    Status play() override {
        const auto turn = device_layer().take();
        if (!turn) return Status::failure(DeviceLayerTurns::refused_text());
        if (c_->gone.load(std::memory_order_acquire)) return Status::failure(kServerGone);
        if (active_) return ok_status();
        const std::uint64_t locks = memory_locks_handled();
        c_->touch_port_buffers();
        if (jack_activate(c_->client) != 0) return Status::failure("the JACK client could not be activated");
        active_ = true;
        // A real-time server has the library lock all of the process's memory at each
        // activation. The program's own handling of that lets go of what is not on the audio
        // path before the client is first called; only a lock it did not handle is undone here,
        // beside the first periods.
        if (jack_is_realtime(c_->client) && memory_locks_handled() == locks) release_locked_memory_outside_audio_path();
        const auto theirs = device_ports(c_->client, c_->device, c_->output ? JackPortIsInput : JackPortIsOutput);
        for (std::size_t i = 0; i < c_->ports.size() && i < theirs.size(); ++i) {
            const char* mine = jack_port_name(c_->ports[i]);
            const int r = c_->output ? jack_connect(c_->client, mine, theirs[i].c_str())
                                     : jack_connect(c_->client, theirs[i].c_str(), mine);
            if (r != 0 && r != EEXIST) return Status::failure("the stream's ports could not be connected to " + c_->device);
        }
        return ok_status();
    }

    Status pause() override {
        const auto turn = device_layer().take();
        if (!turn) return Status::failure(DeviceLayerTurns::refused_text());
        if (!active_) return ok_status();
        active_ = false;
        if (!c_->gone.load(std::memory_order_acquire)) jack_deactivate(c_->client);
        return ok_status();
    }

    StreamSignals take_signals() override {
        StreamSignals s;
        s.clocked = true;
        s.periods = c_->periods.load(std::memory_order_relaxed);
        s.failed = c_->gone.load(std::memory_order_acquire);
        if (s.failed && !c_->gone_told.exchange(true)) s.error = kServerGone;
        s.errors = s.failed ? 1 : 0;
        return s;
    }

private:
    std::unique_ptr<JackClient> c_;
    bool active_ = false;  // changed only in the turn
};

class JackDevice : public AudioDevice {
public:
    JackDevice(std::string name, unsigned outputs, unsigned inputs, unsigned rate)
        : name_(std::move(name)), outputs_(outputs), inputs_(inputs), rate_(rate) {}

    Result<std::string> name() const override { return name_; }
    std::optional<std::string> uid() const override { return std::nullopt; }
    bool supports_output() const override { return outputs_ > 0; }
    bool supports_input() const override { return inputs_ > 0; }
    Result<DeviceConfig> default_output_config() const override {
        if (!supports_output()) return Result<DeviceConfig>::failure("device has no output channels");
        return DeviceConfig{std::uint16_t(std::min(outputs_, 2u)), rate_, SampleFormat::F32};
    }
    Result<DeviceConfig> default_input_config() const override {
        if (!supports_input()) return Result<DeviceConfig>::failure("device has no input channels");
        return DeviceConfig{std::uint16_t(std::min(inputs_, 2u)), rate_, SampleFormat::F32};
    }
    Result<std::vector<SupportedConfigRange>> supported_output_configs() const override {
        std::vector<SupportedConfigRange> out;
        if (supports_output())
            out.push_back({std::uint16_t(std::min(outputs_, 65535u)), rate_, rate_, SampleFormat::F32, std::nullopt});
        return out;
    }
    Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& c, SampleFormat f, DataCallback d,
                                                             ErrorCallback) override {
        return build(true, c, f, std::move(d));
    }
    Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& c, SampleFormat f, DataCallback d,
                                                            ErrorCallback) override {
        return build(false, c, f, std::move(d));
    }

private:
    Result<std::unique_ptr<AudioStream>> build(bool output, const StreamConfig& c, SampleFormat f, DataCallback d) {
        using R = Result<std::unique_ptr<AudioStream>>;
        if (f != SampleFormat::F32 && f != SampleFormat::I16 && f != SampleFormat::I32)
            return R::failure(std::string(sample_format_name(f)) + " samples are not supported by this host");
        if (c.channels == 0) return R::failure("a stream needs at least one channel");
        const auto turn = device_layer().take();
        if (!turn) return R::failure(DeviceLayerTurns::refused_text());
        // A server that listens already and does not take clients yet, or has not begun to
        // cycle, is starting (a loaded machine makes that slow): it is waited for a moment,
        // rather than given up until the stream's back-off has passed.
        const auto until = std::chrono::steady_clock::now() + kStartingServerWait;
        auto left = [&] {
            return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()),
                            std::chrono::milliseconds(0));
        };
        jack_client_t* client = open_jack_client("quibex", left());
        while (!client && jack_server_listening() && left().count() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            client = open_jack_client("quibex", left());
        }
        if (!client) return R::failure("no JACK server is running");
        auto fail = [&](const std::string& why) {
            jack_client_close(client);
            return R::failure(why);
        };
        const unsigned rate = jack_get_sample_rate(client);
        if (c.sample_rate != 0 && c.sample_rate != rate)
            return fail("the requested sample rate (" + std::to_string(c.sample_rate) +
                        ") is different than the JACK server rate (" + std::to_string(rate) + ")");
        const auto theirs = device_ports(client, name_, output ? JackPortIsInput : JackPortIsOutput);
        if (theirs.empty()) return fail("device is no longer present: " + name_);
        if (theirs.size() < c.channels)
            return fail("the device " + name_ + " has " + std::to_string(theirs.size()) + " channels, fewer than " +
                        std::to_string(c.channels));

        auto jc = std::make_unique<JackClient>();
        jc->client = client;
        jc->device = name_;
        jc->output = output;
        jc->channels = c.channels;
        jc->format = f;
        jc->data = std::move(d);
        for (std::uint16_t i = 0; i < c.channels; ++i) {
            const std::string label = std::string(output ? "outport " : "inport ") + std::to_string(i);
            jack_port_t* port = jack_port_register(client, label.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                   output ? JackPortIsOutput : JackPortIsInput, 0);
            if (!port) return fail("the stream's ports could not be registered");
            jc->ports.push_back(port);
        }
        jc->buffers.resize(c.channels);
        // The server's period, at least; a longer period later is exchanged in chunks.
        jc->scratch_frames = std::max<std::size_t>(jack_get_buffer_size(client), 1024);
        jc->scratch.assign(jc->scratch_frames * c.channels, 0.0f);
        if (f == SampleFormat::I16) jc->scratch16.assign(jc->scratch.size(), 0);
        if (f == SampleFormat::I32) jc->scratch32.assign(jc->scratch.size(), 0);
        if (jack_set_process_callback(client, &JackClient::process, jc.get()) != 0)
            return fail("the stream's callback could not be set");
        // This one instead of the plain shutdown callback: the library calls only one of them.
        jack_on_info_shutdown(client, &JackClient::shut_down, jc.get());
        return R(std::unique_ptr<AudioStream>(new JackStream(std::move(jc))));
    }

    std::string name_;
    unsigned outputs_, inputs_, rate_;
};

class JackHost : public ListingHost {
public:
    explicit JackHost(std::chrono::milliseconds turn_limit = kDeviceCallLimit) : turn_limit_(turn_limit) {}
    std::string id() const override { return "jack"; }

    // One client for the whole look: every audio port of the server, grouped by the client
    // that owns it. No server: no devices.
    Result<DeviceListing> list_devices() override {
        const auto turn = device_layer().take(turn_limit_);
        if (!turn) return Result<DeviceListing>::failure(DeviceLayerTurns::refused_text());
        DeviceListing out;
        jack_client_t* client = open_client("quibex-list");
        if (!client) return out;
        struct Seen {
            std::string name;
            unsigned outputs = 0, inputs = 0;
        };
        std::vector<Seen> seen;
        // The defaults are the sound card's: the devices of the first physical playback and
        // capture ports, never another client's ports, whichever is listed first.
        std::optional<std::string> physical_output, physical_input;
        const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, 0);
        for (std::size_t i = 0; ports && ports[i]; ++i) {
            const std::string port = ports[i];
            const auto colon = port.find(':');
            if (colon == std::string::npos) continue;
            const std::string device = port.substr(0, colon);
            auto it = std::find_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.name == device; });
            if (it == seen.end()) it = seen.insert(seen.end(), Seen{device});
            const jack_port_t* handle = jack_port_by_name(client, ports[i]);
            const int flags = handle ? jack_port_flags(handle) : 0;
            if (flags & JackPortIsInput) ++it->outputs;
            else if (flags & JackPortIsOutput) ++it->inputs;
            if ((flags & JackPortIsPhysical) && (flags & JackPortIsInput) && !physical_output) physical_output = device;
            if ((flags & JackPortIsPhysical) && (flags & JackPortIsOutput) && !physical_input) physical_input = device;
        }
        if (ports) jack_free(ports);
        const unsigned rate = jack_get_sample_rate(client);
        jack_client_close(client);
        for (const auto& s : seen) {
            auto device = std::make_shared<JackDevice>(s.name, s.outputs, s.inputs, rate);
            if (physical_output && s.name == *physical_output) out.default_output = device;
            if (physical_input && s.name == *physical_input) out.default_input = device;
            out.devices.push_back(std::move(device));
        }
        return out;
    }

private:
    std::chrono::milliseconds turn_limit_;
};

}  // namespace

namespace {

// A server that has just started tells its sample rate from its first cycle on (0 before):
// a client is handed out once the rate is known, so that no stream is built for a rate of 0 or
// refused for a mismatch that is not one. One whose server does not cycle within the bound is
// closed (the server does not answer yet; the caller tries again).
jack_client_t* with_known_rate(jack_client_t* client, std::chrono::milliseconds wait) {
    if (!client) return nullptr;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (jack_get_sample_rate(client) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (jack_get_sample_rate(client) != 0) return client;
    jack_client_close(client);
    return nullptr;
}

}  // namespace

jack_client_t* open_jack_client(const char* name, std::chrono::milliseconds rate_wait) {
    quiet_library();
    // The library here may still read the registry of servers gone by: its clients would reach
    // the new server and be refused, or worse, be taken on stale shared memory that happens to
    // match (a client id the new server gave too) and play into memory no server reads. So the
    // current registry is followed before every open (one lookup when nothing changed), and
    // again after it: a server that started meanwhile made its registry then, and a client
    // opened on the stale one is opened again.
    follow_jack_registry();
    jack_status_t status{};
    jack_client_t* client = jack_client_open(name, JackNoStartServer, &status);
    if (!follow_jack_registry()) return with_known_rate(client, rate_wait);
    if (client) jack_client_close(client);
    return with_known_rate(jack_client_open(name, JackNoStartServer, &status), rate_wait);
}

std::unique_ptr<AudioHost> make_jack_host() { return std::make_unique<JackHost>(); }

bool jack_server_listening() {
    // Where the library looks: its folder in /dev/shm (what "jackd -l" names on this system),
    // one per user, one per server name, and the server's request socket in it.
    const char* named = std::getenv("JACK_DEFAULT_SERVER");
    const std::string name = named && *named ? named : "default";
    const std::string path = "/dev/shm/jack-" + std::to_string(::getuid()) + "/" + name + "/jack_0";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // The kernel takes the connection into the server's backlog however busy the server is (a
    // full backlog says so at once, never waits); a socket file left by a server that died
    // refuses it.
    const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const bool listening = r == 0 || errno == EAGAIN;
    ::close(fd);
    return listening;
}

std::optional<bool> jack_server_has_devices(std::chrono::milliseconds turn_limit) {
    JackHost host(turn_limit);
    auto listed = host.list_devices();
    if (!listed) return std::nullopt;
    return !listed.value().devices.empty();
}

}  // namespace quibex_core::audio_backend
