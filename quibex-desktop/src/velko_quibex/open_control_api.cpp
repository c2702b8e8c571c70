#include "velko_quibex/open_control_api.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "quibex_core/control_ids.hpp"
#include "quibex_core/control_protocol/osc_commands.hpp"
#include "quibex_core/control_protocol/references.hpp"
#include "quibex_json/writer.hpp"
#include "velko_quibex/commands/commands.hpp"
#include "velko_quibex/http/server.hpp"
#include "velko_quibex/osc_control.hpp"
#include "velko_quibex/remote/controller_page.hpp"
#include "velko_quibex/remote/worker_support.hpp"

namespace velko_quibex::open_control_api {

namespace cp = quibex_core::control_protocol;
using quibex_json::Value;
using quibex_core::state::TriggerSource;

namespace {

constexpr auto kApiSource = TriggerSource::OpenControlApi;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The host part of a Host header or of an Origin's authority, brackets removed from IPv6.
std::string_view host_part(std::string_view authority) {
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return authority;
        return authority.substr(1, close - 1);
    }
    const auto colon = authority.find(':');
    return colon == std::string_view::npos ? authority : authority.substr(0, colon);
}

std::string this_host_name() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

Value error_body(std::string text) {
    Value v = Value::object();
    v.set("error", std::move(text));
    v.set("ok", false);
    return v;
}

Value project_entry_json(const commands::ProjectEntry& p) {
    Value v = Value::object();
    v.set("asset_bytes", p.asset_bytes);
    v.set("asset_file_count", p.asset_file_count);
    v.set("id", p.id);
    v.set("name", p.name);
    v.set("project_ref", p.project_ref);
    v.set("slot", static_cast<std::uint64_t>(p.slot));
    return v;
}

Value service_description(const StateHandle& state, std::string_view web_bind, std::string_view osc_bind) {
    const auto session = commands::get_session_info(state);
    std::vector<quibex_core::button::GangData> gangs;
    {
        auto g = state.lock();
        gangs = g->gangs;
    }
    Value events = Value::array();
    {
        Value stop_all = Value::object();
        stop_all.set("description", "Stops all currently playing clips");
        stop_all.set("name", "stop_all");
        stop_all.set("ref", "EVN:000");
        events.push_back(std::move(stop_all));
    }
    for (const auto& gang : gangs) {
        const auto n = quibex_core::control_ids::parse_ref_value(gang.id, "GNG");
        if (!n) continue;
        std::string name = "stop_gang_" + lower(gang.name);
        std::replace(name.begin(), name.end(), ' ', '_');
        Value e = Value::object();
        e.set("description", "Stops all currently playing clips in gang " + gang.name);
        e.set("name", std::move(name));
        e.set("ref", quibex_core::control_ids::event_ref(*n));
        events.push_back(std::move(e));
    }
    Value project = Value::object();
    project.set("id", session.project_id);
    project.set("name", session.project_name);
    project.set("ref", session.project_ref);

    Value routes = Value::array();
    for (const char* r : {"GET /api/v1/web-api", "GET /api/v1/open-control (compat)", "GET /api/v1/session",
                          "GET /api/v1/projects", "GET /api/v1/buttons", "GET /api/v1/carts",
                          "POST /api/v1/trigger/{ref}", "POST /api/v1/projects/{ref}/activate",
                          "POST /api/v1/events/{ref}", "POST /api/v1/page/{page}"})
        routes.push_back(r);

    Value v = Value::object();
    v.set("base_url", "http://" + remote::browser_address(web_bind));
    v.set("current_project", std::move(project));
    v.set("event_refs", std::move(events));
    v.set("ok", true);
    v.set("osc", osc_control::osc_capabilities(state, osc_bind));
    v.set("routes", std::move(routes));
    v.set("service", "quibex-web-api");
    v.set("version", std::string(kVersion));
    return v;
}

// {"<key>":[records...],"ok":true}
template <class Record>
Value list_body(const char* key, const std::vector<Record>& records) {
    Value list = Value::array();
    for (const auto& r : records) list.push_back(commands::to_json(r));
    Value v = Value::object();
    v.set(key, std::move(list));
    v.set("ok", true);
    return v;
}

Value ok_triggered(const std::string& reference) {
    Value v = Value::object();
    v.set("ok", true);
    v.set("triggered", reference);
    return v;
}

Value done_body(const commands::Done& done, const std::string& reference) {
    if (done) return error_body(done->text);
    return ok_triggered(reference);
}

Value answer_route(const cp::WebApiRoute& route, const StateHandle& state, std::string_view web_bind,
                   std::string_view osc_bind) {
    using K = cp::WebApiRouteKind;
    switch (route.kind) {
        case K::WebApi:
            return service_description(state, web_bind, osc_bind);
        case K::Session: {
            // One hold of the show lock for both parts: every open controller asks for this
            // twice a second, and on a busy machine each hold may queue behind the engine pass.
            const auto session = commands::get_session_info(state);
            Value v = Value::object();
            v.set("ok", true);
            v.set("osc", cp::osc_capabilities(osc_bind, cp::OscActiveProject{session.project_id, session.project_ref,
                                                                             session.project_name}));
            v.set("session", commands::to_json(session));
            return v;
        }
        case K::Projects: {
            Value list = Value::array();
            for (const auto& p : commands::list_projects(state)) list.push_back(project_entry_json(p));
            Value v = Value::object();
            v.set("ok", true);
            v.set("projects", std::move(list));
            return v;
        }
        case K::Buttons:
            return list_body("buttons", commands::get_buttons(state));
        case K::Carts:
            return list_body("carts", commands::get_cart_status(state));
        case K::Trigger: {
            const std::string& r = route.reference;
            const std::string head = upper(std::string_view(r).substr(0, 3));
            if (head == "EVN") return done_body(commands::trigger_event_ref_with_source(state, r, kApiSource), r);
            if (head == "GNG") return done_body(commands::trigger_gang_ref(state, r), r);
            auto out = commands::trigger_clip_ref_with_source(state, r, kApiSource);
            if (auto* err = std::get_if<commands::Error>(&out)) return error_body(err->text);
            Value v = Value::object();
            v.set("button", commands::to_json(std::get<commands::ButtonInfo>(out)));
            v.set("ok", true);
            v.set("triggered", r);
            return v;
        }
        case K::ActivateProject: {
            auto out = commands::switch_project_ref(state, route.reference);
            if (auto* err = std::get_if<commands::Error>(&out)) return error_body(err->text);
            Value v = Value::object();
            v.set("active_project", commands::to_json(std::get<commands::SessionInfo>(out)));
            v.set("ok", true);
            return v;
        }
        case K::Event:
            return done_body(commands::trigger_event_ref_with_source(state, route.reference, kApiSource),
                             route.reference);
        case K::Page: {
            if (!route.page) return error_body("Invalid page reference");
            const auto page = commands::set_page(state, static_cast<std::size_t>(*route.page));
            Value v = Value::object();
            v.set("current_page", static_cast<std::uint64_t>(page));
            v.set("ok", true);
            return v;
        }
    }
    return error_body("Not found");
}

// An answer that every open controller asks for twice a second ({"<key>":[...],"ok":true},
// written straight from the records), as last written, with the lock count of the show it was
// read at. It changes only when the show does, which happens only under the show's lock: while
// nobody has taken the lock since, the text written then is still the answer, served from
// memory on the I/O thread to every client alike.
template <class Record>
class SharedAnswer {
public:
    using Read = std::function<std::vector<Record>(quibex_core::state::AppState&)>;
    SharedAnswer(std::string key, Read read) : key_(std::move(key)), read_(std::move(read)) {}

