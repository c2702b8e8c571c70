// The audit viewer while OSC datagrams flood in: a project whose stored log holds 5000 entries
// (the retention), the program's OSC listener on a loopback port, and a sender that first
// fires 2600 stop-alls as fast as it can and then a thousand datagrams a second (stop-alls and
// bytes that are no OSC). Each round asks for the viewer's first page as the dialog does. Goal:
// every answer within 200 ms.
//   BM_AuditViewWhileOscFloods: the disk writer as it is.
//   BM_AuditViewWhileOscFloodsAndTheDiskStalls: each round, the disk writer is held for 1.5 s
//   (a disk that stops answering for a while, or a writer left behind by a heavier flood: the
//   entries queue up behind it) and the view is asked 0.3 s into the stall.
// Also reported: the entries the flood made, and how far the disk writer was behind when the
// rounds ended.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench_audit_log.hpp"
#include "quibex_core/state/app_state.hpp"
#include "quibex_core/state/disk_writer.hpp"
#include "velko_quibex/commands/audit_commands.hpp"
#include "velko_quibex/osc_control.hpp"

namespace {

namespace fs = std::filesystem;
namespace cmd = velko_quibex::commands;
namespace qs = quibex_core::state;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> osc_message(const std::string& address) {
    std::vector<std::uint8_t> out(address.begin(), address.end());
    do out.push_back(0);
    while (out.size() % 4);
    for (char c : std::string(",\0\0\0", 4)) out.push_back(static_cast<std::uint8_t>(c));
    return out;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void run_flood(benchmark::State& st, bool stalls) {
    std::string tmpl = (fs::temp_directory_path() / "quibex-bench-XXXXXX").string();
    const fs::path dir(::mkdtemp(tmpl.data()));
    qs::StateHandle handle;
    {
        auto opened = quibex_core::database::AppDatabase::open_with_recovery(dir / "quibex.db");
        auto db = std::move(*opened.db);
        (void)db.set_app_data_dir(dir);
        auto id = db.create_project("Bench");
        (void)db.set_active_project_id(id.value());
        bench_audit::fill(db, id.value(), 5000);
        auto state = std::make_unique<qs::AppState>(std::move(db), qs::StateServices{});
        state->project_id = id.value();
        state->audit_retention_limit = 5000;
        handle = qs::StateHandle(std::move(state));
    }

    auto running = std::make_shared<std::atomic<bool>>(true);
    std::promise<std::uint16_t> bound;
    auto port_of = bound.get_future();
    std::thread listener([&] {
        velko_quibex::osc_control::run_osc_listener("127.0.0.1:0", handle, running,
                                                    [&](std::uint16_t p) { bound.set_value(p); });
    });
    const std::uint16_t port = port_of.get();

    std::atomic<bool> flooding{true};
    std::atomic<std::uint64_t> sent{0};
    std::thread sender([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        auto send = [&](const std::vector<std::uint8_t>& d) {
            (void)::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            sent.fetch_add(1);
        };
        const auto stop_all = osc_message("/quibex/stop_all");
        for (int i = 0; i < 2600; ++i) {
            send(stop_all);
            if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        std::vector<std::uint8_t> noise(300);
        const auto start = Clock::now();
        for (std::uint64_t i = 0; flooding.load(); ++i) {
            for (std::size_t k = 0; k < noise.size(); ++k) noise[k] = static_cast<std::uint8_t>(i * 37 + k);
            send(i % 3 == 2 ? noise : stop_all);
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * (i + 1)));
        }
        ::close(fd);
    });

    std::atomic<Clock::rep> stall_until{0};
    qs::set_disk_writer_hook([&] {
        while (Clock::now().time_since_epoch().count() < stall_until.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    std::vector<double> took;
    const std::uint64_t seq_before = handle.lock()->audit_seq();
    for (auto _ : st) {
        const auto round = Clock::now();
        if (stalls) stall_until.store((round + std::chrono::milliseconds(1500)).time_since_epoch().count());
        std::this_thread::sleep_until(round + std::chrono::milliseconds(stalls ? 300 : 100));
        const auto t0 = Clock::now();
        const auto view = cmd::get_audit_log_view(handle, {}, std::nullopt, 200);
        took.push_back(ms_since(t0));
        benchmark::DoNotOptimize(view);
        if (view.total != 5000 || view.rows.size() != 200) st.SkipWithError("the view is not the stored log");
        if (stalls) std::this_thread::sleep_until(round + std::chrono::milliseconds(1600));
    }
    qs::set_disk_writer_hook(nullptr);
    // What the writer still had to store when the rounds ended.
    const auto t0 = Clock::now();
    qs::wait_for_saves(handle);
    const double behind = ms_since(t0);
    flooding.store(false);
    sender.join();
    running->store(false);
    listener.join();

    std::sort(took.begin(), took.end());
    st.counters["view_median_ms"] = took[took.size() / 2];
    st.counters["view_max_ms"] = took.back();
    st.counters["datagrams"] = static_cast<double>(sent.load());
    st.counters["entries_made"] = static_cast<double>(handle.lock()->audit_seq() - seq_before);
    st.counters["writer_behind_ms"] = behind;
    handle.lock()->session_finalized = true;
    handle = {};
    std::error_code ec;
    fs::remove_all(dir, ec);
}
void BM_AuditViewWhileOscFloods(benchmark::State& st) { run_flood(st, false); }
BENCHMARK(BM_AuditViewWhileOscFloods)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AuditViewWhileOscFloodsAndTheDiskStalls(benchmark::State& st) { run_flood(st, true); }
BENCHMARK(BM_AuditViewWhileOscFloodsAndTheDiskStalls)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
