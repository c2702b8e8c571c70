// The event-driven HTTP server under the API and the bridge, with small limits so that each
// case is quick: caps on headers and bodies in every transfer form, deadlines, per-client
// limits, work that waits off the I/O threads, streams and many idle connections at once.

#include "velko_quibex/http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "http_test_client.hpp"
#include "velko_quibex/remote/worker_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace http = velko_quibex::http;
using Clock = std::chrono::steady_clock;

http::Limits small_limits() {
    http::Limits l;
    l.header_bytes = 1024;
    l.header_count = 20;
    l.body_bytes = 256;
    l.header_time = 400ms;
    l.body_time = 400ms;
    l.keep_alive_idle = 400ms;
    l.write_time = 2000ms;
    l.connections_per_client = 4;
    return l;
}

// Small limits, but unfinished requests wait longer than any test takes.
http::Limits patient_limits() {
    http::Limits l = small_limits();
    l.header_time = 30s;
    l.keep_alive_idle = 30s;
    return l;
}

// A server whose routes show what the handler saw: "/echo" answers with the method, the body
// length and the body; "/slow" waits on the pool until released; "/stream" opens a stream;
// "/throw" and "/throw-later" fail in the handler and in the pool's work. Its screen refuses
// "/refuse" on the headers, gives "/small" a body of 8 bytes at most, and trusts a request
// that carries "X-Trusted".
class HttpServer : public ::testing::Test {
protected:
    void SetUp() override { start(small_limits()); }

    void start(http::Limits limits) {
        http::Options options;
        options.limits = limits;
        options.io_threads = 2;
        options.name = "test-server";
        options.common_headers = {{"X-Test", "1"}};
        options.screen = [](const http::Request& r) -> http::Admission {
            if (r.target == "/refuse") return http::Response(403, "text/plain", "refused: on its headers");
            http::Admission a;
            if (r.target == "/small") a.body_bytes = 8;
            a.trusted = r.header("X-Trusted") != nullptr;
            return a;
        };
        options.refusal = [](int status, const std::string& text) {
            return http::Response(status, "text/plain", "refused: " + text);
        };
        server_ = std::make_unique<http::Server>(std::move(options), [this](http::Request&& r) { return handle(std::move(r)); });
        pool_ = &server_->make_pool(1, 16);
        auto bound = server_->listen("127.0.0.1", 0);
        ASSERT_TRUE(std::holds_alternative<std::uint16_t>(bound)) << std::get<std::string>(bound);
        port_ = std::get<std::uint16_t>(bound);
        server_->start();
    }

    void TearDown() override {
        release();
        server_->stop();
    }

    http::Outcome handle(http::Request&& r) {
        if (r.target == "/slow") {
            slow_handled_.fetch_add(1);
            return http::Deferred{pool_, [this] {
                                      std::unique_lock l(m_);
                                      cv_.wait(l, [this] { return released_; });
                                      return http::Response(200, "text/plain", "slow done");
                                  }};
        }
        if (r.target == "/block") {
            // Holds its I/O thread (no handler may, but a busy one is like this).
            std::unique_lock l(m_);
            ++blocking_;
            cv_.notify_all();
            cv_.wait(l, [this] { return released_; });
            return http::Response(200, "text/plain", "unblocked");
        }
        if (r.target == "/throw") throw std::runtime_error("handler failed");
        if (r.target == "/throw-later") {
            return http::Deferred{pool_, []() -> http::Response { throw std::runtime_error("work failed"); }};
        }
        if (r.target == "/stream") {
            return http::Stream{http::Response(200, "text/event-stream", ""), source_};
        }
        return http::Response(200, "text/plain", r.method + " " + std::to_string(r.body.size()) + " " + r.body);
    }

