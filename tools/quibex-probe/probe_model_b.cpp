// Probe commands over the small model functions: the MIDI byte parser, typed references and
// duration texts.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "probe.hpp"
#include "quibex_core/control_ids.hpp"
#include "quibex_core/duration_format.hpp"
#include "quibex_core/global_settings.hpp"
#include "quibex_core/midi.hpp"

namespace {

// "90", "0x90", "0X9f": one byte in hexadecimal.
std::optional<std::uint8_t> parse_hex_byte(const std::string& s) {
    // A view lets the prefix be dropped without copying the text.
    std::string_view v = s;
    // The prefix goes only when something follows it. A bare "0x" is left as it is and fails in
    // the digit loop at the x, while "0x9" becomes "9".
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) v.remove_prefix(2);
    if (v.empty() || v.size() > 2) return std::nullopt;
    unsigned value = 0;
    for (char c : v) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        // "9f" gives 9, then 9 * 16 + 15 = 159. With at most two digits the value cannot pass 255,
        // so the cast below loses nothing.
        value = value * 16 + d;
    }
    return static_cast<std::uint8_t>(value);
}

// All arguments are converted before the parser sees a byte, so one bad argument ends the command
// with 2 and no messages printed.
int run_midi(const quibex_probe::Args& args) {
    std::vector<std::uint8_t> bytes;
    for (const auto& a : args) {
        auto b = parse_hex_byte(a);
        if (!b) {
            std::fprintf(stderr, "quibex-probe midi: not a hex byte: '%s'\n", a.c_str());
            return 2;
        }
        bytes.push_back(*b);
    }
    quibex_core::midi::MidiParser parser;
    for (const auto& m : parser.feed(bytes)) std::printf("%s\n", quibex_core::midi::debug_text(m).c_str());
    return 0;
}

// Reduces the text to decide which kind of reference to try, then gives the parsers the original
// text, not the reduced one.
int run_ref(const quibex_probe::Args& args) {
    if (args.size() != 1) return -1;
    namespace ids = quibex_core::control_ids;
    const std::string& text = args[0];
    // Letters and digits only, upper-cased, decide whether this is an event reference.
    std::string letters;
    // Explicit ASCII ranges keep the result independent of the locale. "evn-12" becomes "EVN12",
    // so case and separators do not affect the choice.
    for (char c : text) {
        if (c >= 'a' && c <= 'z') letters += static_cast<char>(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) letters += c;
    }
    // rfind with position 0 tests for a prefix. Text that starts with EVN but does not parse as an
    // event goes straight to "none"; the other kinds are not tried.
    if (letters.rfind("EVN", 0) == 0) {
        if (auto n = ids::parse_event_ref(text)) {
            std::printf("event %llu\n", static_cast<unsigned long long>(*n));
            return 0;
        }
    } else {
        const std::pair<const char*, const char*> kinds[] = {{"ID", "clip"}, {"GNG", "gang"}, {"PRJ", "project"}};
        // The first prefix that parses wins, so the order of the table matters.
        for (const auto& [prefix, word] : kinds) {
            if (auto n = ids::parse_ref_value(text, prefix)) {
                std::printf("%s %llu\n", word, static_cast<unsigned long long>(*n));
                return 0;
            }
        }
    }
    // Finding no reference is a valid answer and exits with 0, so callers must read the text
    // rather than the exit code.
    std::printf("none\n");
    return 0;
}

int run_duration(const quibex_probe::Args& args) {
    if (args.size() != 2) return -1;
    const std::string& ms_text = args[0];
    // The digit test comes first because stoull would also accept leading spaces and signs, and
    // would wrap "-1" to a huge value. Twenty digits is the length of the largest 64-bit number,
    // 18446744073709551615.
    if (ms_text.empty() || ms_text.size() > 20 || ms_text.find_first_not_of("0123456789") != std::string::npos) {
        std::fprintf(stderr, "quibex-probe duration: not a number of milliseconds: '%s'\n", ms_text.c_str());
        return 2;
    }
    std::uint64_t ms = 0;
    // Twenty digits can still be too many: 99999999999999999999 passes the test above, and stoull
    // throws out_of_range.
    try {
        ms = std::stoull(ms_text);
    } catch (const std::exception&) {
        std::fprintf(stderr, "quibex-probe duration: not a number of milliseconds: '%s'\n", ms_text.c_str());
        return 2;
    }
    using quibex_core::global_settings::TimeDisplayResolution;
    auto resolution = quibex_json::enum_from_text<TimeDisplayResolution>(args[1]);
    if (!resolution) {
        std::fprintf(stderr, "quibex-probe duration: unknown resolution '%s' (Milliseconds, Hundredths, Tenths)\n",
                     args[1].c_str());
        return 2;
    }
    std::printf("%s\n", quibex_core::format_duration_millis_with_resolution(ms, *resolution).c_str());
    return 0;
}

}  // namespace

QUIBEX_PROBE_COMMAND("midi",
                     "midi <hex byte>...   feed the bytes (e.g. 90 3C 64) to one MIDI parser as one chunk; "
                     "print each parsed message's debug text on its own line",
                     run_midi);
QUIBEX_PROBE_COMMAND("ref",
                     "ref <text>   parse a typed reference; print 'event N' (letters start with EVN), else "
                     "'clip N' / 'gang N' / 'project N' (tried as ID, GNG, PRJ in that order), or 'none'",
                     run_ref);
QUIBEX_PROBE_COMMAND("duration",
                     "duration <millis> <Milliseconds|Hundredths|Tenths>   print the formatted duration",
                     run_duration);
