#pragma once

// A host whose every look at its devices is a listing in one go (each costs clients of a sound
// server): the single looks are answered from a listing.

#include "quibex_core/audio_backend/host.hpp"

namespace quibex_core::audio_backend {

class ListingHost : public AudioHost {
public:
    Result<std::vector<DevicePtr>> devices() override {
        auto listed = list_devices();
        if (!listed) return Result<std::vector<DevicePtr>>::failure(listed.error());
        return listed.take().devices;
    }
    DevicePtr default_output_device() override {
        auto listed = list_devices();
        return listed ? listed.value().default_output : nullptr;
    }
    DevicePtr default_input_device() override {
        auto listed = list_devices();
        return listed ? listed.value().default_input : nullptr;
    }
    Result<DeviceListing> list_devices() override = 0;
};

}  // namespace quibex_core::audio_backend