    // Waits until the server counts `n` open connections; false after a limit only a fault
    // reaches.
    bool open_connections_reach(std::size_t n) {
        const auto end = Clock::now() + 30s;
        while (server_->open_connections() < n) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // Waits until `n` requests for "/slow" more than `before` have reached the handler (their
    // headers read: a connection is known trusted only then).
    bool slow_requests_reach(int before, int n) {
        const auto end = Clock::now() + 30s;
        while (slow_handled_.load() < before + n) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    void release() {
        {
            std::lock_guard l(m_);
            released_ = true;
        }
        cv_.notify_all();
    }

    // What a stream source gives: queued texts, one per call.
    struct Source : http::StreamSource {
        std::optional<std::string> next() override {
            std::lock_guard l(m);
            if (queue.empty()) return std::string();
            std::string out = queue.front();
            queue.erase(queue.begin());
            return out;
        }
        void push(std::string s) {
            {
                std::lock_guard l(m);
                queue.push_back(std::move(s));
            }
            wake();
        }
        std::mutex m;
        std::vector<std::string> queue;
    };

    std::unique_ptr<http::Server> server_;
    http::WorkPool* pool_ = nullptr;
    std::uint16_t port_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
    std::atomic<int> slow_handled_{0};  // requests for "/slow" that reached the handler
    int blocking_ = 0;  // handlers of "/block" holding their thread

    // Waits until a "/block" handler holds its I/O thread; false after a limit only a fault
    // reaches.
    bool thread_blocked() {
        std::unique_lock l(m_);
        return cv_.wait_for(l, 30s, [this] { return blocking_ > 0; });
    }
    std::shared_ptr<Source> source_ = std::make_shared<Source>();
};

// Quitting never waits for ever behind work stuck on a file that stopped answering: the pool
// gives up on it after its bound, says so, and the work still ends by itself once let go.
TEST(WorkPool, StopWaitsForStuckWorkOnlyUpToItsBound) {
    auto pool = std::make_unique<http::WorkPool>(2, 8);
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    auto ended = std::make_shared<std::promise<void>>();
    auto ended_future = ended->get_future();
    ASSERT_TRUE(pool->submit([&entered, released, ended] {
        entered.set_value();
        released.wait();
        ended->set_value();
    }));
    entered.get_future().wait();
    ASSERT_TRUE(pool->submit([] {}));  // the other thread's, which ends in time

    testing::internal::CaptureStderr();
    auto stopping = std::async(std::launch::async, [&] { return pool->stop(); });
    // Generous: the bound is two seconds; without one this never answers while the work is stuck.
    ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(stopping.get());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[quibex] 1 server worker thread(s) still busy after 2000 ms at shutdown; not waiting for them\n"),
              std::string::npos)
        << err;
    EXPECT_FALSE(pool->submit([] {}));
    pool.reset();
    release.set_value();
    EXPECT_EQ(ended_future.wait_for(30s), std::future_status::ready);

    // Work that ends in time is waited for, and nothing is said.
    http::WorkPool quick(2, 8);
    std::atomic<int> ran{0};
    std::promise<void> started;
    quick.submit([&] {
        started.set_value();
        std::this_thread::sleep_for(50ms);
        ++ran;
    });
    started.get_future().wait();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(quick.stop());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ran.load(), 1);
}

