// The hidapi backend (hidraw): the system's HID devices as transports.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <mutex>

#include <hidapi.h>

#include "quibex_core/streamdeck/transport.hpp"

namespace quibex_core::streamdeck {

namespace {

// Encodes each wide character as UTF-8 in one to four bytes, chosen by its range; null gives an
// empty string. It takes one wchar_t as one whole code point, as on Linux. U+00E9, for instance,
// falls below 0x800 and becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
std::string narrow(const wchar_t* w) {
    std::string out;
    if (!w) return out;
    for (; *w; ++w) {
        const auto c = static_cast<std::uint32_t>(*w);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x110000) {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            // Above 0x10FFFF there is no Unicode character to encode; a negative wchar_t also ends
            // here, because the cast makes it a large unsigned value.
            out.push_back('?');
        }
    }
    return out;
}

// UTF-8 to the wide, NUL-terminated form hidapi's open-by-serial takes; a malformed byte
// stands for itself.
std::wstring widen(const std::string& s) {
    std::wstring out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::uint32_t c = b;
        std::size_t n = 1;
        // The lead byte picks the length, and the index tests keep the reads inside the string.
        // When too few bytes follow, the shorter forms are tried, and at last the byte stands
        // alone with n = 1. Masking with 0x3F also removes the sign extension of a plain char.
        if (b >= 0xF0 && i + 3 < s.size()) {
            c = ((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
            n = 4;
        } else if (b >= 0xE0 && i + 2 < s.size()) {
            c = ((b & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
            n = 3;
        } else if (b >= 0xC0 && i + 1 < s.size()) {
            c = ((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
            n = 2;
        }
        out.push_back(static_cast<wchar_t>(c));
        i += n;
    }
    return out;
}

// Must run right after the failed call, since hidapi keeps only the latest error text of a device.
DeviceError hid_failure(hid_device* dev, const char* what) {
    const std::string why = narrow(hid_error(dev));
    std::string text = std::string(what) + ": " + (why.empty() ? "unknown error" : why);
    return DeviceError::make(text, text);
}

// Owns the open handle from construction on and closes it in the destructor, so no other code may
// close it.
class HidTransport : public Transport {
public:
    // The handle must not be null; HidapiContext::open tests it before building the transport.
    explicit HidTransport(hid_device* d) : d_(d) {}
    ~HidTransport() override { hid_close(d_); }

    Status write(std::span<const std::uint8_t> report) override {
        // hidapi takes the first byte of the buffer as the report number, so the caller's span
        // must already start with it. An empty optional means success.
        if (hid_write(d_, report.data(), report.size()) < 0) return hid_failure(d_, "hid write");
        return std::nullopt;
    }

    Status send_feature(std::span<const std::uint8_t> report) override {
        if (hid_send_feature_report(d_, report.data(), report.size()) < 0) return hid_failure(d_, "hid send feature");
        return std::nullopt;
    }

    DeviceResult<std::vector<std::uint8_t>> get_feature(std::uint8_t id, std::size_t length) override {
        // At least one byte, so that buf[0] exists even for length 0; the upper bound limits what
        // a caller can make this allocate.
        std::vector<std::uint8_t> buf(std::clamp<std::size_t>(length, 1, 4096), 0);
        // hidapi reads the wanted report number from the first byte and leaves it there in the
        // reply, so the report's data starts at index 1.
        buf[0] = id;
        const int n = hid_get_feature_report(d_, buf.data(), buf.size());
        if (n < 0) return hid_failure(d_, "hid get feature");
        // The reply may be shorter than asked for; after this, size() counts only the bytes
        // received.
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }

    DeviceResult<std::optional<std::vector<std::uint8_t>>> read(std::chrono::milliseconds timeout) override {
        std::vector<std::uint8_t> buf(512, 0);
        // hidapi waits forever on a negative timeout, so -5 ms becomes 0, a plain poll, and very
        // long waits are cut to what an int holds.
        const int ms = static_cast<int>(std::clamp<long long>(timeout.count(), 0, INT_MAX));
        const int n = hid_read_timeout(d_, buf.data(), buf.size(), ms);
        if (n < 0) return hid_failure(d_, "hid read");
        // The time ran out with no report: a successful result holding an empty optional, which
        // callers can tell from a read error.
        if (n == 0) return std::optional<std::vector<std::uint8_t>>{};
        buf.resize(static_cast<std::size_t>(n));
        return std::optional<std::vector<std::uint8_t>>{std::move(buf)};
    }

private:
    hid_device* d_;
};

class HidapiContext : public HidContext {
public:
    std::vector<HidDeviceInfo> enumerate(std::uint16_t vendor_id) override {
        std::vector<HidDeviceInfo> out;
        // Product 0 matches every product of the vendor. With no match the list is null and the
        // loop does not run.
        hid_device_info* list = hid_enumerate(vendor_id, 0);
        for (auto* d = list; d; d = d->next) {
            HidDeviceInfo info{d->vendor_id, d->product_id, std::nullopt};
            // The text is copied because the list's strings die with hid_free_enumeration. A null
            // serial stays nullopt, distinct from an empty one.
            if (d->serial_number) info.serial = narrow(d->serial_number);
            out.push_back(std::move(info));
        }
        hid_free_enumeration(list);
        return out;
    }

    DeviceResult<std::unique_ptr<Transport>> open(std::uint16_t vendor_id, std::uint16_t product_id,
                                                 const std::string& serial) override {
        const std::wstring wide = widen(serial);
        // Cleared first, so that an old errno is not mistaken for the reason hid_open failed.
        errno = 0;
        hid_device* d = hid_open(vendor_id, product_id, wide.c_str());
        if (!d) {
            // Saved before the next calls, which may change errno.
            const int err = errno;
            const std::string why = narrow(hid_error(nullptr));
            // Either sign is enough, since errno may have been overwritten inside hid_open before
            // it returned.
            if (err == EACCES || err == EPERM || why.find("Permission denied") != std::string::npos) {
                return DeviceError::make(
                    "permission denied opening the Stream Deck: install scripts/udev/70-quibex-streamdeck.rules (see README)",
                    "device open failed: permission denied");
            }
            return DeviceError::make("could not open the device" + (why.empty() ? std::string() : ": " + why),
                                     "device open failed: " + why);
        }
        return std::unique_ptr<Transport>(std::make_unique<HidTransport>(d));
    }
};

class HidapiBackend : public HidBackend {
public:
    DeviceResult<std::unique_ptr<HidContext>> create_context() override {
        // hidapi keeps one process-wide session; its first start must not race.
        static std::mutex m;
        // Held until return, so the hid_error text below belongs to this hid_init and not to one
        // from another thread.
        std::lock_guard l(m);
        if (hid_init() != 0) {
            const std::string why = narrow(hid_error(nullptr));
            return DeviceError::make(why.empty() ? "hid_init failed" : why);
        }
        return std::unique_ptr<HidContext>(std::make_unique<HidapiContext>());
    }
};

}  // namespace

std::shared_ptr<HidBackend> hidapi_backend() {
    // Built once, on the first call, even when threads race; all callers share this backend.
    static auto backend = std::make_shared<HidapiBackend>();
    return backend;
}

}  // namespace quibex_core::streamdeck
