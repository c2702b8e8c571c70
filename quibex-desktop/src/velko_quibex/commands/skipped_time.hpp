#pragma once

// Time arithmetic that the slot and cart views share: a clip's skip blocks take time out of
// both its length and what remains of it while it plays.

#include <cmath>
#include <optional>

#include "quibex_core/button/editor.hpp"

namespace velko_quibex::commands::views {

// min and max as the duration rule wants them: a NaN operand yields the other operand.
inline float fmin_nan(float a, float b) { return std::fmin(a, b); }
inline float fmax_nan(float a, float b) { return std::fmax(a, b); }

// The skipped time of the skip blocks inside [in, end].
inline float skipped_between(const std::optional<quibex_core::button::ClipPlaybackEditor>& ed, float in, float end) {
    if (!ed) return 0.0f;
    float skipped = 0.0f;
    for (const auto& blk : ed->skip_blocks) {
        const float start = blk.start_secs, stop = blk.end_secs;
        if (!(end > start && stop > in && stop > start)) continue;
        skipped += fmax_nan(in, fmin_nan(end, stop)) - fmin_nan(end, fmax_nan(in, start));
    }
    return skipped;
}

}  // namespace velko_quibex::commands::views
