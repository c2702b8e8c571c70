#include "velko_quibex/commands/registry.hpp"

#include <exception>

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

Result Registry::call(std::string_view name, const Value& args) const {
    Handler h;
    {
        std::lock_guard l(m_);
        auto it = commands_.find(name);
        if (it == commands_.end()) return Error{"Unknown command: " + std::string(name)};
        h = it->second.handler;
    }
    if (!args.is_object()) return Error{"Arguments must be a JSON object"};
    try {
        return h(args);
    } catch (const std::exception& e) {
        return Error{e.what()};
    }
}

const Value* arg(const Value& args, std::string_view name) { return args.find(name); }

std::optional<std::string> arg_string(const Value& args, std::string_view name) {
    const Value* v = args.find(name);
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
}

}  // namespace velko_quibex::commands
