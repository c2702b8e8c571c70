#include "velko_quibex/commands/registry.hpp"

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "quibex_core/database/result.hpp"
#include "quibex_core/database/sqlite.hpp"
#include "quibex_core/state/disk_writer.hpp"

namespace velko_quibex::commands {

using quibex_json::Value;

void Registry::add(std::string name, Kind kind, Handler handler) {
    std::lock_guard l(m_);
    commands_.insert_or_assign(std::move(name), Command{kind, std::move(handler)});
}

bool Registry::contains(std::string_view name) const {
    std::lock_guard l(m_);
    return commands_.find(name) != commands_.end();
}

std::optional<Kind> Registry::kind_of(std::string_view name) const {
    std::lock_guard l(m_);
    auto it = commands_.find(name);
    if (it == commands_.end()) return std::nullopt;
    return it->second.kind;
}

std::vector<std::string> Registry::names() const {
    std::lock_guard l(m_);
    std::vector<std::string> out;
    for (const auto& [n, c] : commands_) out.push_back(n);
    return out;
}

void Registry::allow_large_arguments(std::string_view name) {
    std::lock_guard l(m_);
    large_arguments_.emplace(name);
}

bool Registry::takes_large_arguments(std::string_view name) const {
    std::lock_guard l(m_);
    return large_arguments_.find(name) != large_arguments_.end();
}

bool Registry::set_argument_table(const Value& table) {
    if (!table.is_object()) return false;
    std::map<std::string, std::vector<ArgumentSpec>, std::less<>> read;
    for (const auto& [command, entry] : table.as_object()) {
        const Value* args = entry.is_object() ? entry.find("args") : nullptr;
        if (!args || !args->is_array()) return false;
        std::vector<ArgumentSpec> specs;
        for (const auto& a : args->as_array()) {
            const Value* n = a.is_object() ? a.find("name") : nullptr;
            const Value* t = a.is_object() ? a.find("type") : nullptr;
            const Value* r = a.is_object() ? a.find("required") : nullptr;
            if (!n || !n->is_string() || !t || !t->is_string()) return false;
            specs.push_back({n->as_string(), t->as_string(), r && r->is_bool() && r->as_bool()});
        }
        read.emplace(command, std::move(specs));
    }
    std::lock_guard l(m_);
    for (auto& [command, specs] : read) arguments_.insert_or_assign(command, std::move(specs));
    return true;
}

void Registry::set_arguments(std::string_view name, std::vector<ArgumentSpec> arguments) {
    std::lock_guard l(m_);
    arguments_.insert_or_assign(std::string(name), std::move(arguments));
}

namespace {

// Why a value cannot be an argument of that type; none when it can. The command's own reader
// still checks the range, the length and the choices.
std::optional<std::string> type_problem(const ArgumentSpec& spec, const Value& v) {
    const std::string& t = spec.type;
    if (t == "integer") {
        if (v.as_u64() || v.as_i64()) return std::nullopt;
        return "Argument " + spec.name + " must be an integer";
    }
    if (t == "number") {
        if (v.is_number()) return std::nullopt;
        return "Argument " + spec.name + " must be a number";
    }
    if (t == "bool") {
        if (v.is_bool()) return std::nullopt;
        return "Argument " + spec.name + " must be true or false";
    }
    if (t == "text" || t == "path" || t == "choice") {
        if (v.is_string()) return std::nullopt;
        return "Argument " + spec.name + " must be a text";
    }
    if (t == "text_list") {
        if (v.is_array()) return std::nullopt;
        return "Argument " + spec.name + " must be a list of texts";
    }
    return std::nullopt;  // a record: its own reader checks every field
}

namespace qs = quibex_core::state;

// The longest an edit's answer waits for the disk writer before it says the edit is not in the
// file yet (the edit stays in memory and is written when the disk answers).
constexpr std::chrono::seconds kCommitBound{10};

// What keeps an edit from being answered ok: its save failed, or the disk has not answered.
std::optional<std::string> save_problem(qs::SaveTicket& ticket) {
    const auto outcome = ticket.wait_for(kCommitBound);
    switch (outcome.state) {
        case qs::SaveTicket::State::Committed: return std::nullopt;
        case qs::SaveTicket::State::Failed:
            return outcome.failure + ". The change is kept and is written once the database takes it.";
        case qs::SaveTicket::State::Pending: break;
    }
    return "The change is not in the database file yet: the disk has not answered within " +
           std::to_string(kCommitBound.count()) + " s. The change is kept and is written once it answers.";
}

// An edit answered ok is in the database file: the answer waits (without the state lock, which
// the handler has released) until the save that carries it is committed, and a save that failed
// answers its error.
Result once_committed(Result result, qs::SaveTicket& ticket) {
    if (auto problem = save_problem(ticket)) return Error{*problem};
    return result;
}

}  // namespace

std::optional<std::string> wait_for_own_save() {
    auto ticket = qs::take_save_ticket();
    if (!ticket) return std::nullopt;
    return save_problem(*ticket);
}

Result Registry::call(std::string_view name, const Value& args) const {
    Handler h;
    Kind kind = Kind::Quick;
    std::optional<std::vector<ArgumentSpec>> specs;
    {
        std::lock_guard l(m_);
        auto it = commands_.find(name);
        if (it == commands_.end()) return Error{"Unknown command: " + std::string(name)};
        h = it->second.handler;
        kind = it->second.kind;
        if (auto a = arguments_.find(name); a != arguments_.end()) specs = a->second;
    }
    if (!args.is_object()) return Error{"Arguments must be a JSON object"};
    // An argument the command does not take, or of the wrong type, is refused before it runs:
    // a misspelt one must not be taken for an absent one (which may clear what it names).
    if (specs) {
        for (const auto& [key, value] : args.as_object()) {
            const auto spec = std::find_if(specs->begin(), specs->end(), [&](const ArgumentSpec& s) { return s.name == key; });
            if (spec == specs->end()) return Error{"Unknown argument: " + key};
            if (value.is_null()) {
                if (spec->required) return Error{"Missing argument: " + key};
                continue;  // an optional argument given as null is absent
            }
            if (auto problem = type_problem(*spec, value)) return Error{*problem};
        }
    }
    // The token of a save that a caller of this command queued stays the caller's.
    auto outer = qs::take_save_ticket();
    Result result;
    try {
        result = h(args);
    } catch (const quibex_core::database::sqlite::Error& e) {
        // The database's own words never reach the page.
        std::fprintf(stderr, "[quibex] %s: %s\n", std::string(name).c_str(), e.what());
        result = Error{quibex_core::database::is_disk_full(e.code(), e.system_errno())
                           ? "The disk is full: the change was not saved. Free some space and try again."
                           : "The project file could not be read or written."};
    } catch (const std::exception& e) {
        result = Error{e.what()};
    }
    auto ticket = qs::take_save_ticket();
    if (outer) qs::note_save_ticket(std::move(outer));
    // Stops are no edits of the show and never wait on the disk; an edit that was refused
    // answers its own error.
    if (!ticket || kind == Kind::Stop || !std::holds_alternative<Value>(result)) return result;
    return once_committed(std::move(result), *ticket);
}

const Value* arg(const Value& args, std::string_view name) { return args.find(name); }

std::optional<std::string> arg_string(const Value& args, std::string_view name) {
    const Value* v = args.find(name);
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
}

}  // namespace velko_quibex::commands
