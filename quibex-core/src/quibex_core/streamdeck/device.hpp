#pragma once

// One open deck: the model's reports over a transport. Key pictures are converted to the
// model's format when set and written at the next flush; input reports become key states.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "quibex_core/streamdeck/device_error.hpp"
#include "quibex_core/streamdeck/image.hpp"
#include "quibex_core/streamdeck/models.hpp"
#include "quibex_core/streamdeck/transport.hpp"

namespace quibex_core::streamdeck {

// One pressed/up flag per key, in the deck's key order (row by row from the top left).
struct KeyStates {
    std::vector<bool> down;
};
// Dial turns, dial presses, touch-strip touches: read, not acted on.
struct OtherInput {};
using InputEvent = std::variant<std::monostate, KeyStates, OtherInput>;

// The picture as the deck takes it: scaled to the key side, turned, encoded.
std::vector<std::uint8_t> encode_key_image(const ModelInfo& model, const RgbImage& image);
// The output reports that carry an encoded picture to the key (the key as the show numbers it).
std::vector<std::vector<std::uint8_t>> image_reports(const ModelInfo& model, std::uint8_t key,
                                                     const std::vector<std::uint8_t>& encoded);
std::vector<std::uint8_t> reset_report(const ModelInfo& model);
std::vector<std::uint8_t> brightness_report(const ModelInfo& model, std::uint8_t percent);
// Parses one input report.
InputEvent parse_input(const ModelInfo& model, const std::vector<std::uint8_t>& report);

class Deck {
public:
    Deck(ModelInfo model, std::unique_ptr<Transport> transport);

    const ModelInfo& model() const { return model_; }
    std::size_t key_count() const { return model_.key_count; }

    DeviceResult<std::string> read_serial();
    Status reset();
    // Percent; values above 100 count as 100.
    Status set_brightness(std::uint8_t percent);
    // Converts the picture and holds it for the next flush.
    Status set_key_image(std::uint8_t key, const RgbImage& image);
    // Writes every picture held since the last flush, in key order.
    Status flush();
    DeviceResult<InputEvent> read_input(std::chrono::milliseconds timeout);

private:
    ModelInfo model_;
    std::unique_ptr<Transport> transport_;
    std::map<std::uint8_t, std::vector<std::vector<std::uint8_t>>> pending_;
};

}  // namespace quibex_core::streamdeck
