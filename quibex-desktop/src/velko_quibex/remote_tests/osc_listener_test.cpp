// The OSC listener on a real UDP socket against a live show: datagrams built by hand and by
// liblo's oscsend reach the commands with the source "osc".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "remote_fixture.hpp"
#include "quibex_core/state/disk_writer.hpp"
#include "quibex_json/codec.hpp"
#include "velko_quibex/commands/audit_commands.hpp"
#include "velko_quibex/osc_control.hpp"
#include "velko_quibex/remote/worker_support.hpp"

namespace {

using namespace remotetest;
namespace osc = velko_quibex::osc_control;
using Bytes = std::vector<std::uint8_t>;

// ---- a tiny OSC encoder for the tests -------------------------------------------------------
void pad_string(Bytes& out, const std::string& s) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
    while (out.size() % 4) out.push_back(0);
}
void put_be32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
struct Arg {
    char tag;
    std::int32_t i = 0;
    float f = 0;
    std::string s;
};
Arg I(std::int32_t v) { return {'i', v, 0, {}}; }
Arg F(float v) { return {'f', 0, v, {}}; }
Arg S(std::string v) { return {'s', 0, 0, std::move(v)}; }
Arg True() { return {'T', 0, 0, {}}; }
Arg Blob() { return {'b', 0, 0, {}}; }

