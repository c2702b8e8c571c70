// The project list, the meta row, the media caches and file references.

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "quibex_core/database/app_database.hpp"
#include "quibex_core/regular_file.hpp"

namespace quibex_core::database {

namespace fs = std::filesystem;

// Well-formed UTF-8 passes through byte for byte and each ill-formed stretch becomes U+FFFD, so
// the result is valid UTF-8 for any input. Once a replacement has been made, the original bytes
// cannot be recovered from the result.
std::string lossy_utf8(std::string_view b) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(b.size());
    std::size_t i = 0;
    const std::size_t n = b.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(b[k]); };
    while (i < n) {
        unsigned char c = byte(i);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t len = 0;
        // These bounds apply to the second byte only; later bytes take the full 80 to BF. The
        // narrowed cases shut out encodings that have the right shape but are not allowed: E0 80
        // would be overlong, ED A0 a surrogate, F0 80 overlong again, and F4 90 lies above
        // U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        // No sequence can begin with this byte: a stray continuation byte (80 to BF), C0, C1, or
        // F5 and above. Only this one byte is consumed, so decoding picks up again at the next.
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Take the longest valid prefix of the sequence; an incomplete one is replaced once.
        std::size_t k = 1;
        // For E2 82 41 the loop accepts 82, stops at 41 with k = 2, and the two bytes give a
        // single replacement; 41 is then read as a plain "A". The end of the input stops the loop
        // in the same way, so a cut-off tail also gives one replacement.
        for (; k < len && i + k < n; ++k) {
            unsigned char d = byte(i + k);
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (d < l || d > h) break;
        }
        if (k == len) {
            out.append(b.substr(i, len));
        } else {
            out += kReplacement;
        }
        // k is at least 1, so the scan moves forward on every pass. The byte that broke a sequence
        // is not counted in k, because it may itself begin a valid character.
        i += k;
    }
    return out;
}

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

// Works on the spelling alone and never touches the disk: "/a//b/./c/" becomes "/a/b/c", while
// "./a" keeps its leading dot and so differs from "a".
fs::path cache_path_key(const fs::path& path) {
    fs::path out;
    bool first = true, any = false;
    for (const auto& part : path) {
        const auto& n = part.native();
        const bool lead = first;
        first = false;
        // Empty parts come from doubled or trailing separators; "." past the start names the
        // same folder. The parts kept are those that playlist::same_path compares, so two
        // paths share a key exactly when they are the same path there. ".." is kept: without
        // the file system a link could make "a/.." differ from "".
        if (n.empty() || (!lead && n == ".")) continue;
        out /= part;
        any = true;
    }
    return any ? out : path;
}

std::int64_t unix_now_secs() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

