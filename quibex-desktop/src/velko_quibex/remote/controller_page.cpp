#include "velko_quibex/remote/controller_page.hpp"

#include <array>

// The page, its icon and its fonts are linked into the program from quibex-desktop/web, so the
// controller works on a network without internet access and never reads files at run time.
#ifndef QUIBEX_WEB_DIR
#error "QUIBEX_WEB_DIR names the folder of the web controller's files"
#endif

#define QUIBEX_WEB_ASSET(sym, file)                                  \
    __asm__(".section .rodata\n"                                     \
            ".balign 16\n"                                           \
            ".globl " #sym "\n" #sym ":\n"                           \
            ".incbin \"" QUIBEX_WEB_DIR "/" file "\"\n"              \
            ".globl " #sym "_end\n" #sym "_end:\n"                   \
            ".byte 0\n"                                              \
            ".previous\n");                                          \
    extern "C" const char sym[];                                     \
    extern "C" const char sym##_end[];

QUIBEX_WEB_ASSET(quibex_web_page, "index.html")
QUIBEX_WEB_ASSET(quibex_web_icon, "icon.png")
QUIBEX_WEB_ASSET(quibex_web_outfit, "fonts/Outfit-Variable.ttf")
QUIBEX_WEB_ASSET(quibex_web_mono, "fonts/RobotoMono-Variable.ttf")
QUIBEX_WEB_ASSET(quibex_web_digits, "fonts/DigitalNumbers-Regular.ttf")
QUIBEX_WEB_ASSET(quibex_web_symbols, "fonts/MaterialSymbolsRounded-VariableFont.ttf")

namespace velko_quibex::remote {

namespace {

struct Entry {
    std::string_view name;
    std::string_view mime_type;
    const char* begin;
    const char* end;
};

const std::array<Entry, 6> kAssets{{
    {"index.html", "text/html", quibex_web_page, quibex_web_page_end},
    {"icon.png", "image/png", quibex_web_icon, quibex_web_icon_end},
    {"Outfit-Variable.ttf", "font/ttf", quibex_web_outfit, quibex_web_outfit_end},
    {"RobotoMono-Variable.ttf", "font/ttf", quibex_web_mono, quibex_web_mono_end},
    {"DigitalNumbers-Regular.ttf", "font/ttf", quibex_web_digits, quibex_web_digits_end},
    {"MaterialSymbolsRounded-VariableFont.ttf", "font/ttf", quibex_web_symbols, quibex_web_symbols_end},
}};

}  // namespace

std::optional<ControllerAsset> controller_asset(std::string_view name) {
    if (name.empty()) name = "index.html";
    for (const auto& e : kAssets) {
        if (e.name == name)
            return ControllerAsset{std::string_view(e.begin, static_cast<std::size_t>(e.end - e.begin)), e.mime_type};
    }
    return std::nullopt;
}

}  // namespace velko_quibex::remote
