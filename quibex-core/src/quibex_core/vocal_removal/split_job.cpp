/*
 * Turns one audio file into separate stem WAV files in a folder under the given data folder. A job
 * measures the source and refuses it if too long, brings it to 44100 Hz, runs the splitter into a
 * staging folder, mixes an instrumental when one is asked for, and finally renames the results
 * into place. Failures travel back as JobResult texts. Guard objects delete the temporary copy and
 * the staging folder on whichever path the job returns, so the order in which they are declared
 * matters.
 */
#include "quibex_core/vocal_removal/split_job.hpp"

#include <soxr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <system_error>

#include "quibex_core/in_flight.hpp"
#include "stem_splitter_core/core/audio.hpp"

namespace quibex_core::vocal_removal {

namespace fs = std::filesystem;
namespace audio = stem_splitter_core::core::audio;
namespace splitter = stem_splitter_core::core::splitter;

namespace {

// The text is joined first and handed over in a single fwrite, so the stream's lock keeps a line
// whole when several threads log.
void line(const std::string& text) {
    std::string s = "[quibex-core] StemSplitter: " + text + "\n";
    std::fwrite(s.data(), 1, s.size(), stderr);
}

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// The lead byte gives the sequence length, and the bytes after it must look like 10xxxxxx. For
// example, C3 A9 passes as one two-byte character, while a lone A9 gets length 0 and fails.
bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // Testing the length against the end here keeps the loop below from reading past the
        // string when a sequence is cut short.
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        // C0 and C1 could only start an overlong form of an ASCII character, which UTF-8 forbids.
        if (len == 2 && c < 0xC2) return false;
        i += len;
    }
    return true;
}

std::string sys_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace

// The argument is ignored: whatever name is asked for, the answer is the one separation model.
std::string normalize_stemsplitter_model(const std::string&) { return kSeparationModel; }

// Drops only the last extension: "take.2.wav" gives "take.2", and ".wav" stays whole because its
// dot comes first. A path without a file name, or a name that is not valid UTF-8, gives "output".
std::string stem_base_name(const fs::path& source) {
    if (!source.has_filename()) return "output";
    std::string name = source.filename().string();
    if (!valid_utf8(name)) return "output";
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// The error_code overload keeps a failed removal from throwing out of the destructor; a file
// already gone is no error.
TempFileGuard::~TempFileGuard() {
    std::error_code ec;
    fs::remove(path_, ec);
}

// Returns `source` itself when it is already at 44100 Hz, else the path of a new temporary WAV
// that the caller must delete. The caller tells the two apart by comparing the result with
// `source`.
JobResult<std::string> ensure_44100_wav(const std::string& source) {
    using R = JobResult<std::string>;
    auto decoded = audio::read_audio(source);
    if (!decoded) return R::failure("Cannot read audio file: " + decoded.error().display());
    const auto& a = decoded.value();
    if (a.sample_rate == 44100) return source;
    // Counting at least one channel keeps the division below defined. Samples are interleaved, so
    // a frame is one sample per channel.
    const std::size_t ch = std::max<std::size_t>(1, a.channels);
    const std::size_t frames = a.samples.size() / ch;
    // Must come before the ratio, which divides by the rate.
    if (a.sample_rate == 0) return R::failure("Resampler error: the source has no sample rate");

    const double ratio = 44100.0 / static_cast<double>(a.sample_rate);
    // The buffer is sized by rounding up and the result is cut to the nearest frame: 500 frames at
    // 48000 Hz make 459.375, so there is room for 460 and 459 are kept.
    const std::size_t expected = static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * ratio));
    const std::size_t length = std::min<std::size_t>(
        expected, static_cast<std::size_t>(std::llround(static_cast<double>(frames) * ratio)));
    // Band-limited conversion in one pass over the whole clip; soxr removes its own delay, so
    // output frame k belongs to time k / 44100 of the input.
    std::vector<float> out(std::max<std::size_t>(expected, 1) * ch, 0.0f);
    std::size_t idone = 0, odone = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t err = soxr_oneshot(static_cast<double>(a.sample_rate), 44100.0, static_cast<unsigned>(ch),
                                    a.samples.data(), frames, &idone, out.data(), expected, &odone, &io, &q, nullptr);
    if (err) return R::failure(std::string("Resampling failed: ") + err);
    // Frames the converter did not produce (a clip shorter than its filter) stay silent.
    out.resize(length * ch);

    fs::path temp = fs::temp_directory_path() / ("quibex_stem_44100_" + std::to_string(::getpid()) + ".wav");
    auto w = audio::write_audio(temp, out, 44100, static_cast<std::uint16_t>(ch));
    if (!w) return R::failure("Failed to write temp WAV: " + w.error().display());
    return temp.string();
}

