#pragma once

// The stored records by name, for tools that read and write any of them (the diagnostic
// probe and the fuzzers).

#include <string>
#include <string_view>
#include <vector>

#include "quibex_json/writer.hpp"

namespace quibex_core {

// The names of every record with a JSON form.
const std::vector<std::string_view>& record_names();

// Reads `text` as the named record (whole text) and writes it back in `layout`.
// Throws quibex_json::JsonError for a read error, quibex_json::WriteError for a write error and
// std::invalid_argument for an unknown name.
std::string rewrite_record(std::string_view name, std::string_view text, quibex_json::Layout layout);

}  // namespace quibex_core
