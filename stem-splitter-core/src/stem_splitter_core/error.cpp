#include "stem_splitter_core/error.hpp"

#include <cstdio>

namespace stem_splitter_core {

StemError StemError::message(std::string text, std::vector<std::string> causes) {
    return StemError(Kind::Message, std::move(text), std::move(causes));
}
StemError StemError::registry(std::string text) { return StemError(Kind::Registry, std::move(text)); }
StemError StemError::checksum(std::string path) { return StemError(Kind::Checksum, std::move(path)); }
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
    return text_;
}

namespace {
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}
}  // namespace

std::string StemError::debug() const {
    switch (kind_) {
        case Kind::Message: {
            std::string s = "Message(Error { message: " + quoted(text_);
            if (!causes_.empty()) {
                s += ", causes: [";
                for (size_t i = 0; i < causes_.size(); ++i) s += (i ? ", " : "") + quoted(causes_[i]);
                s += "]";
            }
            return s + " })";
        }
        case Kind::Registry: return "Registry(" + quoted(text_) + ")";
        case Kind::Checksum: return "Checksum { path: " + quoted(text_) + " }";
        case Kind::CacheDirUnavailable: return "CacheDirUnavailable";
        case Kind::Manifest: return "Manifest(" + quoted(text_) + ")";
    }
    return text_;
}

}  // namespace stem_splitter_core
