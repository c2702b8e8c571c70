#pragma once

// A small HTTP/1.1 client over plain sockets for the server tests: it sends exactly the bytes a
// test writes (malformed, slow, unfinished) and reads answers with a time limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testhttp {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

struct Reply {
    int status = 0;
    Headers headers;
    std::string body;

    std::string header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (same_name(k, name)) return v;
        return {};
    }
    std::size_t count(std::string_view name) const {
        std::size_t n = 0;
        for (const auto& [k, v] : headers) n += same_name(k, name);
        return n;
    }
};

// "METHOD target HTTP/1.1", a Host header for the port (unless the headers name one), the
// headers, a Content-Length when there is a body, and the body.
inline std::string request(const std::string& method, const std::string& target, std::uint16_t port,
                           const Headers& headers = {}, const std::string& body = {}) {
    std::string out = method + " " + target + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& [k, v] : headers) has_host = has_host || same_name(k, "Host");
    if (!has_host) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n" + body;
    return out;
}

class Connection {
public:
    // Connects to 127.0.0.1:port, from the given loopback address when one is named (any
    // 127.x.y.z address is this machine, so a test can play many clients).
    explicit Connection(std::uint16_t port, const char* from = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Nothing here waits without end: on Linux the send time-out also bounds connect().
        timeval limit{};
        limit.tv_sec = 30;
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                close_now();
                return;
            }
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close_now();
    }
    ~Connection() { close_now(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buffer_(std::move(o.buffer_)) {}

    bool ok() const { return fd_ >= 0; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads what arrives within the limit (at least one read); empty at the end of the stream.
    std::string read_some(std::chrono::milliseconds limit) {
        if (!buffer_.empty()) return std::exchange(buffer_, {});
        char chunk[16384];
        const ssize_t n = read_within(chunk, sizeof chunk, limit);
        return n > 0 ? std::string(chunk, static_cast<std::size_t>(n)) : std::string();
    }

    // True when the server closed (or reset) the connection within the limit (what it sends
    // meanwhile is dropped). A limit of 0 looks once.
    bool closed_within(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        char chunk[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            const ssize_t n = read_within(chunk, sizeof chunk, std::max(left, std::chrono::milliseconds(0)));
            if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
            if (left.count() <= 0) return false;
        }
    }

    // Reads one answer (a body by its Content-Length, else up to the end of the stream); none
    // when nothing whole arrived within the limit. `head_only` for the answer to a HEAD.
    std::optional<Reply> read_reply(std::chrono::milliseconds limit = std::chrono::seconds(5), bool head_only = false) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::size_t header_end;
        while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(end)) return std::nullopt;
        Reply r;
        const std::string head = buffer_.substr(0, header_end);
        buffer_.erase(0, header_end + 4);
        std::size_t line_end = head.find("\r\n");
        const std::string status_line = head.substr(0, line_end);
        if (status_line.size() < 12) return std::nullopt;
        r.status = std::stoi(status_line.substr(9, 3));
        while (line_end != std::string::npos) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers.emplace_back(line.substr(0, colon), value);
        }
        if (head_only || r.status == 100) return r;
        const std::string length = r.header("Content-Length");
        if (!length.empty()) {
            const std::size_t want = std::stoul(length);
            while (buffer_.size() < want)
                if (!fill(end)) return std::nullopt;
            r.body = buffer_.substr(0, want);
            buffer_.erase(0, want);
        } else {
            while (fill(end)) {
            }
            r.body = std::exchange(buffer_, {});
        }
        return r;
    }

    int fd() const { return fd_; }

private:
    ssize_t read_within(char* into, std::size_t size, std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, limit.count())));
        if (ready <= 0) {
            errno = EAGAIN;
            return -1;
        }
        return ::recv(fd_, into, size, 0);
    }

    // Appends what arrives before the deadline; false at the deadline or the end of the stream.
    bool fill(std::chrono::steady_clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        char chunk[16384];
        const ssize_t n = read_within(chunk, sizeof chunk, left);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    void close_now() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    std::string buffer_;
};

// One request on a connection of its own.
inline std::optional<Reply> exchange(std::uint16_t port, const std::string& method, const std::string& target,
                                     const Headers& headers = {}, const std::string& body = {},
                                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    Connection c(port);
    if (!c.ok() || !c.send(request(method, target, port, headers, body))) return std::nullopt;
    return c.read_reply(limit, method == "HEAD");
}

}  // namespace testhttp
