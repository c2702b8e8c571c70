#include "velko_quibex/bridge/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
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

// A stream ends at its bound while its page's word on what it applied is on its way: the word
// is answered without an error (nothing to do), so the page's console shows none; a stream
// that was never opened is still unknown.
TEST_F(BridgeTest, AWordOnAStreamThatHasJustEndedIsNoError) {
    server_.set_stream_bytes(1024);
    testhttp::Connection sse(server_.port());
    ASSERT_TRUE(sse.send(testhttp::request("GET", "/bridge/events", server_.port(), auth())));
    std::string received = read_until(sse, "event: stream\n");
    const std::string head = "event: stream\ndata: {\"id\":";
    const auto intro = received.find(head);
    ASSERT_NE(intro, std::string::npos) << received;
    const auto from = intro + head.size();
    const std::string id = received.substr(from, received.find('}', from) - from);
    for (int n = 1; n < 200 && received.find("event: reconnect") == std::string::npos; ++n) {
        hub_.publish_snapshot(Value(Value::Object{{"n", std::string(200, 'x') + std::to_string(n)}}));
        received += sse.read_some(std::chrono::milliseconds(50));
    }
    ASSERT_NE(received.find("event: reconnect"), std::string::npos) << received;
    ASSERT_TRUE(sse.closed_within(std::chrono::seconds(30)));
    const auto said = [&](const std::string& stream) {
        auto r = post("/bridge/events/applied", auth(), "{\"stream\":" + stream + ",\"seq\":3}");
        return r ? r->status : 0;
    };
    // The server lets go of the ended stream a moment after its connection closes.
    int status = said(id);
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         status != 200 && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(50)))
        status = said(id);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(hub_.pages(), 0u);
    EXPECT_EQ(said(std::to_string(std::stoull(id) + 1)), 404);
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
// sent meanwhile is answered, and so is one after another while a command on the blocking pool
// still waits. (The waits are ceilings for a server held up by them, not speed goals.)
TEST_F(BridgeTest, UnfinishedRequestsAndStreamsDoNotHoldUpCommands) {
    // The blocking command waits until the echoes are done (or the test ends).
    struct Gate {
        std::promise<void> open;
        std::shared_future<void> opened = open.get_future().share();
        bool done = false;
        void let_go() {
            if (!done) open.set_value();
            done = true;
        }
        ~Gate() { let_go(); }
    } gate;
    std::atomic<bool> slow_done{false};
    registry_.add("slow", commands::Kind::Blocking, [&, opened = gate.opened](const Value&) -> commands::Result {
        opened.wait();
        slow_done = true;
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
        auto r = testhttp::exchange(server_.port(), "POST", "/bridge/echo",
                                    auth({{"Content-Type", "application/json"}}), R"({"i":1})",
                                    std::chrono::seconds(60));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, R"({"ok":true,"result":{"i":1}})");
        EXPECT_FALSE(slow_done.load()) << "answered only once the blocking command ended";
    }
    gate.let_go();
    auto done = slow.read_reply(std::chrono::seconds(60));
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

namespace {

// A stream's messages as the page reads them, and the bytes each took.
struct SseBlock {
    std::string id, event, data;
    std::size_t bytes = 0;
};

std::vector<SseBlock> sse_blocks(const std::string& raw) {
    std::vector<SseBlock> out;
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return out;
    std::string_view body(raw);
    body.remove_prefix(head_end + 4);
    for (auto end = body.find("\n\n"); end != std::string_view::npos; end = body.find("\n\n")) {
        SseBlock b;
        b.bytes = end + 2;
        std::string_view block = body.substr(0, end);
        while (!block.empty()) {
            const auto nl = block.find('\n');
            const std::string_view line = block.substr(0, nl);
            block.remove_prefix(nl == std::string_view::npos ? block.size() : nl + 1);
            if (line.rfind("id: ", 0) == 0) b.id = line.substr(4);
            else if (line.rfind("event: ", 0) == 0) b.event = line.substr(7);
            else if (line.rfind("data: ", 0) == 0) b.data = line.substr(6);
        }
        out.push_back(std::move(b));
        body.remove_prefix(end + 2);
    }
    return out;
}

// The one-shot events' names, in the order received.
std::vector<std::string> event_names(const std::vector<SseBlock>& blocks) {
    std::vector<std::string> names;
    for (const auto& b : blocks) {
        if (b.event != "event") continue;
        const Value v = Value::parse(b.data);
        names.push_back(v.find("name")->as_string());
    }
    return names;
}

// Reads until `what` has arrived with the rest of its message.
std::string read_message_with(testhttp::Connection& c, std::string_view what, std::string received = {}) {
    received = read_until(c, what, std::move(received));
    const auto at = received.find(what);
    if (at == std::string::npos) return received;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (received.find("\n\n", at) == std::string::npos && std::chrono::steady_clock::now() < until)
        received += c.read_some(std::chrono::milliseconds(200));
    return received;
}

std::string event_block(const std::string& id, const std::string& name) {
    return "id: " + id + "\nevent: event\ndata: {\"name\":\"" + name + "\",\"payload\":{}}\n\n";
}

// A page's stream ends once it has sent the bound's bytes, with a "reconnect" message as its
// last; the next stream, opened with the id of the last event read, goes on from exactly there:
// what came around the switch, pushed or requested while no stream was open, arrives once
// each and in order, and the new stream starts with the status and a whole snapshot.
TEST_F(BridgeTest, AStreamEndsAtItsBoundAndTheNextResumesAfterTheLastEventRead) {
    struct Case {
        const char* what;
        long offset;     // the bound's distance from the bytes once the second event was sent
        int gap_events;  // pushed between the two streams
        bool gap_request;
        bool tiny = false;  // a bound of one byte, which the stream's start alone passes
    };
    const std::vector<Case> cases = {
        {"the second event passes the bound", -1, 0, false},
        {"the second event ends exactly at the bound", 0, 0, false},
        {"the bound is reached by a later event", 1, 0, false},
        {"a burst while no stream is open", 0, 40, false},
        {"a request while no stream is open", 1, 2, true},
        {"a bound smaller than the start: the start is sent whole and not counted", 0, 1, false, true},
    };
    const std::string hub = hub_.hub_id();
    std::uint64_t position = 0;  // events the hub has had
    std::uint64_t stream_number = 0;
    hub_.publish_status(Value(Value::Object{{"s", 1}}));
    hub_.publish_snapshot(Value(Value::Object{{"n", 1}, {"buttons", Value(Value::Array{Value(1)})}}));
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.what);
        const std::string tag = "c" + std::to_string(k) + "_";
        const std::string first_batch = "id: " + hub + "." + std::to_string(position) + "\nevent: stream\ndata: {\"id\":" +
                                        std::to_string(++stream_number) +
                                        "}\n\nevent: status\ndata: {\"s\":1}\n\n"
                                        "event: snapshot\ndata: {\"n\":1,\"buttons\":[1],\"snapshot_seq\":1}\n\n";
        // The start does not count towards the bound.
        const std::size_t exact = event_block(hub + "." + std::to_string(position + 1), tag + "1").size() +
                                  event_block(hub + "." + std::to_string(position + 2), tag + "2").size();
        const auto bound = c.tiny ? std::size_t{1} : static_cast<std::size_t>(static_cast<long>(exact) + c.offset);
        server_.set_stream_bytes(bound);

        testhttp::Connection first(server_.port());
        ASSERT_TRUE(first.send(testhttp::request("GET", "/bridge/events", server_.port(), auth())));
        std::string raw = read_message_with(first, "event: snapshot");
        ASSERT_NE(raw.find(first_batch), std::string::npos) << raw;
        std::vector<std::string> pushed;
        for (int i = 1; raw.find("event: reconnect") == std::string::npos && i < 10; ++i) {
            pushed.push_back(tag + std::to_string(i));
            hub_.push_event(pushed.back(), Value::object());
            ++position;
            // The message that reaches the bound and the reconnect message leave in one write.
            raw = read_message_with(first, "\"" + pushed.back() + "\"", std::move(raw));
        }
        EXPECT_TRUE(first.closed_within(std::chrono::seconds(5)));
        const auto before = sse_blocks(raw);
        ASSERT_FALSE(before.empty());
        // It ended with the message that reached the bound: nothing was sent once it was reached.
        EXPECT_EQ(before.back().event, "reconnect") << raw;
        ASSERT_GE(before.size(), 5u) << raw;  // the start's three messages, an event, the end
        std::size_t sent = 0;
        for (std::size_t i = 3; i + 1 < before.size(); ++i) sent += before[i].bytes;
        EXPECT_GE(sent, bound) << raw;
        EXPECT_LT(sent - before[before.size() - 2].bytes, bound) << raw;
        if (c.offset <= 0) {
            EXPECT_EQ(pushed.size(), c.tiny ? 1u : 2u) << raw;
        }
        // Between the streams: no page listens (the last case's second stream is gone too), so a
        // request is kept for the next page as well as put in its place.
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
             hub_.pages() > 0 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(hub_.pages(), 0u);
        for (int i = 0; i < c.gap_events; ++i) {
            pushed.push_back(tag + "gap" + std::to_string(i));
            hub_.push_event(pushed.back(), Value::object());
            ++position;
        }
        if (c.gap_request) {
            pushed.push_back(tag + "request");
            hub_.push_request(pushed.back(), Value::object());
            ++position;
            pushed.push_back(tag + "after_request");
            hub_.push_event(pushed.back(), Value::object());
            ++position;
        }
        std::string last_id;
        for (const auto& b : before)
            if (!b.id.empty()) last_id = b.id;
        ASSERT_FALSE(last_id.empty());

        server_.set_stream_bytes(bridge::STREAM_BYTES);
        testhttp::Connection next(server_.port());
        ++stream_number;
        ASSERT_TRUE(next.send(testhttp::request("GET", "/bridge/events", server_.port(), auth({{"Last-Event-ID", last_id}}))));
        std::string raw_next = read_message_with(next, "event: snapshot");
        pushed.push_back(tag + "end");
        hub_.push_event(pushed.back(), Value::object());
        ++position;
        raw_next = read_until(next, "\"" + pushed.back() + "\"", std::move(raw_next));
        const auto after = sse_blocks(raw_next);
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after.front().event, "stream");
        EXPECT_EQ(after.front().id, last_id) << "it starts where the page asked";
        EXPECT_NE(raw_next.find("event: status\ndata: {\"s\":1}\n\n"), std::string::npos) << raw_next;
        EXPECT_NE(raw_next.find("event: snapshot\ndata: {\"n\":1,\"buttons\":[1],\"snapshot_seq\":1}\n\n"), std::string::npos)
            << raw_next;

        std::vector<std::string> received = event_names(before);
        for (auto& name : event_names(after)) received.push_back(std::move(name));
        EXPECT_EQ(received, pushed);
        EXPECT_NE(raw_next.find(event_block(hub + "." + std::to_string(position), tag + "end")), std::string::npos) << raw_next;
    }
}

