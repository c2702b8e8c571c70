/*
 * Runs one size-capped HTTPS GET through libcurl and turns what went wrong into a sentence. The
 * URL is parsed first, then an easy handle is set up whose header and body callbacks share one
 * Transfer record on the stack of get. The callbacks fill the response and raise a flag when they
 * break the transfer off; get reads the flags afterwards to tell an oversize body, a plain error
 * status and a transport failure apart.
 */
#include "zo_vank_core/http_fetch.hpp"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

namespace zo_vank_core::http {

namespace {

// curl's global set-up must come before other curl use, and the once_flag makes threads that
// arrive together wait for the first to finish it.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    CURL* curl = nullptr;
    const Request* request = nullptr;
    const OnRead* on_read = nullptr;
    Response response;
    // oversize and stopped are kept apart because both end in the same curl write error: get
    // reports the first as a failure but lets the second pass when the status is outside 200..299.
    bool oversize = false;
    bool stopped = false;
};

bool success(long status) { return status >= 200 && status <= 299; }

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    // Each response (a redirect, then the final one) starts with its status line.
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") t->response.content_length.reset();
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        // Header names are case-insensitive. The cast to unsigned char is needed because tolower
        // is undefined for negative values other than EOF.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "content-length") {
            // curl hands over the line with its line ending, so "Content-Length: 42\r\n" leaves
            // "42". Nothing here checks that it is a number.
            std::string_view v = line.substr(colon + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
                v.remove_suffix(1);
            t->response.content_length = std::string(v);
        }
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (!success(status)) {
        // Only the status matters for an answer that is not a success.
        t->stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    // A piece that lands exactly on the cap is kept: with 1048576 allowed and 1048000 held, 576
    // more bytes pass and 577 do not. Testing before the append keeps the body within the cap even
    // when the server declared no length.
    if (t->response.body.size() + n > t->request->limits.max_bytes) {
        t->oversize = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t->response.body.append(data, n);
    // on_read is empty by default, and calling an empty std::function throws. The piece is already
    // in the body when on_read sees it.
    if (*t->on_read && !(*t->on_read)(std::string_view(data, n), t->response.content_length)) {
        t->stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// The server a URL names, for the operator's sentence; the whole URL when it names none.
std::string host_of(const std::string& url) {
    std::string host = url;
    if (CURLU* u = curl_url()) {
        char* h = nullptr;
        if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h &&
            *h)
            host = h;
        curl_free(h);
        curl_url_cleanup(u);
    }
    return host;
}

}  // namespace

// get passes the URL first asked for, so after a redirect the sentence still names the original
// server.
std::string transfer_failure(int code, const std::string& url) {
    const std::string host = host_of(url);
    switch (static_cast<CURLcode>(code)) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return "Could not find the server " + host + " (its name does not resolve). Check the network connection.";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "Could not find the proxy server on the way to " + host + ". Check the network connection.";
        case CURLE_COULDNT_CONNECT:
            return "Could not connect to " + host + ". Check the network connection.";
        case CURLE_OPERATION_TIMEDOUT:
            return "The server " + host + " did not answer in time. Check the network connection.";
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
            return "The server " + host + " could not prove who it is (its certificate is not trusted), so nothing was taken from it.";
        case CURLE_SSL_CONNECT_ERROR:
            return "A secure connection to " + host + " could not be made.";
        case CURLE_PARTIAL_FILE:
            return "The download from " + host + " stopped before it was complete. Try again later.";
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            return "The connection to " + host + " broke off. Try again later.";
        case CURLE_TOO_MANY_REDIRECTS:
            return "The server " + host + " sent the request on too many times.";
        // A plain http address gets this far: url_error accepts it as well formed, and the
        // protocol limit set in get refuses it when the transfer starts.
        case CURLE_UNSUPPORTED_PROTOCOL:
            return "The address of " + host + " is not a secure (https) one; only secure connections are used.";
        default:
            return "Could not reach " + host + " (" + curl_easy_strerror(static_cast<CURLcode>(code)) + ").";
    }
}

std::string status_text(long status) {
    static const std::pair<long, const char*> reasons[] = {
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {300, "Multiple Choices"},
        {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
        {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {413, "Payload Too Large"},
        {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
    // 404 gives "404 Not Found"; a code outside the table, such as 418, gives "418 <unknown status
    // code>".
    for (const auto& [code, reason] : reasons)
        if (code == status) return std::to_string(status) + " " + reason;
    return std::to_string(status) + " <unknown status code>";
}

// Parses with flags 0, so a URL without a scheme is an error and no scheme is guessed.
std::optional<std::string> url_error(const std::string& url) {
    global_init();
    CURLU* u = curl_url();
    if (!u) return std::string("out of memory");
    std::optional<std::string> error;
    if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
        error = curl_url_strerror(rc);
    } else {
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || !host || !*host) error = "empty host";
        curl_free(host);
    }
    curl_url_cleanup(u);
    return error;
}

// A 404 is not a transport failure: it returns with its status, no body and transport_error empty.
// When a 200 breaks off midway, the pieces read so far stay in the body, so a caller has to look
// at transport_error first.
Response get(const Request& request, const std::string& oversize_text, const OnRead& on_read) {
    global_init();
    Transfer t;
    t.request = &request;
    t.on_read = &on_read;
    if (auto bad = url_error(request.url)) {
        t.response.transport_error = "builder error: " + *bad;
        return std::move(t.response);
    }
    t.curl = curl_easy_init();
    if (!t.curl) {
        t.response.transport_error = "could not start an HTTP transfer";
        return std::move(t.response);
    }
    curl_slist* headers = nullptr;
    // curl_slist_append copies the string, so the temporary may go, but the handle only borrows
    // the list, which must live until the transfer is over.
    for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    const auto& l = request.limits;
    curl_easy_setopt(t.curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(t.curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
    // HTTPS only, also where a redirect leads; the peer's certificate and name always checked.
    curl_easy_setopt(t.curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(t.curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(t.curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(t.curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(t.curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (request.ca_file) curl_easy_setopt(t.curl, CURLOPT_CAINFO, request.ca_file->c_str());
    // curl_easy_setopt is variadic and converts nothing, so each number is cast to the type its
    // option reads.
    curl_easy_setopt(t.curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(l.connect_timeout.count()));
    curl_easy_setopt(t.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(l.total_timeout.count()));
    curl_easy_setopt(t.curl, CURLOPT_LOW_SPEED_LIMIT, l.low_speed_bytes);
    curl_easy_setopt(t.curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(l.low_speed_time.count()));
    // Refuses a body whose declared length is over the cap before it is read; on_body covers one
    // that comes without a length.
    curl_easy_setopt(t.curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(l.max_bytes));
    curl_easy_setopt(t.curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(t.curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
    const CURLcode rc = curl_easy_perform(t.curl);
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.response.status);
    // When on_body refuses the body of a 404, rc is a write error, yet stopped and the status
    // together keep transport_error empty. A stop by on_read on a 200 does set it, through the
    // default sentence of transfer_failure.
    if (t.oversize || rc == CURLE_FILESIZE_EXCEEDED) {
        t.response.transport_error = oversize_text;
    } else if (rc != CURLE_OK && !(t.stopped && !success(t.response.status))) {
        t.response.transport_error = transfer_failure(rc, request.url);
    }
    if (!success(t.response.status)) t.response.body.clear();
    curl_slist_free_all(headers);
    curl_easy_cleanup(t.curl);
    return std::move(t.response);
}

}  // namespace zo_vank_core::http
