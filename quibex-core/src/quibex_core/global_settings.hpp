#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "quibex_core/json/codec.hpp"

namespace quibex_core::global_settings {

// The resolution at which times are shown.
enum class TimeDisplayResolution : std::uint8_t {
    Milliseconds = 0,
    Hundredths = 1,
    Tenths = 2,
};

}  // namespace quibex_core::global_settings

template <>
struct quibex_core::json::EnumDesc<quibex_core::global_settings::TimeDisplayResolution> {
    using E = quibex_core::global_settings::TimeDisplayResolution;
    static constexpr std::string_view name = "TimeDisplayResolution";
    static constexpr std::array<EnumText<E>, 3> texts{{
        {"Milliseconds", E::Milliseconds},
        {"Hundredths", E::Hundredths},
        {"Tenths", E::Tenths},
    }};
};
