#pragma once

// The fatal-error road: one line "[quibex] PANIC: <message>" on standard error, then the
// process ends. The ending is injectable so tests can observe it; a handler that returns is
// followed by std::abort(), so the caller never goes on.

#include <functional>
#include <string>

namespace quibex_core::state {

using FatalHandler = std::function<void(const std::string& message)>;

// Installs a handler (none restores the default); returns the previous one.
FatalHandler set_fatal_handler(FatalHandler handler);

// Prints the line and ends the program through the installed handler.
[[noreturn]] void fatal_error(const std::string& message);

// The line the default handler prints (without the line end).
std::string panic_line(const std::string& message);

// Where panic lines are kept besides standard error (the program appends them to its panic
// log); none by default. Returns the previous one.
using PanicLog = std::function<void(const std::string& line)>;
PanicLog set_panic_log(PanicLog log);

// A failure that ends only the thread it happened on, not the program: the panic line on
// standard error and in the panic log.
void report_thread_failure(const std::string& message);

}  // namespace quibex_core::state
