#pragma once

// The one error type of the separation library. Its display texts are read by callers (the
// separation job reports them, the model check sorts them by their words), so they are exact.

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace stem_splitter_core {

class StemError {
public:
    enum class Kind { Message, Registry, Checksum, CacheDirUnavailable, Manifest };

    // Any lower-level failure: its own message, and the messages of its causes (outermost first).
    static StemError message(std::string text, std::vector<std::string> causes = {});
    static StemError registry(std::string text);
    static StemError checksum(std::string path);
    static StemError cache_dir_unavailable();
    static StemError manifest(std::string text);

    Kind kind() const { return kind_; }
    // The message, registry/manifest text or checksum path, as stored.
    const std::string& payload() const { return text_; }
    const std::vector<std::string>& causes() const { return causes_; }

    // The display text: never carries the causes and ends without a line break.
    std::string display() const;
    // A diagnostic form naming the variant and its payload.
    std::string debug() const;

private:
    StemError(Kind kind, std::string text, std::vector<std::string> causes = {})
        : kind_(kind), text_(std::move(text)), causes_(std::move(causes)) {}
    Kind kind_;
    std::string text_;
    std::vector<std::string> causes_;
};

// A value or a StemError.
template <class T>
class [[nodiscard]] StemResult {
public:
    StemResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    StemResult(StemError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return std::get<0>(v_); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const StemError& error() const& { return std::get<1>(v_); }
    StemError&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, StemError> v_;
};

struct Done {};
using StemStatus = StemResult<Done>;

}  // namespace stem_splitter_core
