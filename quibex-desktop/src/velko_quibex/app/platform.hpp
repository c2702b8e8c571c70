#pragma once

// The window system as the shell sees it: a window with a web view when a display exists (a
// process of its own, window_process.hpp), or nothing at all (headless), where dialogs become
// standard-error lines.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velko_quibex::app {

enum class DialogChoice { Confirm, Cancel };

// A native file picker's request. Headless there is no picker: the command takes the path as
// an argument instead, and the picker answers none.
struct FilePick {
    enum class Kind { Open, Save, Folder } kind = Kind::Open;
    std::string title;
    std::string filter_name;                 // e.g. "Quibex Pack"
    std::vector<std::string> filter_patterns;  // e.g. {"*.qpack", "*.tovmar"}
    std::string suggested_name;              // Save only
    bool all_files = false;                  // an "All files" filter after the named one
};

class Platform {
public:
    virtual ~Platform() = default;
    virtual bool headless() const = 0;
    // The shape of the monitor the window opens on; false (landscape) when there is none.
    virtual bool monitor_is_portrait() = 0;
    // A blocking informational message with one OK button.
    virtual void message(const std::string& title, const std::string& text) = 0;
    // A blocking question with a confirming and a cancelling button.
    virtual DialogChoice ask(const std::string& title, const std::string& text, const std::string& confirm,
                             const std::string& cancel) = 0;
    // A native picker, shown by the window; any thread may call it and waits for the answer.
    // None when cancelled, when the window ends before an answer, and always headless.
    virtual std::optional<std::string> pick_file(const FilePick& request) = 0;
    // The open picker choosing several files, in the order the dialog gives them; empty when
    // cancelled. Where the platform has no such dialog, the single picker's choice.
    virtual std::vector<std::string> pick_files(const FilePick& request) {
        auto one = pick_file(request);
        return one ? std::vector<std::string>{*one} : std::vector<std::string>{};
    }
    // Opens the main window on the UI at this address (full screen, else maximised) and keeps
    // it open (a window that ends is opened again); returns when close() has been called. Any
    // thread may call the two functions below meanwhile; neither waits for the window.
    virtual void run(const std::string& url, const std::string& title, bool fullscreen) = 0;
    // Makes the main window visible (a close request brings it to the front).
    virtual void present() = 0;
    // Closes the main window, which ends run().
    virtual void close() = 0;
};

// True when there is no display, or QUIBEX_HEADLESS is "1".
bool want_headless();

std::unique_ptr<Platform> make_headless_platform();
// The window, a process started from quibex-window beside the program; none when it cannot be
// shown (no display can be opened). The callbacks run on a thread of the platform's own.
std::unique_ptr<Platform> make_window_platform(std::function<void()> on_close_request,
                                               std::function<void(const std::string& menu_id)> on_menu);

}  // namespace velko_quibex::app
