// The HTTP servers on loopback against a live show on NullHost, with an engine pass taking the
// show lock 60 times a second as the program's does:
// - GET /api/v1/buttons (100 slots on the page) and GET /api/v1/carts, loaded by wrk (Debian's
//   wrk) with 16 connections: requests per second and the 99th-percentile answer time, beside a
//   bare server on the same HTTP stack that answers the same bytes from memory;
// - the UI bridge: the round trip of a command from one client, alone and while 10 pages hold
//   an event stream open and the engine's snapshot is published 60 times a second;
// - the page's bridge calls and an API client on 127.0.0.1 while 4096 slow clients (on
//   127.0.0.1, or spread over 65 loopback addresses) hold each server's connections, opening
//   again at once whatever the server closes, and while 64 clients post 16 MiB bodies to the
//   bridge without its token: answer times and the memory the program grows by;
// - the HTTP stack alone with small caps and a 400 ms header deadline: how soon a request over
//   a cap (or malformed) is refused (goal 300 ms: at once, never at a deadline), and how soon a
//   client that keeps sending header bytes is closed at the deadline (goal 1.5 s). The tests
//   only show that each is refused before a deadline far away, and closed at all.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "audio_fixtures.hpp"
#include "bench_memory.hpp"
#include "http_test_client.hpp"
#include "quibex_core/audio_backend/null_host.hpp"
#include "quibex_core/database/app_database.hpp"
#include "quibex_core/state/app_state.hpp"
#include "velko_quibex/bridge/server.hpp"
#include "velko_quibex/commands/commands.hpp"
#include "velko_quibex/http/server.hpp"
#include "velko_quibex/open_control_api.hpp"

extern char** environ;

namespace {

namespace qs = quibex_core::state;
namespace qb = quibex_core::button;
namespace cmd = velko_quibex::commands;
using quibex_core::audio_backend::NullDeviceScript;
using quibex_core::audio_backend::NullHost;
using quibex_json::Value;
using Clock = std::chrono::steady_clock;

// 100 one-second clips, all on one page (a custom layout of 10 by 10).
struct Show {
    Show() {
        NullDeviceScript d;
        d.name = "Main";
        host = std::make_shared<NullHost>(std::vector<NullDeviceScript>{d}, 0);
        const std::string clip = dir.file("clip.wav");
        audio_fixtures::write_wav_f32(clip, 2, 48000, std::vector<float>(48000 * 2, 0.25f));
        auto opened = quibex_core::database::AppDatabase::open_with_recovery(dir.path() / "quibex.db");
        auto db = std::move(*opened.db);
        (void)db.set_app_data_dir(dir.path());
        qb::SessionData s;
        for (int i = 0; i < 100; ++i) {
            qb::ButtonData b;
            b.name = "Clip " + std::to_string(i + 1);
            b.file_path = clip;
            s.buttons.push_back(b);
        }
        auto id = db.create_project("Bench");
        (void)db.set_active_project_id(id.value());
        (void)db.save_project(id.value(), s);
        qs::StateServices services;
        services.host = host;
        services.clock = clock;
        services.runner = std::make_shared<qs::InlineActionRunner>();
        handle = qs::StateHandle(qs::AppState::init(std::move(db), std::nullopt, std::move(services)));
        auto g = handle.lock();
        g->active_layout = quibex_core::layout::Layout::Custom;
        g->custom_layout_cols = 10;
        g->custom_layout_rows = 10;
    }
    ~Show() { handle.lock()->session_finalized = true; }

