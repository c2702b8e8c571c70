#pragma once

// One HTTP request as the server hands it to a handler, and the response a handler gives back.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velko_quibex::http {

struct Header {
    std::string name;
    std::string value;
};

// True when two header names are the same (ASCII letters compared without case).
bool same_name(std::string_view a, std::string_view b);

struct Request {
    std::string method;  // as sent ("GET", "get", "PURGE", ...)
    std::string target;  // the request target as sent, query included
    int version = 11;    // 10 or 11
    std::vector<Header> headers;
    std::string body;
    std::string peer;  // the client's address, without the port

    // The first header of that name, or none.
    const std::string* header(std::string_view name) const;
};

// What is sent back. The body is a view of bytes that stay alive until the answer is written:
// owned by the response, shared with a cache, or static (linked into the program).
class Response {
public:
    Response() = default;
    Response(int status, std::string content_type, std::string body);

    int status = 200;
    std::vector<Header> headers;  // Content-Length is added by the server

    // Adds a header; a Content-Type replaces an earlier one.
    Response& header(std::string name, std::string value);
    void set_body(std::string bytes);
    void set_shared_body(std::shared_ptr<const std::string> bytes);
    void set_static_body(std::string_view bytes);
    std::string_view body() const { return body_; }

private:
    std::string_view body_;
    std::shared_ptr<const void> keep_;
};

}  // namespace velko_quibex::http
