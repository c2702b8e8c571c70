#pragma once

// The values of an imported pack or package pass the checks their setters apply: a number
// outside a setter's range is limited to it, a value the setter refuses is dropped (the field
// keeps its default), and each such change is listed for the import summary. A pack is
// outside input: a gain of 1e30 must not reach the output, nor a colour text a style sheet.

#include <cstddef>
#include <string>
#include <vector>

#include "quibex_core/button/session_data.hpp"
#include "quibex_core/playlist.hpp"

namespace quibex_core::pack {

// The setters' ranges.
inline constexpr float kMinGain = 0.1f;
inline constexpr float kMaxGain = 4.0f;
inline constexpr float kMaxFadeSecs = 30.0f;
inline constexpr float kMinSpeed = 0.1f;
inline constexpr float kMaxSpeed = 2.0f;
inline constexpr float kMaxEnvelopeGain = 4.0f;
// Slots a project holds; a slot number beyond is skipped.
inline constexpr std::size_t kMaxSlots = 10000;

// Checks and limits every value of the slots, playlists and project record in place (the
// project's own slot and playlist lists are not read). `slot_count` is the number of slots the
// project will hold (for page and slot numbers). Answers one text per changed value, such as
// `slot 3 gain 1e30 → 4.0`.
std::vector<std::string> limit_values(std::vector<button::ButtonData>& buttons,
                                      std::vector<playlist::PlaylistData>& playlists, button::SessionData& project,
                                      std::size_t slot_count);

// "#rrggbb" in lower case, or none when the text is not such a colour.
std::optional<std::string> checked_colour_hex(const std::string& text);

}  // namespace quibex_core::pack
