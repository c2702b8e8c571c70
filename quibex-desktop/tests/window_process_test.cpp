// The program's side of its window process, with the real window program on a private Xvfb
// display: dialogs that wait when the window dies are answered as cancelled; a window killed
// while open is started again on its page; a window that keeps ending is given up (the show
// goes on) and one that cannot open its display is not used at all.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "velko_quibex/app/window_process.hpp"
// Last: X11 defines macros (None, Bool, Status) that other headers use as names.
#include "x_display.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velko_quibex::app::DialogChoice;
using velko_quibex::app::FilePick;
using velko_quibex::app::Platform;
using xdisplay::Key;
using xdisplay::typed;

namespace {

// Ends a platform's run() when a test leaves early, before the future that waits for it does.
struct CloseOnExit {
    Platform* platform;
    ~CloseOnExit() { platform->close(); }
};

class WindowProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quibex_winproc_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        x_ = std::make_unique<xdisplay::Xvfb>(dir_);
        ASSERT_TRUE(x_->ok()) << "Xvfb did not start";
        // The window process takes this process's environment.
        ::setenv("DISPLAY", x_->name().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        // The toolkit's recent files and settings (file pickers keep both) stay in the test's folder.
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        // A text field that blinks its cursor never looks still (wait_for_still_screen).
        fs::create_directories(dir_ / "config" / "gtk-3.0");
        std::ofstream(dir_ / "config" / "gtk-3.0" / "settings.ini")
            << "[Settings]\ngtk-cursor-blink=false\ngtk-enable-animations=false\n";
        ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        ::unsetenv("WAYLAND_DISPLAY");
    }
    void TearDown() override {
        platform_.reset();
        x_.reset();
        fs::remove_all(dir_);
    }

    std::unique_ptr<Platform> make() {
        return velko_quibex::app::make_window_process_platform(
            QUIBEX_WINDOW, [this] { ++close_requests_; }, [](const std::string&) {});
    }

    // The window process this test started; -1 when there is not exactly one.
    pid_t window_pid() {
        const auto pids = xdisplay::children_named(::getpid(), "quibex-window");
        return pids.size() == 1 ? pids[0] : -1;
    }

    fs::path dir_;
    std::unique_ptr<xdisplay::Xvfb> x_;
    std::unique_ptr<Platform> platform_;
    std::atomic<int> close_requests_{0};
};

