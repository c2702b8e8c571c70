#pragma once

// A private Xvfb display for tests of the window, and what they look for on it: windows by
// their title, the brightness of a band of the screen, the window's own processes.

#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <gdk/gdk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace xdisplay {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const char* const TITLE = "Velko Quibex \u2014 Sound Cart Player for Live Broadcast and Stage";

// `fd3`: a descriptor the child gets as its descriptor 3 (-1: none).
inline pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& err,
                   const fs::path& cwd, int fd3 = -1) {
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
    if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

inline std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

inline bool installed() { return ::access("/usr/bin/Xvfb", X_OK) == 0; }

// Xvfb on a display number no other server holds, 1280 x 800, stopped with the object.
class Xvfb {
public:
    explicit Xvfb(const fs::path& dir) {
        // Xvfb takes a display number no other server holds and says which on descriptor 3,
        // once it accepts connections: another suite's server started meanwhile is never
        // taken for ours.
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                     {"PATH=/usr/bin:/bin"}, dir / "xvfb.txt", dir, ready[1]);
        close(ready[1]);
        std::string number;
        for (;;) {
            pollfd p{ready[0], POLLIN, 0};
            if (poll(&p, 1, 60'000) <= 0) break;
            char c = 0;
            if (read(ready[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        close(ready[0]);
        if (number.empty()) return;
        name_ = ":" + number;
        // A window the test looks at may be gone by the time it is asked about (a window
        // process killed under it): Xlib's own handler would end the test process for that.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        for (int i = 0; i < 200 && !display_; ++i) {
            display_ = XOpenDisplay(name_.c_str());
            if (!display_) std::this_thread::sleep_for(50ms);
        }
    }
    ~Xvfb() {
        stop();
        if (hold_ >= 0) close(hold_);
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return display_ != nullptr; }
    const std::string& name() const { return name_; }  // ":N", for DISPLAY
    Display* display() const { return display_; }
    // The root window as GDK sees it, for screenshots (opened on first use).
    GdkWindow* root() {
        if (!gdk_) gdk_ = gdk_display_open(name_.c_str());
        return gdk_ ? gdk_screen_get_root_window(gdk_display_get_default_screen(gdk_)) : nullptr;
    }
    // Ends the server; the test's own connections are closed first (a connection whose server
    // has gone ends the process at its next request). The display number stays held until the
    // object goes: another suite's Xvfb picks the lowest free number, and a window told to use
    // this display after it stopped would otherwise open on that one.
    void stop() {
        if (gdk_) gdk_display_close(gdk_);
        gdk_ = nullptr;
        if (display_) XCloseDisplay(display_);
        display_ = nullptr;
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        hold_number();
    }

private:
    // The server's abstract socket name, bound but never listening: a server started for this
    // number cannot listen there and moves on, and a client's connect is refused at once.
    void hold_number() {
        if (name_.empty() || hold_ >= 0) return;
        hold_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (hold_ < 0) return;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = "/tmp/.X11-unix/X" + name_.substr(1);
        std::copy(path.begin(), path.end(), a.sun_path + 1);  // sun_path[0] == 0: abstract
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
        if (bind(hold_, reinterpret_cast<const sockaddr*>(&a), len) != 0) {
            close(hold_);
            hold_ = -1;
        }
    }

    pid_t pid_ = -1;
    int hold_ = -1;
    std::string name_;
    Display* display_ = nullptr;
    GdkDisplay* gdk_ = nullptr;
};

inline std::string window_name(Display* d, Window w) {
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

// The process that made a window, as its toolkit says (_NET_WM_PID); -1 when it does not say.
inline pid_t window_process(Display* d, Window w) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    pid_t pid = -1;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format, &n,
                           &after, &data) == Success &&
        data) {
        if (n == 1 && format == 32) pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return pid;
}

// A top-level window with this title, if one is mapped.
inline std::optional<Window> find_window(Display* d, const std::string& title) {
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < n && !found; ++i) {
        if (window_name(d, children[i]) != title) continue;
        XWindowAttributes a{};
        if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable) found = children[i];
    }
    if (children) XFree(children);
    return found;
}

inline std::optional<Window> wait_for_window(Display* d, const std::string& title, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto w = find_window(d, title)) return w;
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
}

// What the user types into a window: it is given the keyboard focus, then each key is pressed
// and let go in turn (XTest), with Control and Shift held where asked or where the keymap puts
// the key's symbol on its shifted level. The keys are those of the toolkit: XK_Return,
// XK_Escape and so on; printable ASCII characters are their own key symbols.
struct Key {
    KeySym sym;
    bool ctrl = false;
    bool shift = false;
};

inline void press_keys(Display* d, Window w, const std::vector<Key>& keys) {
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L), shift = XKeysymToKeycode(d, XK_Shift_L);
    for (const Key& k : keys) {
        const KeyCode code = XKeysymToKeycode(d, k.sym);
        const bool shifted = k.shift || (XkbKeycodeToKeysym(d, code, 0, 0) != k.sym && XkbKeycodeToKeysym(d, code, 0, 1) == k.sym);
        if (k.ctrl) XTestFakeKeyEvent(d, ctrl, True, 0);
        if (shifted) XTestFakeKeyEvent(d, shift, True, 0);
        XTestFakeKeyEvent(d, code, True, 0);
        XTestFakeKeyEvent(d, code, False, 0);
        if (shifted) XTestFakeKeyEvent(d, shift, False, 0);
        if (k.ctrl) XTestFakeKeyEvent(d, ctrl, False, 0);
    }
    XFlush(d);
}

