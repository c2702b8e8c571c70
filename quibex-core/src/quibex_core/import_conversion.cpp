#include "quibex_core/import_conversion.hpp"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <iterator>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "quibex_core/json/writer.hpp"
#include "quibex_core/media_scan/media_scan.hpp"
#include "quibex_core/playback/decoder.hpp"
#include "quibex_core/state/diagnostics.hpp"

namespace quibex_core::import_conversion {

namespace fs = std::filesystem;
using R = audio_backend::Result<std::string>;

namespace {

// ---- the WAV files of a conversion ------------------------------------------------------------
// The job's own small writer: a plain 16-bit PCM file for the temporary stage, then the copy
// to the final name with the bext chunk first and only the fmt and data chunks after it.

std::string last_os_error() { return media_scan::io_error_text(std::error_code(errno, std::system_category())); }

void put_u16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_tag(std::vector<std::uint8_t>& b, const char* tag) { b.insert(b.end(), tag, tag + 4); }
std::uint32_t get_u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
           (std::uint32_t{b[at + 3]} << 24);
}

std::int16_t to_i16(float s) {
    if (std::isnan(s)) return 0;
    const float v = std::clamp(s * 32767.0f, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(v);  // truncation toward zero
}

std::optional<std::string> write_plain_wav(const fs::path& dest, const playback::DecodedAudio& audio) {
    const std::uint16_t channels = audio.channels;
    const std::uint64_t data_bytes = std::uint64_t{audio.samples.size()} * 2;
    if (data_bytes > 0xFFFFFFFFull - 80) return "WAV write error: the audio is too long for a WAV file";
    std::vector<std::uint8_t> h;
    put_tag(h, "RIFF");
    put_u32(h, 0);
    put_tag(h, "WAVE");
    put_tag(h, "fmt ");
    const bool extensible = channels > 2;
    put_u32(h, extensible ? 40 : 16);
    put_u16(h, extensible ? 0xFFFE : 1);
    put_u16(h, channels);
    put_u32(h, audio.sample_rate);
    put_u32(h, audio.sample_rate * channels * 2u);
    put_u16(h, static_cast<std::uint16_t>(channels * 2));
    put_u16(h, 16);
    if (extensible) {
        put_u16(h, 22);
        put_u16(h, 16);
        const unsigned n = std::min<unsigned>(channels, 18);
        put_u32(h, n >= 32 ? 0xFFFFFFFFu : ((1u << n) - 1u));
        // KSDATAFORMAT_SUBTYPE_PCM
        static constexpr std::uint8_t kPcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                      0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        h.insert(h.end(), kPcmGuid, kPcmGuid + 16);
    }
    put_tag(h, "data");
    put_u32(h, static_cast<std::uint32_t>(data_bytes));
    const std::uint32_t riff = static_cast<std::uint32_t>(h.size() - 8 + data_bytes);
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));

    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    if (!out) return "Cannot create WAV writer: " + last_os_error();
    out.write(reinterpret_cast<const char*>(h.data()), static_cast<std::streamsize>(h.size()));
    std::vector<char> buf;
    buf.reserve(8192);
    for (float s : audio.samples) {
        const auto v = static_cast<std::uint16_t>(to_i16(s));
        buf.push_back(static_cast<char>(v & 0xFF));
        buf.push_back(static_cast<char>(v >> 8));
        if (buf.size() >= 8192) {
            if (!out.write(buf.data(), static_cast<std::streamsize>(buf.size()))) {
                return "WAV write error: " + last_os_error();
            }
            buf.clear();
        }
    }
    if (!out.write(buf.data(), static_cast<std::streamsize>(buf.size())) || !out.flush()) {
        return "WAV finalize error: " + last_os_error();
    }
    return std::nullopt;
}

std::vector<std::uint8_t> bext_body() {
    std::vector<std::uint8_t> b(602, 0);
    const char* originator = "Quibex";
    std::copy(originator, originator + 6, b.begin() + 256);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[16] = {}, time[16] = {};
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    std::strftime(time, sizeof time, "%H:%M:%S", &local);
    std::copy_n(date, std::min<std::size_t>(10, std::strlen(date)), b.begin() + 320);
    std::copy_n(time, std::min<std::size_t>(8, std::strlen(time)), b.begin() + 330);
    b[346] = 1;  // version 1
    return b;
}

