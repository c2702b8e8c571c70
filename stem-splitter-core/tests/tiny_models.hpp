#pragma once

// Separation models small enough for the tests: each source is the input times a constant in
// the time branch plus the input spectrogram times a constant in the spectral branch, so every
// stem is a known multiple of the input.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "onnx_writer.hpp"

namespace tiny_models {

// time_gain[s] scales the waveform into source s's time branch, freq_gain[s] the spectrogram
// into its spectral branch; the two lists have one entry per source (S may be 0).
inline void write_separation_model(const std::filesystem::path& path, const std::vector<float>& time_gain,
                                   const std::vector<float>& freq_gain, std::int64_t freq_bins = 2048) {
    namespace ow = onnx_writer;
    const auto s = static_cast<std::int64_t>(time_gain.size());
    ow::Graph g;
    g.initializers = {
        ow::int64_tensor("wave_shape", {1, 1, 2, 343980}),
        ow::int64_tensor("spec_shape", {1, 1, 4, 2048, 336}),
        ow::float_tensor("time_gain", {1, s, 1, 1}, time_gain),
        ow::float_tensor("freq_gain", {1, s, 1, 1, 1}, freq_gain),
    };
    g.nodes = {
        ow::node("Reshape", {"input", "wave_shape"}, {"wave5"}),
        ow::node("Mul", {"wave5", "time_gain"}, {"add_67"}),
        ow::node("Reshape", {"x", "spec_shape"}, {"spec5"}),
        ow::node("Mul", {"spec5", "freq_gain"}, {"freq_full"}),
    };
    if (freq_bins == 2048) {
        g.nodes.back() = ow::node("Mul", {"spec5", "freq_gain"}, {"output"});
    } else {
        // A model whose spectral output has the wrong bin count.
        g.initializers.push_back(ow::int64_tensor("starts", {0}));
        g.initializers.push_back(ow::int64_tensor("ends", {freq_bins}));
        g.initializers.push_back(ow::int64_tensor("axes", {3}));
        g.nodes.push_back(ow::node("Slice", {"freq_full", "starts", "ends", "axes"}, {"output"}));
    }
    g.inputs = {ow::value_info("input", {1, 2, 343980}), ow::value_info("x", {1, 4, 2048, 336})};
    g.outputs = {ow::value_info("output", {-1, -1, -1, -1, -1}), ow::value_info("add_67", {-1, -1, -1, -1})};
    ow::write(path, g);
}

}  // namespace tiny_models