    std::shared_ptr<const std::string> current(std::uint64_t lock_count) const {
        const auto p = published_.load();
        if (p && p->built_at == lock_count) return p->body;
        return nullptr;
    }

    // The answer for a request that came in when the lock count was `seen`. One thread at a time
    // reads the show again; requests that come in meanwhile take what it read, when it read the
    // show after they came in. The text is written again only when the records changed (the
    // engine pass alone takes the lock 60 times a second, and mostly changes nothing).
    std::shared_ptr<const std::string> fresh(const StateHandle& state, std::uint64_t seen) {
        std::unique_lock l(m_);
        for (;;) {
            const auto p = published_.load();
            if (p && p->built_at >= seen) return p->body;
            if (!rebuilding_) break;
            cv_.wait(l);
        }
        rebuilding_ = true;
        l.unlock();
        std::uint64_t read_at = 0;
        std::vector<Record> records;
        std::shared_ptr<const std::string> body;
        try {
            {
                auto g = state.lock();
                read_at = state.lock_count();
                records = read_(*g);
            }
            // Only the thread that rebuilds touches the records.
            body = records == records_ && body_copy_ ? body_copy_ : text(records);
        } catch (...) {
            l.lock();
            rebuilding_ = false;
            cv_.notify_all();
            throw;
        }
        records_ = std::move(records);
        body_copy_ = body;
        l.lock();
        published_.store(std::make_shared<const Published>(Published{read_at, body}));
        rebuilding_ = false;
        cv_.notify_all();
        return body;
    }

private:
    std::shared_ptr<const std::string> text(const std::vector<Record>& records) const {
        quibex_json::Writer w;
        w.begin_object();
        w.key(key_);
        w.begin_array();
        for (const auto& r : records) commands::write_json(w, r);
        w.end_array();
        w.key("ok");
        w.boolean(true);
        w.end_object();
        return std::make_shared<const std::string>(w.take());
    }

