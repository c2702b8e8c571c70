#pragma once

// The stored audit column kept as text beside the in-memory list, so that appending an entry
// serialises that entry alone and trimming the oldest ones cuts a prefix, instead of writing
// the whole list (thousands of entries) again under the state lock on every append.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "quibex_core/audit.hpp"

namespace quibex_core::state {

class AuditLogText {
public:
    // Whether the text was built from this list: cheap checks, since the list is a public
    // member that loads and tests may replace wholesale.
    bool matches(const std::vector<audit::AuditLogEntry>& log) const;
    // Rebuilds the text from a whole list.
    void reset(const std::vector<audit::AuditLogEntry>& log);
    void push_back(const audit::AuditLogEntry& entry);
    void drop_front(std::size_t count);
    // The compact JSON list, exactly what serialising the whole list gives ("[]" when any
    // entry cannot be serialised, as for the whole list).
    std::string_view text() const;

private:
    struct Item {
        std::size_t offset = 0;  // of the entry's first character in buf_
        bool bad = false;        // could not be serialised
        std::uint64_t timestamp = 0;
    };
    std::string buf_ = "[]";  // "[e1,...,eN]" from head_; bytes before head_ are dead
    std::size_t head_ = 0;
    std::deque<Item> items_;
    std::size_t bad_ = 0;
    std::string last_message_;
};

}  // namespace quibex_core::state
