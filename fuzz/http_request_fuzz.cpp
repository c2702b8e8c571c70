// Requests from the network, as the servers read them: whatever the bytes and however they are
// split between reads, the parser never crashes, never uses more than it was given, and keeps
// within its caps on header fields and body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velko_quibex/http/request_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velko_quibex::http::ParseLimits;
    using velko_quibex::http::RequestParser;
    if (size < 1) return 0;
    // The first byte sets how many bytes each read brings, and the smaller cap a screen may set
    // on a body once the headers are in (none, or 0, 64 or 128 bytes); the rest is the stream.
    const std::size_t step = 1 + data[0] % 64;
    const std::size_t screen_cap = data[0] >> 6;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    const ParseLimits limits{512, 16, 256};
    std::size_t taken = 0;  // bytes the parsers used
    std::size_t end = 0;    // bytes read so far
    // Requests follow one another on a connection (pipelined), each with a parser of its own.
    while (taken < stream.size()) {
        RequestParser parser(limits);
        std::size_t body_cap = limits.body_bytes;
        for (;;) {
            const std::string_view buffered = stream.substr(taken, end - taken);
            const auto before = parser.state();
            const std::size_t used = parser.feed(buffered);
            if (used > buffered.size()) std::abort();
            taken += used;
            const auto state = parser.state();
            if (state == RequestParser::State::Failed || state == RequestParser::State::Done) break;
            // The parser hands back at the end of the headers; the server feeds it again at once.
            if (before == RequestParser::State::Header && state == RequestParser::State::Body) {
                if (screen_cap > 0) {
                    body_cap = (screen_cap - 1) * 64;
                    parser.limit_body(body_cap);
                }
                continue;
            }
            if (end == stream.size()) return 0;  // waits for bytes that never come
            end = std::min(stream.size(), end + step);
        }
        const auto& request = parser.request();
        if (request.body.size() > body_cap || request.headers.size() > limits.header_count) std::abort();
        if (parser.state() == RequestParser::State::Failed) return 0;
    }
    return 0;
}
