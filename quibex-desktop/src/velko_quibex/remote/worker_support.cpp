#include "velko_quibex/remote/worker_support.hpp"

#include <pthread.h>

#include <csignal>
#include <cstring>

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
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

std::optional<HostPort> split_host_port(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == address.size()) return std::nullopt;
    std::string_view host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

std::string errno_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not be the buffer.
    return std::string(strerror_r(err, buf, sizeof buf));
}

}  // namespace velko_quibex::remote
