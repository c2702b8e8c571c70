// The file format read here is SQLite's own, version 3: a 100-byte header at the start of
// page 1, b-tree pages (table and index, interior and leaf), records, overflow chains, the
// free list, and the write-ahead log's frames.

#include "quibex_core/database/page_walk.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>

namespace quibex_core::database::page_walk {

namespace {

// Turns the raw bytes of a database image into pages, rows, index keys and schema entries, and
// skips single damaged cells instead of giving up on the whole page. Construction settles the page
// size and the usable size, from the file header or by trial, and the other reads rest on both.
// overlay_log is the one step that changes the image afterwards, so it has to run before any read
// that should see the log's content. A typical read follows a tree from its root to its leaves,
// takes the cells of each leaf, joins their overflow pages and splits the result into values. Two
// scans look at every page instead of following links, so they also find pages that no tree
// reaches.
constexpr std::string_view kMagic{"SQLite format 3\0", 16};
constexpr std::uint8_t kIndexInterior = 0x02, kTableInterior = 0x05, kIndexLeaf = 0x0A, kTableLeaf = 0x0D;
// How deep a b-tree can be: far beyond any real file (a depth of 40 already holds more rows
// than a 64-bit rowid can number), and the bound that keeps a damaged cycle from recursing.
constexpr int kMaxDepth = 40;

// Reads n bytes, most significant first. There is no bounds check, so the caller must already know
// that at + n lies inside b, and n must not exceed 4 or the top bytes are shifted out.
std::uint32_t be(std::string_view b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// A varint at `at` inside `b[0, end)`; nothing when it runs past the end.
std::optional<std::uint64_t> varint(std::string_view b, std::size_t& at, std::size_t end) {
    std::uint64_t v = 0;
    for (int i = 0; i < 9; ++i) {
        if (at >= end || at >= b.size()) return std::nullopt;
        const auto c = static_cast<unsigned char>(b[at++]);
        // The ninth byte gives all its 8 bits, which makes 8 * 7 + 8 = 64. Shorter forms give 7
        // bits a byte: 0x81 0x00 reads as (1 << 7) | 0 = 128, with `at` left just after the last
        // byte used.
        if (i == 8) return (v << 8) | c;
        v = (v << 7) | (c & 0x7f);
        if (!(c & 0x80)) return v;
    }
    return v;
}

// Accepts only powers of two from 512 to 65536, the sizes the format allows.
bool valid_page_size(std::size_t size) { return size >= 512 && size <= 65536 && std::has_single_bit(size); }

// The parts of a b-tree page's header that every reader here needs, checked against the page.
struct PageHeader {
    std::uint8_t type = 0;
    std::size_t cells = 0;
    std::size_t pointers = 0;  // offset of the cell pointer array
    std::uint32_t right = 0;   // interior pages: the right-most child
};

// Returns a header only when its type, pointer array and every cell pointer fit the page, so
// callers can loop over the cells without checking the pointers again. Cell offsets count from the
// start of the page, not from `offset`, which matters on page 1, where the b-tree header sits
// behind the file header.
std::optional<PageHeader> page_header(std::string_view page, std::size_t offset, std::size_t usable) {
    if (offset + 8 > usable) return std::nullopt;
    PageHeader h;
    h.type = static_cast<std::uint8_t>(page[offset]);
    const bool interior = h.type == kIndexInterior || h.type == kTableInterior;
    if (!interior && h.type != kIndexLeaf && h.type != kTableLeaf) return std::nullopt;
    // Interior headers are 4 bytes longer because they end with the right-most child's page
    // number.
    const std::size_t size = interior ? 12 : 8;
    if (offset + size > usable) return std::nullopt;
    h.cells = be(page, offset + 3, 2);
    h.pointers = offset + size;
    if (interior) h.right = be(page, offset + 8, 4);
    if (h.pointers + 2 * h.cells > usable) return std::nullopt;
    const std::size_t content = be(page, offset + 5, 2);
    // Two bytes cannot hold 65536, so the format stores it as 0.
    const std::size_t content_start = content == 0 ? 65536 : content;
    // Cell content must begin behind the pointer array. A leaf with 3 cells and offset 0 has its
    // pointers in bytes 8 to 13, so a content start below 14 is refused. An empty page skips this
    // test.
    if (h.cells > 0 && (content_start < h.pointers + 2 * h.cells || content_start > usable)) return std::nullopt;
    for (std::size_t i = 0; i < h.cells; ++i) {
        const std::size_t cell = be(page, h.pointers + 2 * i, 2);
        // This proves only that a cell's first byte is on the page. Readers still have to check
        // the end of whatever they take from it.
        if (cell < h.pointers + 2 * h.cells || cell >= usable) return std::nullopt;
    }
    return h;
}

// These three limits are the format's own formulas, in integer arithmetic whose order of
// operations matters. With 4096 usable bytes they give 489 for the minimum, 4061 for a table leaf
// and 1002 for an index page. Another rounding would put the overflow pointer in the wrong place.
std::size_t min_local(std::size_t usable) { return (usable - 12) * 32 / 255 - 23; }
std::size_t table_max_local(std::size_t usable) { return usable - 35; }
std::size_t index_max_local(std::size_t usable) { return (usable - 12) * 64 / 255 - 23; }

std::uint32_t read_word(const unsigned char* p, bool big_endian) {
    std::uint32_t v;
    // Copying through memcpy avoids a misaligned read, since p may point at any byte of the log.
    std::memcpy(&v, p, 4);
    const bool native_big = std::endian::native == std::endian::big;
    if (big_endian == native_big) return v;
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// The log's running checksum over `data` (a multiple of 8 bytes), continued from s0, s1.
void log_checksum(std::string_view data, bool big_endian, std::uint32_t& s0, std::uint32_t& s1) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
        // The second sum takes in the s0 just updated, so these two lines cannot be swapped.
        // Unsigned overflow wraps, as the checksum expects.
        s0 += read_word(p + i, big_endian) + s1;
        s1 += read_word(p + i + 4, big_endian) + s0;
    }
}

}  // namespace

std::optional<std::vector<Value>> decode_record(std::string_view record) {
    std::size_t at = 0;
    const auto header_size = varint(record, at, record.size());
    // The header size counts its own varint, so a value below `at` is impossible, and one past the
    // record would put the body outside it.
    if (!header_size || *header_size < at || *header_size > record.size()) return std::nullopt;
    const std::size_t header_end = static_cast<std::size_t>(*header_size);
    std::vector<std::uint64_t> types;
    while (at < header_end) {
        const auto t = varint(record, at, header_end);
        // Types 10 and 11 are reserved by the format and do not occur in a well-formed file.
        if (!t || *t == 10 || *t == 11) return std::nullopt;
        types.push_back(*t);
    }
    std::vector<Value> out;
    out.reserve(types.size());
    std::size_t body = header_end;
    for (std::uint64_t t : types) {
        Value v;
        std::size_t size = 0;
        if (t == 0) {
            v.kind = Value::Kind::Null;
        } else if (t <= 6 || t == 8 || t == 9) {
            v.kind = Value::Kind::Integer;
            static constexpr std::size_t kSizes[] = {0, 1, 2, 3, 4, 6, 8};
            // Types 8 and 9 stand for the constants 0 and 1 and take no bytes in the body. Types 5
            // and 6 break the simple count: they are 6 and 8 bytes wide.
            size = t <= 6 ? kSizes[t] : 0;
        } else if (t == 7) {
            v.kind = Value::Kind::Real;
            size = 8;
        } else {
            // From 12 on, the type carries the length, and its parity the kind: 17 is text of (17
            // - 12) / 2 = 2 bytes, 18 a blob of 3 bytes.
            const std::uint64_t n = (t - 12) / 2;
            // Checked before the cast, so that a huge length cannot be cut down to a plausible one
            // where size_t is narrower than 64 bits.
            if (n > record.size()) return std::nullopt;
            size = static_cast<std::size_t>(n);
            v.kind = t % 2 == 0 ? Value::Kind::Blob : Value::Kind::Text;
        }
        // body never exceeds record.size(), so the subtraction cannot wrap, while body + size
        // could.
        if (size > record.size() - body) return std::nullopt;
        const std::string_view field = record.substr(body, size);
        if (v.kind == Value::Kind::Integer) {
            if (t == 8 || t == 9) {
                v.integer = t == 9 ? 1 : 0;
            } else {
                std::uint64_t u = 0;
                for (char c : field) u = (u << 8) | static_cast<unsigned char>(c);
                // Sign-extend from the field's width.
                const unsigned bits = static_cast<unsigned>(size * 8);
                // The 3-byte field FF FF FE has its top bit, bit 23, set, so the bits above are
                // filled and the result is -2. An 8-byte field needs no filling, and shifting by
                // 64 would be undefined.
                if (bits < 64 && (u >> (bits - 1)) & 1u) u |= ~0ull << bits;
                v.integer = static_cast<std::int64_t>(u);
            }
        } else if (v.kind == Value::Kind::Real) {
            std::uint64_t u = 0;
            for (char c : field) u = (u << 8) | static_cast<unsigned char>(c);
            v.real = std::bit_cast<double>(u);
        } else if (v.kind != Value::Kind::Null) {
            v.bytes.assign(field);
        }
        body += size;
        out.push_back(std::move(v));
    }
    // The fields must use up the record exactly. Leftover bytes mean that header and body do not
    // belong together, so the whole record is refused.
    if (body != record.size()) return std::nullopt;
    return out;
}

// Splits the text between the outer brackets at top-level commas, then takes the leading name of
// each part. For `t(a INT, b DECIMAL(5,2), PRIMARY KEY(a))` it returns a and b: the comma in (5,2)
// sits at depth 1, and the last part is a table constraint.
std::optional<std::vector<std::string>> create_table_columns(std::string_view sql) {
    const std::size_t open = sql.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> parts;
    int depth = 0;
    std::size_t start = open + 1;
    bool closed = false;
    for (std::size_t i = open + 1; i < sql.size() && !closed; ++i) {
        const char c = sql[i];
        if (c == '\'' || c == '"' || c == '`' || c == '[') {
            const char end = c == '[' ? ']' : c;
            const std::size_t j = sql.find(end, i + 1);
            if (j == std::string_view::npos) return std::nullopt;
            // Jumps to the closing quote, so commas and brackets inside quotes do not count. A
            // doubled quote works too, because its second half simply opens the next quoted
            // stretch.
            i = j;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth == 0) {
                parts.push_back(sql.substr(start, i - start));
                closed = true;
            } else {
                --depth;
            }
        } else if (c == ',' && depth == 0) {
            parts.push_back(sql.substr(start, i - start));
            start = i + 1;
        }
    }
    if (!closed) return std::nullopt;
    std::vector<std::string> names;
    for (std::string_view part : parts) {
        std::size_t i = 0;
        while (i < part.size() && std::isspace(static_cast<unsigned char>(part[i]))) ++i;
        if (i == part.size()) return std::nullopt;
        std::string name;
        const char q = part[i];
        if (q == '"' || q == '`' || q == '[') {
            const char end = q == '[' ? ']' : q;
            const std::size_t j = part.find(end, i + 1);
            if (j == std::string_view::npos) return std::nullopt;
            name.assign(part.substr(i + 1, j - i - 1));
        } else {
            std::size_t j = i;
            while (j < part.size() && (std::isalnum(static_cast<unsigned char>(part[j])) || part[j] == '_')) ++j;
            name.assign(part.substr(i, j - i));
            std::string upper = name;
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // Only bare words are tested against the constraint keywords; a quoted name such as
            // "check" went through the branch above and stays a column.
            if (upper == "CONSTRAINT" || upper == "PRIMARY" || upper == "UNIQUE" || upper == "CHECK" || upper == "FOREIGN")
                continue;
        }
        if (name.empty()) return std::nullopt;
        names.push_back(std::move(name));
    }
    if (names.empty()) return std::nullopt;
    return names;
}

