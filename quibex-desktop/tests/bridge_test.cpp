#include "velko_quibex/bridge/server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

using namespace velko_quibex;
using quibex_core::json::Value;

namespace {

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        registry_.add("echo", commands::Kind::Quick, [](const Value& args) -> commands::Result { return args; });
        registry_.add("fails", commands::Kind::Quick,
                      [](const Value&) -> commands::Result { return commands::Error{"No such slot"}; });
        registry_.add("throws", commands::Kind::Blocking,
                      [](const Value&) -> commands::Result { throw std::runtime_error("broken"); });
        ASSERT_TRUE(server_.start());
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_.port());
    }

    httplib::Headers auth(httplib::Headers h = {}) {
        h.emplace(bridge::TOKEN_HEADER, server_.token());
        return h;
    }

    commands::Registry registry_;
    bridge::EventHub hub_;
    bridge::Server server_{registry_, hub_};
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(BridgeTest, CommandsAnswerWithOkOrError) {
    struct Case {
        std::string path, body;
        int status;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"/bridge/echo", R"({"a":[1,"x"]})", 200, R"({"ok":true,"result":{"a":[1,"x"]}})"},
        {"/bridge/echo", "", 200, R"({"ok":true,"result":{}})"},
        {"/bridge/fails", "{}", 200, R"({"ok":false,"error":"No such slot"})"},
        {"/bridge/throws", "{}", 200, R"({"ok":false,"error":"broken"})"},
        {"/bridge/echo", "[1]", 200, R"({"ok":false,"error":"Arguments must be a JSON object"})"},
        {"/bridge/nothing", "{}", 404, R"({"ok":false,"error":"Unknown command: nothing"})"},
    };
    for (const auto& c : cases) {
        auto r = client_->Post(c.path.c_str(), auth(), c.body, "application/json");
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(r->body, c.reply) << c.path << " " << c.body;
        EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
    }
    auto bad = client_->Post("/bridge/echo", auth(), "{", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
}

TEST_F(BridgeTest, RefusesWithoutTokenForeignHostOrForeignOrigin) {
    const std::string wrong(server_.token().size(), '0');
    struct Case {
        const char* what;
        httplib::Headers headers;
        std::string path;
    };
    const std::string origin = "http://127.0.0.1:" + std::to_string(server_.port());
    const std::vector<Case> cases = {
        {"no token", {}, "/bridge/echo"},
        {"wrong token", {{bridge::TOKEN_HEADER, wrong}}, "/bridge/echo"},
        {"empty token", {{bridge::TOKEN_HEADER, ""}}, "/bridge/echo"},
        {"rebinding host", auth({{"Host", "quibex.attacker.example:" + std::to_string(server_.port())}}), "/bridge/echo"},
        {"localhost name", auth({{"Host", "localhost:" + std::to_string(server_.port())}}), "/bridge/echo"},
        {"foreign origin", auth({{"Origin", "http://evil.example"}}), "/bridge/echo"},
        {"page from a foreign host", {{"Host", "evil.example"}}, "/"},
    };
    for (const auto& c : cases) {
        auto r = c.path == "/" ? client_->Get(c.path.c_str(), c.headers)
                               : client_->Post(c.path.c_str(), c.headers, "{}", "application/json");
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, 403) << c.what;
    }
    auto same_origin = client_->Post("/bridge/echo", auth({{"Origin", origin}}), "{}", "application/json");
    ASSERT_TRUE(same_origin);
    EXPECT_EQ(same_origin->status, 200);
}

TEST_F(BridgeTest, PageCarriesTheClockFontAndAStrictPolicy) {
    auto r = client_->Get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.find("__QUIBEX_CLOCK_FONT_URL__"), std::string::npos);
    EXPECT_NE(r->body.find("url('data:font/ttf;base64,AAEAAA"), std::string::npos);  // TrueType header
    EXPECT_NE(r->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    auto js = client_->Get("/app.js");
    ASSERT_TRUE(js);
    EXPECT_EQ(js->status, 200);
    auto missing = client_->Get("/nothing.js");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

TEST_F(BridgeTest, EventStreamSendsLatestSnapshotAndEachEventOnce) {
    hub_.publish_snapshot(Value(Value::Object{{"n", 1}}));
    hub_.publish_snapshot(Value(Value::Object{{"n", 2}}));  // replaces the first before anyone read it
    std::string received;
    std::thread pusher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        hub_.push_event("close_requested", Value::object());
    });
    httplib::Client sse("127.0.0.1", server_.port());
    sse.set_read_timeout(5, 0);
    sse.Get("/bridge/events", auth(), [&](const char* data, std::size_t len) {
        received.append(data, len);
        return received.find("close_requested") == std::string::npos;
    });
    pusher.join();
    EXPECT_EQ(received.find("\"n\":1"), std::string::npos) << received;
    EXPECT_NE(received.find("event: snapshot\ndata: {\"n\":2}\n\n"), std::string::npos) << received;
    EXPECT_NE(received.find("event: event\ndata: {\"name\":\"close_requested\",\"payload\":{}}\n\n"), std::string::npos)
        << received;

    auto refused = httplib::Client("127.0.0.1", server_.port()).Get("/bridge/events");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
}

}  // namespace
