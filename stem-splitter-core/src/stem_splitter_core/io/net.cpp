/*
 * Fetches model manifests into memory and model files onto disk through libcurl. A URL is first
 * checked for an acceptable scheme; the scheme found then limits the transfer itself. Each attempt
 * runs one GET whose body callback enforces the size cap, stores the bytes and, for files, reports
 * progress, leaving flags in a shared Transfer that explain why it stopped. Errors are told apart
 * by their text, so the wording of messages here decides what counts as transient.
 */
#include "stem_splitter_core/io/net.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "stem_splitter_core/io/progress.hpp"
#include "stem_splitter_core/model/registry.hpp"

namespace stem_splitter_core::io::net {

namespace fs = std::filesystem;

namespace {

// libcurl's global setup has to run once before other use; call_once also makes threads arriving
// together wait until it is done.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
    std::string scheme;
    std::string host;
};

// Uses libcurl's own parser, so the host is read the same way as by the transfer. With flags 0 a
// URL without a scheme is an error, not a guess.
std::optional<UrlParts> parse_url(const std::string& url, std::string* error) {
    global_init();
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), &curl_url_cleanup);
    if (!u) {
        *error = "out of memory";
        return std::nullopt;
    }
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
        *error = curl_url_strerror(rc);
        return std::nullopt;
    }
    UrlParts p;
    for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &p.scheme}, std::pair{CURLUPART_HOST, &p.host}}) {
        char* v = nullptr;
        if (curl_url_get(u.get(), part, &v, 0) == CURLUE_OK && v) *out = v;
        // The string belongs to libcurl and must be released with its own function; null is
        // accepted.
        curl_free(v);
    }
    if (p.host.empty()) {
        *error = "empty host";
        return std::nullopt;
    }
    return p;
}

bool loopback_host(const std::string& host) {
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    return host == "[::1]" || host == "::1";
}

// The scheme a request may use and keep through redirects.
std::string allowed_scheme(const HttpClient& client, const std::string& url, std::string* refusal) {
    std::string error;
    auto p = parse_url(url, &error);
    if (!p) {
        *refusal = "invalid URL: " + error;
        return {};
    }
    if (p->scheme == "https") return "https";
    // Plain HTTP needs both the client's permission and a loopback host. An empty return value
    // means refused, with the reason in *refusal.
    if (p->scheme == "http" && client.allow_loopback_http && loopback_host(p->host)) return "http";
    *refusal = "refused URL with scheme '" + p->scheme + "': only secure (TLS) model hosts are allowed";
    return {};
}

// State shared by perform and on_body for one attempt. The flags are never reset, so each attempt
// needs a fresh object, and its creator sets the cap and either text or file.
struct Transfer {
    CURL* curl = nullptr;
    std::uint64_t cap = 0;
    std::uint64_t done = 0;
    bool oversize = false;
    bool bad_status = false;
    bool write_failed = false;
    // Saved at the moment of failure, because later calls may change errno before the message is
    // built.
    int write_errno = 0;
    // Where the body goes: the text (manifest) or the file (model).
    std::string* text = nullptr;
    FILE* file = nullptr;
    bool reported_start = false;
    // The length the server stated, or 0 when it stated none.
    std::uint64_t total = 0;
};

bool success(long status) { return status >= 200 && status <= 299; }

std::uint64_t stated_length(CURL* curl) {
    curl_off_t len = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK || len < 0) return 0;
    return static_cast<std::uint64_t>(len);
}

// Called by libcurl for each piece of the body. Anything but n as the return value aborts the
// transfer; the flag set beforehand tells perform the real reason.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // The body of an error answer is never stored, so an error page cannot end up in the manifest
    // text or the model file.
    if (!success(status)) {
        t->bad_status = true;
        return CURL_WRITEFUNC_ERROR;
    }
    // Only file downloads report progress. The first report waits until here because the stated
    // length is known once the headers have arrived.
    if (t->file && !t->reported_start) {
        t->reported_start = true;
        t->total = stated_length(t->curl);
        emit_download_progress(0, t->total);
    }
    // Tested before storing, so no more than cap bytes are kept: with a cap of 10 and 8 done, 2
    // more pass and 3 are refused.
    if (t->done + n > t->cap) {
        t->oversize = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (t->text) {
        t->text->append(data, n);
    } else if (std::fwrite(data, 1, n, t->file) != n) {
        t->write_failed = true;
        t->write_errno = errno;
        return CURL_WRITEFUNC_ERROR;
    }
    t->done += n;
    if (t->file) emit_download_progress(t->done, t->total);
    return n;
}

