// quibex-probe record <Name> [--pretty]: one JSON text on standard input, the record
// written back on standard output, or the reader's error on standard error.
#include <cstdio>
#include <stdexcept>

#include "probe.hpp"
#include "quibex_json/error.hpp"
#include "quibex_core/records.hpp"

namespace {

int run_record(const quibex_probe::Args& args) {
    if (args.empty() || args.size() > 2) return -1;
    bool pretty = args.size() == 2;
    if (pretty && args[1] != "--pretty") return -1;
    bool known = false;
    for (auto n : quibex_core::record_names()) known = known || n == args[0];
    if (!known) return -1;
    std::string text = quibex_probe::read_stdin();
    try {
        std::string out = quibex_core::rewrite_record(
            args[0], text, pretty ? quibex_json::Layout::Pretty : quibex_json::Layout::Compact);
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fputc('\n', stdout);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

}  // namespace

QUIBEX_PROBE_COMMAND("record", "record <Name> [--pretty]   (JSON on stdin; Name: any stored record, e.g. SessionData)",
                     run_record);
