#include "velko_quibex/http/server.hpp"

#include <sys/resource.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <list>
#include <map>
#include <thread>

#include "velko_quibex/http/request_parser.hpp"
#include "velko_quibex/remote/worker_support.hpp"

namespace velko_quibex::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// ---- stream sources ---------------------------------------------------------------------------

void StreamSource::wake() {
    std::lock_guard l(m_);
    if (waker_) waker_();
}

bool StreamSource::ended() const {
    std::lock_guard l(m_);
    return ended_;
}

void StreamSource::attach(std::function<void()> waker) {
    std::lock_guard l(m_);
    waker_ = std::move(waker);
}

void StreamSource::detach() {
    std::lock_guard l(m_);
    waker_ = nullptr;
    ended_ = true;
}

// ---- the server's shared core -----------------------------------------------------------------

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

namespace {

// Raises the soft limit on open files to the hard one, once: the servers are meant to hold
// thousands of connections, and the default soft limit is often 1024.
std::size_t open_file_limit() {
    static const std::size_t limit = [] {
        rlimit r{};
        if (getrlimit(RLIMIT_NOFILE, &r) != 0) return std::size_t{1024};
        if (r.rlim_cur < r.rlim_max) {
            rlimit raised = r;
            raised.rlim_cur = r.rlim_max;
            if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
        }
        return r.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(r.rlim_cur);
    }();
    return limit;
}

const char* reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return status < 300 ? "OK" : status < 500 ? "Client Error" : "Server Error";
    }
}

const char* refusal_text(int status) {
    switch (status) {
        case 413: return "Request body too large";
        case 431: return "Request header too large";
        case 503: return "Server busy";
        case 500: return "Internal error";
        default: return "Bad request";
    }
}

void append_header(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
}

// Connections to close, gathered under the core's lock and closed after it.
using Victims = std::vector<std::shared_ptr<Connection>>;

// The longest pause before a failed listener is started again.
constexpr std::chrono::seconds kLongestPause{30};

// A line on standard error, whole.
void say(const std::string& line) {
    const std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
}

std::string what_of(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown exception";
}

}  // namespace

// ---- one connection -------------------------------------------------------------------------

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<ServerCore> core, tcp::socket socket, std::string peer)
        : core_(std::move(core)),
          socket_(std::move(socket)),
          fd_(socket_.native_handle()),
          timer_(socket_.get_executor()),
          peer_(std::move(peer)) {}

    ~Connection() {
        if (stream_) stream_->detach();
        release();
    }

    const std::string& peer() const { return peer_; }

    // Ends the connection on its own I/O thread (from any thread): its place in the quotas has
    // already been given up. A request that came in whole meanwhile is still answered, and the
    // connection closes after it.
    void evict() {
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            self->evicted_ = true;
            self->end_evicted(true);
        });
    }

    // ---- its place in the quotas, all under the core's lock ----

    // Counts a connection that was just accepted, making room by closing unfinished ones when a
    // quota is full; false when there is no room (the connection is then dropped).
    bool admit(Victims& victims) {
        ServerCore& core = *core_;
        const Limits& limits = core.options.limits;
        auto [it, added] = core.clients.try_emplace(peer_);
        Client& client = it->second;
        if (client.open >= limits.connections_per_client) evict_oldest(client, &client, nullptr, true, victims);
        if (client.open < limits.connections_per_client && core.open >= limits.connections)
            evict_from_busiest(&client, nullptr, true, victims);
        if (client.open >= limits.connections_per_client || core.open >= limits.connections) {
            if (client.open == 0) core.clients.erase(it);
            return false;
        }
        ++client.open;
        ++core.open;
        counted_ = true;
        client_ = it;
        unfinished_ = true;
        list_unfinished(victims);
        return true;
    }