// Gives "404 Not Found" for a listed code and the bare number for others.
std::string status_reason(long status) {
    static const std::pair<long, const char*> reasons[] = {
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
        {403, "Forbidden"}, {404, "Not Found"}, {408, "Request Timeout"}, {410, "Gone"},
        {429, "Too Many Requests"}, {500, "Internal Server Error"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
    for (const auto& [code, reason] : reasons)
        if (code == status) return std::to_string(status) + " " + reason;
    return std::to_string(status);
}

// One GET into `t`; the failure's text names the URL (so the retry rule sees a network error).
std::optional<std::string> perform(const HttpClient& client, const std::string& url, const std::string& scheme,
                                   Transfer& t) {
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return "download of " + url + " failed: could not start an HTTP transfer (curl)";
    t.curl = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, scheme.c_str());
    // A redirect keeps the scheme; a plain-HTTP (loopback) request follows none, so it cannot be
    // sent on to another host.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, scheme == "https" ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, client.max_redirects);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connect_timeout.count()));
    // There is no limit on the total time, so a large model may take as long as it needs; a
    // transfer is given up only when it stays below this speed for the time set next.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, client.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(client.low_speed_time.count()));
    // Stops early when the server states too large a length; the count in on_body covers answers
    // that state none.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.cap));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Our own flags are examined before rc: an abort from on_body reaches curl as a mere write
    // error, which would hide the cause.
    if (t.oversize || rc == CURLE_FILESIZE_EXCEEDED)
        return "response body exceeds the limit of " + std::to_string(t.cap) + " bytes";
    if (t.write_failed)
        return "write error: " + std::string(std::strerror(t.write_errno)) + " (os error " +
               std::to_string(t.write_errno) + ")";
    // The second half catches answers without a body, for which on_body never ran, such as an
    // empty 404 or a redirect that was not followed.
    if (t.bad_status || (rc == CURLE_OK && !success(status))) {
        // 503 is a server error, 404 a client error, and an unfollowed 302 an unexpected answer.
        const char* kind = status >= 500 ? "server error" : status >= 400 ? "client error" : "unexpected answer";
        return "download failed: HTTP status " + std::string(kind) + " (" + status_reason(status) + ") for url (" + url + ")";
    }
    if (rc != CURLE_OK) {
        // Both the URL and the closing "(curl)" contain words that is_transient_error looks for.
        std::string why = curl_easy_strerror(rc);
        if (errbuf[0]) why += std::string(": ") + errbuf;
        return "download failed: error sending request for url (" + url + "): " + why + " (curl)";
    }
    if (t.file && !t.reported_start) {  // an empty body
        t.reported_start = true;
        t.total = stated_length(c);
        emit_download_progress(0, t.total);
    }
    return std::nullopt;
}

}  // namespace

// An empty optional means the URL may be used; nothing is sent to find out.
std::optional<std::string> url_refusal(const HttpClient& client, const std::string& url) {
    std::string refusal;
    if (allowed_scheme(client, url, &refusal).empty()) return refusal;
    return std::nullopt;
}

// A case-sensitive search of the display text, hence both spellings of "connection". The
// size-limit message contains none of these words, so it is not transient.
bool is_transient_error(const StemError& e) {
    const std::string text = e.display();
    for (const char* w : {"http", "timeout", "connection", "Connection", "Temporary", "WouldBlock", "reset", "curl"})
        if (text.find(w) != std::string::npos) return true;
    return false;
}

// The attempt number counts from 0 and is printed from 1.
void write_retry_line(int attempt, long delay_ms, const StemError& e) {
    const std::string line = "[stem-splitter-core] network attempt " + std::to_string(attempt + 1) +
                             " failed, retrying in " + std::to_string(delay_ms) + " ms: " + e.display() + "\n";
    std::fputs(line.c_str(), stderr);
}

// The last extension is replaced, not extended: "model.onnx" becomes "model.part".
fs::path part_path(const fs::path& destination) {
    fs::path p = destination;
    return p.replace_extension("part");
}

StemResult<ModelManifest> fetch_manifest(const HttpClient& client, const std::string& url) {
    // A URL the client may not use is refused once, not retried.
    std::string refusal;
    const std::string scheme = allowed_scheme(client, url, &refusal);
    if (scheme.empty()) return StemError::message(refusal);
    return with_network_retry<ModelManifest>(client, [&]() -> StemResult<ModelManifest> {
        // Body and Transfer are created inside the lambda, so text from a failed attempt cannot
        // precede that of the next.
        std::string body;
        Transfer t;
        t.cap = client.max_manifest_bytes;
        t.text = &body;
        if (auto e = perform(client, url, scheme, t)) return StemError::message(*e);
        return model::registry::read_manifest(body);
    });
}

StemStatus download_with_retry(const HttpClient& client, const std::string& url, const fs::path& destination) {
    std::string refusal;
    const std::string scheme = allowed_scheme(client, url, &refusal);
    if (scheme.empty()) return StemError::message(refusal);
    // In the same directory as the destination, so the final rename stays within one file system
    // and never exposes a half-written file under the final name.
    const fs::path temp = part_path(destination);
    return with_network_retry<Done>(client, [&]() -> StemStatus {
        Transfer t;
        t.cap = client.max_model_bytes;
        // Created (or emptied) for every attempt: each one starts from the first byte.
        std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(temp.c_str(), "wb"), &std::fclose);
        if (!file)
            return StemError::message("cannot create " + temp.string() + ": " + std::strerror(errno) + " (os error " +
                                      std::to_string(errno) + ")");
        t.file = file.get();
        if (auto e = perform(client, url, scheme, t)) return StemError::message(*e);
        // Buffered bytes may still fail to be written, for instance on a full disk; flushing here
        // reports that before the file takes its final name.
        if (std::fflush(file.get()) != 0)
            return StemError::message("write error: " + std::string(std::strerror(errno)) + " (os error " +
                                      std::to_string(errno) + ")");
        std::error_code ec;
        if (fs::exists(destination, ec)) fs::remove(destination, ec);  // a failure here is ignored
        fs::rename(temp, destination, ec);
        if (ec)
            return StemError::message("cannot move " + temp.string() + " into place: " + ec.message() + " (os error " +
                                      std::to_string(ec.value()) + ")");
        // Closes the progress with equal numbers even when no length was stated: a total of 0 with
        // 500 bytes done reports 500 of 500.
        const std::uint64_t m = std::max(t.total, t.done);
        emit_download_progress(m, m);
        return Done{};
    });
}

}  // namespace stem_splitter_core::io::net
