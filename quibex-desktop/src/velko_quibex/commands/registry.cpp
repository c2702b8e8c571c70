#include "velko_quibex/commands/registry.hpp"

#include <chrono>
#include <exception>
#include <memory>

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

namespace {

namespace qs = quibex_core::state;

// The longest an edit's answer waits for the disk writer before it says the edit is not in the
// file yet (the edit stays in memory and is written when the disk answers).
constexpr std::chrono::seconds kCommitBound{10};

// An edit answered ok is in the database file: the answer waits (without the state lock, which
// the handler has released) until the save that carries it is committed, and a save that failed
// answers its error.
Result once_committed(Result result, qs::SaveTicket& ticket) {
    const auto outcome = ticket.wait_for(kCommitBound);
    switch (outcome.state) {
        case qs::SaveTicket::State::Committed: return result;
        case qs::SaveTicket::State::Failed:
            return Error{outcome.failure + ". The change is kept and is written once the database takes it."};
        case qs::SaveTicket::State::Pending: break;
    }
    return Error{"The change is not in the database file yet: the disk has not answered within " +
                 std::to_string(kCommitBound.count()) + " s. The change is kept and is written once it answers."};
}

}  // namespace

Result Registry::call(std::string_view name, const Value& args) const {
    Handler h;
    Kind kind = Kind::Quick;
    {
        std::lock_guard l(m_);
        auto it = commands_.find(name);
        if (it == commands_.end()) return Error{"Unknown command: " + std::string(name)};
        h = it->second.handler;
        kind = it->second.kind;
    }
    if (!args.is_object()) return Error{"Arguments must be a JSON object"};
    // The token of a save that a caller of this command queued stays the caller's.
    auto outer = qs::take_save_ticket();
    Result result;
    try {
        result = h(args);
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
