#pragma once

// The one HTTP/1.1 server of the program, behind the HTTP JSON API and the UI bridge.
//
// It is event-driven: a few I/O threads (epoll) carry every connection, so thousands of idle,
// slow or kept-alive connections cost a file descriptor and a small buffer each, never a
// thread. Each connection has a deadline for the headers of a request, one for its body, an
// idle limit between requests and one for writing an answer. Headers (bytes and count) and
// bodies (whatever their transfer form) are capped: a request over a cap is refused with 431 or
// 413 and its connection closed.
//
// The connection quotas protect the clients that are served, never the ones that only hold a
// connection. A connection whose client has not shown who it is (see Admission::trusted) is
// "unfinished" until it closes: waiting for a request, reading one, answering, or closing after
// a refusal. When a quota is full, the oldest unfinished connection of the client (or, for the
// totals, of the client holding the most) is closed to make room: those closing after a refusal
// first, passing over those whose whole request head waits to be read; one whose request came
// in still gives its answer before it closes. A new connection is refused only when there is
// nothing to close. The connections of this machine's own loopback address (127.0.0.1, ::1:
// the operator's page and API clients) are the last closed for the totals, and never for a
// connection from another address.
//
// A handler runs on an I/O thread and must not block: it answers at once, hands work that may
// wait (the show lock, files, long jobs) to a bounded work pool and answers when that is done,
// or opens a stream (Server-Sent Events) that the server writes as its source has more.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velko_quibex/http/message.hpp"
#include "velko_quibex/http/work_pool.hpp"

namespace velko_quibex::http {

struct ServerCore;

struct Limits {
    std::size_t header_bytes = 8 * 1024;  // the request line, and the header fields
    std::size_t header_count = 100;
    std::size_t body_bytes = 16 * 1024;
    std::chrono::milliseconds header_time{5000};     // from a request's first byte to the end of its headers
    std::chrono::milliseconds body_time{10000};      // from the end of the headers to the end of the body
    std::chrono::milliseconds keep_alive_idle{5000};  // between an answer and the next request's first byte
    std::chrono::milliseconds write_time{10000};     // to write one answer, or one piece of a stream
    std::size_t connections_per_client = 64;
    std::size_t connections = 4096;
    // Unfinished connections (see above) one client, and all of them, may hold at once.
    std::size_t unfinished_per_client = 64;
    std::size_t unfinished = 1024;
};

// What the screen decides about a request once its headers are in, before its body is read.
struct Admission {
    Admission() = default;
    Admission(Response refused) : refusal(std::move(refused)) {}
    Admission(std::optional<Response> refused) : refusal(std::move(refused)) {}

    // Refuses the request with this answer; the connection closes after it.
    std::optional<Response> refusal;
    // A smaller cap on this request's body than the server's own.
    std::optional<std::size_t> body_bytes;
    // The client has shown who it is (a secret it was given): from now on its connection is
    // never taken for an unfinished one, also while it waits for its next request.
    bool trusted = false;
};

// Bytes a stream writes as they come. The server calls `next` on the connection's I/O thread
// whenever it may write; the source calls `wake` (from any thread) when it has more.
class StreamSource {
public:
    virtual ~StreamSource() = default;
    // The bytes to write now; an empty text when there is nothing yet; none ends the stream.
    virtual std::optional<std::string> next() = 0;

    // Asks the server to call `next` again soon. Safe from any thread, also after the
    // connection has ended.
    void wake();
    // True once the connection has ended.
    bool ended() const;

private:
    friend class Connection;
    friend class Server;
    void attach(std::function<void()> waker);
    void detach();
    mutable std::mutex m_;
    std::function<void()> waker_;
    bool ended_ = false;
};

// Work that may wait, run on `pool`; its response is written when it returns. A pool that
// refuses the work (full, or stopping) gets the client a 503.
struct Deferred {
    WorkPool* pool = nullptr;
    std::function<Response()> work;
};

// An answer that stays open: `head` is sent without a length, then what `source` gives.
struct Stream {
    Response head;
    std::shared_ptr<StreamSource> source;
};

using Outcome = std::variant<Response, Deferred, Stream>;
using Handler = std::function<Outcome(Request&& request)>;

struct Options {
    Limits limits;
    std::size_t io_threads = 2;
    // A name for the server's lines ("[quibex] <name> ...").
    std::string name = "http";
    // Looks at a request once its headers are in, before its body is read (see Admission).
    std::function<Admission(const Request&)> screen;
    // The answer for a refusal of the server's own (400, 413, 431, 500, 503), given the status
    // and a short text. Without it the text is sent as plain text.
    std::function<Response(int status, const std::string& text)> refusal;
    // Headers added to every answer, refusals included.
    std::vector<Header> common_headers;
};

class Server {
public:
    Server(Options options, Handler handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the address (an IPv4 or IPv6 literal; port 0 lets the system choose) without
    // SO_REUSEPORT, so a port in use is an error. Returns the bound port or the error text.
    std::variant<std::uint16_t, std::string> listen(const std::string& host, std::uint16_t port);
    // Starts the I/O threads; answers flow from here on.
    void start();
    // Closes every connection and ends the threads; waits for work in progress on the pools
    // this server made. Idempotent.
    void stop();
    // A pool whose threads run this server's deferred work; it lives as long as the server.
    WorkPool& make_pool(std::size_t threads, std::size_t queue_limit);
    // The connections open now (for tests and diagnostics).
    std::size_t open_connections() const;
    // The text of an error that stopped the server from accepting connections, if any.
    std::optional<std::string> failure() const;

private:
    std::shared_ptr<ServerCore> core_;
};

}  // namespace velko_quibex::http