FileImage::FileImage(std::string bytes) : bytes_(std::move(bytes)) {
    if (bytes_.size() >= 100 && std::string_view(bytes_).substr(0, 16) == kMagic) {
        const std::uint32_t raw = be(bytes_, 16, 2);
        // The two-byte field stores 65536 as 1.
        const std::size_t size = raw == 1 ? 65536 : raw;
        const std::size_t reserved = static_cast<unsigned char>(bytes_[20]);
        // The format fixes these three bytes at 64, 32 and 32, which makes them a cheap test of
        // whether the header is intact.
        const bool fractions = bytes_[21] == 64 && bytes_[22] == 32 && bytes_[23] == 32;
        // At least 480 usable bytes must remain after the reserved tail. The local size formulas
        // subtract from this number and rely on it being large enough.
        if (valid_page_size(size) && size >= reserved + 480 && fractions) {
            page_size_ = size;
            usable_ = size - reserved;
            header_intact_ = true;
        }
    }
    if (!header_intact_) {
        page_size_ = guess_page_size();
        // With no header to trust, the reserved byte count is unknown and the whole page is taken
        // as usable. If no size scored, both members are 0 and the image has no pages.
        usable_ = page_size_;
    }
}

std::size_t FileImage::guess_page_size() const {
    // Each candidate size is scored by the pages that read as b-tree pages at that size. A
    // size smaller than the true one cuts pages whose cells lie near their ends (where cells
    // are placed first); a larger one sees only every second page or fewer.
    std::size_t best = 0, best_score = 0;
    for (std::size_t size = 512; size <= 65536; size *= 2) {
        if (bytes_.size() < size) break;
        const std::size_t pages = bytes_.size() / size;
        std::size_t score = 0;
        for (std::size_t p = 1; p <= pages; ++p) {
            const std::string_view pg = std::string_view(bytes_).substr((p - 1) * size, size);
            if (page_header(pg, p == 1 ? 100 : 0, size)) ++score;
        }
        // Sizes are tried in rising order, so a tie goes to the larger one.
        if (score > 0 && score >= best_score) {
            best = size;
            best_score = score;
        }
    }
    return best;
}

