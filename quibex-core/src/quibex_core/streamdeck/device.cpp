/*
 * Turns key pictures and commands into the byte reports of two protocol generations, and input
 * reports back into key states. The free functions only build or parse bytes from a ModelInfo;
 * Deck adds the transport and the pictures waiting to be sent. A picture goes through
 * encode_key_image and image_reports when it is set, and reaches the device only when flush writes
 * the stored reports. Reset and brightness skip that store and are sent at once.
 */
#include "quibex_core/streamdeck/device.hpp"

#include <algorithm>
#include <cctype>

namespace quibex_core::streamdeck {

// Only the debug text is lowered, so `word` must already be in lower case or it cannot match. The
// cast to unsigned char is needed because std::tolower is undefined for negative values other than
// EOF.
bool debug_mentions(const DeviceError& e, std::string_view word) {
    std::string lower = e.debug;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(word) != std::string::npos;
}

namespace {

constexpr std::size_t kGen1Header = 16;
constexpr std::size_t kGen2Header = 8;
constexpr std::size_t kInputBuffer = 512;
constexpr int kJpegQuality = 95;

// The deck's own number of a key (mirrored rows on the first generation).
std::uint8_t device_key(const ModelInfo& m, std::uint8_t key) {
    // Mirrors the column within its row: with 5 columns, key 6 is row 1, column 1 and becomes 1 *
    // 5 + (5 - 1 - 1) = 8. Applying it to 8 gives 6 again, which parse_input relies on.
    if (!m.mirror_columns) return key;
    const std::uint8_t row = key / m.device_cols, col = key % m.device_cols;
    return static_cast<std::uint8_t>(row * m.device_cols + (m.device_cols - 1 - col));
}

std::vector<std::uint8_t> padded(std::initializer_list<std::uint8_t> bytes, std::size_t size) {
    std::vector<std::uint8_t> out(std::max(size, bytes.size()), 0);
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

}  // namespace

std::vector<std::uint8_t> encode_key_image(const ModelInfo& m, const RgbImage& image) {
    RgbImage img = (image.width == m.key_side && image.height == m.key_side)
                       ? image
                       : resize_lanczos3(image, m.key_side, m.key_side);
    // Rotation comes before the flips, and the order matters when just one flip is set: rotating
    // and then flipping horizontally takes the top left corner to the bottom right, while the
    // reverse order leaves it at the top left.
    if (m.turn.rotate_ccw90) img = rotate_ccw90(img);
    if (m.turn.flip_horizontal) img = flip_horizontal(img);
    if (m.turn.flip_vertical) img = flip_vertical(img);
    return m.format == ImageFormat::Bmp ? encode_bmp(img) : encode_jpeg(img, kJpegQuality);
}

std::vector<std::vector<std::uint8_t>> image_reports(const ModelInfo& m, std::uint8_t key,
                                                     const std::vector<std::uint8_t>& encoded) {
    const std::size_t header = m.protocol == Protocol::Gen1 ? kGen1Header : kGen2Header;
    // The report size must be larger than the header: the subtraction is unsigned, and the loop
    // below advances by at most this many bytes.
    const std::size_t room = m.report_size - header;
    const std::uint8_t dkey = device_key(m, key);
    std::vector<std::vector<std::uint8_t>> reports;
    std::size_t sent = 0;
    std::uint16_t page = 0;
    // The body runs at least once, so an empty picture still gives one report, marked as last. For
    // Gen2 with 1024-byte reports the room is 1016, so 2500 bytes go out as 1016, 1016 and 468;
    // the third has page 2, the last flag set and its length 0x01D4 stored low byte first as D4
    // 01. The unused tail stays zero.
    do {
        const std::size_t n = std::min(room, encoded.size() - sent);
        const bool last = sent + n == encoded.size();
        std::vector<std::uint8_t> r(m.report_size, 0);
        r[0] = 0x02;
        if (m.protocol == Protocol::Gen1) {
            r[1] = 0x01;
            r[2] = static_cast<std::uint8_t>(m.first_page + page);
            r[3] = 0x00;
            r[4] = last ? 1 : 0;
            r[5] = static_cast<std::uint8_t>(dkey + 1);
        } else {
            r[1] = 0x07;
            r[2] = dkey;
            r[3] = last ? 1 : 0;
            r[4] = static_cast<std::uint8_t>(n & 0xFF);
            r[5] = static_cast<std::uint8_t>(n >> 8);
            r[6] = static_cast<std::uint8_t>(page & 0xFF);
            r[7] = static_cast<std::uint8_t>(page >> 8);
        }
        std::copy_n(encoded.begin() + static_cast<std::ptrdiff_t>(sent), n, r.begin() + static_cast<std::ptrdiff_t>(header));
        reports.push_back(std::move(r));
        sent += n;
        ++page;
    } while (sent < encoded.size());
    return reports;
}

std::vector<std::uint8_t> reset_report(const ModelInfo& m) {
    if (m.protocol == Protocol::Gen1) return padded({0x0B, 0x63}, m.feature_size);
    return padded({0x03, 0x02}, m.feature_size);
}

std::vector<std::uint8_t> brightness_report(const ModelInfo& m, std::uint8_t percent) {
    const std::uint8_t pct = std::min<std::uint8_t>(percent, 100);
    if (m.protocol == Protocol::Gen1) return padded({0x05, 0x55, 0xAA, 0xD1, 0x01, pct}, m.feature_size);
    return padded({0x03, 0x08, pct}, m.feature_size);
}

InputEvent parse_input(const ModelInfo& m, const std::vector<std::uint8_t>& report) {
    if (m.typed_input && (report.size() < 2 || report[1] != 0x00)) return OtherInput{};
    if (report.size() <= m.input_offset) return OtherInput{};
    KeyStates states;
    // A short report gives fewer states than the model has keys, so readers of `down` must go by
    // its size. On a mirrored deck the mapped key can then lie past the end, hence the check
    // below.
    const std::size_t n = std::min<std::size_t>(m.key_count, report.size() - m.input_offset);
    states.down.assign(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        const bool down = report[m.input_offset + i] != 0;
        // The deck reports in its own numbering; the inverse of a row mirror is the mirror.
        const std::size_t key = device_key(m, static_cast<std::uint8_t>(i));
        if (key < n) states.down[key] = down;
    }
    return states;
}

Deck::Deck(ModelInfo model, std::unique_ptr<Transport> transport)
    : model_(model), transport_(std::move(transport)) {}

DeviceResult<std::string> Deck::read_serial() {
    auto r = transport_->get_feature(model_.serial_report, model_.serial_size);
    if (auto* e = error_of(r)) return *e;
    const auto& bytes = std::get<std::vector<std::uint8_t>>(r);
    std::string serial;
    for (std::size_t i = model_.serial_offset; i < bytes.size() && bytes[i] != 0; ++i)
        serial.push_back(static_cast<char>(bytes[i]));
    return serial;
}

Status Deck::reset() { return transport_->send_feature(reset_report(model_)); }

Status Deck::set_brightness(std::uint8_t percent) { return transport_->send_feature(brightness_report(model_, percent)); }

Status Deck::set_key_image(std::uint8_t key, const RgbImage& image) {
    if (key >= model_.key_count) return DeviceError::make("invalid key index " + std::to_string(key));
    if (image.empty() || image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 3)
        return DeviceError::make("invalid image for key " + std::to_string(key));
    // Replaces reports still waiting for the same key, so only the newest picture is written.
    pending_[key] = image_reports(model_, key, encode_key_image(model_, image));
    return std::nullopt;
}

Status Deck::flush() {
    // The held pictures are taken out before writing. If a write fails, the remaining reports are
    // dropped, and those keys must be set again before another flush can send them.
    auto pending = std::move(pending_);
    pending_.clear();
    for (const auto& [key, reports] : pending)
        for (const auto& r : reports)
            if (auto e = transport_->write(r)) return e;
    return std::nullopt;
}

DeviceResult<InputEvent> Deck::read_input(std::chrono::milliseconds timeout) {
    auto r = transport_->read(timeout);
    if (auto* e = error_of(r)) return *e;
    auto& report = std::get<std::optional<std::vector<std::uint8_t>>>(r);
    // A time-out is not an error: it returns the empty alternative, distinct from key states.
    if (!report) return InputEvent{};
    if (report->size() > kInputBuffer) report->resize(kInputBuffer);
    return parse_input(model_, *report);
}

}  // namespace quibex_core::streamdeck
