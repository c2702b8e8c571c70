#pragma once

// The server's insides, shared by its files: the core that the server and its connections
// hold, and one connection (its place in the quotas in connection_quotas.cpp, the reading of
// a request in connection_request.cpp, the answer, streams and ending in connection_response.cpp).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velko_quibex/http/request_parser.hpp"
#include "velko_quibex/http/server.hpp"

namespace velko_quibex::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

class Connection;

// The connections of one client address: how many are open, and the unfinished ones, oldest
// first.
struct Client {
    std::size_t open = 0;
    std::list<Connection*> unfinished;
};
using Clients = std::map<std::string, Client, std::less<>>;

struct ServerCore {
    Options options;
    Handler handler;
    ParseLimits parse_limits;
    std::size_t buffer_limit = 0;

    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<std::thread> threads;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<asio::steady_timer> accept_retry;
    std::size_t next_context = 0;
    std::atomic<bool> stopping{false};
    bool started = false;
    bool stopped = false;

    // The pause before accepting again after the accept loop failed (doubled while it fails).
    std::chrono::seconds accept_pause{1};

    mutable std::mutex m;
    Clients clients;
    std::size_t open = 0;
    std::size_t unfinished = 0;
    std::vector<std::weak_ptr<StreamSource>> streams;
    std::vector<std::unique_ptr<WorkPool>> pools;
    std::optional<std::string> failure;

    Response refusal(int status, const std::string& text) const {
        if (options.refusal) {
            try {
                return options.refusal(status, text);
            } catch (...) {
            }
        }
        return Response(status, "text/plain; charset=utf-8", text + "\n");
    }
};

// The machine's own loopback address (127.0.0.1, ::1), where its page and API clients connect
// from: the last to be closed for room.
bool is_local(std::string_view address);

// Connections to close, gathered under the core's lock and closed after it.
using Victims = std::vector<std::shared_ptr<Connection>>;

// One connection, served on the I/O thread its socket belongs to.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<ServerCore> core, tcp::socket socket, std::string peer)
        : core_(std::move(core)),
          socket_(std::move(socket)),
          fd_(socket_.native_handle()),
          timer_(socket_.get_executor()),
          peer_(std::move(peer)),
          local_peer_(is_local(peer_)) {}

    ~Connection() {
        if (stream_) stream_->detach();
        release();
    }

    const std::string& peer() const { return peer_; }

    // Under the core's lock (connection_quotas.cpp).
    bool admit(Victims& victims);
    // From any thread (connection_quotas.cpp).
    void evict();
    // Once admitted (connection_request.cpp).
    void launch();

private:
    enum class Phase { Waiting, Reading, Handling, Writing, Streaming, Lingering, Closed };
    static constexpr std::size_t kReadChunk = 4096;
    // How many of a client's oldest unfinished connections are looked at for one to close.
    static constexpr std::size_t kLookAhead = 16;

    // ---- its place in the quotas (connection_quotas.cpp) ----
    bool head_waiting() const;
    bool evict_oldest(Client& client, const Client* keep, const Connection* spare, bool even_ready,
                      Victims& victims);
    bool evict_from_busiest(const Client* keep, const Connection* spare, bool even_ready, Victims& victims);
    void list_unfinished(Victims& victims);
    void unlist();
    void drop_place(const Client* keep);
    void release();
    void set_unfinished(bool unfinished, bool closing = false);
    void end_evicted(bool once_more);

    // ---- reading a request (connection_request.cpp) ----
    void begin_request(bool first);
    void read();
    void on_read(const error_code& ec, std::size_t n);
    void parse();
    bool headers_in();
    void dispatch();
    void defer(Deferred deferred);
    void refuse(int status);

    // ---- writing, streams and ending (connection_response.cpp) ----
    std::string head_of(const Response& r, bool with_length);
    void respond(Response response);
    void on_written(const error_code& ec);
    void start_stream(Stream stream);
    void watch_for_close();
    void pump();
    void linger();
    void drain();
    void close();
    asio::mutable_buffer scratch();
    void arm(std::chrono::milliseconds limit);
    void disarm();

    std::shared_ptr<ServerCore> core_;
    tcp::socket socket_;
    const int fd_;
    asio::steady_timer timer_;
    std::string peer_;
    const bool local_peer_;
    Phase phase_ = Phase::Waiting;

    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::optional<RequestParser> parser_;
    bool screened_ = false;

    bool keep_alive_ = true;
    bool http10_ = false;
    bool head_only_ = false;
    Response response_;
    std::string head_;

    std::shared_ptr<StreamSource> stream_;
    std::atomic<bool> wake_pending_{false};
    bool writing_ = false;
    std::string chunk_;

    std::uint64_t deadline_generation_ = 0;
    static constexpr std::size_t kScratchBytes = 16 * 1024;
    std::unique_ptr<char[]> scratch_;
    std::size_t lingered_ = 0;

    // Shown by the client (see Admission::trusted), and whether the connection counts as
    // unfinished; the connection's own thread only.
    bool trusted_ = false;
    bool unfinished_ = false;
    // Its place in the quotas was given to another: it ends after the answer it owes.
    bool evicted_ = false;
    // Its place in the quotas, under the core's lock.
    bool counted_ = false;
    bool listed_ = false;
    Clients::iterator client_;
    std::list<Connection*>::iterator listed_at_;
};

}  // namespace velko_quibex::http
