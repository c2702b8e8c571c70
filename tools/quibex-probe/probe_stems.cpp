// Stem separation from the command line, on a model file on disk (no download): the job as the
// program runs it, with its progress texts on standard output and its diagnostic lines on
// standard error.

#include <cstdio>
#include <string>

#include "probe.hpp"
#include "quibex_json/codec.hpp"
#include "quibex_core/vocal_removal/split_job.hpp"
#include "stem_splitter_core/io/progress.hpp"

namespace {

using namespace quibex_core;

// Looks the value up in the codec's enum table, so the names printed are the ones used in JSON.
// The text goes to printf as a C string, so table entries must be null-terminated.
const char* kind_name(vocal_removal::StemType t) {
    for (const auto& e : quibex_json::EnumDesc<vocal_removal::StemType>::texts)
        if (e.value == t) return e.text.data();
    return "?";
}

int split_command(const quibex_probe::Args& args) {
    if (args.size() < 2 || args[0] != "split") return -1;
    std::string input, model, out;
    int stems = 4;
    // Starts at 2 because args[1] is the audio file; what follows is read as pairs of option and
    // value.
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (i + 1 >= args.size()) return -1;
        const std::string& v = args[++i];
        if (a == "--model") model = v;
        else if (a == "--out") out = v;
        else if (a == "--stems") {
            // Compares the text itself, so "04" is refused and stoi below only ever sees a valid
            // digit.
            if (v != "1" && v != "2" && v != "4") {
                std::fprintf(stderr, "quibex-probe: --stems takes 1, 2 or 4\n");
                return 2;
            }
            stems = std::stoi(v);
        } else return -1;
    }
    input = args[1];
    if (model.empty() || out.empty()) return -1;
    // Set before the job starts so that its early progress is not missed. Flushing after each line
    // lets a program reading through a pipe follow along instead of getting everything at the end.
    stem_splitter_core::io::set_split_progress_callback([](const stem_splitter_core::io::SplitProgress& e) {
        std::printf("%s\n", stem_splitter_core::io::progress_text(e).c_str());
        std::fflush(stdout);
    });
    auto r = vocal_removal::split_audio_file(input, out, vocal_removal::normalize_stemsplitter_model(""),
                                             static_cast<std::uint8_t>(stems), model);
    if (!r) {
        std::fprintf(stderr, "quibex-probe: %s\n", r.error().c_str());
        return 1;
    }
    // Reached only on success, so the tab-separated result lines come after the progress texts
    // printed during the job.
    for (const auto& [path, kind] : r.value()) std::printf("%s\t%s\n", kind_name(kind), path.c_str());
    return 0;
}

QUIBEX_PROBE_COMMAND("stems", "stems split <audio file> --model <file.onnx> --out <data folder> [--stems 1|2|4]",
                     split_command);

}  // namespace