// Copies the temporary RIFF/WAVE file to its final name as bext, fmt, data.
std::optional<std::string> insert_bext_chunk(const fs::path& source, const fs::path& dest) {
    std::ifstream in(source, std::ios::binary);
    if (!in) return last_os_error();
    std::vector<std::uint8_t> src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (src.size() < 12 || std::memcmp(src.data(), "RIFF", 4) != 0 || std::memcmp(src.data() + 8, "WAVE", 4) != 0) {
        return "source is not a RIFF/WAVE file";
    }
    std::optional<std::pair<std::size_t, std::size_t>> fmt, data;
    for (std::size_t p = 12; p + 8 <= src.size();) {
        const std::uint64_t size = get_u32(src, p + 4);
        const std::uint64_t extent = 8 + size + (size % 2);
        if (std::memcmp(src.data() + p, "fmt ", 4) == 0) fmt = {p, extent};
        if (std::memcmp(src.data() + p, "data", 4) == 0) data = {p, extent};
        p += extent;
    }
    if (!fmt) return "missing fmt chunk";
    if (!data) return "missing data chunk";
    if (fmt->first + fmt->second > src.size() || data->first + data->second > src.size()) {
        return "a chunk runs past the end of the file";
    }
    std::vector<std::uint8_t> out;
    put_tag(out, "RIFF");
    put_u32(out, 0);
    put_tag(out, "WAVE");
    put_tag(out, "bext");
    const auto body = bext_body();
    put_u32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), src.begin() + static_cast<std::ptrdiff_t>(fmt->first),
               src.begin() + static_cast<std::ptrdiff_t>(fmt->first + fmt->second));
    out.insert(out.end(), src.begin() + static_cast<std::ptrdiff_t>(data->first),
               src.begin() + static_cast<std::ptrdiff_t>(data->first + data->second));
    const auto riff = static_cast<std::uint32_t>(out.size() - 8);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
    std::ofstream o(dest, std::ios::binary | std::ios::trunc);
    if (!o) return last_os_error();
    if (!o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size())) || !o.flush()) {
        return last_os_error();
    }
    return std::nullopt;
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

locale_t utf8_locale() {
    static const locale_t loc = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l ? l : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return loc;
}

}  // namespace

std::string project_folder_name(std::string_view name) {
    std::string out;
    std::mbstate_t st{};
    const locale_t loc = utf8_locale();
    for (std::size_t i = 0; i < name.size();) {
        const auto b = static_cast<unsigned char>(name[i]);
        if (b < 0x80) {
            out.push_back(std::isalnum(b) || b == '-' ? static_cast<char>(b) : '_');
            ++i;
            continue;
        }
        std::size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
        len = std::min(len, name.size() - i);
        wchar_t wc = 0;
        locale_t old = ::uselocale(loc);
        const std::size_t n = std::mbrtowc(&wc, name.data() + i, len, &st);
        ::uselocale(old);
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
            st = std::mbstate_t{};
            out.push_back('_');
            ++i;
            continue;
        }
        if (::iswalnum_l(static_cast<wint_t>(wc), loc)) {
            out.append(name.substr(i, n));
        } else {
            out.push_back('_');
        }
        i += n;
    }
    return out;
}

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
    if (!project_name.empty()) folder /= project_folder_name(project_name);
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
    if (auto err = write_plain_wav(temp, audio)) return R::failure(*err);
    progress.store(80);
    if (auto err = insert_bext_chunk(temp, final_path)) {
        // A partly written final file would be taken as finished by the next import of the
        // same name.
        fs::remove(final_path, ec);
        return R::failure("Failed to write BWAV bext chunk: " + *err);
    }
    fs::remove(temp, ec);
    progress.store(100);
    return final_path.native();
}

}  // namespace quibex_core::import_conversion