std::uint32_t FileImage::page_count() const {
    if (page_size_ == 0) return 0;
    const std::size_t n = bytes_.size() / page_size_;
    // The cap keeps loops of the form p <= page_count() finite: a 32-bit p can still step past
    // 0xFFFFFFFE. Bytes of an unfinished last page are not counted.
    return n > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<std::uint32_t>(n);
}

std::optional<std::int32_t> FileImage::user_version() const {
    if (!header_intact_) return std::nullopt;
    return static_cast<std::int32_t>(be(bytes_, 60, 4));
}

// Page numbers start at 1; 0 and numbers past the end give an empty view. The view points into
// bytes_, so it must not be kept across a call to overlay_log.
std::string_view FileImage::page(std::uint32_t number) const {
    if (number == 0 || number > page_count()) return {};
    return std::string_view(bytes_).substr(static_cast<std::size_t>(number - 1) * page_size_, page_size_);
}

std::optional<std::string> FileImage::payload(std::string_view pg, std::size_t at, std::uint64_t size,
                                              std::size_t max_local, std::size_t& end) const {
    // A payload can never be larger than the file that holds it.
    if (size > static_cast<std::uint64_t>(page_count()) * usable_) return std::nullopt;
    const std::size_t total = static_cast<std::size_t>(size);
    std::size_t local = total;
    if (total > max_local) {
        const std::size_t m = min_local(usable_);
        // Keeps on the page what would not fill a last overflow page. With 4096 usable bytes, a
        // 5000-byte table payload gives 489 + 4511 % 4092 = 908 local bytes and exactly one full
        // overflow page. At 4100 bytes k would be 4100, over the 4061 limit, so only the minimum
        // of 489 stays.
        const std::size_t k = m + (total - m) % (usable_ - 4);
        local = k <= max_local ? k : m;
    }
    if (at > usable_ || local > usable_ - at) return std::nullopt;
    std::string out(pg.substr(at, local));
    end = at + local;
    if (local == total) return out;
    if (end + 4 > usable_) return std::nullopt;
    std::uint32_t next = be(pg, end, 4);
    end += 4;
    std::set<std::uint32_t> seen;
    std::size_t remaining = total - local;
    while (remaining > 0) {
        // A chain that leaves the file or comes back on itself is damaged.
        const std::string_view over = page(next);
        if (over.empty() || next == 1 || !seen.insert(next).second) return std::nullopt;
        // Each overflow page begins with the 4-byte number of the next one, which leaves usable_ -
        // 4 for content. The number on the last page is not followed, as the loop ends by byte
        // count.
        const std::size_t take = std::min(remaining, usable_ - 4);
        out.append(over.substr(4, take));
        remaining -= take;
        next = be(over, 0, 4);
    }
    return out;
}

