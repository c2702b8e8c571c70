#include "velko_quibex/bridge/server.hpp"

#include <array>
#include <cstdio>
#include <mutex>
#include <random>
#include <vector>

#include "velko_quibex/http/server.hpp"
#include "velko_quibex/remote/worker_support.hpp"
#include "velko_quibex/web_assets.hpp"

namespace velko_quibex::bridge {

using quibex_json::Value;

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

namespace {

using Clock = std::chrono::steady_clock;

http::Response reply_json(int status, const Value& body) {
    return http::Response(status, "application/json; charset=utf-8", body.dump());
}

Value error_body(const std::string& text) {
    Value v = Value::object();
    v.set("ok", false);
    v.set("error", text);
    return v;
}

// The path of a request target: up to its query.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

bool is_command_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// One page's event stream: first its number (a "stream" message), with which the page says
// which snapshots it has applied (POST /bridge/events/applied), and whose id is where the
// stream starts among the one-shot events; then what the hub has for its cursor, and a comment
// line when nothing came for a second, so that a closed page is noticed. Once it has sent
// `bytes_bound` bytes after its start it sends a "reconnect" message and ends: the page opens the next stream
// at once, from the id of the last event it read.
class HubStream : public http::StreamSource {
public:
    HubStream(EventHub& hub, std::uint64_t id, std::string_view last_event_id, std::size_t bytes_bound, bool patches)
        : hub_(hub), cursor_(hub.subscribe(last_event_id, patches)), id_(id), bytes_bound_(bytes_bound) {}
    ~HubStream() override { hub_.unsubscribe(cursor_); }
    HubStream(const HubStream&) = delete;
    HubStream& operator=(const HubStream&) = delete;

    std::uint64_t id() const { return id_; }
    void snapshot_applied(std::uint64_t seq) {
        hub_.snapshot_applied(cursor_, seq);
        wake();
    }

    std::optional<std::string> next() override {
        if (hub_.closed() || ending_) return std::nullopt;
        std::string out;
        if (!introduced_) {
            introduced_ = true;
            Value intro = Value::object();
            intro.set("id", id_);
            out += format_sse({"stream", intro.dump(), hub_.resume_point(cursor_)});
        }
        for (const auto& m : hub_.wait(cursor_, std::chrono::milliseconds(0))) out += format_sse(m);
        const auto now = Clock::now();
        if (out.empty() && now - last_ >= std::chrono::seconds(1)) out = ": keep-alive\n\n";
        if (!out.empty()) last_ = now;
        // The start (number, status, whole snapshot) is not counted: a start larger than the
        // bound (a vast slot page) would otherwise end every stream at once, and the page would
        // open stream after stream, each with the whole snapshot again.
        if (started_) sent_ += out.size();
        started_ = true;
        if (sent_ >= bytes_bound_) {
            // Everything taken from the hub is in `out`; what comes after waits for the next
            // stream, which resumes after the last event sent here.
            out += format_sse({"reconnect", "{}", {}});
            ending_ = true;
            hub_.unsubscribe(cursor_);
        }
        return out;
    }

private:
    EventHub& hub_;
    EventHub::Cursor cursor_;
    const std::uint64_t id_;
    const std::size_t bytes_bound_;
    std::size_t sent_ = 0;
    bool introduced_ = false;
    bool started_ = false;  // its first bytes, the start, were sent
    bool ending_ = false;
    Clock::time_point last_ = Clock::now();
};

// The page's resume point: one Last-Event-ID field; a repeated one counts as none.
std::string_view last_event_id(const http::Request& req) {
    const http::Header* found = nullptr;
    for (const auto& h : req.headers) {
        if (!http::same_name(h.name, "Last-Event-ID")) continue;
        if (found) return {};
        found = &h;
    }
    return found ? std::string_view(found->value) : std::string_view();
}

constexpr std::string_view APPLIED_PATH = "/bridge/events/applied";

}  // namespace

struct Server::Impl {
    std::unique_ptr<http::Server> http;
    http::WorkPool* quick = nullptr;
    http::WorkPool* blocking = nullptr;
    http::WorkPool* long_jobs = nullptr;
    http::WorkPool* stops = nullptr;

