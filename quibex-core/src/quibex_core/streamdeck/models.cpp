#include "quibex_core/streamdeck/models.hpp"

#include <array>

namespace quibex_core::streamdeck {

namespace {

using layout::Layout;

constexpr ImageTurn kFlipBoth{false, true, true};
constexpr ImageTurn kMiniTurn{true, false, true};
constexpr ImageTurn kNoTurn{false, false, false};

// Gen1 row: the first deck generation (BMP, two large reports per key, mirrored columns).
constexpr ModelInfo gen1(DeckKind k, std::uint16_t pid, std::string_view name) {
    return ModelInfo{k, pid, name, Layout::StreamDeckStandard, 5, 3, 15, 5, Protocol::Gen1, ImageFormat::Bmp,
                     72, kFlipBoth, true, 8191, 1, 1, false, 17, 0x03, 5, 17};
}

// The Mini family: BMP 80 x 80 turned a quarter and flipped, 1024-byte reports, pages from 0.
constexpr ModelInfo mini(DeckKind k, std::uint16_t pid, std::string_view name, std::uint8_t serial_size) {
    return ModelInfo{k, pid, name, Layout::StreamDeckMini, 3, 2, 6, 3, Protocol::Gen1, ImageFormat::Bmp,
                     80, kMiniTurn, false, 1024, 0, 1, false, 17, 0x03, 5, serial_size};
}

// The second generation: JPEG flipped both ways, 1024-byte reports.
constexpr ModelInfo gen2(DeckKind k, std::uint16_t pid, std::string_view name, Layout l, std::uint8_t cols,
                         std::uint8_t rows, std::uint16_t side) {
    return ModelInfo{k, pid, name, l, cols, rows, static_cast<std::uint8_t>(cols * rows), cols, Protocol::Gen2,
                     ImageFormat::Jpeg, side, kFlipBoth, false, 1024, 0, 4, false, 32, 0x06, 2, 32};
}

constexpr ModelInfo unsupported(DeckKind k, std::uint16_t pid, std::string_view name) {
    return ModelInfo{k, pid, name, std::nullopt, 5, 3, 15, 5, Protocol::None, ImageFormat::Jpeg,
                     72, kNoTurn, false, 1024, 0, 4, false, 32, 0x06, 2, 32};
}

constexpr std::array<ModelInfo, 16> kModels{{
    gen1(DeckKind::Original, 0x0060, "Original"),
    gen2(DeckKind::OriginalV2, 0x006D, "OriginalV2", Layout::StreamDeckStandard, 5, 3, 72),
    mini(DeckKind::Mini, 0x0063, "Mini", 17),
    gen2(DeckKind::Xl, 0x006C, "Xl", Layout::StreamDeckXL, 8, 4, 96),
    gen2(DeckKind::XlV2, 0x008F, "XlV2", Layout::StreamDeckXL, 8, 4, 96),
    gen2(DeckKind::Mk2, 0x0080, "Mk2", Layout::StreamDeckStandard, 5, 3, 72),
    gen2(DeckKind::Mk2Scissor, 0x00A5, "Mk2Scissor", Layout::StreamDeckStandard, 5, 3, 72),
    mini(DeckKind::MiniMk2, 0x0090, "MiniMk2", 32),
    mini(DeckKind::MiniDiscord, 0x00B3, "MiniDiscord", 32),
    unsupported(DeckKind::Neo, 0x009A, "Neo"),
    unsupported(DeckKind::Pedal, 0x0086, "Pedal"),
    // The Plus: 4 x 2 keys as the deck numbers them, JPEG 120 x 120 not turned, typed input
    // reports; the show maps its keys on a 2 x 4 grid like its layout.
    ModelInfo{DeckKind::Plus, 0x0084, "Plus", Layout::StreamDeckPlus, 2, 4, 8, 4, Protocol::Gen2, ImageFormat::Jpeg,
              120, kNoTurn, false, 1024, 0, 4, true, 32, 0x06, 2, 32},
    unsupported(DeckKind::PlusXl, 0x00C6, "PlusXl"),
    mini(DeckKind::MiniMk2Module, 0x00B8, "MiniMk2Module", 32),
    gen2(DeckKind::Mk2Module, 0x00B9, "Mk2Module", Layout::StreamDeckStandard, 5, 3, 72),
    gen2(DeckKind::XlV2Module, 0x00BA, "XlV2Module", Layout::StreamDeckXL, 8, 4, 96),
}};

}  // namespace

std::span<const ModelInfo> all_models() { return kModels; }

const ModelInfo& model_info(DeckKind kind) {
    for (const auto& m : kModels)
        if (m.kind == kind) return m;
    return kModels[0];
}

const ModelInfo* model_for_product(std::uint16_t product_id) {
    for (const auto& m : kModels)
        if (m.product_id == product_id) return &m;
    return nullptr;
}

std::string_view kind_name(DeckKind kind) { return model_info(kind).name; }

}  // namespace quibex_core::streamdeck