// Gives nothing only when the page is not a readable table leaf. A cell that fails to parse is
// left out, so there may be fewer rows than cell_count reports.
std::optional<std::vector<Row>> FileImage::leaf_rows(std::uint32_t number) const {
    const std::string_view pg = page(number);
    if (pg.empty()) return std::nullopt;
    const auto h = page_header(pg, header_offset(number), usable_);
    if (!h || h->type != kTableLeaf) return std::nullopt;
    std::vector<Row> rows;
    for (std::size_t i = 0; i < h->cells; ++i) {
        // `at` moves through the cell: payload size, rowid, then the first payload byte, which is
        // where payload() starts.
        std::size_t at = be(pg, h->pointers + 2 * i, 2);
        const auto size = varint(pg, at, usable_);
        const auto rowid = size ? varint(pg, at, usable_) : std::nullopt;
        if (!rowid) continue;
        std::size_t end = 0;
        const auto bytes = payload(pg, at, *size, table_max_local(usable_), end);
        if (!bytes) continue;
        auto values = decode_record(*bytes);
        if (!values) continue;
        rows.push_back(Row{static_cast<std::int64_t>(*rowid), std::move(*values)});
    }
    return rows;
}

std::optional<std::size_t> FileImage::cell_count(std::uint32_t number) const {
    const std::string_view pg = page(number);
    if (pg.empty()) return std::nullopt;
    const auto h = page_header(pg, header_offset(number), usable_);
    if (!h) return std::nullopt;
    return h->cells;
}

