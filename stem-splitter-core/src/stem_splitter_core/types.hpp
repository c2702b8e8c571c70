/*
 * Plain data that the manifest reader fills and the model manager uses to pick, name and check a
 * model file, then returns with the file's path.
 */
#pragma once

// The model description downloaded with a model, and a resolved model ready to load.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace stem_splitter_core {

struct IODesc {
    std::string name;
    std::string dtype;
    std::string layout;
    std::vector<std::string> shape;  // each dimension as text
};

struct Artifact {
    std::string file;
    std::string sha256;
    std::string url;
    std::uint64_t size_bytes = 0;  // 0: unknown
};

struct ModelManifest {
    std::string name;
    std::string version;
    std::string backend;
    std::string format;
    std::optional<std::uint32_t> opset;
    std::uint32_t sample_rate = 0;
    std::uint64_t window = 0;
    std::uint64_t hop = 0;
    std::vector<std::string> stems;
    std::string input_layout;
    std::string output_layout;
    std::vector<IODesc> inputs;
    std::vector<IODesc> outputs;
    std::vector<Artifact> artifacts;
    // Must equal the `file` of one artifact; may stay empty when `artifacts` holds exactly one.
    std::string entry;
    // With `sha256` and `filesize`, names a single model file when `artifacts` is empty; all three
    // must then be given.
    std::string url;
    std::string sha256;
    std::uint64_t filesize = 0;
};

struct ModelHandle {
    ModelManifest manifest;
    std::filesystem::path local_path;
};

}  // namespace stem_splitter_core
