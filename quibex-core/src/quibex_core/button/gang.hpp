#pragma once

// Gangs: named groups of clip slots that fire together, each member on its own output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quibex_core/button/color.hpp"
#include "quibex_json/codec.hpp"

namespace quibex_core::button {

// One member of a gang: a slot and the output it plays on when the gang fires.
struct GangMember {
    std::uint64_t button_idx = 0;     // zero-based index in the project's slot list
    std::uint64_t output_letter = 0;  // zero-based output number: 0 is output A

    bool operator==(const GangMember&) const = default;
};

struct GangData {
    std::string id;  // "GNG:005" when the program made it; any text is accepted
    std::string name;
    std::vector<GangMember> members;
    Rgb color = default_color();
    std::optional<std::string> custom_color_hex;

    bool operator==(const GangData&) const = default;
};

// The member list on its own, as the gang row's `members` column holds it (compact JSON).
std::string write_gang_members(const std::vector<GangMember>& members);
// Throws quibex_json::JsonError when the text is not a member list.
std::vector<GangMember> read_gang_members(std::string_view text);

}  // namespace quibex_core::button

QUIBEX_JSON_DECLARE_CODEC(quibex_core::button::GangMember);
QUIBEX_JSON_DECLARE_CODEC(quibex_core::button::GangData);
