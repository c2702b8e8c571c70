#pragma once

// Small helpers of the slot editors: snapping an edit point to a quiet sample, and the text
// conversions of the slot paste.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quibex_core::state {

// The position within 20 ms either side of `time_secs` that best trades quietness against
// distance (score 12 × |sample| + |position − time|); none when the file cannot be opened,
// decoded or seeked. Takes no state; runs on any thread.
std::optional<float> snap_to_zero_crossing(const std::string& path, float time_secs);

// The paste's two conversions: bytes to text when they are valid UTF-8, and text to a copy.
std::optional<std::string> paste_text_from_bytes(std::span<const std::uint8_t> bytes);
std::string paste_text_owned(std::string_view text);

}  // namespace quibex_core::state
