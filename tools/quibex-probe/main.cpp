/*
 * Picks handlers by the first command-line word and turns their result into the exit status.
 * Handlers enter the registry through register_command, which static initialisers can call before
 * main runs. A missing or unknown word, or arguments that no handler takes, prints the usage to
 * stderr and returns 2.
 */
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include "probe.hpp"

namespace quibex_probe {

static std::map<std::string, std::vector<Command>>& registry() {
    // Created on first use, so registration works whatever order the source files' statics are
    // initialised in.
    static std::map<std::string, std::vector<Command>> commands;
    return commands;
}

bool register_command(Command command) {
    // A repeated name adds another handler instead of replacing the earlier one.
    registry()[command.name].push_back(std::move(command));
    return true;
}

std::string read_stdin() {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return text;
}

}  // namespace quibex_probe

static void print_usage(std::FILE* out) {
    std::fputs("usage: quibex-probe <command> [arguments]\n\ncommands:\n", out);
    for (const auto& [name, commands] : quibex_probe::registry()) {
        for (const auto& c : commands) std::fprintf(out, "  quibex-probe %s\n", c.usage.c_str());
    }
}

int main(int argc, char** argv) {
    if (argc < 2) {
        print_usage(stderr);
        return 2;
    }
    std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        print_usage(stdout);
        return 0;
    }
    auto& reg = quibex_probe::registry();
    auto it = reg.find(name);
    if (it == reg.end()) {
        std::fprintf(stderr, "quibex-probe: unknown command '%s'\n", name.c_str());
        print_usage(stderr);
        return 2;
    }
    quibex_probe::Args args(argv + 2, argv + argc);
    // Several files may share a first word (e.g. "db"); each handler returns -1 when the
    // arguments are not its own.
    for (const auto& c : it->second) {
        // The first result other than -1 ends the search, so handlers sharing a word are tried in
        // registration order.
        int rc = c.run(args);
        if (rc != -1) return rc;
    }
    std::fprintf(stderr, "quibex-probe: bad arguments for '%s'\n", name.c_str());
    print_usage(stderr);
    return 2;
}
