#pragma once

// One audio file through the separation model: chunks of the stereo signal, the model's
// spectral branch inverse-transformed and added to its time-domain branch, four stem files.

#include <filesystem>
#include <optional>
#include <string>

#include "stem_splitter_core/error.hpp"
#include "stem_splitter_core/types.hpp"

namespace stem_splitter_core::core::splitter {

struct SplitOptions {
    std::string output_dir;
    std::string model_name;
    std::optional<std::string> manifest_url_override;
    // A model file on disk used in place of resolving `model_name` (support and tests): it gets
    // the built-in description of `local_model_manifest`.
    std::optional<std::filesystem::path> local_model;
};

struct SplitOutput {
    std::string vocals_path;
    std::string drums_path;
    std::string bass_path;
    std::string other_path;
};

// The description a local model file runs with: the separation model's fixed geometry.
ModelManifest local_model_manifest();

// Separates `input` (treated as 44.1 kHz) into output_dir/<base>_{vocals,drums,bass,other}.wav.
StemResult<SplitOutput> split_file(const std::string& input, const SplitOptions& options);

// Copies a file, replacing the destination; returns the destination as text.
StemResult<std::string> copy_to(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace stem_splitter_core::core::splitter
