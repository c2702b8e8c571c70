#pragma once

// Semantic versions (major.minor.patch, an optional pre-release after "-" and optional build
// metadata after "+"), their text form and their order.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace zo_vank_core::semver {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // dot-separated identifiers, empty when absent
    std::string build;  // dot-separated identifiers, empty when absent

    std::string to_string() const;
};

// The version, or the reason the text is not one.
std::variant<Version, std::string> parse(std::string_view text);

// Precedence: major, minor and patch as numbers; a version without a pre-release ranks above
// the same version with one, pre-releases by their identifiers; build metadata breaks the
// remaining ties (a version without it ranks below one with it).
int compare(const Version& a, const Version& b);

}  // namespace zo_vank_core::semver
