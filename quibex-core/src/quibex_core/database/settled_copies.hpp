#pragma once

// The copies of the show saved beside the database (`quibex-recovered-…`) are offered at every
// start until each is used or dismissed; this notes the ones that were.

#include <filesystem>
#include <optional>
#include <string>

namespace quibex_core::database {

// `copy` was used or dismissed: no start offers it again (a later file under its name is offered
// as any other). The error text, or nothing.
std::optional<std::string> settle_copy(const std::filesystem::path& db_path, const std::filesystem::path& copy);

}  // namespace quibex_core::database
