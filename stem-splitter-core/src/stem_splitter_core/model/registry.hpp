#pragma once

// The models the library knows: a registry built in as JSON text, read afresh at each lookup,
// and the reader of a model's downloaded manifest.

#include <string>
#include <string_view>
#include <vector>

#include "stem_splitter_core/error.hpp"
#include "stem_splitter_core/types.hpp"

namespace stem_splitter_core::model::registry {

struct RegistryEntry {
    std::string name;
    std::string manifest;  // HTTPS URL of the model's manifest
};

struct Registry {
    std::string default_model;  // JSON key "default"
    std::vector<RegistryEntry> models;
};

// The registry compiled into the library.
std::string_view builtin_registry_text();

// Reads a registry or a manifest; the error is the JSON reader's text.
StemResult<Registry> read_registry(std::string_view json);
StemResult<ModelManifest> read_manifest(std::string_view json);

// The manifest URL of `model_name` (the registry's default when empty) in `registry`.
StemResult<std::string> resolve_in(const Registry& registry, const std::string& model_name);
// The same in the built-in registry.
StemResult<std::string> resolve_manifest_url(const std::string& model_name);

}  // namespace stem_splitter_core::model::registry
