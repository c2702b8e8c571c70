/*
 * Builds the file names of a recording and reads them back. recording_output_path turns the
 * project name into a folder, creates it and looks for a free final name; temporary_recording_path
 * derives the hidden name beside it, with the owner if there is one. parse_temporary_take_name
 * undoes that step after a crash, so the prefix, the suffix and the ".p" and ".s" markers must
 * stay the same on both sides.
 */
#include "quibex_core/recorder/paths.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <optional>
#include <system_error>

namespace quibex_core::recorder {

namespace {

// One code point from UTF-8 at `i`, advancing `i`; absent for a byte that starts no valid
// sequence (it then counts as one character of its own).
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
    // The caller must keep `i` below the size. Each failure moves on by one byte only, so the
    // bytes after it are looked at again: a cut-off E2 82 counts as two bad characters.
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
        ++i;
        return b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07;
    } else {
        ++i;
        return std::nullopt;
    }
    if (i + len > s.size()) {
        ++i;
        return std::nullopt;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return std::nullopt;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point for each sequence length. It refuses overlong forms, such as C0 AF,
    // which would decode to "/" (0x2F) in two bytes although two-byte values start at 0x80.
    // Surrogates and values above 0x10FFFF are refused as well.
    static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return std::nullopt;
    }
    i += len;
    return cp;
}

bool is_alphanumeric(char32_t cp) {
    if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    // The C library's UTF-8 character classes know every script's letters and digits.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // Without that locale only ASCII letters and digits count, and other letters become "_" in
    // folder names. The locale is made at the first call and kept.
    if (!utf8) return false;
    return iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

}  // namespace

// Copies the original bytes of a kept character, so "Über/1.2" becomes "Über_1_2". The result is
// never longer in bytes than the name, so the reserved space is enough.
std::string project_folder_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    std::size_t i = 0;
    while (i < name.size()) {
        const std::size_t start = i;
        const auto cp = next_code_point(name, i);
        if (cp && (*cp == '-' || is_alphanumeric(*cp))) out.append(name.substr(start, i - start));
        else out.push_back('_');
    }
    return out;
}

std::tm local_time_of_unix_ms(std::uint64_t unix_ms) {
    // The part below a second is dropped, as the file name's stamp goes down to seconds only.
    const auto secs = static_cast<std::time_t>(unix_ms / 1000);
    std::tm local{};
    localtime_r(&secs, &local);
    return local;
}

audio_backend::Result<std::filesystem::path> recording_output_path(const std::filesystem::path& base,
                                                                   std::string_view project_name,
                                                                   const std::tm& local_time) {
    using R = audio_backend::Result<std::filesystem::path>;
    namespace fs = std::filesystem;
    fs::path folder = base / "recorded_audio";
    // An empty project name puts the recording into "recorded_audio" itself; appending an empty
    // path would only add a trailing separator.
    if (const std::string sub = project_folder_name(project_name); !sub.empty()) folder /= sub;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return R::failure("Cannot create recordings directory: " + ec.message());
    if (!fs::is_directory(folder, ec)) {
        const std::string why = ec ? ec.message() : std::make_error_code(std::errc::not_a_directory).message();
        return R::failure("Cannot create recordings directory: " + why);
    }

    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local_time);
    const std::string stem = std::string("Recording ") + stamp;
    // Any entry counts as taken, a link whose target is missing too: writing through it would
    // put the recording somewhere else.
    auto taken = [](const fs::path& p) {
        std::error_code e;
        // symlink_status answers `none` on an error other than a missing entry. That counts as
        // free, so the search below ends instead of counting on in a folder that cannot be
        // examined.
        const auto type = fs::symlink_status(p, e).type();
        return type != fs::file_type::not_found && type != fs::file_type::none;
    };
    fs::path candidate = folder / (stem + ".wav");
    // The name is only looked up, not reserved: no file exists under it when the function returns.
    for (std::uint64_t n = 2; taken(candidate); ++n) candidate = folder / (stem + "-" + std::to_string(n) + ".wav");
    return candidate;
}

namespace {

// Only the last extension goes: "take.v2.wav" gives "take.v2".
std::string output_stem(const std::filesystem::path& output) {
    std::string stem;
    if (output.has_filename()) stem = output.stem().string();
    if (stem.empty()) stem = "recording";
    return stem;
}

std::filesystem::path output_folder(const std::filesystem::path& output) {
    std::filesystem::path folder = output.parent_path();
    if (folder.empty()) folder = ".";
    return folder;
}

// Decimal digits only, no sign, no leading zero but in "0", within the type.
template <class T>
std::optional<T> plain_number(std::string_view text) {
    // At most 18 digits keeps the value below the 64-bit signed limit, so the sum cannot overflow.
    // Refusing "007" leaves each number one spelling, the one std::to_string writes.
    if (text.empty() || text.size() > 18 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    T value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<T>(c - '0');
    }
    return value;
}

constexpr std::string_view kTempPrefix = ".tmp_";
constexpr std::string_view kWav = ".wav";

}  // namespace

std::filesystem::path temporary_recording_path(const std::filesystem::path& output) {
    return output_folder(output) / (std::string(kTempPrefix) + output_stem(output) + std::string(kWav));
}

// For "a/Take.wav", project 7 and slot 3 this gives "a/.tmp_Take.p7.s3.wav".
std::filesystem::path temporary_recording_path(const std::filesystem::path& output, const TakeOwner& owner) {
    return output_folder(output) / (std::string(kTempPrefix) + output_stem(output) + ".p" +
                                    std::to_string(owner.project_id) + ".s" + std::to_string(owner.slot) +
                                    std::string(kWav));
}

std::optional<TemporaryTakeName> parse_temporary_take_name(std::string_view name) {
    // A name of just ".tmp_.wav" has no stem and is refused.
    if (!name.starts_with(kTempPrefix) || !name.ends_with(kWav) || name.size() <= kTempPrefix.size() + kWav.size())
        return std::nullopt;
    std::string_view middle = name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - kWav.size());
    TemporaryTakeName out;
    // The whole middle is the stem unless a complete owner is found; each early return below gives
    // it back like this, without an owner.
    out.stem = std::string(middle);
    // "<stem>.p<project>.s<slot>"
    const std::size_t s_at = middle.rfind(".s");
    if (s_at == std::string_view::npos) return out;
    // Both markers are searched from the right, so a stem may contain them itself: "a.p1.s2.p7.s3"
    // gives the stem "a.p1.s2", project 7 and slot 3. A ".p" at the very start would leave no
    // stem.
    const std::size_t p_at = middle.substr(0, s_at).rfind(".p");
    if (p_at == std::string_view::npos || p_at == 0) return out;
    const auto project = plain_number<std::int64_t>(middle.substr(p_at + 2, s_at - p_at - 2));
    const auto slot = plain_number<std::size_t>(middle.substr(s_at + 2));
    if (!project || !slot) return out;
    // The owner part is cut from the stem only once both numbers are known to be valid.
    out.stem = std::string(middle.substr(0, p_at));
    out.owner = TakeOwner{*project, *slot};
    return out;
}

}  // namespace quibex_core::recorder
