/*
 * Brings the core's fatal handler, std::terminate and a direct panic() call to one end: a
 * timestamped entry in the log and exit code 101. The text is built in layers, description,
 * report, then log entry, by functions that do no output themselves. The core's panic-log callback
 * uses the same append but returns afterwards.
 */
#include "velko_quibex/app/panic.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <typeinfo>

#include "quibex_core/state/fatal.hpp"

namespace velko_quibex::app {

std::string panic_description(std::string_view file, std::uint32_t line, std::uint32_t column,
                              const std::optional<std::string>& message) {
    std::string d = "panicked at " + std::string(file) + ":" + std::to_string(line) + ":" + std::to_string(column);
    if (message) d += ":\n" + *message;
    return d;
}

std::string panic_report(std::string_view description) { return "[quibex] PANIC: " + std::string(description); }

std::string panic_log_entry(std::string_view report, std::int64_t tv_sec, std::int64_t tv_nsec) {
    return std::string(report) + " SystemTime { tv_sec: " + std::to_string(tv_sec) +
           ", tv_nsec: " + std::to_string(tv_nsec) + " }\n";
}

void append_panic_log(std::string_view report) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const std::string entry = panic_log_entry(report, ts.tv_sec, ts.tv_nsec);
    // O_APPEND puts each write at the file's end, so earlier entries are kept.
    const int fd = ::open(PANIC_LOG_FILE, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const char* p = entry.data();
    std::size_t left = entry.size();
    // write may take only part of the entry or be interrupted by a signal; the loop goes on from
    // the first unwritten byte and gives up on any other error.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

namespace {

void write_stderr_or_abort(const std::string& line) {
    // A short write ends the process through abort, before the callers reach the log.
    if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size()) std::abort();
    std::fflush(stderr);
}

[[noreturn]] void on_terminate() {
    std::optional<std::string> message;
    std::string where = "uncaught exception";
    // Rethrowing gives access to the exception's type and text. One not derived from
    // std::exception is reported as "uncaught exception" without a message; with no exception in
    // flight the report names std::terminate.
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            message = ex.what();
            where = std::string("uncaught ") + typeid(ex).name();
        } catch (...) {
        }
    } else {
        where = "std::terminate";
    }
    std::string d = "panicked at " + where;
    if (message) d += ":\n" + *message;
    const std::string report = panic_report(d);
    write_stderr_or_abort(report + "\n");
    append_panic_log(report);
    // _Exit runs no static destructors or atexit handlers, which other threads still running could
    // upset.
    std::_Exit(101);
}

}  // namespace

void install_panic_hook() {
    // The core prints its own "[quibex] PANIC: " line before calling the handler; the hook adds
    // the log entry and ends the process without the default abort report.
    quibex_core::state::set_fatal_handler([](const std::string& message) {
        append_panic_log(quibex_core::state::panic_line(message));
        std::_Exit(101);
    });
    // A worker thread that fails alone (a listener) keeps its line in the log too.
    quibex_core::state::set_panic_log([](const std::string& line) { append_panic_log(line); });
    std::set_terminate(on_terminate);
}

void panic(std::string_view message, std::source_location where) {
    const std::string report =
        panic_report(panic_description(where.file_name(), where.line(), where.column(), std::string(message)));
    write_stderr_or_abort(report + "\n");
    append_panic_log(report);
    std::_Exit(101);
}

}  // namespace velko_quibex::app
