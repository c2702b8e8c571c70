#include "quibex_core/import_conversion.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "quibex_core/audio_conversion/wav_file.hpp"
#include "quibex_core/in_flight.hpp"
#include "quibex_json/writer.hpp"
#include "quibex_core/media_scan/media_scan.hpp"
#include "quibex_core/playback/decoder.hpp"
#include "quibex_core/recorder/paths.hpp"
#include "quibex_core/regular_file.hpp"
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


// Removes a file when the job leaves, whichever way it leaves.
class Removal {
public:
    explicit Removal(fs::path p) : path_(std::move(p)) {}
    ~Removal() {
        std::error_code ec;
        fs::remove(path_, ec);
    }
    Removal(const Removal&) = delete;
    Removal& operator=(const Removal&) = delete;

private:
    fs::path path_;
};

// Decodes every sample into a plain 16-bit WAV file (the rules of write_plain_wav, with its
// error texts), one decoded block at a time.
std::optional<std::string> stream_to_wav(playback::Decoder& decoder, const fs::path& destination,
                                         std::atomic<std::uint64_t>* activity) {
    auto created = audio_conversion::Pcm16WavWriter::create(destination, decoder.channels(), decoder.sample_rate());
    if (!created) return "Cannot create WAV writer: " + created.error();
    audio_conversion::Pcm16WavWriter writer = created.take();
    // The 32-bit RIFF sizes must describe the whole file.
    constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFull - 80;
    std::uint64_t data_bytes = 0;
    std::vector<std::int16_t> pcm;
    for (auto block = decoder.read_block(); !block.empty(); block = decoder.read_block()) {
        data_bytes += std::uint64_t{block.size()} * 2;
        if (data_bytes > kMaxDataBytes) return "WAV write error: the audio is too long for a WAV file";
        pcm.resize(block.size());
        for (std::size_t i = 0; i < block.size(); ++i) pcm[i] = audio_conversion::float_to_pcm16(block[i]);
        if (auto e = writer.write(pcm)) return "WAV write error: " + *e;
        if (activity) activity->fetch_add(1, std::memory_order_relaxed);
    }
    if (auto e = writer.finalize()) return "WAV finalize error: " + *e;
    return std::nullopt;
}

// Where a RIFF/WAVE file keeps its format and data chunks (header included).
struct WavLayout {
    std::uint64_t fmt_at = 0, fmt_len = 0, data_at = 0, data_len = 0;
};

bool read_exact(int fd, std::uint8_t* out, std::size_t n, std::uint64_t at) {
    while (n > 0) {
        const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        n -= static_cast<std::size_t>(got);
        at += static_cast<std::uint64_t>(got);
    }
    return true;
}

std::optional<WavLayout> wav_layout(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint8_t head[12];
    if (size < 12 || !read_exact(fd, head, 12, 0) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return std::nullopt;
    WavLayout out;
    bool fmt = false, data = false;
    for (std::uint64_t p = 12; p + 8 <= size;) {
        std::uint8_t h[8];
        if (!read_exact(fd, h, 8, p)) return std::nullopt;
        const std::uint64_t body = std::uint64_t{h[4]} | std::uint64_t{h[5]} << 8 | std::uint64_t{h[6]} << 16 |
                                   std::uint64_t{h[7]} << 24;
        const std::uint64_t extent = 8 + body + body % 2;
        if (std::memcmp(h, "fmt ", 4) == 0) out.fmt_at = p, out.fmt_len = 8 + body, fmt = true;
        if (std::memcmp(h, "data", 4) == 0) out.data_at = p, out.data_len = 8 + body, data = true;
        p += extent;
    }
    if (!fmt || !data || out.fmt_at + out.fmt_len > size || out.data_at + out.data_len > size) return std::nullopt;
    return out;
}

bool same_bytes(int a, std::uint64_t a_at, int b, std::uint64_t b_at, std::uint64_t n,
                std::atomic<std::uint64_t>* activity) {
    std::vector<std::uint8_t> x(64 * 1024), y(64 * 1024);
    while (n > 0) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, x.size()));
        if (!read_exact(a, x.data(), take, a_at) || !read_exact(b, y.data(), take, b_at) ||
            std::memcmp(x.data(), y.data(), take) != 0)
            return false;
        a_at += take, b_at += take, n -= take;
        if (activity) activity->fetch_add(1, std::memory_order_relaxed);
    }
    return true;
}