    http::WorkPool* pool_for(commands::Kind kind) const {
        switch (kind) {
            case commands::Kind::Quick: return quick;
            case commands::Kind::Blocking: return blocking;
            case commands::Kind::LongJob: return long_jobs;
            case commands::Kind::Stop: return stops;
        }
        return blocking;
    }
    std::mutex m;
    std::vector<std::weak_ptr<HubStream>> streams;
    std::uint64_t last_stream_id = 0;
};

Server::Server(const commands::Registry& registry, EventHub& hub, std::string token)
    : impl_(std::make_unique<Impl>()), registry_(registry), hub_(hub), token_(std::move(token)) {}

Server::~Server() { stop(); }

std::string Server::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/#" + token_; }

void Server::wake_streams() {
    std::vector<std::shared_ptr<HubStream>> live;
    {
        std::lock_guard l(impl_->m);
        std::erase_if(impl_->streams, [](const std::weak_ptr<HubStream>& w) { return w.expired(); });
        for (auto& w : impl_->streams)
            if (auto s = w.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) s->wake();
}

bool Server::start(std::uint16_t preferred_port) {
    http::Options options;
    options.limits.body_bytes = MAX_BODY_BYTES;
    options.limits.header_time = std::chrono::seconds(10);
    options.limits.body_time = std::chrono::seconds(30);
    options.limits.keep_alive_idle = std::chrono::seconds(30);
    options.limits.write_time = std::chrono::seconds(30);
    // Every client is on this machine: the page, its event stream and the tests.
    options.limits.connections_per_client = 512;
    options.limits.connections = 1024;
    options.limits.unfinished_per_client = UNFINISHED_PER_CLIENT;
    options.limits.unfinished = UNFINISHED_CONNECTIONS;
    options.name = "quibex-ui-bridge";
    options.io_threads = 2;
    options.common_headers = {{"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"},
                              {"Cache-Control", "no-store"}};
    options.refusal = [](int status, const std::string& text) { return reply_json(status, error_body(text)); };

    // Every request: the Host must be this server's loopback address (no DNS rebinding); a
    // browser request from another origin is refused; the bridge needs the launch token and a
    // command it knows; only the page's files are read without it. A body is read only after
    // all of this, and only as large as the command's arguments may be.
    options.screen = [this](const http::Request& req) -> http::Admission {
        const std::string* host = req.header("Host");
        if (!host || !host_allowed(*host, port_)) return reply_json(403, error_body("Forbidden host"));
        const std::string* origin = req.header("Origin");
        if (origin && *origin != "http://127.0.0.1:" + std::to_string(port_))
            return reply_json(403, error_body("Forbidden origin"));
        const std::string_view path = path_of(req.target);
        http::Admission admitted;
        admitted.body_bytes = COMMAND_BODY_BYTES;
        if (path.rfind("/bridge/", 0) != 0) {
            if (req.method == "GET" || req.method == "HEAD") return admitted;
            return reply_json(404, error_body("Not found"));
        }
        const std::string* token = req.header(TOKEN_HEADER);
        if (!token || !token_equal(*token, token_))
            return reply_json(403, error_body("Missing or wrong launch token"));
        admitted.trusted = true;
        if (req.method == "GET" && path == "/bridge/events") return admitted;
        if (req.method == "POST" && path == APPLIED_PATH) return admitted;
        if (req.method != "POST") return reply_json(404, error_body("Not found"));
        const std::string_view name = path.substr(8);
        if (!is_command_name(name) || !registry_.contains(name))
            return reply_json(404, error_body("Unknown command: " + std::string(name)));
        if (registry_.takes_large_arguments(name)) admitted.body_bytes = MAX_BODY_BYTES;
        return admitted;
    };

    auto handler = [this](http::Request&& req) -> http::Outcome {
        const std::string_view path = path_of(req.target);
        if (req.method == "GET" && path == "/bridge/events") {
            std::shared_ptr<HubStream> stream;
            {
                std::lock_guard l(impl_->m);
                // "?patches=1": the page applies changed parts sent as patches (event_hub.hpp).
                stream = std::make_shared<HubStream>(hub_, ++impl_->last_stream_id, last_event_id(req),
                                                     stream_bytes_.load(), req.target == "/bridge/events?patches=1");
                impl_->streams.push_back(stream);
            }
            http::Response head(200, "text/event-stream", "");
            head.header("X-Accel-Buffering", "no");
            return http::Stream{std::move(head), std::move(stream)};
        }
        if (req.method == "POST" && path == APPLIED_PATH) {
            // {"stream": <its number>, "seq": <the snapshot's>}: quick, answered here.
            std::uint64_t id = 0, seq = 0;
            try {
                const Value args = Value::parse(req.body);
                const Value* s = args.find("stream");
                const Value* n = args.find("seq");
                const auto s_value = s ? s->as_u64() : std::nullopt;
                const auto n_value = n ? n->as_u64() : std::nullopt;
                if (!s_value || !n_value) throw std::runtime_error("stream and seq are whole numbers");
                id = *s_value;
                seq = *n_value;
            } catch (const std::exception& e) {
                return reply_json(400, error_body(std::string("Invalid body: ") + e.what()));
            }
            std::shared_ptr<HubStream> stream;
            bool opened = false;
            {
                std::lock_guard l(impl_->m);
                opened = id > 0 && id <= impl_->last_stream_id;
                for (const auto& w : impl_->streams)
                    if (auto live = w.lock(); live && live->id() == id) stream = std::move(live);
            }
            // A stream that has ended: its page's word may have been on its way as the stream
            // reached its bound. Nothing to pace any more, and nothing wrong.
            if (!stream && !opened) return reply_json(404, error_body("No such event stream"));
            if (stream) stream->snapshot_applied(seq);
            Value out = Value::object();
            out.set("ok", true);
            return reply_json(200, out);
        }
        if (req.method == "POST" && path.rfind("/bridge/", 0) == 0) {
            const std::string name(path.substr(8));
            const auto kind = is_command_name(name) ? registry_.kind_of(name) : std::nullopt;
            if (!kind) return reply_json(404, error_body("Unknown command: " + name));
            http::WorkPool* pool = impl_->pool_for(*kind);
            return http::Deferred{pool, [this, name, body = std::move(req.body)]() -> http::Response {
                                      Value args = Value::object();
                                      if (!body.empty()) {
                                          try {
                                              args = Value::parse(body);
                                          } catch (const std::exception& e) {
                                              return reply_json(400, error_body(std::string("Invalid JSON body: ") + e.what()));
                                          }
                                      }
                                      auto result = registry_.call(name, args);
                                      if (auto* err = std::get_if<commands::Error>(&result))
                                          return reply_json(200, error_body(err->text));
                                      Value out = Value::object();
                                      out.set("ok", true);
                                      out.set("result", std::move(std::get<Value>(result)));
                                      return reply_json(200, out);
                                  }};
        }
        if (req.method == "GET" || req.method == "HEAD") {
            const auto asset = web_assets::find(path);
            if (!asset) return http::Response(404, "text/plain", "Not found");
            http::Response res;
            res.header("Content-Type", std::string(asset->content_type));
            if (asset->content_type.rfind("text/html", 0) == 0) {
                res.set_static_body(web_assets::page());
                res.header("Content-Security-Policy",
                           "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                           "img-src 'self' data:; font-src 'self' data:; connect-src 'self'; "
                           "object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
            } else {
                res.set_static_body(asset->bytes);
            }
            return res;
        }
        return http::Response(404, "text/plain", "Not found");
    };

    impl_->http = std::make_unique<http::Server>(std::move(options), std::move(handler));
    impl_->quick = &impl_->http->make_pool(4, 1024);
    // Commands that wait on files, devices or dialogs.
    impl_->blocking = &impl_->http->make_pool(16, 1024);
    // Long jobs (imports, exports, copies) answer when done; however many of them stall on a
    // file, the dialogs' commands above still run.
    impl_->long_jobs = &impl_->http->make_pool(8, 1024);
    // Stop-all and the other stops: a lane of their own, never behind any of the above.
    impl_->stops = &impl_->http->make_pool(2, 1024);
    std::variant<std::uint16_t, std::string> bound = std::string("no port tried");
    for (unsigned p = preferred_port; p != 0 && p <= 65535u && p <= preferred_port + 100u; ++p) {
        bound = impl_->http->listen("127.0.0.1", static_cast<std::uint16_t>(p));
        if (std::holds_alternative<std::uint16_t>(bound)) break;
    }
    if (!std::holds_alternative<std::uint16_t>(bound)) bound = impl_->http->listen("127.0.0.1", 0);
    if (!std::holds_alternative<std::uint16_t>(bound)) return false;
    port_ = std::get<std::uint16_t>(bound);
    impl_->http->start();
    pump_ = std::thread([this] {
        remote::block_signals_on_this_thread();
        remote::run_listener(
            "quibex-ui-bridge-events", [this] { return !stopping_.load(); },
            [this] {
                auto cursor = hub_.watch();
                while (!stopping_.load() && !hub_.closed()) {
                    // Returns as soon as anything is new, and at least once a second for the
                    // keep-alive.
                    (void)hub_.wait(cursor, std::chrono::milliseconds(1000));
                    remote::test_fault_point("quibex-ui-bridge-events");
                    wake_streams();
                }
            });
        wake_streams();  // the hub closed: the streams end
    });
    return true;
}

void Server::stop() {
    if (stopping_.exchange(true)) return;
    hub_.close();
    if (pump_.joinable()) pump_.join();
    if (impl_->http) impl_->http->stop();
}

}  // namespace velko_quibex::bridge