private:
    // How many of a client's oldest unfinished connections are looked at for one to close.
    static constexpr std::size_t kLookAhead = 16;

    // A whole request head waits in the socket, not yet read: the connection is about to be
    // served (its thread has not come to it yet), not one that holds back. Its socket stays open
    // while the connection holds its place in the quotas, so this may look at it from any thread
    // under the core's lock.
    bool head_waiting() const {
        std::array<char, 8192> bytes;
        const ssize_t n = ::recv(fd_, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
        return n > 0 && std::string_view(bytes.data(), static_cast<std::size_t>(n)).find("\r\n\r\n") !=
                            std::string_view::npos;
    }

    // Closes one of the client's unfinished connections (never `spare`): the oldest, passing over
    // those with a request waiting to be read. Those closing after a refusal stand first in line.
    // When all that were looked at have a request waiting, the oldest goes if `even_ready` (a
    // cap on connections must hold), and none otherwise (they are about to be served: the quota
    // of unfinished ones may run over for as long as that takes).
    bool evict_oldest(Client& client, const Client* keep, const Connection* spare, bool even_ready,
                      Victims& victims) {
        Connection* victim = nullptr;
        Connection* oldest = nullptr;
        std::size_t looked = 0;
        for (Connection* c : client.unfinished) {
            if (c == spare) continue;
            if (!oldest) oldest = c;
            if (!c->head_waiting()) {
                victim = c;
                break;
            }
            if (++looked == kLookAhead) break;
        }
        if (!victim && even_ready) victim = oldest;
        if (!victim) return false;
        if (auto held = victim->weak_from_this().lock()) victims.push_back(std::move(held));
        victim->drop_place(keep);
        return true;
    }

    // An unfinished connection of the client that holds the most.
    bool evict_from_busiest(const Client* keep, const Connection* spare, bool even_ready, Victims& victims) {
        Client* busiest = nullptr;
        for (auto& [address, client] : core_->clients) {
            const auto& list = client.unfinished;
            if (list.empty() || (list.size() == 1 && list.front() == spare)) continue;
            if (!busiest || list.size() > busiest->unfinished.size()) busiest = &client;
        }
        return busiest && evict_oldest(*busiest, keep, spare, even_ready, victims);
    }

    // Lists this connection as the newest unfinished one and keeps the quotas of unfinished
    // connections by closing others.
    void list_unfinished(Victims& victims) {
        ServerCore& core = *core_;
        const Limits& limits = core.options.limits;
        Client& client = client_->second;
        listed_at_ = client.unfinished.insert(client.unfinished.end(), this);
        listed_ = true;
        ++core.unfinished;
        while (client.unfinished.size() > limits.unfinished_per_client)
            if (!evict_oldest(client, &client, this, false, victims)) break;
        while (core.unfinished > limits.unfinished)
            if (!evict_from_busiest(&client, this, false, victims)) break;
    }

    void unlist() {
        client_->second.unfinished.erase(listed_at_);
        listed_ = false;
        --core_->unfinished;
    }

    // Gives up the connection's place in the quotas; its client's entry goes with its last
    // connection, unless it is `keep`.
    void drop_place(const Client* keep) {
        if (!counted_) return;
        if (listed_) unlist();
        counted_ = false;
        --core_->open;
        Client& client = client_->second;
        if (--client.open == 0 && &client != keep) core_->clients.erase(client_);
    }

    void release() {
        std::lock_guard l(core_->m);
        drop_place(nullptr);
    }

    // Whether the connection counts as unfinished from now on (`closing`: closing after a
    // refusal, first in line to be closed). The connection's own thread only.
    void set_unfinished(bool unfinished, bool closing = false) {
        if (unfinished == unfinished_ && !closing) return;
        unfinished_ = unfinished;
        Victims victims;
        {
            std::lock_guard l(core_->m);
            if (!counted_) return;
            if (unfinished && !listed_) list_unfinished(victims);
            if (!unfinished && listed_) unlist();
            if (closing && listed_) {
                auto& list = client_->second.unfinished;
                list.splice(list.begin(), list, listed_at_);
            }
        }
        for (auto& v : victims) v->evict();
    }

public:

    // Starts reading on the connection's own I/O thread.
    void launch() {
        asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
            error_code ec;
            self->socket_.set_option(tcp::no_delay(true), ec);
            self->begin_request(true);
        });
    }