// Interior index pages hold keys of their own, not copies of leaf keys, so a full list of an
// index's keys needs both kinds of page.
std::optional<std::vector<std::vector<Value>>> FileImage::index_keys(std::uint32_t number) const {
    const std::string_view pg = page(number);
    if (pg.empty()) return std::nullopt;
    const auto h = page_header(pg, header_offset(number), usable_);
    if (!h || (h->type != kIndexLeaf && h->type != kIndexInterior)) return std::nullopt;
    std::vector<std::vector<Value>> keys;
    for (std::size_t i = 0; i < h->cells; ++i) {
        std::size_t at = be(pg, h->pointers + 2 * i, 2);
        // An interior cell starts with its child's page number. Should this step leave the page,
        // varint refuses the position and the cell is skipped.
        if (h->type == kIndexInterior) at += 4;
        const auto size = varint(pg, at, usable_);
        if (!size) continue;
        std::size_t end = 0;
        const auto bytes = payload(pg, at, *size, index_max_local(usable_), end);
        if (!bytes) continue;
        if (auto values = decode_record(*bytes)) keys.push_back(std::move(*values));
    }
    return keys;
}

// Walks depth first, children from left to right and the right-most child last, so `leaves` comes
// out in key order. A bad page clears `complete` and ends only its own branch; its siblings are
// still visited.
Tree FileImage::tree(std::uint32_t root) const {
    Tree out;
    std::optional<bool> index;  // the kind of tree, from its root
    std::function<void(std::uint32_t, int)> walk = [&](std::uint32_t number, int depth) {
        const std::string_view pg = page(number);
        // Checking against the pages already taken stops cycles and also pages claimed by two
        // parents, so no page is listed twice.
        if (pg.empty() || depth > kMaxDepth || out.pages.count(number)) {
            out.complete = false;
            return;
        }
        const auto h = page_header(pg, header_offset(number), usable_);
        const bool is_index = h && (h->type == kIndexInterior || h->type == kIndexLeaf);
        // A table tree never contains index pages or the reverse, so a mismatch means a child
        // pointer leads into some other tree.
        if (!h || (index && *index != is_index)) {
            out.complete = false;
            return;
        }
        index = is_index;
        out.pages.insert(number);
        if (h->type == kTableLeaf || h->type == kIndexLeaf) {
            out.leaves.push_back(number);
            return;
        }
        for (std::size_t i = 0; i < h->cells; ++i) {
            const std::size_t cell = be(pg, h->pointers + 2 * i, 2);
            if (cell + 4 > usable_) {
                out.complete = false;
                continue;
            }
            walk(be(pg, cell, 4), depth + 1);
        }
        walk(h->right, depth + 1);
    };
    walk(root, 0);
    return out;
}

