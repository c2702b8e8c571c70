#include "quibex_core/constants.hpp"

#include <cstdlib>
#include <string_view>

#include "quibex_json/writer.hpp"

namespace quibex_core::constants {

std::filesystem::path default_app_data_dir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !quibex_json::is_valid_utf8(home)) return "Quibex";
    // operator/ adds no separator after a value that ends in one, nor after an empty value.
    return std::filesystem::path(home) / "Documents" / "Quibex";
}

}  // namespace quibex_core::constants
