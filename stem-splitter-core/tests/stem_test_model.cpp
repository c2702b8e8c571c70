// Test-only helper (never installed): writes the tiny separation model and a manifest naming
// it, so that a test of the whole program can serve both on the loopback address and point
// the program at the manifest.
//
//   stem_test_model <folder> <base-url>
//
// writes <folder>/model.onnx (every one of the four stems is a quarter of the input) and
// <folder>/manifest.json, whose artifact URL is <base-url>model.onnx, and prints the
// manifest's path.
#include <cstdio>
#include <fstream>
#include <string>

#include "quibex_json/writer.hpp"
#include "stem_splitter_core/core/splitter.hpp"
#include "stem_splitter_core/io/crypto.hpp"
#include "tiny_models.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: stem_test_model <folder> <base-url>\n");
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path dir = argv[1];
    const std::string base = argv[2];
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path model = dir / "model.onnx";
    tiny_models::write_separation_model(model, {0.25f, 0.25f, 0.25f, 0.25f}, {0.0f, 0.0f, 0.0f, 0.0f});
    auto digest = stem_splitter_core::io::crypto::sha256_file(model);
    if (!digest) {
        std::fprintf(stderr, "stem_test_model: %s\n", digest.error().display().c_str());
        return 1;
    }
    const auto m = stem_splitter_core::core::splitter::local_model_manifest();
    quibex_json::Writer w(quibex_json::Layout::Pretty);
    w.begin_object();
    w.key("name");
    w.string(m.name);
    w.key("sample_rate");
    w.u64(m.sample_rate);
    w.key("window");
    w.u64(m.window);
    w.key("hop");
    w.u64(m.hop);
    w.key("stems");
    w.begin_array();
    for (const auto& s : m.stems) w.string(s);
    w.end_array();
    w.key("artifacts");
    w.begin_array();
    w.begin_object();
    w.key("file");
    w.string("model.onnx");
    w.key("sha256");
    w.string(digest.value());
    w.key("url");
    w.string(base + "model.onnx");
    w.key("size_bytes");
    w.u64(fs::file_size(model));
    w.end_object();
    w.end_array();
    w.end_object();
    const fs::path manifest = dir / "manifest.json";
    std::ofstream(manifest) << w.take() << "\n";
    std::printf("%s\n", manifest.c_str());
    return 0;
}
