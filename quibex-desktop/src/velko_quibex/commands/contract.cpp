#include "velko_quibex/commands/contract.hpp"

#include <algorithm>

namespace velko_quibex::commands::contract {

using arguments::ArgKind;
using arguments::ArgumentRead;
using quibex_json::Value;

namespace {

constexpr std::string_view kMissing = "Missing argument: ";
// No command reads more arguments than this; a discovery that goes on longer is stuck.
constexpr int kMaxRounds = 64;

bool starts_with_any(std::string_view name, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

const char* kind_text(Kind k) {
    switch (k) {
        case Kind::Quick: return "quick";
        case Kind::Blocking: return "blocking";
        case Kind::LongJob: return "long_job";
        case Kind::Stop: return "stop";
    }
    return "quick";
}

const char* lane_text(Lane l) {
    switch (l) {
        case Lane::Ordered: return "ordered";
        case Lane::After: return "after";
        case Lane::Now: return "now";
    }
    return "ordered";
}

const char* type_text(ArgKind k) {
    switch (k) {
        case ArgKind::Integer: return "integer";
        case ArgKind::Number: return "number";
        case ArgKind::Bool: return "bool";
        case ArgKind::Text: return "text";
        case ArgKind::Path: return "path";
        case ArgKind::TextList: return "text_list";
        case ArgKind::Choice: return "choice";
        case ArgKind::Record: return "record";
    }
    return "record";
}

// The largest integer a JavaScript number holds exactly; wider integers may travel as BigInt.
constexpr std::uint64_t kSafeInteger = (std::uint64_t{1} << 53) - 1;

std::string literal(std::string_view text) { return Value(text).dump(); }

std::string ts_type(const ArgumentRead& r) {
    switch (r.kind) {
        case ArgKind::Integer:
            return r.max <= kSafeInteger && r.min >= -static_cast<std::int64_t>(kSafeInteger) ? "number" : "number | bigint";
        case ArgKind::Number: return "number";
        case ArgKind::Bool: return "boolean";
        case ArgKind::Text:
        case ArgKind::Path: return "string";
        case ArgKind::TextList: return "readonly string[]";
        case ArgKind::Choice: {
            std::string out;
            for (const auto& c : r.choices) out += (out.empty() ? "" : " | ") + literal(c);
            return out.empty() ? "string" : out;
        }
        case ArgKind::Record:
            if (r.sample.is_array()) return "readonly unknown[]";
            if (r.sample.is_object()) return "{ readonly [key: string]: unknown }";
            return "unknown";
    }
    return "unknown";
}

Value table(const std::vector<CommandEntry>& commands) {
    Value out = Value::object();
    for (const auto& c : commands) {
        Value args = Value::array();
        for (const auto& a : c.arguments) {
            Value v = Value::object();
            v.set("name", a.read.name);
            v.set("type", type_text(a.read.kind));
            v.set("required", a.required);
            if (a.read.kind == ArgKind::Choice) {
                Value choices = Value::array();
                for (const auto& t : a.read.choices) choices.push_back(Value(t));
                v.set("choices", std::move(choices));
            }
            args.push_back(std::move(v));
        }
        Value e = Value::object();
        e.set("kind", kind_text(c.kind));
        e.set("lane", lane_text(c.lane));
        e.set("args", std::move(args));
        out.set(c.name, std::move(e));
    }
    return out;
}

}  // namespace

Lane lane_of(std::string_view name, Kind kind) {
    // The operator's controls: a trigger, a stop, the tone or the lock-out never waits behind an
    // edit.
    if (starts_with_any(name, {"stop_", "play_", "trigger_", "toggle_test_tone", "skip_playlist", "clip_preview",
                               "start_recording", "cancel_recording", "set_page", "set_lock_out_mode"}) &&
        name != "start_recording_monitor")
        return Lane::Now;
    // Reads change nothing; a long job or a picker must not hold the page's edits for its length.
    if (kind == Kind::LongJob ||
        starts_with_any(name, {"get_", "list_", "count_", "can_", "check_", "index_", "pick_", "app_info"}))
        return Lane::After;
    return Lane::Ordered;
}

std::variant<std::vector<Argument>, std::string> discover(const Registry& registry, const std::string& name) {
    std::vector<Argument> found;
    auto known = [&](const std::string& arg) {
        return std::any_of(found.begin(), found.end(), [&](const Argument& f) { return f.read.name == arg; });
    };
    for (int round = 0; round < kMaxRounds; ++round) {
        Value args = Value::object();
        for (const auto& f : found) args.set(f.read.name, f.read.sample);
        arguments::ArgumentLog log;
        const Result result = registry.call(name, args);
        const auto* error = std::get_if<Error>(&result);
        if (!error || !error->text.starts_with(kMissing)) {
            for (const auto& r : log.reads)
                if (!known(r.name)) found.push_back({r, false});
            for (const auto& n : log.looked_up)
                if (!known(n)) return name + " reads " + n + " without a reader that notes it";
            return found;
        }
        const std::string missing = error->text.substr(kMissing.size());
        auto it = std::find_if(log.reads.rbegin(), log.reads.rend(), [&](const ArgumentRead& r) { return r.name == missing; });
        if (it == log.reads.rend() || known(missing))
            return name + " asks for " + missing + " without a reader that notes it";
        found.push_back({*it, true});
    }
    return name + " asks for more than " + std::to_string(kMaxRounds) + " arguments";
}

std::variant<std::vector<CommandEntry>, std::string> describe(const Registry& registry) {
    std::vector<CommandEntry> out;
    for (const auto& name : registry.names()) {
        auto found = discover(registry, name);
        if (auto* e = std::get_if<std::string>(&found)) return *e;
        const Kind kind = registry.kind_of(name).value_or(Kind::Quick);
        out.push_back({name, kind, lane_of(name, kind), std::get<std::vector<Argument>>(std::move(found))});
    }
    return out;
}

std::string typescript(const std::vector<CommandEntry>& commands) {
    std::string out =
        "// Made by the build from the program's command registry; do not edit.\n"
        "// Every command the program registers, with the arguments it reads: the page's calls are\n"
        "// checked against it when the page is built.\n\n"
        "// A command that reads no argument.\n"
        "export type NoArgs = { readonly [key: string]: never };\n\n"
        "export interface CommandArgs {\n";
    for (const auto& c : commands) {
        out += "  " + literal(c.name) + ": ";
        if (c.arguments.empty()) {
            out += "NoArgs;\n";
            continue;
        }
        out += "{";
        for (const auto& a : c.arguments) {
            out += " " + literal(a.read.name) + (a.required ? ": " : "?: ") + ts_type(a.read) + (a.required ? "" : " | null") +
                   ";";
        }
        out += " };\n";
    }
    out +=
        "}\n\n"
        "export type CommandName = keyof CommandArgs;\n"
        "export type CommandLane = 'ordered' | 'after' | 'now';\n"
        "export interface ArgumentSpec {\n"
        "  readonly name: string;\n"
        "  readonly type: 'integer' | 'number' | 'bool' | 'text' | 'path' | 'text_list' | 'choice' | 'record';\n"
        "  readonly required: boolean;\n"
        "  readonly choices?: readonly string[];\n"
        "}\n"
        "export interface CommandSpec {\n"
        "  readonly kind: 'quick' | 'blocking' | 'long_job' | 'stop';\n"
        "  readonly lane: CommandLane;\n"
        "  readonly args: readonly ArgumentSpec[];\n"
        "}\n\n"
        "export const COMMANDS: { readonly [K in CommandName]: CommandSpec } = " +
        table(commands).dump(quibex_json::Layout::Pretty) + ";\n";
    return out;
}

std::string json(const std::vector<CommandEntry>& commands) { return table(commands).dump(quibex_json::Layout::Pretty) + "\n"; }

}  // namespace velko_quibex::commands::contract
