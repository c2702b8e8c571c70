// Writing a connection's answer or stream, and its ending: the linger after an answer, the
// close, and the one deadline at a time.

#include "velko_quibex/http/server_core.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace velko_quibex::http {

namespace {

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

void append_header(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
}

}  // namespace

std::string Connection::head_of(const Response& r, bool with_length) {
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

void Connection::respond(Response response) {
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

void Connection::on_written(const error_code& ec) {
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

void Connection::start_stream(Stream stream) {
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
void Connection::watch_for_close() {
    socket_.async_read_some(scratch(), [self = shared_from_this()](const error_code& ec, std::size_t) {
        if (self->phase_ == Phase::Closed) return;
        if (ec) self->close();
        else self->watch_for_close();
    });
}

void Connection::pump() {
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

// Ends the sending side, then reads what the client still sends for a moment before closing,
// so that an answer sent before the whole request was read is not lost to a reset.
void Connection::linger() {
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

void Connection::drain() {
    socket_.async_read_some(scratch(), [self = shared_from_this()](const error_code& ec, std::size_t n) {
        if (self->phase_ == Phase::Closed) return;
        self->lingered_ += n;
        if (ec || self->lingered_ > 256 * 1024) self->close();
        else self->drain();
    });
}

void Connection::close() {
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
asio::mutable_buffer Connection::scratch() {
    if (!scratch_) scratch_ = std::make_unique<char[]>(kScratchBytes);
    return asio::buffer(scratch_.get(), kScratchBytes);
}

// One deadline at a time; a later arm or disarm replaces it, also when its wait has already
// ended and waits to run.
void Connection::arm(std::chrono::milliseconds limit) {
    const std::uint64_t generation = ++deadline_generation_;
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this(), generation](const error_code& ec) {
        if (ec || self->phase_ == Phase::Closed || generation != self->deadline_generation_) return;
        self->close();
    });
}

void Connection::disarm() {
    ++deadline_generation_;
    timer_.cancel();
}

}  // namespace velko_quibex::http