// Only an id of this hub's, at a place it still holds, resumes; anything else (a page of an
// earlier process, a place too old or not yet reached, a malformed or repeated field) starts
// the stream afresh, at the newest event, as if none had been named.
TEST_F(BridgeTest, AnIdThisHubDoesNotHoldStartsAFreshStream) {
    const std::string hub = hub_.hub_id();
    for (int i = 0; i < 300; ++i) hub_.push_event("old" + std::to_string(i), Value::object());
    const std::uint64_t end = 300;
    std::string other = hub;
    other[0] = other[0] == '0' ? '1' : '0';
    std::string upper = hub;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* what;
        std::vector<std::string> values;
        std::uint64_t from;
    };
    const std::vector<Case> cases = {
        {"a place it holds", {hub + ".290"}, 290},
        {"the newest place", {hub + "." + std::to_string(end)}, end},
        {"none", {}, end},
        {"another hub's", {other + ".290"}, end},
        {"the hub's id in capitals", {upper + ".290"}, end},
        {"a place it no longer holds", {hub + ".10"}, end},
        {"a place not yet reached", {hub + "." + std::to_string(end + 1)}, end},
        {"past 64 bits", {hub + ".18446744073709551616"}, end},
        {"too many digits", {hub + "." + std::string(4096, '0') + "290"}, end},
        {"a sign", {hub + ".+290"}, end},
        {"a space", {hub + ". 290"}, end},
        {"a trailing letter", {hub + ".290x"}, end},
        {"no place", {hub + "."}, end},
        {"no hub", {".290"}, end},
        {"two fields", {hub + ".290", hub + ".290"}, end},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testhttp::Headers headers = auth();
        for (const auto& v : c.values) headers.emplace_back("Last-Event-ID", v);
        testhttp::Connection s(server_.port());
        ASSERT_TRUE(s.send(testhttp::request("GET", "/bridge/events", server_.port(), headers)));
        std::string raw = read_message_with(s, "event: stream\n");
        if (c.from < end) raw = read_until(s, "\"old299\"", std::move(raw));
        const auto blocks = sse_blocks(raw);
        ASSERT_FALSE(blocks.empty()) << raw;
        EXPECT_EQ(blocks.front().id, hub + "." + std::to_string(c.from));
        std::vector<std::string> expected;
        for (std::uint64_t i = c.from; i < end; ++i) expected.push_back("old" + std::to_string(i));
        EXPECT_EQ(event_names(blocks), expected);
    }
}