    // The text and the lock count it was read at; read without waiting by every request.
    struct Published {
        std::uint64_t built_at = 0;
        std::shared_ptr<const std::string> body;
    };

    const std::string key_;  // sorts before "ok"
    const Read read_;
    std::atomic<std::shared_ptr<const Published>> published_;
    std::mutex m_;
    std::condition_variable cv_;
    bool rebuilding_ = false;
    // The rebuilding thread's own copies.
    std::vector<Record> records_;
    std::shared_ptr<const std::string> body_copy_;
};

http::Response json_text(int status, std::shared_ptr<const std::string> body) {
    http::Response r;
    r.status = status;
    r.header("Content-Type", "application/json");
    r.set_shared_body(std::move(body));
    return r;
}

http::Response answer(const cp::WebApiRoute& route, const StateHandle& state, std::string_view web_bind,
                      std::string_view osc_bind) {
    return respond_json(200, answer_route(route, state, web_bind, osc_bind));
}

// The page, the icon or a font, or the 404 for a name with a dot: from memory, at once.
http::Response asset_answer(std::string_view target) {
    std::string_view name = target.substr(0, target.find('?'));
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    auto asset = remote::controller_asset(name);
    if (!asset && !name.empty() && name.find('.') != std::string_view::npos)
        return respond_json(404, error_body("Not found"));
    if (!asset) asset = remote::ControllerAsset{remote::controller_asset("")->bytes, "text/html"};
    http::Response r;
    r.header("Content-Type", std::string(asset->mime_type));
    r.set_static_body(asset->bytes);
    return r;
}

// The server's side of the API: what runs on its I/O threads (never waiting) and what goes to
// the command pool.
class WebApi {
public:
    WebApi(StateHandle state, std::string web_bind, std::string osc_bind)
        : state_(std::move(state)), web_bind_(std::move(web_bind)), osc_bind_(std::move(osc_bind)),
          host_name_(this_host_name()) {}

    // The safety checks, on the headers alone: nothing of a refused request is read further.
    std::optional<http::Response> screen(const http::Request& req) const {
        const std::string* host = req.header("Host");
        if (host && !host_allowed(*host, host_name_)) return respond_json(403, error_body("Host not allowed"));
        if (upper(trim(req.method)) == "POST") {
            if (const std::string* origin = req.header("Origin")) {
                if (!origin_allowed(std::string_view(*origin), host ? std::string_view(*host) : std::string_view()))
                    return respond_json(403, error_body("Cross-site request refused"));
            }
        }
        return std::nullopt;
    }

    http::Outcome handle(http::Request&& req) {
        const std::string method = upper(trim(req.method));
        const std::string path = decode_request_path(req.target);
        auto route = cp::parse_web_api_route(method, path);
        if (!route) return asset_answer(req.target);
        if (route->kind == cp::WebApiRouteKind::Buttons) return shared(buttons_);
        if (route->kind == cp::WebApiRouteKind::Carts) return shared(carts_);
        http::WorkPool* lane = stops_event(*route) ? stops : route->kind == cp::WebApiRouteKind::Trigger ? triggers : pool;
        return http::Deferred{lane, [this, route = std::move(*route)] { return answer(route, state_, web_bind_, osc_bind_); }};
    }

    // Every event reference stops (everything, or a gang): such a request runs on a lane of its
    // own, never behind a clip trigger waiting for its file or a project switch reading one.
    static bool stops_event(const cp::WebApiRoute& route) {
        if (route.kind == cp::WebApiRouteKind::Event) return true;
        return route.kind == cp::WebApiRouteKind::Trigger && upper(std::string_view(route.reference).substr(0, 3)) == "EVN";
    }

