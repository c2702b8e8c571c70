/*
 * Decodes the bytes of a datagram into a tree of messages and bundles by recursive descent. A
 * packet is read as a bundle or a message according to its first bytes; a bundle reads its
 * elements as packets again, and a message reads its address, its type tags and then the argument
 * data the tags call for. A Reader carries the position and the error, and a false result is
 * passed straight up to the entry point, which returns the error in place of the packet. Strings
 * and blobs are copied out, so the result does not refer to the datagram.
 */
#include "quibex_core/control_protocol/osc_packet.hpp"
#include "quibex_core/control_protocol/references.hpp"
#include "quibex_json/writer.hpp"

#include <bit>
#include <cstring>
#include <optional>
#include <string_view>

namespace quibex_core::control_protocol {

// Comparing the content uses OscPacket's operator==, which comes back here for nested bundles. It
// is defined outside the class because OscPacket is still incomplete where OscBundle is declared.
bool OscBundle::operator==(const OscBundle& other) const { return time == other.time && content == other.content; }

// Gives, for example, "OSC: malformed string at byte 8". A new error kind needs a case here, or
// the reason stays blank.
std::string OscError::message() const {
    std::string what;
    switch (kind) {
        case OscErrorKind::Empty: what = "empty packet"; break;
        case OscErrorKind::Truncated: what = "packet ends inside a field"; break;
        case OscErrorKind::BadString: what = "malformed string"; break;
        case OscErrorKind::BadAddress: what = "address does not begin with '/'"; break;
        case OscErrorKind::BadTypeTags: what = "malformed type tag string"; break;
        case OscErrorKind::BadBlobSize: what = "negative blob size"; break;
        case OscErrorKind::BadBundleElement: what = "malformed bundle element"; break;
        case OscErrorKind::TooDeep: what = "bundles or arrays nested too deeply"; break;
    }
    return "OSC: " + what + " at byte " + std::to_string(offset);
}

namespace {

// The explicit length keeps the closing NUL in the view; built from the literal alone it would
// stop after 7 characters.
constexpr std::string_view kBundleTag{"#bundle\0", 8};

bool valid_utf8(std::string_view s) { return quibex_json::is_valid_utf8(s); }

// A cursor over the bytes of one packet, which it does not own. pos_ stays within bytes_, and
// base_ is where those bytes begin in the datagram, so offset() counts from the datagram's start
// even for a nested element. The reading methods that return bool set error when they return
// false.
class Reader {
public:
    Reader(std::span<const std::uint8_t> bytes, std::size_t base) : bytes_(bytes), base_(base) {}

    std::size_t remaining() const { return bytes_.size() - pos_; }
    std::size_t offset() const { return base_ + pos_; }
    bool at_end() const { return pos_ == bytes_.size(); }
    std::optional<OscError> error;

    // Records the current position, so it must be called before pos_ moves past the fault. The
    // first error is kept, and the false result lets callers return the call directly.
    bool fail(OscErrorKind kind) {
        if (!error) error = OscError{kind, offset()};
        return false;
    }

