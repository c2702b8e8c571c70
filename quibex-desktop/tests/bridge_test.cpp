#include "velko_quibex/bridge/server.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "http_test_client.hpp"
#include "velko_quibex/remote/worker_support.hpp"

using namespace velko_quibex;
using quibex_json::Value;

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
    }

    testhttp::Headers auth(testhttp::Headers h = {}) {
        h.emplace_back(bridge::TOKEN_HEADER, server_.token());
        return h;
    }

    std::optional<testhttp::Reply> post(const std::string& path, const testhttp::Headers& headers, const std::string& body) {
        testhttp::Headers h = headers;
        h.emplace_back("Content-Type", "application/json");
        return testhttp::exchange(server_.port(), "POST", path, h, body);
    }
    std::optional<testhttp::Reply> get(const std::string& path, const testhttp::Headers& headers = {}) {
        return testhttp::exchange(server_.port(), "GET", path, headers);
    }

    commands::Registry registry_;
    bridge::EventHub hub_;
    bridge::Server server_{registry_, hub_};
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
        auto r = post(c.path, auth(), c.body);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(r->body, c.reply) << c.path << " " << c.body;
        EXPECT_EQ(r->count("Access-Control-Allow-Origin"), 0u);
    }
    auto bad = post("/bridge/echo", auth(), "{");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
}

TEST_F(BridgeTest, RefusesWithoutTokenForeignHostOrForeignOrigin) {
    const std::string wrong(server_.token().size(), '0');
    struct Case {
        const char* what;
        testhttp::Headers headers;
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
        auto r = c.path == "/" ? get(c.path, c.headers) : post(c.path, c.headers, "{}");
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, 403) << c.what;
    }
    auto same_origin = post("/bridge/echo", auth({{"Origin", origin}}), "{}");
    ASSERT_TRUE(same_origin);
    EXPECT_EQ(same_origin->status, 200);
}

