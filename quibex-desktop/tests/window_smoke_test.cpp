// The real window under a private Xvfb display: it opens with its title, Ctrl+Q brings up the
// close confirmation over the page, and an interrupt closes the window and ends the program.
// The window is a process of its own: the program maps neither the toolkit nor the web view,
// the window's command line carries no launch token, and a window that is killed is opened
// again while the program plays on. A screenshot of the confirmation is left as an artifact
// (window_smoke.png in the test's working folder).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "http_test_client.hpp"
#include "program_runner.hpp"
// Last: X11 defines macros (None, Bool, Status) that other headers use as names.
#include "x_display.hpp"
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using xdisplay::TITLE;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class WindowSmoke : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quibex_window_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        x_ = std::make_unique<xdisplay::Xvfb>(dir_);
        ASSERT_TRUE(x_->ok()) << "Xvfb did not start";
    }
    void TearDown() override {
        if (program_) ::testing::Test::RecordProperty("program_stderr", program_->err());
        program_.reset();
        x_.reset();
        fs::remove_all(dir_);
    }

    // Starts the program on the display and waits for its window and its page.
    void open() {
        program_ = std::make_unique<programtest::Program>(
            dir_, std::vector<std::string>{"QUIBEX_HEADLESS=0", "DISPLAY=" + x_->name(), "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                           "XDG_RUNTIME_DIR=" + dir_.string()});
        win_ = xdisplay::wait_for_window(x_->display(), TITLE, 60s);
        ASSERT_TRUE(win_) << "no window titled as expected\n" << program_->err();
        page_ = xdisplay::wait_for_page(x_->root(), 120s);
        ASSERT_GT(page_, 0) << "the page did not draw\n" << program_->err();
    }

    // An interrupt closes the window and ends the program; its window process goes with it.
    void interrupt_and_end() {
        program_->signal(SIGINT);
        EXPECT_EQ(program_->wait_exit(60s), 0) << program_->err();
        EXPECT_FALSE(xdisplay::find_window(x_->display(), TITLE));
        // The address with the launch token goes to the window over its socket: it is never
        // printed.
        const std::string err = program_->err();
        EXPECT_EQ(err.find("[quibex] UI:"), std::string::npos) << err;
        EXPECT_EQ(err.find("/#"), std::string::npos) << err;
    }

    // Asks to quit the given way and checks that the confirmation's backdrop darkens the page
    // while the window stays.
    void expect_close_asks(void (*request)(Display*, Window), const fs::path& screenshot) {
        request(x_->display(), *win_);
        XFlush(x_->display());
        // One request is enough whenever it comes: one made before the page listens on its
        // event stream waits for the page.
        double after = page_;
        for (int i = 0; i < 600 && after > page_ * 0.7; ++i) {
            std::this_thread::sleep_for(100ms);
            after = xdisplay::page_brightness(x_->root());
        }
        if (!screenshot.empty()) xdisplay::page_brightness(x_->root(), screenshot);
        EXPECT_LT(after, page_ * 0.7) << "the confirmation's backdrop did not darken the page (" << page_ << " -> "
                                      << after << ")";
        // The request only asked: the window is still there, and the page is darkened, not gone.
        EXPECT_TRUE(xdisplay::find_window(x_->display(), TITLE)) << "the window closed without a confirmation";
        EXPECT_GT(after, 1.0);
    }

    fs::path dir_;
    std::unique_ptr<xdisplay::Xvfb> x_;
    std::unique_ptr<programtest::Program> program_;
    std::optional<Window> win_;
    double page_ = -1;
};

void press_ctrl_q(Display* d, Window w) {
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L), q = XKeysymToKeycode(d, XK_q);
    XTestFakeKeyEvent(d, ctrl, True, 0);
    XTestFakeKeyEvent(d, q, True, 0);
    XTestFakeKeyEvent(d, q, False, 0);
    XTestFakeKeyEvent(d, ctrl, False, 0);
}

// What a window manager sends when the user clicks the window's close button.
void send_delete_window(Display* d, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
}

TEST_F(WindowSmoke, CtrlQAsksAndInterruptCloses) {
    ASSERT_NO_FATAL_FAILURE(open());
    // The window's top rows are the page's own menu bar (dark): the window draws no menu bar of
    // its own above it (a GTK menu bar is drawn light).
    const double top = xdisplay::page_brightness(x_->root(), {}, 2, 22);
    EXPECT_LT(top, 100.0) << "a light band at the window's top: a second menu bar (" << top << ")";
    expect_close_asks(press_ctrl_q, fs::current_path() / "window_smoke.png");
    interrupt_and_end();
}

TEST_F(WindowSmoke, CloseButtonAsksInsteadOfClosing) {
    ASSERT_NO_FATAL_FAILURE(open());
    expect_close_asks(send_delete_window, {});
    interrupt_and_end();
}

