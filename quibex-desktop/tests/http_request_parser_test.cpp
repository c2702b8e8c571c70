// The request parser as the server drives it: bytes arrive in reads of any size, the parser
// takes what it can, and the rest waits in the buffer for the next read. Whatever the split,
// every request ends the same way (the same request, or the same refusal).

#include "velko_quibex/http/request_parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

namespace http = velko_quibex::http;
using State = http::RequestParser::State;

struct Outcome {
    State state = State::Header;
    int status = 0;     // the refusal's status when Failed
    std::string body;   // the body when Done
    std::size_t rest = 0;  // bytes left after the request
};

// Feeds `stream` as reads of `step` bytes, as the server does.
Outcome parse_in_steps(const std::string& stream, std::size_t step) {
    http::RequestParser parser(http::ParseLimits{512, 16, 256});
    std::size_t taken = 0, end = 0;
    for (;;) {
        const auto before = parser.state();
        taken += parser.feed(std::string_view(stream).substr(taken, end - taken));
        // The parser hands back at the end of the headers; the server then feeds it again.
        if (before == State::Header && parser.state() == State::Body) continue;
        if (parser.state() == State::Done || parser.state() == State::Failed || end == stream.size()) break;
        end = std::min(stream.size(), end + step);
    }
    Outcome out;
    out.state = parser.state();
    if (out.state == State::Failed) out.status = parser.failure_status();
    if (out.state == State::Done) out.body = parser.request().body;
    out.rest = stream.size() - taken;
    return out;
}

TEST(HttpRequestParser, ChunkedBodiesEndTheSameWhateverTheSplit) {
    const std::string head = "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* what;
        std::string chunks;
        State state;
        int status;
        std::string body;
        std::size_t rest;
    };
    const std::vector<Case> cases = {
        {"empty body", "0\r\n\r\n", State::Done, 0, "", 0},
        {"empty body, then the next request", "0\r\n\r\nGET / HTTP/1.1\r\n\r\n", State::Done, 0, "", 18},
        {"empty body with a trailer", "0\r\nT: v\r\n\r\n", State::Done, 0, "", 0},
        {"empty body with a bad trailer line", "0\r\nabc\r\ngth: 4\r\n\r\n", State::Failed, 400, "", 0},
        {"chunks and a trailer", "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nT: v\r\n\r\n", State::Done, 0, "abcde", 0},
        {"chunks and a bad trailer line", "1\r\nq\r\n0\r\nabc\r\n\r\n", State::Failed, 400, "", 0},
        {"a last chunk of many zeros", "000\r\n\r\n", State::Done, 0, "", 0},
        {"chunks over the cap", "100\r\n" + std::string(256, 'z') + "\r\n1\r\nz\r\n0\r\n\r\n", State::Failed, 413, "", 0},
        {"a chunk size that is no number", "zz\r\n0\r\n\r\n", State::Failed, 400, "", 0},
    };
    for (const auto& c : cases) {
        const std::string stream = head + c.chunks;
        for (std::size_t step = 1; step <= stream.size(); ++step) {
            SCOPED_TRACE(std::string(c.what) + ", reads of " + std::to_string(step) + " bytes");
            const auto out = parse_in_steps(stream, step);
            ASSERT_EQ(out.state, c.state);
            if (c.state == State::Failed) {
                EXPECT_EQ(out.status, c.status);
            } else {
                EXPECT_EQ(out.body, c.body);
                EXPECT_EQ(out.rest, c.rest);
            }
        }
    }
}