// A pool at rest holds one thread, not its bound: more are made while work waits and none is
// idle, never past the bound, and they end once idle for a while, down to the one kept.
TEST(WorkPool, HoldsOneThreadAtRestGrowsWithWorkAndShrinksWhenIdle) {
    http::WorkPool pool(4, 64, 200ms);
    EXPECT_EQ(pool.threads(), 1u);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> entered{0}, done{0};
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(pool.submit([&, released] {
            ++entered;
            released.wait();
            ++done;
        }));
    auto until = [](auto&& ready) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        return ready();
    };
    ASSERT_TRUE(until([&] { return entered.load() == 4; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(entered.load(), 4);  // two wait for a thread: the bound holds
    EXPECT_EQ(pool.threads(), 4u);
    release.set_value();
    ASSERT_TRUE(until([&] { return done.load() == 6; }));
    EXPECT_TRUE(until([&] { return pool.threads() == 1; })) << pool.threads();
    // The one kept takes the next work at once.
    std::promise<void> ran;
    ASSERT_TRUE(pool.submit([&] { ran.set_value(); }));
    EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
}

TEST_F(HttpServer, CapsHeadersAndBodiesInEveryForm) {
    // The caps are small; the deadlines far beyond any answer given at once.
    TearDown();
    auto limits = small_limits();
    limits.header_time = 120s;
    limits.body_time = 120s;
    start(limits);
    const std::string host = "Host: x\r\n";
    std::string many_lines, many_fields;
    for (int i = 0; i < 200; ++i) many_lines += "X-Flood: " + std::string(20, 'a') + "\r\n";
    for (int i = 0; i < 25; ++i) many_fields += "a: b\r\n";
    std::string big_chunks;
    for (int i = 0; i < 10; ++i) big_chunks += "40\r\n" + std::string(64, 'z') + "\r\n";
    std::string trailer_flood = "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n";
    for (int i = 0; i < 200; ++i) trailer_flood += "X-Trailer: " + std::string(20, 't') + "\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        int status;
        std::string body;  // expected body of a 200
    };
    const std::vector<Case> cases = {
        {"header lines without end", "GET /echo HTTP/1.1\r\n" + host + many_lines, 431, ""},
        {"too many fields", "GET /echo HTTP/1.1\r\n" + host + many_fields + "\r\n", 431, ""},
        {"long target", "GET /" + std::string(2000, 'p') + " HTTP/1.1\r\n" + host + "\r\n", 431, ""},
        {"declared length over the cap", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 257\r\n\r\n", 413, ""},
        {"chunks over the cap", "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" + big_chunks, 413, ""},
        {"one huge chunk", "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFF\r\n", 413, ""},
        {"trailer fields without end", trailer_flood, 431, ""},
        {"no request line", "\r\n\r\n", 400, ""},
        {"length and chunked", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, ""},
        {"chunked within the cap", "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nT: v\r\n\r\n", 200, "POST 5 abcde"},
        {"length at the cap", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 256\r\n\r\n" + std::string(256, 'q'), 200, "POST 256 " + std::string(256, 'q')},
        // No length and no chunks: an empty body, answered at once.
        {"POST without a body", "POST /echo HTTP/1.1\r\n" + host + "\r\n", 200, "POST 0 "},
        // The screen's own cap and refusal, on the headers: the body is never waited for.
        {"declared length over the screen's cap", "POST /small HTTP/1.1\r\n" + host + "Content-Length: 9\r\n\r\n", 413, ""},
        {"chunks over the screen's cap", "POST /small HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n9\r\n123456789", 413, ""},
        {"refused on its headers", "POST /refuse HTTP/1.1\r\n" + host + "Content-Length: 200\r\n\r\n", 403, ""},
        {"length at the screen's cap", "POST /small HTTP/1.1\r\n" + host + "Content-Length: 8\r\n\r\n12345678", 200, "POST 8 12345678"},
        {"method as sent", "get /echo HTTP/1.1\r\n" + host + "\r\n", 200, "get 0 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testhttp::Connection conn(port_);
        ASSERT_TRUE(conn.ok());
        conn.send(c.bytes);
        const auto t0 = Clock::now();
        auto reply = conn.read_reply(30s);
        ASSERT_TRUE(reply);
        EXPECT_LT(Clock::now() - t0, 60s);  // refused or answered at once, never at a deadline
        EXPECT_EQ(reply->status, c.status) << reply->body;
        EXPECT_EQ(reply->header("X-Test"), "1");
        if (c.status == 200) {
            EXPECT_EQ(reply->body, c.body);
        } else {
            EXPECT_EQ(reply->body.rfind("refused: ", 0), 0u) << reply->body;
            EXPECT_EQ(reply->header("Connection"), "close");
            EXPECT_TRUE(conn.closed_within(30s));
        }
    }
}

// A chunked body that arrives a few bytes at a time (the last chunk and its trailer split
// across reads) is read like one sent whole, and a bad trailer line is refused.
TEST_F(HttpServer, ChunkedBodiesInSmallPieces) {
    const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"empty body", {head + "0\r\n", "\r", "\n"}, 200, "POST 0 "},
        {"a chunk and a trailer", {head + "2\r\nab\r\n0\r", "\n", "T", ": v\r\n", "\r\n"}, 200, "POST 2 ab"},
        {"a bad trailer line", {head + "0\r\n", "a", "bc\r\n", "\r\n"}, 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testhttp::Connection conn(port_);
        ASSERT_TRUE(conn.ok());
        for (const auto& piece : c.pieces) {
            ASSERT_TRUE(conn.send(piece));
            std::this_thread::sleep_for(20ms);  // each piece a read of its own
        }
        auto reply = conn.read_reply(30s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status) << reply->body;
        if (c.status == 200) {
            EXPECT_EQ(reply->body, c.body);
        }
    }
}

// A handler that fails answers 500 and costs neither its connection nor a thread: the same
// connection, and every I/O and pool thread, go on serving.
TEST_F(HttpServer, AFailingHandlerAnswers500AndTheServerGoesOn) {
    testhttp::Connection conn(port_);
    for (int round = 0; round < 4; ++round) {
        for (const char* target : {"/throw", "/throw-later"}) {
            ASSERT_TRUE(conn.send(testhttp::request("GET", target, port_)));
            auto r = conn.read_reply(2s);
            ASSERT_TRUE(r) << target;
            EXPECT_EQ(r->status, 500) << target;
            EXPECT_EQ(r->body, "refused: Internal error") << target;
        }
    }
    ASSERT_TRUE(conn.send(testhttp::request("GET", "/echo", port_)));
    auto r = conn.read_reply(2s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET 0 ");
    release();
    auto slow = testhttp::exchange(port_, "GET", "/slow");
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->body, "slow done");
}

TEST_F(HttpServer, DeadlinesCloseSlowAndIdleConnections) {
    // A client that keeps sending header bytes, one every 50 ms, never finishes in time.
    testhttp::Connection slow(port_);
    slow.send("GET /echo HTTP/1.1\r\nHost: x\r\n");
    // A deadline counted anew at each byte would never close it: the wait is only a ceiling.
    const auto t0 = Clock::now();
    bool closed = false;
    while (!closed && Clock::now() - t0 < 30s) {
        slow.send("X");
        closed = slow.closed_within(50ms);
    }
    EXPECT_TRUE(closed);
    // A kept-alive connection is served while it keeps asking, and closed once it idles. The
    // idle limit is long enough for the pause between its requests on a loaded machine.
    TearDown();
    auto limits = small_limits();
    limits.keep_alive_idle = 3s;
    start(limits);
    testhttp::Connection kept(port_);
    for (int i = 0; i < 3; ++i) {
        kept.send(testhttp::request("GET", "/echo", port_));
        auto r = kept.read_reply(30s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(kept.closed_within(30s));
    // A connection that never sends a byte is closed at the header deadline.
    testhttp::Connection silent(port_);
    EXPECT_TRUE(silent.closed_within(30s));
}

// A client address that holds as many connections as it may gets its new one all the same
// while any of them is unfinished: the oldest unfinished one is closed for it, after the answer
// it owes. Only when all of them are trusted is the new one refused.
TEST_F(HttpServer, AFullClientQuotaClosesItsOldestUnfinishedConnectionForANewOne) {
    // The unfinished connections wait longer than the test takes on a loaded machine.
    TearDown();
    released_ = false;
    start(patient_limits());
    std::vector<std::unique_ptr<testhttp::Connection>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<testhttp::Connection>(port_, "127.0.0.7"));
        ASSERT_TRUE(held.back()->ok());
        held.back()->send("GET /echo HTTP/1.1\r\n");
    }
    // The server counts a connection once it has accepted it: the fifth is tried only once
    // all four count (a loaded machine may take long).
    ASSERT_TRUE(open_connections_reach(4));
    testhttp::Connection fifth(port_, "127.0.0.7");
    ASSERT_TRUE(fifth.send(testhttp::request("GET", "/echo", port_)));
    auto r = fifth.read_reply(30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(held[0]->closed_within(30s));
    for (int i = 1; i < 4; ++i) EXPECT_FALSE(held[i]->closed_within(0ms)) << i;

    // Four requests that wait on the pool: the oldest gives its answer, then makes room.
    TearDown();
    released_ = false;
    start(patient_limits());
    const auto four_slow = [&](const testhttp::Headers& headers) {
        std::vector<std::unique_ptr<testhttp::Connection>> busy;
        for (int i = 0; i < 4; ++i) {
            busy.push_back(std::make_unique<testhttp::Connection>(port_, "127.0.0.7"));
            busy.back()->send(testhttp::request("GET", "/slow", port_, headers));
        }
        return busy;
    };
    auto busy = four_slow({});
    ASSERT_TRUE(open_connections_reach(4));
    testhttp::Connection admitted(port_, "127.0.0.7");
    ASSERT_TRUE(admitted.send(testhttp::request("GET", "/echo", port_)));
    auto echoed = admitted.read_reply(30s);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->body, "GET 0 ");
    release();
    for (auto& c : busy) {
        auto done = c->read_reply(30s);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->body, "slow done");
    }
    EXPECT_TRUE(busy[0]->closed_within(30s));

    // Four trusted connections busy: nothing may be closed, and the new one is refused.
    TearDown();
    released_ = false;
    start(patient_limits());
    const int handled = slow_handled_.load();
    auto trusted = four_slow({{"X-Trusted", "1"}});
    ASSERT_TRUE(open_connections_reach(4));
    ASSERT_TRUE(slow_requests_reach(handled, 4));
    testhttp::Connection refused(port_, "127.0.0.7");
    EXPECT_TRUE(refused.closed_within(30s));
    // Another client is served meanwhile, and the four when their work is done.
    auto other = testhttp::exchange(port_, "GET", "/echo");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
    release();
    for (auto& c : trusted) {
        auto done = c->read_reply(30s);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->body, "slow done");
    }
}

// The quotas over all clients: when every connection is taken, and when the unfinished ones
// fill their own quota, the oldest unfinished connection of the client holding the most is
// closed; a new client and a client with few connections are served.
TEST_F(HttpServer, FullTotalsCloseTheOldestUnfinishedConnectionOfTheBusiestClient) {
    struct Case {
        const char* what;
        std::size_t connections, unfinished;
    };
    for (const Case& c : {Case{"all connections taken", 8, 8}, Case{"unfinished quota full", 100, 6}}) {
        SCOPED_TRACE(c.what);
        TearDown();
        auto limits = patient_limits();
        limits.connections_per_client = 8;
        limits.connections = c.connections;
        limits.unfinished = c.unfinished;
        start(limits);
        std::vector<std::unique_ptr<testhttp::Connection>> busiest, few;
        const std::size_t many = c.unfinished - 1;
        for (std::size_t i = 0; i < many; ++i) {
            busiest.push_back(std::make_unique<testhttp::Connection>(port_, "127.0.0.2"));
            busiest.back()->send("GET /echo HTTP/1.1\r\n");
        }
        ASSERT_TRUE(open_connections_reach(many));
        few.push_back(std::make_unique<testhttp::Connection>(port_, "127.0.0.3"));
        few.back()->send("GET /echo HTTP/1.1\r\n");
        ASSERT_TRUE(open_connections_reach(many + 1));
        // Each stays open, idle after its answer.
        std::vector<std::unique_ptr<testhttp::Connection>> served;
        for (const char* from : {"127.0.0.4", "127.0.0.3"}) {
            served.push_back(std::make_unique<testhttp::Connection>(port_, from));
            ASSERT_TRUE(served.back()->send(testhttp::request("GET", "/echo", port_)));
            auto r = served.back()->read_reply(30s);
            ASSERT_TRUE(r) << from;
            EXPECT_EQ(r->status, 200) << from;
        }
        // Each new client took the place of the busiest one's oldest; the other client kept its own.
        EXPECT_TRUE(busiest[0]->closed_within(30s));
        EXPECT_TRUE(busiest[1]->closed_within(30s));
        EXPECT_FALSE(busiest.back()->closed_within(0ms));
        EXPECT_FALSE(few.front()->closed_within(0ms));
    }
}

// When a client's connections are all taken, the one closed for a new one is an unfinished one
// that holds back, never one whose whole request waits in the socket for its I/O thread.
TEST_F(HttpServer, AConnectionWhoseRequestWaitsToBeReadIsNotClosedForRoom) {
    TearDown();
    released_ = false;
    start(patient_limits());
    // Connections go to the two I/O threads in turn, the first to the one that also accepts.
    auto first = testhttp::exchange(port_, "GET", "/echo", {}, {}, 30s);  // from another address
    ASSERT_TRUE(first);
    testhttp::Connection blocking(port_, "127.0.0.7");  // holds the second thread
    ASSERT_TRUE(blocking.send(testhttp::request("GET", "/block", port_, {{"X-Trusted", "1"}})));
    // Only once that thread is held can no request sent to it later be read.
    ASSERT_TRUE(thread_blocked());
    testhttp::Connection trusted(port_, "127.0.0.7");  // first thread: answered, never closed for room
    ASSERT_TRUE(trusted.send(testhttp::request("GET", "/echo", port_, {{"X-Trusted", "1"}})));
    ASSERT_TRUE(trusted.read_reply(30s));
    testhttp::Connection waiting(port_, "127.0.0.7");  // second thread: its request waits there
    ASSERT_TRUE(waiting.send(testhttp::request("GET", "/echo", port_)));
    testhttp::Connection idle(port_, "127.0.0.7");  // first thread: answered, then idle
    ASSERT_TRUE(idle.send(testhttp::request("GET", "/echo", port_)));
    ASSERT_TRUE(idle.read_reply(30s));
    ASSERT_TRUE(open_connections_reach(4));
    // The client holds all four it may: the new one takes the idle one's place.
    testhttp::Connection fresh(port_, "127.0.0.7");
    ASSERT_TRUE(fresh.send(testhttp::request("GET", "/echo", port_)));
    EXPECT_TRUE(idle.closed_within(30s));
    release();
    for (auto* c : {&waiting, &fresh}) {
        auto r = c->read_reply(30s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "GET 0 ");
    }
    auto unblocked = blocking.read_reply(30s);
    ASSERT_TRUE(unblocked);
    EXPECT_EQ(unblocked->body, "unblocked");
}

// A connection whose client has shown who it is is never closed to make room, also while it
// idles between requests; its client's unfinished ones are.
TEST_F(HttpServer, TrustedConnectionsAreNeverTakenForUnfinishedOnes) {
    TearDown();
    start(patient_limits());
    testhttp::Connection trusted(port_, "127.0.0.7");
    ASSERT_TRUE(trusted.send(testhttp::request("GET", "/echo", port_, {{"X-Trusted", "1"}})));
    ASSERT_TRUE(trusted.read_reply(30s));
    std::vector<std::unique_ptr<testhttp::Connection>> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<testhttp::Connection>(port_, "127.0.0.7"));
        slow.back()->send("GET /echo HTTP/1.1\r\n");
        ASSERT_TRUE(open_connections_reach(std::min(i + 2, 4)));
    }
    ASSERT_TRUE(trusted.send(testhttp::request("GET", "/echo", port_)));
    auto r = trusted.read_reply(30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET 0 ");
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(slow[i]->closed_within(30s)) << i;
    EXPECT_FALSE(slow.back()->closed_within(0ms));
}

