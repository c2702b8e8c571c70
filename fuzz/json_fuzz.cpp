// Feeds arbitrary bytes to the JSON reader and to every record reader: none may crash,
// hang or leak, and whatever reads must write and read back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quibex_core/global_settings.hpp"
#include "quibex_json/value.hpp"
#include "quibex_core/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        auto v = quibex_json::Value::parse(text);
        auto once = v.dump();
        if (quibex_json::Value::parse(once).dump() != once) std::abort();
    } catch (const quibex_json::JsonError&) {
    }
    // The stored settings are read setting by setting past any value that does not read.
    std::vector<std::string> problems;
    (void)quibex_core::global_settings::read_stored(text, problems);
    for (auto name : quibex_core::record_names()) {
        try {
            auto once = quibex_core::rewrite_record(name, text, quibex_json::Layout::Compact);
            auto twice = quibex_core::rewrite_record(name, once, quibex_json::Layout::Compact);
            if (once != twice) std::abort();
        } catch (const quibex_json::JsonError&) {
        } catch (const quibex_json::WriteError&) {
        }
    }
    return 0;
}
