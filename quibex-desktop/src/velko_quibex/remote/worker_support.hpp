#pragma once

// Small pieces shared by the remote-control and timecode worker threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velko_quibex::remote {

// Blocks every asynchronous signal on the calling thread, so a signal (the interrupt that
// clears the run flag, a child's exit) is delivered to the main thread and never cuts a
// receive short on a worker.
void block_signals_on_this_thread();

// A bind address text "host:port" split at its last colon ("0.0.0.0:9000"); a host in
// brackets ("[::1]:9000") loses the brackets. None without a colon or with an empty port.
struct HostPort {
    std::string host;
    std::string port;
};
std::optional<HostPort> split_host_port(std::string_view address);

// The text of an errno value.
std::string errno_text(int err);

}  // namespace velko_quibex::remote
