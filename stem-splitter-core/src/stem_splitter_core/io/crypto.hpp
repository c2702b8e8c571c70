#pragma once

// SHA-256 of a file, read in 64 KiB pieces (never held whole).

#include <filesystem>
#include <string>

#include "stem_splitter_core/error.hpp"

namespace stem_splitter_core::io::crypto {

// The digest as 64 lowercase hexadecimal digits.
StemResult<std::string> sha256_file(const std::filesystem::path& path);

// True when the file's digest equals `expected` byte for byte (capitals, spaces or a prefix
// never match).
StemResult<bool> verify_sha256(const std::filesystem::path& path, const std::string& expected);

}  // namespace stem_splitter_core::io::crypto
