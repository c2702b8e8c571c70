#include "velko_quibex/http/server.hpp"

#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "velko_quibex/http/server_core.hpp"
#include "velko_quibex/remote/worker_support.hpp"

namespace velko_quibex::http {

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