// The window is a process of its own: the program never maps the toolkit or the web view (a
// real-time sound server would lock whatever they touch), and the page's address with its
// token reaches the window over its socket, not on its command line. Killed, the window is
// opened again on the page, the program playing on meanwhile; and its close button still asks.
TEST_F(WindowSmoke, AKilledWindowIsOpenedAgainAndTheProgramPlaysOn) {
    ASSERT_NO_FATAL_FAILURE(open());
    const pid_t prog = program_->pid();
    for (const auto& line : {std::string("libwebkit2gtk"), std::string("libjavascriptcoregtk"), std::string("libgtk-3"),
                             std::string("libgdk-3")})
        EXPECT_EQ(read_file("/proc/" + std::to_string(prog) + "/maps").find(line), std::string::npos) << line;
    auto windows = xdisplay::children_named(prog, "quibex-window");
    ASSERT_EQ(windows.size(), 1u);
    const pid_t first = windows[0];
    std::string cmdline = read_file("/proc/" + std::to_string(first) + "/cmdline");
    EXPECT_EQ(cmdline.find('#'), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("http"), std::string::npos) << cmdline;
    EXPECT_NE(read_file("/proc/" + std::to_string(first) + "/maps").find("libwebkit2gtk"), std::string::npos);

    const int web = program_->listening_port("[quibex-web-api] listening on http://", 30s);
    ASSERT_GT(web, 0);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    auto api = testhttp::exchange(static_cast<std::uint16_t>(web), "POST", "/api/v1/trigger/ID:001", {}, {}, 5s);
    ASSERT_TRUE(api) << "the API answers while the window is away";
    // Back from a process of its own, on the page.
    pid_t second = -1;
    for (int i = 0; i < 1200; ++i) {
        std::this_thread::sleep_for(50ms);
        windows = xdisplay::children_named(prog, "quibex-window");
        second = windows.size() == 1 ? windows[0] : -1;
        win_ = xdisplay::find_window(x_->display(), TITLE);
        if (second > 0 && second != first && win_ && xdisplay::window_process(x_->display(), *win_) == second) break;
    }
    ASSERT_TRUE(second > 0 && second != first && win_) << "the window was not opened again\n" << program_->err();
    ASSERT_EQ(xdisplay::window_process(x_->display(), *win_), second);
    EXPECT_EQ(program_->wait_exit(0s), -1) << "the program ended with its window\n" << program_->err();
    page_ = xdisplay::wait_for_page(x_->root(), 120s);
    ASSERT_GT(page_, 0) << "the page did not draw again\n" << program_->err();
    EXPECT_TRUE(program_->wait_for_stderr("[quibex] the window ended (ended by signal SIGKILL); it is opened again", 1s))
        << program_->err();
    expect_close_asks(send_delete_window, {});
    interrupt_and_end();
    EXPECT_NE(kill(second, 0), 0) << "the window process outlived the program";
}

// Whether the process catches SIGSEGV (its /proc status's SigCgt mask).
bool catches_sigsegv(pid_t pid) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("SigCgt:");
    if (at == std::string::npos) return false;
    const unsigned long long mask = std::stoull(status.substr(at + 7), nullptr, 16);
    return (mask >> (SIGSEGV - 1)) & 1;
}

bool gone(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
}

// Ends a web process with SIGSEGV, as a fault in a graphics driver would. Its script engine
// catches SIGSEGV for faults of its own; one sent from outside is not one of those, and the
// handler then gives the signal back to the default action for the next one: sent again, it
// ends the process.
bool crash(pid_t pid) {
    for (int tries = 0; tries < 3 && !gone(pid); ++tries) {
        if (::kill(pid, SIGSEGV) != 0) break;
        for (int i = 0; i < 400 && !gone(pid) && catches_sigsegv(pid); ++i) std::this_thread::sleep_for(25ms);
        for (int i = 0; i < 400 && !gone(pid) && tries > 0; ++i) std::this_thread::sleep_for(25ms);
    }
    return gone(pid);
}

// The page's web process dies (a crash in the software renderer, as on a virtual display): the
// window makes its view anew on the page, from a new web process, and says so; twice in a row,
// the second soon after the first. The new page draws and takes part: a close request darkens
// it with its confirmation. The window on this virtual display draws without accelerated
// compositing (software rendering is all there is).
TEST_F(WindowSmoke, AWebProcessThatCrashesIsReplacedAndThePageDrawsAgain) {
    ASSERT_NO_FATAL_FAILURE(open());
    const pid_t prog = program_->pid();
    const auto windows = xdisplay::children_named(prog, "quibex-window");
    ASSERT_EQ(windows.size(), 1u);
    const pid_t window = windows[0];
    EXPECT_TRUE(program_->wait_for_stderr("[quibex] window: only software rendering here", 1s)) << program_->err();
    auto web_process = [&] {
        const auto web = xdisplay::children_named(window, "WebKitWebProcess");
        return web.size() == 1 ? web[0] : -1;
    };
    pid_t web = -1;
    for (int i = 0; i < 1200 && web < 0; ++i, std::this_thread::sleep_for(50ms)) web = web_process();
    ASSERT_GT(web, 0) << "no web process under the window";
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(crash(web)) << "the web process lives on";
        pid_t next = -1;
        for (int i = 0; i < 1200; ++i, std::this_thread::sleep_for(50ms)) {
            next = web_process();
            if (next > 0 && next != web) break;
        }
        ASSERT_TRUE(next > 0 && next != web) << "no new web process\n" << program_->err();
        web = next;
        std::size_t said = 0;
        for (std::size_t at = 0;
             (at = program_->err().find("[quibex] window: the page's process ended (it crashed); the page is loaded again",
                                        at)) != std::string::npos;
             ++at)
            ++said;
        EXPECT_EQ(said, static_cast<std::size_t>(round)) << program_->err();
        ASSERT_EQ(xdisplay::children_named(prog, "quibex-window"), std::vector<pid_t>{window})
            << "the window process itself was replaced";
        page_ = xdisplay::wait_for_page(x_->root(), 120s);
        ASSERT_GT(page_, 0) << "the page did not draw again\n" << program_->err();
        expect_close_asks(send_delete_window, {});
        if (HasFailure()) break;
        // The confirmation is left open: the next page gets the program's state as it is.
    }
    interrupt_and_end();
}

}  // namespace
