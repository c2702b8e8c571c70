#pragma once

// Packages of the older cart software built from their described layout: header, records
// (cart number, path, embedded audio, cart data block), residue and footer, with tiny WAV
// payloads.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace spoton_fixtures {

using Bytes = std::vector<std::uint8_t>;

inline void put(Bytes& b, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
inline void put_text(Bytes& b, std::string_view s) {
    put(b, s.size(), 4);
    put(b, s);
}

// A cart data block laid out as the reader expects it.
struct Cart {
    std::string title = "Jingle";
    std::uint32_t colour = 0x00302010;  // red 0x10, green 0x20, blue 0x30
    std::uint8_t loops = 0;
    std::int32_t level = 0;
    std::uint16_t in_pos = 0;
    std::uint64_t end_pos = 0;
    bool signature = true;
    std::uint16_t rate = 44100, channels = 2, bits = 16;
    std::uint32_t title_len_override = 0;

    Bytes bytes() const {
        Bytes b(118, 0);
        put_text(b, "text A");
        put_text(b, "text B");
        put(b, title_len_override ? title_len_override : title.size(), 4);
        put(b, title);
        put(b, colour, 4);
        b.push_back(loops);
        put(b, static_cast<std::uint32_t>(level), 4);
        put(b, 0, 4);
        for (int i = 0; i < 3; ++i) {
            put(b, 28, 4);
            b.push_back(26);
            b.resize(b.size() + 35, 0);
        }
        put(b, 1, 4);
        put_text(b, "text D");
        put(b, 0, 2);
        put(b, in_pos, 2);
        put(b, 0, 6);
        put(b, end_pos, 8);
        put(b, 0, 6);
        if (signature) {
            const std::size_t m = b.size();
            for (std::uint8_t s : {0xF4, 0x01, 0xF4, 0x01, 0x88, 0x13, 0x88, 0x13}) b.push_back(s);
            b.resize(m + 42, 0);
            put(b, rate, 2);
            put(b, 0, 2);
            put(b, channels, 2);
            put(b, bits, 2);
        }
        return b;
    }
};

// The first `frames` of 16-bit mono 48 kHz audio at the given level.
inline Bytes wav(std::size_t frames, std::int16_t value) {
    Bytes b;
    put(b, "RIFF");
    put(b, 36 + frames * 2, 4);
    put(b, "WAVEfmt ");
    put(b, 16, 4);
    put(b, 1, 2);
    put(b, 1, 2);
    put(b, 48000, 4);
    put(b, 96000, 4);
    put(b, 2, 2);
    put(b, 16, 2);
    put(b, "data");
    put(b, frames * 2, 4);
    for (std::size_t i = 0; i < frames; ++i) put(b, static_cast<std::uint16_t>(i % 2 ? value : -value), 2);
    return b;
}

struct Record {
    std::uint32_t cart;
    std::string path;
    Bytes audio;
    Bytes cart_data;
};

inline Bytes record_bytes(const Record& r) {
    Bytes b;
    put(b, r.cart, 4);
    put_text(b, r.path);
    put(b, r.audio.size(), 8);
    b.insert(b.end(), r.audio.begin(), r.audio.end());
    put(b, r.cart_data.size(), 4);
    b.insert(b.end(), r.cart_data.begin(), r.cart_data.end());
    return b;
}

// A whole package: header, some header data, the records, residue and the footer.
inline Bytes package(const std::vector<Record>& records, std::uint32_t kind = 2) {
    Bytes b;
    put(b, "COOKIE!!");
    put(b, kind, 4);
    put(b, 99, 4);
    b.resize(b.size() + 20, 0xFF);
    for (const auto& r : records) {
        Bytes rb = record_bytes(r);
        b.insert(b.end(), rb.begin(), rb.end());
    }
    put(b, "residue");
    put(b, 0, 8);
    put(b, b.size() + 16, 8);
    put(b, "COOKIE!!");
    return b;
}

}  // namespace spoton_fixtures