// The keys that type `text` (printable ASCII).
inline std::vector<Key> typed(const std::string& text) {
    std::vector<Key> keys;
    for (unsigned char c : text) keys.push_back({static_cast<KeySym>(c)});
    return keys;
}

// Mean brightness of a band of the page (below the menu bar), 0..255; by default rows 120 to
// 200.
inline double page_brightness(GdkWindow* root, const fs::path& save_as = {}, int top = 120, int bottom = 200) {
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

// Waits until the page has drawn and stopped changing; its brightness then, or -1 when that did
// not come within the limit. By default an empty grid (the page's dark background, #111113);
// slots that hold clips are drawn lighter (`lo` and `hi` say how light).
inline double wait_for_page(GdkWindow* root, std::chrono::seconds limit, double lo = 12, double hi = 25) {
    const auto end = std::chrono::steady_clock::now() + limit;
    double before = -1;
    for (int stable = 0; stable < 4;) {
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(250ms);
        const double now = page_brightness(root);
        stable = (now > lo && now < hi && std::abs(now - before) < 0.5) ? stable + 1 : 0;
        before = now;
    }
    return before;
}

// The screen's pixels, to see when it changes.
inline std::string screen_pixels(GdkWindow* root) {
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, 1280, 800);
    if (!pb) return {};
    std::string out(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(pb)), gdk_pixbuf_get_byte_length(pb));
    g_object_unref(pb);
    return out;
}

// Waits until the screen is other than `unlike` and has stayed the same for a second: the
// toolkit has then laid out and drawn what it was asked to show (with the cursor's blinking
// off). The still screen, or none when that did not come within the limit.
inline std::optional<std::string> wait_for_still_screen(GdkWindow* root, std::chrono::seconds limit,
                                                        const std::string& unlike = {}) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string before;
    for (int still = 0; still < 4;) {
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(250ms);
        std::string now = screen_pixels(root);
        still = (!now.empty() && now != unlike && now == before) ? still + 1 : 0;
        before = std::move(now);
    }
    return before;
}

// The processes whose parent is `parent` and whose command name is `name`.
inline std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // "<pid> (<comm>) <state> <ppid> ..."; the name may hold spaces and parentheses.
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = stat.substr(open + 1, close - open - 1);
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == parent && comm == name.substr(0, 15) && state != 'Z') out.push_back(std::stoi(pid));
    }
    return out;
}

}  // namespace xdisplay