// Three dialogs wait for the user (a question, a picker and a message); the window process is
// killed: each is answered as cancelled, at once.
TEST_F(WindowProcessTest, DialogsPendingWhenTheWindowDiesAreAnsweredAsCancelled) {
    platform_ = make();
    ASSERT_TRUE(platform_);
    EXPECT_FALSE(platform_->headless());
    EXPECT_FALSE(platform_->monitor_is_portrait()) << "the display is 1280 x 800";
    auto asked = std::async(std::launch::async, [&] { return platform_->ask("Replace", "Replace the clip?", "Replace", "Keep"); });
    FilePick pick;
    pick.title = "Import Quibex Pack";
    pick.filter_name = "Quibex Pack";
    pick.filter_patterns = {"*.qpack"};
    auto picked = std::async(std::launch::async, [&] { return platform_->pick_file(pick); });
    auto told = std::async(std::launch::async, [&] { platform_->message("Saved", "The show is saved."); });
    for (const char* title : {"Replace", "Import Quibex Pack", "Saved"})
        ASSERT_TRUE(xdisplay::wait_for_window(x_->display(), title, 60s)) << title << " is not shown";
    EXPECT_EQ(asked.wait_for(0s), std::future_status::timeout) << "answered before the user did";

    const pid_t window = window_pid();
    ASSERT_GT(window, 0);
    ASSERT_EQ(::kill(window, SIGKILL), 0);
    ASSERT_EQ(asked.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(asked.get(), DialogChoice::Cancel);
    ASSERT_EQ(picked.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(picked.get(), std::nullopt);
    ASSERT_EQ(told.wait_for(30s), std::future_status::ready);
    // Not open (run() is not running): no window to ask, so the next dialog is answered at once.
    EXPECT_EQ(platform_->ask("Again", "Again?", "Yes", "No"), DialogChoice::Cancel);
}

// The user answers each dialog with the keyboard (its window given the focus, as a window
// manager would): what was pressed comes back from the window process as the call's answer.
// A question's default button is its confirming one (Return); Escape, or the other button
// reached with Shift+Tab, cancels. An open picker takes a typed path (Ctrl+L opens its location
// field); a save picker gives its folder (the working one, where none was chosen) with the
// suggested name, or a typed path. A message returns once dismissed.
TEST_F(WindowProcessTest, DialogsAnsweredWithTheKeyboardGiveTheUsersAnswer) {
    platform_ = make();
    ASSERT_TRUE(platform_);
    fs::create_directories(dir_ / "packs");
    const fs::path pack = dir_ / "packs" / "Evening_Show.qpack";
    std::ofstream(pack) << "pack";
    const fs::path saved = dir_ / "packs" / "copy.qpack";
    auto ask = [](const char* title) {
        return [title](Platform& p) {
            return p.ask(title, "Replace the clip?", "Replace", "Keep") == DialogChoice::Confirm ? std::string("confirm")
                                                                                                : std::string("cancel");
        };
    };
    auto pick = [](FilePick::Kind kind, const char* title, const char* suggested) {
        return [=](Platform& p) {
            FilePick request;
            request.kind = kind;
            request.title = title;
            request.filter_name = "Quibex Pack";
            request.filter_patterns = {"*.qpack"};
            request.suggested_name = suggested;
            return p.pick_file(request).value_or("(cancelled)");
        };
    };
    auto then = [](std::vector<Key> a, const std::vector<Key>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Key enter{XK_Return}, ctrl_l{XK_l, true}, ctrl_a{XK_a, true};
    struct Case {
        const char* what;
        const char* title;
        std::function<std::string(Platform&)> call;
        // What the user presses, in steps: each step after the first once the dialog has drawn
        // what the one before showed (keys sent before a field is laid out are lost to it).
        std::vector<std::vector<Key>> steps;
        std::string expected;
    };
    const Case cases[] = {
        {"ask, Return", "Replace A", ask("Replace A"), {{enter}}, "confirm"},
        {"ask, Escape", "Replace B", ask("Replace B"), {{{XK_Escape}}}, "cancel"},
        {"ask, Shift+Tab to the other button, Return", "Replace C", ask("Replace C"), {{{XK_Tab, false, true}, enter}},
         "cancel"},
        {"open, a typed path", "Import Pack", pick(FilePick::Kind::Open, "Import Pack", ""),
         {{ctrl_l}, typed(pack.string()), {enter}}, pack.string()},
        {"save, a typed path", "Export Pack", pick(FilePick::Kind::Save, "Export Pack", "Evening Show.qpack"),
         {then({ctrl_a}, typed(saved.string())), {enter}}, saved.string()},
        {"save, Return on the suggested name", "Export Pack Again",
         pick(FilePick::Kind::Save, "Export Pack Again", "Evening Show.qpack"), {{enter}},
         (fs::current_path() / "Evening Show.qpack").string()},
        {"message, Return", "Saved", [](Platform& p) { p.message("Saved", "The show is saved."); return std::string("told"); },
         {{enter}}, "told"},
    };
    // A dialog left unanswered by a failed case is answered (as cancelled) by ending the window,
    // so that the call's future does not wait for ever when the test leaves.
    struct AtExit {
        std::function<void()> run;
        ~AtExit() { run(); }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto answered = std::async(std::launch::async, [&] { return c.call(*platform_); });
        const AtExit ending{[this] {  // before the future waits for its answer
            if (const pid_t window = window_pid(); HasFailure() && window > 0) ::kill(window, SIGKILL);
        }};
        const auto win = xdisplay::wait_for_window(x_->display(), c.title, 60s);
        ASSERT_TRUE(win) << c.title << " is not shown";
        EXPECT_EQ(answered.wait_for(0s), std::future_status::timeout) << "answered before the user did";
        std::string shown;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            if (c.steps.size() > 1) {
                const auto now = xdisplay::wait_for_still_screen(x_->root(), 60s, shown);
                ASSERT_TRUE(now) << "step " << i << ": the dialog did not draw what was pressed";
                shown = *now;
            }
            xdisplay::press_keys(x_->display(), *win, c.steps[i]);
        }
        ASSERT_EQ(answered.wait_for(60s), std::future_status::ready) << "no answer";
        EXPECT_EQ(answered.get(), c.expected);
        if (HasFailure()) break;  // the window is ended: the next dialog would not be shown
    }
}

// The main window is killed while it shows its page: it is started again, on the same page
// (its title), from a new process; its close button asks the program; close() ends run() and
// the window process with it, and the dialog it showed is answered as cancelled.
TEST_F(WindowProcessTest, AWindowKilledWhileOpenIsStartedAgain) {
    platform_ = make();
    ASSERT_TRUE(platform_);
    auto running = std::async(std::launch::async, [&] { platform_->run("http://127.0.0.1:9/#token", "Show Window", false); });
    const CloseOnExit closing{platform_.get()};
    ASSERT_TRUE(xdisplay::wait_for_window(x_->display(), "Show Window", 60s));
    const pid_t first = window_pid();
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // A new process, and a window of the same title made by it.
    std::optional<Window> win;
    pid_t second = -1;
    for (int i = 0; i < 1200 && !(win && second > 0 && second != first && xdisplay::window_process(x_->display(), *win) == second);
         ++i) {
        std::this_thread::sleep_for(50ms);
        win = xdisplay::find_window(x_->display(), "Show Window");
        second = window_pid();
    }
    ASSERT_TRUE(win && second > 0 && second != first) << "not started again";
    ASSERT_EQ(xdisplay::window_process(x_->display(), *win), second);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = *win;
    e.xclient.message_type = XInternAtom(x_->display(), "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(x_->display(), "WM_DELETE_WINDOW", False));
    XSendEvent(x_->display(), *win, False, NoEventMask, &e);
    XFlush(x_->display());
    for (int i = 0; i < 600 && close_requests_ == 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(close_requests_, 1);
    EXPECT_TRUE(xdisplay::find_window(x_->display(), "Show Window")) << "a close request only asks";
    // A dialog is shown by the new window; closing the window answers it.
    auto asked = std::async(std::launch::async, [&] { return platform_->ask("Still there", "?", "Yes", "No"); });
    EXPECT_TRUE(xdisplay::wait_for_window(x_->display(), "Still there", 60s));

    platform_->close();
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(asked.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(asked.get(), DialogChoice::Cancel);
    EXPECT_NE(::kill(second, 0), 0) << "the window process outlived close()";
}

// The display goes away under an open window: the window ends, each new start fails, and after
// the bounded tries the window is given up; run() then waits for close() as the show goes on.
TEST_F(WindowProcessTest, AWindowThatKeepsEndingIsGivenUp) {
    platform_ = make();
    ASSERT_TRUE(platform_);
    auto running = std::async(std::launch::async, [&] { platform_->run("http://127.0.0.1:9/#token", "Given Up", false); });
    const CloseOnExit closing{platform_.get()};
    ASSERT_TRUE(xdisplay::wait_for_window(x_->display(), "Given Up", 60s));
    x_->stop();
    // Five ends within 30 s of their starts, 0.5 + 1 + 2 + 4 s apart: no window process after that.
    const auto until = std::chrono::steady_clock::now() + 60s;
    int quiet = 0;
    while (quiet < 20 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(500ms);
        quiet = xdisplay::children_named(::getpid(), "quibex-window").empty() ? quiet + 1 : 0;
    }
    EXPECT_EQ(quiet, 20) << "window processes still being started";
    EXPECT_EQ(running.wait_for(0s), std::future_status::timeout) << "run() ended without close()";
    platform_->close();
    EXPECT_EQ(running.wait_for(30s), std::future_status::ready);
}

// No display can be opened: no window platform (the program then runs headless).
TEST_F(WindowProcessTest, AWindowThatCannotOpenItsDisplayIsNotUsed) {
    x_->stop();
    EXPECT_FALSE(make());
    ::setenv("DISPLAY", ":1", 1);
    EXPECT_FALSE(velko_quibex::app::make_window_process_platform(dir_ / "no-such-window", {}, {}));
}

}  // namespace