// Adds the three non-vocal stems sample by sample and writes the sum beside the drums file, with
// the drums' rate and channel count. The three inputs are left in place for the caller to remove.
JobResult<std::string> mix_accompaniment(const splitter::SplitOutput& stems, const std::string& base_name) {
    using R = JobResult<std::string>;
    auto drums = audio::read_audio(stems.drums_path);
    if (!drums) return R::failure("Cannot read drums stem: " + drums.error().display());
    auto bass = audio::read_audio(stems.bass_path);
    if (!bass) return R::failure("Cannot read bass stem: " + bass.error().display());
    auto other = audio::read_audio(stems.other_path);
    if (!other) return R::failure("Cannot read other stem: " + other.error().display());
    const auto& d = drums.value().samples;
    const auto& b = bass.value().samples;
    const auto& o = other.value().samples;
    if (d.size() != b.size() || d.size() != o.size())
        return R::failure("Stem lengths mismatch \u2014 cannot mix accompaniment");
    std::vector<float> mix(d.size());
    // The sum can leave the valid range, so it is clamped: 0.6 + 0.5 + 0.2 gives 1.0, not 1.3.
    for (std::size_t i = 0; i < d.size(); ++i) mix[i] = std::clamp((d[i] + b[i]) + o[i], -1.0f, 1.0f);
    fs::path folder = fs::path(stems.drums_path).parent_path();
    if (folder.empty()) folder = ".";
    fs::path out = folder / (base_name + "_instrumental.wav");
    auto w = audio::write_audio(out, mix, drums.value().sample_rate, drums.value().channels);
    if (!w) return R::failure("Failed to write accompaniment: " + w.error().display());
    return out.string();
}

// Renames within the file's own folder, so base "take" and stem "vocals" give "take_vocals.wav". A
// file that already has that name is left alone and counts as success.
JobResult<std::string> rename_stem_file(const std::string& path, const std::string& base_name,
                                        const std::string& stem_name) {
    using R = JobResult<std::string>;
    fs::path folder = fs::path(path).parent_path();
    if (folder.empty()) folder = ".";
    fs::path target = folder / (base_name + "_" + stem_name + ".wav");
    if (target == fs::path(path) || target.string() == path) return target.string();
    std::error_code ec;
    fs::rename(path, target, ec);
    if (ec) return R::failure("Failed to rename stem file: " + sys_text(ec));
    return target.string();
}

