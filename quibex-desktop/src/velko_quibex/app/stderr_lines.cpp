#include "velko_quibex/app/stderr_lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <map>
#include <mutex>

namespace velko_quibex::app {

namespace {

void write_all(std::string_view text);

// Each thread's unfinished line per buffer. A thread that ends in the middle of a line has
// that piece written out as a line of its own.
struct ThreadLines {
    std::map<const LineBuffer*, std::string> by_buffer;
    ~ThreadLines() {
        for (auto& [buffer, text] : by_buffer)
            if (!text.empty()) write_all(text + "\n");
    }
};

thread_local ThreadLines t_lines;

void write_all(std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(2, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

LineBuffer::LineBuffer(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}

std::string& LineBuffer::pending() { return t_lines.by_buffer[this]; }

void LineBuffer::emit_lines() {
    std::string& buf = pending();
    const auto last_break = buf.rfind('\n');
    if (last_break == std::string::npos) return;
    sink_(std::string_view(buf).substr(0, last_break + 1));
    buf.erase(0, last_break + 1);
}

LineBuffer::int_type LineBuffer::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    pending().push_back(traits_type::to_char_type(ch));
    if (ch == '\n') emit_lines();
    return ch;
}

std::streamsize LineBuffer::xsputn(const char* s, std::streamsize n) {
    pending().append(s, static_cast<std::size_t>(n));
    if (std::string_view(s, static_cast<std::size_t>(n)).find('\n') != std::string_view::npos) emit_lines();
    return n;
}

int LineBuffer::sync() {
    // A flush without a line break (std::flush) waits for the rest of its line; a line that
    // is finished is already out.
    return 0;
}

void install_stderr_lines() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Never destroyed: the standard streams are flushed after static objects are gone.
        static LineBuffer* const buffer = new LineBuffer(write_all);
        std::cerr.rdbuf(buffer);
    });
}

}  // namespace velko_quibex::app
