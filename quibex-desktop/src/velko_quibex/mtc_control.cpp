/*
 * Keeps one MIDI connection going and rebuilds it when it fails or the settings change. The outer
 * loop in run_mtc_thread rereads the settings and passes a configured port to run_once, which
 * stays in that connection until the run flag clears or the settings name something else. Packets
 * go from the input's callback through a shared queue to the loop in run_once, so the callback
 * never takes the show lock. The loop alone feeds the assembler and writes results to the show
 * under its lock.
 */
#include "velko_quibex/mtc_control.hpp"

#include <cstdio>
#include <iostream>
#include <optional>
#include <thread>

#include "quibex_core/control_protocol/timecode_input.hpp"
#include "velko_quibex/remote/worker_support.hpp"

namespace velko_quibex::mtc_control {

namespace cp = quibex_core::control_protocol;
using quibex_core::state::AppState;
using quibex_core::state::Instant;

namespace {

// The lock flag and the last byte's time under whichever names the show state has.
template <class S>
void set_locked(S& s, bool v) {
    // The test depends on S, so the branch naming a member S lacks is discarded instead of failing
    // to compile. That is why these helpers are templates.
    if constexpr (requires { s.mtc_locked; }) s.mtc_locked = v;
    else s.mtc_running = v;
}
template <class S>
bool is_locked(const S& s) {
    if constexpr (requires { s.mtc_locked; }) return s.mtc_locked;
    else return s.mtc_running;
}
// The reference points into the show state, so it may be used only while the caller holds the show
// lock.
template <class S>
std::optional<Instant>& last_byte_at(S& s) {
    if constexpr (requires { s.mtc_last_byte_at; }) return s.mtc_last_byte_at;
    else return s.mtc_last_frame_at;
}

struct Settings {
    std::uint8_t source = 0;
    std::optional<std::string> port;
};

// Both values are copied under one hold of the lock, so the source and port belong together.
Settings read_settings(const StateHandle& state) {
    auto g = state.lock();
    return {g->timecode_source, g->selected_mtc_port_name};
}

// What was already logged, kept across attempts so that the one-second retries do not repeat the
// same line.
struct Memo {
    std::optional<std::string> last_started;
    std::optional<std::string> not_found;
    std::optional<std::string> client_error;
};

// Failed makes the thread wait a second before the next attempt; Ran lets it reread the settings
// at once.
enum class Attempt { Failed, Ran };

// Blocks for the life of one connection. Returns Failed when the input cannot be created, the port
// is absent or it will not open, and Ran once a running connection has been closed.
Attempt run_once(const std::string& name, const StateHandle& state, const RunFlag& running,
                 const remote::MidiInputFactory& factory, Memo& memo) {
    auto made = factory(kClientName);
    if (auto* err = std::get_if<std::string>(&made)) {
        if (memo.client_error != *err) std::cerr << "[quibex-mtc] Failed to create MIDI input: " << *err << "\n";
        memo.client_error = *err;
        return Attempt::Failed;
    }
    memo.client_error.reset();
    auto input = std::move(std::get<std::unique_ptr<remote::MidiInput>>(made));
    const auto ports = input->port_names();
    std::optional<std::size_t> index;
    // The name must match exactly; among ports with equal names the first wins.
    for (std::size_t i = 0; i < ports.size() && !index; ++i)
        if (ports[i] == name) index = i;
    if (!index) {
        if (memo.not_found != name) std::cerr << "[quibex-mtc] MIDI port '" << name << "' not found\n";
        memo.not_found = name;
        return Attempt::Failed;
    }
    std::cerr << "[quibex-mtc] Connected to MIDI port: " << name << "\n";
    memo.not_found.reset();
    auto queue = std::make_shared<remote::PacketQueue>();
    // The callback shares ownership of the queue, so the queue stays valid for as long as the
    // input keeps the callback. The log line is made before the move hands the bytes over.
    auto cb = [queue, running](std::vector<std::uint8_t> bytes) {
        if (!running->load()) return;
        const std::string line = sysex_line(bytes);
        if (!line.empty()) std::cerr << line << "\n";
        queue->push(std::move(bytes));
    };
    if (auto err = input->open(*index, kPortName, cb)) {
        std::cerr << "[quibex-mtc] Failed to connect to MIDI port: " << *err << "\n";
        return Attempt::Failed;
    }

    // A new assembler for each connection, so pieces of a time from an earlier one cannot mix with
    // the new stream.
    cp::MtcAssembler assembler;
    std::vector<cp::ExternalTime> times;
    auto window_start = std::chrono::steady_clock::now();
    for (;;) {
        for (const auto& packet : queue->take_all()) {
            auto g = state.lock();
            AppState& s = *g;
            const Instant t = s.clock->now();
            times.clear();
            assembler.feed(packet, t, times);
            // Any byte postpones the loss timeout, even one that completes no time; only a
            // complete time sets the lock.
            if (!packet.empty()) last_byte_at(s) = t;
            for (const auto& time : times) {
                set_locked(s, true);
                s.set_external_timecode_from_frames(time.frames, time.rate);
            }
        }
        {
            auto g = state.lock();
            AppState& s = *g;
            const auto last = last_byte_at(s);
            const Instant now = s.clock->now();
            // The first comparison keeps the subtraction from running backwards. With the last
            // byte at 10.0 s and a timeout of half a second, the lock holds at 10.4 s and drops
            // from 10.5 s.
            if (last && is_locked(s) && now > *last && now - *last >= cp::MtcAssembler::kLossTimeout) {
                set_locked(s, false);
                s.external_timecode_hundredths.reset();
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - window_start >= std::chrono::seconds(5)) {
            const auto& c = assembler.counters();
            if (c.bytes == 0)
                std::cerr << "[quibex-mtc] " << name << " \xE2\x80\x94 no MIDI data received in last 5s\n";
            else
                std::cerr << "[quibex-mtc] " << name << " stats: " << c.bytes << " bytes, " << c.quarter_frames
                          << " QF, " << c.complete_times << " assembled frames\n";
            // Cleared with the window start, so each line counts only its own window.
            assembler.reset_counters();
            window_start = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // When stopping, the default settings spare a last wait for the show lock.
        const Settings now_settings = running->load() ? read_settings(state) : Settings{};
        if (!running->load() || now_settings.source != kSourceMidi || now_settings.port != name) {
            std::cerr << "[quibex-mtc] MIDI capture stopping on " << name << "\n";
            input->close();
            return Attempt::Ran;
        }
    }
}

}  // namespace

// Ten bytes give an empty string; twenty bytes starting with F0 show the first sixteen.
std::string sysex_line(std::span<const std::uint8_t> packet) {
    if (packet.size() < 11 || packet[0] != 0xF0) return {};
    std::string out = "[quibex-mtc] SysEx received: [";
    const std::size_t n = std::min<std::size_t>(16, packet.size());
    for (std::size_t i = 0; i < n; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", packet[i]);
        if (i) out += ", ";
        out += hex;
    }
    return out + "]";
}

void run_mtc_thread(StateHandle state, RunFlag running, remote::MidiInputFactory factory) {
    remote::block_signals_on_this_thread();
    Memo memo;
    while (running->load()) {
        // A failure inside one connection ends that connection only; the reader tries again.
        const Attempt a = remote::guarded_step("quibex-mtc", [&] {
            remote::test_fault_point("quibex-mtc");
            const Settings settings = read_settings(state);
            if (settings.source != kSourceMidi) {
                // Forgetting the port here means that returning to it is announced again.
                memo.last_started.reset();
                memo.not_found.reset();
                {
                    // Repeated on each idle pass, so a lock left from an earlier connection does
                    // not outlast the switch to another source.
                    auto g = state.lock();
                    set_locked(*g, false);
                    last_byte_at(*g).reset();
                }
                std::this_thread::sleep_for(std::chrono::seconds(1));
                return Attempt::Ran;
            }
            if (!settings.port) {
                memo.last_started.reset();
                memo.not_found.reset();
                std::this_thread::sleep_for(std::chrono::seconds(1));
                return Attempt::Ran;
            }
            if (memo.last_started != settings.port) {
                std::cerr << "[quibex-mtc] Starting MTC on " << *settings.port << "\n";
                memo.last_started = settings.port;
                memo.not_found.reset();
            }
            return run_once(*settings.port, state, running, factory, memo);
        }, Attempt::Failed);
        if (a == Attempt::Failed) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::cerr << "[quibex-mtc] Thread shutting down\n";
}

void start_mtc_reader(StateHandle state, RunFlag running) {
    // The detached thread owns its copies of the state handle and run flag; clearing the flag is
    // how it is ended.
    std::thread(run_mtc_thread, std::move(state), std::move(running),
                remote::bounded_midi_input_factory(remote::platform_midi_input_factory()))
        .detach();
}

}  // namespace velko_quibex::mtc_control