    audio_fixtures::TempDir dir;
    audio_fixtures::ManualWorker worker;
    std::shared_ptr<NullHost> host;
    std::shared_ptr<qs::ManualClock> clock = std::make_shared<qs::ManualClock>();
    std::unique_ptr<qs::ManualClock::PlaybackClockGuard> playback = clock->drive_playback_clock();
    qs::StateHandle handle;
};

// What the program's engine pass does to the show lock: every 16 ms, one hold for the step and
// the snapshot records, then the slot list and the project summary.
struct EnginePass {
    explicit EnginePass(const qs::StateHandle& h)
        : thread([this, h] {
              while (running.load()) {
                  {
                      auto g = h.lock();
                      (void)cmd::build_cart_status(*g);
                  }
                  (void)cmd::get_buttons(h);
                  (void)cmd::get_session_info(h);
                  std::this_thread::sleep_for(std::chrono::milliseconds(16));
              }
          }) {}
    ~EnginePass() {
        running.store(false);
        thread.join();
    }
    std::atomic<bool> running{true};
    std::thread thread;
};

struct WrkResult {
    bool ok = false;
    double requests_per_s = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    double failures = 0;
    std::string output;
};

double as_ms(const std::string& number, const std::string& unit) {
    const double v = std::stod(number);
    if (unit == "us") return v / 1000.0;
    if (unit == "ms") return v;
    if (unit == "s") return v * 1000.0;
    if (unit == "m") return v * 60000.0;
    return v;
}

// wrk -t4 -c<connections> -d<seconds>s --latency <url>, and what it reports.
WrkResult run_wrk(std::uint16_t port, const std::string& path, int connections, int seconds) {
    WrkResult r;
    int out[2];
    if (::pipe(out) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    std::vector<std::string> args = {"wrk", "-t4", "-c" + std::to_string(connections), "-d" + std::to_string(seconds) + "s",
                                     "--latency", url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "wrk", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return r;
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::smatch m;
    if (std::regex_search(r.output, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.requests_per_s = std::stod(m[1]);
    if (std::regex_search(r.output, m, std::regex(R"(\n\s+50%\s+([0-9.]+)(us|ms|s|m))"))) r.p50_ms = as_ms(m[1], m[2]);
    if (std::regex_search(r.output, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s|m))"))) r.p99_ms = as_ms(m[1], m[2]);
    if (std::regex_search(r.output, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) r.failures += std::stod(m[1]);
    if (std::regex_search(r.output, m, std::regex(R"(Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+))")))
        r.failures += std::stod(m[1]) + std::stod(m[2]) + std::stod(m[3]) + std::stod(m[4]);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && r.requests_per_s > 0;
    return r;
}

constexpr int kConnections = 16;
constexpr int kSeconds = 5;

// The HTTP API over the show on a loopback port, on a thread of its own while this lives.
struct Api {
    explicit Api(const qs::StateHandle& h) {
        std::promise<std::uint16_t> bound;
        auto got = bound.get_future();
        thread = std::thread([&, h] {
            velko_quibex::open_control_api::run_web_api_server("127.0.0.1:0", "0.0.0.0:9000", h, running,
                                                               [&bound](std::uint16_t p) { bound.set_value(p); });
        });
        port = got.get();
    }
    ~Api() {
        running->store(false);
        thread.join();
    }
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
    std::thread thread;
    std::uint16_t port = 0;
};

// The API's answer to `path` beside a bare server that answers its bytes from memory.
void BM_ApiAgainstBareServer(benchmark::State& st, const std::string& path, const std::string& must_contain) {
    Show show;
    Api api(show.handle);
    const std::uint16_t api_port = api.port;
    const auto body = testhttp::exchange(api_port, "GET", path);
    if (!body || body->status != 200 || body->body.find(must_contain) == std::string::npos) {
        st.SkipWithError(("the API did not answer " + path + " as expected").c_str());
        return;
    }
    // The bare server: the same HTTP stack and I/O threads, the same bytes, from memory.
    const auto bytes = std::make_shared<const std::string>(body->body);
    velko_quibex::http::Options options;
    options.io_threads = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
    options.common_headers = {{"Access-Control-Allow-Origin", "*"}};
    velko_quibex::http::Server bare(options, [bytes](velko_quibex::http::Request&&) -> velko_quibex::http::Outcome {
        velko_quibex::http::Response r;
        r.header("Content-Type", "application/json");
        r.set_shared_body(bytes);
        return r;
    });
    const auto bare_port = std::get<std::uint16_t>(bare.listen("127.0.0.1", 0));
    bare.start();

    WrkResult with_api, with_bare;
    {
        EnginePass engine(show.handle);
        for (auto _ : st) {
            with_bare = run_wrk(bare_port, path, kConnections, kSeconds);
            with_api = run_wrk(api_port, path, kConnections, kSeconds);
        }
    }
    bare.stop();
    if (!with_api.ok || !with_bare.ok) {
        st.SkipWithError(("wrk did not run (is it installed?)\n" + with_api.output + with_bare.output).c_str());
        return;
    }
    st.counters["body_bytes"] = static_cast<double>(bytes->size());
    st.counters["api_req_per_s"] = with_api.requests_per_s;
    st.counters["api_p50_ms"] = with_api.p50_ms;
    st.counters["api_p99_ms"] = with_api.p99_ms;
    st.counters["api_failures"] = with_api.failures;
    st.counters["bare_req_per_s"] = with_bare.requests_per_s;
    st.counters["bare_p99_ms"] = with_bare.p99_ms;
    st.counters["api_share_of_bare"] = with_api.requests_per_s / with_bare.requests_per_s;
}
BENCHMARK_CAPTURE(BM_ApiAgainstBareServer, buttons, std::string("/api/v1/buttons"), std::string("\"ID:100\""))
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ApiAgainstBareServer, carts, std::string("/api/v1/carts"), std::string("{\"carts\":[{"))
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The UI bridge over the show, with the one command the benchmarks call.
struct Bridge {
    explicit Bridge(const qs::StateHandle& h) {
        registry.add("get_session_info", cmd::Kind::Quick, [h](const Value&) -> cmd::Result {
            return cmd::to_json(cmd::get_session_info(h));
        });
    }
    cmd::Registry registry;
    velko_quibex::bridge::EventHub hub;
    velko_quibex::bridge::Server server{registry, hub};
};

// The round trip of a command from one client, with range(0) pages holding an event stream.
void BM_BridgeCommandRoundTrip(benchmark::State& st) {
    Show show;
    const qs::StateHandle h = show.handle;
    Bridge bridge(h);
    auto& hub = bridge.hub;
    auto& server = bridge.server;
    if (!server.start()) {
        st.SkipWithError("the bridge did not start");
        return;
    }
    const std::uint16_t port = server.port();
    const testhttp::Headers auth = {{velko_quibex::bridge::TOKEN_HEADER, server.token()}};

    // The engine publishes its snapshot 60 times a second.
    std::atomic<bool> running{true};
    std::thread publisher([&] {
        while (running.load()) {
            Value buttons = Value::array();
            for (const auto& b : cmd::get_buttons(h)) buttons.push_back(cmd::to_json(b));
            Value snapshot = Value::object();
            snapshot.set("buttons", std::move(buttons));
            hub.publish_snapshot(snapshot);
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    });
    // The pages read their event streams.
    std::vector<std::unique_ptr<testhttp::Connection>> streams;
    for (int i = 0; i < st.range(0); ++i) {
        streams.push_back(std::make_unique<testhttp::Connection>(port));
        streams.back()->send(testhttp::request("GET", "/bridge/events", port, auth));
    }
    std::atomic<std::size_t> streamed{0};
    std::thread readers([&] {
        std::vector<pollfd> fds;
        for (auto& s : streams) fds.push_back({s->fd(), POLLIN, 0});
        char buf[65536];
        while (running.load()) {
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (auto& p : fds)
                if (p.revents & POLLIN) {
                    const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
                    if (n > 0) streamed.fetch_add(static_cast<std::size_t>(n));
                }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    testhttp::Connection client(port);
    const std::string request = testhttp::request("POST", "/bridge/get_session_info", port, auth, "{}");
    std::vector<double> us;
    std::size_t failures = 0;
    for (auto _ : st) {
        const auto t0 = Clock::now();
        client.send(request);
        auto r = client.read_reply(std::chrono::seconds(5));
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!r || r->status != 200) ++failures;
    }
    running.store(false);
    publisher.join();
    readers.join();
    server.stop();
    std::sort(us.begin(), us.end());
    const auto pct = [&](double p) { return us[std::min(us.size() - 1, static_cast<std::size_t>(p * us.size()))]; };
    st.counters["p50_ms"] = pct(0.50) / 1000.0;
    st.counters["p99_ms"] = pct(0.99) / 1000.0;
    st.counters["max_ms"] = us.back() / 1000.0;
    st.counters["failures"] = static_cast<double>(failures);
    st.counters["streamed_MB"] = static_cast<double>(streamed.load()) / 1e6;
}
BENCHMARK(BM_BridgeCommandRoundTrip)->Arg(0)->Arg(10)->Iterations(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- clients that hold connections and never finish ---------------------------------------

// Clients that each hold a connection to one of the ports and never finish a request: a slow
// client sends a request line and a header byte now and then; a body client declares a 16 MiB
// body and sends it as fast as it goes. Whatever the server closes is opened again at once.
class Attackers {
public:
    enum class Kind { Slow, Body };

    Attackers(Kind kind, std::vector<std::uint16_t> ports, int count, int addresses)
        : kind_(kind), ports_(std::move(ports)), addresses_(addresses), slots_(static_cast<std::size_t>(count)) {
        for (std::size_t i = 0; i < slots_.size(); ++i) open(i);
        thread_ = std::thread([this] { run(); });
    }
    ~Attackers() {
        stop_.store(true);
        thread_.join();
        for (auto& s : slots_)
            if (s.fd >= 0) ::close(s.fd);
    }
    std::size_t reopened() const { return reopened_.load(); }

private:
    struct Slot {
        int fd = -1;
        bool connected = false;
        std::size_t sent = 0;
    };

    void open(std::size_t i) {
        Slot& s = slots_[i];
        if (s.fd >= 0) ::close(s.fd);
        s = Slot{};
        s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s.fd < 0) return;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        const std::string from = "127.0.0." + std::to_string(1 + i % static_cast<std::size_t>(addresses_));
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        ::bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(ports_[i % ports_.size()]);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    std::string head(std::size_t i) const {
        const std::string host = "Host: 127.0.0.1:" + std::to_string(ports_[i % ports_.size()]) + "\r\n";
        if (kind_ == Kind::Slow) return "GET /api/v1/session HTTP/1.1\r\n" + host;
        // Half to a command without the token, half to a path of the page's.
        const char* target = i % 2 ? "/bridge/get_session_info" : "/";
        return std::string("POST ") + target + " HTTP/1.1\r\n" + host + "Content-Length: 16777216\r\n\r\n";
    }

    void run() {
        static const std::string body(64 * 1024, 'x');
        std::vector<pollfd> fds(slots_.size());
        auto last_trickle = Clock::now();
        char sink[4096];
        while (!stop_.load()) {
            const bool trickle = Clock::now() - last_trickle > std::chrono::seconds(1);
            if (trickle) last_trickle = Clock::now();
            for (std::size_t i = 0; i < slots_.size(); ++i) {
                const Slot& s = slots_[i];
                short events = POLLIN;
                if (!s.connected || kind_ == Kind::Body) events |= POLLOUT;
                fds[i] = {s.fd, events, 0};
            }
            if (::poll(fds.data(), fds.size(), 50) < 0) continue;
            for (std::size_t i = 0; i < slots_.size(); ++i) {
                Slot& s = slots_[i];
                const short got = fds[i].revents;
                if (s.fd < 0 || (got & (POLLERR | POLLHUP))) {
                    reopened_.fetch_add(1);
                    open(i);
                    continue;
                }
                if (got & POLLIN) {
                    // An answer (a refusal) or the end: the server is done with it.
                    const ssize_t n = ::recv(s.fd, sink, sizeof sink, 0);
                    if (n <= 0 || kind_ == Kind::Body) {
                        reopened_.fetch_add(1);
                        open(i);
                        continue;
                    }
                }
                if ((got & POLLOUT) && !s.connected) {
                    s.connected = true;
                    const std::string h = head(i);
                    (void)::send(s.fd, h.data(), h.size(), MSG_NOSIGNAL);
                } else if ((got & POLLOUT) && kind_ == Kind::Body && s.sent < (16u << 20)) {
                    const ssize_t n = ::send(s.fd, body.data(), body.size(), MSG_NOSIGNAL);
                    if (n > 0) s.sent += static_cast<std::size_t>(n);
                } else if (trickle && s.connected && kind_ == Kind::Slow) {
                    (void)::send(s.fd, "X", 1, MSG_NOSIGNAL);
                }
            }
        }
    }

    Kind kind_;
    std::vector<std::uint16_t> ports_;
    int addresses_;
    std::vector<Slot> slots_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> reopened_{0};
    std::thread thread_;
};

struct Latencies {
    std::vector<double> ms;
    std::size_t failures = 0;
    std::size_t closed = 0;  // of the failures: closed by the server without an answer
    // One request on a connection of its own.
    void time(std::uint16_t port, const std::string& method, const std::string& target, const testhttp::Headers& headers,
              const std::string& body) {
        const auto t0 = Clock::now();
        testhttp::Connection c(port);
        std::optional<testhttp::Reply> r;
        if (c.ok() && c.send(testhttp::request(method, target, port, headers, body)))
            r = c.read_reply(std::chrono::seconds(5));
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!r || r->status != 200) {
            ++failures;
            closed += c.closed_within(std::chrono::milliseconds(0));
        }
    }
    // One time measured by the caller, and whether it went as it should.
    void add(Clock::duration d, bool ok) {
        ms.push_back(std::chrono::duration<double, std::milli>(d).count());
        failures += !ok;
    }
    double pct(double p) {
        if (ms.empty()) return 0;
        std::sort(ms.begin(), ms.end());
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
    }
};

// range(0): 0 for 64 tokenless 16 MiB posts to the bridge; otherwise 4096 slow clients on each
// server, spread over that many loopback addresses.
void BM_OperatorCallsUnderAttack(benchmark::State& st) {
    Show show;
    Bridge on_show(show.handle);
    auto& bridge = on_show.server;
    Api api(show.handle);
    const std::uint16_t api_port = api.port;
    if (!bridge.start()) {
        st.SkipWithError("the bridge did not start");
        return;
    }
    const std::uint16_t bridge_port = bridge.port();
    const testhttp::Headers auth = {{velko_quibex::bridge::TOKEN_HEADER, bridge.token()}};
    // Warm both up, so that what grows is what the attack costs.
    for (int i = 0; i < 20; ++i) {
        (void)testhttp::exchange(bridge_port, "POST", "/bridge/get_session_info", auth, "{}");
        (void)testhttp::exchange(api_port, "GET", "/api/v1/session");
    }

    Latencies page, controller;
    double growth_mb = 0;
    std::size_t reopened = 0;
    {
        bench_memory::RssWatch memory;
        {
            const int addresses = static_cast<int>(st.range(0));
            std::unique_ptr<Attackers> attack =
                addresses == 0 ? std::make_unique<Attackers>(Attackers::Kind::Body, std::vector<std::uint16_t>{bridge_port}, 64, 1)
                               : std::make_unique<Attackers>(Attackers::Kind::Slow,
                                                             std::vector<std::uint16_t>{bridge_port, api_port}, 8192, addresses);
            // Let the attack take hold.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            for (auto _ : st) {
                page.time(bridge_port, "POST", "/bridge/get_session_info", auth, "{}");
                controller.time(api_port, "GET", "/api/v1/session", {}, {});
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            reopened = attack->reopened();
        }
        growth_mb = memory.growth_mb();
    }
    bridge.stop();
    st.counters["page_p50_ms"] = page.pct(0.50);
    st.counters["page_p99_ms"] = page.pct(0.99);
    st.counters["page_max_ms"] = page.pct(1.0);
    st.counters["page_failures"] = static_cast<double>(page.failures);
    st.counters["page_closed"] = static_cast<double>(page.closed);
    st.counters["api_p50_ms"] = controller.pct(0.50);
    st.counters["api_p99_ms"] = controller.pct(0.99);
    st.counters["api_max_ms"] = controller.pct(1.0);
    st.counters["api_failures"] = static_cast<double>(controller.failures);
    st.counters["api_closed"] = static_cast<double>(controller.closed);
    st.counters["rss_growth_MB"] = growth_mb;
    st.counters["attacker_reopened"] = static_cast<double>(reopened);
}
BENCHMARK(BM_OperatorCallsUnderAttack)
    ->ArgName("addresses")
    ->Arg(1)
    ->Arg(65)
    ->Arg(0)
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The HTTP stack alone, with small caps and header deadline, answering "/echo".
struct SmallServer {
    explicit SmallServer(std::chrono::milliseconds header_time) {
        velko_quibex::http::Options options;
        options.limits.header_bytes = 1024;
        options.limits.header_count = 20;
        options.limits.body_bytes = 256;
        options.limits.header_time = header_time;
        options.limits.body_time = header_time;
        options.io_threads = 2;
        server = std::make_unique<velko_quibex::http::Server>(
            options, [](velko_quibex::http::Request&& r) -> velko_quibex::http::Outcome {
                return velko_quibex::http::Response(200, "text/plain", r.method + " " + std::to_string(r.body.size()));
            });
        port = std::get<std::uint16_t>(server->listen("127.0.0.1", 0));
        server->start();
    }
    ~SmallServer() { server->stop(); }
    std::unique_ptr<velko_quibex::http::Server> server;
    std::uint16_t port = 0;
};

void BM_RefusedAtOnce(benchmark::State& st) {
    const SmallServer s(std::chrono::seconds(120));  // a deadline no refusal waits for
    const std::string host = "Host: x\r\n";
    std::string many_fields;
    for (int i = 0; i < 25; ++i) many_fields += "a: b\r\n";
    const std::vector<std::pair<std::string, int>> cases = {
        {"GET /echo HTTP/1.1\r\n" + host + many_fields + "\r\n", 431},
        {"GET /" + std::string(2000, 'p') + " HTTP/1.1\r\n" + host + "\r\n", 431},
        {"POST /echo HTTP/1.1\r\n" + host + "Content-Length: 257\r\n\r\n", 413},
        {"POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFF\r\n", 413},
        {"\r\n\r\n", 400},
        {"POST /echo HTTP/1.1\r\n" + host + "\r\n", 200},
    };
    Latencies t;
    std::size_t i = 0;
    for (auto _ : st) {
        const auto& c = cases[i++ % cases.size()];
        testhttp::Connection conn(s.port);
        const auto t0 = Clock::now();
        conn.send(c.first);
        auto reply = conn.read_reply(std::chrono::seconds(30));
        t.add(Clock::now() - t0, reply && reply->status == c.second);
    }
    st.counters["p50_ms"] = t.pct(0.50);
    st.counters["p99_ms"] = t.pct(0.99);
    st.counters["max_ms"] = t.pct(1.0);
    st.counters["failures"] = static_cast<double>(t.failures);
    st.counters["goal_ms"] = 300.0;
}
BENCHMARK(BM_RefusedAtOnce)->Iterations(600)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SlowHeadersClosedAtTheDeadline(benchmark::State& st) {
    const SmallServer s(std::chrono::milliseconds(400));
    Latencies t;
    for (auto _ : st) {
        testhttp::Connection slow(s.port);
        const auto t0 = Clock::now();
        slow.send("GET /echo HTTP/1.1\r\nHost: x\r\n");
        bool closed = false;
        while (!closed && Clock::now() - t0 < std::chrono::seconds(30)) {
            slow.send("X");
            closed = slow.closed_within(std::chrono::milliseconds(50));
        }
        t.add(Clock::now() - t0, closed);
    }
    st.counters["deadline_ms"] = 400.0;
    st.counters["p50_ms"] = t.pct(0.50);
    st.counters["max_ms"] = t.pct(1.0);
    st.counters["failures"] = static_cast<double>(t.failures);
    st.counters["goal_ms"] = 1500.0;
}
BENCHMARK(BM_SlowHeadersClosedAtTheDeadline)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