    bool u32(std::uint32_t& out) {
        if (remaining() < 4) return fail(OscErrorKind::Truncated);
        // Most significant byte first. The bytes are widened before shifting, because a plain
        // uint8_t would be promoted to a signed int and shifted into its sign bit.
        out = (std::uint32_t{bytes_[pos_]} << 24) | (std::uint32_t{bytes_[pos_ + 1]} << 16) |
              (std::uint32_t{bytes_[pos_ + 2]} << 8) | std::uint32_t{bytes_[pos_ + 3]};
        pos_ += 4;
        return true;
    }
    bool u64(std::uint64_t& out) {
        std::uint32_t hi = 0, lo = 0;
        // Checking all eight bytes at once means neither half can fail below, and a short field
        // leaves the position at its start.
        if (remaining() < 8) return fail(OscErrorKind::Truncated);
        u32(hi);
        u32(lo);
        out = (std::uint64_t{hi} << 32) | lo;
        return true;
    }
    // A string: its bytes, a terminating NUL and NULs up to a multiple of four.
    bool string(std::string& out) {
        const auto* start = bytes_.data() + pos_;
        // With no bytes left nothing is found, so a string that is missing altogether is reported
        // as BadString, not Truncated.
        const void* nul = std::memchr(start, 0, remaining());
        if (nul == nullptr) return fail(OscErrorKind::BadString);
        const auto len = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - start);
        // The terminator counts, so a length of 3 takes 4 bytes, while a length of 4 takes 8 and
        // an empty string still takes 4.
        const std::size_t padded = (len / 4 + 1) * 4;
        if (padded > remaining()) return fail(OscErrorKind::Truncated);
        for (std::size_t i = len; i < padded; ++i)
            if (start[i] != 0) return fail(OscErrorKind::BadString);
        std::string_view text(reinterpret_cast<const char*>(start), len);
        if (!valid_utf8(text)) return fail(OscErrorKind::BadString);
        out.assign(text);
        pos_ += padded;
        return true;
    }
    bool blob(OscArgument::Blob& out) {
        std::uint32_t raw = 0;
        if (!u32(raw)) return false;
        const auto size = static_cast<std::int32_t>(raw);
        // The size is signed on the wire: FF FF FF FF reads as -1. The position goes back over it
        // so that the error points at the size itself.
        if (size < 0) {
            pos_ -= 4;
            return fail(OscErrorKind::BadBlobSize);
        }
        const auto len = static_cast<std::size_t>(size);
        // A blob has no terminator, so unlike a string a length of 4 takes 4 bytes; 5 takes 8 and
        // 0 takes none. Testing this before the copy keeps a huge claimed size from causing an
        // allocation.
        const std::size_t padded = (len + 3) / 4 * 4;
        if (padded > remaining()) return fail(OscErrorKind::Truncated);
        out.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
                   bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + len));
        pos_ += padded;
        return true;
    }
    // Does not check n: the caller must already know that n bytes remain, as subspan past the end
    // is undefined.
    std::span<const std::uint8_t> take(std::size_t n) {
        auto s = bytes_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    bool starts_with(std::string_view prefix) const {
        return remaining() >= prefix.size() && std::memcmp(bytes_.data() + pos_, prefix.data(), prefix.size()) == 0;
    }
    std::size_t base() const { return base_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t base_;
    std::size_t pos_ = 0;
};

// Walks the tags and the argument data side by side. `at` is shared by the nested calls, so after
// an array the outer call goes on behind its "]". With tags ",i[sf]T" the result is three
// arguments, the second an array of two. Errors found in the tags carry the position reached in
// the data, since the reader is already past the tag string.
bool read_args(Reader& r, std::string_view tags, std::size_t& at, int depth, std::vector<OscArgument>& out,
               bool in_array) {
    while (at < tags.size()) {
        const char tag = tags[at++];
        OscArgument arg;
        switch (tag) {
            case 'i': {
                std::uint32_t v = 0;
                if (!r.u32(v)) return false;
                arg.value = static_cast<std::int32_t>(v);
                break;
            }
            case 'f': {
                std::uint32_t v = 0;
                if (!r.u32(v)) return false;
                arg.value = std::bit_cast<float>(v);
                break;
            }
            case 's': {
                std::string s;
                if (!r.string(s)) return false;
                arg.value = std::move(s);
                break;
            }
            case 'S': {
                OscArgument::Symbol s;
                if (!r.string(s.text)) return false;
                arg.value = std::move(s);
                break;
            }
            case 'b': {
                OscArgument::Blob b;
                if (!r.blob(b)) return false;
                arg.value = std::move(b);
                break;
            }
            case 'h': {
                std::uint64_t v = 0;
                if (!r.u64(v)) return false;
                arg.value = static_cast<std::int64_t>(v);
                break;
            }
            case 'd': {
                std::uint64_t v = 0;
                if (!r.u64(v)) return false;
                arg.value = std::bit_cast<double>(v);
                break;
            }
            case 't': {
                OscTimeTag t;
                if (!r.u32(t.seconds) || !r.u32(t.fraction)) return false;
                arg.value = t;
                break;
            }
            case 'c': {
                std::uint32_t v = 0;
                if (!r.u32(v)) return false;
                arg.value = OscArgument::Char{v};
                break;
            }
            case 'r': {
                std::uint32_t v = 0;
                if (!r.u32(v)) return false;
                // The first byte on the wire is the highest one of v, so the shifts give the bytes
                // back in their sent order.
                arg.value = OscColour{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                      static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
                break;
            }
            case 'm': {
                std::uint32_t v = 0;
                if (!r.u32(v)) return false;
                arg.value = OscMidi{{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                     static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}};
                break;
            }
            // These four tags are the whole value and take no bytes from the data.
            case 'T': arg.value = true; break;
            case 'F': arg.value = false; break;
            case 'N': arg.value = OscArgument::Nil{}; break;
            case 'I': arg.value = OscArgument::Infinitum{}; break;
            case '[': {
                // Limits the recursion that the sender's brackets can cause: 16 nested arrays are
                // read, the 17th "[" is refused.
                if (depth + 1 > kOscMaxDepth) return r.fail(OscErrorKind::TooDeep);
                OscArray items;
                if (!read_args(r, tags, at, depth + 1, items, true)) return false;
                arg.value = std::move(items);
                break;
            }
            case ']':
                // Outside an array there is nothing to close. Inside one, the return skips the
                // push_back below, so the bracket adds no argument.
                if (!in_array) return r.fail(OscErrorKind::BadTypeTags);
                return true;
            // The size of an unknown type's data is not known, so the arguments after it could not
            // be located; the whole message is refused.
            default: return r.fail(OscErrorKind::BadTypeTags);
        }
        out.push_back(std::move(arg));
    }
    // The tags ran out inside an array.
    if (in_array) return r.fail(OscErrorKind::BadTypeTags);
    return true;
}

bool read_message(Reader& r, OscMessage& msg) {
    // Kept because the reader has moved past the address by the time it is judged; fail() would
    // report the position after it.
    const std::size_t address_at = r.offset();
    if (!r.string(msg.address)) return false;
    // Senders that pad the address with blanks are still obeyed: the listener trims it.
    const std::string_view trimmed = trim_unicode_whitespace(msg.address);
    // Only this test uses the trimmed view; msg.address keeps its blanks until
    // normalise_osc_address removes them.
    if (trimmed.empty() || trimmed.front() != '/') {
        r.error = OscError{OscErrorKind::BadAddress, address_at};
        return false;
    }
    // A message without a type tag string has no arguments.
    if (r.at_end()) return true;
    const std::size_t tags_at = r.offset();
    std::string tags;
    if (!r.string(tags)) return false;
    if (tags.empty() || tags.front() != ',') {
        r.error = OscError{OscErrorKind::BadTypeTags, tags_at};
        return false;
    }
    // Starts behind the ",". Array depth begins at 0 here however many bundles enclose the
    // message, so the two kinds of nesting are limited separately.
    std::size_t at = 1;
    return read_args(r, tags, at, 0, msg.args, false);
}

// Declared ahead because read_bundle and read_packet call each other.
bool read_packet(Reader& r, OscPacket& out, int depth);

// The caller must have seen the bundle tag, since it is skipped here unchecked. A bundle that ends
// after its time tag is valid and has no content.
bool read_bundle(Reader& r, OscBundle& bundle, int depth) {
    r.take(kBundleTag.size());
    if (!r.u32(bundle.time.seconds) || !r.u32(bundle.time.fraction)) return false;
    while (!r.at_end()) {
        const std::size_t element_at = r.offset();
        std::uint32_t raw = 0;
        if (!r.u32(raw)) {
            // Replaces the Truncated error set by u32: one to three stray bytes after the last
            // element count as a malformed element.
            r.error = OscError{OscErrorKind::BadBundleElement, element_at};
            return false;
        }
        const auto size = static_cast<std::int32_t>(raw);
        if (size <= 0 || size % 4 != 0 || static_cast<std::size_t>(size) > r.remaining()) {
            r.error = OscError{OscErrorKind::BadBundleElement, element_at};
            return false;
        }
        const std::size_t content_at = r.offset();
        // The inner reader sees just this element, so a bad length inside cannot reach into the
        // next one. In a top-level bundle the first element's size is at byte 16 and its content
        // at 20, so a fault 4 bytes into it is reported at 24.
        Reader inner(r.take(static_cast<std::size_t>(size)), content_at);
        OscPacket element;
        if (!read_packet(inner, element, depth + 1)) {
            // One bad element refuses the whole bundle, including the elements already decoded.
            r.error = inner.error;
            return false;
        }
        bundle.content.push_back(std::move(element));
    }
    return true;
}

// `depth` is the number of bundles already open around this packet. Empty can arise just for the
// datagram itself, as read_bundle refuses elements of size 0.
bool read_packet(Reader& r, OscPacket& out, int depth) {
    if (r.remaining() == 0) return r.fail(OscErrorKind::Empty);
    if (r.starts_with(kBundleTag)) {
        // Sixteen nested bundles are accepted and a seventeenth is refused; a message inside the
        // sixteenth is still read.
        if (depth + 1 > kOscMaxDepth) return r.fail(OscErrorKind::TooDeep);
        OscBundle bundle;
        if (!read_bundle(r, bundle, depth)) return false;
        out.value = std::move(bundle);
        return true;
    }
    OscMessage msg;
    if (!read_message(r, msg)) return false;
    out.value = std::move(msg);
    return true;
}

}  // namespace

std::variant<OscPacket, OscError> decode_osc_packet(std::span<const std::uint8_t> datagram) {
    Reader r(datagram, 0);
    OscPacket packet;
    // The failing paths above set an error, so the Truncated value is merely a fallback that
    // avoids reading an empty optional.
    if (!read_packet(r, packet, 0)) return r.error.value_or(OscError{OscErrorKind::Truncated, r.offset()});
    return packet;
}

}  // namespace quibex_core::control_protocol
