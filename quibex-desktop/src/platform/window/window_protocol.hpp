#pragma once

// What the program and its window process say to each other over their socket. A message is a
// list of byte strings, the first naming what it is; it is written as fields of the form
// "<length>:<bytes>," followed by a line feed, so any text (a file name with a line feed, a
// title in any script) passes as it is.
//
// Program to window:
//   open <url> <title> <fullscreen 0|1>      show the main window on the page at the address
//   present                                  bring the main window to the front
//   close                                    close the main window; the window process ends
//   portrait <id>                            is the monitor taller than wide? answered 0|1
//   message <id> <title> <text>              a message with one OK button; answered when dismissed
//   ask <id> <title> <text> <confirm> <cancel>    answered confirm|cancel
//   pick <id> <open|save|folder|open-many> <title> <filter name> <suggested name> <all files 0|1>
//        <pattern>...                        answered with the chosen paths (none when cancelled)
// Window to program:
//   ready                                    the display is open; dialogs can be shown
//   answer <id> <value>...                   the answer to a request
//   close-request                            the close button or the window manager asked to close
//   menu <item id>                           a menu item's keyboard shortcut

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velko_quibex::window_protocol {

using Message = std::vector<std::string>;

// Bounds on what a reader accepts: a message larger than this (a pick of many thousands of
// files stays well inside) or with more fields is a broken peer.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxFields = 100'000;

std::string encode(const Message& message);

// Takes bytes as they arrive and hands out whole messages.
class Reader {
public:
    void feed(std::string_view bytes) { buffer_.append(bytes); }
    // The next whole message, none while it is incomplete. Once the bytes break the form (or a
    // bound), broken() is true and nothing more is given.
    std::optional<Message> next();
    bool broken() const { return broken_; }

private:
    std::string buffer_;
    std::size_t at_ = 0;  // start of the first message not yet handed out
    bool broken_ = false;
};

// Writes a whole message to a socket (MSG_NOSIGNAL; retried on EINTR). False when the peer is
// gone, or when `wait` is false and the socket cannot take the message at once.
bool send_message(int fd, const Message& message, bool wait = true);

}  // namespace velko_quibex::window_protocol