// The schema table always has its root at page 1. `complete` speaks for the pages of that tree,
// not for single rows: a row of the wrong shape is passed over without clearing it.
std::vector<SchemaEntry> FileImage::schema(bool& complete) const {
    std::vector<SchemaEntry> out;
    const Tree t = tree(1);
    complete = t.complete;
    for (std::uint32_t leaf : t.leaves) {
        const auto rows = leaf_rows(leaf);
        if (!rows) {
            complete = false;
            continue;
        }
        for (const Row& r : *rows) {
            const auto& v = r.values;
            if (v.size() != 5 || v[0].kind != Value::Kind::Text || v[1].kind != Value::Kind::Text ||
                v[2].kind != Value::Kind::Text || v[3].kind != Value::Kind::Integer)
                continue;
            // The number must fit the 32-bit field it is cast to. Zero is let through, since views
            // and triggers have no page of their own.
            if (v[3].integer < 0 || v[3].integer > 0xFFFFFFFF) continue;
            // The fifth column is NULL for indexes that SQLite makes by itself; they get an empty
            // string.
            SchemaEntry e{v[0].bytes, v[1].bytes, v[2].bytes, static_cast<std::uint32_t>(v[3].integer),
                          v[4].kind == Value::Kind::Text ? v[4].bytes : std::string()};
            out.push_back(std::move(e));
        }
    }
    return out;
}

std::set<std::uint32_t> FileImage::free_pages() const {
    std::set<std::uint32_t> out;
    // Without a header that reads whole, its list pointer may be anything; no page is taken
    // for free on its word.
    if (!header_intact_) return out;
    std::uint32_t trunk = be(bytes_, 32, 4);
    std::set<std::uint32_t> trunks;
    while (trunk != 0) {
        const std::string_view pg = page(trunk);
        // A trunk seen before would loop forever. The list simply ends there, and the pages
        // gathered so far are kept.
        if (pg.empty() || !trunks.insert(trunk).second || usable_ < 8) break;
        out.insert(trunk);
        const std::size_t n = be(pg, 4, 4);
        // A trunk holds the next trunk's number, a count, then the leaf numbers. With 4096 usable
        // bytes that leaves room for 1022 entries, and a larger count would read past the page.
        if (n > usable_ / 4 - 2) break;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t leaf = be(pg, 8 + 4 * i, 4);
            if (leaf != 0 && leaf <= page_count()) out.insert(leaf);
        }
        trunk = be(pg, 0, 4);
    }
    return out;
}

std::vector<std::uint32_t> FileImage::table_leaf_pages() const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t p = 1; p <= page_count(); ++p) {
        const std::string_view pg = page(p);
        const std::size_t offset = header_offset(p);
        // Tests the type byte alone, so a listed page may still be refused by leaf_rows.
        if (offset < pg.size() && static_cast<std::uint8_t>(pg[offset]) == kTableLeaf) out.push_back(p);
    }
    return out;
}

