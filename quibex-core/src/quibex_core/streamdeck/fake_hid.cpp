/*
 * Simulates HID devices in memory, with failures and input set by the caller. FakeHid owns the
 * device list and hands out contexts; a context lists and opens devices, and each open yields a
 * FakeTransport that works directly on the shared FakeDevice state. Each device has one mutex and
 * one condition variable, used by the controlling side and the transports alike, so queued input,
 * recorded writes, unplugging and the read gate can wake whoever waits. Where both locks are
 * needed, the FakeHid lock is taken before the device lock.
 */
#include "quibex_core/streamdeck/fake_hid.hpp"

namespace quibex_core::streamdeck {

DeviceError lost_device_error() {
    return DeviceError::make("device disconnected", "hid error: No such device (device disconnected)");
}

FakeDevice::FakeDevice(std::uint16_t product_id, std::string serial)
    : product_id_(product_id), serial_(std::move(serial)) {}

void FakeDevice::unplug() {
    std::lock_guard l(m_);
    plugged_ = false;
    cv_.notify_all();
}

void FakeDevice::plug() {
    std::lock_guard l(m_);
    plugged_ = true;
    // Transports remember the generation they were opened with. One opened at generation 0 stays
    // lost after the device is plugged in again as generation 1, so the user must open a new one.
    // Input queued for the earlier connection is discarded.
    ++generation_;
    reads_.clear();
}

bool FakeDevice::plugged() const {
    std::lock_guard l(m_);
    return plugged_;
}

void FakeDevice::push_input(std::vector<std::uint8_t> report) {
    std::lock_guard l(m_);
    reads_.push_back(ReadStep{std::move(report), std::nullopt});
    cv_.notify_all();
}

void FakeDevice::push_read_error(DeviceError e) {
    std::lock_guard l(m_);
    reads_.push_back(ReadStep{std::nullopt, std::move(e)});
    cv_.notify_all();
}

std::size_t FakeDevice::pending_reads() const {
    std::lock_guard l(m_);
    return reads_.size();
}

// A new call replaces both the count and the error. Only write uses up the count, and a failed
// write is not recorded; on a lost device the lost-device error comes first and the count stays.
void FakeDevice::fail_writes(int n, DeviceError e) {
    std::lock_guard l(m_);
    write_failures_ = n;
    write_error_ = std::move(e);
}

void FakeDevice::fail_features(int n, DeviceError e) {
    std::lock_guard l(m_);
    feature_failures_ = n;
    feature_error_ = std::move(e);
}

void FakeDevice::set_feature_reply(std::uint8_t id, std::vector<std::uint8_t> reply) {
    std::lock_guard l(m_);
    replies_[id] = std::move(reply);
}

// Unlike the counted failures, this error stays set and answers each later get_feature on a
// connected transport.
void FakeDevice::fail_get_feature(DeviceError e) {
    std::lock_guard l(m_);
    get_feature_error_ = std::move(e);
}

std::vector<std::vector<std::uint8_t>> FakeDevice::writes() const {
    std::lock_guard l(m_);
    return writes_;
}

std::vector<std::vector<std::uint8_t>> FakeDevice::features() const {
    std::lock_guard l(m_);
    return features_;
}

std::size_t FakeDevice::write_count() const {
    std::lock_guard l(m_);
    return writes_.size();
}

void FakeDevice::clear_records() {
    std::lock_guard l(m_);
    writes_.clear();
    features_.clear();
}

int FakeDevice::open_count() const {
    std::lock_guard l(m_);
    return opens_;
}

bool FakeDevice::wait_for_writes(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock l(m_);
    // Counts the writes now on record, so clear_records starts the count again from zero.
    return cv_.wait_for(l, limit, [&] { return writes_.size() >= n; });
}

void FakeDevice::hold_reads() {
    std::lock_guard l(m_);
    holding_ = true;
}

bool FakeDevice::wait_for_held_read(std::chrono::milliseconds limit) const {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return at_gate_; });
}

bool FakeDevice::let_one_read_through(std::chrono::milliseconds limit) {
    std::unique_lock l(m_);
    if (!at_gate_) return false;
    // The arrival count is compared, not at_gate_, because at_gate_ is still true until the
    // released reader wakes and would end the wait at once. If 3 reads have arrived so far, the
    // wait ends when the fourth does.
    const std::uint64_t arrivals = gate_arrivals_;
    ++gate_openings_;
    cv_.notify_all();
    return cv_.wait_for(l, limit, [&] { return gate_arrivals_ > arrivals; });
}

void FakeDevice::release_reads() {
    std::lock_guard l(m_);
    holding_ = false;
    cv_.notify_all();
}

class FakeTransport : public Transport {
public:
    FakeTransport(std::shared_ptr<FakeDevice> d, std::uint64_t generation) : d_(std::move(d)), generation_(generation) {}

    Status write(std::span<const std::uint8_t> report) override {
        std::lock_guard l(d_->m_);
        if (lost()) return lost_device_error();
        if (d_->write_failures_ > 0) {
            --d_->write_failures_;
            return d_->write_error_;
        }
        d_->writes_.emplace_back(report.begin(), report.end());
        d_->cv_.notify_all();
        return std::nullopt;
    }

