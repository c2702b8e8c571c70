#pragma once

// Multi-channel output: outputs that share one multi-channel device share one stream on it,
// each output a stereo pair of its channels with a mixer of its own. The callback only tries
// each output's lock; a held lock leaves that pair silent for one period.

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quibex_core/audio_backend/host.hpp"
#include "quibex_core/audio_backend/supervised_stream.hpp"
#include "quibex_core/playback/graph.hpp"

namespace quibex_core::audio_backend::multichannel {

// The reading end of one output's mixer, behind its own lock.
struct MixerSlot {
    explicit MixerSlot(playback::Mixer m) : mixer(std::move(m)) {}
    std::mutex lock;
    playback::Mixer mixer;
};
using SharedSlots = std::shared_ptr<std::vector<std::unique_ptr<MixerSlot>>>;

struct MultiChannelState {
    std::vector<playback::Mixer> mixers;
    std::unique_ptr<SupervisedStream> stream;
    SharedSlots sources;
    size_t channels = 0;
    uint32_t sample_rate = 0;

    MultiChannelState() = default;
    MultiChannelState(MultiChannelState&&) = default;
    MultiChannelState& operator=(MultiChannelState&&) = default;
    // Pauses the stream, then releases it, the mixer handles and the share of the slots.
    ~MultiChannelState();
};

struct MultiChannelStreamGroup {
    std::string device_name;
    MultiChannelState state;
    std::vector<size_t> outputs;
};

struct MultiChannelDeviceInfo {
    std::string name;
    std::optional<uint16_t> max_channels;
};

// One entry per output device, in the host's order.
std::vector<MultiChannelDeviceInfo> list_multichannel_devices(AudioHost& host);

std::optional<MultiChannelState> open_stream_on(AudioHost& host, const std::string& device_name, size_t slots,
                                                const std::vector<std::optional<uint64_t>>& offsets,
                                                uint32_t buffer_ms);

// Adds one mixer sample into a device sample of the stream's type (saturating for integers).
void add_sample(StreamBuffer& buffer, size_t index, float x);

using Route = std::optional<std::pair<size_t, size_t>>;

// The routing settings the rebuild reads.
struct MultiChannelRouting {
    bool use_multichannel = false;
    size_t output_count = 0;
    std::optional<std::string> asio_device_name;
    std::vector<std::optional<std::string>> cart_mc_device_names;
    std::vector<std::optional<uint64_t>> cart_asio_channel_offsets;
    uint32_t audio_buffer_ms = 0;
};

// Tears every group down and opens them again from the routing, with the rescue of outputs
// whose own device failed onto the multi-channel device.
void rebuild_multichannel_streams(AudioHost& host, const MultiChannelRouting& routing,
                                  std::vector<MultiChannelStreamGroup>& groups, std::vector<Route>& routes);

}  // namespace quibex_core::audio_backend::multichannel
