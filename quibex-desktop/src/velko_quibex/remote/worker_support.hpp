#pragma once

// Small pieces shared by the remote-control and timecode worker threads.

#include <cstdint>
#include <exception>
#include <functional>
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

// The address with its port replaced ("0.0.0.0:0", 8123 -> "0.0.0.0:8123"): what a listener
// that asked for any port says it listens on.
std::string with_port(std::string_view address, std::uint16_t port);

// The address a browser on this machine can open for a listener bound to `address`: a
// listener on every interface ("0.0.0.0:8000", "[::]:8000") is reached at 127.0.0.1; any
// other address is its own.
std::string browser_address(std::string_view address);

// This machine's first non-loopback IPv4 address of an interface that is up, for telling
// other machines where a listener on every interface is; none when there is none.
std::optional<std::string> first_network_address();

// Test builds only: when the environment variable QUIBEX_TEST_EPHEMERAL_PORTS is "1", the
// address with port 0, so that the system picks a free port at bind time and concurrent test
// runs never race for one (the listener's "listening on" line names the port it got).
// Elsewhere, and in every other case, the address as given.
std::string test_listen_address(std::string address);

// The text of an errno value.
std::string errno_text(int err);

// Reports an exception that escaped a worker's step: the panic line names the thread and the
// error; the program goes on.
void report_worker_failure(std::string_view thread_name, std::exception_ptr error);

// Runs a listener's whole body, and runs it again whenever it ends by an exception: a listener
// that failed once must not leave the show without its remote control. Each failure writes the
// panic line and "[quibex] <thread> failed; starting it again in <n> s"; the pause is 1 s,
// doubled after each failure that follows a short run, at most 30 s. Returns when the body
// returns, or when `running` is false during a pause.
void run_listener(std::string_view thread_name, const std::function<bool()>& running,
                  const std::function<void()>& body);

// One step of a worker that retries (it reopens its port or device after a pause): an
// exception ends the step with the panic line and counts as a failed step, so the worker
// tries again as it does after any failure.
template <class Step, class Result>
Result guarded_step(std::string_view thread_name, Step&& step, Result on_failure) {
    try {
        return step();
    } catch (...) {
        report_worker_failure(thread_name, std::current_exception());
        return on_failure;
    }
}

// Test builds only: throws once, the first time the named thread passes here, when the
// environment variable QUIBEX_TEST_WORKER_FAULT lists its name (comma-separated). Elsewhere
// it does nothing.
void test_fault_point(std::string_view thread_name);
// Test builds only: the next pass of the named thread through its fault point throws.
void arm_test_fault(std::string_view thread_name);

}  // namespace velko_quibex::remote
