#include "velko_quibex/http/request_parser.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>

namespace velko_quibex::http {

namespace bh = boost::beast::http;

namespace {

// Fields that the server and its screens read one copy of: a second copy, which another reader
// might take instead, is refused.
constexpr std::string_view kSingleFields[] = {"Host", "Origin", "Content-Length", "X-Quibex-Token"};

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A host name or IPv4 address: letters, digits, '-', '.', '_' and '~' (nothing that could
// split it, like a space, a comma or an '@').
bool is_name(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!(is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_' ||
              c == '~'))
            return false;
    return true;
}

// An IPv6 address in brackets, without them: hex digits, ':' and '.' (an IPv4 tail).
bool is_ip6(std::string_view s) {
    if (s.find(':') == std::string_view::npos) return false;
    for (char c : s)
        if (!(is_hex(c) || c == ':' || c == '.')) return false;
    return true;
}

bool is_port(std::string_view s) {
    if (s.empty() || s.size() > 5) return false;
    unsigned value = 0;
    for (char c : s) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

// One host with an optional port: "name", "name:port", "[v6]" or "[v6]:port".
bool is_authority(std::string_view host) {
    std::string_view port;
    bool has_port = false;
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos || !is_ip6(host.substr(1, close - 1))) return false;
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            has_port = true;
            port = rest.substr(1);
        }
    } else {
        const std::size_t colon = host.find(':');
        if (!is_name(host.substr(0, colon))) return false;
        if (colon != std::string_view::npos) {
            has_port = true;
            port = host.substr(colon + 1);
        }
    }
    return !has_port || is_port(port);
}

}  // namespace

RequestParser::RequestParser(const ParseLimits& limits) : limits_(limits) {
    header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    body_limit(static_cast<std::uint64_t>(limits.body_bytes));
    // One step per call, so that the caller sees the end of the headers before any body.
    eager(false);
}

