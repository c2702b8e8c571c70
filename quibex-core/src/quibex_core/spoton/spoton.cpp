#include "quibex_core/spoton/spoton.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <system_error>

#include "quibex_json/debug_quoted.hpp"
#include "quibex_core/pack/zip.hpp"
#include "quibex_core/regular_file.hpp"

namespace quibex_core::spoton {

namespace fs = std::filesystem;
using quibex_json::debug_quoted;

namespace {

constexpr std::uint64_t kMinSize = 40;
constexpr std::uint64_t kFooter = 24;
constexpr std::uint64_t kWindow = 1048576;
constexpr std::size_t kMaxCandidates = 16;
constexpr std::uint32_t kMaxCart = 4096;
// The highest cart number a record may give and still be walked over (not imported).
constexpr std::uint32_t kMaxCartNumber = 1'000'000;
constexpr std::uint32_t kMaxPath = 4096;
constexpr std::uint32_t kMaxCartData = 67108864;
constexpr std::uint64_t kMaxTestedAudio = 33554432;
// A chain longer than this is cut there: cart numbers end at 4096, so a real package has far
// fewer records, and the walk stays bounded in time and memory whatever the file says.
constexpr std::size_t kMaxRecords = 65536;
constexpr std::uint8_t kSignature[8] = {0xF4, 0x01, 0xF4, 0x01, 0x88, 0x13, 0x88, 0x13};

[[noreturn]] void throw_os(const std::string& what) {
    int e = errno;
    throw PkgError(PkgError::Kind::os, what + ": " + std::system_category().message(e));
}

[[noreturn]] void throw_invalid(const std::string& text) { throw PkgError(PkgError::Kind::invalid_data, text); }

}  // namespace

regular_file::Fd open_package(const fs::path& path) {
    // The path is the user's: a FIFO or a device there must not make the open wait.
    auto opened = regular_file::open(path, regular_file::Mode::Read);
    if (!opened) throw PkgError(PkgError::Kind::os, "cannot open " + path.string() + ": " + opened.error);
    return std::move(opened.fd);
}

namespace {

// Reads exactly `n` bytes at `offset`; false on a short read or an error.
bool read_at(int fd, std::uint64_t offset, void* out, std::size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
        ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint64_t le64(const std::uint8_t* p) { return std::uint64_t{le32(p)} | (std::uint64_t{le32(p + 4)} << 32); }

bool printable(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b >= 0x20 && b <= 0x7E; });
}

bool windows_path(std::span<const std::uint8_t> p) {
    if (p.size() < 2) return false;
    if (p[0] == '\\' && p[1] == '\\') return true;
    bool letter = (p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z');
    return p.size() >= 3 && letter && p[1] == ':' && p[2] == '\\';
}

// `a + b` when it does not pass `limit` (and does not overflow).
std::optional<std::uint64_t> end_within(std::uint64_t a, std::uint64_t b, std::uint64_t limit) {
    if (a > limit || b > limit - a) return std::nullopt;
    return a + b;
}

// One record of a chain, kept as offsets: cart data is read only for the chosen chain.
struct RecordLoc {
    std::uint32_t cart = 0;
    std::uint64_t path_offset = 0;
    std::uint32_t path_len = 0;
    std::uint64_t audio_offset = 0;
    std::uint64_t audio_len = 0;
    std::uint64_t cart_offset = 0;
    std::uint32_t cart_len = 0;
};

struct Chain {
    std::vector<RecordLoc> records;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // Well-formed records whose cart number is past the last slot: walked over, never read.
    std::vector<LeftOutCart> beyond;
    // The record the walk stopped at because a length it gives is not true.
    std::optional<LeftOutCart> broken;
    bool capped = false;  // stopped at the most records a chain is walked for
    // Every record walked, in order: its cart number and where its path lies.
    struct Walked {
        std::uint32_t cart = 0;
        std::uint32_t path_len = 0;
        std::uint64_t path_offset = 0;
    };
    std::vector<Walked> walked;

    std::size_t length() const { return records.size() + beyond.size(); }
};

Chain walk_chain(int fd, std::uint64_t start, std::uint64_t area_end) {
    Chain chain;
    chain.start = start;
    chain.end = start;
    std::uint64_t pos = start;
    std::uint8_t path[kMaxPath];
    while (area_end >= 8 && pos <= area_end - 8) {
        std::uint8_t head[8];
        if (!read_at(fd, pos, head, 8)) break;
        RecordLoc r;
        r.cart = le32(head);
        r.path_len = le32(head + 4);
        if (r.cart > kMaxCartNumber || r.path_len < 1 || r.path_len > kMaxPath) break;
        r.path_offset = pos + 8;
        auto path_end = end_within(r.path_offset, r.path_len, area_end);
        if (!path_end || !read_at(fd, r.path_offset, path, r.path_len)) break;
        std::span<const std::uint8_t> ps(path, r.path_len);
        if (!printable(ps)) break;
        // The first record must look like the package's own (a Windows path); after it, a path
        // of another form (relative, with "..", absolute, with forward slashes) naming an audio
        // file is a record of the chain whose audio is never extracted.
        const std::string_view text(reinterpret_cast<const char*>(path), r.path_len);
        if (!windows_path(ps) && (chain.records.empty() || !is_audio_path(text))) break;
        if (chain.length() >= kMaxRecords) {
            chain.capped = true;
            break;
        }
        const LeftOutCart seen{r.cart, std::string(text), {}};
        auto lies = [&](const std::string& why) {
            chain.broken = seen;
            chain.broken->why = why;
        };
        auto len_end = end_within(*path_end, 8, area_end);
        std::uint8_t len8[8];
        if (!len_end || !read_at(fd, *path_end, len8, 8)) {
            lies("its audio length runs past the end of the package");
            break;
        }
        r.audio_offset = *len_end;
        r.audio_len = le64(len8);
        auto audio_end = end_within(r.audio_offset, r.audio_len, area_end);
        if (!audio_end) {
            lies("its audio length (" + std::to_string(r.audio_len) + " bytes) runs past the end of the package");
            break;
        }
        auto clen_end = end_within(*audio_end, 4, area_end);
        std::uint8_t len4[4];
        if (!clen_end || !read_at(fd, *audio_end, len4, 4)) {
            lies("its cart data runs past the end of the package");
            break;
        }
        r.cart_len = le32(len4);
        r.cart_offset = *clen_end;
        auto cart_end = end_within(r.cart_offset, r.cart_len, area_end);
        if (r.cart_len > kMaxCartData || !cart_end) {
            lies("its cart data length (" + std::to_string(r.cart_len) + " bytes) " +
                 (r.cart_len > kMaxCartData ? "is past the limit" : "runs past the end of the package"));
            break;
        }
        if (r.cart > kMaxCart) chain.beyond.push_back(seen);
        else chain.records.push_back(r);
        chain.walked.push_back({r.cart, r.path_len, r.path_offset});
        pos = *cart_end;
        chain.end = pos;
    }
    // A chain that ends where a record could not be read, with nothing read: not a chain.
    if (chain.records.empty()) chain.broken.reset();
    return chain;
}

std::string hex_upper(std::uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

std::string quoted_last(const fs::path& p) {
    std::string last = p.filename().string();
    if (last.empty()) last = p.string();
    return "\"" + last + "\"";
}

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view b) {
    std::string out;
    std::size_t i = 0;
    while (i < b.size()) {
        auto c = static_cast<unsigned char>(b[i]);
        std::size_t len = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
        std::size_t k = 1;
        for (; len > 1 && k < len && i + k < b.size(); ++k) {
            auto d = static_cast<unsigned char>(b[i + k]);
            if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) break;
        }
        if (len != 0 && k == len) {
            out.append(b.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += std::max<std::size_t>(k, 1);
        }
    }
    return out;
}

float entry_secs(const SpotonEntry& e, std::uint64_t position) {
    return position_secs(position, e.bits_per_sample, e.channels, e.sample_rate);
}

}  // namespace

float position_secs(std::uint64_t position, std::uint16_t bits_per_sample, std::uint16_t channels,
                    std::uint32_t sample_rate) {
    float bytes = bits_per_sample != 0 ? static_cast<float>(bits_per_sample) * 0.125f : 2.0f;
    float ch = channels != 0 ? static_cast<float>(channels) : 1.0f;
    float rate = sample_rate != 0 ? static_cast<float>(sample_rate) : 48000.0f;
    return (256.0f / (bytes * ch)) * static_cast<float>(position) / rate;
}

bool is_audio_path(std::string_view path) {
    std::string lower(path);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view ext : {"wav", "mp3", "ogg", "flac", "aif", "aiff", "m4a", "aac"}) {
        if (lower.size() > ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0 &&
            lower[lower.size() - ext.size() - 1] == '.')
            return true;
    }
    return false;
}

