/*
 * Turns the device's sample blocks into interleaved floats and opens the stream that delivers
 * them. build_capture_stream picks a conversion callback for the sample format, checks the
 * configuration and hands that callback to the device together with an error callback. From then
 * on the device drives the code: the data callback appends to the SampleBuffer, which the recorder
 * thread empties under the same lock. Both callbacks share ownership of what they write to, so it
 * stays alive as long as they do.
 */
#include "quibex_core/recorder/capture_stream.hpp"

#include <algorithm>
#include <iostream>

namespace quibex_core::recorder {

namespace ab = audio_backend;

namespace {

// One overload per sample type, chosen by the pointer type, lets the callback template use the
// same loop for each format. For 16-bit input, -32768 becomes -1.0 and 16384 becomes 0.5; for
// unsigned 8-bit, 0 becomes -1.0 and 255 becomes 1.0.
float convert(const float* p) { return *p; }
float convert(const double* p) { return f64_to_f32(*p); }
float convert(const std::int16_t* p) { return i16_to_f32(*p); }
float convert(const std::int32_t* p) { return i32_to_f32(*p); }
float convert(const std::uint8_t* p) { return u8_to_f32(*p); }
float convert(const std::uint16_t* p) { return u16_to_f32(*p); }

// The data callback for one sample type. The scratch list lives with the callback and keeps
// its capacity, so after the first blocks nothing is allocated on the device's thread.
template <class T>
ab::DataCallback make_data_callback(std::uint16_t device_channels, std::uint16_t recorded_channels,
                                    std::shared_ptr<SampleBuffer> buffer) {
    auto scratch = std::make_shared<std::vector<float>>();
    scratch->reserve(16384);
    return [device_channels, recorded_channels, buffer = std::move(buffer), scratch](ab::StreamBuffer& block) {
        // Zero channels must stop here: the frame loop below steps by device_channels and would
        // never advance.
        if (!block.data || device_channels == 0) return;
        const T* in = static_cast<const T*>(block.data);
        // The block's length counts single samples over all channels, not frames.
        const std::size_t n = block.samples;
        std::vector<float>& out = *scratch;
        out.clear();
        for (std::size_t frame = 0; frame < n; frame += device_channels) {
            // A block that ends inside a frame gives a short last frame, so reading stops at n.
            // With 4 device channels, 2 recorded and 8 samples, the samples at 0, 1, 4 and 5 are
            // kept.
            const std::size_t in_frame = std::min<std::size_t>(device_channels, n - frame);
            const std::size_t take = std::min<std::size_t>(in_frame, recorded_channels);
            for (std::size_t c = 0; c < take; ++c) out.push_back(convert(in + frame + c));
        }
        // The lock is taken only after the conversion, so the recorder thread waits for the append
        // at most.
        std::lock_guard guard(buffer->lock);
        buffer->samples.insert(buffer->samples.end(), out.begin(), out.end());
    };
}

}  // namespace

ab::Result<std::unique_ptr<ab::AudioStream>> build_capture_stream(ab::AudioDevice& device, const ab::DeviceConfig& config,
                                                                  std::uint16_t device_channels,
                                                                  std::uint16_t recorded_channels,
                                                                  std::shared_ptr<SampleBuffer> buffer,
                                                                  std::shared_ptr<std::atomic<bool>> device_lost,
                                                                  std::shared_ptr<NoticeCell> last_error) {
    using R = ab::Result<std::unique_ptr<ab::AudioStream>>;
    ab::DataCallback data;
    switch (config.sample_format) {
        case ab::SampleFormat::I16: data = make_data_callback<std::int16_t>(device_channels, recorded_channels, buffer); break;
        case ab::SampleFormat::I32: data = make_data_callback<std::int32_t>(device_channels, recorded_channels, buffer); break;
        case ab::SampleFormat::U8: data = make_data_callback<std::uint8_t>(device_channels, recorded_channels, buffer); break;
        case ab::SampleFormat::U16: data = make_data_callback<std::uint16_t>(device_channels, recorded_channels, buffer); break;
        case ab::SampleFormat::F32: data = make_data_callback<float>(device_channels, recorded_channels, buffer); break;
        case ab::SampleFormat::F64: data = make_data_callback<double>(device_channels, recorded_channels, buffer); break;
        case ab::SampleFormat::I24:
            return R::failure(std::string("Unsupported input sample format: ") + ab::sample_format_name(config.sample_format));
    }
    // A configuration without channels or rate cannot be recorded, whatever the host accepts.
    if (config.channels == 0) return R::failure("Cannot build input stream: the configuration has no channels");
    if (config.sample_rate == 0) return R::failure("Cannot build input stream: the sample rate is 0");

    // The text is stored before the flag is raised, so a recorder that sees the flag finds the
    // reason already in place.
    ab::ErrorCallback error = [last_error = std::move(last_error), device_lost = std::move(device_lost)](
                                  const std::string& text) {
        std::cerr << ("[quibex-rec] stream error: " + text + "\n") << std::flush;
        last_error->set("Input stream error: " + text);
        device_lost->store(true);
    };
    // The stream delivers config.channels samples per frame while the callback steps by
    // device_channels, so the caller must pass the same number for both.
    auto stream = device.build_input_stream(ab::StreamConfig{config.channels, config.sample_rate, std::nullopt},
                                            config.sample_format, std::move(data), std::move(error));
    if (!stream) return R::failure("Cannot build input stream: " + stream.error());
    return stream;
}

}  // namespace quibex_core::recorder
