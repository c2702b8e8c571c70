/*
 * Puts a cache in front of another host: every look at the devices, whether for the list or for a
 * default, goes through list_devices(), which serves the kept answer while it is fresh and
 * otherwise runs one bounded listing. A change counter shared with the watch makes a kept answer
 * stale without touching the lock.
 */
#include "quibex_core/audio_backend/device_cache.hpp"

#include <exception>

namespace quibex_core::audio_backend {

std::string host_display_name(std::string_view host_id) {
    if (host_id == "jack") return "JACK";
    if (host_id == "pulse") return "PulseAudio";
    if (host_id == "alsa") return "ALSA";
    return std::string(host_id);
}

Result<DeviceListing> AudioHost::list_devices() {
    auto listed = devices();
    if (!listed) return Result<DeviceListing>::failure(listed.error());
    return DeviceListing{listed.take(), default_output_device(), default_input_device()};
}

// The query's text and limit are read from inner_ and options_, not from the moved-from
// parameters, so both members must stay declared before query_.
CachedHost::CachedHost(std::shared_ptr<AudioHost> inner, const WatchFactory& watch, DeviceCacheOptions options)
    : inner_(std::move(inner)),
      options_(std::move(options)),
      query_("the " + host_display_name(inner_->id()) + " device listing", "the last list is used meanwhile",
             options_.call_limit) {
    if (watch) {
        watch_ = watch([changes = changes_] {
            changes->fetch_add(1);
            note_device_change();
        });
    }
}

CachedHost::~CachedHost() = default;

// A failed listing counts as having no output, so it too is kept only for empty_max_age.
bool CachedHost::has_output(const Listed& l) {
    if (!l.listing) return false;
    for (const auto& d : l.listing.value().devices)
        if (d && d->supports_output()) return true;
    return false;
}

std::chrono::steady_clock::time_point CachedHost::now() const {
    return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

void CachedHost::devices_changed() {
    changes_->fetch_add(1);
    note_device_change();
}

Result<DeviceListing> CachedHost::list_devices() {
    {
        std::lock_guard l(m_);
        // With the default options and no live watch, a list 2.5 s old is served if it has an
        // output and listed again if it has none.
        if (last_ && last_->changes == changes_->load() &&
            (has_output(*last_) ? (watch_ && watch_->live()) || now() - last_->at < options_.max_age
                                : now() - last_->at < options_.empty_max_age))
            return last_->listing;
    }
    std::optional<Listed> answer;
    try {
        // Captures copies and not this, since a call that does not answer may outlast the cache.
        answer = query_.run([inner = inner_, changes = changes_, clock = options_.now] {
            Listed l;
            // Read before the listing: if the count goes from 4 to 5 meanwhile, the answer is kept
            // with 4 and the next look lists again.
            l.changes = changes->load();
            l.at = clock ? clock() : std::chrono::steady_clock::now();
            try {
                l.listing = inner->list_devices();
            } catch (const std::exception& e) {
                l.listing = Result<DeviceListing>::failure(e.what());
            }
            return l;
        });
    } catch (const std::exception& e) {  // no thread could be started for the listing
        return Result<DeviceListing>::failure(e.what());
    }
    std::lock_guard l(m_);
    if (!answer) {
        if (last_good_) return *last_good_;
        return Result<DeviceListing>::failure("the device listing did not answer");
    }
    // Several callers may bring the same answer, or an older one than is kept already.
    if (!last_ || answer->at >= last_->at) {
        last_ = *answer;
        // A failed answer replaces last_ but leaves last_good_ for a later listing that does not
        // answer.
        if (answer->listing) last_good_ = answer->listing.value();
    }
    return answer->listing;
}

Result<std::vector<DevicePtr>> CachedHost::devices() {
    auto listed = list_devices();
    if (!listed) return Result<std::vector<DevicePtr>>::failure(listed.error());
    return listed.value().devices;
}

DevicePtr CachedHost::default_output_device() {
    auto listed = list_devices();
    return listed ? listed.value().default_output : nullptr;
}

DevicePtr CachedHost::default_input_device() {
    auto listed = list_devices();
    return listed ? listed.value().default_input : nullptr;
}

}  // namespace quibex_core::audio_backend