std::size_t RequestParser::feed(std::string_view bytes) {
    if (state_ == State::Done || state_ == State::Failed) return 0;
    std::size_t used = 0;
    if (state_ == State::Header && header_folded(bytes)) {
        state_ = State::Failed;
        failure_status_ = 400;
        return 0;
    }
    while (state_ == State::Header || state_ == State::Body) {
        // Once Beast has read the last chunk's size line it reads that line again on every
        // call until the trailer ends, and it asserts that it is handed at least a whole
        // minimal last chunk ("0\r\n\r\n"). Wherever Beast stopped in a chunked body, at
        // least those five bytes are still to come, so holding back fewer until the next read
        // never stalls a request that will end.
        if (state_ == State::Body && chunked() && bytes.size() - used < kMinChunkedRest) break;
        error_code ec;
        const std::size_t n = put(boost::asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
        used += n;
        if (ec == bh::error::need_more) break;
        if (ec) {
            fail(ec);
            break;
        }
        if (is_done()) {
            state_ = State::Done;
            break;
        }
        // The headers just ended: hand back so the caller can look at them before the body.
        if (state_ == State::Header && is_header_done()) {
            state_ = State::Body;
            break;
        }
        if (used == bytes.size() || n == 0) break;
    }
    // What was parsed of the header is dropped by the caller: the bytes looked at shift with it.
    if (state_ == State::Header) fold_checked_ = fold_checked_ > used ? fold_checked_ - used : 0;
    return used;
}

// Until the header is all in, every call hands the bytes not yet parsed again with more after
// them: only what is new since the last look is read. A line the parser took was already seen
// not to be followed by a folded one.
bool RequestParser::header_folded(std::string_view bytes) {
    const std::size_t end = bytes.find("\r\n\r\n");
    // Up to the line end that ends the header; a line end followed by the body is not a fold.
    const std::size_t last = end == std::string_view::npos ? bytes.size() : end + 2;
    std::size_t at = fold_checked_ > 0 ? fold_checked_ - 1 : 0;
    while ((at = bytes.find("\r\n", at)) != std::string_view::npos && at < last) {
        if (at + 2 >= bytes.size()) break;
        if (bytes[at + 2] == ' ' || bytes[at + 2] == '\t') return true;
        at += 2;
    }
    // A line end whose next byte has not come yet is looked at again.
    fold_checked_ = std::min(last, bytes.size() >= 2 ? bytes.size() - 2 : std::size_t{0});
    return false;
}

void RequestParser::limit_body(std::size_t bytes) {
    if (bytes >= limits_.body_bytes) return;
    limits_.body_bytes = bytes;
    body_limit(static_cast<std::uint64_t>(bytes));
}

bool RequestParser::expects_continue() const {
    if (request_.version < 11) return false;
    const std::string* expect = request_.header("Expect");
    return expect && same_name(*expect, "100-continue");
}

void RequestParser::fail(const error_code& ec) {
    state_ = State::Failed;
    if (ec == bh::error::header_limit) failure_status_ = 431;
    else if (ec == bh::error::body_limit) failure_status_ = 413;
    else failure_status_ = 400;
}

void RequestParser::on_request_impl(verb, std::string_view method_text, std::string_view target, int version,
                                    error_code& ec) {
    header_bytes_ += method_text.size() + target.size() + 12;
    if (header_bytes_ > limits_.header_bytes) {
        ec = bh::error::header_limit;
        return;
    }
    request_.method = std::string(method_text);
    request_.target = std::string(target);
    request_.version = version;
}

void RequestParser::on_response_impl(int, std::string_view, int, error_code& ec) { ec = bh::error::bad_version; }

void RequestParser::on_field_impl(field, std::string_view name_text, std::string_view value, error_code& ec) {
    // Trailer fields count against the same caps; only the header's fields are kept.
    header_bytes_ += name_text.size() + value.size() + 4;
    if (header_bytes_ > limits_.header_bytes || request_.headers.size() >= limits_.header_count) {
        ec = bh::error::header_limit;
        return;
    }
    if (state_ != State::Header) return;
    for (std::string_view single : kSingleFields)
        if (same_name(name_text, single) && request_.header(single)) {
            ec = bh::error::bad_field;
            return;
        }
    if (same_name(name_text, "Transfer-Encoding")) {
        // Every coding of every Transfer-Encoding field, in order; empty list elements are none.
        transfer_encoding_ = true;
        std::string_view rest = value;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            const std::string_view coding = trim_ows(rest.substr(0, comma));
            if (!coding.empty()) transfer_codings_.emplace_back(coding);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    if (same_name(name_text, "Content-Length")) {
        const std::string_view digits = trim_ows(value);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
            ec = bh::error::bad_content_length;
            return;
        }
        content_length_ = true;
    }
    request_.headers.push_back({std::string(name_text), std::string(value)});
}

bool RequestParser::framing_is_strict() const {
    if (!transfer_encoding_) return true;
    // Chunked alone: a coding this server does not decode would reach the handler as if it
    // were the body, and a body without chunked framing has no end but the connection's.
    // Beside a Content-Length, or in an HTTP/1.0 request, the two framings disagree.
    return request_.version >= 11 && !content_length_ && transfer_codings_.size() == 1 &&
           same_name(transfer_codings_.front(), "chunked");
}

void RequestParser::on_header_impl(error_code& ec) {
    if (!framing_is_strict()) {
        ec = bh::error::bad_transfer_encoding;
        return;
    }
    // An HTTP/1.1 request names the one host it is for; an HTTP/1.0 one may leave it out.
    const std::string* host = request_.header("Host");
    if ((!host && request_.version >= 11) || (host && !is_authority(*host))) ec = bh::error::bad_field;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) {
    if (length && *length > limits_.body_bytes) {
        ec = bh::error::body_limit;
        return;
    }
    // Room for a declared body is made as it arrives, beyond a first piece: a client that
    // declares a large body and sends it slowly holds no more memory than it has sent.
    if (length) request_.body.reserve(std::min<std::size_t>(static_cast<std::size_t>(*length), kFirstBodyReserve));
}

std::size_t RequestParser::append_body(std::string_view bytes, error_code& ec) {
    if (bytes.size() > limits_.body_bytes - request_.body.size()) {
        ec = bh::error::body_limit;
        return 0;
    }
    request_.body.append(bytes);
    return bytes.size();
}

std::size_t RequestParser::on_body_impl(std::string_view body, error_code& ec) { return append_body(body, ec); }

void RequestParser::on_chunk_header_impl(std::uint64_t size, std::string_view extensions, error_code& ec) {
    if (size > limits_.body_bytes - request_.body.size()) ec = bh::error::body_limit;
    // Chunk extensions are read and dropped; their length counts like header bytes.
    header_bytes_ += extensions.size();
    if (header_bytes_ > 2 * limits_.header_bytes) ec = bh::error::header_limit;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, std::string_view body, error_code& ec) {
    return append_body(body, ec);
}

void RequestParser::on_finish_impl(error_code&) {}

}  // namespace velko_quibex::http