TEST_F(BridgeTest, PageCarriesTheClockFontAndAStrictPolicy) {
    auto r = get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.find("__QUIBEX_CLOCK_FONT_URL__"), std::string::npos);
    EXPECT_NE(r->body.find("url('data:font/ttf;base64,AAEAAA"), std::string::npos);  // TrueType header
    EXPECT_NE(r->header("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    auto js = get("/app.js");
    ASSERT_TRUE(js);
    EXPECT_EQ(js->status, 200);
    auto missing = get("/nothing.js");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    // The page names its icon, and the address every browser asks for answers with it: no
    // failed request at each load.
    EXPECT_NE(r->body.find(R"(<link rel="icon" type="image/svg+xml" href="/favicon.svg">)"), std::string::npos);
    for (const char* icon : {"/favicon.svg", "/favicon.ico"}) {
        auto i = get(icon);
        ASSERT_TRUE(i) << icon;
        EXPECT_EQ(i->status, 200) << icon;
        EXPECT_EQ(i->header("Content-Type"), "image/svg+xml") << icon;
        EXPECT_EQ(i->body.rfind("<svg ", 0), 0u) << icon;
    }
}

// Reads the stream until `what` has arrived, or until the limit (a limit only a fault reaches).
std::string read_until(testhttp::Connection& c, std::string_view what, std::string received = {},
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (received.find(what) == std::string::npos && std::chrono::steady_clock::now() < until)
        received += c.read_some(std::chrono::milliseconds(200));
    return received;
}

std::size_t occurrences(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST_F(BridgeTest, EventStreamSendsLatestSnapshotAndEachEventOnce) {
    hub_.publish_snapshot(Value(Value::Object{{"n", 1}}));
    hub_.publish_snapshot(Value(Value::Object{{"n", 2}}));  // replaces the first before anyone read it
    testhttp::Connection sse(server_.port());
    ASSERT_TRUE(sse.send(testhttp::request("GET", "/bridge/events", server_.port(), auth())));
    // The snapshot has arrived, so the stream is subscribed: events pushed from now on reach it.
    // Each one sent carries its number on this stream, for the page to say it has applied it.
    const std::string snapshot = "event: snapshot\ndata: {\"n\":2,\"snapshot_seq\":1}\n\n";
    std::string received = read_until(sse, snapshot);
    ASSERT_NE(received.find(snapshot), std::string::npos) << received;
    EXPECT_EQ(received.find("\"n\":1"), std::string::npos) << received;

    const std::string first = "event: event\ndata: {\"name\":\"close_requested\",\"payload\":{}}\n\n";
    const std::string second = "event: event\ndata: {\"name\":\"second\",\"payload\":{}}\n\n";
    hub_.push_event("close_requested", Value::object());
    hub_.push_event("second", Value::object());
    received = read_until(sse, second, std::move(received));
    EXPECT_EQ(occurrences(received, first), 1u) << received;
    EXPECT_EQ(occurrences(received, second), 1u) << received;
    EXPECT_LT(received.find(first), received.find(second)) << received;
    // Nothing is sent twice: the next event comes alone.
    hub_.push_event("third", Value::object());
    const std::string more = read_until(sse, "\"third\"");
    EXPECT_EQ(occurrences(more, "close_requested") + occurrences(more, "\"second\""), 0u) << more;
    EXPECT_EQ(occurrences(more, "\"third\""), 1u) << more;

    auto refused = get("/bridge/events");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
}

// A stream tells its number first; with it the page says which snapshot it has applied, and a
// page that does is sent only a few more than it applied. Only with the token, only for a
// stream that is open.
TEST_F(BridgeTest, APageSaysWhichSnapshotItAppliedOnItsStreamsNumber) {
    hub_.publish_snapshot(Value(Value::Object{{"n", 1}}));
    testhttp::Connection sse(server_.port());
    ASSERT_TRUE(sse.send(testhttp::request("GET", "/bridge/events", server_.port(), auth())));
    std::string received = read_until(sse, "\"snapshot_seq\":1}");
    const std::string head = "event: stream\ndata: {\"id\":";
    const auto intro = received.find(head);
    ASSERT_NE(intro, std::string::npos) << received;
    EXPECT_LT(intro, received.find("event: snapshot")) << received;
    const auto from = intro + head.size();
    const std::string id = received.substr(from, received.find('}', from) - from);

    const std::string applied = "/bridge/events/applied";
    const auto said = [&](const std::string& body, const testhttp::Headers& h) {
        auto r = post(applied, h, body);
        return r ? r->status : 0;
    };
    EXPECT_EQ(said("{\"stream\":" + id + ",\"seq\":1}", {}), 403);
    EXPECT_EQ(said("{\"stream\":" + id + "9,\"seq\":1}", auth()), 404);
    EXPECT_EQ(said("{\"stream\":\"" + id + "\"}", auth()), 400);
    EXPECT_EQ(said("{\"stream\":" + id + ",\"seq\":1}", auth()), 200);

    // Paced now: snapshots stop once SNAPSHOTS_AHEAD are unapplied, and go on when it says more.
    for (int n = 2; n < 200; ++n) {
        hub_.publish_snapshot(Value(Value::Object{{"n", n}}));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::string last = "\"snapshot_seq\":" + std::to_string(1 + bridge::EventHub::SNAPSHOTS_AHEAD) + "}";
    received = read_until(sse, last);
    ASSERT_NE(received.find(last), std::string::npos) << received;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500); std::chrono::steady_clock::now() < until;)
        received += sse.read_some(std::chrono::milliseconds(100));
    EXPECT_EQ(received.find("\"snapshot_seq\":" + std::to_string(2 + bridge::EventHub::SNAPSHOTS_AHEAD)), std::string::npos);
    EXPECT_EQ(said("{\"stream\":" + id + ",\"seq\":" + std::to_string(1 + bridge::EventHub::SNAPSHOTS_AHEAD) + "}", auth()), 200);
    const std::string next = "{\"n\":199,\"snapshot_seq\":" + std::to_string(2 + bridge::EventHub::SNAPSHOTS_AHEAD) + "}";
    received = read_until(sse, next, std::move(received));
    EXPECT_NE(received.find(next), std::string::npos) << received;
}

// The window's page may still be loading when the user asks to close: the request reaches the
// page's stream once it opens, and only that page's.
TEST_F(BridgeTest, RequestMadeBeforeAnyPageListensReachesThePageThatConnectsLater) {
    hub_.push_request("close_requested", Value::object());
    const std::string request = "event: event\ndata: {\"name\":\"close_requested\",\"payload\":{}}\n\n";
    testhttp::Connection page(server_.port());
    ASSERT_TRUE(page.send(testhttp::request("GET", "/bridge/events", server_.port(), auth())));
    std::string received = read_until(page, request);
    EXPECT_EQ(occurrences(received, request), 1u) << received;

    // A second page gets what comes from now on, not the request again; nor does the first.
    // Its first snapshot shows that it has subscribed.
    hub_.publish_snapshot(Value(Value::Object{{"n", 1}}));
    testhttp::Connection other(server_.port());
    ASSERT_TRUE(other.send(testhttp::request("GET", "/bridge/events", server_.port(), auth())));
    std::string to_other = read_until(other, "event: snapshot");
    ASSERT_NE(to_other.find("event: snapshot"), std::string::npos) << to_other;
    hub_.push_event("marker", Value::object());
    to_other = read_until(other, "\"marker\"", std::move(to_other));
    EXPECT_EQ(occurrences(to_other, "\"marker\""), 1u) << to_other;
    EXPECT_EQ(occurrences(to_other, "close_requested"), 0u) << to_other;
    received = read_until(page, "\"marker\"");
    EXPECT_EQ(occurrences(received, "close_requested"), 0u) << received;
}

// Unfinished requests and open event streams from local processes hold no thread: a command
// sent meanwhile is answered at once, and so is one that waits on the blocking pool's side.
TEST_F(BridgeTest, UnfinishedRequestsAndStreamsDoNotHoldUpCommands) {
    registry_.add("slow", commands::Kind::Blocking, [](const Value&) -> commands::Result {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return Value("done");
    });
    std::vector<std::unique_ptr<testhttp::Connection>> held;
    for (int i = 0; i < 64; ++i) {
        held.push_back(std::make_unique<testhttp::Connection>(server_.port()));
        held.back()->send("POST /bridge/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) + "\r\n");
    }
    for (int i = 0; i < 10; ++i) {
        held.push_back(std::make_unique<testhttp::Connection>(server_.port()));
        held.back()->send(testhttp::request("GET", "/bridge/events", server_.port(), auth()));
    }
    testhttp::Connection slow(server_.port());
    slow.send(testhttp::request("POST", "/bridge/slow", server_.port(), auth(), "{}"));
    for (int i = 0; i < 20; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = post("/bridge/echo", auth(), R"({"i":1})");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, R"({"ok":true,"result":{"i":1}})");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    }
    auto done = slow.read_reply();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, R"({"ok":true,"result":"done"})");
}

}  // namespace

