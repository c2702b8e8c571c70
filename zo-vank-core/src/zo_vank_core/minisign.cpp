/*
 * Checks a detached Ed25519 signature and converts to and from base64. Key and signature are
 * unwrapped twice, first to the file's text and then from the line inside it, and their sizes are
 * compared before bytes are read at fixed offsets. Two signatures must then hold under the same
 * key: one for the data, and one over the first signature joined with the trusted comment. The
 * first check that fails decides the text returned.
 */
#include "zo_vank_core/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace zo_vank_core::minisign {

namespace {

// Both records start with a 2-byte mark and an 8-byte key id, so the key or signature proper
// begins at offset 10.
constexpr std::size_t KEY_ID_BYTES = 8;
constexpr std::size_t PUBLIC_KEY_BYTES = 2 + KEY_ID_BYTES + crypto_sign_PUBLICKEYBYTES;  // 42
constexpr std::size_t SIGNATURE_BYTES = 2 + KEY_ID_BYTES + crypto_sign_BYTES;            // 74

// sodium_init returns 1 when the library was already started, so only a negative value is a
// failure. The first result is kept for the life of the process, a failure too.
bool sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The high bits of the first byte give the length: 0xE2 shifted right by 4 is 14, so 3
        // bytes. A stray continuation byte such as 0x80 matches no case and gives 0, which ends
        // the check.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// The lines of a text, each without its "\n" or "\r\n".
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them. A final newline adds no
    // empty last line: "a\r\nb\n" gives "a" and "b".
    std::vector<std::string_view> out;
    std::size_t b = 0;
    while (b < text.size()) {
        std::size_t e = text.find('\n', b);
        if (e == std::string_view::npos) e = text.size();
        std::string_view line = text.substr(b, e - b);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        b = e + 1;
    }
    return out;
}

// The text form that the base64 carries, or the reason it is not one.
bool decode_text(std::string_view b64, const char* what, std::string& out, std::string& error) {
    auto bytes = base64_decode(b64);
    if (!bytes) {
        error = std::string("the ") + what + " is not valid base64";
        return false;
    }
    if (!valid_utf8(*bytes)) {
        error = std::string("the ") + what +
                " decodes to bytes that are not text; it must be valid base64 of the file's contents";
        return false;
    }
    out = std::move(*bytes);
    return true;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
    if (!sodium_ready()) return std::nullopt;
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    // With an end pointer given, libsodium reports success even if it stopped early at a foreign
    // character, so end has to be compared with the end of the text. A trailing newline is
    // therefore an error.
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

std::string base64_encode(std::string_view bytes) {
    sodium_ready();
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The reserved length counts a terminating zero: 3 bytes reserve 5 characters, and 4 are kept.
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::optional<std::string> verify(std::string_view pubkey_base64, std::string_view signature_base64,
                                  std::string_view data) {
    if (!sodium_ready()) return std::string("the signature library could not start");
    std::string error;

    // The public key: its file's second line, base64 of "Ed", the key id and the key.
    std::string key_text;
    if (!decode_text(pubkey_base64, "update public key", key_text, error)) return error;
    const auto key_lines = lines_of(key_text);
    if (key_lines.size() < 2) return std::string(INVALID_ENCODING);
    const auto key = base64_decode(key_lines[1]);
    if (!key || key->size() != PUBLIC_KEY_BYTES) return std::string(INVALID_ENCODING);
    // Either mark is accepted on the key; the signature's own mark decides whether the data is
    // hashed first.
    if ((*key)[0] != 'E' || ((*key)[1] != 'd' && (*key)[1] != 'D')) return std::string(UNSUPPORTED_ALGORITHM);
    const auto* key_id = reinterpret_cast<const unsigned char*>(key->data() + 2);
    const auto* public_key = reinterpret_cast<const unsigned char*>(key->data() + 2 + KEY_ID_BYTES);

    // The signature file: untrusted comment, signature, trusted comment, global signature.
    std::string sig_text;
    if (!decode_text(signature_base64, "update signature", sig_text, error)) return error;
    const auto sig_lines = lines_of(sig_text);
    if (sig_lines.size() < 4) return std::string(INVALID_ENCODING);
    static constexpr std::string_view UNTRUSTED = "untrusted comment: ";
    static constexpr std::string_view TRUSTED = "trusted comment: ";
    if (sig_lines[0].substr(0, UNTRUSTED.size()) != UNTRUSTED) return std::string(INVALID_ENCODING);
    if (sig_lines[2].substr(0, TRUSTED.size()) != TRUSTED) return std::string(INVALID_ENCODING);
    const auto sig = base64_decode(sig_lines[1]);
    if (!sig || sig->size() != SIGNATURE_BYTES) return std::string(INVALID_ENCODING);
    const auto global = base64_decode(sig_lines[3]);
    if (!global || global->size() != crypto_sign_BYTES) return std::string(INVALID_ENCODING);
    bool prehashed = false;
    if (sig->compare(0, 2, "ED") == 0) prehashed = true;
    else if (sig->compare(0, 2, "Ed") != 0) return std::string(UNEXPECTED_ALGORITHM);
    const auto* sig_key_id = reinterpret_cast<const unsigned char*>(sig->data() + 2);
    const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 2 + KEY_ID_BYTES);

    // Key ids are public labels. A mismatch gives a clearer message early, but a match proves
    // nothing; that is left to the verification below.
    if (std::memcmp(sig_key_id, key_id, KEY_ID_BYTES) != 0) return std::string(WRONG_KEY);

    int rc;
    if (prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        rc = crypto_sign_verify_detached(signature, digest, sizeof digest, public_key);
    } else {
        rc = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                         public_key);
    }
    if (rc != 0) return std::string(VERIFICATION_FAILED);

    // The trusted comment is signed together with the signature.
    std::string signed_comment(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
    signed_comment.append(sig_lines[2].substr(TRUSTED.size()));
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), public_key) != 0)
        return std::string(VERIFICATION_FAILED);
    return std::nullopt;
}

}  // namespace zo_vank_core::minisign
