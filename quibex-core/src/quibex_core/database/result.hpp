#pragma once

// Outcomes of database operations: success, or the SQLite error of the failing statement.

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "quibex_core/database/sqlite.hpp"

namespace quibex_core::database {

struct DbError {
    int code = 1;  // SQLite's extended result code (SQLITE_ERROR when the error is our own)
    std::string message;
    int system_errno = 0;  // the operating system's error number behind an I/O failure, or 0

    // The text shown to a user or a caller.
    const std::string& text() const { return message; }

    static DbError from(const sqlite::Error& e) { return DbError{e.code(), e.what(), e.system_errno()}; }
};

// True for a failure to write for want of room: a full disk, an exhausted quota or a file
// grown to the size limit of the process.
bool is_disk_full(int code, int system_errno);

class [[nodiscard]] Status {
public:
    Status() = default;
    Status(DbError error) : error_(std::move(error)) {}
    static Status success() { return Status(); }

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const DbError& error() const { return *error_; }

private:
    std::optional<DbError> error_;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(DbError error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return std::get<0>(v_); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const DbError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, DbError> v_;
};

// Runs `f`; an SQLite failure thrown inside becomes the returned error.
template <class F>
Status capture(F&& f) {
    try {
        f();
        return Status::success();
    } catch (const sqlite::Error& e) {
        return DbError::from(e);
    }
}

// Runs `f` for its effect only; an SQLite failure is dropped.
template <class F>
void ignore_failure(F&& f) {
    try {
        f();
    } catch (const sqlite::Error&) {
    }
}

}  // namespace quibex_core::database
