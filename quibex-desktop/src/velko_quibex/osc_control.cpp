/*
 * Receives OSC datagrams on one UDP socket and turns them into show commands. A run binds the
 * address, then loops: a datagram is received, decoded, unpacked message by message if it is a
 * bundle, and each recognised message goes to its command. Clips, events and gangs are triggered
 * on the receiving thread, while project switches go through a bounded queue to a separate worker.
 * The run flag is looked at between receives, so the receive time-out decides how fast a stop is
 * noticed. The restarting wrapper carries the bound address from one run to the next.
 */
#include "velko_quibex/osc_control.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <thread>
#include <vector>

#include "quibex_core/control_protocol/osc_commands.hpp"
#include "quibex_core/state/action_runner.hpp"
#include "velko_quibex/commands/commands.hpp"
#include "velko_quibex/remote/worker_support.hpp"

namespace velko_quibex::osc_control {

namespace cp = quibex_core::control_protocol;
using quibex_core::state::TriggerSource;

namespace {

// The clip and event commands are told this source; the gang and project commands take none.
constexpr auto kOscSource = static_cast<TriggerSource>(cp::kOscTriggerSource);

// Shared by all listeners in the process and kept across restarts; atomic because other threads
// may read it while a listener adds.
std::atomic<std::uint64_t> g_oversized{0};

// An fd of -1 means nothing was bound. There is no destructor, so whoever receives a bound one
// must close it.
struct BoundSocket {
    int fd = -1;
    std::uint16_t port = 0;
};

// Binds the first resolved address that takes; the error text otherwise.
std::variant<BoundSocket, std::string> bind_udp(const std::string& address) {
    auto hp = remote::split_host_port(address);
    if (!hp) return std::string("invalid socket address");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // With AI_PASSIVE an empty host, passed as null below, resolves to the wildcard address.
    // AI_NUMERICSERV accepts only a numeric port, so no service name is looked up.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &list);
    if (rc != 0) return std::string(gai_strerror(rc));
    std::string error = "no address to bind";
    BoundSocket out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            error = remote::errno_text(errno);
            continue;
        }
        // A failed address gives its descriptor back before the next is tried. Each failure
        // overwrites the text, so when none binds the caller sees the last one.
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            error = remote::errno_text(errno);
            close(fd);
            continue;
        }
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        // Asks for the port really bound, which differs from the requested one when that was 0. If
        // the call fails the port stays 0 and the socket is still used.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
            if (local.ss_family == AF_INET) out.port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
            else if (local.ss_family == AF_INET6) out.port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
        }
        out.fd = fd;
        break;
    }
    freeaddrinfo(list);
    if (out.fd < 0) return error;
    return out;
}

void dispatch(const cp::OscCommand& cmd, const StateHandle& state, const SlowLane& slow) {
    // Results and errors are dropped: OSC has no reply path.
    switch (cmd.kind) {
        case cp::OscCommandKind::Clip:
            // Nobody waits for an answer: the next message is read while the clip's file opens.
            (void)commands::trigger_clip_ref_with_source(state, cmd.reference, kOscSource, false);
            break;
        case cp::OscCommandKind::Event:
            (void)commands::trigger_event_ref_with_source(state, cmd.reference, kOscSource, false);
            break;
        case cp::OscCommandKind::Gang:
            (void)commands::trigger_gang_ref(state, cmd.reference, false);
            break;
        case cp::OscCommandKind::Project:
            // The work copies the handle and the reference, because `cmd` may be gone when it
            // runs. With a slow lane, a clip that follows the switch in the same bundle may be
            // triggered before the switch is done.
            if (slow) slow([state, reference = cmd.reference] { (void)commands::switch_project_ref(state, reference); });
            else (void)commands::switch_project_ref(state, cmd.reference);
            break;
    }
}

}  // namespace

void handle_message(const cp::OscMessage& message, const StateHandle& state, const SlowLane& slow) {
    // A message that maps to no command is silently ignored.
    if (auto cmd = cp::osc_command_for_message(message)) dispatch(*cmd, state, slow);
}

void handle_packet(const cp::OscPacket& packet, const StateHandle& state, const SlowLane& slow) {
    if (const auto* m = std::get_if<cp::OscMessage>(&packet.value)) {
        handle_message(*m, state, slow);
        return;
    }
    for (const auto& inner : std::get<cp::OscBundle>(packet.value).content) handle_packet(inner, state, slow);
}

std::uint64_t oversized_datagrams() { return g_oversized.load(); }

// The project fields are those of the session at the moment of the call.
quibex_json::Value osc_capabilities(const StateHandle& state, std::string_view bind_address) {
    const auto session = commands::get_session_info(state);
    return cp::osc_capabilities(bind_address, cp::OscActiveProject{session.project_id, session.project_ref,
                                                                    session.project_name});
}

