#pragma once

// Makes sure a verified copy of a separation model lies in the per-user cache: the manifest is
// fetched (by name through the built-in registry, or from an override URL), the model file it
// names is checked by its SHA-256 digest and downloaded again when it is missing or wrong.

#include <filesystem>
#include <optional>
#include <string>

#include "stem_splitter_core/error.hpp"
#include "stem_splitter_core/types.hpp"

namespace stem_splitter_core::model::model_manager {

// Blocking (network and disk). One download runs at a time in the process: concurrent calls
// wait for each other, so two callers never write the same temporary file.
StemResult<ModelHandle> ensure_model(const std::string& model_name,
                                     const std::optional<std::string>& manifest_url_override);

// The "models" folder of the per-user cache: $XDG_CACHE_HOME (an absolute path), else
// $HOME/.cache, then "stem-splitter-core/models". None when neither is usable.
std::optional<std::filesystem::path> models_dir();

}  // namespace stem_splitter_core::model::model_manager