bool looks_like_stop_all(std::string_view title) {
    // Leading Unicode white space, as UTF-8.
    std::size_t i = 0;
    while (i < title.size()) {
        auto b = static_cast<unsigned char>(title[i]);
        std::size_t n = 0;
        if ((b >= 0x09 && b <= 0x0D) || b == 0x20) n = 1;
        else if (title.substr(i, 2) == "\xC2\x85" || title.substr(i, 2) == "\xC2\xA0") n = 2;
        else if (title.substr(i, 3) == "\xE1\x9A\x80" || title.substr(i, 3) == "\xE3\x80\x80") n = 3;
        else if (b == 0xE2 && i + 2 < title.size()) {
            auto b1 = static_cast<unsigned char>(title[i + 1]);
            auto b2 = static_cast<unsigned char>(title[i + 2]);
            if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) n = 3;
            else if (b1 == 0x81 && b2 == 0x9F) n = 3;
        }
        if (n == 0) break;
        i += n;
    }
    std::string_view rest = title.substr(i);
    if (rest.size() < 4) return false;
    for (std::size_t k = 0; k < 4; ++k) {
        char c = rest[k];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != "STOP"[k]) return false;
    }
    return true;
}

std::optional<std::size_t> find_subslice(std::span<const std::uint8_t> block, std::size_t start) {
    if (start > block.size() || block.size() - start < 8) return std::nullopt;
    auto it = std::search(block.begin() + static_cast<std::ptrdiff_t>(start), block.end(), std::begin(kSignature),
                          std::end(kSignature));
    if (it == block.end()) return std::nullopt;
    return static_cast<std::size_t>(it - block.begin());
}