JobResult<StemFiles> split_audio_file(const std::string& source, const std::string& data_folder,
                                      const std::string& model_name, std::uint8_t stems_choice,
                                      const std::optional<fs::path>& local_model,
                                      const std::optional<std::string>& manifest_url_override) {
    using R = JobResult<StemFiles>;
    line("reading audio metadata\u2026");
    // The length is learned without decoding a long file whole: a stated length beyond the
    // limit refuses at once, and counting stops just past it.
    auto length = audio::measure_audio(source, kMaxSplitSeconds);
    if (!length) return R::failure("Cannot read audio file: " + length.error().display());
    const double seconds = length.value().seconds;
    line("file is " + fixed(seconds, 1) + "s @ " + std::to_string(length.value().sample_rate) + " Hz");
    if (seconds > kMaxSplitSeconds)
        return R::failure("Audio file is too long (" + fixed(seconds / 60.0, 1) +
                          " min). Maximum supported length is " + fixed(kMaxSplitSeconds / 60.0, 0) +
                          " minutes to avoid running out of memory.");

    const std::string base = stem_base_name(source);
    // The choice is part of the folder name, as in "take_2stem", so splits of one song with
    // different choices don't overwrite each other.
    const fs::path out_dir =
        fs::path(data_folder) / "separated_stems" / (base + "_" + std::to_string(stems_choice) + "stem");
    std::error_code ec;
    fs::create_directories(out_dir, ec);
    if (ec) return R::failure("Cannot create the stems folder " + out_dir.string() + ": " + sys_text(ec));
    // The stems are work in flight while they are written: clean-up leaves the folder alone.
    const in_flight::Hold hold(out_dir);
    // They are made in a hidden folder of their own and moved over the stems of an earlier split
    // of the same file only once all of them are whole: a split that fails (a full disk) leaves
    // the stems that slots may play as they were.
    std::string staging_template = (out_dir / ".split-XXXXXX").string();
    if (!::mkdtemp(staging_template.data()))
        return R::failure("Cannot create the stems folder " + out_dir.string() + ": " +
                          sys_text(std::error_code(errno, std::system_category())));
    // mkdtemp filled in the X's within the string itself, so the path is taken only now. Lying
    // inside the output folder, staging shares its file system and the final move can be a plain
    // rename.
    const fs::path staging = staging_template;
    // Declared after `hold`, so it is destroyed first: the staging folder is removed while the
    // output folder is still held.
    struct StagingGuard {
        fs::path path;
        ~StagingGuard() {
            std::error_code e;
            fs::remove_all(path, e);
        }
    } staging_guard{staging};

    auto prepared = ensure_44100_wav(source);
    if (!prepared) return R::failure(prepared.error());
    std::optional<TempFileGuard> guard;
    // Only a converted copy gets a guard; guarding the path unconditionally would delete the
    // user's source file. The guard lasts until the function returns, well past the split that
    // reads the copy.
    const bool temp_used = prepared.value() != source;
    if (temp_used) guard.emplace(prepared.value());

    line("starting ONNX split\u2026");
    splitter::SplitOptions opts;
    opts.output_dir = staging.string();
    opts.model_name = model_name;
    opts.local_model = local_model;
    opts.manifest_url_override = manifest_url_override;
    auto split = splitter::split_file(prepared.value(), opts);
    if (!split) return R::failure(split.error().display());
    line("split complete, processing outputs\u2026");
    splitter::SplitOutput paths = split.value();

    if (temp_used) {
        // The library names its files after its input, here the temporary copy.
        std::pair<std::string*, const char*> stems[] = {
            {&paths.vocals_path, "vocals"}, {&paths.drums_path, "drums"}, {&paths.bass_path, "bass"},
            {&paths.other_path, "other"}};
        for (auto& [p, name] : stems) {
            if (p->empty()) continue;
            auto renamed = rename_stem_file(*p, base, name);
            // A failed rename doesn't fail the job. The paths not yet updated still point at the
            // files under the library's names, and the later steps use them as they are.
            if (!renamed) {
                line("warning \u2013 failed to rename outputs: " + renamed.error());
                break;
            }
            *p = renamed.value();
        }
    }

    StemFiles files;
    auto remove = [](const std::string& p) {
        std::error_code e;
        fs::remove(p, e);
    };
    // Choice 1 delivers the instrumental alone and 2 adds the vocals. Any other value delivers the
    // separate stems, leaving out those with an empty path.
    if (stems_choice == 1 || stems_choice == 2) {
        // Mixing reads the drums, bass and other files, so they can be removed only afterwards.
        auto mix = mix_accompaniment(paths, base);
        if (!mix) return R::failure("Split succeeded but mixing accompaniment failed: " + mix.error());
        remove(paths.drums_path);
        remove(paths.bass_path);
        remove(paths.other_path);
        if (stems_choice == 1) {
            remove(paths.vocals_path);
        } else if (!paths.vocals_path.empty()) {
            files.emplace_back(paths.vocals_path, StemType::Vocals);
        }
        files.emplace_back(mix.value(), StemType::NoVocals);
    } else {
        if (!paths.vocals_path.empty()) files.emplace_back(paths.vocals_path, StemType::Vocals);
        if (!paths.drums_path.empty()) files.emplace_back(paths.drums_path, StemType::Drums);
        if (!paths.bass_path.empty()) files.emplace_back(paths.bass_path, StemType::Bass);
        if (!paths.other_path.empty()) files.emplace_back(paths.other_path, StemType::Other);
    }
    // Reached only once every wanted file is written. `path` refers into `files`, so the returned
    // list names the final places and not the staging folder, which is deleted on return. A stem
    // of the same name from an earlier split is replaced by the rename.
    for (auto& [path, type] : files) {
        const fs::path target = out_dir / fs::path(path).filename();
        fs::rename(path, target, ec);
        if (ec) return R::failure("Failed to move stem file into place: " + sys_text(ec));
        path = target.string();
    }
    line("produced " + std::to_string(files.size()) + " stem(s)");
    return files;
}

}  // namespace quibex_core::vocal_removal
