// The messages between the program and its window process: any bytes pass whole however the
// socket cuts them, and a peer that breaks the form (or a bound) is recognised as broken. And
// when a window that ends is started again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/window/window_protocol.hpp"
#include "velko_quibex/app/window_process.hpp"

namespace {

using namespace std::chrono_literals;
using velko_quibex::app::WindowRestarts;
namespace wp = velko_quibex::window_protocol;

TEST(WindowProtocol, MessagesPassWholeHoweverTheBytesArrive) {
    const std::vector<wp::Message> sent = {
        {"ready"},
        {"open", "http://127.0.0.1:4000/#token", "Velko Quibex \u2014 Sound Cart", "1"},
        {"answer", "7", "/home/a/with\nline feed, and comma:colon.wav", "", "/\xff\xfe not UTF-8"},
        {"message", "12", std::string("a\0b", 3), std::string(100'000, 'x')},
    };
    std::string bytes;
    for (const auto& m : sent) bytes += wp::encode(m);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, bytes.size()}) {
        SCOPED_TRACE(piece);
        wp::Reader reader;
        std::vector<wp::Message> got;
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            reader.feed(std::string_view(bytes).substr(at, piece));
            while (auto m = reader.next()) got.push_back(*m);
        }
        EXPECT_FALSE(reader.broken());
        EXPECT_EQ(got, sent);
    }
}

TEST(WindowProtocol, ABrokenPeerIsRecognised) {
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"no length", ":ready,\n"},
        {"a letter in the length", "5x:ready,\n"},
        {"no comma after the field", "5:readyX\n"},
        {"a length too long", "5:read,\n"},
        {"an empty message", "\n"},
        {"a length past the bound", std::to_string(wp::kMaxMessageBytes + 1) + ":"},
        {"a length of too many digits", "000000000005:ready,\n"},
    };
    for (const auto& c : cases) {
        wp::Reader reader;
        reader.feed(c.bytes);
        EXPECT_FALSE(reader.next()) << c.what;
        EXPECT_TRUE(reader.broken()) << c.what;
        // Nothing more comes from a broken stream, even a good message.
        reader.feed(wp::encode({"ready"}));
        EXPECT_FALSE(reader.next()) << c.what;
    }
    // A message that keeps growing past the bound without ending.
    wp::Reader reader;
    const std::string field = wp::encode({std::string(1 << 20, 'x')});
    for (std::size_t i = 0; i <= wp::kMaxMessageBytes / (1 << 20) + 1 && !reader.broken(); ++i) {
        reader.feed(std::string_view(field).substr(0, field.size() - 1));  // without its line feed
        EXPECT_FALSE(reader.next());
    }
    EXPECT_TRUE(reader.broken());
}

TEST(WindowRestartsTest, AWindowThatKeepsEndingIsGivenUpAndOneThatRanIsStartedAgain) {
    WindowRestarts r;
    // Ends soon after each start: waits that double, then no more starts.
    EXPECT_EQ(r.after_end(1s), 500ms);
    EXPECT_EQ(r.after_end(0s), 1000ms);
    EXPECT_EQ(r.after_end(29s), 2000ms);
    EXPECT_EQ(r.after_end(2s), 4000ms);
    EXPECT_EQ(r.after_end(2s), std::nullopt);

    // A window that ran a while begins the count afresh.
    WindowRestarts s;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(s.after_end(1s));
    EXPECT_EQ(s.after_end(WindowRestarts::kSteady), 500ms);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(s.after_end(1s)) << i;
    EXPECT_EQ(s.after_end(1s), std::nullopt);
    // Hours of a window that crashes now and then: always started again.
    WindowRestarts t;
    for (int i = 0; i < 100; ++i) EXPECT_EQ(t.after_end(std::chrono::hours(1)), 500ms);
}

}  // namespace
