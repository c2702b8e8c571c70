// The window (GTK and its web view) lives in a module of its own beside the program, loaded
// only when there is a display to show it on. Those libraries are large, and a process whose
// memory is locked (a client of a real-time JACK server locks all of it) would otherwise hold
// every page of them resident while it runs without a window.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>

#include "velko_quibex/app/platform.hpp"
#include "velko_quibex/app/startup.hpp"

namespace velko_quibex::app {

namespace {
constexpr const char* kWindowModule = "quibex-window.so";
}  // namespace

std::unique_ptr<Platform> make_gtk_platform(std::function<void()> on_close_request,
                                            std::function<void(const std::string&)> on_menu) {
    const auto exe = executable_path();
    const std::filesystem::path module =
        (exe && exe->has_parent_path() ? exe->parent_path() : std::filesystem::path(".")) / kWindowModule;
    // Never closed: the window's libraries stay for the life of the process.
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "[quibex] the window cannot be shown: %s\n", ::dlerror());
        return nullptr;
    }
    using Make = Platform* (*)(std::function<void()>*, std::function<void(const std::string&)>*);
    auto make = reinterpret_cast<Make>(::dlsym(handle, "quibex_window_platform"));
    if (!make) {
        std::fprintf(stderr, "[quibex] the window cannot be shown: %s is not the program's window module\n",
                     module.c_str());
        return nullptr;
    }
    return std::unique_ptr<Platform>(make(&on_close_request, &on_menu));
}

}  // namespace velko_quibex::app