SpotonEntry parse_cart_data(std::span<const std::uint8_t> b) {
    SpotonEntry e;
    const std::uint64_t size = b.size();
    if (size < 122) return e;
    // `at + n` within the block.
    auto fits = [&](std::uint64_t at, std::uint64_t n) { return at <= size && n <= size - at; };
    std::uint64_t a = le32(&b[118]);
    if (a > 4096 || !fits(122, a) || !fits(122 + a, 4)) return e;
    std::uint64_t bl = le32(&b[122 + a]);
    if (bl > 4096 || !fits(126 + a, bl)) return e;
    const std::uint64_t p = 126 + a + bl;
    if (!fits(p, 4)) return e;
    std::uint64_t tl = le32(&b[p]);
    if (tl > 1024 || !fits(p + 4, tl)) return e;
    const std::uint64_t t = p + 4 + tl;
    if (!fits(t, 4)) return e;
    e.title = lossy_utf8(std::string_view(reinterpret_cast<const char*>(&b[p + 4]), tl));
    e.color = std::array<std::uint8_t, 3>{b[t], b[t + 1], b[t + 2]};
    if (t + 4 == size) return e;
    e.loops = b[t + 4] != 0;
    if (fits(t + 5, 4)) e.level_db = static_cast<std::int32_t>(le32(&b[t + 5]));

    for (std::uint64_t fixed : {t + 13, t + 53, t + 93})
        if (!fits(fixed, 5) || le32(&b[fixed]) != 28 || b[fixed + 4] > 26) return e;
    if (!fits(t + 133, 4) || le32(&b[t + 133]) != 1) return e;
    if (!fits(t + 137, 4)) return e;
    std::uint64_t d = le32(&b[t + 137]);
    if (d > 4096 || !fits(t + 141, d)) return e;
    const std::uint64_t u = t + 141 + d;
    if (!fits(u, 18)) return e;
    e.in_pos = le16(&b[u + 2]);
    e.end_pos = le64(&b[u + 10]);
    if (auto m = find_subslice(b, u)) {
        if (fits(*m + 42, 2)) {
            std::uint16_t rate = le16(&b[*m + 42]);
            e.sample_rate = rate >= 4000 ? rate : 0;
        }
        if (fits(*m + 46, 2)) {
            std::uint16_t ch = le16(&b[*m + 46]);
            e.channels = ch >= 1 && ch <= 16 ? ch : 0;
        }
        if (fits(*m + 48, 2)) {
            std::uint16_t bits = le16(&b[*m + 48]);
            e.bits_per_sample = bits == 8 || bits == 16 || bits == 24 || bits == 32 ? bits : 0;
        }
    }
    return e;
}