namespace {

// Identifies one state of a file, not just its place: once the size or the modification second
// changes, rows stored under the old values no longer match.
struct CacheKey {
    std::string path;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
};

// Whole seconds of the modification time, 0 before the epoch.
std::int64_t cache_mtime(const struct stat& st) {
    // The stored keys and CachedDuration::describes both convert through here, so a time before
    // the epoch turns into 0 on both sides and still compares equal.
    return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

// The file is looked up under the path as given, and only the stored text uses the normalised
// spelling. When the stat fails there is no key: the getters then report a miss and the setters
// store nothing.
std::optional<CacheKey> cache_key(const fs::path& path) {
    struct stat st {};
    if (!regular_file::stat_path(path, st)) return std::nullopt;
    CacheKey k;
    k.path = path_text(cache_path_key(path));
    k.size = static_cast<std::int64_t>(st.st_size);
    k.mtime = cache_mtime(st);
    return k;
}

// Guards the pointer below, not the running of the hook it points to.
std::mutex g_row_hook_mutex;
std::shared_ptr<const std::function<void(const fs::path&)>> g_row_hook;

void run_row_hook(const fs::path& path) {
    std::shared_ptr<const std::function<void(const fs::path&)>> hook;
    {
        std::lock_guard lock(g_row_hook_mutex);
        // The pointer is copied under the lock and called after it is released. A hook may
        // therefore call set_duration_row_hook without deadlock, and one replaced during its own
        // call stays alive until that call returns.
        hook = g_row_hook;
    }
    if (hook) (*hook)(path);
}

}  // namespace

void set_duration_row_hook(std::function<void(const fs::path&)> hook) {
    std::lock_guard lock(g_row_hook_mutex);
    // An empty function is stored as a null pointer, which clears the hook and lets run_row_hook
    // test the pointer alone.
    g_row_hook = hook ? std::make_shared<const std::function<void(const fs::path&)>>(std::move(hook)) : nullptr;
}

// ---- projects -------------------------------------------------------------------------------

Result<std::vector<ProjectInfo>> AppDatabase::list_projects() {
    std::vector<ProjectInfo> list;
    try {
        // Creation times are whole seconds, so the id settles the order of projects made within
        // the same second.
        auto q = conn_.prepare_cached("SELECT id, name, project_number FROM projects ORDER BY created_at, id");
        while (q.step()) {
            ProjectInfo p;
            auto id = q.get_i64(0);
            auto name = q.get_text(1);
            // One unreadable row fails the whole call, so a caller never takes a shortened list
            // for the full one.
            if (!id) return DbError{20, "invalid column type in column 0 (id)"};
            if (!name) return DbError{20, "invalid column type or text in column 1 (name)"};
            p.id = *id;
            p.name = std::move(*name);
            // NULL is a valid state and leaves the number unset; only a value that is present but
            // not readable as an integer is an error.
            if (q.column_type(2) != sqlite::Type::Null) {
                auto num = q.get_i64(2);
                if (!num) return DbError{20, "invalid column type in column 2 (project_number)"};
                p.project_number = *num;
            }
            list.push_back(std::move(p));
        }
    } catch (const sqlite::Error& e) {
        return DbError::from(e);
    }
    return list;
}

// A failed query also gives 0, so the result alone does not tell an empty table from an unreadable
// one.
std::int64_t AppDatabase::project_count() {
    try {
        auto q = conn_.prepare_cached("SELECT COUNT(*) FROM projects");
        if (q.step()) return q.get_i64(0).value_or(0);
    } catch (const sqlite::Error&) {
    }
    return 0;
}

Result<std::int64_t> AppDatabase::create_project(std::string_view name) {
    const std::int64_t now = unix_now_secs();
    std::set<std::int64_t> used;
    if (auto list = list_projects()) {
        for (const auto& p : list.value()) {
            if (p.project_number) used.insert(*p.project_number);
        }
    }
    // Takes the lowest free number, so gaps left by other projects are filled: with 1, 2 and 4 in
    // use the new project gets 3.
    std::int64_t number = 1;
    while (used.count(number)) ++number;
    try {
        auto q = conn_.prepare_cached(
            "INSERT INTO projects (name, created_at, last_modified, project_number)\n VALUES (?1, ?2, ?2, ?3)");
        // ?2 appears twice in the statement, so a new project starts with equal creation and
        // modification times.
        q.bind(1, name).bind(2, now).bind(3, number);
        q.run();
    } catch (const sqlite::Error& e) {
        return DbError::from(e);
    }
    // SQLite keeps this value per connection, so it has to be read before anything else inserts
    // through conn_.
    return conn_.last_insert_rowid();
}

// A project that does not exist and a query that fails both come back as nullopt.
std::optional<std::string> AppDatabase::get_project_name(std::int64_t project_id) {
    try {
        auto q = conn_.prepare_cached("SELECT name FROM projects WHERE id = ?1");
        q.bind(1, project_id);
        if (q.step()) return q.get_text(0);
    } catch (const sqlite::Error&) {
    }
    return std::nullopt;
}

std::optional<std::int64_t> AppDatabase::get_project_number(std::int64_t project_id) {
    try {
        auto q = conn_.prepare_cached("SELECT project_number FROM projects WHERE id = ?1");
        q.bind(1, project_id);
        if (q.step()) return q.get_i64(0);
    } catch (const sqlite::Error&) {
    }
    return std::nullopt;
}

std::optional<std::int64_t> AppDatabase::get_active_project_id() {
    try {
        auto q = conn_.prepare_cached("SELECT active_project_id FROM meta WHERE id = 1");
        if (q.step()) return q.get_i64(0);
    } catch (const sqlite::Error&) {
    }
    return std::nullopt;
}

std::optional<fs::path> AppDatabase::get_app_data_dir() {
    try {
        auto q = conn_.prepare_cached("SELECT app_data_dir FROM meta WHERE id = 1");
        if (q.step()) {
            if (auto t = q.get_text(0)) return fs::path(*t);
        }
    } catch (const sqlite::Error&) {
    }
    return std::nullopt;
}

Status AppDatabase::set_active_project_id(std::optional<std::int64_t> project_id) {
    return capture([&] {
        // The settings live in the single meta row with id 1. This updates that row and does not
        // create it, so the row has to exist beforehand.
        auto q = conn_.prepare_cached("UPDATE meta SET active_project_id = ?1 WHERE id = 1");
        q.bind(1, project_id);
        q.run();
    });
}

Status AppDatabase::set_app_data_dir(const std::optional<fs::path>& dir) {
    return capture([&] {
        auto q = conn_.prepare_cached("UPDATE meta SET app_data_dir = ?1 WHERE id = 1");
        // An absent directory is written as NULL, which clears the setting.
        if (dir) q.bind(1, path_text(*dir));
        else q.bind_null(1);
        q.run();
    });
}

// ---- media caches ---------------------------------------------------------------------------

std::optional<double> AppDatabase::get_cached_duration(const fs::path& path) {
    auto key = cache_key(path);
    if (!key) return std::nullopt;
    try {
        // Path, size and time must all match, so a row left from an earlier state of the file
        // counts as a miss and not as a stale duration.
        auto q = conn_.prepare_cached(
            "SELECT duration_secs FROM file_cache\n WHERE file_path = ?1 AND file_size = ?2 AND last_modified = ?3");
        q.bind(1, key->path).bind(2, key->size).bind(3, key->mtime);
        if (q.step()) return q.get_f64(0);
    } catch (const sqlite::Error&) {
    }
    return std::nullopt;
}

void AppDatabase::set_cached_duration(const fs::path& path, double duration_secs) {
    auto key = cache_key(path);
    if (!key) return;
    // The caller is not told when the write fails; the cost is a later cache miss.
    ignore_failure([&] {
        auto q = conn_.prepare_cached(
            "INSERT OR REPLACE INTO file_cache (file_path, duration_secs, file_size, last_modified)\n"
            " VALUES (?1, ?2, ?3, ?4)");
        q.bind(1, key->path).bind(2, duration_secs).bind(3, key->size).bind(4, key->mtime);
        q.run();
    });
}

// Lets a caller that already holds a stat result judge a row from cached_duration_row, with the
// same conversions that cache_key used when the row was stored.
bool AppDatabase::CachedDuration::describes(const struct stat& st) const {
    return size == static_cast<std::int64_t>(st.st_size) && mtime == cache_mtime(st);
}

// Unlike get_cached_duration this does not stat the file: it returns whatever row the path has,
// current or not, and leaves the check to describes. The hook runs before the query, whether or
// not a row is found.
std::optional<AppDatabase::CachedDuration> AppDatabase::cached_duration_row(const fs::path& path) {
    run_row_hook(path);
    try {
        auto q = conn_.prepare_cached("SELECT duration_secs, file_size, last_modified FROM file_cache WHERE file_path = ?1");
        // Must build the text exactly as cache_key does, or rows that were stored would not be
        // found.
        q.bind(1, path_text(cache_path_key(path)));
        if (!q.step()) return std::nullopt;
        const auto secs = q.get_f64(0);
        const auto size = q.get_i64(1);
        const auto mtime = q.get_i64(2);
        // A row with any of the three values unreadable counts as no row.
        if (!secs || !size || !mtime) return std::nullopt;
        return CachedDuration{*secs, *size, *mtime};
    } catch (const sqlite::Error&) {
    }
    return std::nullopt;
}

std::optional<std::string> AppDatabase::get_cached_hash(const fs::path& path) {
    auto key = cache_key(path);
    if (!key) return std::nullopt;
    try {
        // Follows the same rule as the duration cache, but in a table of its own, so a file can
        // have a hash without a duration and the other way round.
        auto q = conn_.prepare_cached(
            "SELECT hash FROM media_hashes\n WHERE file_path = ?1 AND file_size = ?2 AND last_modified = ?3");
        q.bind(1, key->path).bind(2, key->size).bind(3, key->mtime);
        if (q.step()) return q.get_text(0);
    } catch (const sqlite::Error&) {
    }
    return std::nullopt;
}

void AppDatabase::set_cached_hash(const fs::path& path, std::string_view hash) {
    auto key = cache_key(path);
    if (!key) return;
    ignore_failure([&] {
        auto q = conn_.prepare_cached(
            "INSERT OR REPLACE INTO media_hashes (file_path, hash, file_size, last_modified)\n VALUES (?1, ?2, ?3, ?4)");
        q.bind(1, key->path).bind(2, hash).bind(3, key->size).bind(4, key->mtime);
        q.run();
    });
}

// ---- file references ------------------------------------------------------------------------

std::int64_t AppDatabase::count_file_references(std::string_view path) {
    try {
        // Counts uses, not distinct files: a path on two buttons and one track gives 3. The text
        // is compared as passed, without the normalisation the caches apply.
        auto q = conn_.prepare_cached(
            "SELECT\n (SELECT COUNT(*) FROM buttons WHERE file_path = ?1) +\n"
            " (SELECT COUNT(*) FROM playlist_tracks WHERE file_path = ?1)");
        q.bind(1, path);
        if (q.step()) return q.get_i64(0).value_or(0);
    } catch (const sqlite::Error&) {
    }
    return 0;
}

Result<std::vector<std::string>> AppDatabase::list_project_file_paths(std::int64_t project_id) {
    std::vector<std::string> out;
    try {
        // UNION drops duplicates across the two tables, so a file used by both a button and a
        // track is listed once. The comparison with '' is not true for NULL either, so tracks
        // without a path are left out too.
        auto q = conn_.prepare_cached(
            "SELECT DISTINCT file_path FROM buttons\n"
            " WHERE project_id = ?1 AND file_path IS NOT NULL AND file_path != ''\n"
            " UNION\n"
            " SELECT DISTINCT file_path FROM playlist_tracks\n"
            " WHERE project_id = ?1 AND file_path != ''");
        q.bind(1, project_id);
        while (q.step()) {
            auto t = q.get_text(0);
            if (!t) return DbError{20, "invalid column type or text in column 0 (file_path)"};
            out.push_back(std::move(*t));
        }
    } catch (const sqlite::Error& e) {
        return DbError::from(e);
    }
    return out;
}

std::int64_t AppDatabase::file_references_outside_project(std::int64_t project_id, std::string_view path) {
    std::int64_t total = 0;
    for (const char* sql : {"SELECT COUNT(*) FROM buttons WHERE project_id != ?1 AND file_path = ?2",
                            "SELECT COUNT(*) FROM playlist_tracks WHERE project_id != ?1 AND file_path = ?2"}) {
        // Each table has its own try, so a failure in one still leaves the other's count in the
        // total.
        try {
            auto q = conn_.prepare_cached(sql);
            q.bind(1, project_id).bind(2, path);
            if (q.step()) total += q.get_i64(0).value_or(0);
        } catch (const sqlite::Error&) {
        }
    }
    return total;
}

}  // namespace quibex_core::database
