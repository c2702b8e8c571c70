#pragma once

// The fatal-error hook: every unrecoverable error of any thread is reported as
// "[quibex] PANIC: <description>" on standard error, and the same text, followed by a space
// and the system time, is appended to quibex_panic.log in the working directory.

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace velko_quibex::app {

inline constexpr const char* PANIC_LOG_FILE = "quibex_panic.log";

// "panicked at <file>:<line>:<column>", followed by ":\n<message>" when there is a message.
std::string panic_description(std::string_view file, std::uint32_t line, std::uint32_t column,
                              const std::optional<std::string>& message);
// "[quibex] PANIC: <description>".
std::string panic_report(std::string_view description);
// "<report> SystemTime { tv_sec: S, tv_nsec: N }\n".
std::string panic_log_entry(std::string_view report, std::int64_t tv_sec, std::int64_t tv_nsec);

// Appends one entry for the report to the log (created with 0666 before the umask); failures
// are silent.
void append_panic_log(std::string_view report);

// Installs the hook: the core's fatal-error road and std::terminate both report through it.
void install_panic_hook();

// Reports a fatal error at the caller's location and ends the program.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace velko_quibex::app