namespace {

void serve(const std::string& bind_address, const StateHandle& state, const RunFlag& running,
            const BoundCallback& on_bound) {
    remote::block_signals_on_this_thread();
    auto bound = bind_udp(bind_address);
    // Returns normally instead of throwing, so the restart that follows an exception does not
    // apply to an address that cannot be bound.
    if (auto* err = std::get_if<std::string>(&bound)) {
        std::cerr << "[quibex-osc] failed to bind " << bind_address << ": " << *err << "\n";
        return;
    }
    const BoundSocket sock = std::get<BoundSocket>(bound);
    // The port is given back however the loop ends, a failure included.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{sock.fd};
    timeval tv{};
    // 250,000 microseconds. Without this time-out a quiet network would keep the receive blocked
    // and a cleared run flag unseen.
    tv.tv_usec = 250 * 1000;
    (void)setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::cerr << "[quibex-osc] listening on udp://" << remote::with_port(bind_address, sock.port) << "\n";
    if (on_bound) on_bound(sock.port);

    // Project switches read the disk: one at a time on a thread of their own, a few waiting at
    // most (a flood of them is dropped), while this thread goes on reading datagrams.
    quibex_core::state::WorkerPool disk_work(1);
    auto waiting = std::make_shared<std::atomic<int>>(0);
    const SlowLane slow = [&disk_work, waiting](std::function<void()> work) {
        constexpr int kMaxWaiting = 8;
        // fetch_add gives the count before adding: the eighth waiting switch sees 7 and is queued,
        // the ninth sees 8, takes its own count back and is dropped.
        if (waiting->fetch_add(1) >= kMaxWaiting) {
            waiting->fetch_sub(1);
            std::cerr << "[quibex-osc] project switch dropped: " << kMaxWaiting << " still waiting\n";
            return;
        }
        disk_work.submit(0, [waiting, work = std::move(work)] {
            // Counted down when the work starts, not when it ends, so one switch can run while
            // eight more wait.
            waiting->fetch_sub(1);
            work();
        });
    };

    std::vector<std::uint8_t> buffer(kDatagramBytes, 0);
    // This run's own count, used for the first-time message and the closing total.
    std::uint64_t oversized = 0;
    while (running->load()) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        // With MSG_TRUNC the answer is the datagram's whole length, also when only the buffer's
        // worth of it was copied.
        const ssize_t n =
            recvfrom(sock.fd, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            // Saved at once, since later calls may change errno.
            const int err = errno;
            // A time-out goes back to the run-flag check; so does an interrupted receive.
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
            std::cerr << "[quibex-osc] receive error: " << remote::errno_text(err) << "\n";
            break;
        }
        remote::test_fault_point("quibex-osc");
        // A 3000-byte datagram gives n = 3000 against a 2048-byte buffer and is skipped; one of
        // exactly 2048 bytes is still decoded.
        if (static_cast<std::size_t>(n) > buffer.size()) {
            g_oversized.fetch_add(1);
            if (oversized++ == 0)
                std::cerr << "[quibex-osc] ignored a datagram of " << n << " bytes (at most " << kDatagramBytes
                          << " are read); further ones are only counted\n";
            continue;
        }
        // Only the n bytes just received are passed on, as the rest of the buffer may hold older
        // datagrams. One that does not decode is dropped without a message.
        auto decoded = cp::decode_osc_packet(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        if (auto* packet = std::get_if<cp::OscPacket>(&decoded)) handle_packet(*packet, state, slow);
    }
    if (oversized > 0)
        std::cerr << "[quibex-osc] " << oversized << " datagrams longer than " << kDatagramBytes
                  << " bytes were ignored\n";
    std::cerr << "[quibex-osc] stopped\n";
}

}  // namespace

void run_osc_listener(std::string bind_address, StateHandle state, RunFlag running, BoundCallback on_bound) {
    serve(remote::test_listen_address(std::move(bind_address)), state, running, on_bound);
}

void run_osc_thread(std::string bind_address, StateHandle state, RunFlag running, BoundCallback on_bound) {
    // Started again, it listens on the port it had (also one the system gave).
    std::string address = remote::test_listen_address(std::move(bind_address));
    remote::run_listener(
        "quibex-osc", [&running] { return running->load(); },
        [&] {
            serve(address, state, running, [&](std::uint16_t port) {
                // `serve` holds `address` by reference, so this changes its `bind_address` too; it
                // must not need the old text after calling `on_bound`. A requested port 0 that was
                // bound as 50123 is asked for as 50123 by the next run.
                address = remote::with_port(address, port);
                if (on_bound) on_bound(port);
            });
        });
}

void start_osc_listener(std::string bind_address, StateHandle state, RunFlag running) {
    // The thread outlives this call, so it owns its arguments. Being detached it cannot be joined;
    // clearing the shared run flag is how the caller asks it to end.
    std::thread([bind_address = std::move(bind_address), state = std::move(state), running = std::move(running)]() mutable {
        run_osc_thread(std::move(bind_address), std::move(state), std::move(running));
    }).detach();
}

}  // namespace velko_quibex::osc_control
