#pragma once

// The HTTP side of model resolution: the manifest request, the model download into a
// temporary file, and the retry rule both run under. Every request is bounded: a connect
// time-out, a low-speed limit and a size cap; HTTPS only, and a redirect may not change the
// scheme. Plain HTTP is accepted only for a loopback address and only when the client allows
// it (a manifest given by override, which tests serve on 127.0.0.1).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "stem_splitter_core/error.hpp"
#include "stem_splitter_core/types.hpp"

namespace stem_splitter_core::io::net {

struct HttpClient {
    std::chrono::milliseconds connect_timeout{10000};
    // A transfer slower than `low_speed_bytes` per second for `low_speed_time` ends.
    long low_speed_bytes = 1024;
    std::chrono::seconds low_speed_time{60};
    long max_redirects = 10;
    std::uint64_t max_manifest_bytes = 1u << 20;
    std::uint64_t max_model_bytes = 2ull << 30;
    bool allow_loopback_http = false;
    // The pause after a failed attempt, by attempt number (0, 1); tests may shorten them.
    std::chrono::milliseconds retry_delays[2] = {std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
};

// Whether the client may request this URL: https, or http to 127.0.0.0/8 or [::1] when the
// client allows it. The refusal's text otherwise.
std::optional<std::string> url_refusal(const HttpClient& client, const std::string& url);

// The retry rule's classification: the display text names the network (see the words in the
// source), or carries a URL.
bool is_transient_error(const StemError& e);

// Runs `attempt` up to three times while it fails with a transient error, writing one line to
// standard error before each retry.
template <class T>
StemResult<T> with_network_retry(const HttpClient& client, const std::function<StemResult<T>()>& attempt);

// GET of the manifest, read as a `ModelManifest` (with retries).
StemResult<ModelManifest> fetch_manifest(const HttpClient& client, const std::string& url);

// GET of `url` into `destination` through the temporary file "<destination stem>.part" beside
// it (with retries), reporting progress through the download progress slot.
StemStatus download_with_retry(const HttpClient& client, const std::string& url,
                               const std::filesystem::path& destination);

// The temporary path of a download: the destination with its extension replaced by "part".
std::filesystem::path part_path(const std::filesystem::path& destination);

void write_retry_line(int attempt, long delay_ms, const StemError& e);

template <class T>
StemResult<T> with_network_retry(const HttpClient& client, const std::function<StemResult<T>()>& attempt) {
    for (int n = 0;; ++n) {
        StemResult<T> r = attempt();
        if (r.ok() || n == 2 || !is_transient_error(r.error())) return r;
        const auto delay = client.retry_delays[n];
        write_retry_line(n, static_cast<long>(delay.count()), r.error());
        std::this_thread::sleep_for(delay);
    }
}

}  // namespace stem_splitter_core::io::net
