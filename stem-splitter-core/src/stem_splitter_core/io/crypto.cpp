/*
 * Hashes a file with OpenSSL's SHA-256 and compares the digest with an expected text. The file is
 * streamed through one fixed buffer, so memory use does not grow with its size.
 */
#include "stem_splitter_core/io/crypto.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace stem_splitter_core::io::crypto {

StemResult<std::string> sha256_file(const std::filesystem::path& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return StemError::message(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return StemError::message("cannot start a SHA-256 digest");
    std::vector<unsigned char> buf(65536);
    for (;;) {
        const std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
        if (n > 0) EVP_DigestUpdate(ctx.get(), buf.data(), n);
        // A short read means the end or an error, and only ferror tells them apart. A file of
        // exactly 65536 bytes needs a second read, which returns 0.
        if (n < buf.size()) {
            if (std::ferror(f.get())) return StemError::message("read error while hashing " + path.string());
            break;
        }
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // High half first: the byte 0xa7 becomes "a7", so 32 bytes give 64 digits.
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// A file that cannot be read is an error, not false; false means it was hashed and differs.
StemResult<bool> verify_sha256(const std::filesystem::path& path, const std::string& expected) {
    auto d = sha256_file(path);
    if (!d) return std::move(d).error();
    return d.value() == expected;
}

}  // namespace stem_splitter_core::io::crypto
