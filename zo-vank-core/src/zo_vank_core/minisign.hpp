#pragma once

// Minisign signatures, checked with libsodium: the public key comes as base64 of the key
// file's text, the signature as base64 of the signature file's text. Both the prehashed
// ("ED", BLAKE2b-512 of the data) and the legacy ("Ed", the data itself) forms are accepted,
// and the trusted comment's own signature must hold as well.

#include <optional>
#include <string>
#include <string_view>

namespace zo_vank_core::minisign {

inline constexpr const char* INVALID_ENCODING = "Invalid encoding in minisign data";
inline constexpr const char* UNSUPPORTED_ALGORITHM = "This signature algorithm is not supported by this implementation";
inline constexpr const char* UNEXPECTED_ALGORITHM = "Unexpected signature algorithm";
inline constexpr const char* WRONG_KEY = "The signature was created with a different key than the one provided";
inline constexpr const char* VERIFICATION_FAILED = "The signature verification failed";

// None when `data` carries a good signature by the key; otherwise the reason.
std::optional<std::string> verify(std::string_view pubkey_base64, std::string_view signature_base64,
                                  std::string_view data);

// Standard base64 (with padding); none when the text is not valid base64.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace zo_vank_core::minisign
