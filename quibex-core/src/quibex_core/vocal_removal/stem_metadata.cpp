/*
 * Describes StemMetadata to quibex_json as a named record of four key and member pairs, from which
 * the closing macro makes the codec the header declares.
 */
#include "quibex_core/vocal_removal/stem_metadata.hpp"

using quibex_core::vocal_removal::StemMetadata;

template <>
struct quibex_json::RecordDesc<StemMetadata> {
    static constexpr std::string_view name = "StemMetadata";
    static constexpr auto fields = std::make_tuple(
        field("source_file", &StemMetadata::source_file),
        field("stem_type", &StemMetadata::stem_type),
        field("separation_date", &StemMetadata::separation_date),
        field("model_used", &StemMetadata::model_used));
};

QUIBEX_JSON_RECORD_CODEC(StemMetadata)