std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> FileImage::table_interior_pages() const {
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> out;
    for (std::uint32_t p = 1; p <= page_count(); ++p) {
        const std::string_view pg = page(p);
        const auto h = page_header(pg, header_offset(p), usable_);
        if (!h || h->type != kTableInterior) continue;
        std::vector<std::uint32_t> children;
        for (std::size_t i = 0; i < h->cells; ++i) {
            const std::size_t cell = be(pg, h->pointers + 2 * i, 2);
            if (cell + 4 <= usable_) children.push_back(be(pg, cell, 4));
        }
        // The right-most child has no cell, so it is added last, which keeps the children in key
        // order. Their numbers are not checked against the page count.
        children.push_back(h->right);
        out.emplace_back(p, std::move(children));
    }
    return out;
}

// Copies the log's committed pages over the image and returns how many distinct pages were
// replaced, or 0 when the log does not apply.
std::size_t FileImage::overlay_log(std::string_view log) {
    if (log.size() < 32) return 0;
    const std::uint32_t magic = be(log, 0, 4);
    if (magic != 0x377f0682 && magic != 0x377f0683) return 0;
    // The low bit of the magic tells the byte order of the checksum's words only; the log's own
    // fields are big-endian either way.
    const bool big = magic & 1;
    const std::size_t size = be(log, 8, 4) == 1 ? 65536 : be(log, 8, 4);
    if (!valid_page_size(size)) return 0;
    std::uint32_t s0 = 0, s1 = 0;
    log_checksum(log.substr(0, 24), big, s0, s1);
    if (s0 != be(log, 24, 4) || s1 != be(log, 28, 4)) return 0;
    // The log's page size is checked by its checksum; a header that does not read is not.
    if (!header_intact_) {
        page_size_ = size;
        usable_ = size;
    } else if (size != page_size_) {
        return 0;
    }
    const std::uint32_t salt1 = be(log, 16, 4), salt2 = be(log, 20, 4);
    std::map<std::uint32_t, std::size_t> pending, committed;  // page → offset of its content in the log
    std::size_t committed_pages = 0;
    for (std::size_t at = 32; at + 24 + size <= log.size(); at += 24 + size) {
        // Frames whose salts differ from the log header's are left from an earlier use of the log,
        // so reading ends at the first one.
        if (be(log, at + 8, 4) != salt1 || be(log, at + 12, 4) != salt2) break;
        log_checksum(log.substr(at, 8), big, s0, s1);
        // The sums run on from the log header through each frame in turn, skipping the frame's
        // salts and stored checksum. One bad frame therefore ends the reading, as nothing after it
        // can be verified.
        log_checksum(log.substr(at + 24, size), big, s0, s1);
        if (s0 != be(log, at + 16, 4) || s1 != be(log, at + 20, 4)) break;
        const std::uint32_t number = be(log, at, 4);
        if (number == 0) break;
        pending[number] = at + 24;
        // A nonzero page count marks a commit. Until then frames wait in `pending`, and a later
        // frame replaces an earlier one for the same page. After frames for page 3, page 5 with a
        // commit, and page 3 again, only the first two are applied.
        if (const std::uint32_t pages = be(log, at + 4, 4); pages != 0) {
            for (const auto& [p, offset] : pending) committed[p] = offset;
            pending.clear();
            committed_pages = pages;
        }
    }
    if (committed.empty()) return 0;
    // Covers both the committed size and the highest page written, so every replace below stays
    // inside the image. With a committed size of 5 and a highest page of 7, room for 7 pages is
    // made.
    const std::size_t needed = std::max(committed_pages, static_cast<std::size_t>(committed.rbegin()->first)) * size;
    if (bytes_.size() < needed) bytes_.resize(needed, '\0');
    for (const auto& [p, offset] : committed) bytes_.replace(static_cast<std::size_t>(p - 1) * size, size, log.substr(offset, size));
    return committed.size();
}

}  // namespace quibex_core::database::page_walk
