#pragma once

// Reads one HTTP/1.x request from bytes as they arrive, within the server's caps: the request
// line and the header fields (bytes and count) and the body, whatever its transfer form
// (Content-Length, chunked, trailers). Beast's parser checks the syntax; this class keeps what
// it finds and counts.
//
// The framing is strict, so that no two readers of the same bytes can see two different
// requests: a Transfer-Encoding other than one "chunked" (an unknown coding, a list, an HTTP/1.0
// request carrying one), a Transfer-Encoding beside a Content-Length, a Content-Length that is
// not one plain number, and a second Host, Origin, Content-Length or X-Quibex-Token field are
// refused with 400, and the connection closes after the answer. So are an HTTP/1.1 request
// without a Host, a Host that is not one host with an optional port, and a folded header line
// (one that starts with a space or a tab): a reader that unfolds it and one that does not would
// see two different sets of fields.

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "velko_quibex/http/message.hpp"

namespace velko_quibex::http {

struct ParseLimits {
    std::size_t header_bytes = 8 * 1024;
    std::size_t header_count = 100;
    std::size_t body_bytes = 16 * 1024;
};

class RequestParser : private boost::beast::http::basic_parser<true> {
public:
    enum class State { Header, Body, Done, Failed };

    explicit RequestParser(const ParseLimits& limits);

    // Parses from the front of `bytes`; returns how many were used (the caller drops them,
    // whatever the state). Call again with more bytes while the state is Header or Body.
    std::size_t feed(std::string_view bytes);

    State state() const { return state_; }
    // After a failure: the status that refuses the request (400, 413 or 431).
    int failure_status() const { return failure_status_; }
    // Once the headers are in: the request so far (its body once Done).
    Request& request() { return request_; }
    // Lowers the cap on this request's body (before the body is read).
    void limit_body(std::size_t bytes);
    // The client asked to hear "100 Continue" before it sends the body.
    bool expects_continue() const;
    // The connection may carry another request after this one.
    bool keep_alive() const { return basic_parser::keep_alive(); }
    // The request has a body still to come.
    bool body_pending() const { return state_ == State::Body; }

private:
    using error_code = boost::beast::error_code;
    using field = boost::beast::http::field;
    using verb = boost::beast::http::verb;

    void on_request_impl(verb method, std::string_view method_text, std::string_view target, int version,
                         error_code& ec) override;
    void on_response_impl(int, std::string_view, int, error_code& ec) override;
    void on_field_impl(field name, std::string_view name_text, std::string_view value, error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
    std::size_t on_body_impl(std::string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t size, std::string_view extensions, error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t remain, std::string_view body, error_code& ec) override;
    void on_finish_impl(error_code& ec) override;

    std::size_t append_body(std::string_view bytes, error_code& ec);
    void fail(const error_code& ec);
    // The header's framing and single fields, once they are all in.
    bool framing_is_strict() const;
    // A line of the header (not yet parsed) starts with a space or a tab.
    bool header_folded(std::string_view bytes);

    static constexpr std::size_t kMinChunkedRest = 5;  // "0\r\n\r\n"
    static constexpr std::size_t kFirstBodyReserve = 64 * 1024;

    ParseLimits limits_;
    Request request_;
    std::size_t header_bytes_ = 0;
    // What the framing check looks at, gathered from the header's fields.
    bool transfer_encoding_ = false;
    std::vector<std::string> transfer_codings_;
    bool content_length_ = false;
    // How far the bytes of the header waiting to be parsed were looked at for folded lines.
    std::size_t fold_checked_ = 0;
    State state_ = State::Header;
    int failure_status_ = 400;
};

}  // namespace velko_quibex::http
