// The LTC reader: serial lines through a pseudo-terminal, and an LTC signal through an audio
// input stream of the show's host.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "remote_fixture.hpp"
#include "velko_quibex/ltc_control.hpp"

#ifdef QUIBEX_HAVE_LTC_ENCODER
#include "ltc_signal.hpp"
#endif

namespace {

using namespace remotetest;
namespace ltc = velko_quibex::ltc_control;
namespace ab = quibex_core::audio_backend;

// Standard error into a scratch file that the test reads while the reader runs, so that it
// waits for the line it expects rather than for a set time.
class StderrTap {
public:
    StderrTap() {
        char name[] = "/tmp/quibex-ltc-stderr-XXXXXX";
        fd_ = ::mkstemp(name);
        path_ = name;
        std::cerr.flush();
        std::fflush(stderr);
        saved_ = ::dup(2);
        ::dup2(fd_, 2);
    }
    ~StderrTap() {
        release();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    StderrTap(const StderrTap&) = delete;
    StderrTap& operator=(const StderrTap&) = delete;
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // Waits (up to 30 s) until `part` has been written `times` times.
    bool wait_for(const std::string& part, std::size_t times = 1) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const std::string t = text();
            std::size_t n = 0;
            for (auto at = t.find(part); at != std::string::npos; at = t.find(part, at + part.size())) ++n;
            if (n >= times) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Standard error is the test's own again.
    void release() {
        if (saved_ < 0) return;
        std::cerr.flush();
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }

private:
    int fd_ = -1;
    int saved_ = -1;
    std::string path_;
};

class LtcReader : public RemoteShow {
protected:
    void TearDown() override {
        if (running) running->store(false);
        if (thread.joinable()) thread.join();
        if (master >= 0) close(master);
    }

    void start_reader() {
        running = std::make_shared<std::atomic<bool>>(true);
        thread = std::thread(ltc::run_ltc_thread, handle, running);
    }

    // A pseudo-terminal: the reader opens its device side, the test writes to the other.
    std::string open_pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        EXPECT_EQ(grantpt(master), 0);
        EXPECT_EQ(unlockpt(master), 0);
        return ptsname(master);
    }

