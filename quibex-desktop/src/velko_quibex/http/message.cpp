/*
 * Matches header names and stores a response's body as a view paired with an optional owner; the
 * three body setters replace both together, so the view never relies on a previous body's owner.
 */
#include "velko_quibex/http/message.hpp"

namespace velko_quibex::http {

namespace {
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The result points into `headers`, so changing that list can leave it dangling.
const std::string* Request::header(std::string_view name) const {
    for (const auto& h : headers)
        if (same_name(h.name, name)) return &h.value;
    return nullptr;
}

Response::Response(int status_code, std::string content_type, std::string bytes) : status(status_code) {
    header("Content-Type", std::move(content_type));
    set_body(std::move(bytes));
}

Response& Response::header(std::string name, std::string value) {
    if (same_name(name, "Content-Type")) {
        for (auto& h : headers)
            if (same_name(h.name, "Content-Type")) {
                h.value = std::move(value);
                return *this;
            }
    }
    // Other names are appended even when already present, so repeated fields all stay.
    headers.push_back({std::move(name), std::move(value)});
    return *this;
}

void Response::set_body(std::string bytes) {
    // The string lives on the heap because a short one held inline would move with the response
    // and break the view.
    auto owned = std::make_shared<const std::string>(std::move(bytes));
    body_ = *owned;
    keep_ = std::move(owned);
}

void Response::set_shared_body(std::shared_ptr<const std::string> bytes) {
    // The view is taken before `bytes` is moved from; null gives an empty body.
    body_ = bytes ? std::string_view(*bytes) : std::string_view();
    keep_ = std::move(bytes);
}

void Response::set_static_body(std::string_view bytes) {
    body_ = bytes;
    keep_.reset();
}

}  // namespace velko_quibex::http
