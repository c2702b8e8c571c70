#pragma once

// BLAKE3 in portable C++: the default (unkeyed) hash mode with a 32-byte digest, fed
// incrementally. Media files are identified by it, so equal digests mean equal content.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quibex_core::media_scan {

class Blake3 {
public:
    static constexpr std::size_t kDigestLen = 32;

    Blake3();
    void update(std::span<const std::uint8_t> bytes);
    // The digest of everything fed so far; the hasher can be fed further afterwards.
    std::array<std::uint8_t, kDigestLen> finalize() const;
    // The digest as 64 lower-case hexadecimal characters.
    std::string finalize_hex() const;

private:
    using Words = std::array<std::uint32_t, 8>;
    struct Chunk {
        Words cv{};
        std::uint64_t counter = 0;
        std::array<std::uint8_t, 64> block{};
        std::uint8_t block_len = 0;
        std::uint8_t blocks_compressed = 0;
        std::size_t len() const { return std::size_t{64} * blocks_compressed + block_len; }
    };
    void push_chunk_cv(Words cv, std::uint64_t total_chunks);

    Chunk chunk_;
    std::vector<Words> stack_;  // chaining values of completed subtrees, one per set bit
};

// Lower-case hexadecimal text of bytes, most significant nibble first.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace quibex_core::media_scan