namespace {

// Any process on this machine can reach the bridge's port. Connections that never finish their
// headers are held within a small quota, and when it is full the oldest of them is closed, not
// the newest: a flood of them leaves the page's calls, its kept-alive connection and its event
// stream answering.
TEST_F(BridgeTest, UnfinishedRequestsFromThisMachineCannotLockThePageOut) {
    const std::uint16_t port = server_.port();
    testhttp::Connection kept(port);
    ASSERT_TRUE(kept.send(testhttp::request("POST", "/bridge/echo", port, auth(), "{}")));
    ASSERT_TRUE(kept.read_reply());
    testhttp::Connection events(port);
    ASSERT_TRUE(events.send(testhttp::request("GET", "/bridge/events", port, auth())));
    hub_.publish_snapshot(Value(Value::Object{{"n", 1}}));
    ASSERT_NE(read_until(events, "event: snapshot").find("event: snapshot"), std::string::npos);

    std::vector<std::unique_ptr<testhttp::Connection>> slow;
    for (int i = 0; i < 600; ++i) {
        slow.push_back(std::make_unique<testhttp::Connection>(port));
        ASSERT_TRUE(slow.back()->ok());
        slow.back()->send("POST /bridge/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n");
    }
    // Accepted after every one of them: each call finds the flood in place.
    for (int i = 0; i < 5; ++i) {
        auto r = post("/bridge/echo", auth(), R"({"i":2})");
        ASSERT_TRUE(r) << "call " << i << " was refused";
        EXPECT_EQ(r->body, R"({"ok":true,"result":{"i":2}})");
    }
    ASSERT_TRUE(kept.send(testhttp::request("POST", "/bridge/echo", port, auth(), R"({"i":3})")));
    auto again = kept.read_reply();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, R"({"ok":true,"result":{"i":3}})");
    hub_.push_event("after_flood", Value::object());
    EXPECT_NE(read_until(events, "after_flood").find("after_flood"), std::string::npos);
    // The oldest unfinished connections were closed; the newest is still waiting.
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(slow[i]->closed_within(std::chrono::seconds(5))) << i;
    EXPECT_FALSE(slow.back()->closed_within(std::chrono::milliseconds(0)));
}

