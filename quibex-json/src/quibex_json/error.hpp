#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace quibex_json {

// A read failure: the reason and the place in the text where reading stopped.
// `what()` is the text shown to users: "<message> at line <l> column <c>".
class JsonError : public std::runtime_error {
public:
    JsonError(std::string message, std::size_t line, std::size_t column);

    const std::string& message() const { return message_; }
    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }

private:
    std::string message_;
    std::size_t line_;
    std::size_t column_;
};

// A write failure (a path that is not valid UTF-8); records in memory otherwise always write.
class WriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kInvalidUtf8Path = "path contains invalid UTF-8 characters";

}  // namespace quibex_json
