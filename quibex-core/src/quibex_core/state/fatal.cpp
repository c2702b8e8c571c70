/*
 * Reports failures on standard error and keeps two replaceable hooks, one for the program's end
 * and one for the panic log, behind a single mutex. Both reporting functions print first, then
 * copy their hook under the lock and call it after release.
 */
#include "quibex_core/state/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace quibex_core::state {

namespace {
// Function-local statics are built on first use, so a hook can be set even while other static
// objects are still being initialised.
std::mutex& handler_mutex() {
    static std::mutex m;
    return m;
}
FatalHandler& handler_slot() {
    static FatalHandler h;
    return h;
}
PanicLog& log_slot() {
    static PanicLog l;
    return l;
}
}  // namespace

PanicLog set_panic_log(PanicLog log) {
    std::lock_guard lock(handler_mutex());
    PanicLog previous = std::move(log_slot());
    log_slot() = std::move(log);
    return previous;
}

void report_thread_failure(const std::string& message) {
    const std::string line = panic_line(message);
    const std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
    // Called outside the lock, the log may itself call set_panic_log without locking the mutex
    // twice.
    PanicLog log;
    {
        std::lock_guard lock(handler_mutex());
        log = log_slot();
    }
    if (log) log(line);
}

std::string panic_line(const std::string& message) { return "[quibex] PANIC: " + message; }

FatalHandler set_fatal_handler(FatalHandler handler) {
    std::lock_guard lock(handler_mutex());
    FatalHandler previous = std::move(handler_slot());
    handler_slot() = std::move(handler);
    return previous;
}

void fatal_error(const std::string& message) {
    const std::string line = panic_line(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    FatalHandler h;
    {
        std::lock_guard lock(handler_mutex());
        h = handler_slot();
    }
    // A test handler may end the call by throwing; one that returns still ends the program.
    if (h) h(message);
    std::abort();
}

}  // namespace quibex_core::state
