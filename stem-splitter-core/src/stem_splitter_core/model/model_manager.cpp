/*
 * Turns a model name or an override URL into a verified local file. The manifest is fetched first
 * on each call, even when the model is already cached; one artifact is chosen from it, and the
 * model name, digest and file extension form the cache file's name. Under the process-wide
 * download lock the cached file is verified; if that fails, the model is downloaded and verified
 * again, and a second failure ends the call.
 */
#include "stem_splitter_core/model/model_manager.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "stem_splitter_core/io/crypto.hpp"
#include "stem_splitter_core/io/net.hpp"
#include "stem_splitter_core/model/registry.hpp"

namespace stem_splitter_core::model::model_manager {

namespace fs = std::filesystem;

namespace {

// Held from the cache check to the check of a fresh download: a split and the model check
// never write the same temporary file at once.
std::mutex g_download_mutex;

// Uppercase digits are refused too. The length test also guarantees the eight digits that the
// cache file's name takes.
bool lowercase_hex_digest(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// One plain path component: not empty, no separators, no "..", no NUL or control characters.
bool safe_component(const std::string& s) {
    if (s.empty() || s.size() > 200 || s == ".") return false;
    if (s.find("..") != std::string::npos) return false;
    // Read as unsigned: where char is signed, the bytes of a UTF-8 name would be negative and fall
    // under 0x20.
    for (unsigned char c : s)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    return true;
}

// A non-empty artifacts list decides alone: `entry` must match a `file` exactly, and without
// `entry` the list must hold a single artifact. The top-level url, sha256 and filesize are looked
// at only when the list is empty, so a wrong `entry` does not fall back to them.
StemResult<Artifact> choose_artifact(const ModelManifest& m) {
    if (!m.artifacts.empty()) {
        if (!m.entry.empty()) {
            for (const auto& a : m.artifacts)
                if (a.file == m.entry) return a;
            return StemError::manifest("entry '" + m.entry + "' not found in artifacts[]");
        }
        if (m.artifacts.size() == 1) return m.artifacts.front();
        return StemError::manifest("multiple artifacts present but no 'entry' specified");
    }
    if (!m.url.empty() && !m.sha256.empty() && m.filesize != 0) {
        Artifact a;
        const auto slash = m.url.rfind('/');
        // A url ending in "/v1/net.onnx" gives "net.onnx", from which ensure_model takes the
        // extension.
        a.file = slash == std::string::npos ? m.url : m.url.substr(slash + 1);
        a.sha256 = m.sha256;
        a.url = m.url;
        a.size_bytes = m.filesize;
        return a;
    }
    return StemError::manifest("manifest missing artifacts and legacy url/sha256/filesize");
}

// A relative or empty HOME is passed over for the user's entry in the password database.
// getpwuid_r can return 0 with no entry found, hence the test of `out` as well.
std::optional<fs::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h);
    struct passwd pw {};
    struct passwd* out = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && *out->pw_dir == '/')
        return fs::path(out->pw_dir);
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> models_dir() {
    fs::path base;
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x == '/') {
        base = x;
    } else if (auto home = home_dir()) {
        base = *home / ".cache";
    } else {
        return std::nullopt;
    }
    return base / "stem-splitter-core" / "models";
}

StemResult<ModelHandle> ensure_model(const std::string& model_name,
                                     const std::optional<std::string>& manifest_url_override) {
    std::string url;
    if (manifest_url_override) {
        url = *manifest_url_override;
    } else {
        auto r = registry::resolve_manifest_url(model_name);
        if (!r) return std::move(r).error();
        url = std::move(r).value();
    }
    io::net::HttpClient client;
    // Plain HTTP to a loopback address is for a manifest given by override (tests); the
    // registry's models come over HTTPS only.
    client.allow_loopback_http = manifest_url_override.has_value();

    auto manifest = io::net::fetch_manifest(client, url);
    if (!manifest) return std::move(manifest).error();
    const ModelManifest& m = manifest.value();

    auto chosen = choose_artifact(m);
    if (!chosen) return std::move(chosen).error();
    const Artifact& artifact = chosen.value();
    // The digest and the file name come from downloaded text: the digest must be one, and the
    // name must stay inside the cache folder.
    if (!lowercase_hex_digest(artifact.sha256))
        return StemError::manifest("artifact sha256 must be 64 lowercase hexadecimal digits");
    const auto dot = artifact.file.rfind('.');
    // File "net.onnx" of model "demo" with a digest starting 1a2b3c4d becomes
    // "demo-1a2b3c4d.onnx"; a file without a dot gives its whole name as the extension.
    const std::string ext = dot == std::string::npos ? artifact.file : artifact.file.substr(dot + 1);
    const std::string file_name = m.name + "-" + artifact.sha256.substr(0, 8) + "." + ext;
    // The third test bounds the length of the joined name, which the tests of the single parts do
    // not.
    if (!safe_component(m.name) || !safe_component(ext) || !safe_component(file_name))
        return StemError::manifest("model name or artifact file is not a plain file name");

    auto dir = models_dir();
    if (!dir) return StemError::cache_dir_unavailable();
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return StemError::message(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    const fs::path local = *dir / file_name;

    std::lock_guard<std::mutex> lock(g_download_mutex);
    // An error from this check, and not just a wrong digest, also leads to the download.
    if (auto cached = io::crypto::verify_sha256(local, artifact.sha256); cached && cached.value())
        return ModelHandle{m, local};

    if (auto d = io::net::download_with_retry(client, artifact.url, local); !d) return std::move(d).error();
    auto ok = io::crypto::verify_sha256(local, artifact.sha256);
    if (!ok) return std::move(ok).error();
    if (!ok.value()) return StemError::checksum(local.string());
    // The digest has already matched, so a different size only warns and the model is still
    // returned. A size that cannot be read counts as 0.
    if (artifact.size_bytes != 0) {
        const auto size = fs::file_size(local, ec);
        const std::uint64_t on_disk = ec ? 0 : size;
        if (on_disk != artifact.size_bytes) {
            const std::string line = "\u26a0\ufe0f  Warning: size mismatch for " + local.string() + ", expected " +
                                     std::to_string(artifact.size_bytes) + " bytes, got " + std::to_string(on_disk) +
                                     " bytes\n";
            std::fputs(line.c_str(), stderr);
        }
    }
    return ModelHandle{m, local};
}

}  // namespace stem_splitter_core::model::model_manager
