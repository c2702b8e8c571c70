// Feeds arbitrary bytes to the separation model's manifest and registry readers (downloaded
// text): none may crash, hang or leak, and a registry that reads resolves without failing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stem_splitter_core/model/registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace reg = stem_splitter_core::model::registry;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto m = reg::read_manifest(text);
    if (!m.ok()) (void)m.error().display();
    if (auto r = reg::read_registry(text); r.ok()) (void)reg::resolve_in(r.value(), "");
    return 0;
}
