#include "platform/window/window_protocol.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace velko_quibex::window_protocol {

std::string encode(const Message& message) {
    std::string out;
    for (const auto& field : message) {
        out += std::to_string(field.size());
        out += ':';
        out += field;
        out += ',';
    }
    out += '\n';
    return out;
}

std::optional<Message> Reader::next() {
    if (broken_) return std::nullopt;
    auto fail = [this] {
        broken_ = true;
        return std::nullopt;
    };
    // Where each field lies; copied out only once the whole message is there.
    std::vector<std::pair<std::size_t, std::size_t>> fields;
    std::size_t pos = at_;
    for (;;) {
        if (pos - at_ > kMaxMessageBytes || fields.size() > kMaxFields) return fail();
        if (pos >= buffer_.size()) return std::nullopt;  // more to come
        if (buffer_[pos] == '\n') break;
        // "<length>:"
        std::size_t length = 0;
        std::size_t digits = 0;
        for (; pos < buffer_.size() && buffer_[pos] >= '0' && buffer_[pos] <= '9'; ++pos) {
            length = length * 10 + static_cast<std::size_t>(buffer_[pos] - '0');
            if (++digits > 8 || length > kMaxMessageBytes) return fail();
        }
        if (pos >= buffer_.size()) return std::nullopt;
        if (digits == 0 || buffer_[pos] != ':') return fail();
        ++pos;
        // "<bytes>,"
        if (pos + length - at_ > kMaxMessageBytes) return fail();
        if (buffer_.size() - pos < length + 1) return std::nullopt;
        if (buffer_[pos + length] != ',') return fail();
        fields.emplace_back(pos, length);
        pos += length + 1;
    }
    if (fields.empty()) return fail();
    Message message;
    message.reserve(fields.size());
    for (const auto& [from, length] : fields) message.emplace_back(buffer_, from, length);
    at_ = pos + 1;
    // Drop what has been handed out once it is most of the buffer.
    if (at_ > 65536 && at_ * 2 > buffer_.size()) {
        buffer_.erase(0, at_);
        at_ = 0;
    }
    return message;
}

bool send_message(int fd, const Message& message, bool wait) {
    if (!wait) {
        // Room for a short message: a local stream socket reports that it can be written once
        // most of its buffer is free.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return false;
    }
    const std::string bytes = encode(message);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace velko_quibex::window_protocol