private:
    enum class Phase { Waiting, Reading, Handling, Writing, Streaming, Lingering, Closed };
    static constexpr std::size_t kReadChunk = 4096;

    // Once more after what is already queued on this thread: a read that took the request's
    // bytes just before the eviction looked at the socket is handled first.
    void end_evicted(bool once_more) {
        if (phase_ == Phase::Closed) return;
        const bool request_in = phase_ == Phase::Handling || phase_ == Phase::Writing ||
                                (phase_ == Phase::Reading && screened_);
        if (request_in) {
            keep_alive_ = false;
        } else if (once_more) {
            asio::post(socket_.get_executor(), [self = shared_from_this()] { self->end_evicted(false); });
        } else {
            close();
        }
    }

    // ---- reading a request ----

    void begin_request(bool first) {
        parser_.emplace(core_->parse_limits);
        screened_ = false;
        set_unfinished(!trusted_);
        if (begin_ < end_) {
            // The next request is already here (pipelined).
            phase_ = Phase::Reading;
            arm(core_->options.limits.header_time);
            parse();
            return;
        }
        begin_ = end_ = 0;
        if (buffer_.size() > kReadChunk) std::vector<char>(kReadChunk).swap(buffer_);
        phase_ = Phase::Waiting;
        // A new connection gets the header deadline at once; a kept-alive one may idle first.
        arm(first ? core_->options.limits.header_time : core_->options.limits.keep_alive_idle);
        read();
    }

    void read() {
        if (end_ == buffer_.size()) {
            if (begin_ > 0) {
                std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                          buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
                end_ -= begin_;
                begin_ = 0;
            }
            if (end_ == buffer_.size() && buffer_.size() < core_->buffer_limit)
                buffer_.resize(std::min(core_->buffer_limit, std::max(kReadChunk, buffer_.size() * 2)));
        }
        if (end_ == buffer_.size()) {
            // Nothing more fits: header lines, a chunk's size line or trailer lines beyond the
            // header cap.
            refuse(431);
            return;
        }
        socket_.async_read_some(asio::buffer(buffer_.data() + end_, buffer_.size() - end_),
                                [self = shared_from_this()](const error_code& ec, std::size_t n) { self->on_read(ec, n); });
    }

    void on_read(const error_code& ec, std::size_t n) {
        if (phase_ == Phase::Closed) return;
        if (ec) {
            close();
            return;
        }
        end_ += n;
        if (phase_ == Phase::Waiting) {
            // The first byte of a request starts its header deadline.
            phase_ = Phase::Reading;
            arm(core_->options.limits.header_time);
        }
        parse();
    }

    void parse() {
        for (;;) {
            begin_ += parser_->feed(std::string_view(buffer_.data() + begin_, end_ - begin_));
            const auto state = parser_->state();
            if (state == RequestParser::State::Failed) {
                refuse(parser_->failure_status());
                return;
            }
            if (state != RequestParser::State::Header && !screened_) {
                screened_ = true;
                if (!headers_in()) return;
                continue;
            }
            if (state == RequestParser::State::Done) {
                dispatch();
                return;
            }
            if (evicted_ && !screened_) {
                close();
                return;
            }
            read();
            return;
        }
    }

    // The headers are in: screen the request, start the body's deadline, answer "100 Continue".
    // False when the connection goes on elsewhere.
    bool headers_in() {
        if (core_->options.screen) {
            Admission admission;
            try {
                admission = core_->options.screen(parser_->request());
            } catch (...) {
                admission = core_->refusal(500, refusal_text(500));
            }
            if (admission.refusal) {
                head_only_ = parser_->request().method == "HEAD";
                keep_alive_ = false;
                respond(std::move(*admission.refusal));
                return false;
            }
            if (admission.body_bytes) parser_->limit_body(*admission.body_bytes);
            if (admission.trusted && !trusted_) {
                trusted_ = true;
                set_unfinished(false);
            }
        }
        if (parser_->state() != RequestParser::State::Body) return true;
        arm(core_->options.limits.body_time);
        if (parser_->expects_continue() && begin_ == end_) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                              [self = shared_from_this()](const error_code& ec, std::size_t) {
                                  if (self->phase_ == Phase::Closed) return;
                                  if (ec) self->close();
                                  else self->parse();
                              });
            return false;
        }
        return true;
    }

    // A request that was not trusted leaves its connection among the unfinished ones while it is
    // handled: closed for room, the connection still gives its answer first (see evict).
    void dispatch() {
        phase_ = Phase::Handling;
        disarm();
        Request request = std::move(parser_->request());
        request.peer = peer_;
        keep_alive_ = parser_->keep_alive() && !core_->stopping.load() && !evicted_;
        http10_ = request.version < 11;
        head_only_ = request.method == "HEAD";
        parser_.reset();
        Outcome outcome;
        try {
            outcome = core_->handler(std::move(request));
        } catch (...) {
            outcome = core_->refusal(500, refusal_text(500));
        }
        if (auto* response = std::get_if<Response>(&outcome)) {
            respond(std::move(*response));
        } else if (auto* deferred = std::get_if<Deferred>(&outcome)) {
            defer(std::move(*deferred));
        } else {
            start_stream(std::move(std::get<Stream>(outcome)));
        }
    }

    void defer(Deferred deferred) {
        auto self = shared_from_this();
        auto core = core_;
        const bool queued =
            deferred.pool && deferred.work &&
            deferred.pool->submit([self, core, work = std::move(deferred.work)]() mutable {
                Response response;
                try {
                    response = work();
                } catch (...) {
                    response = core->refusal(500, refusal_text(500));
                }
                work = nullptr;
                asio::post(self->socket_.get_executor(),
                           [self, response = std::move(response)]() mutable { self->respond(std::move(response)); });
            });
        if (!queued) {
            keep_alive_ = false;
            respond(core_->refusal(503, refusal_text(503)));
        }
    }

    // A refusal of the server's own: the rest of the request is not read, so the connection
    // closes after the answer.
    void refuse(int status) {
        keep_alive_ = false;
        respond(core_->refusal(status, refusal_text(status)));
    }

    // ---- writing ----

    std::string head_of(const Response& r, bool with_length) {
        std::string head;
        head.reserve(256);
        head.append("HTTP/1.1 ");
        head.append(std::to_string(r.status));
        head.push_back(' ');
        head.append(reason_phrase(r.status));
        head.append("\r\n");
        for (const auto& h : core_->options.common_headers) append_header(head, h.name, h.value);
        for (const auto& h : r.headers) append_header(head, h.name, h.value);
        if (with_length) append_header(head, "Content-Length", std::to_string(r.body().size()));
        if (!keep_alive_) append_header(head, "Connection", "close");
        else if (http10_) append_header(head, "Connection", "keep-alive");
        head.append("\r\n");
        return head;
    }

    void respond(Response response) {
        if (phase_ == Phase::Closed) return;
        if (core_->stopping.load() || evicted_) keep_alive_ = false;
        response_ = std::move(response);
        head_ = head_of(response_, true);
        phase_ = Phase::Writing;
        arm(core_->options.limits.write_time);
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head_),
                                                  head_only_ ? asio::const_buffer()
                                                             : asio::buffer(response_.body().data(), response_.body().size())};
        asio::async_write(socket_, buffers, [self = shared_from_this()](const error_code& ec, std::size_t) {
            self->on_written(ec);
        });
    }

    void on_written(const error_code& ec) {
        if (phase_ == Phase::Closed) return;
        response_ = Response();
        head_.clear();
        if (ec) {
            close();
            return;
        }
        if (!keep_alive_) {
            linger();
            return;
        }
        begin_request(false);
    }

    // ---- streams ----

    void start_stream(Stream stream) {
        keep_alive_ = false;  // the stream's end is the connection's end
        stream_ = std::move(stream.source);
        if (!stream_) {
            refuse(500);
            return;
        }
        {
            std::lock_guard l(core_->m);
            auto& list = core_->streams;
            std::erase_if(list, [](const std::weak_ptr<StreamSource>& w) { return w.expired(); });
            list.push_back(stream_);
        }
        std::weak_ptr<Connection> weak = weak_from_this();
        auto executor = socket_.get_executor();
        stream_->attach([weak, executor] {
            auto self = weak.lock();
            if (!self || self->wake_pending_.exchange(true)) return;
            asio::post(executor, [self] {
                self->wake_pending_.store(false);
                self->pump();
            });
        });
        response_ = std::move(stream.head);
        head_ = head_of(response_, false);
        phase_ = Phase::Writing;
        arm(core_->options.limits.write_time);
        asio::async_write(socket_, asio::buffer(head_), [self = shared_from_this()](const error_code& ec, std::size_t) {
            if (self->phase_ == Phase::Closed) return;
            if (ec) {
                self->close();
                return;
            }
            self->phase_ = Phase::Streaming;
            self->disarm();
            self->watch_for_close();
            self->pump();
        });
    }

    // While streaming, the client only ever closes: read (and drop) so that its close is seen.
    void watch_for_close() {
        socket_.async_read_some(scratch(), [self = shared_from_this()](const error_code& ec, std::size_t) {
            if (self->phase_ == Phase::Closed) return;
            if (ec) self->close();
            else self->watch_for_close();
        });
    }

    void pump() {
        if (phase_ != Phase::Streaming || writing_) return;
        std::optional<std::string> next;
        try {
            next = stream_->next();
        } catch (...) {
            next.reset();
        }
        if (!next) {
            // Everything the client sent was read while streaming, so a plain close loses nothing.
            close();
            return;
        }
        if (next->empty()) return;
        writing_ = true;
        chunk_ = std::move(*next);
        arm(core_->options.limits.write_time);
        asio::async_write(socket_, asio::buffer(chunk_), [self = shared_from_this()](const error_code& ec, std::size_t) {
            self->writing_ = false;
            if (self->phase_ == Phase::Closed) return;
            if (ec) {
                self->close();
                return;
            }
            self->disarm();
            self->chunk_.clear();
            self->pump();
        });
    }

    // ---- ending ----

    // Ends the sending side, then reads what the client still sends for a moment before closing,
    // so that an answer sent before the whole request was read is not lost to a reset.
    void linger() {
        phase_ = Phase::Lingering;
        set_unfinished(true, true);
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) {
            close();
            return;
        }
        lingered_ = 0;
        arm(std::chrono::milliseconds(1000));
        drain();
    }

    void drain() {
        socket_.async_read_some(scratch(), [self = shared_from_this()](const error_code& ec, std::size_t n) {
            if (self->phase_ == Phase::Closed) return;
            self->lingered_ += n;
            if (ec || self->lingered_ > 256 * 1024) self->close();
            else self->drain();
        });
    }

    void close() {
        if (phase_ == Phase::Closed) return;
        phase_ = Phase::Closed;
        disarm();
        if (stream_) stream_->detach();
        // Out of the quotas before the socket closes (see head_waiting).
        release();
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

    // Room for what is read only to be dropped (while streaming or closing), made when needed:
    // most connections never need it.
    asio::mutable_buffer scratch() {
        if (!scratch_) scratch_ = std::make_unique<char[]>(kScratchBytes);
        return asio::buffer(scratch_.get(), kScratchBytes);
    }

    // One deadline at a time; a later arm or disarm replaces it, also when its wait has already
    // ended and waits to run.
    void arm(std::chrono::milliseconds limit) {
        const std::uint64_t generation = ++deadline_generation_;
        timer_.expires_after(limit);
        timer_.async_wait([self = shared_from_this(), generation](const error_code& ec) {
            if (ec || self->phase_ == Phase::Closed || generation != self->deadline_generation_) return;
            self->close();
        });
    }

    void disarm() {
        ++deadline_generation_;
        timer_.cancel();
    }

    std::shared_ptr<ServerCore> core_;
    tcp::socket socket_;
    const int fd_;
    asio::steady_timer timer_;
    std::string peer_;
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

// ---- the server -------------------------------------------------------------------------------

Server::Server(Options options, Handler handler) : core_(std::make_shared<ServerCore>()) {
    core_->options = std::move(options);
    core_->handler = std::move(handler);
    auto& l = core_->options.limits;
    core_->parse_limits = ParseLimits{l.header_bytes, l.header_count, l.body_bytes};
    // Room for the whole header (the parser needs it in one piece) and a read beyond it.
    core_->buffer_limit = l.header_bytes + 4096;
    const std::size_t files = open_file_limit();
    const std::size_t spare = 64;
    if (files > spare) l.connections = std::min(l.connections, files - spare);
    l.connections = std::max<std::size_t>(l.connections, 1);
    l.connections_per_client = std::max<std::size_t>(l.connections_per_client, 1);
    l.unfinished = std::clamp<std::size_t>(l.unfinished, 1, l.connections);
    l.unfinished_per_client = std::clamp<std::size_t>(l.unfinished_per_client, 1, l.connections_per_client);
    const std::size_t n = std::max<std::size_t>(1, core_->options.io_threads);
    for (std::size_t i = 0; i < n; ++i) core_->contexts.push_back(std::make_unique<asio::io_context>(1));
}

Server::~Server() { stop(); }

std::variant<std::uint16_t, std::string> Server::listen(const std::string& host, std::uint16_t port) {
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) return std::string("invalid socket address");
    const tcp::endpoint endpoint(address, port);
    auto acceptor = std::make_unique<tcp::acceptor>(*core_->contexts.front());
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return remote::errno_text(ec.value());
    const auto bound = acceptor->local_endpoint(ec);
    if (ec) return remote::errno_text(ec.value());
    core_->acceptor = std::move(acceptor);
    core_->accept_retry = std::make_unique<asio::steady_timer>(*core_->contexts.front());
    return bound.port();
}

