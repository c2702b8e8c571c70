#include "velko_quibex/commands/audit_commands.hpp"
#include "velko_quibex/commands/save_target.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>

#include "quibex_json/codec.hpp"
#include "quibex_core/replace_file.hpp"
#include "velko_quibex/commands/arguments.hpp"
#include "velko_quibex/commands/project_commands.hpp"

namespace velko_quibex::commands {

namespace qa = quibex_core::audit;
using quibex_json::Value;
using namespace arguments;

namespace {

void lower_ascii(std::string& s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}
void upper_ascii(std::string& s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

std::string_view kind_text(qa::AuditEventKind k) {
    for (const auto& t : quibex_json::EnumDesc<qa::AuditEventKind>::texts)
        if (t.value == k) return t.text;
    return "";
}

std::string secs3(float v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(v));
    return buf;
}

std::string gangs(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += '|';
        out += names[i];
    }
    return out;
}

}  // namespace

namespace {

namespace store = quibex_core::database::audit_store;

// How long the viewer waits for the entries queued before it to be stored. The disk writer
// stores them within milliseconds, unless a flood of triggers (thousands of OSC datagrams)
// queued them faster than it can: the viewer then shows what is stored, and the newer entries
// when it asks again, rather than waiting behind the whole backlog.
constexpr std::chrono::milliseconds kViewerWaitsForTheWriter{100};

// Runs `read` on a connection that sees the open project's stored log: one of its own, without
// the lock, once the entries queued so far are stored (at most `bound` for them, when given);
// under the lock on the state's own connection when no second one can be had (a database
// without a file).
template <class F>
auto read_stored_log(const StateHandle& h, F&& read, std::optional<std::chrono::milliseconds> bound = std::nullopt)
    -> decltype(read(std::declval<quibex_core::database::sqlite::Connection&>(), std::int64_t{})) {
    std::string file;
    std::int64_t project = 0;
    AppState::QueuedWrites queued;
    {
        auto g = h.lock();
        file = g->db.connection().filename();
        project = g->project_id;
        queued = g->queued_writes();
    }
    if (!file.empty()) {
        if (bound) (void)queued.wait_for(*bound);
        else queued.wait();
        if (auto reader = quibex_core::database::AppDatabase::open_reader(file)) return read(reader->connection(), project);
    }
    auto g = h.lock();
    g->flush_disk_writes();
    return read(g->db.connection(), g->project_id);
}

}  // namespace

store::Query audit_query(const AuditFilter& filter) {
    store::Query q;
    if (filter.kind != "all") q.kind = filter.kind;
    if (filter.source != "all") q.source = filter.source;
    q.cart = trim_project_name(filter.cart);
    upper_ascii(q.cart);
    q.search = trim_project_name(filter.search);
    lower_ascii(q.search);
    return q;
}

AuditView get_audit_log_view(const StateHandle& h, const AuditFilter& filter, std::optional<std::int64_t> before,
                             std::size_t count) {
    const store::Query query = audit_query(filter);
    store::Page page;
    try {
        page = read_stored_log(
            h,
            [&](quibex_core::database::sqlite::Connection& conn, std::int64_t project) {
                return store::page(conn, project, query, before, count);
            },
            kViewerWaitsForTheWriter);
    } catch (const quibex_core::database::sqlite::Error& e) {
        std::fprintf(stderr, "[quibex] audit log could not be read: %s\n", e.what());
    }
    AuditView v;
    v.total = page.total;
    v.matched = page.matched;
    v.rows = std::move(page.rows);
    v.next = page.next;
    // A log holds a handful of distinct sources: each is trimmed once.
    for (const auto& raw : page.sources) {
        std::string s = trim_project_name(raw);
        if (!s.empty()) v.sources.push_back(std::move(s));
    }
    std::sort(v.sources.begin(), v.sources.end());
    v.sources.erase(std::unique(v.sources.begin(), v.sources.end()), v.sources.end());
    return v;
}