// A failure while accepting a connection does not end the accept loop: it is written on a line
// and the server accepts again after a pause.
TEST_F(HttpServer, AFailureWhileAcceptingIsOvercomeAfterAPause) {
    velko_quibex::remote::arm_test_fault("test-server-accept");
    ::testing::internal::CaptureStderr();
    testhttp::Connection lost(port_);
    EXPECT_TRUE(lost.closed_within(30s));
    auto r = testhttp::exchange(port_, "GET", "/echo", {}, {}, 30s);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET 0 ");
    EXPECT_NE(err.find("[quibex] test-server: accepting connections failed (fault injected for a test); "
                       "accepting again in 1 s\n"),
              std::string::npos)
        << err;
}

TEST_F(HttpServer, WorkThatWaitsHoldsNoIoThread) {
    // The pool's one thread waits; the I/O threads go on answering, and pipelined requests are
    // answered in order. The quick requests come one after another from this one address, and
    // the server may count a closed one until it has seen the close: no per-client limit here.
    server_->stop();
    auto limits = small_limits();
    limits.connections_per_client = 64;
    start(limits);
    testhttp::Connection waiting(port_);
    waiting.send(testhttp::request("GET", "/slow", port_));
    for (int i = 0; i < 20; ++i) {
        auto r = testhttp::exchange(port_, "GET", "/echo", {}, {}, 30s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "GET 0 ");
    }
    testhttp::Connection pipelined(port_);
    pipelined.send(testhttp::request("POST", "/echo", port_, {}, "one") + testhttp::request("POST", "/echo", port_, {}, "two!"));
    auto first = pipelined.read_reply(30s);
    auto second = pipelined.read_reply(30s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "POST 3 one");
    EXPECT_EQ(second->body, "POST 4 two!");
    release();
    auto done = waiting.read_reply(30s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, "slow done");
}