namespace {

void accept_next(const std::shared_ptr<ServerCore>& core);

// Accepts again after a pause; what was accepted meanwhile waits in the listen queue.
void accept_after(const std::shared_ptr<ServerCore>& core, std::chrono::milliseconds pause) {
    core->accept_retry->expires_after(pause);
    core->accept_retry->async_wait([core](const error_code& e) {
        if (!e) accept_next(core);
    });
}

// Counts the connection, making room in the quotas, and starts it; or drops it.
void admit(const std::shared_ptr<ServerCore>& core, tcp::socket socket) {
    error_code peer_ec;
    auto remote = socket.remote_endpoint(peer_ec);
    std::string peer = peer_ec ? std::string() : remote.address().to_string();
    auto connection = std::make_shared<Connection>(core, std::move(socket), std::move(peer));
    Victims victims;
    bool admitted = false;
    {
        std::lock_guard l(core->m);
        admitted = connection->admit(victims);
    }
    for (auto& v : victims) v->evict();
    // A connection that found no room is closed as it goes.
    if (admitted) connection->launch();
}

void on_accept(const std::shared_ptr<ServerCore>& core, const error_code& ec, tcp::socket socket) {
    if (core->stopping.load() || !core->acceptor || !core->acceptor->is_open()) return;
    if (ec) {
        if (ec == asio::error::operation_aborted) return;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory || ec.value() == ENFILE) {
            // Out of file descriptors: wait a moment instead of spinning on the error.
            accept_after(core, std::chrono::milliseconds(50));
            return;
        }
        if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument) {
            std::lock_guard l(core->m);
            core->failure = ec.message();
            return;
        }
        accept_next(core);
        return;
    }
    try {
        remote::test_fault_point(core->options.name + "-accept");
        admit(core, std::move(socket));
    } catch (...) {
        // The accept loop must not end with a failure: it starts again after a pause that grows
        // while the failures go on.
        const auto pause = core->accept_pause;
        core->accept_pause = std::min(pause * 2, kLongestPause);
        say("[quibex] " + core->options.name + ": accepting connections failed (" + what_of(std::current_exception()) +
            "); accepting again in " + std::to_string(pause.count()) + " s");
        accept_after(core, pause);
        return;
    }
    core->accept_pause = std::chrono::seconds(1);
    accept_next(core);
}