std::string audit_time_of_day(std::uint64_t unix_ms) {
    const std::uint64_t h = (unix_ms / 10) % 8640000;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%02u", static_cast<unsigned>(h / 360000),
                  static_cast<unsigned>((h / 6000) % 60), static_cast<unsigned>((h / 100) % 60),
                  static_cast<unsigned>(h % 100));
    return buf;
}

const char* const kAuditCsvHeader =
    "timestamp_unix_ms,time,kind,source,clip_ref,event_ref,button_idx,button_name,cart,playlist_id,gangs,"
    "loop_count,loop_entry_secs,loop_exit_secs,stop_reason,message\n";

void append_audit_csv_line(std::string& out, const qa::AuditLogEntry& e) {
    auto quoted = [](const std::optional<std::string>& v) { return v ? qa::csv_field(*v) : std::string(); };
    out += std::to_string(e.timestamp_unix_ms);
    out += ',';
    out += audit_time_of_day(e.timestamp_unix_ms);
    out += ',';
    out += kind_text(e.kind);
    out += ',';
    out += qa::csv_field(e.source);
    out += ',';
    out += quoted(e.clip_ref);
    out += ',';
    out += quoted(e.event_ref);
    out += ',';
    if (e.button_idx) out += std::to_string(*e.button_idx);
    out += ',';
    out += quoted(e.button_name);
    out += ',';
    out += quoted(e.cart);
    out += ',';
    if (e.playlist_id) out += std::to_string(*e.playlist_id);
    out += ',';
    out += qa::csv_field(gangs(e.gang_names));
    out += ',';
    if (e.loop_count) out += std::to_string(*e.loop_count);
    out += ',';
    if (e.loop_entry_secs) out += secs3(*e.loop_entry_secs);
    out += ',';
    if (e.loop_exit_secs) out += secs3(*e.loop_exit_secs);
    out += ',';
    out += quoted(e.stop_reason);
    out += ',';
    out += qa::csv_field(e.message);
    out += '\n';
}

void append_audit_text_line(std::string& out, const qa::AuditLogEntry& e) {
    out += "ts_ms=";
    out += std::to_string(e.timestamp_unix_ms);
    out += " kind=";
    out += kind_text(e.kind);
    auto part = [&out](const char* key, std::string_view value) {
        out += ' ';
        out += key;
        out += value;
    };
    if (!e.source.empty()) part("source=", e.source);
    if (e.event_ref) part("event_ref=", *e.event_ref);
    if (e.clip_ref) part("clip_ref=", *e.clip_ref);
    if (e.button_idx) part("button_idx=", std::to_string(*e.button_idx));
    if (e.button_name) part("button=", qa::sanitize(*e.button_name));
    if (e.cart) part("cart=", *e.cart);
    if (e.playlist_id) part("playlist_id=", std::to_string(*e.playlist_id));
    if (!e.gang_names.empty()) part("gangs=", qa::sanitize(gangs(e.gang_names)));
    if (e.loop_count) part("loop_count=", std::to_string(*e.loop_count));
    if (e.loop_entry_secs) part("loop_entry_secs=", secs3(*e.loop_entry_secs));
    if (e.loop_exit_secs) part("loop_exit_secs=", secs3(*e.loop_exit_secs));
    if (e.stop_reason) part("stop_reason=", qa::sanitize(*e.stop_reason));
    if (!e.message.empty()) part("message=", qa::sanitize(e.message));
    out += '\n';
}

std::string audit_csv(const AuditLog& log) {
    std::string out = kAuditCsvHeader;
    for (const auto& e : log) append_audit_csv_line(out, e);
    return out;
}

std::string audit_text(const AuditLog& log) {
    std::string out;
    for (const auto& e : log) append_audit_text_line(out, e);
    return out;
}

