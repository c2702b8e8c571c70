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

}  // namespace
