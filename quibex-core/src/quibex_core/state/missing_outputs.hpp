#pragma once

// Output streams that should be open and are not: the sound server was not there when they
// were opened (it starts after the program, as on a desktop where it comes with the login or
// by hand), or their device failed to open. What to open is read under the state lock; the
// opening itself, every device call bounded, is done without it; and what opened is put in
// place under the lock again, where it is still missing and still wanted the same way.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quibex_core/audio_backend/output_stream.hpp"
#include "quibex_core/state/app_state.hpp"

namespace quibex_core::state {

// A multi-channel device whose group is not open, with the outputs routed to it that have no
// pair anywhere (in the routing's order) and their channel offsets.
struct MissingGroup {
    std::string device;
    std::vector<std::size_t> outputs;
    std::vector<std::optional<std::uint64_t>> offsets;
    bool operator==(const MissingGroup&) const = default;
};

struct MissingOutputs {
    std::shared_ptr<audio_backend::AudioHost> host;
    std::uint32_t buffer_ms = 0;
    bool main = false;                       // the main mix has no stream
    std::optional<std::string> main_name;    // the device it is to use (none: the default)
    std::vector<std::pair<std::size_t, std::string>> outputs;  // outputs with a device of their own
    std::vector<MissingGroup> groups;        // multi-channel groups
    bool empty() const { return !main && outputs.empty() && groups.empty(); }
};

struct OpenedGroup {
    MissingGroup asked;
    audio_backend::multichannel::MultiChannelState state;
};

struct OpenedOutputs {
    MissingOutputs asked;
    audio_backend::OutputStreamPtr main;
    std::vector<std::pair<std::size_t, audio_backend::OutputStreamPtr>> outputs;
    std::vector<OpenedGroup> groups;
    bool empty() const { return !main && outputs.empty() && groups.empty(); }
};

// What opened but was not put in place (the routing changed meanwhile): released by the
// caller after the lock, since closing a stream is a device call.
struct SpareOutputs {
    std::vector<audio_backend::OutputStreamPtr> streams;
    std::vector<audio_backend::multichannel::MultiChannelState> groups;
    std::size_t size() const { return streams.size() + groups.size(); }
    bool empty() const { return size() == 0; }
};

// Under the lock.
MissingOutputs missing_outputs(const AppState& s);

// Without the lock: opens what is missing, with the usual choice of device (a named main
// device, else the default; an output's own device only; a group on its multi-channel device
// only, with its outputs' channel pairs). Failures write no line (the caller tries again every
// 2 s and says so once).
OpenedOutputs open_missing_outputs(const MissingOutputs& missing);

// Under the lock: installs what opened where it is still missing and wanted the same way, and
// writes "[quibex] audio output opened for <what> on '<device>'" for each (each output of a
// group). What was not taken is handed back, to be released after the lock.
SpareOutputs install_outputs(AppState& s, OpenedOutputs opened);

// Tries the missing outputs again every `interval` (2 s), and at once when the sound server
// says its devices changed (it came, say), on a thread of its own until `running` turns
// false: the list under the lock, the opens without it, the install under it again. While
// nothing opens, the sound system is looked for again (AudioHost::look_for_server) every
// 0.5 s, and a round made at once when one is found, so a server that starts after the program
// is used within a second or so. Each output still missing is said once.
void start_output_opener(StateHandle state, std::shared_ptr<std::atomic<bool>> running,
                         std::chrono::milliseconds interval = std::chrono::seconds(2));

// "the main mix", "output B": what a missing stream serves, as the lines say it.
std::string missing_output_label(std::optional<std::size_t> output);

}  // namespace quibex_core::state
