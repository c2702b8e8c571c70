#pragma once

// Subcommands register themselves from their own source files, so each area of the core
// keeps its probe commands next to each other without touching main.cpp.

#include <functional>
#include <string>
#include <vector>

namespace quibex_probe {

using Args = std::vector<std::string>;
// Returns the process exit code.
using Handler = std::function<int(const Args& args)>;

struct Command {
    std::string name;   // first word on the command line
    std::string usage;  // one line for --help, without the program name
    Handler run;
};

// Registers a command; returns true so it can initialise a static.
bool register_command(Command command);

std::string read_stdin();

}  // namespace quibex_probe

#define QUIBEX_PROBE_CONCAT2(a, b) a##b
#define QUIBEX_PROBE_CONCAT(a, b) QUIBEX_PROBE_CONCAT2(a, b)
#define QUIBEX_PROBE_COMMAND(name, usage, fn) \
    static const bool QUIBEX_PROBE_CONCAT(probe_registered_, __LINE__) = ::quibex_probe::register_command({name, usage, fn})
