/*
 * Splits a millisecond count into whole minutes, seconds and a cut-off fraction and prints them
 * with zero padding; the enum overload only casts and forwards to the raw-value one.
 */
#include "quibex_core/duration_format.hpp"

#include <cstdio>

namespace quibex_core {

std::string format_duration_millis_with_resolution(std::uint64_t ms, std::uint8_t resolution) {
    const unsigned long long minutes = ms / 60000;
    const unsigned seconds = static_cast<unsigned>((ms % 60000) / 1000);
    const unsigned fraction = static_cast<unsigned>(ms % 1000);
    // The largest 64-bit count gives 15 minute digits, so the longest text fits with room to
    // spare.
    char buf[48];
    switch (resolution) {
        // For 65432 ms the cases give 01:05.432, 01:05.43 and 01:05.4.
        case 0: std::snprintf(buf, sizeof buf, "%02llu:%02u.%03u", minutes, seconds, fraction); break;
        case 1: std::snprintf(buf, sizeof buf, "%02llu:%02u.%02u", minutes, seconds, fraction / 10); break;
        default: std::snprintf(buf, sizeof buf, "%02llu:%02u.%u", minutes, seconds, fraction / 100); break;
    }
    return buf;
}

std::string format_duration_millis_with_resolution(std::uint64_t ms,
                                                   global_settings::TimeDisplayResolution resolution) {
    return format_duration_millis_with_resolution(ms, static_cast<std::uint8_t>(resolution));
}

}  // namespace quibex_core
