/*
 * Gives gangs and their members a JSON form through field tables, and converts a bare member list
 * to and from text. Both paths use the GangMember codec, so a member looks the same inside a gang
 * record and in the list on its own.
 */
#include "quibex_core/button/gang.hpp"

using quibex_core::button::GangData;
using quibex_core::button::GangMember;

template <>
struct quibex_json::RecordDesc<GangMember> {
    static constexpr std::string_view name = "GangMember";
    static constexpr auto fields = std::make_tuple(
        field("button_idx", &GangMember::button_idx),
        // Older projects named the member's output "cart".
        field("output_letter", &GangMember::output_letter).with_alias("cart"));
};
QUIBEX_JSON_RECORD_CODEC(GangMember)

template <>
struct quibex_json::RecordDesc<GangData> {
    static constexpr std::string_view name = "GangData";
    // The colour falls back to the same function that initialises GangData::color, so the two
    // defaults cannot drift apart.
    static constexpr auto fields = std::make_tuple(
        field("id", &GangData::id),
        field("name", &GangData::name),
        field("members", &GangData::members),
        field("color", &GangData::color).dflt(&quibex_core::button::default_color),
        field("custom_color_hex", &GangData::custom_color_hex).empty());
};
QUIBEX_JSON_RECORD_CODEC(GangData)

namespace quibex_core::button {

std::string write_gang_members(const std::vector<GangMember>& members) {
    return quibex_json::to_json(members, quibex_json::Layout::Compact);
}

// An empty list is the text "[]", which is what write_gang_members produces for no members.
std::vector<GangMember> read_gang_members(std::string_view text) {
    return quibex_json::from_json<std::vector<GangMember>>(text);
}

}  // namespace quibex_core::button
