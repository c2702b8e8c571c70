/*
 * Computes BLAKE3 hashes incrementally. update gathers input into 64-byte blocks and 1024-byte
 * chunks, and each finished chunk's chaining value goes to push_chunk_cv, which merges equal-sized
 * subtrees on a stack. The newest block stays buffered until more input arrives, because the last
 * block needs different flags. finalize folds the buffered chunk with the stack into the root
 * without changing the object, so hashing can go on afterwards.
 */
#include "quibex_core/media_scan/blake3.hpp"

#include <algorithm>
#include <cstring>

namespace quibex_core::media_scan {

namespace {

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;
constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                              0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
// Word i of the next round's message is word kPermutation[i] of the current one, so new word 0 is
// old word 2.
constexpr std::array<std::size_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

using Words = std::array<std::uint32_t, 8>;
using Block = std::array<std::uint32_t, 16>;

// n must be 1 to 31, since a shift by 32 is undefined; g passes 16, 12, 8 and 7.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(Block& s, std::size_t a, std::size_t b, std::size_t c, std::size_t d, std::uint32_t mx,
              std::uint32_t my) {
    s[a] = s[a] + s[b] + mx;
    s[d] = rotr(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + my;
    s[d] = rotr(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 7);
}

// Mixes the chaining value with one message block over seven rounds. Counter, length and flags
// enter the state too, so equal bytes at another place in the tree give another result.
Block compress(const Words& cv, const Block& block, std::uint64_t counter, std::uint32_t block_len,
               std::uint32_t flags) {
    Block s = {cv[0],  cv[1],  cv[2],  cv[3],  cv[4],  cv[5],
               cv[6],  cv[7],  kIv[0], kIv[1], kIv[2], kIv[3],
               static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32), block_len, flags};
    Block m = block;
    for (int round = 0; round < 7; ++round) {
        // The first four calls mix the columns of the 4 x 4 state, the next four its diagonals.
        g(s, 0, 4, 8, 12, m[0], m[1]);
        g(s, 1, 5, 9, 13, m[2], m[3]);
        g(s, 2, 6, 10, 14, m[4], m[5]);
        g(s, 3, 7, 11, 15, m[6], m[7]);
        g(s, 0, 5, 10, 15, m[8], m[9]);
        g(s, 1, 6, 11, 12, m[10], m[11]);
        g(s, 2, 7, 8, 13, m[12], m[13]);
        g(s, 3, 4, 9, 14, m[14], m[15]);
        if (round < 6) {
            Block p;
            for (std::size_t i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
            m = p;
        }
    }
    for (std::size_t i = 0; i < 8; ++i) {
        // The order matters: the upper word must be folded into the lower one before it is itself
        // changed.
        s[i] ^= s[i + 8];
        s[i + 8] ^= cv[i];
    }
    return s;
}

// Reads exactly 64 bytes as little-endian words whatever the host's byte order: 01 02 03 04
// becomes 0x04030201.
Block words_of(const std::uint8_t* bytes) {
    Block w;
    for (std::size_t i = 0; i < 16; ++i) {
        const std::uint8_t* p = bytes + 4 * i;
        w[i] = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
               (std::uint32_t{p[3]} << 24);
    }
    return w;
}

Words first8(const Block& b) {
    Words w;
    std::copy_n(b.begin(), 8, w.begin());
    return w;
}

// What is needed to compress a node either as an inner node or as the root.
struct Output {
    Words cv;
    Block block;
    std::uint64_t counter;
    std::uint32_t block_len;
    std::uint32_t flags;
    Words chaining_value() const { return first8(compress(cv, block, counter, block_len, flags)); }
};

// The order of the children matters: swapping left and right gives a different hash.
Output parent_output(const Words& left, const Words& right) {
    Block b;
    std::copy(left.begin(), left.end(), b.begin());
    std::copy(right.begin(), right.end(), b.begin() + 8);
    return Output{kIv, b, 0, static_cast<std::uint32_t>(kBlockLen), kParent};
}

}  // namespace

Blake3::Blake3() { chunk_.cv = kIv; }

// The count includes the chunk being pushed and must not be 0, or the loop would not end by
// itself. With 4 chunks (binary 100) it merges twice: chunk 4 with chunk 3, then that pair with
// chunks 1 and 2, leaving one entry.
void Blake3::push_chunk_cv(Words cv, std::uint64_t total_chunks) {
    // Each trailing zero bit of the chunk count closes one complete subtree.
    while ((total_chunks & 1) == 0) {
        cv = parent_output(stack_.back(), cv).chaining_value();
        stack_.pop_back();
        total_chunks >>= 1;
    }
    stack_.push_back(cv);
}

void Blake3::update(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* in = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // Tested before the full-block case, because a full chunk also has a full block, and that
        // block must be compressed with kChunkEnd. After exactly 1024 bytes nothing is closed yet;
        // byte 1025 closes the chunk.
        if (chunk_.len() == kChunkLen) {
            // The chunk is full and more input follows, so it is not the last one: close it.
            const std::uint32_t flags = (chunk_.blocks_compressed == 0 ? kChunkStart : 0) | kChunkEnd;
            const Words cv = first8(compress(chunk_.cv, words_of(chunk_.block.data()), chunk_.counter,
                                             chunk_.block_len, flags));
            const std::uint64_t total = chunk_.counter + 1;
            push_chunk_cv(cv, total);
            chunk_ = Chunk{};
            chunk_.cv = kIv;
            chunk_.counter = total;
        }
        if (chunk_.block_len == kBlockLen) {
            const std::uint32_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
            chunk_.cv = first8(compress(chunk_.cv, words_of(chunk_.block.data()), chunk_.counter,
                                        static_cast<std::uint32_t>(kBlockLen), flags));
            ++chunk_.blocks_compressed;
            // A short final block must be padded with zeros, so bytes of the previous block may
            // not remain.
            chunk_.block.fill(0);
            chunk_.block_len = 0;
        }
        const std::size_t take = std::min(kBlockLen - chunk_.block_len, left);
        std::memcpy(chunk_.block.data() + chunk_.block_len, in, take);
        chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
        in += take;
        left -= take;
    }
}

std::array<std::uint8_t, Blake3::kDigestLen> Blake3::finalize() const {
    const std::uint32_t chunk_flags = (chunk_.blocks_compressed == 0 ? kChunkStart : 0) | kChunkEnd;
    Output out{chunk_.cv, words_of(chunk_.block.data()), chunk_.counter, chunk_.block_len, chunk_flags};
    // The stack's top is the nearest and smallest subtree to the left, so the fold runs from top
    // to bottom. Each step turns the node so far into a right child; the last one stays
    // uncompressed for the root flag.
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) out = parent_output(*it, out.chaining_value());
    // kRoot goes on this one compression only. With an empty stack the chunk itself is the root,
    // which also covers empty input: a zero block of length 0.
    const Block root = compress(out.cv, out.block, 0, out.block_len, out.flags | kRoot);
    std::array<std::uint8_t, kDigestLen> digest{};
    for (std::size_t i = 0; i < 8; ++i) {
        // Low byte first, matching words_of, so the digest is the same on every host.
        for (std::size_t b = 0; b < 4; ++b) digest[4 * i + b] = static_cast<std::uint8_t>(root[i] >> (8 * b));
    }
    return digest;
}

std::string Blake3::finalize_hex() const {
    const auto d = finalize();
    return to_hex(d);
}

// Two lowercase digits per byte, high half first, with leading zeros kept: 0x0a gives "0a".
std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

}  // namespace quibex_core::media_scan