    http::WorkPool* pool = nullptr;
    http::WorkPool* stops = nullptr;
    // Clip and gang triggers: each waits for its start up to the start's bound, so a few starts
    // of files on storage that stopped answering must not take every thread a trigger of
    // another clip could run on, nor those of the reads and project switches.
    http::WorkPool* triggers = nullptr;

private:
    template <class Record>
    http::Outcome shared(SharedAnswer<Record>& answer) {
        const std::uint64_t seen = state_.lock_count();
        if (auto body = answer.current(seen)) return json_text(200, std::move(body));
        return http::Deferred{pool, [this, &answer, seen] { return json_text(200, answer.fresh(state_, seen)); }};
    }

    StateHandle state_;
    std::string web_bind_;
    std::string osc_bind_;
    std::string host_name_;
    SharedAnswer<commands::ButtonInfo> buttons_{"buttons", [](quibex_core::state::AppState& s) {
                                                    return commands::build_buttons(s);
                                                }};
    SharedAnswer<commands::CartStatusInfo> carts_{"carts", [](quibex_core::state::AppState& s) {
                                                      return commands::build_cart_status(s);
                                                  }};
};

}  // namespace

std::string decode_request_path(std::string_view target) {
    const auto q = target.find('?');
    const std::string_view raw = trim(target.substr(0, q));
    // The common case, every poll of every controller: nothing to decode.
    if (std::all_of(raw.begin(), raw.end(), [](char c) { return c != '%' && static_cast<unsigned char>(c) < 0x80; }))
        return std::string(raw);
    std::string bytes;
    bytes.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
            const int hi = hex_digit(raw[i + 1]);
            const int lo = hex_digit(raw[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(raw[i]);
    }
    return commands::lossy_text(std::filesystem::path(bytes));
}

bool host_allowed(std::string_view host_header, std::string_view this_host) {
    const std::string host = lower(host_part(trim(host_header)));
    if (host.empty()) return false;
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return true;
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return true;
    if (host == "localhost") return true;
    if (!this_host.empty() && host == lower(this_host)) return true;
    constexpr std::string_view local = ".local";
    return host.size() > local.size() && host.compare(host.size() - local.size(), local.size(), local) == 0;
}

bool origin_allowed(std::optional<std::string_view> origin, std::string_view host_header) {
    if (!origin) return true;
    std::string_view o = trim(*origin);
    const auto scheme = o.find("://");
    if (scheme == std::string_view::npos) return false;  // "null" and other opaque origins
    o.remove_prefix(scheme + 3);
    while (!o.empty() && o.back() == '/') o.remove_suffix(1);
    return !o.empty() && lower(o) == lower(trim(host_header));
}

http::Response respond_json(int status, Value value) {
    return http::Response(status, "application/json", commands::sorted_keys(std::move(value)).dump());
}

http::Response handle_request(const http::Request& req, const StateHandle& state, std::string_view web_bind,
                              std::string_view osc_bind) {
    const std::string method = upper(trim(req.method));
    const std::string path = decode_request_path(req.target);
    if (auto route = cp::parse_web_api_route(method, path)) return answer(*route, state, web_bind, osc_bind);
    return asset_answer(req.target);
}

namespace {

// Threads of the trigger lane: more than starts of files on a share that stopped answering
// plausibly come at once, each held only up to the start's bound.
constexpr std::size_t kTriggerThreads = 16;

// The server on `listen_address` until the run flag is false; `web_bind` is what the service
// description names.
void serve(const std::string& web_bind, const std::string& listen_address, const std::string& osc_bind,
           const StateHandle& state, const RunFlag& running, const BoundCallback& on_bound) {
    remote::block_signals_on_this_thread();
    std::optional<std::pair<std::string, std::uint16_t>> address;
    if (auto hp = remote::split_host_port(listen_address)) {
        char* end = nullptr;
        const long wanted = std::strtol(hp->port.c_str(), &end, 10);
        if (!hp->port.empty() && end && *end == '\0' && wanted >= 0 && wanted <= 65535)
            address.emplace(hp->host, static_cast<std::uint16_t>(wanted));
    }

    WebApi api(state, web_bind, osc_bind);
    http::Options options;
    options.name = "quibex-web-api";
    options.limits.header_bytes = kMaxHeaderBytes;
    options.limits.header_count = kMaxHeaderFields;
    options.limits.body_bytes = kMaxBodyBytes;
    options.limits.header_time = std::chrono::seconds(kReadTimeoutSecs);
    options.limits.body_time = std::chrono::seconds(kReadTimeoutSecs);
    options.limits.keep_alive_idle = std::chrono::seconds(kKeepAliveSecs);
    options.limits.write_time = std::chrono::seconds(kWriteTimeoutSecs);
    options.limits.connections_per_client = kConnectionsPerClient;
    options.limits.connections = kConnections;
    options.limits.unfinished_per_client = kConnectionsPerClient;
    options.limits.unfinished = kUnfinishedConnections;
    options.io_threads = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
    // The controller page may not be framed by another site (a framed Stop All is a click the
    // operator never made); every answer carries it, so no path of the page is left out.
    options.common_headers = {{"Access-Control-Allow-Origin", "*"},
                              {"Content-Security-Policy", "frame-ancestors 'none'"},
                              {"X-Frame-Options", "DENY"}};
    options.screen = [&api](const http::Request& req) { return api.screen(req); };
    // Refusals of the server's own (too large, malformed, busy) carry a JSON body too.
    options.refusal = [](int status, const std::string& text) { return respond_json(status, error_body(text)); };
    http::Server server(std::move(options), [&api](http::Request&& req) { return api.handle(std::move(req)); });
    // The commands serialise on the show lock anyway; a few threads keep one slow command
    // (a clip that opens a large file, a project switch) from holding up the quick reads.
    api.pool = &server.make_pool(4, 1024);
    api.stops = &server.make_pool(2, 1024);
    api.triggers = &server.make_pool(kTriggerThreads, 1024);

    std::variant<std::uint16_t, std::string> bound = std::string("invalid socket address");
    if (address) bound = server.listen(address->first, address->second);
    if (const auto* error = std::get_if<std::string>(&bound)) {
        std::cerr << "[quibex-web-api] failed to bind " << listen_address << ": " << *error << "\n";
        return;
    }
    // Port 0 asks the system for one: the line names the one it gave.
    const std::string listening = remote::with_port(listen_address, std::get<std::uint16_t>(bound));
    std::cerr << "[quibex-web-api] listening on http://" << remote::browser_address(listening)
              << " (serving web UI)\n";
    // Bound to every interface, the controller page is also for the other machines on the
    // network: the line names the address they reach it at.
    if (remote::browser_address(listening) != listening) {
        if (const auto lan = remote::first_network_address())
            std::cerr << "[quibex-web-api] on the network: http://" << *lan << ":" << std::get<std::uint16_t>(bound)
                      << "\n";
    }
    if (on_bound) on_bound(std::get<std::uint16_t>(bound));
    server.start();

    while (running->load()) {
        remote::test_fault_point("quibex-web-api");
        if (auto failure = server.failure()) {
            std::cerr << "[quibex-web-api] server receive error: " << *failure << "\n";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    server.stop();
    std::cerr << "[quibex-web-api] stopped\n";
}

}  // namespace

void run_web_api_server(std::string web_bind, std::string osc_bind, StateHandle state, RunFlag running,
                        BoundCallback on_bound) {
    web_bind = remote::test_listen_address(std::move(web_bind));
    serve(web_bind, web_bind, osc_bind, state, running, on_bound);
}

void run_web_api_thread(std::string web_bind, std::string osc_bind, StateHandle state, RunFlag running,
                        BoundCallback on_bound) {
    web_bind = remote::test_listen_address(std::move(web_bind));
    // Started again, it listens on the port it had: the one asked for, or the one the system
    // gave when any port would do, so that the clients find it where it was.
    std::string listen_address = web_bind;
    remote::run_listener(
        "quibex-web-api", [&running] { return running->load(); },
        [&] {
            serve(web_bind, listen_address, osc_bind, state, running, [&](std::uint16_t port) {
                listen_address = remote::with_port(listen_address, port);
                if (on_bound) on_bound(port);
            });
        });
}

void start_web_api_server(std::string web_bind, std::string osc_bind, StateHandle state, RunFlag running) {
    std::thread([web_bind = std::move(web_bind), osc_bind = std::move(osc_bind), state = std::move(state),
                 running = std::move(running)]() mutable {
        run_web_api_thread(std::move(web_bind), std::move(osc_bind), std::move(state), std::move(running));
    }).detach();
}

}  // namespace velko_quibex::open_control_api
