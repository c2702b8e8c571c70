#pragma once

#include <cstdint>
#include <string>

#include "quibex_core/global_settings.hpp"

namespace quibex_core {

// "MM:SS.mmm", "MM:SS.hh" or "MM:SS.t": minutes are never wrapped into hours (125:00.0),
// and every division drops the remainder (999 ms is 00:00.9 in tenths).
std::string format_duration_millis_with_resolution(std::uint64_t ms,
                                                   global_settings::TimeDisplayResolution resolution);
// The same with the resolution's raw value; anything above 2 shows tenths.
std::string format_duration_millis_with_resolution(std::uint64_t ms, std::uint8_t resolution);

}  // namespace quibex_core