Done export_audit_log(const StateHandle& h, const std::string& path, bool csv) {
    namespace rf = quibex_core::replace_file;
    // Never over the database, the program's own files or media the show plays.
    if (auto refusal = save_target_refusal(h, path)) return Error{*refusal};
    // Written beside the target and renamed over it once whole: a full disk or a failed read
    // leaves the file that was there as it was. A FIFO or device named as the target is
    // refused at once, never waited on.
    rf::Failure failure;
    auto file = rf::Replacement::begin(path, failure);
    if (!file) return Error{failure.reason()};
    // The text goes out in pieces of about a megabyte, whatever the length of the log.
    constexpr std::size_t kPiece = 1 << 20;
    std::string text = csv ? kAuditCsvHeader : "";
    std::optional<rf::Failure> write_failure;
    auto put = [&] {
        if (!write_failure && !text.empty()) write_failure = file->write(text);
        text.clear();
    };
    bool read = false;
    try {
        read = read_stored_log(h, [&](quibex_core::database::sqlite::Connection& conn, std::int64_t project) {
            return store::for_each(conn, project, [&](const qa::AuditLogEntry& e) {
                if (csv) append_audit_csv_line(text, e);
                else append_audit_text_line(text, e);
                if (text.size() >= kPiece) put();
            });
        });
    } catch (const quibex_core::database::sqlite::Error&) {
    }
    put();
    if (!read) return Error{"The audit log could not be read from the database"};
    if (write_failure) return Error{write_failure->reason()};
    // Checked again at the last moment: the target may have become one of the show's files.
    if (auto failed = file->commit([&] { return save_target_refusal(h, path); })) return Error{failed->reason()};
    return std::nullopt;
}

std::optional<std::vector<qa::AuditLogEntry>> read_whole_audit_log(const StateHandle& h, std::int64_t project_id) {
    std::vector<qa::AuditLogEntry> log;
    bool read = false;
    try {
        read = read_stored_log(h, [&](quibex_core::database::sqlite::Connection& conn, std::int64_t) {
            return store::for_each(conn, project_id, [&](const qa::AuditLogEntry& e) { log.push_back(e); });
        });
    } catch (const quibex_core::database::sqlite::Error&) {
    }
    if (!read) return std::nullopt;
    return log;
}

void register_audit_commands(Registry& r, const StateHandle& handle) {
    const StateHandle h = handle;
    auto add = [&r](const char* name, Kind kind, std::function<Result(const Value&)> f) {
        add_checked(r, name, kind, std::move(f));
    };
    add("get_audit_log_view", Kind::Blocking, [h](const Value& a) -> Result {
        AuditFilter f;
        static const std::vector<std::string> kinds = [] {
            std::vector<std::string> out = {"all"};
            for (const auto& t : quibex_json::EnumDesc<qa::AuditEventKind>::texts)
                if (kind_text(t.value) == t.text) out.emplace_back(t.text);
            return out;
        }();
        if (auto k = opt_text_choice_arg(a, "kind", kinds)) f.kind = *k;
        if (auto s = opt_text_arg(a, "source")) f.source = *s;
        if (auto c = opt_text_arg(a, "cart")) f.cart = *c;
        if (auto s = opt_text_arg(a, "search")) f.search = *s;
        // The page after the one that ended at entry `before` (the first page without it).
        const std::optional<std::int64_t> before = opt_int_arg<std::int64_t>(a, "before");
        const std::size_t count = std::min<std::size_t>(opt_index_arg(a, "count").value_or(200), 1000);
        const AuditView v = get_audit_log_view(h, f, before, count);
        Value sources = Value::array();
        for (const auto& s : v.sources) sources.push_back(Value(s));
        Value rows = Value::array();
        for (const auto& e : v.rows) rows.push_back(Value::parse(quibex_json::to_json(e)));
        Value out = Value::object();
        out.set("total", Value(v.total));
        out.set("matched", Value(v.matched));
        out.set("sources", sources);
        out.set("rows", rows);
        out.set("next", v.next ? Value(*v.next) : Value(nullptr));
        return out;
    });
    add("export_audit_log_csv", Kind::Blocking, [h](const Value& a) -> Result {
        if (auto e = export_audit_log(h, path_arg(a, "path"), true)) return *e;
        return Value();
    });
    add("export_audit_log_text", Kind::Blocking, [h](const Value& a) -> Result {
        if (auto e = export_audit_log(h, path_arg(a, "path"), false)) return *e;
        return Value();
    });
}

}  // namespace velko_quibex::commands
