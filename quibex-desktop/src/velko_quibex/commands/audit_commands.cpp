#include "velko_quibex/commands/audit_commands.hpp"

#include <stdio.h>  // fdopen

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "quibex_json/codec.hpp"
#include "quibex_core/regular_file.hpp"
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

bool contains_lower(std::string_view hay, std::string_view needle) {
    if (needle.size() > hay.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        bool ok = true;
        for (std::size_t j = 0; j < needle.size() && ok; ++j) {
            char c = hay[i + j];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            ok = c == needle[j];
        }
        if (ok) return true;
    }
    return false;
}

bool search_matches(const qa::AuditLogEntry& e, std::string_view needle) {
    // The fields the viewer searches, each followed by a space: a needle may span two.
    std::string text;
    text.reserve(128);
    auto add = [&text](std::string_view v) {
        text += v;
        text += ' ';
    };
    add(e.source);
    add(e.message);
    if (e.clip_ref) add(*e.clip_ref);
    if (e.event_ref) add(*e.event_ref);
    if (e.button_name) add(*e.button_name);
    if (e.stop_reason) add(*e.stop_reason);
    if (e.playlist_id) add(std::to_string(*e.playlist_id));
    for (const auto& g : e.gang_names) add(g);
    return contains_lower(text, needle);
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

AuditView audit_view(const AuditLog& log, const AuditFilter& filter, std::size_t offset,
                     std::size_t count) {
    AuditView v;
    v.total = log.size();
    std::string cart = trim_project_name(filter.cart);
    upper_ascii(cart);
    std::string needle = trim_project_name(filter.search);
    lower_ascii(needle);
    const bool any_kind = filter.kind == "all";
    const bool any_source = filter.source == "all";
    // The kind named by the filter; a text that names none matches nothing.
    std::optional<qa::AuditEventKind> kind;
    for (const auto& t : quibex_json::EnumDesc<qa::AuditEventKind>::texts)
        if (t.text == filter.kind && kind_text(t.value) == filter.kind) kind = t.value;
    for (std::size_t i = log.size(); i-- > 0;) {
        const auto& e = log[i];
        if (!any_kind && (!kind || e.kind != *kind)) continue;
        if (!any_source && e.source != filter.source) continue;
        if (!cart.empty()) {
            if (!e.cart) continue;
            std::string c = *e.cart;
            upper_ascii(c);
            if (c.find(cart) == std::string::npos) continue;
        }
        if (!needle.empty() && !search_matches(e, needle)) continue;
        if (v.matched >= offset && v.rows.size() < count) v.rows.push_back(e);
        ++v.matched;
    }
    // A log holds a handful of distinct sources: each distinct text is trimmed once, rather
    // than 100 000 texts trimmed and sorted per keystroke.
    std::unordered_set<std::string_view> seen;
    for (const auto& e : log) {
        if (!seen.insert(e.source).second) continue;
        std::string s = trim_project_name(e.source);
        if (!s.empty()) v.sources.push_back(std::move(s));
    }
    std::sort(v.sources.begin(), v.sources.end());
    v.sources.erase(std::unique(v.sources.begin(), v.sources.end()), v.sources.end());
    return v;
}

AuditView get_audit_log_view(const StateHandle& h, const AuditFilter& filter, std::size_t offset, std::size_t count) {
    auto g = h.lock();
    return audit_view(g->playback_audit_log, filter, offset, count);
}

std::string audit_time_of_day(std::uint64_t unix_ms) {
    const std::uint64_t h = (unix_ms / 10) % 8640000;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%02u", static_cast<unsigned>(h / 360000),
                  static_cast<unsigned>((h / 6000) % 60), static_cast<unsigned>((h / 100) % 60),
                  static_cast<unsigned>(h % 100));
    return buf;
}

std::string audit_csv(const AuditLog& log) {
    std::string out =
        "timestamp_unix_ms,time,kind,source,clip_ref,event_ref,button_idx,button_name,cart,playlist_id,gangs,"
        "loop_count,loop_entry_secs,loop_exit_secs,stop_reason,message\n";
    auto quoted = [](const std::optional<std::string>& v) { return v ? qa::csv_field(*v) : std::string(); };
    for (const auto& e : log) {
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
    return out;
}

std::string audit_text(const AuditLog& log) {
    std::string out;
    for (const auto& e : log) {
        std::string line = "ts_ms=" + std::to_string(e.timestamp_unix_ms) + " kind=" + std::string(kind_text(e.kind));
        auto part = [&line](const char* key, const std::string& value) {
            line += ' ';
            line += key;
            line += value;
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
        out += line;
        out += '\n';
    }
    return out;
}

Done export_audit_log(const StateHandle& h, const std::string& path, bool csv) {
    std::string text;
    {
        auto g = h.lock();
        text = csv ? audit_csv(g->playback_audit_log) : audit_text(g->playback_audit_log);
    }
    // A FIFO or device named as the target is refused at once, never waited on.
    auto opened = quibex_core::regular_file::open(path, quibex_core::regular_file::Mode::Write);
    if (!opened) return Error{opened.os_error ? std::strerror(opened.os_error) : opened.error};
    std::FILE* f = ::fdopen(opened.fd.get(), "wb");
    if (!f) return Error{std::strerror(errno)};
    opened.fd.release();
    const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const int write_errno = errno;
    const bool closed = std::fclose(f) == 0;
    if (!wrote) return Error{std::strerror(write_errno)};
    if (!closed) return Error{std::strerror(errno)};
    return std::nullopt;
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
        const std::size_t offset = opt_index_arg(a, "offset").value_or(0);
        const std::size_t count = std::min<std::size_t>(opt_index_arg(a, "count").value_or(200), 1000);
        const AuditView v = get_audit_log_view(h, f, offset, count);
        Value sources = Value::array();
        for (const auto& s : v.sources) sources.push_back(Value(s));
        Value rows = Value::array();
        for (const auto& e : v.rows) rows.push_back(Value::parse(quibex_json::to_json(e)));
        Value out = Value::object();
        out.set("total", Value(v.total));
        out.set("matched", Value(v.matched));
        out.set("sources", sources);
        out.set("rows", rows);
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