// Whether an existing file holds the same audio as the freshly written plain WAV: the same
// format chunk and the same samples, whatever else it carries (its bext chunk).
bool holds_same_audio(const fs::path& existing, const fs::path& fresh, std::atomic<std::uint64_t>* activity) {
    const int a = ::open(existing.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (a < 0) return false;
    const auto fresh_file = regular_file::open(fresh, regular_file::Mode::Read);
    bool same = false;
    if (fresh_file) {
        const int b = fresh_file.fd.get();
        const auto x = wav_layout(a), y = wav_layout(b);
        same = x && y && x->fmt_len == y->fmt_len && x->data_len == y->data_len &&
               same_bytes(a, x->fmt_at, b, y->fmt_at, x->fmt_len, activity) &&
               same_bytes(a, x->data_at, b, y->data_at, x->data_len, activity);
    }
    ::close(a);
    return same;
}

struct Destination {
    fs::path path;
    bool existing = false;  // a file already holding this audio
};

// The stem's own name first, then the stem with -2, -3, ... (the media library's counter form).
audio_backend::Result<Destination> choose_destination(const fs::path& folder, const std::string& stem,
                                                      const fs::path& fresh, std::atomic<std::uint64_t>* activity) {
    constexpr int kMaxCounter = 10000;
    for (int n = 1; n <= kMaxCounter; ++n) {
        const fs::path candidate = folder / (n == 1 ? stem + ".wav" : stem + "-" + std::to_string(n) + ".wav");
        std::error_code ec;
        const auto status = fs::symlink_status(candidate, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            return audio_backend::Result<Destination>::failure("Cannot check conversion output: " +
                                                               media_scan::io_error_text(ec));
        if (!fs::exists(status)) return Destination{candidate, false};
        if (fs::is_regular_file(status) && holds_same_audio(candidate, fresh, activity)) return Destination{candidate, true};
    }
    return audio_backend::Result<Destination>::failure("Cannot check conversion output: too many converted files named " +
                                                       state::debug_quote(stem));
}

}  // namespace

std::string conversion_stem(const fs::path& source) {
    const fs::path name = source.filename();
    if (name.empty() || name == "." || name == ".." || !quibex_json::is_valid_utf8(name.native())) return "clip";
    const std::string& n = name.native();
    const auto dot = n.rfind('.');
    if (dot == std::string::npos || dot == 0) return n;
    return n.substr(0, dot);
}

audio_backend::Result<std::string> convert_import(const std::string& source, const std::string& data_dir,
                                                  const std::string& project_name,
                                                  std::atomic<std::uint8_t>& progress,
                                                  std::atomic<std::uint64_t>* activity) {
    progress.store(10);
    {
        // Never waits on the open: a FIFO or device named as the source is refused at once.
        const auto opened = regular_file::open(source, regular_file::Mode::Read);
        if (!opened && !opened.os_error)
            return R::failure("Cannot decode audio file: " + opened.error + ": " + state::debug_quote(source));
        if (!opened) return R::failure("Cannot decode audio file: Failed to open audio file: " + state::debug_quote(source));
    }
    auto opened = playback::Decoder::open_file(source);
    if (!opened) return R::failure("Cannot decode audio file: " + opened.error());
    playback::Decoder& decoder = *opened.value();
    // A file without one decodable packet has neither a rate nor channels to write.
    if (decoder.channels() == 0 || decoder.sample_rate() == 0) {
        return R::failure("Cannot decode audio file: no audio could be decoded");
    }

    const std::string stem = conversion_stem(source);
    fs::path folder = fs::path(data_dir) / "converted_audio";
    if (!project_name.empty()) folder /= recorder::project_folder_name(project_name);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return R::failure("Cannot create conversion output dir: " + media_scan::io_error_text(ec));
    // Its files are work in flight while they are written.
    const in_flight::Hold hold(folder);

    // The source is decoded straight into the temporary file, a block at a time, so memory
    // stays that of one block whatever the length. Jobs of the same stem share that name and
    // take turns.
    const fs::path temp = folder / (".tmp_" + stem + ".wav");
    const Claim temp_claim(temp);
    Removal temp_removal(temp);
    if (auto err = stream_to_wav(decoder, temp, activity)) return R::failure(*err);
    progress.store(40);
    progress.store(50);

    // The name is settled with every other job of the folder held off, so two jobs never pick
    // the same free name. An existing file is taken only when it holds exactly the audio just
    // converted (an earlier import of the same source); any other file of the name is left
    // alone and the new one gets the next free name with a counter.
    const Claim folder_claim(folder);
    auto chosen = choose_destination(folder, stem, temp, activity);
    if (!chosen) return R::failure(chosen.error());
    if (chosen.value().existing) {
        progress.store(100);
        return chosen.value().path.native();
    }
    const fs::path final_path = chosen.value().path;
    progress.store(80);
    if (auto err = audio_conversion::insert_bext_chunk(temp, final_path, activity)) {
        // A partly written final file is never left for a later import to find.
        fs::remove(final_path, ec);
        return R::failure("Failed to write BWAV bext chunk: " + bext_error_text(*err));
    }
    progress.store(100);
    return final_path.native();
}

}  // namespace quibex_core::import_conversion
