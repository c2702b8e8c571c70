#pragma once

// SipHash-1-3 with a 128-bit key and a 64-bit result, fed incrementally. The change hash of
// a session uses it with both key halves 0.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quibex_core::state {

class SipHasher13 {
public:
    explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);
    void write(const void* data, std::size_t len);
    void write_u64(std::uint64_t v);  // little-endian bytes
    std::uint64_t finish() const;

private:
    void compress(std::uint64_t m);
    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;
    std::size_t ntail_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace quibex_core::state
