/*
 * Finds out whether a newer release is offered and replaces the program's own folder with it.
 * `check_for_update` asks the feed endpoints in order, reads the JSON description and compares
 * versions; the result carries the install folder, key and limits on to `install_update`. That one
 * downloads the package into memory, verifies its signature, and only then unpacks it and swaps
 * the folders, reporting each phase through a callback. The `spawn_` methods run these two on
 * detached threads that answer through a channel.
 */
#include "zo_vank_core/updater.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "quibex_json/error.hpp"
#include "quibex_json/value.hpp"
#include "zo_vank_core/http_fetch.hpp"
#include "zo_vank_core/minisign.hpp"
#include "zo_vank_core/package_unpack.hpp"

namespace zo_vank_core::updater {

namespace fs = std::filesystem;
using quibex_json::Value;

// ---- the program's place ---------------------------------------------------------------------

std::optional<fs::path> running_executable() {
    // The link is read once and the result, even a failure, is kept for the life of the process.
    // On Linux /proc/self/exe follows a renamed file and gains " (deleted)" after its removal, so
    // a read after an installation could give a different path.
    static const std::optional<fs::path> exe = []() -> std::optional<fs::path> {
        std::error_code ec;
        fs::path p = fs::read_symlink("/proc/self/exe", ec);
        if (ec || p.empty()) return std::nullopt;
        return p;
    }();
    return exe;
}

std::variant<fs::path, std::string> install_folder_for(const fs::path& exe) {
    // The program and every folder above it: a link anywhere would make the folder that is
    // replaced another one than the folder the program runs from.
    for (fs::path p = exe; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return std::string(std::strerror(errno));
        if (S_ISLNK(st.st_mode))
            return "the path of the program `" + exe.string() + "` passes through a symbolic link (" + p.string() + ")";
        // The root is its own parent, so without this break an absolute path would loop forever. A
        // relative path ends the loop by becoming empty.
        if (p == p.parent_path()) break;
    }
    std::error_code ec;
    const fs::path canonical = fs::canonical(exe, ec);
    if (ec) return ec.message();
    if (!canonical.has_parent_path() || canonical.parent_path() == canonical) return std::string(NO_EXTRACT_PATH);
    return canonical.parent_path();
}

// Returns the folder that stands in the way of an installation, or none when the swap can be
// attempted. The swap renames entries in the parent of the install folder, so that parent is what
// counts: for /opt/app/prog it is /opt. Changing entries there takes both write and search
// permission. An install folder without a parent of its own is itself returned.
std::optional<fs::path> unwritable_parent(const fs::path& exe) {
    std::error_code ec;
    fs::path canonical = fs::canonical(exe, ec);
    if (ec) canonical = exe;
    const fs::path folder = canonical.parent_path();
    if (folder.empty() || folder == folder.parent_path()) return folder.empty() ? fs::path("/") : folder;
    const fs::path parent = folder.parent_path();
    if (::access(parent.c_str(), W_OK | X_OK) != 0) return parent;
    return std::nullopt;
}

// ---- the feed ------------------------------------------------------------------------------------

std::string fill_placeholders(const std::string& endpoint, const semver::Version& current) {
    std::string version;
    for (unsigned char c : current.to_string()) {
        // "+" is encoded as well, because many servers decode it as a space in a query: "1.0.0+5"
        // is sent as "1.0.0%2B5".
        if (c == '+' || c < 0x20 || c >= 0x7f) {
            static const char* hex = "0123456789ABCDEF";
            version += '%';
            version += hex[c >> 4];
            version += hex[c & 15];
        } else {
            version += static_cast<char>(c);
        }
    }
    // Each placeholder is known in two spellings, since an endpoint that went through a URL
    // encoder has its braces as %7B and %7D.
    const std::pair<const char*, std::string> steps[] = {
        {"%7B%7Bcurrent_version%7D%7D", version}, {"%7B%7Btarget%7D%7D", TARGET}, {"%7B%7Barch%7D%7D", ARCH},
        {"{{current_version}}", version},         {"{{target}}", TARGET},         {"{{arch}}", ARCH}};
    std::string url = endpoint;
    for (const auto& [from, to] : steps) {
        // The search goes on behind the inserted text, so the loop ends even if a value contained
        // the placeholder itself.
        const std::string f(from);
        for (std::size_t at = url.find(f); at != std::string::npos; at = url.find(f, at + to.size()))
            url.replace(at, f.size(), to);
    }
    return url;
}

namespace {

// Reads exactly `n` digits and fails when the text is too short. On failure `out` may hold a
// partial value, so callers use it only after success. The widths used here, 2 and 4, cannot
// overflow an int.
bool digits(const std::string& s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// `m` must be 1 to 12, as it indexes the table; the caller tests the month before the day. Under
// the leap rule 2000 and 2024 give 29 days for February, 1900 gives 28.
int days_in_month(int y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : d[m - 1];
}

std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

}  // namespace

// Both alternatives are strings, so only the index tells them apart: 0 is the text to show, 1 the
// error. "2024-05-01T09:03:00.120Z" becomes "2024-05-01 9:03:00.12 +00:00:00", where the hour
// alone is not padded.
std::variant<std::string, std::string> format_pub_date(const std::string& s) {
    using R = std::variant<std::string, std::string>;
    auto bad = [](const char* what) { return R(std::in_place_index<1>, std::string(what)); };
    int y, mo, d, h, mi, se;
    if (!digits(s, 0, 4, y)) return bad("the 'year' component could not be parsed");
    if (s.size() < 5 || s[4] != '-') return bad("a character literal was not valid");
    if (!digits(s, 5, 2, mo) || mo < 1 || mo > 12) return bad("the 'month' component could not be parsed");
    if (s.size() < 8 || s[7] != '-') return bad("a character literal was not valid");
    if (!digits(s, 8, 2, d) || d < 1 || d > days_in_month(y, mo)) return bad("the 'day' component could not be parsed");
    if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return bad("a character literal was not valid");
    if (!digits(s, 11, 2, h) || h > 23) return bad("the 'hour' component could not be parsed");
    if (s.size() < 14 || s[13] != ':') return bad("a character literal was not valid");
    if (!digits(s, 14, 2, mi) || mi > 59) return bad("the 'minute' component could not be parsed");
    if (s.size() < 17 || s[16] != ':') return bad("a character literal was not valid");
    if (!digits(s, 17, 2, se) || se > 59) return bad("the 'second' component could not be parsed");
    // The fields up to the seconds have fixed widths and take up 19 characters. From here on the
    // lengths vary, so a running position is needed.
    std::size_t at = 19;
    std::string frac;
    if (at < s.size() && s[at] == '.') {
        ++at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') frac += s[at++];
        if (frac.empty()) return bad("the 'subsecond' component could not be parsed");
        // Digits beyond nanoseconds are cut off, not rounded.
        if (frac.size() > 9) frac.resize(9);
    }
    while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
    // A time without a fraction shows ".0". One written as ".000" ends the same way, since the
    // trimming above keeps one digit.
    if (frac.empty()) frac = "0";
    std::string offset;
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
        offset = "+00:00:00";
        ++at;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        int oh, om;
        const char sign = s[at];
        if (!digits(s, at + 1, 2, oh) || oh > 23) return bad("the 'offset hour' component could not be parsed");
        if (s.size() < at + 4 || s[at + 3] != ':') return bad("a character literal was not valid");
        if (!digits(s, at + 4, 2, om) || om > 59) return bad("the 'offset minute' component could not be parsed");
        // A zero offset is written with a plus sign even when the input was "-00:00"; "-05:30"
        // becomes "-05:30:00".
        offset = std::string(1, oh == 0 && om == 0 ? '+' : sign) + two(oh) + ":" + two(om) + ":00";
        // Skips the sign, two digits, the colon and two more digits.
        at += 6;
    } else {
        return bad("the 'offset hour' component could not be parsed");
    }
    if (at != s.size()) return bad("unexpected trailing characters; the end of input was expected");
    return R(std::in_place_index<0>, std::to_string(y) + "-" + two(mo) + "-" + two(d) + " " + std::to_string(h) + ":" +
                                         two(mi) + ":" + two(se) + "." + frac + " " + offset);
}

namespace {

// One downloadable package. `format` has passed `checked_format` and keeps the spelling used in
// the feed.
struct Entry {
    std::string url, signature, format;
};

// A release as the feed describes it. `has_platforms` tells which half is filled: `platforms` when
// it is true, `flat` otherwise. The two dates are set together or not at all.
struct Description {
    semver::Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date_raw;
    std::optional<std::string> pub_date;  // as shown
    bool has_platforms = false;
    std::vector<std::pair<std::string, Entry>> platforms;
    Entry flat;
};

// How a value that was not what a reader expected is named in the message.
std::string found(const Value& v) {
    switch (v.type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
    case Value::Type::Unsigned:
    case Value::Type::Signed: return "integer `" + v.dump() + "`";
    case Value::Type::Float: return "floating point `" + v.dump() + "`";
    case Value::Type::String: return "string " + v.dump();
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
    }
    return "value";
}

// Thrown by the readers below and caught in `check_for_update`, which then tries the next
// endpoint. It does not derive from std::exception, so a handler for that type would miss it.
struct DocError {
    std::string message;
};

std::string want_string(const Value& v) {
    if (!v.is_string()) throw DocError{"invalid type: " + found(v) + ", expected a string"};
    return v.as_string();
}

// A missing field and a JSON null both count as absent; any other type than a string is an error.
std::optional<std::string> want_optional_string(const Value* v) {
    if (!v || v->is_null()) return std::nullopt;
    return want_string(*v);
}

// The comparison ignores case, but the original spelling is returned, so "AppImage" stays
// "AppImage".
std::string checked_format(const std::string& f) {
    std::string lower;
    for (char c : f) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "nsis" && lower != "wix" && lower != "appimage" && lower != "app") throw DocError{UNKNOWN_FORMAT};
    return f;
}

Entry read_entry(const Value& v) {
    if (!v.is_object()) throw DocError{"invalid type: " + found(v) + ", expected a platform entry"};
    Entry e;
    // Tests the presence of all three fields first, so that the lookups below can be dereferenced
    // without a null check.
    for (const char* key : {"url", "signature", "format"}) {
        const Value* f = v.find(key);
        if (!f) throw DocError{std::string("missing field `") + key + "`"};
    }
    e.url = want_string(*v.find("url"));
    e.signature = want_string(*v.find("signature"));
    e.format = checked_format(want_string(*v.find("format")));
    return e;
}

Description read_description(const Value& doc) {
    if (!doc.is_object()) throw DocError{"invalid type: " + found(doc) + ", expected a release description"};
    Description d;
    const Value* version = doc.find("version");
    const Value* name = doc.find("name");
    // `name` is accepted in place of `version`. Having both is an error even when they agree,
    // because neither takes precedence.
    if (version && name) throw DocError{"duplicate field `version`"};
    if (!version) version = name;
    if (!version) throw DocError{"missing field `version`"};
    std::string text = want_string(*version);
    // Skips each leading "v", so "v1.2.3" is read as "1.2.3"; `semver::parse` would refuse the
    // letter.
    std::size_t vs = 0;
    while (vs < text.size() && text[vs] == 'v') ++vs;
    auto parsed = semver::parse(std::string_view(text).substr(vs));
    if (auto* e = std::get_if<std::string>(&parsed)) throw DocError{*e};
    d.version = std::get<semver::Version>(parsed);
    d.notes = want_optional_string(doc.find("notes"));
    d.pub_date_raw = want_optional_string(doc.find("pub_date"));
    if (d.pub_date_raw) {
        auto shown = format_pub_date(*d.pub_date_raw);
        // A date that cannot be read rejects the whole description, even though the field is
        // optional.
        if (shown.index() == 1) throw DocError{"invalid value for `pub_date`: " + std::get<1>(shown)};
        d.pub_date = std::get<0>(shown);
    }
    const Value* platforms = doc.find("platforms");
    if (platforms && !platforms->is_null()) {
        if (!platforms->is_object()) throw DocError{"invalid type: " + found(*platforms) + ", expected a map"};
        d.has_platforms = true;
        // Each entry is read, not only the one for this platform, so a faulty entry for another
        // platform rejects the description too.
        for (const auto& [key, entry] : platforms->as_object()) d.platforms.emplace_back(key, read_entry(entry));
    } else {
        // Without a platform map the package fields must stand at the top level. Null counts as
        // missing here, unlike inside a platform entry, where it is reported as a wrong type.
        const Value* url = doc.find("url");
        const Value* signature = doc.find("signature");
        const Value* format = doc.find("format");
        if (!url || url->is_null()) throw DocError{"the `url` field was not set on the updater response"};
        if (!signature || signature->is_null()) throw DocError{"the `signature` field was not set on the updater response"};
        if (!format || format->is_null()) throw DocError{"the `format` field was not set on the updater response"};
        d.flat = {want_string(*url), want_string(*signature), checked_format(want_string(*format))};
    }
    return d;
}

std::string trim(const std::string& s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t b = 0, e = s.size();
    while (b < e && space(s[b])) ++b;
    while (e > b && space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Builds a result with an error and no update. A default `UpdateCheckResult`, with neither, means
// that the program is up to date.
UpdateCheckResult failed(std::string text) { return UpdateCheckResult{std::move(text), std::nullopt}; }

}  // namespace

UpdateCheckResult check_for_update(const UpdaterConfig& config) {
    auto current = semver::parse(config.current_version);
    if (auto* e = std::get_if<std::string>(&current))
        return failed("invalid current_version '" + config.current_version + "': " + *e);
    const auto& current_version = std::get<semver::Version>(current);
    // All endpoints are tested before the first request, so one malformed entry stops the check
    // even if an earlier endpoint would have answered.
    for (const auto& endpoint : config.endpoints) {
        if (auto e = http::url_error(endpoint)) return failed("invalid update endpoint '" + endpoint + "': " + *e);
    }
    if (config.endpoints.empty()) return failed(NO_ENDPOINTS);
    const auto exe = config.executable ? config.executable : running_executable();
    if (!exe) return failed(NO_EXTRACT_PATH);
    // Settled before any request, so a program whose folder cannot be determined fails without
    // using the network.
    auto folder = install_folder_for(*exe);
    if (auto* e = std::get_if<std::string>(&folder)) return failed(*e);
    const fs::path bundle = std::get<fs::path>(folder);

    // Keeps the latest error while the endpoints are tried. It is reported only if none of them
    // yields a description.
    std::optional<std::string> remembered;
    std::optional<Description> desc;
    for (const auto& endpoint : config.endpoints) {
        const std::string url = fill_placeholders(endpoint, current_version);
        // Tested again because the placeholders have now been replaced. A bad result ends the
        // check; it does not move on to the next endpoint.
        if (auto e = http::url_error(url)) return failed(*e);
        http::Request request;
        request.url = url;
        request.headers = {{"Accept", "application/json"}};
        request.ca_file = config.ca_file;
        request.limits.connect_timeout = config.limits.connect_timeout;
        request.limits.low_speed_time = config.limits.low_speed_time;
        request.limits.total_timeout = config.limits.feed_timeout;
        request.limits.max_bytes = config.limits.feed_max_bytes;
        const auto response = http::get(request, FEED_TOO_LARGE);
        if (!response.transport_error.empty()) {
            remembered = response.transport_error;
            continue;
        }
        // An unsuccessful status leaves `remembered` as it is. If every endpoint answers this way,
        // the message is NO_VALID_RELEASE.
        if (response.status < 200 || response.status > 299) continue;
        // "No Content" is a full answer meaning that there is no update, so the remaining
        // endpoints are not asked.
        if (response.status == 204) return UpdateCheckResult{};
        try {
            desc = read_description(Value::parse(response.body));
            break;
        } catch (const quibex_json::JsonError& e) {
            remembered = e.what();
        } catch (const DocError& e) {
            remembered = e.message;
        }
    }
    if (!desc) return failed(remembered ? *remembered : std::string(NO_VALID_RELEASE));
    // The first readable description decides: if its version is equal or older, later endpoints
    // are not consulted. As `compare` counts build metadata, "1.0.0+2" is offered to a program at
    // "1.0.0+1".
    if (semver::compare(desc->version, current_version) <= 0) return UpdateCheckResult{};

    Entry entry;
    if (desc->has_platforms) {
        const auto it = std::find_if(desc->platforms.begin(), desc->platforms.end(),
                                     [](const auto& p) { return p.first == PLATFORM_KEY; });
        // Reached only for a newer version, so a feed without this platform is no error while the
        // program is up to date.
        if (it == desc->platforms.end())
            return failed(std::string("the platform `") + PLATFORM_KEY + "` was not found on the response `platforms` object");
        entry = it->second;
    } else {
        entry = desc->flat;
    }
    UpdateInfo info;
    info.version = desc->version.to_string();
    if (desc->notes) {
        // Blank notes are left out of what is shown, while the descriptor below keeps the text as
        // received.
        const std::string t = trim(*desc->notes);
        if (!t.empty()) info.notes = t;
    }
    info.pub_date = desc->pub_date;
    // Gathers what the installation needs, so that `install_update` can run later without the
    // configuration.
    auto& u = info.update;
    u.download_url = entry.url;
    u.signature = entry.signature;
    u.format = entry.format;
    u.bundle_path = bundle;
    u.current_version = current_version;
    u.version = desc->version;
    u.date = desc->pub_date_raw;
    u.notes = desc->notes;
    u.endpoints = config.endpoints;
    u.pubkey = config.pubkey;
    u.ca_file = config.ca_file;
    u.limits = config.limits;
    return UpdateCheckResult{std::nullopt, std::move(info)};
}

// ---- the installation --------------------------------------------------------------------------

namespace {

// The length serves only the progress display, so text that is not a plain number, or is too large
// for 64 bits, gives none and no error. One leading "+" is accepted, but "+" alone is not.
std::optional<std::uint64_t> parse_content_length(const std::optional<std::string>& raw) {
    if (!raw || raw->empty()) return std::nullopt;
    std::string_view v = *raw;
    if (v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

// Deletes a folder tree without following links; folders without write permission are opened
// up first so that their entries can go.
void remove_tree(const fs::path& p) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(p, ec))) {
        fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto it = fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // `is_directory` follows links, so the second test is needed to keep the permission
            // change off a link's target. The change comes before `increment` enters the folder,
            // which must be readable by then.
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    // Errors are not reported. Callers use this for clean-up, and a leftover does not alter the
    // result they return.
    fs::remove_all(p, ec);
}

// The errors that mean the folder may not be changed. `put_in_place` reports them as MOVE_FAILED
// and other errors with the system's own text.
bool refused(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// Gives six letters or digits, which keep the set-aside folder from meeting a leftover of the same
// name. If /dev/urandom does not deliver all six bytes, `rand` fills them.
std::string random_suffix() {
    static const char* chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string s;
    unsigned char bytes[6];
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::read(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) {
        for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
    }
    if (fd >= 0) ::close(fd);
    for (unsigned char b : bytes) s += chars[b % 62];
    return s;
}

// Unpacks the package beside the install folder and exchanges the two folders; the old copy is
// removed afterwards. None on success.
std::optional<std::string> put_in_place(const std::string& package, const ReleaseDescriptor& u) {
    const fs::path bundle = u.bundle_path;
    const fs::path parent = bundle.parent_path();
    const std::string name = bundle.filename().string();
    // The name is empty when the install folder is the root, which has no parent to swap it in.
    if (name.empty() || parent.empty()) return std::string(MOVE_FAILED);
    // The status query and the renames below are relative to this descriptor, so they act on the
    // same folder even if its path changes meanwhile.
    const int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pfd < 0) return refused(errno) ? std::string(MOVE_FAILED) : std::string(std::strerror(errno));
    // Closes the parent on every return below, of which there are many.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } close_parent{pfd};
    struct stat installed {};
    // The flag makes a link at this name show up as a link, so the folder test below refuses it.
    if (::fstatat(pfd, name.c_str(), &installed, AT_SYMLINK_NOFOLLOW) != 0) return std::string(std::strerror(errno));
    if (!S_ISDIR(installed.st_mode)) return "the install folder `" + bundle.string() + "` is not a folder";

    // The staging folder lies in the same parent, so that the swap is a rename on one
    // file system.
    std::string staging_template = (parent / ("." + name + ".update-XXXXXX")).string();
    // `mkdtemp` creates the folder and writes the chosen name into the template, so the path is
    // taken from it only afterwards. For /opt/app the result is /opt/.app.update- and six
    // characters.
    if (!::mkdtemp(staging_template.data())) return refused(errno) ? std::string(MOVE_FAILED) : std::string(std::strerror(errno));
    const fs::path staging(staging_template);
    const std::string staging_name = staging.filename().string();
    // Through this descriptor the staging folder gets the installed folder's permission bits plus
    // full access for the owner: 0555 becomes 0755. The unpacking then writes through it too.
    const int sfd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sfd < 0) {
        // Saved first, because the clean-up makes system calls that can overwrite errno.
        const int err = errno;
        remove_tree(staging);
        return std::string(std::strerror(err));
    }
    ::fchmod(sfd, (installed.st_mode & 0777) | 0700);
    unpack::Limits limits{u.limits.unpacked_max_bytes, u.limits.unpacked_max_entries};
    auto unpacked = unpack::unpack_tar_gz(package, sfd, staging.string(), limits);
    ::close(sfd);
    // A value here is the error text. The installed folder has not been touched up to this point,
    // so removing the staging folder undoes everything.
    if (unpacked) {
        remove_tree(staging);
        return unpacked;
    }
    // The exchange is atomic: the install name refers to the old or the new folder at each moment
    // and is never missing. The running program keeps its open executable even after the old copy
    // is deleted.
    if (::renameat2(pfd, staging_name.c_str(), pfd, name.c_str(), RENAME_EXCHANGE) == 0) {
        // The staging name now holds the old copy.
        remove_tree(staging);
        return std::nullopt;
    }
    const int err = errno;
    // These three errors mean that the kernel or the file system lacks the exchange, so the
    // fallback is tried. Any other error is final.
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) {
        remove_tree(staging);
        return refused(err) ? std::string(MOVE_FAILED) : std::string(std::strerror(err));
    }
    // A file system without the exchange: two renames, and the installed folder is put back
    // when the second one fails.
    const std::string aside = "." + name + ".old-" + random_suffix();
    // Between this rename and the next one no folder has the install name, a gap that the exchange
    // avoids.
    if (::renameat(pfd, name.c_str(), pfd, aside.c_str()) != 0) {
        const int e = errno;
        remove_tree(staging);
        return refused(e) ? std::string(MOVE_FAILED) : std::string(std::strerror(e));
    }
    if (::renameat(pfd, staging_name.c_str(), pfd, name.c_str()) != 0) {
        // Kept before the rename back, which can set errno itself; the message should tell why the
        // second rename failed.
        const int e = errno;
        ::renameat(pfd, aside.c_str(), pfd, name.c_str());
        remove_tree(staging);
        return refused(e) ? std::string(MOVE_FAILED) : std::string(std::strerror(e));
    }
    // Deleted only now, since the old copy was needed for the way back until the second rename
    // succeeded.
    remove_tree(parent / aside);
    return std::nullopt;
}

}  // namespace

