#pragma once

// The native menu bar: menus and items in their order, each item with its identifier. The
// window builds it once; a chosen item's identifier goes to the UI, which dispatches it.

#include <string>
#include <vector>

namespace velko_quibex::native_menu {

struct Item {
    std::string id;  // empty: a separator
    std::string title;
    unsigned key = 0;  // accelerator key (with Ctrl), 0 for none
    bool shift = false;
};

struct Menu {
    std::string title;
    std::vector<Item> items;
};

std::vector<Menu> build();

}  // namespace velko_quibex::native_menu
