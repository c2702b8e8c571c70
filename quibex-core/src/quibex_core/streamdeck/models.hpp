#pragma once

// The recognised deck models and, for each, how its keys are addressed and drawn: the key
// grid the show maps slots with, the image format, key side and turn of the key pictures,
// the output report size and header, the input report layout and the feature reports.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quibex_core/layout.hpp"

namespace quibex_core::streamdeck {

enum class DeckKind : std::uint8_t {
    Original,
    OriginalV2,
    Mini,
    Xl,
    XlV2,
    Mk2,
    Mk2Scissor,
    MiniMk2,
    MiniDiscord,
    Neo,
    Pedal,
    Plus,
    PlusXl,
    MiniMk2Module,
    Mk2Module,
    XlV2Module,
};

enum class ImageFormat : std::uint8_t { Bmp, Jpeg };

// Which report family the deck speaks.
enum class Protocol : std::uint8_t {
    // 16-byte image header `02 01 page 00 last key+1`, feature reports of 17 bytes.
    Gen1,
    // 8-byte image header `02 07 key last lenLE16 pageLE16`, feature reports of 32 bytes.
    Gen2,
    // Not driven: the manager names it and skips it.
    None,
};

// How a key picture is turned before encoding: first a quarter turn counter-clockwise when
// asked, then the flips.
struct ImageTurn {
    bool rotate_ccw90 = false;
    bool flip_horizontal = false;
    bool flip_vertical = false;
};

struct ModelInfo {
    DeckKind kind;
    std::uint16_t product_id;
    std::string_view name;
    std::optional<layout::Layout> layout;  // absent: not supported
    std::uint8_t grid_cols;                // the key grid slots are mapped with
    std::uint8_t grid_rows;
    std::uint8_t key_count;
    std::uint8_t device_cols;  // keys per row as the deck numbers them
    Protocol protocol;
    ImageFormat format;
    std::uint16_t key_side;  // pixels of a key picture as the deck takes it
    ImageTurn turn;
    bool mirror_columns;          // the deck numbers each row's keys right to left (images and input)
    std::uint16_t report_size;    // output report length, header included, zero-padded
    std::uint8_t first_page;      // the page number of an image's first report (Gen1: 1 or 0)
    std::uint8_t input_offset;    // where the key states begin in an input report
    bool typed_input;             // byte 1 of an input report names its kind (0 keys, 2 strip, 3 dials)
    std::uint8_t feature_size;    // feature report length
    std::uint8_t serial_report;   // feature report id of the serial number
    std::uint8_t serial_offset;   // where the serial text starts in that report
    std::uint8_t serial_size;     // how many bytes of that report are read
};

std::span<const ModelInfo> all_models();
const ModelInfo& model_info(DeckKind kind);
const ModelInfo* model_for_product(std::uint16_t product_id);
std::string_view kind_name(DeckKind kind);

}  // namespace quibex_core::streamdeck