// With the bound the program runs with: a busy page's stream ends after a few MB, not before.
TEST_F(BridgeTest, AStreamEndsAfterTheDefaultBound) {
    testhttp::Connection s(server_.port());
    ASSERT_TRUE(s.send(testhttp::request("GET", "/bridge/events", server_.port(), auth())));
    std::size_t received = 0;
    std::string tail;  // the end of what came, where a sought text may begin
    bool ended = false;
    const std::string big(64 * 1024, 'x');
    for (int n = 1; n < 200 && !ended; ++n) {
        hub_.publish_snapshot(Value(Value::Object{{"buttons", Value(big + std::to_string(n))}}));
        const std::string sent = "\"snapshot_seq\":" + std::to_string(n) + "}";
        std::string window = std::move(tail);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (window.find(sent) == std::string::npos && !ended && std::chrono::steady_clock::now() < until) {
            const std::string got = s.read_some(std::chrono::milliseconds(200));
            received += got.size();
            window += got;
            ended = window.find("event: reconnect") != std::string::npos;
        }
        tail = window.substr(window.size() - std::min<std::size_t>(window.size(), 64));
    }
    EXPECT_TRUE(ended);
    EXPECT_GE(received, bridge::STREAM_BYTES);
    EXPECT_LT(received, bridge::STREAM_BYTES + 256 * 1024);
    EXPECT_TRUE(s.closed_within(std::chrono::seconds(5)));
}