Bytes message(const std::string& address, const std::vector<Arg>& args = {}) {
    Bytes out;
    pad_string(out, address);
    std::string tags = ",";
    for (const auto& a : args) tags += a.tag;
    pad_string(out, tags);
    for (const auto& a : args) {
        if (a.tag == 'i') put_be32(out, static_cast<std::uint32_t>(a.i));
        if (a.tag == 'f') {
            std::uint32_t bits;
            std::memcpy(&bits, &a.f, 4);
            put_be32(out, bits);
        }
        if (a.tag == 's') pad_string(out, a.s);
        if (a.tag == 'b') put_be32(out, 0);  // an empty blob
    }
    return out;
}
Bytes bundle(const std::vector<Bytes>& elements) {
    Bytes out;
    pad_string(out, "#bundle");
    put_be32(out, 0xDEADBEEF);  // a time tag far in the future: acted on at once all the same
    put_be32(out, 0);
    for (const auto& e : elements) {
        put_be32(out, static_cast<std::uint32_t>(e.size()));
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

class OscListener : public RemoteShow {
protected:
    void SetUp() override {
        qb::SessionData session = three_clips();
        session.buttons[2].gang_id = "GNG:002";
        qb::GangData gang;
        gang.id = "GNG:002";
        gang.name = "Beds";
        session.gangs.push_back(gang);
        start_show(session);
        start_listener();
    }

    void TearDown() override { stop_listener(); }

    // The listener as the program runs it (`restarting`: started again when it fails), or its
    // body alone.
    void start_listener(bool restarting = false) {
        running = std::make_shared<std::atomic<bool>>(true);
        binds = 0;
        thread = std::thread([this, restarting] {
            auto on_bound = [this](std::uint16_t p) {
                bound_port = p;
                ++binds;
            };
            if (restarting) osc::run_osc_thread("127.0.0.1:0", handle, running, on_bound);
            else osc::run_osc_listener("127.0.0.1:0", handle, running, on_bound);
        });
        ASSERT_TRUE(eventually([this] { return binds.load() > 0; }));
        port = bound_port.load();
    }

    void stop_listener() {
        if (!thread.joinable()) return;
        running->store(false);
        thread.join();
    }

    void send(const Bytes& datagram) const {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(datagram.size()));
        close(fd);
    }

    // Datagrams are handled in arrival order, so once a later marker has acted, everything
    // sent before it has been handled too. The marker plays slot 3 (ID:003).
    void send_marker_and_wait() {
        const auto markers = [&] {
            std::size_t n = 0;
            for (const auto& a : reference_audits()) n += a.second == "ID:003";
            return n;
        };
        const auto before = markers();
        send(message("/quibex/id/3"));
        ASSERT_TRUE(eventually([&] { return markers() > before; }));
    }

    std::shared_ptr<std::atomic<bool>> running;
    std::thread thread;
    std::uint16_t port = 0;
    std::atomic<std::uint16_t> bound_port{0};
    std::atomic<int> binds{0};
};

struct AddressCase {
    const char* name;
    Bytes datagram;
    std::string expected_ref;  // empty: ignored
};

TEST_F(OscListener, AddressesAndArgumentsFireTheClipWithSourceOsc) {
    const std::vector<AddressCase> cases = {
        {"upper case, trailing slash", message("/QUIBEX/ID/2/"), "ID:002"},
        {"digits then more text", message("/quibex/id/1/go"), "ID:001"},
        {"bool skipped, int used", message("/quibex/trigger", {True(), I(2)}), "ID:002"},
        {"text reference", message("/quibex/trigger", {S("id 1")}), "ID:001"},
        {"float truncated", message("/quibex/clip/trigger", {F(2.9f)}), "ID:002"},
        {"negative int", message("/quibex/trigger", {I(-2)}), ""},
        {"only a blob", message("/quibex/trigger", {Blob()}), ""},
        {"no arguments", message("/quibex/trigger"), ""},
        {"one letter past", message("/quibex/triggers", {I(1)}), ""},
        {"slot 0 refused by the command", message("/quibex/id/0"), ""},
        {"out of range", message("/quibex/id/9999"), ""},
        {"not OSC at all", Bytes{'h', 'e', 'l', 'l', 'o'}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = reference_audits();
        send(c.datagram);
        send_marker_and_wait();
        const auto after = reference_audits();
        std::vector<std::pair<std::string, std::string>> added(after.begin() + before.size(), after.end());
        std::vector<std::pair<std::string, std::string>> expected;
        if (!c.expected_ref.empty()) expected.emplace_back("osc", c.expected_ref);
        expected.emplace_back("osc", "ID:003");
        EXPECT_EQ(added, expected);
    }
}

// A bundle of exactly `bytes` bytes whose first message plays slot 2; a second message (to no
// address of the table) fills it up.
Bytes bundle_of_size(std::size_t bytes) {
    Bytes out = bundle({message("/quibex/id/2"), message("/quibex/pad", {S(std::string(bytes - 61, 'p'))})});
    EXPECT_EQ(out.size(), bytes);
    return out;
}

// A bundle of 3644 bytes whose first 2048 end between two of its elements: cut there it is a
// whole bundle that plays slot 2. The other elements go to no address of the table.
Bytes bundle_cut_between_elements() {
    std::vector<Bytes> elements = {message("/quibex/id/2"), message("/abcd")};
    for (int i = 0; i < 166 + 133; ++i) elements.push_back(message("/a"));
    Bytes out = bundle(elements);
    EXPECT_EQ(out.size(), 3644u);
    return out;
}

// At most 2048 bytes are read: a datagram of that size acts, a longer one is ignored whole
// although its first 2048 bytes would read as a packet. Such datagrams are counted, with one
// line for the first rather than a line each.
TEST_F(OscListener, ADatagramLongerThan2048BytesIsIgnoredWhole) {
    Bytes cut_message = message("/quibex/id/2", {S(std::string(2027, 'm'))});
    ASSERT_EQ(cut_message.size(), 2048u);
    cut_message.push_back(0);
    const std::vector<AddressCase> cases = {
        {"a bundle of 2048 bytes", bundle_of_size(2048), "ID:002"},
        {"a message of 2048 bytes", message("/quibex/id/2", {S(std::string(2027, 'm'))}), "ID:002"},
        {"a bundle of 2052 bytes", bundle_of_size(2052), ""},
        {"a bundle of 3644 bytes", bundle_of_size(3644), ""},
        {"a bundle of 3644 bytes whose first 2048 are a bundle", bundle_cut_between_elements(), ""},
        {"a message of 2048 bytes and one more byte", cut_message, ""},
    };
    const std::uint64_t counted_before = osc::oversized_datagrams();
    testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = reference_audits();
        send(c.datagram);
        send_marker_and_wait();
        const auto after = reference_audits();
        std::vector<std::pair<std::string, std::string>> added(after.begin() + before.size(), after.end());
        std::vector<std::pair<std::string, std::string>> expected;
        if (!c.expected_ref.empty()) expected.emplace_back("osc", c.expected_ref);
        expected.emplace_back("osc", "ID:003");
        EXPECT_EQ(added, expected);
    }
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(osc::oversized_datagrams() - counted_before, 4u);
    std::size_t said = 0;
    for (std::size_t at = 0; (at = lines.find("[quibex-osc] ignored a datagram", at)) != std::string::npos; ++at) ++said;
    EXPECT_EQ(said, 1u) << lines;
}

// The audit viewer answers while a flood of datagrams queues entries faster than the disk writer
// stores them: it waits for the writer only briefly and shows the log as stored (its counts and
// its newest rows); the flood's entries come with a later view. The writer is held outright
// here, the far end of a writer left behind by thousands of datagrams a second.
TEST_F(OscListener, TheAuditViewAnswersWhileAFloodOutrunsTheDiskWriter) {
    namespace cmd = velko_quibex::commands;
    {
        auto g = handle.lock();
        for (int i = 0; i < 300; ++i) {
            qa::AuditLogEntry e;
            e.kind = qa::AuditEventKind::ClipStart;
            e.source = "ui";
            e.message = "entry " + std::to_string(i);
            g->append_audit(std::move(e));
        }
    }
    qs::wait_for_saves(handle);
    const cmd::AuditView stored = cmd::get_audit_log_view(handle, {}, std::nullopt, 200);
    ASSERT_GE(stored.total, 300u);
    ASSERT_EQ(stored.rows.size(), 200u);
    const std::uint64_t seq_before = handle.lock()->audit_seq();

    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> open = gate->get_future().share();
    qs::set_disk_writer_hook([open] { open.wait(); });
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        // A thousand datagrams a second: stop-alls, and bytes that are no OSC at all.
        Bytes noise(300);
        for (std::size_t i = 0; flooding.load(); ++i) {
            for (auto& b : noise) b = static_cast<std::uint8_t>(i * 37 + (&b - noise.data()));
            send(i % 3 == 2 ? noise : message("/quibex/stop_all"));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto view = std::async(std::launch::async, [&] { return cmd::get_audit_log_view(handle, {}, std::nullopt, 200); });
    const bool answered = view.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    flooding.store(false);
    flood.join();
    qs::set_disk_writer_hook(nullptr);
    gate->set_value();
    ASSERT_TRUE(answered) << "the view waited for the held writer";
    const cmd::AuditView during = view.get();
    EXPECT_EQ(during.total, stored.total);
    EXPECT_EQ(during.matched, stored.matched);
    EXPECT_EQ(during.sources, stored.sources);
    ASSERT_EQ(during.rows.size(), stored.rows.size());
    for (std::size_t i = 0; i < during.rows.size(); ++i)
        EXPECT_EQ(quibex_json::to_json(during.rows[i]), quibex_json::to_json(stored.rows[i])) << i;

    // Once the writer has caught up, every entry the flood made is in the view.
    const std::uint64_t made = handle.lock()->audit_seq() - seq_before;
    ASSERT_GT(made, 100u);
    qs::wait_for_saves(handle);
    const cmd::AuditView after = cmd::get_audit_log_view(handle, {}, std::nullopt, 200);
    EXPECT_EQ(after.total, stored.total + made);
    EXPECT_EQ(after.rows.front().source, "osc");
}

TEST_F(OscListener, ClipStartsFromOscsend) {
    const std::string cmd = "oscsend 127.0.0.1 " + std::to_string(port) + " /quibex/id/002 >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_TRUE(eventually([&] { return playing_now(1) == 1; }));
    EXPECT_EQ(reference_audits(), (std::vector<std::pair<std::string, std::string>>{{"osc", "ID:002"}}));
}

TEST_F(OscListener, BundleMessagesActInOrderNestedToo) {
    send(bundle({message("/quibex/id/2"), bundle({message("/quibex/trigger", {I(1)})})}));
    send_marker_and_wait();
    EXPECT_EQ(reference_audits(),
              (std::vector<std::pair<std::string, std::string>>{{"osc", "ID:002"}, {"osc", "ID:001"}, {"osc", "ID:003"}}));
    EXPECT_EQ(playing_now(0), 1u);
    EXPECT_EQ(playing_now(1), 1u);
}

TEST_F(OscListener, StopAllEventAndGangAddresses) {
    using Kind = qa::AuditEventKind;
    using Entries = std::vector<std::pair<std::string, std::size_t>>;
    send(message("/quibex/gng/2"));  // the gang's first slot is slot 3; gangs fire as the API
    send(message("/quibex/id/1"));
    ASSERT_TRUE(eventually([&] { return audits_of(Kind::ClipStart).size() == 2; }));
    EXPECT_EQ(audits_of(Kind::ClipStart), (Entries{{"open_control_api", 2}, {"osc", 0}}));
    send(message(" \t/quibex/stop_all  "));  // blanks on both sides are trimmed
    ASSERT_TRUE(eventually([&] { return audits_of(Kind::ClipStop).size() == 2; }));
    EXPECT_EQ(audits_of(Kind::ClipStop), (Entries{{"osc", 2}, {"osc", 0}}));  // in playing order
}

// Each press of a play/stop slot from OSC is in the log: a start, then a stop by the next
// press, each time, both from "osc" (the stop with the reason "retrigger").
TEST_F(OscListener, EveryPressOfAPlayStopSlotLogsItsStartOrItsStop) {
    using Kind = qa::AuditEventKind;
    using Entries = std::vector<std::pair<std::string, std::size_t>>;
    ASSERT_EQ(handle.lock()->buttons[0].retrigger_mode, qb::RetriggerMode::PlayStop);
    for (std::size_t round = 1; round <= 2; ++round) {
        send(message("/quibex/id/1"));
        ASSERT_TRUE(eventually([&] { return audits_of(Kind::ClipStart).size() == round; }));
        advance_ms(300);
        send(message("/quibex/id/1"));
        ASSERT_TRUE(eventually([&] { return audits_of(Kind::ClipStop).size() == round; }));
        advance_ms(300);
    }
    EXPECT_EQ(audits_of(Kind::ClipStart), (Entries{{"osc", 0}, {"osc", 0}}));
    EXPECT_EQ(audits_of(Kind::ClipStop), (Entries{{"osc", 0}, {"osc", 0}}));
    EXPECT_EQ(handle.lock()->playback_audit_log.back().stop_reason, "retrigger");
}

// A clip paused by its own slot (retrigger Pause/Resume) ends on an OSC stop-all, and on the
// stop-all event reference: nothing of it is left playing or paused.
TEST_F(OscListener, APausedClipEndsOnStopAll) {
    for (const char* address : {"/quibex/stop_all", "/quibex/evn/000"}) {
        SCOPED_TRACE(address);
        handle.lock()->buttons[0].retrigger_mode = qb::RetriggerMode::PauseResume;
        send(message("/quibex/id/1"));
        ASSERT_TRUE(eventually([&] { return playing_now(0) == 1; }));
        advance_ms(300);
        send(message("/quibex/id/1"));
        ASSERT_TRUE(eventually([&] {
            auto g = handle.lock();
            return !g->cart_a.empty() && g->cart_a[0].state.paused;
        }));
        send(message(address));
        ASSERT_TRUE(eventually([&] { return handle.lock()->cart_a.empty(); }));
        EXPECT_EQ(handle.lock()->playback_audit_log.back().kind, qa::AuditEventKind::ClipStop);
        advance_ms(300);
    }
}

// A project switch reads the disk: the listener hands it to a thread of its own, so that the
// datagrams after it (a stop-all) act at once, whatever the disk takes.
TEST_F(OscListener, AProjectSwitchGoesToItsOwnThreadAndNeverHoldsUpAStop) {
    ASSERT_TRUE(handle.lock()->db.create_project("Second").ok());
    handle.lock()->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);
    std::vector<std::function<void()>> held;
    const osc::SlowLane hold = [&held](std::function<void()> work) { held.push_back(std::move(work)); };
    auto decoded = quibex_core::control_protocol::decode_osc_packet(
        bundle({message("/quibex/prj/2"), message("/quibex/stop_all")}));
    ASSERT_TRUE(std::holds_alternative<quibex_core::control_protocol::OscPacket>(decoded));
    osc::handle_packet(std::get<quibex_core::control_protocol::OscPacket>(decoded), handle, hold);
    // The stop acted while the switch still waits for its thread.
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(audits_of(qa::AuditEventKind::ClipStop).size(), 1u);
    EXPECT_EQ(handle.lock()->project_name, "Show");
    held[0]();
    EXPECT_EQ(handle.lock()->project_name, "Second");

    // The listener's own thread for it switches the project back.
    send(message("/quibex/prj/1"));
    EXPECT_TRUE(eventually([&] { return handle.lock()->project_name == "Show"; }));
}

// The socket's receive turns are a quarter second: the thread ends within a few of them, not at
// the next packet (which may never come). The bound leaves a loaded machine its margin.
TEST_F(OscListener, ClearingTheRunFlagEndsTheThreadPromptly) {
    const auto t0 = std::chrono::steady_clock::now();
    stop_listener();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(OscListener, PortInUseReturnsAtOnce) {
    auto flag = std::make_shared<std::atomic<bool>>(true);
    bool bound = false;
    testing::internal::CaptureStderr();
    osc::run_osc_listener("127.0.0.1:" + std::to_string(port), handle, flag, [&](std::uint16_t) { bound = true; });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(bound);
    EXPECT_NE(err.find("[quibex-osc] failed to bind 127.0.0.1:" + std::to_string(port) + ": "), std::string::npos);
}

TEST_F(OscListener, CapabilitiesNameTheOpenProject) {
    const auto caps = osc::osc_capabilities(handle, "0.0.0.0:9000");
    const auto* active = caps.find("active_project");
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(active->find("name")->as_string(), "Show");
    EXPECT_EQ(active->find("ref")->as_string(), "PRJ:001");
    EXPECT_EQ(caps.find("bind")->as_string(), "0.0.0.0:9000");
}

}  // namespace

namespace {

// A listener thread that ends by an exception is started again after a pause, on the port it
// had, with a line saying so (the first pause is a second): datagrams act again.
TEST_F(OscListener, AListenerThatFailsIsStartedAgainOnItsPort) {
    stop_listener();
    ::testing::internal::CaptureStderr();
    start_listener(true);
    const auto acted = [&](const std::string& ref) {
        std::size_t n = 0;
        for (const auto& a : reference_audits()) n += a.second == ref;
        return n;
    };
    velko_quibex::remote::arm_test_fault("quibex-osc");
    const auto failed_at = std::chrono::steady_clock::now();
    send(message("/quibex/id/1"));  // the thread fails on this one
    // Sent again and again: what comes while the listener is down is lost.
    while (acted("ID:003") == 0 && std::chrono::steady_clock::now() - failed_at < std::chrono::seconds(30)) {
        send(message("/quibex/id/3"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto back_after = std::chrono::steady_clock::now() - failed_at;
    stop_listener();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_GT(acted("ID:003"), 0u);
    EXPECT_EQ(acted("ID:001"), 0u);
    std::printf("datagrams act again %lld ms after the failure\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(back_after).count()));
    EXPECT_EQ(binds.load(), 2);
    EXPECT_EQ(bound_port.load(), port);
    EXPECT_NE(err.find("[quibex] PANIC: panicked in thread 'quibex-osc':\nfault injected for a test\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("[quibex] quibex-osc failed; starting it again in 1 s\n"), std::string::npos) << err;
}

}  // namespace
