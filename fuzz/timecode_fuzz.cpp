// Timecode from outside: MIDI time code bytes, serial LTC lines and LTC audio samples.
// None may crash, hang or grow without bound.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "drevo_ltc/decoder.hpp"
#include "quibex_core/control_protocol/timecode_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quibex_core::control_protocol;
    std::span<const std::uint8_t> bytes(data, size);
    auto t = std::chrono::steady_clock::time_point{} + std::chrono::seconds(100);

    MtcAssembler mtc;
    std::vector<ExternalTime> times;
    mtc.feed(bytes, t, times);
    mtc.check_loss(t + std::chrono::seconds(1));

    SerialLineReader serial;
    std::vector<std::optional<std::string>> lines;
    serial.push(bytes, lines);
    for (const auto& line : lines) {
        if (line) (void)parse_serial_ltc_line(*line);
    }

    // The same bytes as 16-bit samples, at a rate chosen by the first byte.
    std::vector<float> samples(size / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t s;
        std::memcpy(&s, data + 2 * i, 2);
        samples[i] = static_cast<float>(s) / 32768.0f;
    }
    static const float rates[] = {8000.0f, 44100.0f, 48000.0f, 96000.0f, 0.0f, -1.0f};
    drevo_ltc::decoder::LtcAudioDecoder ltc(size ? rates[data[0] % 6] : 48000.0f);
    ltc.process_samples(samples, t);
    ltc.process_samples({}, t + std::chrono::seconds(3));
    return 0;
}