// A request's Host, token, method and command are checked on its headers: what is refused is
// answered at once and its connection closed, before a byte of its body is read; only a known
// command with the token gets its body read, and only up to the size its arguments need.
TEST_F(BridgeTest, BodiesAreReadOnlyForAKnownCommandWithTheToken) {
    const std::uint16_t port = server_.port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string token = std::string(bridge::TOKEN_HEADER) + ": " + server_.token() + "\r\n";
    const std::string huge = "Content-Length: " + std::to_string(bridge::MAX_BODY_BYTES) + "\r\n\r\n";
    struct Case {
        const char* what;
        std::string head;
        int status;
    };
    const std::vector<Case> cases = {
        {"a page path without the token", "POST / HTTP/1.1\r\n" + host + huge, 404},
        {"a command without the token", "POST /bridge/echo HTTP/1.1\r\n" + host + huge, 403},
        {"a foreign host", "POST /bridge/echo HTTP/1.1\r\nHost: evil.example\r\n" + token + huge, 403},
        {"an unknown command", "POST /bridge/nothing HTTP/1.1\r\n" + host + token + huge, 404},
        {"another method", "PUT /bridge/echo HTTP/1.1\r\n" + host + token + huge, 404},
        {"arguments beyond what the command takes", "POST /bridge/echo HTTP/1.1\r\n" + host + token + huge, 413},
    };
    const std::string some_body(64 * 1024, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testhttp::Connection conn(port);
        ASSERT_TRUE(conn.send(c.head + some_body));
        auto r = conn.read_reply(std::chrono::seconds(5));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_TRUE(conn.closed_within(std::chrono::seconds(5)));
    }
    // 64 such posts at once, each going on sending its body: all refused, and the page is served.
    std::vector<std::unique_ptr<testhttp::Connection>> posts;
    for (int i = 0; i < 64; ++i) {
        posts.push_back(std::make_unique<testhttp::Connection>(port));
        ASSERT_TRUE(posts.back()->send("POST / HTTP/1.1\r\n" + host + huge + some_body));
    }
    for (auto& p : posts) {
        auto r = p->read_reply(std::chrono::seconds(5));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404);
    }
    auto call = post("/bridge/echo", auth(), R"({"i":4})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->body, R"({"ok":true,"result":{"i":4}})");

    // A command that takes records or lists gets its large arguments read whole.
    registry_.add("count", commands::Kind::Quick, [](const Value& args) -> commands::Result {
        return Value(static_cast<std::uint64_t>(args.find("list")->as_array().size()));
    });
    registry_.allow_large_arguments("count");
    std::string list = R"({"list":[)";
    for (int i = 0; i < 200000; ++i) list += i ? ",1" : "1";
    list += "]}";
    ASSERT_GT(list.size(), 4 * bridge::COMMAND_BODY_BYTES);
    auto counted = post("/bridge/count", auth(), list);
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->body, R"({"ok":true,"result":200000})");
}

