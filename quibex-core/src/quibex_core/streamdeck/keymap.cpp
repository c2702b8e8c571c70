/*
 * Translates between deck key numbers and page positions for a deck turned in quarter steps, and
 * gives each layout's page grid. logical_key goes from key to position and key_for_position back,
 * so their matching cases must change together. Other angles leave the number as it is, up to the
 * cap at 255.
 */
#include "quibex_core/streamdeck/keymap.hpp"

#include <algorithm>

namespace quibex_core::streamdeck {

namespace {

// Stops at 0, where plain unsigned subtraction would wrap to a huge value.
std::size_t sub0(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }
std::size_t cap(std::size_t v) { return std::min<std::size_t>(v, 255); }

}  // namespace

KeyGrid deck_key_grid(DeckKind kind) {
    const auto& m = model_info(kind);
    if (!m.layout) return KeyGrid{5, 3};
    return KeyGrid{m.grid_cols, m.grid_rows};
}

PageGrid page_grid(layout::Layout l, std::size_t custom_cols, std::size_t custom_rows) {
    using layout::Layout;
    const auto shape = layout::fixed_grid_shape(l);
    PageGrid g{shape.cols, shape.rows, shape.cols * shape.rows};
    if (l == Layout::Custom) g = PageGrid{6, 3, std::max<std::size_t>(custom_cols * custom_rows, 1)};
    return g;
}

// On a 5 x 3 deck at 90 degrees, key 0 gives (4 - 0) * 3 + 0 = 12; key_for_position splits 12 into
// a = 4, b = 0 and returns 0.
std::size_t logical_key(std::size_t key, KeyGrid deck, unsigned degrees) {
    const std::size_t a = std::max<std::size_t>(deck.cols, 1), b = deck.rows;
    const std::size_t row = key / a, col = key % a;
    std::size_t l = key;
    switch (degrees % 360) {
        case 90: l = sub0(a - 1, col) * b + row; break;
        case 180: l = sub0(b - 1, row) * a + sub0(a - 1, col); break;
        case 270: l = col * b + sub0(b - 1, row); break;
        default: break;
    }
    return cap(l);
}

std::size_t key_for_position(std::size_t p, KeyGrid deck, unsigned degrees) {
    const unsigned o = degrees % 360;
    const std::size_t c = deck.cols, rw = deck.rows;
    p = std::min<std::size_t>(p, 255);  // a position travels as a byte
    // Width of the page as seen: a quarter turn swaps the sides. At least 1, to avoid dividing by
    // zero.
    const std::size_t d = std::max<std::size_t>((o == 90 || o == 270) ? rw : c, 1);
    const std::size_t a = p / d, b = p % d;
    std::size_t k = p;
    switch (o) {
        case 0: k = a * c + b; break;
        case 90: k = b * c + sub0(c - 1, a); break;
        case 180: k = sub0(rw - 1, a) * c + sub0(c - 1, b); break;
        case 270: k = sub0(rw - 1, b) * c + a; break;
        default: break;
    }
    return cap(k);
}

// First cell of the last row as seen: for 6 x 3 that is 2 * 6 = 12 upright and 5 * 3 = 15 on a
// quarter turn.
std::size_t previous_page_position(const PageGrid& g, unsigned degrees) {
    const unsigned o = degrees % 360;
    if (o == 90 || o == 270) return sub0(g.cols, 1) * g.rows;
    return sub0(g.rows, 1) * g.cols;
}

std::size_t next_page_position(const PageGrid& g) { return sub0(g.rows * g.cols, 1); }

}  // namespace quibex_core::streamdeck