// Only one framing is taken: one Content-Length, or Transfer-Encoding "chunked" alone (HTTP/1.1).
// Any other form could be read as one request here and as two elsewhere (or the other way
// round), so it is refused with 400, before its body; so is a second copy of a field that a
// check reads one copy of.
TEST(HttpRequestParser, FramingAndSingleFieldsAreStrict) {
    struct Case {
        const char* what;
        std::string head;  // the request's fields, each with its line end
        std::string after;
        State state;
        std::string body;
    };
    const std::string second = "GET /second HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::vector<Case> cases = {
        {"chunked", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n", State::Done, "abc"},
        {"chunked in capitals", "Transfer-Encoding: CHUNKED\r\n", "0\r\n\r\n", State::Done, ""},
        {"a length", "Content-Length: 3\r\n", "abc", State::Done, "abc"},
        {"a length with blanks", "Content-Length:  3 \r\n", "abc", State::Done, "abc"},
        {"origin and token once each",
         "Origin: http://a\r\nX-Quibex-Token: t\r\nContent-Length: 0\r\n", "", State::Done, ""},
        {"an unknown coding", "Transfer-Encoding: xchunked\r\n", second, State::Failed, ""},
        {"identity", "Transfer-Encoding: identity\r\n", second, State::Failed, ""},
        {"identity before a length", "Transfer-Encoding: identity\r\nContent-Length: 3\r\n", "abc", State::Failed, ""},
        {"a length before identity", "Content-Length: 3\r\nTransfer-Encoding: identity\r\n", "abc", State::Failed, ""},
        {"chunked before a length", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "0\r\n\r\n", State::Failed, ""},
        {"a length before chunked", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", State::Failed, ""},
        {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", "0\r\n\r\n", State::Failed, ""},
        {"a coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n", State::Failed, ""},
        {"chunked twice in one field", "Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n", State::Failed, ""},
        {"chunked in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n",
         State::Failed, ""},
        {"an empty coding", "Transfer-Encoding: \r\n", second, State::Failed, ""},
        {"two lengths alike", "Content-Length: 3\r\nContent-Length: 3\r\n", "abc", State::Failed, ""},
        {"a list of lengths", "Content-Length: 3, 3\r\n", "abc", State::Failed, ""},
        {"a signed length", "Content-Length: +3\r\n", "abc", State::Failed, ""},
        {"two hosts", "Host: b\r\n", "", State::Failed, ""},
        {"two hosts, another case", "HOST: a\r\n", "", State::Failed, ""},
        {"two origins", "Origin: http://a\r\nOrigin: http://evil.example\r\n", "", State::Failed, ""},
        {"two tokens", "X-Quibex-Token: t\r\nx-quibex-token: u\r\n", "", State::Failed, ""},
    };
    for (const auto& c : cases) {
        const std::string stream = "POST /x HTTP/1.1\r\nHost: a\r\n" + c.head + "\r\n" + c.after;
        for (std::size_t step : {std::size_t{1}, std::size_t{7}, stream.size()}) {
            SCOPED_TRACE(std::string(c.what) + ", reads of " + std::to_string(step) + " bytes");
            const auto out = parse_in_steps(stream, step);
            EXPECT_EQ(out.state, c.state);
            if (out.state != c.state) break;
            if (c.state == State::Failed) EXPECT_EQ(out.status, 400);
            else EXPECT_EQ(out.body, c.body);
        }
    }
    // An HTTP/1.0 request cannot carry a transfer coding.
    EXPECT_EQ(parse_in_steps("POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 64).state,
              State::Failed);
}

// An HTTP/1.1 request names one host with an optional port, and no header line is folded
// (starts with a space or a tab): whatever the split of the reads, anything else is refused
// with 400 before its body.
TEST(HttpRequestParser, HostIsOneAuthorityAndNoLineIsFolded) {
    struct Case {
        const char* what;
        std::string head;  // the request line and fields, each with its line end
        State state;
    };
    const std::string post = "POST /x HTTP/1.1\r\n";
    const std::string length = "Content-Length: 3\r\n";
    const std::vector<Case> cases = {
        {"a name", post + "Host: studio.local\r\n" + length, State::Done},
        {"an address and port", post + "Host: 127.0.0.1:8000\r\n" + length, State::Done},
        {"an IPv6 address and port", post + "Host: [::1]:8000\r\n" + length, State::Done},
        {"an IPv6 address", post + "Host: [fe80::1]\r\n" + length, State::Done},
        {"blanks around it", post + "Host:  a:1 \t\r\n" + length, State::Done},
        {"HTTP/1.0 without one", "POST /x HTTP/1.0\r\n" + length, State::Done},
        {"none", post + length, State::Failed},
        {"empty", post + "Host:\r\n" + length, State::Failed},
        {"a word after it", post + "Host: 127.0.0.1:8000 evil\r\n" + length, State::Failed},
        {"a list", post + "Host: 127.0.0.1:8000,evil.example\r\n" + length, State::Failed},
        {"a user part", post + "Host: 127.0.0.1:8000@evil.example\r\n" + length, State::Failed},
        {"a path", post + "Host: a/b\r\n" + length, State::Failed},
        {"two ports", post + "Host: a:1:2\r\n" + length, State::Failed},
        {"an empty port", post + "Host: a:\r\n" + length, State::Failed},
        {"a port too big", post + "Host: a:65536\r\n" + length, State::Failed},
        {"an unclosed IPv6 address", post + "Host: [::1\r\n" + length, State::Failed},
        {"a name in brackets", post + "Host: [evil.example]\r\n" + length, State::Failed},
        {"text after the brackets", post + "Host: [::1]x\r\n" + length, State::Failed},
        {"HTTP/1.0 with a malformed one", "POST /x HTTP/1.0\r\nHost: a b\r\n" + length, State::Failed},
        {"a folded host", post + "Host: a\r\n evil.example\r\n" + length, State::Failed},
        {"a host on a folded line", post + "Host:\r\n a\r\n" + length, State::Failed},
        {"a folded line with a tab", post + "Host: a\r\nX-Note: one\r\n\ttwo\r\n" + length, State::Failed},
        {"a folded length", post + "Host: a\r\nContent-Length:\r\n 3\r\n", State::Failed},
        {"a first field starting with a space", post + " Host: a\r\n" + length, State::Failed},
    };
    for (const auto& c : cases) {
        // A body that starts with a space: the line end before it is not a fold.
        const std::string stream = c.head + "\r\n" + " bc";
        for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, stream.size()}) {
            SCOPED_TRACE(std::string(c.what) + ", reads of " + std::to_string(step) + " bytes");
            const auto out = parse_in_steps(stream, step);
            EXPECT_EQ(out.state, c.state);
            if (out.state != c.state) break;
            if (c.state == State::Failed) EXPECT_EQ(out.status, 400);
            else EXPECT_EQ(out.body, " bc");
        }
    }
}

}  // namespace
