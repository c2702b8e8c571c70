// The real window under a private Xvfb display: it opens with its title, Ctrl+Q brings up the
// close confirmation over the page, and an interrupt closes the window and ends the program.
// A screenshot of the confirmation is left as an artifact (window_smoke.png in the test's
// working folder).
#include <gtest/gtest.h>
// X11 defines macros (None, Bool, Status) that must come after the test framework.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <gdk/gdk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* const TITLE = "Velko Quibex \u2014 Sound Cart Player for Live Broadcast and Stage";

// `fd3`: a descriptor the child gets as its descriptor 3 (-1: none).
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& err, const fs::path& cwd,
            int fd3 = -1) {
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
    pid_t pid = -1;
    posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

std::string window_name(Display* d, Window w) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
        out.assign(reinterpret_cast<char*>(data), n);
        XFree(data);
    }
    return out;
}

std::optional<Window> find_window(Display* d, const std::string& title) {
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < n && !found; ++i)
        if (window_name(d, children[i]) == title) found = children[i];
    if (children) XFree(children);
    return found;
}

// Mean brightness of a band of the page (below the menu bar), 0..255; by default rows 120 to
// 200.
double page_brightness(GdkWindow* root, const fs::path& save_as = {}, int top = 120, int bottom = 200) {
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, 1280, 800);
    if (!pb) return -1;
    if (!save_as.empty()) gdk_pixbuf_save(pb, save_as.c_str(), "png", nullptr, nullptr);
    const int stride = gdk_pixbuf_get_rowstride(pb), ch = gdk_pixbuf_get_n_channels(pb);
    const guchar* px = gdk_pixbuf_get_pixels(pb);
    double sum = 0;
    int count = 0;
    for (int y = top; y < bottom; y += 4)
        for (int x = 20; x < 300; x += 4) {
            const guchar* p = px + y * stride + x * ch;
            sum += (p[0] + p[1] + p[2]) / 3.0;
            ++count;
        }
    g_object_unref(pb);
    return sum / count;
}

// Opens the window, asks to close it the given way, checks the confirmation's backdrop and
// ends the program with an interrupt.
void run_close_request(const char* how, void (*request)(Display*, Window), const fs::path& screenshot) {
    const fs::path dir = fs::temp_directory_path() / ("quibex_window_" + std::to_string(getpid()) + "_" + how);
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Xvfb takes a display number no other server holds and says which on descriptor 3, once
    // it accepts connections: another suite's server started meanwhile is never taken for ours.
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t xvfb = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                             {"PATH=/usr/bin:/bin"}, dir / "xvfb.txt", dir, ready[1]);
    close(ready[1]);
    ASSERT_GT(xvfb, 0);
    std::string number;
    for (;;) {
        pollfd p{ready[0], POLLIN, 0};
        if (poll(&p, 1, 60'000) <= 0) break;
        char c = 0;
        if (read(ready[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    close(ready[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb named no display";
    const std::string display = ":" + number;
    Display* d = nullptr;
    for (int i = 0; i < 200 && !d; ++i) {
        std::this_thread::sleep_for(50ms);
        d = XOpenDisplay(display.c_str());
    }
    ASSERT_NE(d, nullptr) << "Xvfb did not start";

    const pid_t prog = spawn({QUIBEX_BIN}, {"HOME=" + dir.string(), "DISPLAY=" + display, "PATH=/usr/bin:/bin",
                                            "ASAN_OPTIONS=detect_leaks=0", "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                            "XDG_RUNTIME_DIR=" + dir.string(), "QUIBEX_TEST_EPHEMERAL_PORTS=1"},
                             dir / "stderr.txt", dir);
    ASSERT_GT(prog, 0);
    std::optional<Window> win;
    for (int i = 0; i < 1200 && !win; ++i) {
        std::this_thread::sleep_for(50ms);
        win = find_window(d, TITLE);
    }
    ASSERT_TRUE(win) << "no window titled as expected";

    GdkDisplay* gd = gdk_display_open(display.c_str());
    ASSERT_NE(gd, nullptr);
    GdkWindow* groot = gdk_screen_get_root_window(gdk_display_get_default_screen(gd));
    // Wait until the page has drawn (its dark background, #111113) and stopped changing: a page
    // still loading its header and grid grows brighter, which would hide the backdrop's darkening.
    double before = -1;
    for (int i = 0, stable = 0; i < 480 && stable < 4; ++i) {
        std::this_thread::sleep_for(250ms);
        const double now = page_brightness(groot);
        stable = (now > 12 && now < 25 && std::abs(now - before) < 0.5) ? stable + 1 : 0;
        before = now;
    }
    // The window's top rows are the page's own menu bar (dark): the window draws no menu bar of
    // its own above it (a GTK menu bar is drawn light).
    const double top = page_brightness(groot, {}, 2, 22);
    EXPECT_LT(top, 100.0) << "a light band at the window's top: a second menu bar (" << top << ")";
    // Then ask to quit, once: a request made before the page listens on its event stream waits
    // for the page, so one request is enough whenever it comes.
    request(d, *win);
    XFlush(d);
    double after = before;
    for (int i = 0; i < 600 && after > before * 0.7; ++i) {
        std::this_thread::sleep_for(100ms);
        after = page_brightness(groot);
    }
    if (!screenshot.empty()) page_brightness(groot, screenshot);
    EXPECT_LT(after, before * 0.7) << "the confirmation's backdrop did not darken the page (" << before << " -> " << after << ")";
    // The request only asked: the window is still there, and the page is darkened, not gone.
    EXPECT_TRUE(find_window(d, TITLE)) << how << ": the window closed without a confirmation";
    EXPECT_GT(after, 1.0) << how;

    kill(prog, SIGINT);
    const auto code = wait_exit(prog, 60s);
    EXPECT_EQ(code, std::optional<int>(0));
    if (!code) {
        kill(prog, SIGKILL);
        waitpid(prog, nullptr, 0);
    }
    gdk_display_close(gd);
    XCloseDisplay(d);
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    std::ifstream in(dir / "stderr.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    ::testing::Test::RecordProperty("program_stderr", ss.str());
    // The window loads its page itself: the address with the launch token is not printed.
    EXPECT_EQ(ss.str().find("[quibex] UI:"), std::string::npos) << ss.str();
    EXPECT_EQ(ss.str().find("/#"), std::string::npos) << ss.str();
    fs::remove_all(dir);
}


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

TEST(WindowSmoke, CtrlQAsksAndInterruptCloses) {
    run_close_request("ctrl_q", press_ctrl_q, fs::current_path() / "window_smoke.png");
}

TEST(WindowSmoke, CloseButtonAsksInsteadOfClosing) {
    run_close_request("close_button", send_delete_window, {});
}

}  // namespace
