#pragma once

// Where a clip came from when it is a stem separated from another audio file.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "quibex_json/codec.hpp"

namespace quibex_core::vocal_removal {

// Which stem of the separation a clip is.
enum class StemType : std::uint8_t {
    Original = 0,
    Vocals = 1,
    NoVocals = 2,
    Drums = 3,
    Bass = 4,
    Other = 5,
};

struct StemMetadata {
    std::filesystem::path source_file;    // the file the stem was separated from
    StemType stem_type = StemType::Original;
    std::string separation_date;          // local date the job finished, "%Y-%m-%d"
    std::string model_used;               // name of the separation model

    bool operator==(const StemMetadata&) const = default;
};

}  // namespace quibex_core::vocal_removal

template <>
struct quibex_json::EnumDesc<quibex_core::vocal_removal::StemType> {
    using E = quibex_core::vocal_removal::StemType;
    static constexpr std::string_view name = "StemType";
    static constexpr std::array<EnumText<E>, 6> texts{{
        {"Original", E::Original},
        {"Vocals", E::Vocals},
        {"NoVocals", E::NoVocals},
        {"Drums", E::Drums},
        {"Bass", E::Bass},
        {"Other", E::Other},
    }};
};

// All four keys are required; writing fails when `source_file` is not valid UTF-8.
QUIBEX_JSON_DECLARE_CODEC(quibex_core::vocal_removal::StemMetadata);
