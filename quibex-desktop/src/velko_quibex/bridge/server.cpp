#include "velko_quibex/bridge/server.hpp"

#include <httplib.h>

#include <array>
#include <cstdio>
#include <random>

#include "velko_quibex/web_assets.hpp"

namespace velko_quibex::bridge {

using quibex_core::json::Value;

std::string make_token() {
    std::array<unsigned char, 32> bytes{};
    bool filled = false;
    if (FILE* f = std::fopen("/dev/urandom", "rb")) {
        filled = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
        std::fclose(f);
    }
    if (!filled) {
        std::random_device rd;
        for (auto& b : bytes) b = static_cast<unsigned char>(rd());
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

bool token_equal(std::string_view a, std::string_view b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0 && !a.empty();
}

bool host_allowed(std::string_view host, std::uint16_t port) {
    return host == "127.0.0.1:" + std::to_string(port);
}

struct Server::Impl {
    httplib::Server http;
};

namespace {

void reply_json(httplib::Response& res, int status, const Value& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=utf-8");
}

Value error_body(const std::string& text) {
    Value v = Value::object();
    v.set("ok", false);
    v.set("error", text);
    return v;
}

}  // namespace

Server::Server(const commands::Registry& registry, EventHub& hub)
    : impl_(std::make_unique<Impl>()), registry_(registry), hub_(hub), token_(make_token()) {}

Server::~Server() { stop(); }

std::string Server::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/#" + token_; }

bool Server::start() {
    auto& http = impl_->http;
    // Each open event stream holds a worker, and blocking commands and long jobs reply only
    // when done: enough workers that they never starve the quick commands.
    http.new_task_queue = [] { return new httplib::ThreadPool(32); };
    http.set_payload_max_length(16 * 1024 * 1024);
    http.set_read_timeout(10, 0);
    http.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"},
                              {"Cache-Control", "no-store"}});

    // Every request: the Host must be this server's loopback address (no DNS rebinding); a
    // browser request from another origin is refused.
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (!host_allowed(req.get_header_value("Host"), port_)) {
            reply_json(res, 403, error_body("Forbidden host"));
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.has_header("Origin") &&
            req.get_header_value("Origin") != "http://127.0.0.1:" + std::to_string(port_)) {
            reply_json(res, 403, error_body("Forbidden origin"));
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.path.rfind("/bridge/", 0) == 0 && !token_equal(req.get_header_value(TOKEN_HEADER), token_)) {
            reply_json(res, 403, error_body("Missing or wrong launch token"));
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    http.Get("/bridge/events", [this](const httplib::Request&, httplib::Response& res) {
        auto cursor = std::make_shared<EventHub::Cursor>(hub_.subscribe());
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider("text/event-stream", [this, cursor](std::size_t, httplib::DataSink& sink) {
            if (stopping_.load() || hub_.closed()) {
                sink.done();
                return true;
            }
            auto messages = hub_.wait(*cursor, std::chrono::milliseconds(1000));
            std::string out;
            for (const auto& m : messages) out += format_sse(m);
            if (out.empty()) out = ": keep-alive\n\n";
            if (!sink.is_writable() || !sink.write(out.data(), out.size())) return false;
            return true;
        });
    });

    http.Post(R"(/bridge/([A-Za-z0-9_]+))", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.matches[1];
        Value args = Value::object();
        if (!req.body.empty()) {
            try {
                args = Value::parse(req.body);
            } catch (const std::exception& e) {
                reply_json(res, 400, error_body(std::string("Invalid JSON body: ") + e.what()));
                return;
            }
        }
        if (!registry_.contains(name)) {
            reply_json(res, 404, error_body("Unknown command: " + name));
            return;
        }
        auto result = registry_.call(name, args);
        if (auto* err = std::get_if<commands::Error>(&result)) {
            reply_json(res, 200, error_body(err->text));
            return;
        }
        Value body = Value::object();
        body.set("ok", true);
        body.set("result", std::move(std::get<Value>(result)));
        reply_json(res, 200, body);
    });

    http.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
        const auto asset = web_assets::find(req.path);
        if (!asset) {
            res.status = 404;
            res.set_content("Not found", "text/plain");
            return;
        }
        if (asset->content_type.rfind("text/html", 0) == 0) {
            res.set_content(web_assets::page(), std::string(asset->content_type));
            res.set_header("Content-Security-Policy",
                           "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                           "img-src 'self' data:; font-src 'self' data:; connect-src 'self'; "
                           "object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
            return;
        }
        res.set_content(std::string(asset->bytes), std::string(asset->content_type));
    });

    const int port = http.bind_to_any_port("127.0.0.1");
    if (port <= 0) return false;
    port_ = static_cast<std::uint16_t>(port);
    thread_ = std::thread([this] { impl_->http.listen_after_bind(); });
    return true;
}

void Server::stop() {
    if (stopping_.exchange(true)) return;
    hub_.close();
    impl_->http.stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace velko_quibex::bridge
