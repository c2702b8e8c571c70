/*
 * Measures how loud an audio file is and gives a clip new to its slot the project's default fades
 * and a normalised gain. There are two ways through. A caller that can wait runs
 * prepare_new_clip_defaults() while the slot is still empty, loads the file, then hands the result
 * to apply_new_clip_defaults(). The other, apply_new_clip_defaults_later(), starts from a slot
 * already loaded, sets the fades at once and leaves the measuring to file work, whose commit sets
 * the gain.
 */
#include "quibex_core/state/import_defaults.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "quibex_core/playback/decoder.hpp"
#include "quibex_core/state/app_state.hpp"
#include "quibex_core/state/diagnostics.hpp"

namespace quibex_core::state {

// Reads to the end in blocks, with the samples of all channels in one peak and one sum.
std::variant<ClipLevels, std::string> measure_clip_levels(const std::string& path) {
    auto dec = playback::Decoder::open_file(path);
    if (!dec) return dec.error();
    auto& d = *dec.value();
    std::vector<float> buf(8192);
    float peak = 0.0f;
    // Summed in double, since a float total would soon be too large for small squares to change
    // it.
    double sum_sq = 0.0;
    std::uint64_t count = 0;
    for (;;) {
        const std::size_t n = d.read(buf.data(), buf.size());
        if (n == 0) break;
        for (std::size_t i = 0; i < n; ++i) {
            peak = std::max(peak, std::fabs(buf[i]));
            const double x = buf[i];
            sum_sq += x * x;
        }
        count += n;
    }
    if (count == 0) return std::string("Audio file had no decodable samples");
    const double rms = std::sqrt(sum_sq / static_cast<double>(count));
    ClipLevels l;
    // Near zero the logarithm runs to minus infinity, hence the floor. A peak of 0.5 gives about
    // -6 dB.
    l.peak_db = peak <= 1e-9f ? -96.0f : 20.0f * std::log10(peak);
    const float rms32 = static_cast<float>(rms);
    l.rms_db = rms <= 1e-9 ? -96.0f : 20.0f * std::log10(rms32);
    return l;
}

// A peak of -6 dB needs 5 dB to reach -1, a gain of about 1.78. An RMS of -30 dB would need 18 dB,
// about 7.9, and is held to 4.
NormalizedGain normalized_gain(std::string_view method, const ClipLevels& levels) {
    const bool peak = method.size() == 4 && std::equal(method.begin(), method.end(), "peak", [](char a, char b) {
                          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
                      });
    NormalizedGain g;
    g.method = peak ? "Peak" : "Rms";
    g.target_db = peak ? -1.0f : -12.0f;
    const float level = peak ? levels.peak_db : levels.rms_db;
    g.gain = std::clamp(std::pow(10.0f, (g.target_db - level) / 20.0f), 0.1f, 4.0f);
    return g;
}

bool AppState::takes_new_clip(std::size_t slot) const {
    return slot < buttons.size() && !buttons[slot].file_path;
}

// Needs the file already in the slot, the reverse of takes_new_clip(), which is asked before the
// load.
void AppState::apply_new_clip_defaults(std::size_t slot, const NewClipDefaults& prepared) {
    if (!prepared.applies || slot >= buttons.size() || !buttons[slot].file_path) return;
    auto& b = buttons[slot];
    // A stored default that is not a length (a record written by hand, say) gives no fade.
    const auto length = [](float secs) { return std::isfinite(secs) && secs > 0.0f ? secs : 0.0f; };
    if (auto_apply_default_fades) {
        b.fade_in_secs = length(default_fade_in_secs);
        b.fade_out_secs = length(default_fade_out_secs);
    }
    // Without measured levels the gain stays as it is.
    if (auto_apply_normalization && prepared.levels) b.gain = normalized_gain(normalization_method, *prepared.levels).gain;
}

void AppState::apply_new_clip_defaults_later(std::size_t slot) {
    if (slot >= buttons.size() || !buttons[slot].file_path) return;
    // Passed without levels, so this sets the fades alone.
    apply_new_clip_defaults(slot, NewClipDefaults{true, std::nullopt});
    if (!auto_apply_normalization) return;
    // Copied for the job, which does not read the state; the gain is kept so the commit can tell
    // whether it was changed meanwhile.
    const std::string path = buttons[slot].file_path->native();
    const std::string method = normalization_method;
    const float before = buttons[slot].gain;
    run_file_work("new-clip-level|" + std::to_string(slot) + "|" + path, [slot, path, method, before]() -> FileCommit {
        auto measured = measure_clip_levels(path);
        if (const auto* error = std::get_if<std::string>(&measured)) {
            log_line("[quibex] Could not measure " + path + " for normalisation: " + *error);
            return nullptr;
        }
        const float gain = normalized_gain(method, std::get<ClipLevels>(measured)).gain;
        return [slot, path, gain, before](AppState& s) {
            // Only while the slot still holds the new clip and nobody has set its level since.
            if (slot >= s.buttons.size() || !s.buttons[slot].file_path || s.buttons[slot].file_path->native() != path ||
                s.buttons[slot].gain != before)
                return;
            s.buttons[slot].gain = gain;
            s.save_session();
        };
    });
}

NewClipDefaults prepare_new_clip_defaults(const StateHandle& handle, std::size_t slot, const std::string& path) {
    NewClipDefaults out;
    bool normalize = false;
    {
        // The guard ends with this block, so the decoding below runs unlocked.
        auto g = handle.lock();
        out.applies = g->takes_new_clip(slot);
        normalize = out.applies && g->auto_apply_normalization;
    }
    if (!normalize) return out;
    // A failed measurement is logged and leaves applies set, so the clip still gets its fades.
    auto measured = measure_clip_levels(path);
    if (auto* levels = std::get_if<ClipLevels>(&measured)) out.levels = *levels;
    else log_line("[quibex] Could not measure " + path + " for normalisation: " + std::get<std::string>(measured));
    return out;
}

}  // namespace quibex_core::state
