#pragma once

// Packages of the older cart software ("pkg" files): a header and a footer we can check, a
// stream of embedded file records found by a scan, and per record a cart data block from
// which a few settings are read. The reader only reads; the import copies the embedded audio
// into a folder of its own and builds one slot per cart.
//
// Every package is treated as hostile: the scan looks only at the first 1 MiB, chains are
// walked keeping offsets only, every field must end before the footer, every length has its
// limit, and only the chosen chain's cart data is read (one block at a time).

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quibex_core/pack/pack.hpp"
#include "quibex_core/regular_file.hpp"

namespace quibex_core::spoton {

class PkgError : public std::runtime_error {
public:
    enum class Kind { os, invalid_data };
    PkgError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

struct SpotonEntry {
    std::string path;
    std::string title;
    std::uint64_t end_pos = 0;
    std::int32_t level_db = 0;
    std::uint32_t sample_rate = 0;  // 0: not given
    std::uint16_t in_pos = 0;
    std::uint16_t channels = 0;         // 0: not given
    std::uint16_t bits_per_sample = 0;  // 0: not given
    bool loops = false;
    std::uint64_t audio_offset = 0;
    std::uint64_t audio_len = 0;  // 0: a linked cart, no audio of its own
    std::optional<std::array<std::uint8_t, 3>> color;
    std::uint32_t cart = 0;
    // The path is not a Windows path as the package's own are (relative, with "../" or "..\",
    // absolute, with forward slashes): its audio is never extracted.
    bool foreign_path = false;

    bool operator==(const SpotonEntry&) const = default;
};

struct SuspectedStopAll {
    std::string title;
    std::uint32_t cart = 0;
    float peak_db = 0.0f;
    float est_secs = 0.0f;
};

// A cart of the package that the import leaves out, and why.
struct LeftOutCart {
    std::uint32_t cart = 0;
    std::string path;  // empty: not one cart (the records past the most that are read)
    std::string why;
};

struct SpotonIndex {
    std::vector<SpotonEntry> entries;
    std::vector<LeftOutCart> left_out;
    std::vector<SuspectedStopAll> suspects;  // by cart number, ascending
    std::uint64_t records_end = 0;
    std::uint64_t residue_len = 0;
    std::uint64_t file_size = 0;
};

// The cart fields one cart data block gives (path, cart and audio are the record's own).
SpotonEntry parse_cart_data(std::span<const std::uint8_t> block);

// A position (in 256-byte units of the cart's samples) in seconds, with the defaults 16-bit,
// mono and 48000 Hz for fields that were not given.
float position_secs(std::uint64_t position, std::uint16_t bits_per_sample, std::uint16_t channels,
                    std::uint32_t sample_rate);

bool is_audio_path(std::string_view path);
bool looks_like_stop_all(std::string_view title);
// The first audio format signature at or after `start`.
std::optional<std::size_t> find_subslice(std::span<const std::uint8_t> block, std::size_t start);

// Peak level in dB (-96 at or below 1e-9) of an embedded audio file, decoded by its content;
// none when it does not decode or yields no samples.
std::optional<float> decoded_peak_db(std::span<const std::uint8_t> bytes);

// Opens the package for reading without ever waiting on the open (a FIFO or a device named
// by the user is refused as not a regular file). Throws PkgError.
regular_file::Fd open_package(const std::filesystem::path& path);

// Reads the package at `path`. Throws PkgError.
SpotonIndex index_pkg(const std::filesystem::path& path);

struct ImportOptions {
    std::vector<std::uint32_t> stop_all_carts;
    bool import_colors = true;
    bool import_loops = true;
    bool import_in_out = true;
    bool import_stop_all = true;
    bool apply_default_fade_out = true;
};

using ImportResult = pack::ImportResult;

// Extracts the package's audio into a new folder of `target_root` (pack::ImportFolder: one per
// import, so no file another project plays is ever overwritten, and nothing left behind when
// the import fails or is not committed) and builds one slot per cart, its values checked as
// their setters check them. Progress in percent goes to `progress`. Throws PkgError (or
// pack::ZipError for the folder and the free-space check).
ImportResult import_pkg(const std::filesystem::path& package, const std::filesystem::path& target_root,
                        const ImportOptions& options, std::atomic<std::uint8_t>& progress);

}  // namespace quibex_core::spoton