    Status send_feature(std::span<const std::uint8_t> report) override {
        std::lock_guard l(d_->m_);
        if (lost()) return lost_device_error();
        if (d_->feature_failures_ > 0) {
            --d_->feature_failures_;
            return d_->feature_error_;
        }
        d_->features_.emplace_back(report.begin(), report.end());
        return std::nullopt;
    }

    DeviceResult<std::vector<std::uint8_t>> get_feature(std::uint8_t id, std::size_t length) override {
        std::lock_guard l(d_->m_);
        if (lost()) return lost_device_error();
        if (d_->get_feature_error_) return *d_->get_feature_error_;
        // The reply is fitted to the requested length: for length 5 and a reply of 41 42, the
        // result is the id, 41, 42, 00, 00. A longer reply is cut, and an id with no reply set
        // gives zeros after the id.
        std::vector<std::uint8_t> out{id};
        if (auto it = d_->replies_.find(id); it != d_->replies_.end())
            out.insert(out.end(), it->second.begin(), it->second.end());
        out.resize(length, 0);
        return out;
    }

    DeviceResult<std::optional<std::vector<std::uint8_t>>> read(std::chrono::milliseconds timeout) override {
        std::unique_lock l(d_->m_);
        if (d_->holding_ && !lost()) {
            // Remembering the count on arrival means only an opening made after this point lets
            // the read through. The wait has no time limit; it also ends when the device is lost
            // or holding is switched off, and it frees the mutex meanwhile so the controlling side
            // can act.
            const std::uint64_t opened = d_->gate_openings_;
            ++d_->gate_arrivals_;
            d_->at_gate_ = true;
            d_->cv_.notify_all();
            d_->cv_.wait(l, [&] { return lost() || !d_->holding_ || d_->gate_openings_ != opened; });
            d_->at_gate_ = false;
        }
        // The time-out starts here, after the gate. A wait that ends with nothing queued returns
        // an empty optional, not an error.
        d_->cv_.wait_for(l, timeout, [&] { return lost() || !d_->reads_.empty(); });
        // Loss is tested before the queue, so input still queued at an unplug is not delivered.
        if (lost()) return lost_device_error();
        if (d_->reads_.empty()) return std::optional<std::vector<std::uint8_t>>{};
        auto step = std::move(d_->reads_.front());
        d_->reads_.pop_front();
        if (step.error) return *step.error;
        return step.report;
    }

private:
    bool lost() const { return !d_->plugged_ || d_->generation_ != generation_; }
    std::shared_ptr<FakeDevice> d_;
    std::uint64_t generation_;
};

class FakeHidContext : public HidContext {
public:
    explicit FakeHidContext(std::shared_ptr<FakeHid> hid) : keep_(std::move(hid)), hid_(*keep_) {}

    std::vector<HidDeviceInfo> enumerate(std::uint16_t vendor_id) override {
        std::vector<HidDeviceInfo> out;
        if (vendor_id != kElgatoVendorId) return out;
        std::lock_guard l(hid_.m_);
        for (const auto& d : hid_.devices_)
            if (d->plugged()) out.push_back(HidDeviceInfo{kElgatoVendorId, d->product_id(), d->serial()});
        return out;
    }

    DeviceResult<std::unique_ptr<Transport>> open(std::uint16_t vendor_id, std::uint16_t product_id,
                                                 const std::string& serial) override {
        std::lock_guard l(hid_.m_);
        // A set open error applies before any matching, even for a device that does not exist.
        if (hid_.open_error_) return *hid_.open_error_;
        for (const auto& d : hid_.devices_) {
            if (vendor_id != kElgatoVendorId || d->product_id() != product_id || d->serial() != serial) continue;
            std::lock_guard dl(d->m_);
            // Reads the field directly because the device mutex is already held and plugged()
            // would lock it again. An unplugged match is passed over, so a later device with the
            // same ids can still be opened.
            if (!d->plugged_) continue;
            ++d->opens_;
            return std::unique_ptr<Transport>(std::make_unique<FakeTransport>(d, d->generation_));
        }
        return DeviceError::make("hid open failed", "device open failed: no such device");
    }

private:
    // Must stay declared before hid_: members are initialized in declaration order, and hid_ is
    // bound through this pointer.
    std::shared_ptr<FakeHid> keep_;
    FakeHid& hid_;
};

std::shared_ptr<FakeDevice> FakeHid::add(std::uint16_t product_id, std::string serial) {
    auto d = std::make_shared<FakeDevice>(product_id, std::move(serial));
    std::lock_guard l(m_);
    devices_.push_back(d);
    return d;
}

void FakeHid::fail_contexts(int n) {
    std::lock_guard l(m_);
    context_failures_ = n;
}

void FakeHid::fail_opens(std::optional<DeviceError> e) {
    std::lock_guard l(m_);
    open_error_ = std::move(e);
}

int FakeHid::contexts_created() const {
    std::lock_guard l(m_);
    return contexts_;
}

DeviceResult<std::unique_ptr<HidContext>> FakeHid::create_context() {
    std::lock_guard l(m_);
    if (context_failures_ > 0) {
        --context_failures_;
        return DeviceError::make("hid init failed");
    }
    ++contexts_;
    // The context receives a shared pointer to this object, so the object must already be owned by
    // a shared_ptr; otherwise shared_from_this throws.
    return std::unique_ptr<HidContext>(std::make_unique<FakeHidContext>(shared_from_this()));
}

}  // namespace quibex_core::streamdeck
