#include "quibex_core/import_conversion.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>

#include "quibex_core/audio_conversion/wav_file.hpp"
#include "quibex_core/json/writer.hpp"
#include "quibex_core/media_scan/media_scan.hpp"
#include "quibex_core/playback/decoder.hpp"
#include "quibex_core/recorder/paths.hpp"
#include "quibex_core/state/diagnostics.hpp"

namespace quibex_core::import_conversion {

namespace fs = std::filesystem;
using R = audio_backend::Result<std::string>;

namespace {

// A system refusal reads like the conversion's other file errors, with its number.
std::string bext_error_text(const audio_conversion::IoError& e) {
    if (e.kind == audio_conversion::IoError::Kind::Os) {
        return media_scan::io_error_text(std::error_code(e.os_error, std::system_category()));
    }
    return e.message;
}

// Two jobs that would make the same file take turns: the second one then finds the first
// one's finished file and takes it, instead of both writing the same temporary file.
class FinalPathClaims {
public:
    void claim(const fs::path& p) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return !busy_.count(p); });
        busy_.insert(p);
    }
    void release(const fs::path& p) {
        {
            std::lock_guard lock(m_);
            busy_.erase(p);
        }
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::set<fs::path> busy_;
};

FinalPathClaims& claims() {
    static FinalPathClaims c;
    return c;
}

struct Claim {
    fs::path path;
    explicit Claim(fs::path p) : path(std::move(p)) { claims().claim(path); }
    ~Claim() { claims().release(path); }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
};

}  // namespace

std::string conversion_stem(const fs::path& source) {
    const fs::path name = source.filename();
    if (name.empty() || name == "." || name == ".." || !json::is_valid_utf8(name.native())) return "clip";
    const std::string& n = name.native();
    const auto dot = n.rfind('.');
    if (dot == std::string::npos || dot == 0) return n;
    return n.substr(0, dot);
}

audio_backend::Result<std::string> convert_import(const std::string& source, const std::string& data_dir,
                                                  const std::string& project_name,
                                                  std::atomic<std::uint8_t>& progress) {
    progress.store(10);
    {
        const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return R::failure("Cannot decode audio file: Failed to open audio file: " + state::debug_quote(source));
        ::close(fd);
    }
    auto decoded = playback::decode_file(source);
    if (!decoded) return R::failure("Cannot decode audio file: " + decoded.error());
    const playback::DecodedAudio audio = decoded.take();
    // A file without one decodable packet has neither a rate nor channels to write.
    if (audio.channels == 0 || audio.sample_rate == 0) {
        return R::failure("Cannot decode audio file: no audio could be decoded");
    }
    progress.store(40);

    const std::string stem = conversion_stem(source);
    fs::path folder = fs::path(data_dir) / "converted_audio";
    if (!project_name.empty()) folder /= recorder::project_folder_name(project_name);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return R::failure("Cannot create conversion output dir: " + media_scan::io_error_text(ec));

    const fs::path final_path = folder / (stem + ".wav");
    const Claim claim(final_path);
    if (fs::exists(final_path, ec)) {
        progress.store(100);
        return final_path.native();
    }
    progress.store(50);
    const fs::path temp = folder / (".tmp_" + stem + ".wav");
    if (auto err = audio_conversion::write_plain_wav(temp, audio)) return R::failure(*err);
    progress.store(80);
    if (auto err = audio_conversion::insert_bext_chunk(temp, final_path)) {
        // A partly written final file would be taken as finished by the next import of the
        // same name.
        fs::remove(final_path, ec);
        return R::failure("Failed to write BWAV bext chunk: " + bext_error_text(*err));
    }
    fs::remove(temp, ec);
    progress.store(100);
    return final_path.native();
}

}  // namespace quibex_core::import_conversion
