/*
 * Builds the library's error values and renders them as text. Each factory pairs a kind with one
 * stored string, and both renderers switch on that kind to choose the words around it. The wording
 * is behaviour: is_transient_error in the network code searches the display text to sort errors.
 */
#include "stem_splitter_core/error.hpp"

#include "quibex_json/debug_quoted.hpp"

namespace stem_splitter_core {

StemError StemError::message(std::string text, std::vector<std::string> causes) {
    return StemError(Kind::Message, std::move(text), std::move(causes));
}
StemError StemError::registry(std::string text) { return StemError(Kind::Registry, std::move(text)); }
StemError StemError::checksum(std::string path) { return StemError(Kind::Checksum, std::move(path)); }
// This kind carries no detail, so payload() is empty and both renderings are fixed texts.
StemError StemError::cache_dir_unavailable() { return StemError(Kind::CacheDirUnavailable, {}); }
StemError StemError::manifest(std::string text) { return StemError(Kind::Manifest, std::move(text)); }

std::string StemError::display() const {
    switch (kind_) {
        case Kind::Message: return text_;
        case Kind::Registry: return "Registry error: " + text_;
        case Kind::Checksum: return "Checksum mismatch for " + text_;
        case Kind::CacheDirUnavailable: return "Cache dir not available";
        case Kind::Manifest: return "manifest error: " + text_;
    }
    // Reached only if kind_ holds none of the listed values. With no default label, compilers can
    // warn when a new Kind is left out.
    return text_;
}

namespace {
using quibex_json::debug_quoted;
}  // namespace

std::string StemError::debug() const {
    switch (kind_) {
        case Kind::Message: {
            std::string s = "Message(Error { message: " + debug_quoted(text_);
            // The causes appear only in this form, and the list is left out entirely when there
            // are none.
            if (!causes_.empty()) {
                s += ", causes: [";
                for (size_t i = 0; i < causes_.size(); ++i) s += (i ? ", " : "") + debug_quoted(causes_[i]);
                s += "]";
            }
            return s + " })";
        }
        case Kind::Registry: return "Registry(" + debug_quoted(text_) + ")";
        case Kind::Checksum: return "Checksum { path: " + debug_quoted(text_) + " }";
        case Kind::CacheDirUnavailable: return "CacheDirUnavailable";
        case Kind::Manifest: return "Manifest(" + debug_quoted(text_) + ")";
    }
    return text_;
}

}  // namespace stem_splitter_core
