/*
 * Finds the manifest URL for a model name and reads manifests, both from JSON text. The RecordDesc
 * specialisations tie JSON keys to struct members, the codec macros cover the five records, and
 * `read` calls the JSON library and turns its exception into a StemResult. resolve_manifest_url
 * parses the built-in text through the same reader as any other registry and passes the result to
 * resolve_in, so no parsed registry is kept between lookups.
 */
#include "stem_splitter_core/model/registry.hpp"

#include "quibex_json/codec.hpp"

namespace reg = stem_splitter_core::model::registry;
using stem_splitter_core::Artifact;
using stem_splitter_core::IODesc;
using stem_splitter_core::ModelManifest;
using quibex_json::field;

// Registry holds RegistryEntry values, and ModelManifest holds lists of IODesc and Artifact, so
// reading an outer record also needs the codecs of the inner ones.
QUIBEX_JSON_DECLARE_CODEC(reg::RegistryEntry);
QUIBEX_JSON_DECLARE_CODEC(reg::Registry);
QUIBEX_JSON_DECLARE_CODEC(IODesc);
QUIBEX_JSON_DECLARE_CODEC(Artifact);
QUIBEX_JSON_DECLARE_CODEC(ModelManifest);

// The quoted strings are the JSON keys and the pointers are the members they belong to: a member
// can be renamed freely, but a changed string no longer fits existing JSON.
template <>
struct quibex_json::RecordDesc<reg::RegistryEntry> {
    static constexpr std::string_view name = "RegistryEntry";
    static constexpr auto fields = std::make_tuple(field("name", &reg::RegistryEntry::name),
                                                   field("manifest", &reg::RegistryEntry::manifest));
};

template <>
struct quibex_json::RecordDesc<reg::Registry> {
    static constexpr std::string_view name = "Registry";
    // The key differs from the member's name because `default` is a C++ keyword.
    static constexpr auto fields = std::make_tuple(field("default", &reg::Registry::default_model),
                                                   field("models", &reg::Registry::models));
};

template <>
struct quibex_json::RecordDesc<IODesc> {
    static constexpr std::string_view name = "IODesc";
    static constexpr auto fields = std::make_tuple(field("name", &IODesc::name), field("dtype", &IODesc::dtype).empty(),
                                                   field("layout", &IODesc::layout).empty(),
                                                   field("shape", &IODesc::shape).empty());
};

template <>
struct quibex_json::RecordDesc<Artifact> {
    static constexpr std::string_view name = "Artifact";
    static constexpr auto fields =
        std::make_tuple(field("file", &Artifact::file), field("sha256", &Artifact::sha256),
                        field("url", &Artifact::url), field("size_bytes", &Artifact::size_bytes));
};

template <>
struct quibex_json::RecordDesc<ModelManifest> {
    using M = ModelManifest;
    static constexpr std::string_view name = "ModelManifest";
    // The model manager's choose_artifact takes an empty `artifacts`, `entry`, `url` or `sha256`
    // and a zero `filesize` as not given, so these values must keep that meaning.
    static constexpr auto fields = std::make_tuple(
        field("name", &M::name), field("version", &M::version).empty(), field("backend", &M::backend).empty(),
        field("format", &M::format).empty(), field("opset", &M::opset).empty(),
        field("sample_rate", &M::sample_rate).with_alias("sample_rate_hz"), field("window", &M::window),
        field("hop", &M::hop), field("stems", &M::stems).empty(), field("input_layout", &M::input_layout).empty(),
        field("output_layout", &M::output_layout).empty(), field("inputs", &M::inputs).empty(),
        field("outputs", &M::outputs).empty(), field("artifacts", &M::artifacts).empty(),
        field("entry", &M::entry).empty(), field("url", &M::url).empty(), field("sha256", &M::sha256).empty(),
        field("filesize", &M::filesize).empty());
};

QUIBEX_JSON_RECORD_CODEC(reg::RegistryEntry)
QUIBEX_JSON_RECORD_CODEC(reg::Registry)
QUIBEX_JSON_RECORD_CODEC(IODesc)
QUIBEX_JSON_RECORD_CODEC(Artifact)
QUIBEX_JSON_RECORD_CODEC(ModelManifest)

namespace stem_splitter_core::model::registry {

namespace {

// The model host is ours; the manifest there has the form read below.
constexpr std::string_view kBuiltin = R"({
  "default": "htdemucs_ort_v1",
  "models": [
    {"name": "htdemucs_ort_v1", "manifest": "https://models.quibex.app/stem-splitter/htdemucs_ort_v1/manifest.json"}
  ]
})";

// Turns the library's JsonError into an error result; an exception of another type passes through
// to the caller.
template <class T>
StemResult<T> read(std::string_view json) {
    try {
        return quibex_json::from_json<T>(json);
    } catch (const quibex_json::JsonError& e) {
        return StemError::message(e.what());
    }
}

}  // namespace

// The view refers to a string literal, so it stays valid for the whole run.
std::string_view builtin_registry_text() { return kBuiltin; }

StemResult<Registry> read_registry(std::string_view json) { return read<Registry>(json); }
StemResult<ModelManifest> read_manifest(std::string_view json) { return read<ModelManifest>(json); }

StemResult<std::string> resolve_in(const Registry& registry, const std::string& model_name) {
    // The empty name is replaced before the search, so the error text names the default model and
    // not an empty string. Names are compared exactly, and the first of two equal entries wins.
    const std::string& wanted = model_name.empty() ? registry.default_model : model_name;
    for (const auto& m : registry.models)
        if (m.name == wanted) return m.manifest;
    return StemError::registry("Model `" + wanted + "` not found in registry");
}

StemResult<std::string> resolve_manifest_url(const std::string& model_name) {
    auto r = read_registry(builtin_registry_text());
    if (!r) return std::move(r).error();
    return resolve_in(r.value(), model_name);
}

}  // namespace stem_splitter_core::model::registry
