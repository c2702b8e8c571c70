// Reading a request on a connection: its deadlines, the screening of its head, and handing it
// to the handler, at once or on a work pool.

#include "velko_quibex/http/server_core.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <string_view>

namespace velko_quibex::http {

namespace {

const char* refusal_text(int status) {
    switch (status) {
        case 413: return "Request body too large";
        case 431: return "Request header too large";
        case 503: return "Server busy";
        case 500: return "Internal error";
        default: return "Bad request";
    }
}

}  // namespace

// Starts reading on the connection's own I/O thread.
void Connection::launch() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
        error_code ec;
        self->socket_.set_option(tcp::no_delay(true), ec);
        self->begin_request(true);
    });
}

void Connection::begin_request(bool first) {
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

void Connection::read() {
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

void Connection::on_read(const error_code& ec, std::size_t n) {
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

void Connection::parse() {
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
bool Connection::headers_in() {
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
void Connection::dispatch() {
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

void Connection::defer(Deferred deferred) {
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
void Connection::refuse(int status) {
    keep_alive_ = false;
    respond(core_->refusal(status, refusal_text(status)));
}

}  // namespace velko_quibex::http
