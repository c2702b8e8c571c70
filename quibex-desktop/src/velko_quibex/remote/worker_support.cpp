/*
 * Keeps worker threads running through failures and supplies the address texts they bind to and
 * announce. A listener body runs inside run_listener, which catches whatever it throws, hands the
 * exception to report_worker_failure and calls the body again after a pause. In test builds
 * test_fault_point throws on purpose, for a name armed by arm_test_fault or listed in the
 * environment, and one mutex guards both records. The address helpers neither resolve nor bind
 * anything.
 */
#include "velko_quibex/remote/worker_support.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "quibex_core/state/fatal.hpp"

namespace velko_quibex::remote {

void block_signals_on_this_thread() {
    sigset_t all;
    sigfillset(&all);
    // Synchronous faults must still reach their handlers.
    sigdelset(&all, SIGSEGV);
    sigdelset(&all, SIGBUS);
    sigdelset(&all, SIGFPE);
    sigdelset(&all, SIGILL);
    sigdelset(&all, SIGABRT);
    // SIG_BLOCK adds to the thread's mask instead of replacing it, and threads started from this
    // one afterwards inherit the result.
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

std::optional<HostPort> split_host_port(std::string_view address) {
    const auto colon = address.rfind(':');
    // ":9000" passes with an empty host, while "localhost:" gives none. The port is not checked to
    // be a number.
    if (colon == std::string_view::npos || colon + 1 == address.size()) return std::nullopt;
    std::string_view host = address.substr(0, colon);
    // The last colon of "[::1]:9000" leaves "[::1]" here, which becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

std::string with_port(std::string_view address, std::uint16_t port) {
    const auto colon = address.rfind(':');
    // Works on the raw text, so brackets stay: "[::1]:9000" with 8123 gives "[::1]:8123". A text
    // without a colon is kept whole, so "localhost" gives "localhost:8123".
    return std::string(address.substr(0, colon == std::string_view::npos ? address.size() : colon)) + ":" +
           std::to_string(port);
}

std::string browser_address(std::string_view address) {
    const auto hp = split_host_port(address);
    if (!hp) return std::string(address);
    // The split has already removed the brackets, so "[::]:8000" is matched here as "::".
    if (hp->host.empty() || hp->host == "0.0.0.0" || hp->host == "::") return "127.0.0.1:" + hp->port;
    return std::string(address);
}

std::optional<std::string> first_network_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (const ifaddrs* a = list; a && !found; a = a->ifa_next) {
        // An interface can be listed without an address, so the pointer is tested before its
        // family is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        // Copies the text out, because the list it comes from is freed before the return.
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
    }
    ::freeifaddrs(list);
    return found;
}

std::string test_listen_address(std::string address) {
#ifdef QUIBEX_TEST_HOOKS
    const char* wanted = std::getenv("QUIBEX_TEST_EPHEMERAL_PORTS");
    // A text that does not split is returned unchanged, so this never adds a port to an address
    // that had none.
    if (wanted && std::string_view(wanted) == "1" && split_host_port(address)) return with_port(address, 0);
#endif
    return address;
}

std::string errno_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not be the buffer.
    return std::string(strerror_r(err, buf, sizeof buf));
}

void report_worker_failure(std::string_view thread_name, std::exception_ptr error) {
    std::string what = "unknown exception";
    try {
        // A null pointer must not be rethrown; it keeps the default text, as does an exception not
        // derived from std::exception.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    quibex_core::state::report_thread_failure("panicked in thread '" + std::string(thread_name) + "':\n" + what);
}

void run_listener(std::string_view thread_name, const std::function<bool()>& running,
                  const std::function<void()>& body) {
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::seconds kFirstPause{1};
    constexpr std::chrono::seconds kLongestPause{30};
    std::chrono::seconds pause = kFirstPause;
    for (;;) {
        const auto started = Clock::now();
        try {
            body();
            return;
        } catch (...) {
            report_worker_failure(thread_name, std::current_exception());
        }
        // A listener that served for a while before it failed starts again soon; one that keeps
        // failing at once waits longer each time.
        if (Clock::now() - started >= kLongestPause) pause = kFirstPause;
        const std::string line = "[quibex] " + std::string(thread_name) + " failed; starting it again in " +
                                 std::to_string(pause.count()) + " s\n";
        // The line goes out in one call, so other threads writing to stderr cannot land in the
        // middle of it.
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        const auto until = Clock::now() + pause;
        // Sleeps in 20 ms slices so that a cleared run flag ends even a 30 s pause promptly.
        while (Clock::now() < until) {
            if (!running()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The flag may have been cleared during the last slice; without this look the body would
        // start once more.
        if (!running()) return;
        // Repeated quick failures wait 1, 2, 4, 8, 16 and then 30 s, since 32 is capped.
        pause = std::min(pause * 2, kLongestPause);
    }
}

#ifdef QUIBEX_TEST_HOOKS
namespace {
std::mutex& fault_mutex() {
    static std::mutex m;
    return m;
}
// The transparent comparison lets find take a string_view without building a string.
std::set<std::string, std::less<>>& armed_faults() {
    static std::set<std::string, std::less<>> armed;
    return armed;
}
}  // namespace
#endif

void test_fault_point([[maybe_unused]] std::string_view thread_name) {
#ifdef QUIBEX_TEST_HOOKS
    static std::set<std::string, std::less<>> fired;
    {
        std::lock_guard lock(fault_mutex());
        auto& armed = armed_faults();
        if (auto it = armed.find(thread_name); it != armed.end()) {
            // Erased before the throw, so one arming gives one failure. The name is not added to
            // `fired`, so a fault from the environment can still follow.
            armed.erase(it);
            throw std::runtime_error("fault injected for a test");
        }
    }
    const char* listed = std::getenv("QUIBEX_TEST_WORKER_FAULT");
    if (!listed) return;
    // Commas on both ends make only whole names match: "a,bc" becomes ",a,bc,", which contains
    // ",bc," but not ",b,". Spaces are not trimmed.
    const std::string names = std::string(",") + listed + ",";
    if (names.find("," + std::string(thread_name) + ",") == std::string::npos) return;
    {
        std::lock_guard lock(fault_mutex());
        // insert reports false for a name already present, which limits the environment's fault to
        // one per name for the life of the process.
        if (!fired.insert(std::string(thread_name)).second) return;
    }
    throw std::runtime_error("fault injected for a test");
#endif
}

void arm_test_fault([[maybe_unused]] std::string_view thread_name) {
#ifdef QUIBEX_TEST_HOOKS
    std::lock_guard lock(fault_mutex());
    // The names form a set, so arming one twice before it passes still gives a single throw.
    armed_faults().insert(std::string(thread_name));
#endif
}

}  // namespace velko_quibex::remote