void accept_next(const std::shared_ptr<ServerCore>& core) {
    auto& context = *core->contexts[core->next_context++ % core->contexts.size()];
    core->acceptor->async_accept(context, [core](const error_code& ec, tcp::socket socket) {
        on_accept(core, ec, std::move(socket));
    });
}

}  // namespace

void Server::start() {
    if (core_->started || core_->stopped || !core_->acceptor) return;
    core_->started = true;
    for (auto& context : core_->contexts) {
        core_->threads.emplace_back([ctx = context.get(), name = core_->options.name] {
            remote::block_signals_on_this_thread();
            auto guard = asio::make_work_guard(*ctx);
            for (;;) {
                try {
                    ctx->run();
                    return;
                } catch (...) {
                    // A handler failed in a way the connection code did not catch: that
                    // connection is lost, the others on this thread go on at once.
                    say("[quibex] " + name + ": an I/O thread failed (" + what_of(std::current_exception()) +
                        "); it goes on");
                }
            }
        });
    }
    asio::post(*core_->contexts.front(), [core = core_] { accept_next(core); });
}

void Server::stop() {
    auto& core = *core_;
    if (core.stopped) return;
    core.stopped = true;
    core.stopping.store(true);
    // Streams no longer reach into the I/O threads.
    std::vector<std::weak_ptr<StreamSource>> streams;
    {
        std::lock_guard l(core.m);
        streams.swap(core.streams);
    }
    for (auto& w : streams)
        if (auto s = w.lock()) s->detach();
    for (auto& context : core.contexts) context->stop();
    for (auto& t : core.threads)
        if (t.joinable()) t.join();
    core.threads.clear();
    if (core.acceptor) {
        error_code ignored;
        core.acceptor->close(ignored);
    }
    core.accept_retry.reset();
    core.acceptor.reset();
    // Work in progress finishes; what waits is dropped with its connection.
    std::vector<WorkPool*> pools;
    {
        std::lock_guard l(core.m);
        for (auto& p : core.pools) pools.push_back(p.get());
    }
    bool all_ended = true;
    for (auto* p : pools) all_ended = p->stop() && all_ended;
    // Dropping the I/O contexts drops every connection still waiting in them. Work left
    // running (on a file that stopped answering) still posts its answer to its connection's
    // context when it ends: the contexts then stay, stopped, as long as that work holds the core.
    if (all_ended) core.contexts.clear();
}

WorkPool& Server::make_pool(std::size_t threads, std::size_t queue_limit) {
    std::lock_guard l(core_->m);
    core_->pools.push_back(std::make_unique<WorkPool>(threads, queue_limit));
    return *core_->pools.back();
}

std::size_t Server::open_connections() const {
    std::lock_guard l(core_->m);
    return core_->open;
}

std::optional<std::string> Server::failure() const {
    std::lock_guard l(core_->m);
    return core_->failure;
}

}  // namespace velko_quibex::http
