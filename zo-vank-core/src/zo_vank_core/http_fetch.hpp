#pragma once

// One bounded HTTPS GET for the updater: TLS verification always on, HTTPS only (also after
// redirects), a connect time-out, a low-speed limit, a total time limit and a size cap.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zo_vank_core::http {

struct Limits {
    std::chrono::milliseconds connect_timeout{15000};
    // A transfer slower than `low_speed_bytes` per second for `low_speed_time` ends.
    std::chrono::seconds low_speed_time{30};
    long low_speed_bytes = 1;
    std::chrono::milliseconds total_timeout{60000};
    std::uint64_t max_bytes = 1u << 20;
};

struct Request {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    Limits limits;
    // A file of trusted certificates used in place of the system's (tests); verification stays on.
    std::optional<std::string> ca_file;
};

struct Response {
    // Empty when the transfer itself failed; otherwise the status code's text is in `status`.
    std::string transport_error;
    long status = 0;
    // The raw Content-Length value of the final response, when sent.
    std::optional<std::string> content_length;
    std::string body;
};

// Called with each piece of the body as it is read, with the response's raw Content-Length
// value when it sent one; return false to stop the transfer.
using OnRead = std::function<bool(std::string_view piece, const std::optional<std::string>& content_length)>;

// Runs the request. A body beyond the size cap ends the transfer with `transport_error` set to
// `oversize_text`. A response outside 200..299 is not read past its headers.
Response get(const Request& request, const std::string& oversize_text, const OnRead& on_read = {});

// The status code followed by its standard reason phrase ("404 Not Found").
std::string status_text(long status);

// A transfer that failed (a libcurl code), said in a sentence that names the server of `url`:
// "Could not find the server updates.example.com (its name does not resolve). Check the network
// connection."
std::string transfer_failure(int code, const std::string& url);

// Checks a URL the way requests will read it; the parser's message when it is not usable.
std::optional<std::string> url_error(const std::string& url);

}  // namespace zo_vank_core::http
