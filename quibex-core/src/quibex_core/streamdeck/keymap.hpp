#pragma once

// Deck keys and page positions: a deck's key (as the deck numbers it, row by row in its own
// mounting) and the page position it stands for, under the deck's turn of 0, 90, 180 or 270
// degrees; and the grid of a page for each layout.

#include <cstddef>
#include <cstdint>

#include "quibex_core/layout.hpp"
#include "quibex_core/streamdeck/models.hpp"

namespace quibex_core::streamdeck {

struct KeyGrid {
    std::size_t cols = 5;
    std::size_t rows = 3;
};

// The grid a deck's keys are mapped with (the model table's).
KeyGrid deck_key_grid(DeckKind kind);

struct PageGrid {
    std::size_t cols = 6;
    std::size_t rows = 3;
    std::size_t per_page = 18;  // slots a page holds (the custom layout's own size for Custom)
};

// The active layout's page grid; Custom maps as 6 x 3 while it pages by its own size.
PageGrid page_grid(layout::Layout layout, std::size_t custom_cols, std::size_t custom_rows);

// The page position a pressed key stands for (capped at 255).
std::size_t logical_key(std::size_t key, KeyGrid deck, unsigned degrees);
// The key that shows page position `position` (the inverse of `logical_key`; capped at 255).
std::size_t key_for_position(std::size_t position, KeyGrid deck, unsigned degrees);

// The previous-page and next-page positions of a page grid under a turn.
std::size_t previous_page_position(const PageGrid& g, unsigned degrees);
std::size_t next_page_position(const PageGrid& g);

}  // namespace quibex_core::streamdeck
