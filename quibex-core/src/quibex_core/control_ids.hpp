#pragma once

// Typed references: "ID:007" (a clip slot), "GNG:012" (a gang), "PRJ:003" (a project),
// "EVN:000" (an event). Reading forgives blanks around the parts, case, a missing prefix and
// leading zeros; anything else (a sign, a stray character, a second number) makes the text no
// reference at all, never a reference to another slot ("ID:-1" is not ID:001).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quibex_core::control_ids {

// The digits of a reference: the text, trimmed of blanks, is the prefix (any case, optional)
// with at most one ":" or "-" after it, blanks around them allowed, then digits and nothing
// else. None for any other text.
std::optional<std::string_view> reference_digits(std::string_view text, std::string_view prefix);

// The number of a reference with the given prefix (letters only, upper case: "ID", "GNG",
// "PRJ"); a bare number needs no prefix. None for anything unusable and for 0.
std::optional<std::uint64_t> parse_ref_value(std::string_view text, std::string_view prefix);

// The number of an event reference ("EVN:000", "evn 7", "7"); 0 is a valid event.
std::optional<std::uint64_t> parse_event_ref(std::string_view text);

// A number written as a reference's number is, without letters (" 007 " is 7, 0 included):
// for numbers the API takes beside references, such as a page.
std::optional<std::uint64_t> parse_bare_number(std::string_view text);

// A reference in the system's own form: the prefix, a colon and the number with at least
// three digits ("ID:007", "GNG:012", "EVN:000", "ID:1234").
std::string format_ref(std::string_view prefix, std::uint64_t number);
inline std::string clip_ref(std::uint64_t number) { return format_ref("ID", number); }
inline std::string gang_ref(std::uint64_t number) { return format_ref("GNG", number); }
inline std::string project_ref(std::uint64_t number) { return format_ref("PRJ", number); }
inline std::string event_ref(std::uint64_t number) { return format_ref("EVN", number); }

}  // namespace quibex_core::control_ids