// An HTTP/1.1 request names exactly one host, a host with an optional port and nothing more,
// and no header line is folded: anything else is refused with 400 before it runs, and the
// connection closes.
TEST_F(BridgeTest, AMissingOrMalformedHostAndFoldedLinesAreRefusedAndClose) {
    std::atomic<int> marks{0};
    registry_.add("mark", commands::Kind::Quick, [&marks](const Value&) -> commands::Result {
        ++marks;
        return Value();
    });
    const std::uint16_t port = server_.port();
    const std::string self = "127.0.0.1:" + std::to_string(port);
    const std::string token = std::string(bridge::TOKEN_HEADER) + ": " + server_.token() + "\r\n";
    const std::string rest = "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    const std::string line = "POST /bridge/mark HTTP/1.1\r\n";
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"no host", line + token + rest},
        {"two hosts", line + "Host: " + self + "\r\nHost: " + self + "\r\n" + token + rest},
        {"an empty host", line + "Host: \r\n" + token + rest},
        {"a word after the host", line + "Host: " + self + " evil\r\n" + token + rest},
        {"a list of hosts", line + "Host: " + self + ",evil.example\r\n" + token + rest},
        {"a user part", line + "Host: " + self + "@evil.example\r\n" + token + rest},
        {"a path in the host", line + "Host: " + self + "/x\r\n" + token + rest},
        {"a folded host", line + "Host: " + self + "\r\n evil.example\r\n" + token + rest},
        {"a host on a folded line", line + "Host:\r\n " + self + "\r\n" + token + rest},
        {"a folded token", line + "Host: " + self + "\r\n" + std::string(bridge::TOKEN_HEADER) + ":\r\n\t" +
                               server_.token() + "\r\n" + rest},
        {"a folded line of another field", line + "Host: " + self + "\r\n" + token + "X-Note: a\r\n b\r\n" + rest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testhttp::Connection conn(port);
        ASSERT_TRUE(conn.send(c.bytes));
        const auto r = conn.read_reply(std::chrono::seconds(30));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << r->body;
        EXPECT_TRUE(conn.closed_within(std::chrono::seconds(30)));
    }
    EXPECT_EQ(marks.load(), 0);
    // A well-formed Host of another name is still refused as before (no DNS rebinding), and
    // this server's own is served.
    {
        testhttp::Connection conn(port);
        ASSERT_TRUE(conn.send(line + "Host: evil.example:" + std::to_string(port) + "\r\n" + token + rest));
        const auto r = conn.read_reply(std::chrono::seconds(30));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403) << r->body;
    }
    EXPECT_EQ(marks.load(), 0);
    testhttp::Connection conn(port);
    ASSERT_TRUE(conn.send(line + "Host: " + self + "\r\n" + token + rest));
    const auto plain = conn.read_reply(std::chrono::seconds(30));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 200) << plain->body;
    EXPECT_EQ(marks.load(), 1);
}

}  // namespace
