#include "velko_quibex/open_control_api.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "quibex_core/control_ids.hpp"
#include "quibex_core/control_protocol/references.hpp"
#include "velko_quibex/commands/commands.hpp"
#include "velko_quibex/osc_control.hpp"
#include "velko_quibex/remote/controller_page.hpp"
#include "velko_quibex/remote/worker_support.hpp"

namespace velko_quibex::open_control_api {

namespace cp = quibex_core::control_protocol;
using quibex_core::json::Value;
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
    v.set("base_url", "http://" + std::string(web_bind));
    v.set("current_project", std::move(project));
    v.set("event_refs", std::move(events));
    v.set("ok", true);
    v.set("osc", osc_control::osc_capabilities(state, osc_bind));
    v.set("routes", std::move(routes));
    v.set("service", "quibex-web-api");
    v.set("version", std::string(kVersion));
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
            Value v = Value::object();
            v.set("ok", true);
            v.set("osc", osc_control::osc_capabilities(state, osc_bind));
            v.set("session", commands::to_json(commands::get_session_info(state)));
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
        case K::Buttons: {
            Value list = Value::array();
            for (const auto& b : commands::get_buttons(state)) list.push_back(commands::to_json(b));
            Value v = Value::object();
            v.set("buttons", std::move(list));
            v.set("ok", true);
            return v;
        }
        case K::Carts: {
            Value list = Value::array();
            for (const auto& c : commands::get_cart_status(state)) list.push_back(commands::to_json(c));
            Value v = Value::object();
            v.set("carts", std::move(list));
            v.set("ok", true);
            return v;
        }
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
            const auto page = commands::set_page(state, static_cast<std::size_t>(route.page));
            Value v = Value::object();
            v.set("current_page", static_cast<std::uint64_t>(page));
            v.set("ok", true);
            return v;
        }
    }
    return error_body("Not found");
}

}  // namespace

std::string decode_request_path(std::string_view target) {
    const auto q = target.find('?');
    const std::string_view raw = trim(target.substr(0, q));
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

void respond_json(httplib::Response& res, int status, Value value) {
    res.status = status;
    res.set_content(commands::sorted_keys(std::move(value)).dump(), "application/json");
}

void handle_request(const httplib::Request& req, httplib::Response& res, const StateHandle& state,
                    std::string_view web_bind, std::string_view osc_bind) {
    const std::string method = upper(trim(req.method));
    const std::string path = decode_request_path(req.target);
    if (auto route = cp::parse_web_api_route(method, path)) {
        respond_json(res, 200, answer_route(*route, state, web_bind, osc_bind));
        return;
    }
    std::string_view name(req.target);
    name = name.substr(0, name.find('?'));
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    if (auto asset = remote::controller_asset(name)) {
        res.status = 200;
        res.set_content(std::string(asset->bytes), std::string(asset->mime_type));
        return;
    }
    if (!name.empty() && name.find('.') != std::string_view::npos) {
        respond_json(res, 404, error_body("Not found"));
        return;
    }
    const auto page = remote::controller_asset("");
    res.status = 200;
    res.set_content(std::string(page->bytes), "text/html");
}

void run_web_api_server(std::string web_bind, std::string osc_bind, StateHandle state, RunFlag running,
                        BoundCallback on_bound) {
    remote::block_signals_on_this_thread();
    httplib::Server server;
    // One request at a time: each command takes the show lock for itself, and answers stay in
    // arrival order.
    auto handling = std::make_shared<std::mutex>();
    const std::string host_name = this_host_name();

    server.set_default_headers({{"Access-Control-Allow-Origin", "*"}});
    server.set_payload_max_length(kMaxBodyBytes);
    server.set_read_timeout(kReadTimeoutSecs, 0);
    server.set_write_timeout(kWriteTimeoutSecs, 0);
    server.set_keep_alive_timeout(kReadTimeoutSecs);
    server.set_keep_alive_max_count(100);
    // Headers and body leave in separate writes; without this, Nagle's algorithm holds the body
    // back for the client's delayed acknowledgement, about 40 ms on every answer.
    server.set_tcp_nodelay(true);
    server.new_task_queue = [] { return new httplib::ThreadPool(4); };

    server.set_pre_routing_handler([host_name](const httplib::Request& req, httplib::Response& res) {
        if (req.has_header("Host") && !host_allowed(req.get_header_value("Host"), host_name)) {
            respond_json(res, 403, error_body("Host not allowed"));
            return httplib::Server::HandlerResponse::Handled;
        }
        if (upper(trim(req.method)) == "POST" && req.has_header("Origin")) {
            const std::string origin = req.get_header_value("Origin");
            if (!origin_allowed(std::string_view(origin), req.get_header_value("Host"))) {
                respond_json(res, 403, error_body("Cross-site request refused"));
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Answers the library makes itself (body too large, bad request) carry a JSON body too.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return;
        const int status = res.status;
        std::string text = status == 413 ? "Request too large"
                           : status == 408 ? "Request timeout"
                           : status == 400 ? "Bad request"
                                           : "Request refused";
        respond_json(res, status, error_body(std::move(text)));
    });

    auto handler = [&state, web_bind, osc_bind, handling](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> one_at_a_time(*handling);
        handle_request(req, res, state, web_bind, osc_bind);
    };
    const std::string any = ".*";
    server.Get(any, handler);
    server.Post(any, handler);
    server.Put(any, handler);
    server.Delete(any, handler);
    server.Options(any, handler);
    server.Patch(any, handler);

    auto hp = remote::split_host_port(web_bind);
    int port = -1;
    std::string error = "invalid socket address";
    if (hp) {
        char* end = nullptr;
        const long wanted = std::strtol(hp->port.c_str(), &end, 10);
        if (end && *end == '\0' && wanted >= 0 && wanted <= 65535) {
            if (wanted == 0) port = server.bind_to_any_port(hp->host);
            else if (server.bind_to_port(hp->host, static_cast<int>(wanted))) port = static_cast<int>(wanted);
            if (port < 0) error = remote::errno_text(errno);
        }
    }
    if (port < 0) {
        std::cerr << "[quibex-web-api] failed to bind " << web_bind << ": " << error << "\n";
        return;
    }
    std::cerr << "[quibex-web-api] listening on http://" << web_bind << " (serving web UI)\n";
    if (on_bound) on_bound(static_cast<std::uint16_t>(port));

    std::atomic<bool> listen_ended{false};
    std::thread listener([&] {
        remote::block_signals_on_this_thread();
        if (!server.listen_after_bind() && running->load())
            std::cerr << "[quibex-web-api] server receive error: listening ended\n";
        listen_ended.store(true);
    });
    while (running->load() && !listen_ended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    server.stop();
    listener.join();
    std::cerr << "[quibex-web-api] stopped\n";
}

void start_web_api_server(std::string web_bind, std::string osc_bind, StateHandle state, RunFlag running) {
    std::thread([web_bind = std::move(web_bind), osc_bind = std::move(osc_bind), state = std::move(state),
                 running = std::move(running)]() mutable {
        remote::run_worker("quibex-web-api", [&] {
            remote::test_fault_point("quibex-web-api");
            run_web_api_server(std::move(web_bind), std::move(osc_bind), std::move(state), std::move(running),
                               BoundCallback{});
        });
    }).detach();
}

}  // namespace velko_quibex::open_control_api
