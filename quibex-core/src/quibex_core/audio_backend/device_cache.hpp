#pragma once

// The device lists as the show reads them. Listing the devices of a sound server costs a
// client of that server per look (a JACK listing opens one for the count and one per device),
// and the status poll, the Preferences and every stream open look often; the server that plays
// the show would see its graph change all the time. So the host's devices are listed once and
// kept, and listed again only when the server says they changed, or, when no word can come
// from the server, once the list is older than 30 s. Each listing is a bounded call: one that
// does not answer is left running and the last good list is served meanwhile.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "quibex_core/audio_backend/bounded_call.hpp"
#include "quibex_core/audio_backend/host.hpp"

namespace quibex_core::audio_backend {

// A sound server's word that its devices changed, heard for as long as this lives.
class DeviceWatch {
public:
    virtual ~DeviceWatch() = default;
    // True while the server is heard: the kept list then holds until it says something changed.
    virtual bool live() const = 0;
};
// Starts a watch that calls `changed` (from any thread, without blocking) on every change,
// including the server's coming and going; none when the host has no such word.
using WatchFactory = std::function<std::unique_ptr<DeviceWatch>(std::function<void()> changed)>;

struct DeviceCacheOptions {
    // A list older than this is listed again when no watch is live.
    std::chrono::milliseconds max_age{30000};
    std::chrono::milliseconds call_limit = kDeviceCallLimit;
    // The time, for tests; absent: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> now;
    // A list without an output device (no server yet, say) is listed again once this old,
    // watch or not: a server that comes is seen soon even when it says nothing.
    std::chrono::milliseconds empty_max_age{2000};
};

class CachedHost : public AudioHost {
public:
    explicit CachedHost(std::shared_ptr<AudioHost> inner, const WatchFactory& watch = {}, DeviceCacheOptions options = {});
    ~CachedHost() override;

    std::string id() const override { return inner_->id(); }
    Result<std::vector<DevicePtr>> devices() override;
    DevicePtr default_output_device() override;
    DevicePtr default_input_device() override;
    Result<DeviceListing> list_devices() override;

    // The server's devices changed: the next look lists them again (what the watch calls).
    void devices_changed();

private:
    struct Listed {
        std::uint64_t changes = 0;  // the change count when the listing began
        std::chrono::steady_clock::time_point at{};
        Result<DeviceListing> listing = Result<DeviceListing>::failure("not listed yet");
    };
    std::chrono::steady_clock::time_point now() const;
    static bool has_output(const Listed& l);

    std::shared_ptr<AudioHost> inner_;
    DeviceCacheOptions options_;
    // Counted by the watch's thread too, which may outlive this.
    std::shared_ptr<std::atomic<std::uint64_t>> changes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    BoundedQuery<Listed> query_;
    mutable std::mutex m_;
    std::optional<Listed> last_;                  // the newest answer, good or failed
    std::optional<DeviceListing> last_good_;      // served while a listing does not answer
    std::unique_ptr<DeviceWatch> watch_;
};

}  // namespace quibex_core::audio_backend