// Runs the whole installation on the calling thread and reports through `emit`. The phases come in
// a fixed order: preparing, downloading, verifying, installing. Every return goes through
// `finish`, so the Finished event comes last, with an error text or with none on success.
void install_update(const UpdateInfo& info, const std::function<void(const UpdateInstallEvent&)>& emit) {
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        const auto d = std::chrono::steady_clock::now() - start;
        return std::chrono::duration_cast<std::chrono::nanoseconds>(d.count() < 0 ? decltype(d)::zero() : d);
    };
    auto progress = [&](UpdateInstallPhase phase, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
        UpdateInstallEvent e;
        e.kind = UpdateInstallEvent::Kind::Progress;
        e.progress = {phase, downloaded, total, elapsed()};
        emit(e);
    };
    auto finish = [&](std::optional<std::string> error) {
        UpdateInstallEvent e;
        e.kind = UpdateInstallEvent::Kind::Finished;
        e.error = std::move(error);
        emit(e);
    };
    const auto& u = info.update;
    progress(UpdateInstallPhase::Preparing, 0, std::nullopt);

    http::Request request;
    request.url = u.download_url;
    request.headers = u.headers;
    bool accept = false, agent = false;
    // HTTP header names ignore case, so they are compared in lower case; a given "ACCEPT" also
    // suppresses the default below.
    for (const auto& [k, v] : u.headers) {
        std::string lower;
        for (char c : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        accept = accept || lower == "accept";
        agent = agent || lower == "user-agent";
    }
    if (!accept) request.headers.emplace_back("Accept", "application/octet-stream");
    if (!agent) request.headers.emplace_back("User-Agent", "quibex-updater/" + u.current_version.to_string());
    request.ca_file = u.ca_file;
    request.limits.connect_timeout = u.limits.connect_timeout;
    request.limits.low_speed_time = u.limits.low_speed_time;
    // A timeout set on the descriptor takes precedence over the general package limit.
    request.limits.total_timeout = u.timeout ? *u.timeout : u.limits.package_timeout;
    request.limits.max_bytes = u.limits.package_max_bytes;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    bool total_read = false;
    auto response = http::get(request, PACKAGE_TOO_LARGE, [&](std::string_view piece, const std::optional<std::string>& cl) {
        // The length is parsed with the first piece only. The flag is needed because an absent
        // length also leaves `total` empty.
        if (!total_read) {
            total = parse_content_length(cl);
            total_read = true;
        }
        // An unsigned sum smaller than one of its parts has wrapped, so the counter is held at its
        // maximum.
        downloaded = downloaded + piece.size() < downloaded ? UINT64_MAX : downloaded + piece.size();
        progress(UpdateInstallPhase::Downloading, downloaded, total);
        return true;
    });
    if (!response.transport_error.empty()) return finish(response.transport_error);
    if (response.status < 200 || response.status > 299)
        return finish("`Download request failed with status: " + http::status_text(response.status) + "`");
    // With an empty body the callback may not have run, so the length is taken from the response
    // itself.
    if (!total_read) total = parse_content_length(response.content_length);
    // The read that finds the end adds nothing.
    progress(UpdateInstallPhase::Downloading, downloaded, total);
    progress(UpdateInstallPhase::Verifying, downloaded, total);
    // The signature covers the complete body, so it can be tested only after the download. This
    // must stay ahead of `put_in_place`, which writes the package's contents to disk.
    if (auto bad = minisign::verify(u.pubkey, u.signature, response.body)) return finish(*bad);
    // Without a known length the received size serves as the total, so the display shows a
    // complete download.
    progress(UpdateInstallPhase::Installing, downloaded, total ? *total : downloaded);
    finish(put_in_place(response.body, u));
}

// The thread gets its own copy of the configuration, so the caller's may change or go away. The
// thread is detached and never joined, which leaves the receiver as the only way to its result.
// None means that no thread could be started.
std::optional<Updater::CheckReceiver> Updater::spawn_check(const UpdaterConfig& config) {
    auto [tx, rx] = Channel<UpdateCheckResult>::make();
    try {
        std::thread([tx = std::move(tx), config]() mutable {
            tx.send(check_for_update(config));
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    // `rx` is a structured binding, which a return statement does not move by itself.
    return std::move(rx);
}

// Works like `spawn_check`, but the channel carries a series of progress events followed by the
// final one.
std::optional<Updater::InstallReceiver> Updater::spawn_install(const UpdateInfo& info) {
    auto [tx, rx] = Channel<UpdateInstallEvent>::make();
    try {
        std::thread([tx = std::move(tx), info]() mutable {
            // The reference to `tx` stays valid, since the thread's lambda owns the sender and
            // `install_update` returns before the lambda ends.
            install_update(info, [&tx](const UpdateInstallEvent& e) { tx.send(e); });
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    return std::move(rx);
}

}  // namespace zo_vank_core::updater
