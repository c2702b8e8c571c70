#pragma once

// The OSC listener: a long-lived thread that receives OSC 1.0 datagrams on UDP, turns each
// message's address (and for some addresses its first argument) into a reference text and
// calls the matching command. It only receives; nothing is ever sent back.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quibex_core/control_protocol/osc_packet.hpp"
#include "quibex_json/value.hpp"
#include "quibex_core/state/app_state.hpp"

namespace velko_quibex::osc_control {

using quibex_core::state::StateHandle;
using RunFlag = std::shared_ptr<std::atomic<bool>>;

// Largest datagram acted on. A longer one is ignored whole, however its first part reads: the
// socket layer would hand over only its first bytes, and a bundle cut there can still decode.
inline constexpr std::size_t kDatagramBytes = 2048;

// Datagrams ignored for being longer than kDatagramBytes since the program started. Each
// listener says so once when the first comes, and gives its count when it stops: a flood of
// them is counted, never a line each.
std::uint64_t oversized_datagrams();

// Called once the socket is bound, with the port it got (tests bind port 0).
using BoundCallback = std::function<void(std::uint16_t port)>;

// The thread body: binds `bind_address` ("0.0.0.0:9000"), then receives until the run flag
// is false (checked at least every 250 ms) or a receive fails. Returns at once when no
// address binds.
void run_osc_listener(std::string bind_address, StateHandle state, RunFlag running, BoundCallback on_bound = {});

// The whole thread: `run_osc_listener`, started again when it ends by an exception (after a
// pause; see remote::run_listener) on the port it had.
void run_osc_thread(std::string bind_address, StateHandle state, RunFlag running, BoundCallback on_bound = {});

// Starts `run_osc_thread` on a detached thread of its own.
void start_osc_listener(std::string bind_address, StateHandle state, RunFlag running);

// Where a message that reads the disk (a project switch) runs, given the work; none: at once.
// The listener hands such work to a thread of its own, so that the next datagram (a stop-all)
// is never left waiting behind a disk.
using SlowLane = std::function<void(std::function<void()>)>;

// One decoded packet: a message, or a bundle's packets in order (nested bundles too); a
// bundle's time tag is not waited for.
void handle_packet(const quibex_core::control_protocol::OscPacket& packet, const StateHandle& state,
                   const SlowLane& slow = {});
void handle_message(const quibex_core::control_protocol::OscMessage& message, const StateHandle& state,
                    const SlowLane& slow = {});

// The description of the OSC interface that the HTTP API publishes.
quibex_json::Value osc_capabilities(const StateHandle& state, std::string_view bind_address);

}  // namespace velko_quibex::osc_control