// Framing that two readers could take two ways, and a second copy of the Host, Origin, token or
// length field, are refused with 400 and the connection closes: nothing after them runs as a
// command, and a second copy never decides a check that the first passed.
TEST_F(BridgeTest, AmbiguousFramingAndRepeatedFieldsAreRefusedAndClose) {
    std::atomic<int> marks{0};
    registry_.add("mark", commands::Kind::Quick, [&marks](const Value&) -> commands::Result {
        ++marks;
        return Value();
    });
    const std::uint16_t port = server_.port();
    const std::string self = "127.0.0.1:" + std::to_string(port);
    const std::string host = "Host: " + self + "\r\n";
    const std::string token = std::string(bridge::TOKEN_HEADER) + ": " + server_.token() + "\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    const std::string smuggled = "POST /bridge/mark HTTP/1.1\r\n" + host + token + json + "Content-Length: 2\r\n\r\n{}";
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"an unknown transfer coding",
         "POST /bridge/echo HTTP/1.1\r\n" + host + token + json + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled},
        {"identity with a length", "POST /bridge/echo HTTP/1.1\r\n" + host + token + json +
                                       "Transfer-Encoding: identity\r\nContent-Length: 0\r\n\r\n" + smuggled},
        {"a coding before chunked", "POST /bridge/echo HTTP/1.1\r\n" + host + token + json +
                                        "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled},
        {"two lengths", "POST /bridge/mark HTTP/1.1\r\n" + host + token + json + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}"},
        {"a foreign second host",
         "POST /bridge/mark HTTP/1.1\r\n" + host + "Host: evil.example\r\n" + token + json + "Content-Length: 2\r\n\r\n{}"},
        {"a foreign second origin", "POST /bridge/mark HTTP/1.1\r\n" + host + "Origin: http://" + self +
                                        "\r\nOrigin: http://evil.example\r\n" + token + json + "Content-Length: 2\r\n\r\n{}"},
        {"a second token", "POST /bridge/mark HTTP/1.1\r\n" + host + token + std::string(bridge::TOKEN_HEADER) +
                               ": guess\r\n" + json + "Content-Length: 2\r\n\r\n{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testhttp::Connection conn(port);
        ASSERT_TRUE(conn.send(c.bytes));
        const auto r = conn.read_reply(std::chrono::seconds(5));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << r->body;
        EXPECT_TRUE(conn.closed_within(std::chrono::seconds(5)));
    }
    EXPECT_EQ(marks.load(), 0);
    // Framed once and plainly, the command runs.
    auto plain = post("/bridge/mark", auth(), "{}");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 200);
    EXPECT_EQ(marks.load(), 1);
}

}  // namespace

namespace {

// The bridge's listeners come back after a failure, each with its lines: the accept loop
// accepts again, and the pump that wakes the event streams is started again.
TEST_F(BridgeTest, AFailingListenerOfTheBridgeComesBack) {
    const std::uint16_t port = server_.port();
    testhttp::Connection events(port);
    ASSERT_TRUE(events.send(testhttp::request("GET", "/bridge/events", port, auth())));
    hub_.publish_snapshot(Value(Value::Object{{"n", 1}}));
    ASSERT_NE(read_until(events, "event: snapshot").find("event: snapshot"), std::string::npos);

    ::testing::internal::CaptureStderr();
    remote::arm_test_fault("quibex-ui-bridge-accept");
    remote::arm_test_fault("quibex-ui-bridge-events");
    testhttp::Connection lost(port);
    EXPECT_TRUE(lost.closed_within(std::chrono::seconds(5)));
    auto call = post("/bridge/echo", auth(), R"({"i":5})");
    hub_.push_event("after_failure", Value::object());
    const std::string received = read_until(events, "after_failure");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->body, R"({"ok":true,"result":{"i":5}})");
    EXPECT_NE(received.find("after_failure"), std::string::npos);
    EXPECT_NE(err.find("[quibex] quibex-ui-bridge: accepting connections failed (fault injected for a test); "
                       "accepting again in 1 s\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[quibex] quibex-ui-bridge-events failed; starting it again in 1 s\n"), std::string::npos)
        << err;
}

}  // namespace
