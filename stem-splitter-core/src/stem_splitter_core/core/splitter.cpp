/*
 * Splits one song into four stem files by sliding a fixed-length window over its stereo frames.
 * Each window goes to the model both as a waveform and as a spectrogram; the model's two answers
 * are added per source, and the first hop frames of the sum are kept in song-long buffers. Those
 * buffers are written as WAV files into a private temporary folder and copied to the output
 * directory once all four exist. The engine is preloaded before its manifest is read, and its
 * session is taken anew for each window. Failures that are checked for come back as StemError
 * values, and progress events mark the stages.
 */
#include "stem_splitter_core/core/splitter.hpp"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <map>

#include "stem_splitter_core/core/audio.hpp"
#include "stem_splitter_core/core/dsp.hpp"
#include "stem_splitter_core/core/engine.hpp"
#include "stem_splitter_core/io/diag.hpp"
#include "stem_splitter_core/io/progress.hpp"
#include "stem_splitter_core/model/model_manager.hpp"

namespace stem_splitter_core::core::splitter {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kSampleRate = 44100;
// Sources a model may return: each costs a stereo buffer as long as the song.
constexpr std::int64_t kMaxSources = 8;
// The order matters: split_file uses a position here as the fallback source index and pairs it
// with the path fields of SplitOutput.
constexpr const char* kStems[4] = {"vocals", "drums", "bass", "other"};

// The buffer holds any float printed this way: the largest has 39 digits before the point, 46
// characters with the decimals.
std::string fixed6(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

// The peak of the absolute values, 0 for an empty span. A NaN sample compares false inside
// std::max, so it leaves the peak as it was.
float max_abs(std::span<const float> v) {
    float m = 0.0f;
    for (float x : v) m = std::max(m, std::abs(x));
    return m;
}

std::string dims_text(const std::vector<std::int64_t>& d) {
    std::string s = "[";
    for (std::size_t i = 0; i < d.size(); ++i) s += (i ? ", " : "") + std::to_string(d[i]);
    return s + "]";
}

// Cuts only the last extension: "a/song.v2.mp3" gives "song.v2". A leading dot does not count as
// an extension, so ".hidden" stays whole, and a path ending in a separator gives "output".
std::string base_name_of(const std::string& input) {
    fs::path p(input);
    if (!p.has_filename()) return "output";
    std::string name = p.filename().string();
    if (name == "." || name == "..") return "output";
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// A private folder in the system's temporary directory, removed with its content.
class TempFolder {
public:
    // A missing or unusable temporary directory falls back to /tmp. mkdtemp replaces the six X
    // characters in the string's own buffer, so tmpl holds the real folder name afterwards, and
    // the folder is open to its owner only.
    static StemResult<TempFolder> make() {
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (ec) base = "/tmp";
        std::string tmpl = (base / ".tmpXXXXXX").string();
        if (!mkdtemp(tmpl.data())) return StemError::message(std::string(std::strerror(errno)));
        return TempFolder(tmpl);
    }
    // The source must end with an empty path: make() moves the object into a StemResult, and a
    // moved-from object that kept its path would delete the folder while the new owner still uses
    // it.
    TempFolder(TempFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    // Removal errors are dropped through ec, since a destructor must not throw; a folder that
    // cannot be removed stays behind.
    ~TempFolder() {
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    // Private so that a path can only come from make(): the destructor deletes whatever the path
    // names, with all its content.
    explicit TempFolder(fs::path p) : path_(std::move(p)) {}
    fs::path path_;
};

// A local model file wins over the model name and the manifest override, neither of which is
// looked at in that case.
StemResult<ModelHandle> resolve(const SplitOptions& options) {
    if (options.local_model) return ModelHandle{local_model_manifest(), *options.local_model};
    return model::model_manager::ensure_model(options.model_name, options.manifest_url_override);
}

// The interleaved stereo frames of a decoded file: mono doubled, stereo as it is, more channels
// folded onto two (even channels to the left, odd to the right, averaged).
std::vector<float> stereo_frames(audio::AudioData&& a) {
    if (a.channels == 2) return std::move(a.samples);
    // A channel count of 0 is treated as mono, which keeps the division below defined. An
    // incomplete last frame is dropped by that division.
    const std::size_t ch = std::max<std::size_t>(1, a.channels);
    const std::size_t n = a.samples.size() / ch;
    std::vector<float> out(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const float* f = a.samples.data() + i * ch;
        if (ch == 1) {
            out[2 * i] = out[2 * i + 1] = f[0];
            continue;
        }
        // At least three channels reach this point, so neither count is zero. With five channels
        // the left side is (c0 + c2 + c4) / 3 and the right side is (c1 + c3) / 2.
        float l = 0.0f, r = 0.0f;
        std::size_t nl = 0, nr = 0;
        for (std::size_t c = 0; c < ch; ++c) {
            if (c % 2 == 0) l += f[c], ++nl;
            else r += f[c], ++nr;
        }
        out[2 * i] = l / static_cast<float>(nl);
        out[2 * i + 1] = r / static_cast<float>(nr);
    }
    return out;
}

}  // namespace

// The geometry must agree with what split_file accepts: it refuses any sample rate but kSampleRate
// and any window but dsp::kChunk.
ModelManifest local_model_manifest() {
    ModelManifest m;
    m.name = "htdemucs_ort_v1";
    m.backend = "onnxruntime";
    m.format = "onnx";
    m.sample_rate = kSampleRate;
    m.window = dsp::kChunk;
    // A quarter of each window is context for the next chunk.
    m.hop = dsp::kChunk / 4 * 3;
    // A name's position is the index of the model source it labels; split_file looks sources up
    // through this list.
    m.stems = {"vocals", "drums", "bass", "other"};
    return m;
}

// The system's error number is added to the text, as in "No such file or directory (os error 2)".
StemResult<std::string> copy_to(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return StemError::message(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return to.string();
}

// Runs the stages in a fixed order, each returning its error at once. The output directory is not
// touched until every window has been through the model, so a failed inference leaves nothing
// there.
StemResult<SplitOutput> split_file(const std::string& input, const SplitOptions& options) {
    using io::emit_split_progress;
    emit_split_progress(io::StageEvent{"resolve_model"});
    auto handle = resolve(options);
    if (!handle) return std::move(handle).error();

    emit_split_progress(io::StageEvent{"engine_preload"});
    // Must come before engine::manifest(), whose values steer everything below.
    if (auto p = engine::preload(handle.value()); !p) return std::move(p).error();
    const ModelManifest& manifest = engine::manifest();
    if (manifest.sample_rate != kSampleRate) return StemError::message("Currently expecting 44.1k model");

    emit_split_progress(io::StageEvent{"read_audio"});
    auto decoded = audio::read_audio(input);
    if (!decoded) return std::move(decoded).error();
    const std::vector<float> frames = stereo_frames(std::move(decoded).value());
    const std::size_t n = frames.size() / 2;
    // An empty song has to stop here: the percentage divides by n, and with no chunk run the
    // outputs would stay empty, making outputs.size() - 1 wrap around further down.
    if (n == 0) return StemError::message("Empty audio");

    const std::uint64_t window = manifest.window;
    const std::uint64_t hop = manifest.hop;
    // A hop of 0 would divide by zero and never advance the loop; a hop above the window would
    // leave frames between chunks unfilled and make the unsigned overlap below wrap.
    if (hop < 1 || hop > window) return StemError::message("Bad win/hop in manifest");
    io::debug_line("Window settings: win=" + std::to_string(window) + ", hop=" + std::to_string(hop) +
                   ", overlap=" + std::to_string(window - hop));
    // The window sizes the chunk buffers: it is checked before anything is allocated from it.
    if (window != dsp::kChunk)
        return StemError::message("Bad window length " + std::to_string(window) + " (expected " +
                                  std::to_string(dsp::kChunk) + ")");

    // Lives until the function returns, so each later return, with an error or not, also removes
    // the temporary files.
    auto temp = TempFolder::make();
    if (!temp) return std::move(temp).error();

    emit_split_progress(io::StageEvent{"infer"});
    // Rounded up, so that a partial last chunk counts: 10 frames with a hop of 4 give (10 + 3) / 4
    // = 3 chunks, starting at 0, 4 and 8.
    const std::uint64_t total = (n + hop - 1) / hop;
    std::vector<float> left(window, 0.0f), right(window, 0.0f);
    std::vector<float> wave(2 * window), spec(dsp::kBlock);  // reused by every chunk
    std::vector<std::vector<float>> outputs;  // per source, interleaved stereo frames
    std::int64_t sources = 0;
    for (std::uint64_t start = 0; start < n; start += hop) {
        // The end is capped at n so the last chunk reports exactly 100: for 10 frames and a hop of
        // 4 the values are 40, 80 and 100.
        const float percent = static_cast<float>(std::min<std::uint64_t>(start + hop, n)) / static_cast<float>(n) * 100.0f;
        emit_split_progress(io::ChunkEvent{start / hop + 1, total, percent});
        // Frames past the end of the song are filled with silence, because the model takes full
        // windows only. Both buffers are overwritten completely, so nothing of the previous chunk
        // remains.
        for (std::uint64_t i = 0; i < window; ++i) {
            const std::uint64_t f = start + i;
            left[i] = f < n ? frames[2 * f] : 0.0f;
            right[i] = f < n ? frames[2 * f + 1] : 0.0f;
        }
        // The waveform input is planar, shape [1, 2, window]: the whole left channel first, then
        // the whole right one, unlike the interleaved song.
        std::copy(left.begin(), left.end(), wave.begin());
        std::copy(right.begin(), right.end(), wave.begin() + static_cast<std::ptrdiff_t>(window));
        dsp::stft_cac_stereo_into(left, right, spec);

        // Declared outside the block below so that the finished samples outlive the session, which
        // is given up before they are copied into the song.
        std::vector<std::array<std::vector<float>, 2>> result;
        {
            auto session = engine::lock_session();
            const auto& names = session->input_names();
            // Both input names are checked before the run, so a model of another kind fails with a
            // message that names what it lacks.
            if (std::find(names.begin(), names.end(), "input") == names.end())
                return StemError::message("Model missing input 'input'");
            if (std::find(names.begin(), names.end(), "x") == names.end())
                return StemError::message("Model missing input 'x'");
            const std::int64_t w = static_cast<std::int64_t>(window);
            std::vector<engine::Input> inputs{
                {"input", {1, 2, w}, wave},
                {"x", {1, 4, static_cast<std::int64_t>(dsp::kBins), static_cast<std::int64_t>(dsp::kFrames)}, spec}};
            auto run = session->run(inputs);
            if (!run) return std::move(run).error();
            const engine::Output* freq = nullptr;
            const engine::Output* time = nullptr;
            // Outputs are found by name, so their order in the model does not matter.
            for (const auto& o : run.value()) {
                if (o.name() == "output") freq = &o;
                if (o.name() == "add_67") time = &o;
            }
            if (!freq) return StemError::message("Model did not return 'output' (freq domain)");
            if (!time) return StemError::message("Model did not return 'add_67' (time domain)");
            // The source count sizes the song-long buffers: checked before they are made.
            const auto& td = time->shape();
            // The source count is the second dimension, so a shape with fewer than two cannot be
            // indexed.
            if (td.size() < 2) return StemError::message("Unexpected time output shape: " + dims_text(td));
            const std::int64_t s = td[1];
            if (s < 1 || s > kMaxSources)
                return StemError::message("Model returned " + std::to_string(s) + " sources (1 to " +
                                          std::to_string(kMaxSources) + " are supported)");
            // The pointer arithmetic on the time data relies on this exact size: four sources need
            // 4 * 2 * window floats.
            if (time->data().size() != static_cast<std::size_t>(s) * 2 * window)
                return StemError::message("Unexpected time output shape: " + dims_text(td) + ", expected [1, " +
                                          std::to_string(s) + ", 2, " + std::to_string(window) + "]");
            // The song-long buffers are made once, from the first chunk's count. A later chunk
            // with fewer sources would be read past its end when copied.
            if (sources != 0 && s != sources)
                return StemError::message("Model changed its source count from " + std::to_string(sources) + " to " +
                                          std::to_string(s));
            io::debug_line("Model output stats: time_max=" + fixed6(max_abs(time->data())) +
                           ", freq_max=" + fixed6(max_abs(freq->data())));
            // Only a diagnostic: silent output can be legitimate, so the run continues. Both
            // branches must be below the threshold.
            if (max_abs(time->data()) < 1e-10f && max_abs(freq->data()) < 1e-10f)
                io::debug_line("WARNING: Model outputs are all zeros! This indicates a problem with the execution provider.");
            const auto& fd = freq->shape();
            // The length test comes first and guards the indexing after it. The data size is
            // checked as well, because the subspans below cut s blocks of kBlock floats from it.
            if (fd.size() < 5 || fd[0] != 1 || fd[1] != s || fd[2] != 4 ||
                fd[3] != static_cast<std::int64_t>(dsp::kBins) || fd[4] != static_cast<std::int64_t>(dsp::kFrames) ||
                freq->data().size() != static_cast<std::size_t>(s) * dsp::kBlock)
                return StemError::message("Unexpected freq output shape: " + dims_text(fd) + ", expected [1, " +
                                          std::to_string(s) + ", 4, " + std::to_string(dsp::kBins) + ", " +
                                          std::to_string(dsp::kFrames) + "]");
            std::vector<std::span<const float>> blocks;
            for (std::int64_t k = 0; k < s; ++k) blocks.push_back(freq->data().subspan(k * dsp::kBlock, dsp::kBlock));
            auto spectral = dsp::istft_cac_stereo_parallel(blocks, dsp::kBins, dsp::kFrames);
            result.resize(static_cast<std::size_t>(s));
            for (std::int64_t k = 0; k < s; ++k) {
                // These are references into spectral: the time branch is added in place and the
                // buffers are then moved out without a copy.
                auto& [sl, sr] = spectral[static_cast<std::size_t>(k)];
                io::debug_line("iSTFT result [source " + std::to_string(k) + "]: left_max=" + fixed6(max_abs(sl)) +
                               ", right_max=" + fixed6(max_abs(sr)));
                // The channels lie one after the other for each source: source 1 has its left
                // channel at 2 * window and its right one at 3 * window.
                const float* tl = time->data().data() + (2 * k) * window;
                const float* tr = time->data().data() + (2 * k + 1) * window;
                for (std::uint64_t i = 0; i < window; ++i) {
                    sl[i] += tl[i];
                    sr[i] += tr[i];
                }
                result[static_cast<std::size_t>(k)] = {std::move(sl), std::move(sr)};
            }
            sources = s;
        }
        // Happens on the first chunk only, the earliest moment at which the source count is known.
        if (outputs.empty()) outputs.assign(static_cast<std::size_t>(sources), std::vector<float>(2 * n, 0.0f));
        // Only the first hop frames are kept, since the next chunk starts there and supplies the
        // rest; overlapping parts are not blended. The last chunk stops at the song's end: with 10
        // frames, a hop of 4 and start 8, two frames are copied.
        const std::uint64_t count = std::min<std::uint64_t>({hop, window, n - start});
        for (std::size_t k = 0; k < outputs.size(); ++k) {
            float* dst = outputs[k].data() + 2 * start;
            for (std::uint64_t i = 0; i < count; ++i) {
                dst[2 * i] = result[k][0][i];
                dst[2 * i + 1] = result[k][1][i];
            }
        }
    }

    // Maps a lower-case stem name to its source index, so that a manifest's "Vocals" still matches
    // kStems.
    std::map<std::string, std::size_t> index;
    std::vector<std::string> names = manifest.stems;
    if (names.empty()) names = {"vocals", "drums", "bass", "other"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string lower = names[i];
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        index[lower] = i;  // a later duplicate wins
    }

    std::error_code ec;
    // A directory that already exists is not an error, and missing parents are created too.
    fs::create_directories(options.output_dir, ec);
    if (ec) return StemError::message(ec.message() + " (os error " + std::to_string(ec.value()) + ")");

    emit_split_progress(io::StageEvent{"write_stems"});
    for (std::size_t k = 0; k < outputs.size(); ++k)
        io::debug_line("Accumulator [stem " + std::to_string(k) + "]: max_value=" + fixed6(max_abs(outputs[k])) +
                       ", samples=" + std::to_string(n));
    for (std::size_t d = 0; d < 4; ++d) {
        auto it = index.find(kStems[d]);
        // A stem the manifest does not name falls back to its position in kStems, capped at the
        // last source: with two sources, an unnamed "other" (position 3) takes source 1.
        std::size_t src = it != index.end() ? it->second : std::min(d, outputs.size() - 1);
        // A manifest naming more stems than the model returns cannot pick a source it lacks.
        if (src >= outputs.size())
            return StemError::message("Stem '" + std::string(kStems[d]) + "' is source " + std::to_string(src) +
                                      " but the model returned " + std::to_string(outputs.size()));
        emit_split_progress(io::WritingEvent{kStems[d], n, n, 100.0f});
        // All four files are encoded into the temporary folder first, so an encoding failure
        // leaves no stem in the output directory.
        auto w = audio::write_audio(temp.value().path() / (std::string(kStems[d]) + ".wav"),
                                    std::span<const float>(outputs[src]), manifest.sample_rate, 2);
        if (!w) return std::move(w).error();
    }

    emit_split_progress(io::StageEvent{"finalize"});
    const std::string base = base_name_of(input);
    SplitOutput out;
    // Same order as kStems, so one index picks both the stem name and the field that receives its
    // path.
    std::string* dest[4] = {&out.vocals_path, &out.drums_path, &out.bass_path, &out.other_path};
    for (std::size_t d = 0; d < 4; ++d) {
        // The suffix is appended as text, so dots in the base survive: "song.v2" becomes
        // "song.v2_vocals.wav".
        const std::string target = (fs::path(options.output_dir) / base).string() + "_" + kStems[d] + ".wav";
        // Copied and not renamed, as the temporary directory may be on another file system. If a
        // copy fails, the stems copied before it stay in the output directory.
        auto c = copy_to(temp.value().path() / (std::string(kStems[d]) + ".wav"), target);
        if (!c) return std::move(c).error();
        *dest[d] = std::move(c).value();
    }
    emit_split_progress(io::FinishedEvent{});
    return out;
}

}  // namespace stem_splitter_core::core::splitter