    void write_line(const std::string& line) const {
        ASSERT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    void configure(qs::LtcInputMode mode, std::optional<std::string> device) {
        auto g = handle.lock();
        g->timecode_source = ltc::kSourceLtc;
        g->ltc_input_mode = mode;
        g->selected_ltc_device_name = std::move(device);
    }

    struct Figures {
        std::optional<std::uint64_t> external;
        bool locked = false;
        float fps = 0;
        float level = 0;
    };
    Figures figures() {
        auto g = handle.lock();
        return {g->external_timecode_hundredths, g->ltc_locked, g->ltc_detected_fps, g->ltc_input_level};
    }

    std::shared_ptr<std::atomic<bool>> running;
    std::thread thread;
    int master = -1;
};

TEST_F(LtcReader, SerialLockAndFreeLines) {
    start_show(three_clips());
    const std::string pty = open_pty();
    configure(qs::LtcInputMode::Serial, pty);
    StderrTap tap;
    start_reader();
    ASSERT_TRUE(tap.wait_for("[quibex-ltc] Serial capture on " + pty + "\n")) << tap.text();  // the reader opens the port

    // 01:00:00:00 at 25 fps is frame 90000: one hour.
    write_line("[LOCK] 01:00:00:00 x 25fps\r\n");
    ASSERT_TRUE(eventually([&] { return figures().external == std::optional<std::uint64_t>(360000); }));
    EXPECT_TRUE(figures().locked);
    EXPECT_EQ(figures().fps, 25.0f);

    // Split across writes, ";" before the frames and a bare rate: 108000 at 30 (still one hour).
    write_line("[LOCK] 01:00:00;");
    write_line("15 x 30\n");
    ASSERT_TRUE(eventually([&] { return figures().fps == 30.0f; }));
    EXPECT_EQ(figures().external, std::optional<std::uint64_t>(360050));

    write_line("[LOCK] 02:00:00:00 25fps\n");  // three pieces: ignored
    write_line("[FREE] 02:00:00:00\n");
    ASSERT_TRUE(eventually([&] { return !figures().locked; }));
    // The show is told the external time is gone (it free-runs from the loss instant).
    EXPECT_TRUE(handle.lock()->ltc_signal_lost_at.has_value());
    EXPECT_EQ(figures().external, std::optional<std::uint64_t>(360050));  // the three-piece line published nothing

    // Clearing the device ends the capture (at the reader's next look, within a second).
    handle.lock()->selected_ltc_device_name.reset();
    EXPECT_TRUE(tap.wait_for("[quibex-ltc] Serial capture stopping\n")) << tap.text();
    running->store(false);
    thread.join();
    tap.release();
    const std::string err = tap.text();
    EXPECT_NE(err.find("[quibex-ltc] Starting LTC Serial on " + pty + "\n[quibex-ltc] Serial capture on " + pty),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[quibex-ltc] Serial capture stopping\n"), std::string::npos);
    EXPECT_NE(err.find("[quibex-ltc] Thread shutting down"), std::string::npos);
}

TEST_F(LtcReader, SerialOpenFailureIsRetried) {
    start_show(three_clips());
    configure(qs::LtcInputMode::Serial, std::string("/nonexistent/tty"));
    StderrTap tap;
    start_reader();
    EXPECT_TRUE(tap.wait_for("[quibex-ltc] Serial open failed on /nonexistent/tty", 2)) << tap.text();
    running->store(false);
    thread.join();
    tap.release();
    const std::string err = tap.text();
    EXPECT_NE(err.find("[quibex-ltc] Serial open failed on /nonexistent/tty: No such file or directory\n[quibex-ltc] "
                       "Serial open failed on /nonexistent/tty"),
              std::string::npos)
        << err;
    EXPECT_EQ(figures().external, std::nullopt);
}

#ifdef QUIBEX_HAVE_LTC_ENCODER
TEST_F(LtcReader, AudioInputDecodesLtcOnOneChannelOfTwo) {
    ab::NullDeviceScript input;
    input.name = "LTC In";
    input.output = false;
    input.input = true;
    input.default_config = {2, 48000, ab::SampleFormat::F32};
    host->set_devices({main_device(), input}, 0);
    start_show(three_clips());
    configure(qs::LtcInputMode::Audio, std::string("LTC In"));
    start_reader();

    std::shared_ptr<ab::NullStreamRecord> record;
    ASSERT_TRUE(eventually([&] {
        for (const auto& s : host->streams())
            if (!s->output && s->playing) record = s;
        return record != nullptr;
    }));
    EXPECT_EQ(record->device_name, "LTC In");

    ltc_test::Encoder enc(48000, 25);
    enc.set({10, 0, 0, 0});
    ltc_test::Signal sig;
    enc.encode(sig, 75);  // three seconds
    // Left channel carries the code at half scale, right is silent: the mono average is 1/4.
    std::vector<float> stereo;
    for (float x : sig.samples) {
        stereo.push_back(0.5f * x);
        stereo.push_back(0.0f);
    }
    const std::size_t chunk = 2 * 960;  // 20 ms
    for (std::size_t at = 0; at < stereo.size(); at += chunk) {
        const std::size_t n = std::min(chunk, stereo.size() - at);
        ab::StreamBuffer b{ab::SampleFormat::F32, stereo.data() + at, n, 2};
        record->data(b);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(eventually([&] { return figures().locked; }));
    const Figures f = figures();
    ASSERT_TRUE(f.external.has_value());
    // Ten hours, plus at most the three seconds played.
    EXPECT_GE(*f.external, 3600000u);
    EXPECT_LE(*f.external, 3600000u + 400u);
    EXPECT_NEAR(f.fps, 25.0f, 0.5f);
    EXPECT_GT(f.level, 0.1f);
    EXPECT_LE(f.level, 1.0f);
}
#endif

}  // namespace