TEST_F(HttpServer, StreamsWriteWhatTheirSourceHasAndSeeTheClientLeave) {
    auto reader = std::make_unique<testhttp::Connection>(port_);
    reader->send(testhttp::request("GET", "/stream", port_));
    source_->push("event: a\n\n");
    std::string got;
    const auto a_by = Clock::now() + 30s;
    while (got.find("event: a") == std::string::npos && Clock::now() < a_by) got += reader->read_some(100ms);
    EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    EXPECT_EQ(got.find("Content-Length"), std::string::npos);
    EXPECT_NE(got.find("\r\n\r\nevent: a\n\n"), std::string::npos) << got;
    // Nothing to write is no deadline: the stream stays open past the write limit's wait.
    std::this_thread::sleep_for(600ms);
    source_->push("event: b\n\n");
    got.clear();
    const auto b_by = Clock::now() + 30s;
    while (got.find("event: b") == std::string::npos && Clock::now() < b_by) got += reader->read_some(100ms);
    EXPECT_EQ(got, "event: b\n\n");
    reader.reset();
    const auto limit = Clock::now() + 30s;
    while (!source_->ended() && Clock::now() < limit) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(source_->ended());
}

TEST_F(HttpServer, HoldsAThousandIdleConnectionsAndStillAnswers) {
    http::Limits roomy = small_limits();
    roomy.header_time = 120s;
    roomy.connections_per_client = 2000;
    roomy.unfinished_per_client = 2000;
    roomy.unfinished = 2000;
    TearDown();
    start(roomy);
    std::vector<std::unique_ptr<testhttp::Connection>> idle;
    for (int i = 0; i < 1000; ++i) {
        idle.push_back(std::make_unique<testhttp::Connection>(port_));
        if (i % 2) idle.back()->send("GET /echo HTTP/1.1\r\n");  // half of them stop mid-request
    }
    ASSERT_TRUE(open_connections_reach(1000)) << server_->open_connections();
    // Answered while they wait: a server held up by them would answer only at their 120 s
    // header deadline, far beyond this ceiling.
    for (int i = 0; i < 10; ++i) {
        auto r = testhttp::exchange(port_, "GET", "/echo", {}, {}, 30s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
}

// A flood of slow clients, each from an address of its own, fills the quotas: the connections
// shed for room are theirs, never those of this machine's own page (127.0.0.1), whether it
// calls on fresh connections or keeps one alive between its calls.
TEST_F(HttpServer, AFloodFromOtherAddressesNeverShedsThisMachinesPage) {
    TearDown();
    auto limits = patient_limits();
    limits.connections_per_client = 8;
    limits.connections = 48;
    limits.unfinished = 12;
    start(limits);
    int calls = 0, failed = 0;
    std::optional<testhttp::Connection> kept;
    // One call of the page's on its kept-alive connection (opened anew once it fails) and one on
    // a fresh connection.
    const auto page_calls = [&] {
        if (!kept) kept.emplace(port_);
        ++calls;
        std::optional<testhttp::Reply> r;
        if (kept->send(testhttp::request("GET", "/echo", port_))) r = kept->read_reply(30s);
        if (!r || r->status != 200) {
            ++failed;
            kept.reset();
        }
        ++calls;
        const auto fresh = testhttp::exchange(port_, "GET", "/echo", {}, {}, 30s);
        if (!fresh || fresh->status != 200) ++failed;
    };
    std::vector<std::unique_ptr<testhttp::Connection>> flood;
    for (int i = 0; i < 240; ++i) {
        const std::string from = "127." + std::to_string(10 + i % 12) + "." + std::to_string(i / 12) + ".1";
        flood.push_back(std::make_unique<testhttp::Connection>(port_, from.c_str()));
        ASSERT_TRUE(flood.back()->ok()) << from;
        flood.back()->send("GET /echo HTTP/1.1\r\n");
        if (i % 4 == 3) page_calls();
    }
    EXPECT_EQ(failed, 0) << "of " << calls << " calls of the page";
    // The flood was shed: its first connections were closed for room.
    EXPECT_TRUE(flood.front()->closed_within(30s));
    EXPECT_LE(server_->open_connections(), limits.connections);
}

TEST(HttpServerBind, APortInUseIsAnErrorNotAShare) {
    http::Server first(http::Options{}, [](http::Request&&) -> http::Outcome { return http::Response(200, "text/plain", "first"); });
    auto bound = first.listen("127.0.0.1", 0);
    ASSERT_TRUE(std::holds_alternative<std::uint16_t>(bound));
    const auto port = std::get<std::uint16_t>(bound);
    first.start();
    http::Server second(http::Options{}, [](http::Request&&) -> http::Outcome { return http::Response(200, "text/plain", "second"); });
    auto again = second.listen("127.0.0.1", port);
    ASSERT_TRUE(std::holds_alternative<std::string>(again));
    EXPECT_EQ(std::get<std::string>(again), "Address already in use");
    for (int i = 0; i < 10; ++i) EXPECT_EQ(testhttp::exchange(port, "GET", "/")->body, "first");
}

}  // namespace