SpotonIndex index_pkg(const fs::path& path) {
    std::fprintf(stderr, "[quibex] spoton: indexing %s\n", quoted_last(path).c_str());
    regular_file::Fd fd = open_package(path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_os("cannot read the size of " + path.string());
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < kMinSize) throw_invalid("spoton pkg: file too small");

    std::uint8_t head[16];
    if (!read_at(fd.get(), 0, head, 16)) throw_os("cannot read " + path.string());
    std::uint32_t kind = le32(head + 8);
    if (kind != 2)
        std::fprintf(stderr, "[quibex] spoton: unexpected pkg file kind %u (2 expected); continuing\n", kind);
    if (le32(head + 12) != 99) throw_invalid("spoton pkg: bad format marker");
    std::uint8_t foot[kFooter];
    if (!read_at(fd.get(), size - kFooter, foot, kFooter)) throw_os("cannot read " + path.string());
    if (std::memcmp(foot + 16, head, 8) != 0)
        throw_invalid("spoton pkg: footer cookie mismatch (not a pkg, or truncated file?)");
    if (std::uint64_t stated = le64(foot + 8); stated != size)
        throw_invalid("spoton pkg: footer size " + std::to_string(stated) + " != actual " + std::to_string(size) +
                      " (truncated file?)");

    std::vector<std::uint8_t> window(std::min(size, kWindow));
    if (!read_at(fd.get(), 0, window.data(), window.size())) throw_os("cannot read " + path.string());
    std::vector<std::uint64_t> candidates;
    for (std::size_t p = 12; p < window.size() - 8 && candidates.size() < kMaxCandidates; ++p) {
        if (le32(&window[p]) > kMaxCart) continue;
        std::uint32_t len = le32(&window[p + 4]);
        if (len < 4 || len > 1024 || len > window.size() - (p + 8)) continue;
        std::span<const std::uint8_t> text(&window[p + 8], len);
        if (printable(text) && windows_path(text)) candidates.push_back(p);
    }
    window = {};

    const std::uint64_t area_end = size - kFooter;
    Chain best;
    // The chains not chosen, to name the carts of those the chosen one leaves out.
    std::vector<Chain> earlier;
    for (std::uint64_t c : candidates) {
        Chain chain = walk_chain(fd.get(), c, area_end);
        if (chain.records.empty()) continue;
        // Of a chain not chosen only where it lies and what it walked is kept.
        const auto keep = [&](Chain&& run) {
            Chain kept;
            kept.start = run.start;
            kept.end = run.end;
            kept.walked = std::move(run.walked);
            earlier.push_back(std::move(kept));
        };
        if (chain.length() > best.length() || (chain.length() == best.length() && chain.end > best.end)) {
            if (!best.records.empty()) keep(std::move(best));
            best = std::move(chain);
        } else {
            keep(std::move(chain));
        }
    }
    if (best.records.empty()) throw_invalid("spoton pkg: no file records found");

    SpotonIndex index;
    index.file_size = size;
    index.records_end = best.end;
    index.residue_len = size - best.end - kFooter;
    for (auto& c : best.beyond) {
        c.why = "its cart number is past the last slot (" + std::to_string(kMaxCart + 1) + ")";
        index.left_out.push_back(std::move(c));
    }
    if (best.broken) {
        best.broken->why += "; it and the " + std::to_string(index.residue_len) + " bytes after it were not read";
        index.left_out.push_back(std::move(*best.broken));
    }
    if (best.capped)
        index.left_out.push_back({0, {},
                                  "the records past the first " + std::to_string(kMaxRecords) + " (" +
                                      std::to_string(index.residue_len) + " bytes) were not read"});
    // Runs of records found apart from the chosen one, cut off from it by bytes that do not
    // read as a record (a path that is not text, a length out of bounds), before it or after it
    // in the package's trailing data: their carts are not imported, and each is named once. A
    // run is taken with the longest first: a record inside the bytes of one taken before (the
    // chosen run's above all) is that run's own record found again from a later one, or bytes of
    // its audio or cart data that look like a record, never another cart. Between the runs, the
    // bytes that do not read as a record are one line each.
    std::vector<const Chain*> runs;
    for (const Chain& c : earlier) runs.push_back(&c);
    std::stable_sort(runs.begin(), runs.end(), [](const Chain* a, const Chain* b) {
        if (a->walked.size() != b->walked.size()) return a->walked.size() > b->walked.size();
        return a->start < b->start;
    });
    struct Span {
        std::uint64_t start = 0, end = 0;
    };
    std::vector<Span> taken{{best.start, best.end}};
    auto inside_taken = [&](std::uint64_t at) {
        return std::any_of(taken.begin(), taken.end(), [&](const Span& t) { return at >= t.start && at < t.end; });
    };
    // What is named, by where it lies in the package.
    std::multimap<std::uint64_t, LeftOutCart> named;
    for (const Chain* c : runs) {
        std::vector<const Chain::Walked*> fresh;
        for (const Chain::Walked& seen : c->walked)
            if (!inside_taken(seen.path_offset - 8)) fresh.push_back(&seen);
        if (fresh.empty()) continue;
        for (const Chain::Walked* seen : fresh) {
            LeftOutCart out{seen->cart, std::string(seen->path_len, '\0'), {}};
            if (!read_at(fd.get(), seen->path_offset, out.path.data(), seen->path_len))
                throw_os("cannot read " + path.string());
            if (seen->path_offset < best.start)
                out.why = "its record comes before bytes that do not read as a record (at byte " +
                          std::to_string(c->end) + "), and the longer run of records after them was read instead";
            else
                out.why = "its record lies in the package's trailing data, after the run of records that was read "
                          "(which ends at byte " + std::to_string(best.end) + ")";
            named.emplace(seen->path_offset - 8, std::move(out));
        }
        taken.push_back({c->start, c->end});
    }
    std::sort(taken.begin(), taken.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    // The gaps between runs: not before the first (the header) nor after the last (the
    // package's own trailing data), nor right after the chosen run when a record there broke
    // it off (its line tells of the bytes after it).
    std::uint64_t reach = taken.front().end;
    for (std::size_t i = 1; i < taken.size(); ++i) {
        const Span& t = taken[i];
        if (t.start > reach && !(reach == best.end && best.broken)) {
            // The cart number the bytes begin with, where it could be one.
            std::string begins;
            std::uint8_t head[4];
            if (read_at(fd.get(), reach, head, 4) && le32(head) <= kMaxCart)
                begins = " (which begin as a record of cart " + std::to_string(le32(head)) + ")";
            named.emplace(reach, LeftOutCart{0, {},
                                             "the " + std::to_string(t.start - reach) + " bytes at byte " +
                                                 std::to_string(reach) + begins +
                                                 " do not read as a record; any cart they hold was not read"});
        }
        reach = std::max(reach, t.end);
    }
    for (auto& [at, out] : named) index.left_out.push_back(std::move(out));
    std::fprintf(stderr,
                 "[quibex] spoton: %zu records, first record stream ends at %s, residue %llu bytes (config blob + "
                 "bundled tools, not extracted)\n",
                 best.records.size(), hex_upper(index.records_end).c_str(),
                 static_cast<unsigned long long>(index.residue_len));

    // Cart data of the chosen chain only, one block at a time.
    std::vector<std::uint8_t> block;
    index.entries.reserve(best.records.size());
    for (const auto& r : best.records) {
        block.resize(r.cart_len);
        if (!read_at(fd.get(), r.cart_offset, block.data(), block.size())) throw_os("cannot read " + path.string());
        SpotonEntry e = parse_cart_data(block);
        e.path.resize(r.path_len);
        if (!read_at(fd.get(), r.path_offset, e.path.data(), r.path_len)) throw_os("cannot read " + path.string());
        e.cart = r.cart;
        e.foreign_path = !windows_path(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(e.path.data()),
                                                                     e.path.size()));
        e.audio_offset = r.audio_offset;
        e.audio_len = r.audio_len;
        index.entries.push_back(std::move(e));
    }
    block = {};

    struct Silent {
        float db;
        float secs;
    };
    std::map<std::string, Silent> silent_paths;
    std::vector<std::uint8_t> audio;
    for (const auto& e : index.entries) {
        if (e.audio_len == 0 || !is_audio_path(e.path) || looks_like_stop_all(e.title) || e.audio_len > kMaxTestedAudio)
            continue;
        float est = entry_secs(e, e.end_pos);
        if (!(est > 0.0f)) {
            float bytes = e.bits_per_sample != 0 ? static_cast<float>(e.bits_per_sample) * 0.125f : 2.0f;
            float rate = e.sample_rate != 0 ? static_cast<float>(e.sample_rate) : 48000.0f;
            float ch = e.channels != 0 ? static_cast<float>(e.channels) : 1.0f;
            est = static_cast<float>(e.audio_len) / (bytes * rate * ch);
        }
        if (est > 5.0f) continue;
        audio.resize(e.audio_len);
        if (!read_at(fd.get(), e.audio_offset, audio.data(), audio.size())) continue;
        auto db = decoded_peak_db(audio);
        if (!db || *db > -45.0f) continue;
        silent_paths[e.path] = {*db, est};
        index.suspects.push_back({e.title, e.cart, *db, est});
    }
    audio = {};
    for (const auto& e : index.entries) {
        if (e.audio_len != 0 || looks_like_stop_all(e.title)) continue;
        bool known = std::any_of(index.suspects.begin(), index.suspects.end(),
                                 [&](const SuspectedStopAll& s) { return s.cart == e.cart; });
        auto it = silent_paths.find(e.path);
        if (!known && it != silent_paths.end()) index.suspects.push_back({e.title, e.cart, it->second.db, it->second.secs});
    }
    std::stable_sort(index.suspects.begin(), index.suspects.end(),
                     [](const SuspectedStopAll& x, const SuspectedStopAll& y) { return x.cart < y.cart; });
    if (!index.suspects.empty())
        std::fprintf(stderr, "[quibex] spoton: %zu near-silent short cart(s) may be stop-all buttons\n",
                     index.suspects.size());
    return index;
}

}  // namespace quibex_core::spoton
