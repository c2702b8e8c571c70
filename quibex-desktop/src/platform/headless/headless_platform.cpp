// Headless: no window; the UI is opened in any browser at the printed address; dialogs are
// standard-error lines and never wait.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "velko_quibex/app/platform.hpp"

namespace velko_quibex::app {

// Decides from the environment whether to go without a window, and supplies the Platform used
// then. run() blocks its caller until close() is called, from another thread or beforehand; the
// two share one flag under a mutex.
bool want_headless() {
    const char* h = std::getenv("QUIBEX_HEADLESS");
    // Exactly "1" forces headless; "0" or "true" falls through to the display check, so neither
    // turns it off.
    if (h && std::strcmp(h, "1") == 0) return true;
    const char* d = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    // An empty variable counts as unset: DISPLAY="" alone gives true, DISPLAY=":0" gives false.
    return !(d && *d) && !(w && *w);
}

namespace {

class HeadlessPlatform final : public Platform {
public:
    bool headless() const override { return true; }
    bool monitor_is_portrait() override { return false; }
    void message(const std::string& title, const std::string& text) override {
        std::fprintf(stderr, "[quibex] %s: %s\n", title.c_str(), text.c_str());
        std::fflush(stderr);
    }
    DialogChoice ask(const std::string& title, const std::string& text, const std::string&,
                     const std::string& cancel) override {
        std::fprintf(stderr, "[quibex] %s: %s (answered: %s)\n", title.c_str(), text.c_str(), cancel.c_str());
        std::fflush(stderr);
        return DialogChoice::Cancel;
    }
    std::optional<std::string> pick_file(const FilePick& request) override {
        std::fprintf(stderr, "[quibex] %s: no file picker without a window; pass the path to the command\n",
                     request.title.c_str());
        std::fflush(stderr);
        return std::nullopt;
    }
    void run(const std::string& url, const std::string&, bool) override {
        std::fprintf(stderr, "[quibex] UI: %s\n", url.c_str());
        std::fflush(stderr);
        std::unique_lock l(m_);
        // The predicate sends spurious wakeups back to waiting and returns at once if close() came
        // first; closed_ is never reset.
        cv_.wait(l, [&] { return closed_; });
    }
    void present() override {}
    void close() override {
        {
            // Setting the flag under the lock keeps it from landing between run()'s check and its
            // sleep, which would lose the wakeup.
            std::lock_guard l(m_);
            closed_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool closed_ = false;
};

}  // namespace

std::unique_ptr<Platform> make_headless_platform() { return std::make_unique<HeadlessPlatform>(); }

}  // namespace velko_quibex::app
