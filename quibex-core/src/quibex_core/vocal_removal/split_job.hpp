#pragma once

// The application's side of one stem separation: the clip's file checked, brought to 44.1 kHz
// when needed, split by the separation library into a folder under the data folder, renamed,
// mixed into an instrumental when asked, and handed back as files with their stem kinds.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quibex_core/vocal_removal/stem_metadata.hpp"
#include "stem_splitter_core/core/splitter.hpp"

namespace quibex_core::vocal_removal {

// A value or the error text a failed job reports.
template <class T>
class [[nodiscard]] JobResult {
public:
    JobResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    static JobResult failure(std::string text) { return JobResult(std::in_place_index<1>, std::move(text)); }

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const { return std::get<0>(v_); }
    T& value() { return std::get<0>(v_); }
    const std::string& error() const { return std::get<1>(v_); }

private:
    template <class... A>
    explicit JobResult(A&&... a) : v_(std::forward<A>(a)...) {}
    std::variant<T, std::string> v_;
};

inline constexpr const char* kSeparationModel = "htdemucs_ort_v1";
// Longest source accepted: bounds the memory of the whole job.
inline constexpr double kMaxSplitSeconds = 900.0;

// The one model the separation library knows, whatever name the project holds.
std::string normalize_stemsplitter_model(const std::string& name);

// The file name without its last extension ("output" when there is no valid file name).
std::string stem_base_name(const std::filesystem::path& source);

// Deletes the temporary 44.1 kHz copy on every way out of a job.
class TempFileGuard {
public:
    explicit TempFileGuard(std::filesystem::path p) : path_(std::move(p)) {}
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    ~TempFileGuard();

private:
    std::filesystem::path path_;
};

// The source itself when it is at 44100 Hz, else a temporary 16-bit WAV converted to 44100 Hz
// ("quibex_stem_44100_<pid>.wav" in the temporary folder), which the caller deletes.
JobResult<std::string> ensure_44100_wav(const std::string& source);

// The drums, bass and other stems summed and clipped, written as <base>_instrumental.wav beside
// the drums file.
JobResult<std::string> mix_accompaniment(const stem_splitter_core::core::splitter::SplitOutput& stems,
                                         const std::string& base_name);

// Moves a stem file to <its folder>/<base>_<stem>.wav, replacing a file of that name.
JobResult<std::string> rename_stem_file(const std::string& path, const std::string& base_name,
                                        const std::string& stem_name);

using StemFiles = std::vector<std::pair<std::string, StemType>>;

// One separation (blocking; runs on a worker thread). stems_choice 1 gives the instrumental,
// 2 vocals and instrumental, anything else the four stems. `local_model` runs a model file on
// disk instead of resolving the named model; `manifest_url_override` resolves the model from
// that manifest instead of the built-in registry's.
JobResult<StemFiles> split_audio_file(const std::string& source, const std::string& data_folder,
                                      const std::string& model_name, std::uint8_t stems_choice,
                                      const std::optional<std::filesystem::path>& local_model = std::nullopt,
                                      const std::optional<std::string>& manifest_url_override = std::nullopt);

}  // namespace quibex_core::vocal_removal
