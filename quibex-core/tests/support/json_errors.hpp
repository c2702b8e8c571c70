#pragma once

// The reader's error for a text, in the two forms the record tests compare.

#include <string>
#include <string_view>

#include "quibex_json/codec.hpp"

namespace quibex_test {

// The whole error text ("<message> at line L column C"), or "no error".
template <class T>
std::string read_error(std::string_view text) {
    try {
        quibex_json::from_json<T>(text);
    } catch (const quibex_json::JsonError& e) {
        return e.what();
    }
    return "no error";
}

// The message without its " at line L column C" suffix, or "no error".
template <class T>
std::string read_message(std::string_view text) {
    try {
        quibex_json::from_json<T>(text);
    } catch (const quibex_json::JsonError& e) {
        return e.message();
    }
    return "no error";
}

}  // namespace quibex_test
